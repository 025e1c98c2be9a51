/*
 * Turns the doctor's result structs into JSON objects whose keys keep the order of the
 * assignments, since ordered_json preserves insertion order. doctor_command_json builds on the
 * object from doctor_report_json and appends the repair results, the check name and the project
 * entry, using the two smaller converters for the nested parts. Optional values that are unset
 * leave their key out instead of writing null. The functions only read their arguments and share
 * no state, so they can be called in any order.
 */
#include "doctor/report.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "util/json_reader.hpp"

namespace velto::doctor {

using json = nlohmann::ordered_json;
using util::json_string_value;

// A set but empty list is still written as [], so a reader can tell an integrity or foreign key
// check with no lines from one that has no result at all.
json doctor_report_json(const DoctorReport& report) {
  json out = json::object();
  out["healthy"] = report.healthy;
  out["version"] = json_string_value(report.version);
  out["schema_version"] = report.schema_version;
  out["schema_supported"] = report.schema_supported;
  json checks = json::array();
  for (const DoctorCheck& c : report.checks) {
    json check = json::object();
    check["code"] = json_string_value(c.code);
    check["ok"] = c.ok;
    if (c.detail) check["detail"] = json_string_value(*c.detail);
    check["severity"] = doctor_severity_text(c.severity);
    checks.push_back(std::move(check));
  }
  out["checks"] = std::move(checks);
  if (report.integrity_check) {
    json lines = json::array();
    for (const std::string& line : *report.integrity_check) lines.push_back(json_string_value(line));
    out["integrity_check"] = std::move(lines);
  }
  if (report.foreign_key_violations) {
    json violations = json::array();
    for (const ForeignKeyViolation& v : *report.foreign_key_violations) {
      json row = json::object();
      row["table"] = json_string_value(v.table);
      // SQLite names no row for a violation in a WITHOUT ROWID table, so this key can be absent
      // while the rest of the row is present.
      if (v.row_id) row["row_id"] = *v.row_id;
      row["parent"] = json_string_value(v.parent);
      row["foreign_key_index"] = v.foreign_key_index;
      violations.push_back(std::move(row));
    }
    out["foreign_key_violations"] = std::move(violations);
  }
  // The condition tests whether a result exists, not whether it is good: a stored false is written
  // as false, and only an unset value drops the key.
  if (report.observation_fts_ok) out["observation_fts_ok"] = *report.observation_fts_ok;
  if (report.prompt_fts_ok) out["prompt_fts_ok"] = *report.prompt_fts_ok;
  out["observations"] = report.observations;
  out["observation_fts_rows"] = report.observation_fts_rows;
  out["prompts"] = report.prompts;
  out["prompt_fts_rows"] = report.prompt_fts_rows;
  out["pending_mutations"] = report.pending_mutations;
  out["journal_mode"] = json_string_value(report.journal_mode);
  out["busy_timeout_ms"] = report.busy_timeout_ms;
  json issues = json::array();
  for (const std::string& issue : report.issues) issues.push_back(json_string_value(issue));
  out["issues"] = std::move(issues);
  return out;
}

// Keeps the order of the rebuilds and passes counts through unchanged, so a count that could not
// be read shows up as -1.
json index_rebuilds_json(const std::vector<IndexRebuild>& rebuilds) {
  json out = json::array();
  for (const IndexRebuild& r : rebuilds) {
    json row = json::object();
    row["index"] = json_string_value(r.index);
    row["rows_before"] = r.rows_before;
    row["rows_after"] = r.rows_after;
    out.push_back(std::move(row));
  }
  return out;
}

json project_entry_json(const store::ProjectEntry& entry) {
  json out = json::object();
  out["name"] = json_string_value(entry.name);
  out["observation_count"] = entry.observation_count;
  out["session_count"] = entry.session_count;
  out["prompt_count"] = entry.prompt_count;
  json directories = json::array();
  for (const std::string& d : entry.directories) directories.push_back(json_string_value(d));
  out["directories"] = std::move(directories);
  if (entry.last_activity) out["last_activity"] = json_string_value(*entry.last_activity);
  return out;
}

// A null repairs pointer means no repair keys at all. With a non-null one every repair key is
// written, even when its count is 0 or its list is empty.
json doctor_command_json(const DoctorAnswer& answer, const DoctorRepairs* repairs,
                         std::optional<std::string_view> check) {
  json out = doctor_report_json(answer.report);
  if (repairs) {
    json triggers = json::array();
    for (const std::string& name : repairs->restored_triggers) triggers.push_back(name);
    out["restored_triggers"] = std::move(triggers);
    out["rebuilt"] = index_rebuilds_json(repairs->rebuilt);
    out["restemmed"] = repairs->restemmed;
    out["rehashed"] = repairs->rehashed;
    out["embedded"] = repairs->embedded;
    out["folded_types"] = repairs->folded_types;
    out["removed_orphan_versions"] = repairs->removed_orphan_versions;
  }
  if (check) out["check"] = json_string_value(*check);
  if (answer.project_stats) {
    // The name appears twice, here and inside project_stats, so a reader can have it without
    // opening the entry.
    out["project"] = json_string_value(answer.project_stats->name);
    out["project_stats"] = project_entry_json(*answer.project_stats);
  }
  return out;
}

}  // namespace velto::doctor
