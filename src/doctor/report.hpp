#pragma once
// The doctor's JSON: the report as `velto doctor` prints it, with what its repairs changed, and
// the project entry it shares with `velto projects`.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "doctor/diagnostics.hpp"
#include "doctor/repairs.hpp"
#include "store/records.hpp"

namespace velto::doctor {

nlohmann::ordered_json doctor_report_json(const DoctorReport& report);
nlohmann::ordered_json index_rebuilds_json(const std::vector<IndexRebuild>& rebuilds);
nlohmann::ordered_json project_entry_json(const store::ProjectEntry& entry);

// The doctor command's JSON: the report, then with repairs "restored_triggers", "rebuilt",
// "restemmed", "rehashed", "embedded", "folded_types", "removed_orphan_versions", then "check",
// as given, when one was given, and "project" with "project_stats" when the project was found.
nlohmann::ordered_json doctor_command_json(const DoctorAnswer& answer, const DoctorRepairs* repairs,
                                           std::optional<std::string_view> check);

}  // namespace velto::doctor
