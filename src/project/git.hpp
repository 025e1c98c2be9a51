#pragma once
// Every git run of the system: read-only questions about a repository, with a fixed
// environment, a time limit, and git's diagnostics discarded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velto::project {

inline constexpr std::chrono::milliseconds kGitAnswerLimit{2000};
inline constexpr std::chrono::milliseconds kGitBatchLimit{30000};

// git -C <dir> -c core.fsmonitor=false <args>, with optional locks and terminal prompts off.
// The repository's configuration cannot name a program for git to start while it answers.
platform::ChildLaunch git_command(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The trimmed standard output when git exits with status 0 within the limit; nothing in
// every other case.
std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit = kGitAnswerLimit);

// Feeds `input` to git's standard input while its output is drained; the output (not
// trimmed) when git exits with one of the accepted statuses, else a short English error.
std::expected<std::string, std::string> run_git_with_input(const std::filesystem::path& dir,
                                                           const std::vector<std::string>& args, std::string input,
                                                           const std::vector<int>& accepted_statuses,
                                                           std::chrono::milliseconds limit = kGitBatchLimit);

}  // namespace velto::project
