// mem_session_start through `velto mcp` on the real binary: a directory that holds two projects,
// the project argument and the process override over it, a relative and a blank directory, and
// a declared project that later writes may name.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mcp/handlers/stored_texts.hpp"
#include "mcp/handlers/tool_session.hpp"

namespace velto::mcp {
namespace mem_session_test {

using Json = nlohmann::ordered_json;
using testing::call_tools;
using testing::CliSandbox;
using testing::error_code_of;
using testing::stored_texts;

// `multi` under the work directory: no repository itself, two child repositories whose origin
// remotes name different projects.
std::filesystem::path two_project_directory(const CliSandbox& box) {
  const auto multi = box.work() / "multi";
  for (const char* name : {"alpha", "beta"}) {
    const auto repo = multi / name;
    std::filesystem::create_directories(repo);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-C", repo.string(), "init", "-q"},
          std::vector<std::string>{"-C", repo.string(), "remote", "add", "origin",
                                   std::string("https://example.invalid/team/") + name + "-service.git"}}) {
      auto ran = testing::run_program("/usr/bin/git", args);
      EXPECT_EQ(ran.status, 0) << ran.err;
    }
  }
  return multi;
}

TEST(McpSessionStart, AmbiguousDirectoriesAndHowAProjectIsSettled) {
  CliSandbox box;
  const std::string multi = two_project_directory(box).string();
  auto results = call_tools(
      box, {{"mem_session_start", {{"id", "s-amb"}, {"directory", multi}}},
            {"mem_session_start", {{"id", "s-amb"}, {"directory", multi}, {"project", " Chosen "}}},
            {"mem_session_start", {{"id", "s-amb"}, {"project", "elsewhere"}}},
            {"mem_session_start", {{"id", "s-rel"}, {"directory", "relative/sub"}}},
            {"mem_session_start", {{"id", "s-blank"}, {"directory", " \t"}}},
            {"mem_session_start", {{"id", "s-decl"}, {"project", "Declared-One"}}},
            {"mem_save", {{"project", "declared-one"}, {"title", "Named project"}, {"content", "Accepted."}}},
            {"mem_save", {{"project", "never-declared"}, {"title", "Unknown"}, {"content", "Refused."}}}});
  const Json ambiguous = results[0]["structuredContent"];
  EXPECT_EQ(error_code_of(results[0]), "ambiguous_project") << ambiguous.dump();
  EXPECT_EQ(ambiguous["error"]["message"], "ambiguous project: multiple git repositories found in cwd");
  EXPECT_EQ(ambiguous["project_path"], multi);
  std::vector<std::string> names = ambiguous["available_projects"].get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha-service", "beta-service"}));
  EXPECT_FALSE(ambiguous.contains("recovery_token"));
  EXPECT_EQ(ambiguous["recovery_instructions"],
            "ask the user which project this belongs to, then retry with project=<choice> - one of "
            "available_projects, or a new name; this call takes it directly and needs no recovery_token");

  // The retry with a project is taken as it is; a later start keeps the first project.
  EXPECT_EQ(results[1]["structuredContent"]["session"]["project"], "chosen");
  EXPECT_EQ(results[1]["structuredContent"]["session"]["directory"], multi);
  EXPECT_EQ(results[2]["structuredContent"]["session"]["project"], "chosen");
  // A relative directory is detected from where the server runs and stored as no directory.
  EXPECT_EQ(results[3]["structuredContent"]["session"]["project"], "sub");
  EXPECT_EQ(results[3]["structuredContent"]["session"]["directory"], "");
  // A blank directory is none: the working directory's detection.
  EXPECT_EQ(results[4]["structuredContent"]["session"]["project"], "work");
  EXPECT_EQ(results[4]["structuredContent"]["session"]["directory"], box.work().string());
  EXPECT_EQ(results[5]["structuredContent"]["session"]["project"], "declared-one");
  // A declared project is a known one for the writes that name it.
  EXPECT_EQ(error_code_of(results[6]), "") << results[6].dump();
  EXPECT_EQ(results[6]["structuredContent"]["project_source"], "known_project");
  EXPECT_EQ(error_code_of(results[7]), "unknown_project");

  EXPECT_EQ(stored_texts(box,
                         "SELECT id || ' ' || project || ' ' || CAST(declared AS TEXT) FROM sessions "
                         "WHERE id LIKE 's-%' ORDER BY id"),
            (std::vector<std::string>{"s-amb chosen 1", "s-blank work 0", "s-decl declared-one 1", "s-rel sub 0"}));
}

TEST(McpSessionStart, TheProcessOverrideWinsOverAnAmbiguousDirectory) {
  CliSandbox box;
  const std::string multi = two_project_directory(box).string();
  testing::RunOptions options;
  options.env.push_back({"VELTO_PROJECT", "Override-Name"});
  auto results = call_tools(box,
                            {{"mem_session_start", {{"id", "s-o"}, {"directory", multi}}},
                             {"mem_session_start", {{"id", "s-p"}, {"directory", multi}, {"project", "given"}}}},
                            {"mcp"}, options);
  EXPECT_EQ(results[0]["structuredContent"]["session"]["project"], "override-name") << results[0].dump();
  EXPECT_EQ(results[1]["structuredContent"]["session"]["project"], "given");
  EXPECT_EQ(stored_texts(box,
                         "SELECT id || ' ' || CAST(declared AS TEXT) FROM sessions WHERE id LIKE 's-%' "
                         "ORDER BY id"),
            (std::vector<std::string>{"s-o 0", "s-p 1"}));
}

}  // namespace mem_session_test
}  // namespace velto::mcp
