// The Obsidian vault: note names that stay inside the vault, front matter that a real YAML
// parser reads back as the stored values, the graph settings, and re-runs that write nothing.

#include "transfer/vault.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace velto::transfer {
namespace vault_test {

namespace fs = std::filesystem;

using testing::read_file;

TEST(VaultNames, StemsKeysAndTopicHubs) {
  const std::pair<std::pair<std::string, std::int64_t>, std::string> stems[] = {
      {{"", 7}, "observation-7"},
      {{"Fix: JWT / refresh!!", 42}, "fix-jwt-refresh-42"},
      {{"Привет мир", 3}, "observation-3"},
      {{"\u212Aelvin", 1}, "kelvin-1"},       // KELVIN SIGN lower-cases to ASCII k
      {{"\u0130stanbul", 2}, "i-stanbul-2"},  // İ lower-cases to i and a combining dot
      {{std::string(70, 'a') + " b", 5}, std::string(60, 'a') + "-5"},
      {{std::string(59, 'a') + " bcd", 6}, std::string(59, 'a') + "-6"},
      {{"../../etc/passwd", 8}, "etc-passwd-8"},
  };
  for (const auto& [in, out] : stems) EXPECT_EQ(note_file_stem(in.first, in.second), out) << in.first;

  const std::pair<std::string, std::string> keys[] = {
      {"a b:c", "a-b-c"},
      {"---", "unnamed"},
      {"..", "unnamed"},
      {"../../x", "x"},
      {"/etc/passwd", "etc-passwd"},
      {"C:\\x", "C--x"},
      {"a/../../b", "a-..-..-b"},
      {std::string("a\0b", 3), "a-b"},
      {std::string(300, 's'), std::string(60, 's')},
      {"Ses.sion_1", "Ses.sion_1"},
  };
  for (const auto& [in, out] : keys) {
    EXPECT_EQ(slugify_note_name(in), out) << in;
    EXPECT_EQ(out.find('/'), std::string::npos);
  }

  EXPECT_EQ(topic_hub_name("auth/jwt-rotation"), "auth");
  EXPECT_EQ(topic_hub_name("architecture/db/schema"), "architecture--db");
  EXPECT_EQ(topic_hub_name("billing"), "billing");
  EXPECT_EQ(topic_hub_name("../../../x"), slugify_note_name(topic_hub_name("../../../x")));
}

TEST(VaultNames, YamlQuoteEscapesWhatWouldBreakTheFrontMatter) {
  EXPECT_EQ(yaml_quote(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(yaml_quote("x\n---\ny\r\tz"), R"("x\n---\ny\r\tz")");
  EXPECT_EQ(yaml_quote(std::string("\x01\x7f", 2) + "\u0085\u2028\u2029"), R"("\x01\x7F\x85\L\P")");
  EXPECT_EQ(yaml_quote("ünï ✓"), "\"ünï ✓\"");
}

TEST(VaultNames, GraphSettingsAreTheFixedDefaults) {
  EXPECT_EQ(kDefaultGraphConfig.size(), 973u);
  const auto graph = nlohmann::ordered_json::parse(kDefaultGraphConfig);
  EXPECT_EQ(graph.size(), 20u);
  EXPECT_EQ(graph["colorGroups"].size(), 6u);
  EXPECT_EQ(graph["colorGroups"][1]["query"], "path:velto/_topics");
  EXPECT_EQ(graph["centerStrength"].dump(), "0.5151475694444444");
  EXPECT_NE(
      kDefaultGraphConfig.find("    { \"query\": \"tag:#bugfix\", \"color\": { \"a\": 1, \"rgb\": 16711680 } },\n"),
      std::string::npos);
  EXPECT_TRUE(kDefaultGraphConfig.ends_with("  \"close\": false\n}\n"));
}

struct VaultExport : ::testing::Test {
  testing::TempStore s;
  testing::TempDir dir;
  fs::path vault = dir.path() / "vault";

  void SetUp() override {
    s.exec("INSERT INTO sessions (id, project, directory) VALUES ('s a', 'acme', '/w'), ('s/../b', 'beta', '/w')");
    s.exec(R"(INSERT INTO observations (session_id, type, title, content, project, scope, topic_key, created_at,
                updated_at) VALUES
      ('s a', 'decision', 'Use "JWT" \ tokens', 'Body one', 'acme', 'project', 'auth/jwt', '2026-01-01 00:00:01',
       '2026-01-01 00:00:01'),
      ('s a', 'bugfix', 'Two' || char(10) || '---' || char(10) || 'evil: yes', 'Body two', 'acme', 'project',
       'auth/session', '2026-01-01 00:00:02', '2026-01-01 00:00:02'),
      ('s/../b', '', '../../escape', 'Body three', NULL, 'personal', 'billing', '2026-01-01 00:00:03',
       '2026-01-01 00:00:03'))");
  }

  VaultReport run(GraphConfig graph = GraphConfig::Preserve, std::optional<std::uint64_t> limit = std::nullopt) {
    auto report = export_obsidian_vault(s.store(), {vault, std::nullopt, limit, graph});
    EXPECT_TRUE(report) << (report ? "" : report.error().context + ": " + report.error().cause);
    return report.value_or(VaultReport{});
  }
};

TEST_F(VaultExport, FrontMatterReadsBackAsTheStoredValues) {
  const auto report = run();
  EXPECT_EQ(report.notes_written, 3u);
  EXPECT_EQ(report.session_hubs, 2u);
  EXPECT_EQ(report.topic_hubs, 1u);
  EXPECT_TRUE(report.graph_config_written);
  EXPECT_EQ(report.orphaned_notes, 0u);

  // Every file stays inside the vault, under the names the slug rules give.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), vault).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".obsidian/graph.json", "velto/_sessions/s-..-b.md",
                                             "velto/_sessions/s-a.md", "velto/_topics/auth.md", "velto/escape-3.md",
                                             "velto/two-evil-yes-2.md", "velto/use-jwt-tokens-1.md"}));
  EXPECT_EQ(read_file(vault / ".obsidian" / "graph.json"), kDefaultGraphConfig);

  const std::string script =
      "import sys, yaml, json\n"
      "out = []\n"
      "for p in sys.argv[1:]:\n"
      "    text = open(p, encoding='utf-8').read()\n"
      "    head = text.split('\\n---\\n', 1)[0][4:]\n"
      "    out.append(yaml.safe_load(head))\n"
      "print(json.dumps(out))\n";
  const fs::path py = dir.path() / "front.py";
  std::ofstream(py) << script;
  const std::string cmd = "python3 " + py.string() + " " + (vault / "velto" / "use-jwt-tokens-1.md").string() + " " +
                          (vault / "velto" / "two-evil-yes-2.md").string() + " " +
                          (vault / "velto" / "escape-3.md").string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  const auto fm = nlohmann::json::parse(out);
  EXPECT_EQ(fm[0]["aliases"][0], "Use \"JWT\" \\ tokens");
  EXPECT_EQ(fm[0]["tags"], nlohmann::json::parse(R"(["acme", "decision"])"));
  EXPECT_EQ(fm[0]["topic_key"], "auth/jwt");
  EXPECT_EQ(fm[0]["id"], 1);
  EXPECT_EQ(fm[1]["aliases"][0], "Two\n---\nevil: yes");
  EXPECT_FALSE(fm[1].contains("evil"));
  EXPECT_EQ(fm[2]["project"], "");
  EXPECT_EQ(fm[2]["tags"], nullptr);  // "tags:" followed directly by "aliases:"
  EXPECT_EQ(fm[2]["session_id"], "s/../b");

  const std::string note = read_file(vault / "velto" / "two-evil-yes-2.md");
  EXPECT_NE(note.find("\n# Two --- evil: yes\n\nBody two\n\n---\n*Session*: [[s-a]]\n*Topic*: [[auth]]\n"),
            std::string::npos)
      << note;
  EXPECT_EQ(read_file(vault / "velto" / "_topics" / "auth.md"),
            "---\ntype: topic-hub\ntopic_prefix: \"auth\"\ntags:\n  - topic\n---\n\n# Topic: auth\n\n"
            "## Related Observations\n- [[two-evil-yes-2]] (bugfix)\n- [[use-jwt-tokens-1]] (decision)\n");
}

TEST_F(VaultExport, ASecondRunWritesNothingAndCountsOrphans) {
  run();
  const auto note = vault / "velto" / "use-jwt-tokens-1.md";
  const auto before = fs::last_write_time(note);
  std::ofstream(vault / "velto" / "old-note-3.md") << "stale";
  std::ofstream(vault / "velto" / "x.txt") << "not a note";
  fs::create_directories(vault / "velto" / "drafts.md");

  const auto again = run(GraphConfig::Force);
  EXPECT_EQ(again.notes_written, 0u);
  EXPECT_EQ(again.notes_unchanged, 3u);
  EXPECT_EQ(again.session_hubs, 0u);
  EXPECT_EQ(again.topic_hubs, 0u);
  EXPECT_FALSE(again.graph_config_written);
  EXPECT_EQ(again.orphaned_notes, 1u);
  EXPECT_EQ(fs::last_write_time(note), before);
  EXPECT_FALSE(run(GraphConfig::Preserve, 1).orphaned_notes);

  // Graph modes over an existing file of other content.
  std::ofstream(vault / ".obsidian" / "graph.json") << "{}";
  EXPECT_FALSE(run(GraphConfig::Preserve).graph_config_written);
  EXPECT_FALSE(run(GraphConfig::Skip).graph_config_written);
  EXPECT_EQ(read_file(vault / ".obsidian" / "graph.json"), "{}");
  EXPECT_TRUE(run(GraphConfig::Force).graph_config_written);
  fs::remove(vault / ".obsidian" / "graph.json");
  EXPECT_FALSE(run(GraphConfig::Skip).graph_config_written);
  EXPECT_FALSE(fs::exists(vault / ".obsidian" / "graph.json"));
}

TEST_F(VaultExport, ALinkAtANotesPathIsReplacedNotFollowed) {
  const fs::path outside = dir.path() / "bashrc";
  std::ofstream(outside) << "keep me";
  fs::create_directories(vault / "velto");
  fs::create_symlink(outside, vault / "velto" / "use-jwt-tokens-1.md");
  EXPECT_EQ(run().notes_written, 3u);
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(vault / "velto" / "use-jwt-tokens-1.md"));
  EXPECT_TRUE(read_file(vault / "velto" / "use-jwt-tokens-1.md").starts_with("---\nid: 1\n"));

  // A vault that cannot be written: the first failing file ends the export.
  const fs::path blocked = dir.path() / "file-not-dir";
  std::ofstream(blocked) << "x";
  auto failed = export_obsidian_vault(s.store(), {blocked, std::nullopt, std::nullopt, GraphConfig::Skip});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().context.starts_with("write " + blocked.string() + "/velto/")) << failed.error().context;
}

}  // namespace vault_test
}  // namespace velto::transfer
