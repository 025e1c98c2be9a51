#pragma once
// The sync server double run as a program of its own (tests/tools/sync_server_double.cpp),
// for tests where several `velto` processes share one server: started on 127.0.0.1 at a port
// it reports, steered and read through its control channel, stopped with the object.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run_velto.hpp"
#include "support/sync_server.hpp"

namespace velto::testing {

class SyncServerProcess {
 public:
  // Start-up arguments as the program takes them ("--allow", "TOKEN=P1,P2", "--leak", ...).
  explicit SyncServerProcess(const std::vector<std::string>& args = {});
  ~SyncServerProcess();
  SyncServerProcess(const SyncServerProcess&) = delete;
  SyncServerProcess& operator=(const SyncServerProcess&) = delete;

  // "http://127.0.0.1:PORT"; empty when the program did not start.
  const std::string& base() const { return base_; }
  void allow(const std::string& token, const std::set<std::string>& projects);
  void set_fault(SyncServerDouble::Fault fault);
  void set_leak(bool leak);
  std::int64_t add(const LoggedChange& change);
  std::vector<LoggedChange> log();
  std::size_t request_count();

  static std::filesystem::path binary();

 private:
  // One command and its one-line answer; fails the test (and answers empty) when none comes
  // within 10 s or the answer is an error.
  std::string ask(const std::string& line);

  VeltoChild child_;
  std::string base_;
};

}  // namespace velto::testing
