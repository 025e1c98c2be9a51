/*
 * Builds git command lines and runs them under a deadline, in two ways. Short questions read the
 * answer after git exits and fold every failure into "nothing"; batch runs feed input and drain
 * output on two threads and report failures as text. Both start from the same launch description,
 * so the environment and the global options are set in one place.
 */
#include "project/git.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::project {
namespace {

constexpr char kNotInstalled[] = "git is not installed or is not on the PATH";
constexpr char kNotStarted[] = "git could not be started: ";

// Rounds up, so a positive limit below a second does not read as 0: 50 ms gives "1" and 1500 ms
// gives "2".
std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

}  // namespace

platform::ChildLaunch git_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  platform::ChildLaunch launch;
  launch.program = "git";
  // Options for git itself must stand before the subcommand, so the caller's arguments are
  // appended after these.
  launch.args = {"-C", dir.string(), "-c", "core.fsmonitor=false"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  return launch;
}

std::optional<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  platform::ChildLaunch launch = git_command(dir, args);
  launch.pipe_stdin = false;
  launch.pipe_stdout = true;
  auto child = platform::spawn(launch);
  if (!child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  platform::Fd out = child->take_stdout();
  const auto status = child->wait_until(deadline);
  // A timeout and a non-zero exit look the same to the caller. A successful run that prints
  // nothing gives an empty string instead, so callers that need text must check for that as well.
  if (!status || !status->exited_with(0)) return std::nullopt;
  // Read after the exit: one-line answers fit in the pipe.
  const std::string bytes = platform::read_available(out.get());
  return std::string(util::trim(util::lossy_utf8(bytes)));
}

std::expected<std::string, std::string> run_git_with_input(const std::filesystem::path& dir,
                                                           const std::vector<std::string>& args, std::string input,
                                                           const std::vector<int>& accepted_statuses,
                                                           std::chrono::milliseconds limit) {
  platform::ChildLaunch launch = git_command(dir, args);
  // Keeps git from fetching objects that a partial clone lacks, so a batch question does not turn
  // into network traffic.
  launch.env.emplace_back("GIT_NO_LAZY_FETCH", "1");
  launch.pipe_stdin = true;
  launch.pipe_stdout = true;
  auto child = platform::spawn(launch);
  if (!child) {
    if (child.error().kind == platform::SpawnError::Kind::NotFound) return std::unexpected(kNotInstalled);
    return std::unexpected(kNotStarted + child.error().message);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  platform::Fd in = child->take_stdin();
  platform::Fd out = child->take_stdout();
  if (!in || !out) {
    child->kill_and_reap();
    return std::unexpected("git could not be given its input");
  }

  // The reader thread fills this through a reference, so it must be declared before the threads
  // and read only after the reader is joined.
  std::string output;
  std::thread writer, reader;
  try {
    // Input and output need a thread each: if one thread wrote everything first, git could block
    // on a full output pipe, stop reading, and leave both sides waiting. The writer owns its
    // descriptor and data, so it alone closes git's input.
    writer = std::thread([fd = std::move(in), data = std::move(input)]() mutable {
      platform::block_sigpipe_on_this_thread();
      // A git that stops reading early is not an error here; its exit status decides.
      (void)platform::write_all(fd.get(), data);
      fd.reset();  // the end of the list
      std::string().swap(data);
    });
    reader = std::thread([fd = std::move(out), &output]() { output = platform::read_to_end(fd.get()); });
  } catch (const std::exception& e) {
    // Killing the child ends the pipes, so a thread already started finishes.
    child->kill_and_reap();
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    return std::unexpected(kNotStarted + std::string(e.what()));
  }

  const auto status = child->wait_until(deadline);
  // Both joins come before any return below, because destroying a thread that is still joinable
  // ends the process.
  writer.join();
  reader.join();
  if (!status) return std::unexpected("git did not answer within " + seconds_text(limit) + " seconds");
  // The caller lists the statuses that count as answers, since some git commands use a non-zero
  // exit to report a result.
  const bool accepted = std::any_of(accepted_statuses.begin(), accepted_statuses.end(),
                                    [&](int code) { return status->exited_with(code); });
  if (!accepted) return std::unexpected("git exited with " + status->describe());
  return util::lossy_utf8(output);
}

}  // namespace velto::project
