/*
 * Checks how the package is told apart, listed and dropped in Pi's settings, how a double listing
 * is reported, and that the extension written from the template works. The first two tests hand
 * over texts and paths under /h directly. The doctor test writes settings into a temporary home
 * instead, since the check finds the file by itself. The last test renders the extension, compiles
 * it and runs its own tests under node, each step working on what the one before left in a
 * temporary directory.
 */
#include "setup/pi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/run_velto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace pi_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Makes the parent directories first, as a stream does not create them, and writes in binary so
// that line endings stay as given. An existing file is overwritten. The stream is a temporary, so
// the file is closed before put returns and can be read at once.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PiPackage, EntriesAreTellingNpmFromLocalAndOthers) {
  const fs::path agent = "/h/.pi/agent";
  const fs::path package = agent / "packages" / "velto";
  struct Case {
    // As it stands in the "packages" list: a plain string, or an object whose "source" holds that
    // string.
    ordered_json entry;
    bool npm;
    bool local;
  };
  // The npm form may have blanks around it and a version after a further @, but a longer package
  // name is a different package. A local entry is compared as a path: "packages/velto" counts from
  // the agent directory, and doubled slashes and "./" make no difference. Values of another type
  // belong to neither group and raise no error.
  const std::vector<Case> cases{
      {"npm:@brenvolask/velto-pi", true, false},
      {" npm:@brenvolask/velto-pi@0.5.0 ", true, false},
      {{{"source", "npm:@brenvolask/velto-pi@^0.5"}}, true, false},
      {"npm:@brenvolask/velto-pi-extra", false, false},
      {"/h/.pi/agent/packages/velto", false, true},
      {"packages/velto", false, true},
      {"/h/.pi//agent/packages/./velto", false, true},
      {{{"source", "packages/velto"}, {"extensions", ordered_json::array()}}, false, true},
      {"/h/.pi/agent/packages/velto-other", false, false},
      {ordered_json::object(), false, false},
      {3, false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(is_npm_pi_entry(c.entry), c.npm);
    EXPECT_EQ(is_local_pi_entry(c.entry, agent, package), c.local);
  }
}

TEST(PiPackage, DroppingLocalEntriesKeepsEveryOtherOneAndUntouchedFilesStayByteForByte) {
  const fs::path settings = "/h/.pi/agent/settings.json";
  const fs::path agent = "/h/.pi/agent";
  const fs::path package = agent / "packages" / "velto";
  // Lists the local package twice, once relative and once as a full path. Both must go while the
  // npm entry between them stays, and as that one is now last, it loses its comma.
  const std::string text =
      "{\n\t\"packages\": [\n\t\t\"npm:x\",\n\t\t\"packages/velto\",\n\t\t\"npm:@brenvolask/velto-pi\",\n\t\t"
      "\"/h/.pi/agent/packages/velto\"\n\t],\n\t\"z\": 1\n}\n";
  EXPECT_EQ(*drop_local_pi_entries(settings, text, agent, package),
            "{\n\t\"packages\": [\n\t\t\"npm:x\",\n\t\t\"npm:@brenvolask/velto-pi\"\n\t],\n\t\"z\": 1\n}\n");
  // Blank text, a list without the package, a root that is no object and "packages" that is no
  // array all come back unchanged: there is nothing to drop, so the odd shape is no error here.
  // Adding an entry is stricter and refuses the last two shapes.
  for (std::string same : {"  \n", "{\"packages\": [\"npm:x\"]}", "[1]", "{\"packages\": 1}"})
    EXPECT_EQ(*drop_local_pi_entries(settings, same, agent, package), same);
  auto broken = drop_local_pi_entries(settings, "{", agent, package);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "parse /h/.pi/agent/settings.json");
  EXPECT_EQ(broken.error().causes.size(), 1u);

  // Installing lists the package once, and a file that already lists it is left as it is.
  const std::string listed = "{\"packages\":[\"packages/velto\"]}";
  // The relative spelling is recognised as the same package, so the full path is not added beside
  // it.
  EXPECT_EQ(*add_local_pi_entry(settings, listed, agent, package), listed);
  // A null list is filled as if it were absent and follows the layout of its file: one line here,
  // separate lines in the next check. An object in its place is refused.
  EXPECT_EQ(*add_local_pi_entry(settings, std::string("{\"packages\": null}"), agent, package),
            "{\"packages\": [\"/h/.pi/agent/packages/velto\"]}");
  EXPECT_EQ(*add_local_pi_entry(settings, std::string("{\n  \"packages\": null\n}\n"), agent, package),
            "{\n  \"packages\": [\n    \"/h/.pi/agent/packages/velto\"\n  ]\n}\n");
  EXPECT_EQ(add_local_pi_entry(settings, std::string("{\"packages\": {}}"), agent, package).error().message,
            "packages in /h/.pi/agent/settings.json must contain an array");
  EXPECT_EQ(add_local_pi_entry(settings, std::string("[]"), agent, package).error().message,
            "/h/.pi/agent/settings.json must contain a JSON object");
}

TEST(PiPackage, TheDoctorWarnsOnlyWhenBothCopiesAreListed) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  // With no value for this variable the settings are looked for under HOME, in .pi/agent, which is
  // the temporary directory here.
  testing::ScopedEnv pi_env("PI_CODING_AGENT_DIR", std::nullopt);
  const fs::path settings = home.path() / ".pi/agent/settings.json";
  // No settings file at all means no warning.
  EXPECT_FALSE(check_pi_duplicate({}));
  put(settings, "{\"packages\": [\"npm:@brenvolask/velto-pi\"]}");
  EXPECT_FALSE(check_pi_duplicate({}));
  put(settings, "{\"packages\": [\"npm:@brenvolask/velto-pi@1\", \"packages/velto\"]}");
  // The npm entry is quoted as the user wrote it, with its @1, so the suggested command fits what
  // is listed. The local copy is found although it is listed by its relative path.
  EXPECT_EQ(check_pi_duplicate({}),
            "Pi lists Velto twice in " + settings.string() +
                ": `npm:@brenvolask/velto-pi@1` and the package `velto setup pi` wrote, so it refuses the second at "
                "every start with `MCP server \"velto\" is already registered`. Run `pi remove "
                "npm:@brenvolask/velto-pi@1`, or `velto setup pi --uninstall`.");
  put(settings, "{");
  // Unreadable settings must not pass for settings without a duplicate, so the warning says that
  // the answer is unknown. Only its beginning is compared; the parser's reason follows the colon.
  EXPECT_TRUE(check_pi_duplicate({})->starts_with(
      "Pi's settings could not be read, so whether Pi lists Velto twice is unknown: parse " + settings.string() +
      ": "));
}

TEST(PiPackage, TheWrittenPackageFillsInOnlyTheTwoConstants) {
  const auto json = ordered_json::parse(kPiPackageJson);
  EXPECT_EQ(json["name"], kPiNpmPackage);
  // The version is a literal here, so raising it in the package text means changing this line as
  // well.
  EXPECT_EQ(json["version"], "0.5.0");
  EXPECT_EQ(json["pi"]["extensions"], ordered_json::array({"./velto.ts"}));
  const std::string rendered = render_pi_extension("/opt/a \"b\"/velto", "admin,mem_save");
  // The quotes in the path have to be escaped, or the string constant in the generated source
  // would end early.
  EXPECT_NE(rendered.find("const INSTALLED_BINARY = \"/opt/a \\\"b\\\"/velto\";"), std::string::npos);
  EXPECT_NE(rendered.find("const MCP_TOOLS = \"admin,mem_save\";"), std::string::npos);
  // Shows by length that nothing else in the template grew or shrank. The escaped path has 18
  // characters and the tool list 14, and the default "agent" with its 5 goes, so the result is 27
  // longer than the template.
  EXPECT_EQ(rendered.size(), kPiExtensionTemplate.size() + std::string("/opt/a \\\"b\\\"/velto").size() +
                                 std::string("admin,mem_save").size() - std::string("agent").size());
}

// The extension compiled with tsc and run under node's test runner against a fake Pi and a fake velto.
TEST(PiExtension, CompilesAndBehavesUnderAFakePi) {
  const auto node = platform::find_program("node");
  // A missing node skips the test, while a missing compiler below fails it with a hint how to
  // install it.
  if (!node) GTEST_SKIP() << "node is not installed";
  const fs::path modules = testing::source_dir() / "tests" / "node_modules";
  const fs::path tsc = modules / "typescript" / "bin" / "tsc";
  ASSERT_TRUE(fs::exists(tsc)) << "run scripts/setup to install the test clients";
  // Copies, generated sources and compiler output go here, so the source tree is not written to.
  testing::TempDir dir;
  const fs::path here = dir.path();
  const fs::path sources = testing::source_dir() / "tests" / "setup" / "pi";
  for (const char* name : {"velto.test.mjs", "fake-velto", "pi-coding-agent.d.ts"})
    fs::copy_file(sources / name, here / name);
  put(here / "velto.ts", render_pi_extension((here / "fake-velto-installed").string(), "agent"));
  // The unrendered template is compiled too, so it has to be valid TypeScript before its constants
  // are filled in.
  put(here / "template.ts", kPiExtensionTemplate);
  // Makes node treat the .js files here as ES modules, and under NodeNext it also tells tsc to
  // emit them in that form.
  put(here / "package.json", "{\"type\": \"module\"}\n");
  // Node looks for packages in node_modules beside the importing file and then upwards, so a stub
  // put here is what the extension imports. It exports VERSION alone; the types come from the
  // copied declaration file.
  const fs::path pi = here / "node_modules" / "@earendil-works" / "pi-coding-agent";
  put(pi / "package.json",
      "{\"name\": \"@earendil-works/pi-coding-agent\", \"type\": \"module\", \"main\": \"index.js\"}");
  put(pi / "index.js", "export const VERSION = \"1.2.0\";\n");
  // The library turns a list of pairs that start with a string into an object and other lists into
  // arrays, so "files" becomes an array. noEmitOnError keeps a type error from leaving output that
  // could still run, and typeRoots points back into the source tree because the temporary
  // directory has no @types.
  const ordered_json tsconfig{{"compilerOptions",
                               {{"target", "ES2022"},
                                {"module", "NodeNext"},
                                {"moduleResolution", "NodeNext"},
                                {"strict", true},
                                {"noEmitOnError", true},
                                {"skipLibCheck", true},
                                {"types", {"node"}},
                                {"typeRoots", {(modules / "@types").string()}},
                                {"outDir", "out"}}},
                              {"files", {"velto.ts", "template.ts", "pi-coding-agent.d.ts"}}};
  put(here / "tsconfig.json", tsconfig.dump());

  const testing::RunOptions options{.cwd = here};
  // tsc is a script, so it is started through the node found above and need not be on the PATH.
  const auto compiled = testing::run_program(*node, {tsc.string(), "-p", (here / "tsconfig.json").string()}, options);
  // Stops here on a compile error, as the tests would have no compiled extension to load.
  ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
  const auto tested = testing::run_program(*node, {"--test", (here / "velto.test.mjs").string()}, options);
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  // The exit status alone would also be 0 for a run that found no tests. The summary must report
  // no failures, and the next check rules out a count of zero passes.
  EXPECT_NE(tested.out.find("# fail 0"), std::string::npos) << tested.out;
  EXPECT_EQ(tested.out.find("# pass 0"), std::string::npos) << tested.out;
}

}  // namespace pi_test
}  // namespace velto::setup
