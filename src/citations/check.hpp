#pragma once
// The doctor's stale-citation check, built on the citations' extraction and resolution.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "citations/resolve.hpp"
#include "project/detection.hpp"
#include "project/git.hpp"
#include "rules/project_name.hpp"

namespace velto::store {
class Db;
}

namespace velto::citations {

// The doctor's stale-citation check, as a plain value the doctor turns into its own check.
inline constexpr std::string_view kStaleCitationsCode = "stale_citations";

enum class CheckSeverity { Error, Warning, Info };

struct CitationCheck {
  std::string code{kStaleCitationsCode};
  bool ok = false;
  std::optional<std::string> detail;
  CheckSeverity severity = CheckSeverity::Warning;

  bool operator==(const CitationCheck&) const = default;
};

struct CitationCheckContext {
  std::filesystem::path directory;
  // A project the caller asks for; absent means the directory's own.
  std::optional<rules::ProjectName> project;
};

// Time limits of one check; tests shorten them.
struct CitationCheckLimits {
  project::DetectionLimits detection;
  std::chrono::milliseconds git = project::kGitBatchLimit;
};

// "stale citations could not be checked: <reason>", a warning.
CitationCheck citation_check_unavailable(std::string_view reason);
// Reads the project's live memories of scope 'project' and judges their citations. Never
// writes anything.
CitationCheck check_stale_citations(store::Db& db, const CitationCheckContext& context,
                                    const CitationCheckLimits& limits = {});
std::string describe_citation_check(const CitationReport& report, std::string_view project);

}  // namespace velto::citations
