/*
 * Steers the server double in the child process over its standard streams. The constructor takes
 * the server's address from the first line the child prints; after that every command goes through
 * ask as one line to stdin answered by one line on stdout. Answers are matched to commands by
 * order alone, so two threads must not use one object at once.
 */
#include "support/sync_server_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "support/test_paths.hpp"

namespace velto::testing {
namespace {

constexpr std::string_view kListening = "listening ";

}  // namespace

std::filesystem::path SyncServerProcess::binary() { return kSyncServerDouble; }

// A failed start is recorded as a test failure, not thrown, so the test body still runs, with
// base_ empty.
SyncServerProcess::SyncServerProcess(const std::vector<std::string>& args) : child_(args, {}, binary()) {
  const auto line = child_.read_stdout_line();
  if (line && line->starts_with(kListening))
    base_ = line->substr(kListening.size());
  else
    ADD_FAILURE() << "the sync server double did not start: " << line.value_or("(no line)");
}

// Closing stdin is the only stop signal sent here, so it has to come before the wait.
SyncServerProcess::~SyncServerProcess() {
  child_.close_stdin();
  if (child_.wait() != 0) ADD_FAILURE() << "the sync server double did not end cleanly";
}

std::string SyncServerProcess::ask(const std::string& line) {
  child_.write_stdin(line + "\n");
  const auto answer = child_.read_stdout_line();
  if (!answer || answer->starts_with("error")) {
    ADD_FAILURE() << "the sync server double answered " << answer.value_or("nothing") << " to " << line;
    return {};
  }
  return *answer;
}

// Joins the names with commas, so {"a", "b"} is sent as "allow TOKEN a,b"; a name must not hold a
// comma itself.
void SyncServerProcess::allow(const std::string& token, const std::set<std::string>& projects) {
  std::string list;
  for (const auto& p : projects) list += (list.empty() ? "" : ",") + p;
  ask("allow " + token + " " + list);
}

void SyncServerProcess::set_fault(SyncServerDouble::Fault fault) {
  ask("fault " + std::string(SyncServerDouble::fault_name(fault)));
}

void SyncServerProcess::set_leak(bool leak) { ask(leak ? "leak on" : "leak off"); }

std::int64_t SyncServerProcess::add(const LoggedChange& change) {
  const std::string seq = ask("add " + logged_change_json(change).dump());
  return seq.empty() ? 0 : std::stoll(seq);
}

std::vector<LoggedChange> SyncServerProcess::log() {
  std::vector<LoggedChange> out;
  // Parsing without exceptions turns the empty answer of a failed ask into a discarded value,
  // which is not an array and so gives an empty log.
  const auto value = nlohmann::ordered_json::parse(ask("log"), nullptr, false);
  if (!value.is_array()) return out;
  for (const auto& change : value) out.push_back(logged_change_from_json(change));
  return out;
}

std::size_t SyncServerProcess::request_count() {
  const std::string n = ask("requests");
  return n.empty() ? 0 : std::stoul(n);
}

}  // namespace velto::testing
