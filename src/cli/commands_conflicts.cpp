// The conflicts command: the relation listings, the scan for pairs the store does not know yet
// (plain, or judged by an agent command line), each printed as one JSON report.

#include "cli/commands_conflicts.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/resolve.hpp"
#include "memory/listings.hpp"
#include "pull/deferred.hpp"
#include "pull/parked.hpp"
#include "relations/agent_cli.hpp"
#include "relations/judging.hpp"
#include "relations/relations.hpp"
#include "relations/scan.hpp"
#include "store/records.hpp"
#include "sync/target.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

using nlohmann::ordered_json;

// Routes the parsed conflicts command to one handler, which reads or changes the store and prints
// one JSON value. The list, show and stats handlers query through a database handle they take from
// the store, while scan and deferred pass the store itself to the relations and pull code. A scan
// takes one of three paths: a plain search, a judging run by an agent program, or a preview of
// that run. Errors are converted to CliError before they leave, and a judging error that wraps a
// store error is converted as that store error.
CliError from_judge(relations::JudgeError error) {
  if (error.store) return CliError::from_store(std::move(*error.store));
  return CliError(std::move(error.message), std::move(error.causes));
}

// Keeps absent and empty text apart: no value becomes null, while an empty string stays a string.
ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? util::json_string_value(*text) : ordered_json(nullptr);
}

CliResult run_list(store::Store& store, const ConflictsCommand::List& c) {
  auto project = resolve_cli_project(c.project);
  if (!project) return std::unexpected(std::move(project.error()));
  // One filter serves both the count and the listing, so the two cannot drift apart in project,
  // status or start time.
  relations::RelationFilter filter;
  filter.project = *project;
  filter.status = c.status;
  filter.since = c.since;
  filter.limit = c.limit;
  filter.offset = c.offset;
  auto use = store.use();
  auto total = lift(relations::count_relations(use.db(), filter));
  if (!total) return std::unexpected(std::move(total.error()));
  auto rows = lift(relations::list_relations(use.db(), filter));
  if (!rows) return std::unexpected(std::move(rows.error()));
  ordered_json report = ordered_json::object();
  report["project"] = util::json_string_value(*project);
  report["total"] = *total;
  // This is the number of rows really returned, not the limit asked for: a limit of 20 that finds
  // 3 rows shows 3.
  report["showing"] = rows->size();
  report["relations"] = relations::relation_list_json(*rows);
  return print_json_value(report);
}

// Needs two reads in this order. The first finds the relation by the given id and supplies the
// titles and the sync_id; the second uses that sync_id to fetch the judgment, its author and its
// times.
CliResult run_show(store::Store& store, const ConflictsCommand::Show& c) {
  auto use = store.use();
  auto item = lift(relations::read_relation_detail(use.db(), c.id));
  if (!item) return std::unexpected(std::move(item.error()));
  auto row = lift(relations::read_relation_row(use.db(), item->sync_id));
  if (!row) return std::unexpected(std::move(row.error()));
  ordered_json report = ordered_json::object();
  report["id"] = item->id;
  report["sync_id"] = util::json_string_value(item->sync_id);
  report["relation"] = util::json_string_value(row->relation);
  report["judgment_status"] = util::json_string_value(row->judgment_status);
  report["source_id"] = util::json_string_value(item->source_id);
  report["source_title"] = util::json_string_value(item->source_title);
  report["target_id"] = util::json_string_value(item->target_id);
  report["target_title"] = util::json_string_value(item->target_title);
  report["reason"] = text_or_null(row->reason);
  report["evidence"] = text_or_null(row->evidence);
  // JSON has no NaN or infinity, so such a confidence is reported as null, like a missing one; 0.8
  // stays 0.8.
  report["confidence"] =
      row->confidence && std::isfinite(*row->confidence) ? ordered_json(*row->confidence) : ordered_json(nullptr);
  report["marked_by_actor"] = text_or_null(row->marked_by_actor);
  report["marked_by_kind"] = text_or_null(row->marked_by_kind);
  report["marked_by_model"] = text_or_null(row->marked_by_model);
  report["session_id"] = text_or_null(row->session_id);
  report["created_at"] = util::json_string_value(row->created_at);
  report["updated_at"] = util::json_string_value(row->updated_at);
  return print_json_value(report);
}

CliResult run_relation_stats(store::Store& store, const ConflictsCommand::Stats& c) {
  auto project = resolve_cli_project(c.project);
  if (!project) return std::unexpected(std::move(project.error()));
  auto use = store.use();
  auto stats = lift(relations::relation_stats(use.db(), *project));
  if (!stats) return std::unexpected(std::move(stats.error()));
  // Builds an object from a tally, with keys in the map's sorted order. Keys take the same text
  // conversion as the string values elsewhere in the report, then go back to a plain string
  // because an object key must be one.
  auto counts = [](const std::map<std::string, std::int64_t>& map) {
    ordered_json o = ordered_json::object();
    for (const auto& [key, n] : map) o[util::json_string_value(key).get<std::string>()] = n;
    return o;
  };
  ordered_json report = ordered_json::object();
  report["project"] = util::json_string_value(stats->project);
  report["by_relation"] = counts(stats->by_relation);
  report["by_judgment_status"] = counts(stats->by_judgment_status);
  report["deferred"] = stats->deferred;
  report["dead"] = stats->dead;
  return print_json_value(report);
}

// One line for each kind of failure of a judging run, so that a program missing or refusing every
// call is heard of without the warnings of the event log.
void say_judge_failures(const relations::JudgeRunReport& report) {
  for (const auto& f : report.failures) {
    const std::string n = std::to_string(f.count);
    const bool one = f.count == 1;
    // Three failed calls whose first line is "not found" give "3 judge calls failed: not found"; a
    // single refused verdict gives "1 verdict could not be stored: " and its line.
    const std::string what = f.kind == relations::JudgeFailure::Kind::Call
                                 ? n + (one ? " judge call failed: " : " judge calls failed: ")
                                 : n + (one ? " verdict could not be stored: " : " verdicts could not be stored: ");
    notice("conflicts scan", what + f.first_line);
  }
}

// Why a judging run stored no verdict: its calls failed, or the store refused the verdicts that
// came back (a pair deleted while it was judged), or some of each. A refused verdict is no failed
// call: the judge answered.
std::string nothing_judged(const relations::JudgeRunReport& report) {
  // Expects a report with at least one counted failure, which run_scan ensures by testing errors
  // first.
  std::uint64_t calls = 0;
  std::uint64_t refused = 0;
  // The conditional picks one of the two variables itself, not a copy, so the count is added to
  // the right tally.
  for (const auto& f : report.failures) (f.kind == relations::JudgeFailure::Kind::Call ? calls : refused) += f.count;
  const auto verdicts = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " verdict" : " verdicts"); };
  if (refused == 0)
    return "no pair could be judged: all " + std::to_string(calls) + (calls == 1 ? " judge call" : " judge calls") +
           " failed";
  // With both tallies above zero the last message is used: 4 failed calls and 2 refusals read "no
  // verdict was stored: 4 judge calls failed, and the store refused the 2 verdicts the others
  // gave".
  if (calls == 0) return "no verdict was stored: the store refused the " + verdicts(refused) + " the judge gave";
  return "no verdict was stored: " + std::to_string(calls) + (calls == 1 ? " judge call" : " judge calls") +
         " failed, and the store refused the " + verdicts(refused) + " the others gave";
}

CliResult run_scan(store::Store& store, const ConflictsCommand::Scan& c) {
  auto project = resolve_cli_project(c.project);
  if (!project) return std::unexpected(std::move(project.error()));

  // A blank agent setting counts as none, so it leads to the plain scan. That path takes its
  // limits from max_insert and since and its permission to write from apply; yes plays no part in
  // it.
  if (!c.semantic || util::is_blank(*c.semantic)) {
    relations::RelationScanOptions options;
    options.max_insert = c.max_insert;
    options.project = *project;
    options.since = c.since;
    options.apply = c.apply;
    auto report = lift(relations::scan_relation_candidates(store, options));
    if (!report) return std::unexpected(std::move(report.error()));
    return print_json_value(relations::relation_scan_json(*report));
  }

  // The agent setting is parsed before the paths split, so a bad one is refused in a preview as
  // well as in a real run.
  auto runner = relations::parse_agent_runner(*c.semantic);
  if (!runner) return std::unexpected(from_judge(std::move(runner.error())));
  // The real run and the preview share these options and the same source of observations. Keep
  // them shared, or the preview would describe other pairs than the run judges.
  relations::JudgeOptions options;
  options.project = *project;
  options.timeout_per_call_seconds = c.timeout_per_call;
  options.max_pairs = c.max_semantic;
  options.concurrency = c.concurrency;

  if (c.yes) {
    auto report = relations::judge_candidate_pairs(store, options, *runner, memory::recent_observations);
    if (!report) return std::unexpected(from_judge(std::move(report.error())));
    // Said before the outcome is decided, so failures are heard of even when the command goes on
    // to succeed.
    say_judge_failures(*report);
    // Calls were made and not one came back judged: a run that did nothing is not a success.
    if (report->errors > 0 && report->judged == 0 && report->skipped == 0)
      return std::unexpected(CliError(nothing_judged(*report)));
    // Partial success is still success: 3 errors and 1 judged pair print the report. So does a run
    // with no errors and nothing to judge.
    return print_json_value(relations::judge_run_report_json(*report));
  }

  // The runner is not passed to the planning, which therefore has no agent to call; it is used
  // below only for its name.
  auto plan = relations::plan_judge_pairs(store, options, memory::recent_observations);
  if (!plan) return std::unexpected(from_judge(std::move(plan.error())));
  const std::size_t n = plan->pairs.size();
  const std::string name(relations::agent_program(*runner));
  ordered_json report = ordered_json::object();
  report["project"] = util::json_string_value(*project);
  report["runner"] = name;
  report["inspected"] = plan->inspected;
  report["pairs"] = n;
  report["already_judged"] = plan->already_judged;
  report["dry_run"] = true;
  // The ending follows the number: 1 pair gives "call", while 0 or 12 give "calls".
  report["note"] = "judging these pairs would make up to " + std::to_string(n) + " " + name + " call" +
                   (n == 1 ? "" : "s") + "; re-run with --yes";
  return print_json_value(report);
}

// The parked pulled changes: one shown, all of them tried again, or the list.
CliResult run_deferred(store::Store& store, const ConflictsCommand::Deferred& c) {
  // The order of the tests sets precedence: inspect wins over replay, and replay over the list.
  // The status and limit filters affect the list alone.
  if (c.inspect) {
    auto change = pull::get_deferred_mutation(store, *c.inspect);
    if (!change) return std::unexpected(CliError::from_store(std::move(change.error())));
    return print_json_value(store::deferred_mutation_json(*change));
  }
  if (c.replay) {
    auto outcome = pull::replay_deferred_mutations(store);
    if (!outcome) return std::unexpected(CliError::from_store(std::move(outcome.error())));
    // Counted after the replay, so these totals describe what is left in the store, while the
    // outcome's figures, its dead count included, belong to this replay.
    auto left = sync::count_deferred_mutations(store);
    if (!left) return std::unexpected(CliError::from_store(std::move(left.error())));
    ordered_json report = ordered_json::object();
    report["retried"] = outcome->retried;
    report["succeeded"] = outcome->succeeded;
    report["failed"] = outcome->failed;
    report["dead"] = outcome->dead;
    report["deferred_remaining"] = left->deferred;
    report["dead_total"] = left->dead;
    return print_json_value(report);
  }
  pull::DeferredListFilter filter;
  filter.status = c.status;
  filter.limit = c.limit;
  auto rows = pull::list_deferred_mutations(store, filter);
  if (!rows) return std::unexpected(CliError::from_store(std::move(rows.error())));
  // Made an array from the start, so that no rows print as [] and not as null, the default value
  // of a JSON variable.
  ordered_json list = ordered_json::array();
  for (const auto& row : *rows) list.push_back(store::deferred_mutation_json(row));
  return print_json_value(list);
}

}  // namespace

// Tries the alternatives one by one and takes the last for granted. An alternative added to the
// command without its own branch would reach std::get and throw bad_variant_access.
CliResult run_conflicts(store::Store& store, const ConflictsCommand& command) {
  if (const auto* c = std::get_if<ConflictsCommand::List>(&command.command)) return run_list(store, *c);
  if (const auto* c = std::get_if<ConflictsCommand::Show>(&command.command)) return run_show(store, *c);
  if (const auto* c = std::get_if<ConflictsCommand::Stats>(&command.command)) return run_relation_stats(store, *c);
  if (const auto* c = std::get_if<ConflictsCommand::Scan>(&command.command)) return run_scan(store, *c);
  return run_deferred(store, std::get<ConflictsCommand::Deferred>(command.command));
}

}  // namespace velto::cli
