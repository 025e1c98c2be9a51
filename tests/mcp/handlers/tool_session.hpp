/*
 * Runs a list of tool calls through a real server process and hands back the results for a test to
 * inspect. call_tools completes the opening exchange, collects the output schemas, sends the calls
 * one by one, closes the session, and only then validates the answers together in a Python child.
 * Failures are recorded without stopping, so the caller still gets a result slot for each call.
 * error_code_of reads one of those results, and numbered_learnings makes text for a capture call.
 * Running it needs python3 with the jsonschema package.
 */
#pragma once
// One `velto mcp` session on the real binary: the tools are listed, the calls made in order, and
// every structured answer checked against the output schema the session published for its tool.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/cli_sandbox.hpp"
#include "support/run_velto.hpp"

namespace velto::testing {

using ToolCall = std::pair<std::string, nlohmann::ordered_json>;

// The call results ({"content", "structuredContent", "isError"?}) in call order.
inline std::vector<nlohmann::ordered_json> call_tools(const CliSandbox& box, const std::vector<ToolCall>& calls,
                                                      std::vector<std::string> args = {"mcp"},
                                                      RunOptions options = {}) {
  using Json = nlohmann::ordered_json;
  std::string input = R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})"
                      "\n";
  // A call's id is its index, a number, so it cannot be confused with the string ids "init" and
  // "list".
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", static_cast<int>(i)},
                 {"method", "tools/call"},
                 {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}};
    // dump() escapes newlines inside strings, so each message stays on one line, as the split by
    // getline below requires.
    input += call.dump() + "\n";
  }
  // One call at a time, each waiting for its answer: the server runs calls side by side, so
  // only this keeps their order.
  std::vector<std::string> words{"--data-dir", box.data().string()};
  words.insert(words.end(), args.begin(), args.end());
  if (options.cwd.empty()) options.cwd = box.work();
  options.env.insert(options.env.begin(), {"HOME", box.home().string()});
  VeltoChild child(words, options);
  // Skips output lines whose id differs, including those with no id, whose lookup gives null. If
  // the output ends first, the test is marked failed and a null value is returned.
  auto answer_for = [&](const Json& id) {
    while (auto line = child.read_stdout_line()) {
      Json answer = Json::parse(*line);
      if (answer["id"] == id) return answer;
    }
    ADD_FAILURE() << "no answer for " << id.dump();
    return Json();
  };
  std::istringstream opening(input);
  std::vector<std::string> first_lines;
  for (std::string line; std::getline(opening, line);) first_lines.push_back(line);
  // The initialize answer is awaited before the initialized notification and the tool listing go
  // out.
  child.write_stdin(first_lines[0] + "\n");
  answer_for("init");
  child.write_stdin(first_lines[1] + "\n" + first_lines[2] + "\n");
  Json schemas = Json::object();
  const Json listed = answer_for("list");
  for (const Json& tool : listed["result"]["tools"]) schemas[tool["name"].get<std::string>()] = tool["outputSchema"];
  std::vector<Json> results(calls.size());
  // The first three lines were the opening exchange, so line i holds call i - 3.
  for (std::size_t i = 3; i < first_lines.size(); ++i) {
    child.write_stdin(first_lines[i] + "\n");
    results[i - 3] = answer_for(static_cast<int>(i - 3))["result"];
  }
  // End of input is what tells the server to finish; waiting without it could hang.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  // Every answer, errors included, against its tool's published schema.
  Json cases = Json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(results[i].contains("structuredContent")) << calls[i].first << ": " << results[i].dump();
    cases.push_back(
        {{"tool", calls[i].first}, {"schema", schemas[calls[i].first]}, {"instance", results[i]["structuredContent"]}});
  }
  const std::filesystem::path file = box.root() / "answers.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file) << cases.dump();
  // Schema errors are printed without changing the exit status, so the output has to be compared
  // as well.
  const std::string script =
      "import json, sys\n"
      "from jsonschema import Draft202012Validator as V\n"
      "bad = []\n"
      "for c in json.load(open(sys.argv[1])):\n"
      "    for e in V(c['schema']).iter_errors(c['instance']):\n"
      "        bad.append(c['tool'] + ': ' + e.message)\n"
      "print('\\n'.join(bad) if bad else 'valid')\n";
  auto checker = platform::spawn({.program = "python3", .args = {"-c", script, file.string()}});
  EXPECT_TRUE(checker);
  if (checker) {
    // Reading to the end comes before the wait, so a long list of errors cannot fill the pipe and
    // block the checker.
    std::string said = platform::read_to_end(checker->take_stdout().get());
    auto status = checker->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(status && status->exited_with(0));
    EXPECT_EQ(said, "valid\n");
  }
  return results;
}

// Takes a copy because [] on a missing key would insert it. An empty string means the answer
// carries no error.
inline std::string error_code_of(nlohmann::ordered_json result) {
  auto& s = result["structuredContent"];
  return s.contains("error") ? s["error"]["code"].get<std::string>() : std::string();
}

// A "Key Learnings" section of `count` numbered items, each long enough to be kept.
inline std::string numbered_learnings(int count, const std::string& tag = "") {
  // The tag directly follows the item's number: a tag of "-b" makes the first item "1. learning
  // number 1-b keeps the cache warm enough".
  std::string text = "Done with the change.\n\n## Key Learnings\n";
  for (int i = 1; i <= count; ++i)
    text += std::to_string(i) + ". learning number " + std::to_string(i) + tag + " keeps the cache warm enough\n";
  return text;
}

}  // namespace velto::testing
