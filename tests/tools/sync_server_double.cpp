// The sync server double as a program of its own, for tests that run several real `velto`
// processes against one server. It listens on 127.0.0.1 at a port the system picks and says
// so on its first line of standard output ("listening http://127.0.0.1:PORT"). Standard input
// is its control channel, one command a line, each answered with one line:
//   allow TOKEN P1,P2   the token may read and write those projects ("*": every one) -> ok
//   fault NAME          one of the double's fault modes ("none" ends it)            -> ok
//   leak on|off         pulls hand out every project's changes                      -> ok
//   silent on|off       pulls hand out nothing                                      -> ok
//   add {JSON}          appends a change as if another machine had pushed it        -> its seq
//   log                 the whole log, one JSON array                               -> [...]
//   requests            how many requests came in                                   -> N
// Anything else is answered "error ...". The end of standard input stops it.
// Start-up arguments: "--allow TOKEN=P1,P2" (repeatable), "--leak", "--silent", "--fault NAME".

#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/sync_server.hpp"

namespace {

using velto::testing::SyncServerDouble;

std::set<std::string> project_list(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) out.insert(name);
  return out;
}

std::string command(SyncServerDouble& server, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "allow") {
    std::string token, projects;
    if (!(in >> token >> projects)) return "error allow needs a token and projects";
    server.allow(token, project_list(projects));
    return "ok";
  }
  if (word == "fault") {
    std::string name;
    in >> name;
    const auto fault = SyncServerDouble::fault_named(name);
    if (!fault) return "error no fault named " + name;
    server.set_fault(*fault);
    return "ok";
  }
  if (word == "leak" || word == "silent") {
    std::string on;
    in >> on;
    if (on != "on" && on != "off") return "error " + word + " takes on or off";
    const auto set = word == "leak" ? &SyncServerDouble::set_leak : &SyncServerDouble::set_silent;
    (server.*set)(on == "on");
    return "ok";
  }
  if (word == "add") {
    std::string rest;
    std::getline(in, rest);
    const auto value = nlohmann::ordered_json::parse(rest, nullptr, false);
    if (!value.is_object()) return "error add takes one JSON object";
    return std::to_string(server.add(velto::testing::logged_change_from_json(value)));
  }
  if (word == "log") {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& change : server.log()) out.push_back(velto::testing::logged_change_json(change));
    return out.dump();
  }
  if (word == "requests") return std::to_string(server.requests().size());
  return "error unknown command " + word;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  SyncServerDouble server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--leak") {
      server.set_leak(true);
    } else if (arg == "--silent") {
      server.set_silent(true);
    } else if (arg == "--allow" && i + 1 < argc) {
      const std::string grant = argv[++i];
      const auto eq = grant.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--allow takes TOKEN=P1,P2\n";
        return 2;
      }
      server.allow(grant.substr(0, eq), project_list(grant.substr(eq + 1)));
    } else if (arg == "--fault" && i + 1 < argc) {
      const auto fault = SyncServerDouble::fault_named(argv[++i]);
      if (!fault) {
        std::cerr << "no fault named " << argv[i] << "\n";
        return 2;
      }
      server.set_fault(*fault);
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  std::cout << "listening " << server.base() << std::endl;
  for (std::string line; std::getline(std::cin, line);) std::cout << command(server, line) << std::endl;
  return 0;
}
