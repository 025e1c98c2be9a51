/*
 * Checks the text recall builds from sessions, prompts and memories, with the ids it lists and the
 * caveats it prints beside them. Some tests fill a real store and go through recall_context or
 * context_command, which pick the rows themselves. Others hand rows straight to
 * build_memory_context, so that layout and byte counts depend on nothing stored. In the store
 * tests memories come first and relations after, since relate takes the ids that add returned. The
 * rest checks the small helpers for times and for sizes read from settings.
 */
#include "recall/recall.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "store/collectors.hpp"
#include "support/search_store.hpp"
#include "support/temp_dir.hpp"

namespace velto::recall {
namespace recall_test {

using testing::SearchMemory;
using testing::SearchStore;

struct RecallStore : SearchStore {
  void prompt(std::string_view session, std::string_view content, std::string_view created_at) {
    // The sync_id is numbered from the rows already there, so prompts stay distinct as long as a
    // test deletes none. The project is fixed, so a prompt for any other project needs its own
    // insert.
    exec(
        "INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES "
        "('prompt-' || (SELECT count(*) FROM prompts), ?1, ?2, 'velto', ?3)",
        {session, content, created_at});
  }
  // The defaults equal the sizes used when there are no settings: 4000 bytes and 30 memories.
  // Passing nullopt as the project asks across all projects, which also changes how session lines
  // are written.
  MemoryContext recall(std::optional<std::string_view> project = "velto", std::size_t budget = 4000,
                       std::uint64_t limit = 30) {
    auto r = recall_context(store(), project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt,
                            std::nullopt, limit, budget);
    EXPECT_TRUE(r) << r.error().debug();
    // A failed recall is recorded as a test failure, then stands in as an empty context, so the
    // caller's own checks still run instead of reading a missing value.
    return r.value_or(MemoryContext{});
  }
};

// With nothing to list, even the main heading is left out, so a caller can test for an empty text.
TEST(Recall, NothingToShowIsAnEmptyText) {
  RecallStore s;
  const auto c = s.recall();
  EXPECT_EQ(c.text, "");
  EXPECT_TRUE(c.shown.empty());
  EXPECT_TRUE(c.caveats.empty());
}

TEST(Recall, SectionsLinesAndCaveats) {
  RecallStore s;
  s.add_session("s-1", "velto", "Wired the search stages", "2026-03-01 09:15:42");
  s.add_session("s-2", "velto", std::nullopt, "2026-03-02 10:00:00");
  // A session with a blank summary takes the goal line of its latest summary memory.
  SearchMemory summary;
  summary.session = "s-2";
  summary.type = "session_summary";
  summary.title = "Session summary";
  summary.content = "# Session\nnot this\n## Goal\n\n  Ship the recall budget  \n## Done\nmore";
  summary.created_at = "2026-03-02 11:00:00";
  // This memory only feeds the line of s-2: the first non-blank line under "## Goal", trimmed. It
  // is not listed as a memory itself, so its id is absent from the expected `shown`.
  s.add(summary);
  // A blank summary and no summary memory: not listed.
  s.add_session("s-3", "velto", "   ", "2026-03-03 10:00:00");
  // One object is reused for three memories, so fields set for one carry into the next. The pinned
  // memory therefore comes last; set earlier, `pinned` would mark the others too.
  SearchMemory m;
  m.session = "s-3";
  m.title = "Old cache policy";
  m.created_at = "2026-03-03 10:05:00";
  const auto old_policy = s.add(m);
  m.title = "New cache policy";
  m.created_at = "2026-03-03 10:06:00";
  const auto new_policy = s.add(m);
  m.title = "Pinned convention";
  m.pinned = true;
  m.type = "pattern";
  m.created_at = "2026-03-03 10:07:00";
  const auto pinned = s.add(m);
  // One stored relation, yet both ends are listed, so each memory's line gets a caveat naming the
  // other.
  s.relate(pinned, new_policy, "conflicts_with");
  s.prompt("s-1", "make the   search\nfast", "2026-03-01 09:20:11");

  const auto c = s.recall();
  const std::string expected =
      "## Memory from Previous Sessions\n\n"
      "### Recent Sessions\n"
      "- (2026-03-02 10:00): Ship the recall budget\n"
      "- (2026-03-01 09:15): Wired the search stages\n"
      "\n"
      "### Recent User Prompts\n"
      "- 2026-03-01 09:20: make the search fast\n"
      "\n"
      "### Pinned\n"
      "- #" +
      std::to_string(pinned) +
      " [pattern] Pinned convention\n"
      "  (conflicts with #" +
      std::to_string(new_policy) +
      ": New cache policy)\n"
      "\n"
      "### Also remembered \u2014 fetch with mem_get_observation\n"
      "- #" +
      std::to_string(new_policy) +
      " [decision] New cache policy\n"
      "  (conflicts with #" +
      std::to_string(pinned) +
      ": Pinned convention)\n"
      "- #" +
      std::to_string(old_policy) +
      " [decision] Old cache policy\n"
      "\n";
  EXPECT_EQ(c.text, expected) << c.text;
  // Ids follow the order of the text: pinned first, then the others from newest to oldest.
  EXPECT_EQ(c.shown, (std::vector<std::int64_t>{pinned, new_policy, old_policy}));
  EXPECT_EQ(c.caveats,
            (std::vector<std::string>{std::to_string(pinned) + ">" + std::to_string(new_policy) + ">conflicts with",
                                      std::to_string(new_policy) + ">" + std::to_string(pinned) + ">conflicts with"}));
  // Without a requested project every session carries its project's name.
  EXPECT_NE(s.recall(std::nullopt).text.find("- **velto** (2026-03-01 09:15): Wired"), std::string::npos);
}

// Being pinned does not keep a superseded memory in the list. The one that replaced both gets no
// caveat either.
TEST(Recall, SupersededMemoriesAreHidden) {
  RecallStore s;
  const auto old_one = s.add("Old way");
  const auto new_one = s.add("New way");
  SearchMemory pinned;
  pinned.title = "Pinned but superseded";
  pinned.pinned = true;
  const auto p = s.add(pinned);
  s.relate(new_one, p);
  s.relate(new_one, old_one);
  const auto c = s.recall();
  EXPECT_EQ(c.shown, std::vector<std::int64_t>{new_one});
  EXPECT_TRUE(c.caveats.empty());
}

TEST(Recall, AnUnreadableRelationGraphWarnsAndStillLists) {
  RecallStore s;
  const auto shown = s.add("Listed memory");
  SearchMemory other;
  other.title = "elsewhere";
  other.project = "other";
  other.session = "s-other";
  // The damaged memory belongs to another project, so it is never listed itself; only following
  // the relation from the listed memory reaches it.
  const auto broken = s.add(other);
  s.relate(shown, broken, "conflicts_with");
  {
    // The title becomes a blob where text is expected, which makes the relation lookup fail. The
    // index triggers go first so that the update touches the table alone, and the block ends `use`
    // before recall runs on the same store.
    auto use = s.store().use();
    store::drop_index_triggers(use.db());
    ASSERT_TRUE(store::execute(use.db(), "UPDATE observations SET title = CAST('x' AS BLOB) WHERE id = ?1", {broken}));
  }
  const auto c = s.recall();
  // Searching backwards from position 0 can only match at the start, so this checks a prefix: the
  // warning stands between the main heading and the first section.
  EXPECT_EQ(c.text.rfind("## Memory from Previous Sessions\n\n" + std::string(relations::kCaveatFailureWarning) +
                             "\n\n### Also remembered",
                         0),
            0u)
      << c.text;
  EXPECT_EQ(c.shown, std::vector<std::int64_t>{shown});
  EXPECT_TRUE(c.caveats.empty());
  EXPECT_EQ(relations::kCaveatFailureWarning.size(), 160u);
}

memory::SessionSummary session(std::string id, std::string started, std::string summary) {
  memory::SessionSummary s;
  s.id = std::move(id);
  s.project = "velto";
  s.started_at = std::move(started);
  s.summary = std::move(summary);
  return s;
}

// The sync_id is derived from the id because caveats are looked up by sync_id while the text
// prints the id.
store::Observation observation(std::int64_t id, std::string title) {
  store::Observation o;
  o.id = id;
  o.sync_id = "obs-" + std::to_string(id);
  o.type = "decision";
  o.title = std::move(title);
  return o;
}

// What the budget leaves out, and in which order: prompts, sessions down to one, recent memories,
// the last session, pinned memories.
TEST(Recall, TheBudgetCutsInItsOrderAndSaysWhat) {
  const std::vector<memory::SessionSummary> sessions = {session("a", "2026-01-01 10:00:00", std::string(60, 's')),
                                                        session("b", "2026-01-01 09:00:00", std::string(60, 't'))};
  std::vector<store::Prompt> prompts(2);
  for (auto& p : prompts) {
    p.content = std::string(60, 'p');
    p.created_at = "2026-01-01 10:00:00";
  }
  const std::vector<store::Observation> pinned = {observation(1, std::string(50, 'P'))};
  const std::vector<store::Observation> recent = {
      observation(2, std::string(50, 'r')), observation(3, std::string(50, 'q')), observation(4, std::string(50, 'z'))};
  // `more_pinned` is only a count of pinned memories beyond those handed in; they have no rows
  // here.
  auto build = [&](std::size_t budget, std::uint64_t more_pinned = 0) {
    ContextOptions o;
    o.project = rules::ProjectName::normalize("velto");
    o.byte_budget = budget;
    return build_memory_context(sessions, prompts, pinned, more_pinned, recent, {}, o);
  };
  const auto whole = build(100000);
  EXPECT_EQ(whole.text.find("cut to"), std::string::npos);
  struct Case {
    std::size_t budget;
    std::vector<std::int64_t> shown;
    std::string note;  // empty: none
    bool has_prompts, has_sessions;
  };
  const std::size_t full = whole.text.size();
  // Each budget after the first is one byte below a rendering that would otherwise do, so it
  // forces the next cut. Dropping one prompt saves 81 bytes and adds a 78-byte note: 744 - 81 + 78
  // = 741, which fits 743 but not 740. Without the prompts section it is 744 - 187 + 78 = 635, so
  // 634 costs a session as well. Recent memories go from the end of the list: 4 first, then 3 and
  // 2.
  const std::vector<Case> cases = {
      {full, {1, 2, 3, 4}, "", true, true},
      {full - 1, {1, 2, 3, 4}, "(cut to " + std::to_string(full - 1) + " bytes; 1 prompts not shown", true, true},
      {full - 4, {1, 2, 3, 4}, "; 2 prompts not shown", false, true},
      {full - 110, {1, 2, 3, 4}, "; 2 prompts, 1 sessions not shown", false, true},
      {full - 181, {1, 2, 3}, "; 1 memories, 2 prompts, 1 sessions not shown", false, true},
      {full - 303, {1}, "; 3 memories, 2 prompts, 1 sessions not shown", false, true},
      {full - 426, {1}, "; 3 memories, 2 prompts, 2 sessions not shown", false, false},
      {full - 530, {}, "; 3 memories, 1 pinned, 2 prompts, 2 sessions not shown", false, false},
  };
  // The offsets in the table hold for this size only. A change in wording or layout stops the test
  // here rather than in a row of puzzling mismatches.
  ASSERT_EQ(full, 744u);
  for (const auto& c : cases) {
    const auto got = build(c.budget);
    EXPECT_EQ(got.shown, c.shown) << c.budget << "\n" << got.text;
    if (c.note.empty()) {
      EXPECT_EQ(got.text.find("cut to"), std::string::npos);
    } else {
      EXPECT_NE(got.text.find(c.note), std::string::npos) << c.budget << "\n" << got.text;
      EXPECT_TRUE(got.text.ends_with(" - ask for memories with mem_search)\n"));
    }
    EXPECT_EQ(got.text.find("### Recent User Prompts") != std::string::npos, c.has_prompts) << c.budget;
    EXPECT_EQ(got.text.find("### Recent Sessions") != std::string::npos, c.has_sessions) << c.budget;
  }
  // The smallest rendering stands when even it is over the budget.
  const auto minimum = build(1, 4);
  EXPECT_EQ(minimum.text,
            "## Memory from Previous Sessions\n\n### Pinned\n- (4 more pinned, not shown - ask for them with "
            "mem_search)\n\n\n- (cut to 1 bytes; 3 memories, 1 pinned, 2 prompts, 2 sessions not shown - ask for "
            "memories with mem_search)\n");
}

TEST(Recall, ACaveatLineNamesTheOtherMemory) {
  CaveatMap caveats;
  caveats["obs-12"] = {relations::RelationCaveat{relations::CaveatKind::SupersededBy, 15, "The   newer\nway"}};
  ContextOptions o;
  // The memory is listed although its caveat says it is superseded: hiding such memories is done
  // before this step, when recall_context picks the rows.
  const auto c = build_memory_context({}, {}, {}, 0, {observation(12, "The old way")}, caveats, o);
  EXPECT_NE(c.text.find("- #12 [decision] The old way\n  (superseded by #15: The newer way)\n"), std::string::npos)
      << c.text;
  // The form is listed id, other id, relation words. Whitespace in the other memory's title is
  // collapsed in the text, as it is for prompts.
  EXPECT_EQ(c.caveats, std::vector<std::string>{"12>15>superseded by"});
  std::string line;
  caveat_line(line, caveats, "obs-12");
  EXPECT_EQ(line, "  (superseded by #15: The newer way)\n");
}

TEST(Recall, TimesLoseTheirSecondsOnlyOnACharacterBoundary) {
  struct Case {
    std::string stored, shown;
  };
  const std::vector<Case> cases = {
      {"2026-03-01 09:15:42", "2026-03-01 09:15"},
      {"2026-03-01T09:15:42Z", "2026-03-01T09:15"},
      {"2026-03-01 09:15", "2026-03-01 09:15"},
      {"yesterday at noon, roughly", "yesterday at noon, roughly"},
      // Byte 16 falls inside the two-byte "é": shown unchanged rather than cut to invalid UTF-8.
      {"2026-03-01 09:1\u00e9:42", "2026-03-01 09:1\u00e9:42"},
  };
  // In the two times that get shortened, byte 16 is the colon before the seconds. In "yesterday at
  // noon, roughly" it is an "n", so length alone does not cause a cut.
  for (const auto& c : cases) EXPECT_EQ(short_time(c.stored), c.shown) << c.stored;
}

TEST(Recall, ContextSizesFromTheSettingsBesideTheDatabase) {
  testing::TempDir dir;
  struct Case {
    std::string settings;  // empty: no file
    std::size_t budget;
    std::uint64_t limit;
  };
  // No file, an unknown size name and text that is not JSON all give the sizes of "full" instead
  // of an error.
  const std::vector<Case> cases = {{"", 4000, 30},
                                   {R"({"context_size":"slim"})", 3000, 20},
                                   {R"({"context_size":"full"})", 4000, 30},
                                   {R"({"context_size":"deep"})", 49000, 80},
                                   {R"({"context_size":"huge"})", 4000, 30},
                                   {"not json", 4000, 30}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "settings.json");
    // The temporary stream is closed at the end of the statement, so the settings are on disk
    // before the lines below read them.
    if (!c.settings.empty()) std::ofstream(dir / "settings.json") << c.settings;
    EXPECT_EQ(context_byte_budget(dir / "velto.db"), c.budget) << c.settings;
    EXPECT_EQ(context_memory_limit(dir / "velto.db"), c.limit) << c.settings;
  }
  // A bare file name has no directory part to look beside, and the defaults apply.
  EXPECT_EQ(context_byte_budget("velto.db"), 4000u);
  EXPECT_EQ(context_memory_limit("velto.db"), 30u);
}

TEST(Recall, ContextCommandCountsTheListedMemories) {
  RecallStore s;
  for (int i = 0; i < 5; ++i) s.add("memory " + std::to_string(i));
  auto out = context_command(s.store(), rules::ProjectName::normalize("velto"), std::nullopt, 3, 4000);
  ASSERT_TRUE(out);
  // The count is of memories listed, not stored: five exist and the limit of 3 decides. The last
  // one added must be among them.
  EXPECT_EQ(out->memories, 3u);
  EXPECT_NE(out->text.find("memory 4"), std::string::npos);
}

}  // namespace recall_test
}  // namespace velto::recall
