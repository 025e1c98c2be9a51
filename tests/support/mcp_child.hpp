#pragma once
// `velto mcp` running in a sandbox, spoken to in JSON-RPC lines: initialised on start, then
// one tool call at a time, each waited for at most the hang guard.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/run_velto.hpp"

namespace velto::testing {

// Where and as whom the server runs, when not the sandbox's data directory as this user.
struct McpLaunch {
  std::filesystem::path data_dir;
  // A program and the words before the binary's own that run it as another user; empty: none.
  std::vector<std::string> as_user;
};

class McpChild {
 public:
  explicit McpChild(const CliSandbox& box, RunOptions options = {}, const McpLaunch& launch = {})
      : child_(words(box, launch), with_sandbox(box, std::move(options)),
               launch.as_user.empty() ? std::filesystem::path() : std::filesystem::path(launch.as_user.front())) {
    request("initialize", {{"protocolVersion", "2025-06-18"},
                           {"capabilities", nlohmann::ordered_json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    child_.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n");
  }

  // The whole answer to one request, or null when none came.
  nlohmann::ordered_json request(const std::string& method, const nlohmann::ordered_json& params) {
    const nlohmann::ordered_json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    child_.write_stdin(message.dump() + "\n");
    while (auto line = child_.read_stdout_line()) {
      auto answer = nlohmann::ordered_json::parse(*line, nullptr, false);
      if (answer.is_object() && answer.value("id", nlohmann::ordered_json()) == id_) return answer;
    }
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }

  // A tool's structured answer; fails the test when the tool reports an error.
  nlohmann::ordered_json call(const std::string& tool, const nlohmann::ordered_json& arguments) {
    auto answer = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    const auto& result = answer["result"];
    EXPECT_TRUE(result.is_object() && !result.value("isError", false)) << tool << ": " << answer.dump();
    return result.is_object() ? result["structuredContent"] : nullptr;
  }

  // Ends the session by closing its input; the exit status, -1 when it did not end within the
  // hang guard.
  int finish() {
    child_.close_stdin();
    return child_.wait();
  }

  VeltoChild& child() { return child_; }

 private:
  static std::vector<std::string> words(const CliSandbox& box, const McpLaunch& launch) {
    std::vector<std::string> out;
    if (!launch.as_user.empty()) {
      out.assign(launch.as_user.begin() + 1, launch.as_user.end());
      out.push_back(velto_binary().string());
    }
    const std::filesystem::path data = launch.data_dir.empty() ? box.data() : launch.data_dir;
    out.insert(out.end(), {"--data-dir", data.string(), "mcp"});
    return out;
  }
  static RunOptions with_sandbox(const CliSandbox& box, RunOptions options) {
    if (options.cwd.empty()) options.cwd = box.work();
    options.env.insert(options.env.begin(), {"HOME", box.home().string()});
    return options;
  }

  VeltoChild child_;
  int id_ = 0;
};

}  // namespace velto::testing
