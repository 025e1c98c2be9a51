/*
 * Checks the relation queries and row writes against small hand-made stores whose rows are known,
 * so each expected list, count and stored row can be worked out from the setup. The listing tests
 * share one fixture and compare every filtered list with its count, and the judgeable-pair tests
 * build their own stores to show which pending relations qualify and in what order. The row tests
 * write through each form inside a write and read the columns back as one joined text. Fixtures
 * are built anew for each test, so rows never carry over, but within a test later steps often rely
 * on rows written by earlier ones.
 */
#include "relations/relations.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relations/relation_rows.hpp"
#include "support/memory_store.hpp"
#include "util/json_reader.hpp"

namespace velto::relations {
namespace relations_test {

using testing::MemoryStore;

// Keeps the order of the items, so comparing the result checks the sort as well as the membership.
std::vector<std::string> sync_ids_of(const std::vector<RelationListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.sync_id);
  return out;
}

// A in alpha, B in beta, C in alpha, D in alpha (soft-deleted).
// r1 A->B pending at 10:00; r2 A->C judged related at 11:00; r3 C->D pending at 11:00 (higher id).
class RelationListings : public ::testing::Test {
 protected:
  // The two relations at 11:00 tie on time, so their order rests on the row id: listings run
  // newest first and give rel-3, rel-2, rel-1. Adding the relations in another order would change
  // the expected lists.
  void SetUp() override {
    m.add_memory("obs-a", "alpha", "Alpha one", "s-a");
    m.add_memory("obs-b", "beta", "Beta one", "s-b");
    m.add_memory("obs-c", "alpha", "Alpha two", "s-a");
    m.add_memory("obs-d", "alpha", "Alpha gone", "s-a");
    m.soft_delete("obs-d");
    m.add_relation("rel-1", "obs-a", "obs-b", "pending", "pending", "2026-01-01 10:00:00");
    m.add_relation("rel-2", "obs-a", "obs-c", "related", "judged", "2026-01-01 11:00:00");
    m.add_relation("rel-3", "obs-c", "obs-d", "pending", "pending", "2026-01-01 11:00:00");
  }

  // A failed read returns a marker that no relation is named, because an empty list is a valid
  // expectation in several cases and would otherwise match the failure.
  std::vector<std::string> listed(const RelationFilter& f) {
    auto use = m.store().use();
    auto items = list_relations(use.db(), f);
    EXPECT_TRUE(items) << items.error().debug();
    return items ? sync_ids_of(*items) : std::vector<std::string>{"<error>"};
  }
  // Failure gives -1, which no count can equal, so an error cannot pass for an empty result.
  std::int64_t counted(const RelationFilter& f) {
    auto use = m.store().use();
    auto n = count_relations(use.db(), f);
    EXPECT_TRUE(n) << n.error().debug();
    return n.value_or(-1);
  }

  MemoryStore m;
};

// Each filter goes through both the listing and the count, so a condition changed in one query and
// not in the other fails here.
TEST_F(RelationListings, FilterByProjectStatusAndTimeWithTheCountAlongside) {
  using V = std::vector<std::string>;
  struct Case {
    RelationFilter filter;
    V expected;
  };
  // The time bound is inclusive: since 11:00:00 keeps rel-2 and rel-3, both made in that very
  // second. An empty status means no filter, while an unknown one matches nothing. Under alpha,
  // rel-3 is listed through obs-c alone, as its other end is deleted.
  const Case cases[] = {
      {{}, {"rel-3", "rel-2", "rel-1"}},
      // A cross-project relation is listed under both projects.
      {{.project = rules::ProjectName::normalize("alpha")}, {"rel-3", "rel-2", "rel-1"}},
      {{.project = rules::ProjectName::normalize("  BETA ")}, {"rel-1"}},
      {{.project = rules::ProjectName::normalize("gamma")}, {}},
      {{.status = "judged"}, {"rel-2"}},
      {{.status = "nothing-has-this"}, {}},
      {{.status = ""}, {"rel-3", "rel-2", "rel-1"}},
      {{.since = "2026-01-01 10:30:00"}, {"rel-3", "rel-2"}},
      {{.since = "2026-01-01T11:00:00+00:00"}, {"rel-3", "rel-2"}},
      // An unreadable time keeps nothing and is no error.
      {{.since = "last tuesday"}, {}},
      {{.project = rules::ProjectName::normalize("alpha"), .status = "pending", .since = "2026-01-01 09:00:00"},
       {"rel-3", "rel-1"}},
  };
  // The count takes no notice of paging, so it can be compared with the list's length only because
  // none of these cases sets a limit or an offset.
  for (const Case& c : cases) {
    EXPECT_EQ(listed(c.filter), c.expected) << ::testing::PrintToString(c.expected);
    EXPECT_EQ(counted(c.filter), static_cast<std::int64_t>(c.expected.size()));
  }
}

// A limit of zero is an empty page, not a request for everything, and the count still gives all
// three. Limit 1 at offset 1 skips rel-3 and yields rel-2.
TEST_F(RelationListings, PagesLeaveTheTotalAlone) {
  EXPECT_EQ(listed({.limit = 0}), std::vector<std::string>{});
  EXPECT_EQ(counted({.limit = 0}), 3);
  EXPECT_EQ(listed({.limit = 1, .offset = 1}), std::vector<std::string>{"rel-2"});
  EXPECT_EQ(listed({.offset = 3}), std::vector<std::string>{});
  // Counts past the signed range are cut to its largest value rather than wrapping negative.
  EXPECT_EQ(listed({.limit = std::numeric_limits<std::uint64_t>::max()}).size(), 3u);
  // SQLite treats a negative offset as zero, so a value that wrapped to -1 would return all three
  // rows here instead of none.
  EXPECT_EQ(listed({.offset = std::numeric_limits<std::uint64_t>::max()}).size(), 0u);
}

// A title comes only from a live memory, while the end's sync id comes from the relation itself
// and stays after the memory is deleted.
TEST_F(RelationListings, DeletedMemoriesListWithoutTitlesAndMatchNoProject) {
  {
    auto use = m.store().use();
    auto items = list_relations(use.db(), {.project = rules::ProjectName::normalize("alpha")});
    ASSERT_TRUE(items);
    // The first item is rel-3, from obs-c to the deleted obs-d, since it has the higher row id of
    // the two made at 11:00.
    const RelationListItem& r3 = items->front();
    EXPECT_EQ(r3.source_title, "Alpha two");
    EXPECT_EQ(r3.target_id, "obs-d");
    EXPECT_EQ(r3.target_title, "");
    // The project filter picks relations, not ends: obs-b belongs to beta, yet its title is still
    // given in alpha's listing.
    EXPECT_EQ((*items)[2].target_title, "Beta one");
  }
  // With both ends deleted a relation only shows without a project filter.
  m.soft_delete("obs-c");
  // With obs-c gone, rel-3 has no live end left to match alpha. The other two still match through
  // obs-a.
  EXPECT_EQ(listed({.project = rules::ProjectName::normalize("alpha")}), (std::vector<std::string>{"rel-2", "rel-1"}));
  EXPECT_EQ(listed({}).size(), 3u);
}

// The detail is looked up by row id and the full row by sync id, and both must reach the same
// relation.
TEST_F(RelationListings, DetailAndFullRowByIdOrSyncId) {
  const std::int64_t id = m.integer("SELECT id FROM memory_relations WHERE sync_id = 'rel-2'");
  // A direct update leaves updated_at as it was, and the detail expected below relies on that:
  // both of its times are still 11:00.
  m.exec(
      "UPDATE memory_relations SET reason = 'why', confidence = 1, marked_by_actor = 'agent' "
      "WHERE sync_id = 'rel-2'");
  m.exec("UPDATE memory_relations SET source_id = NULL WHERE sync_id = 'rel-3'");
  auto use = m.store().use();
  auto detail = read_relation_detail(use.db(), id);
  ASSERT_TRUE(detail) << detail.error().debug();
  EXPECT_EQ(*detail, (RelationListItem{id, "rel-2", "related", "judged", "obs-a", "Alpha one", "obs-c", "Alpha two",
                                       "2026-01-01 11:00:00", "2026-01-01 11:00:00"}));

  // The store holds three relations, so 999 names none. The error must carry the id that was asked
  // for.
  auto missing = read_relation_detail(use.db(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "relation_not_found");
  EXPECT_EQ(missing.error().message(), "relation not found: 999");

  auto row = read_relation_row(use.db(), "rel-2");
  ASSERT_TRUE(row) << row.error().debug();
  EXPECT_EQ(row->id, id);
  EXPECT_EQ(row->source_id, "obs-a");
  EXPECT_EQ(row->target_id, "obs-c");
  EXPECT_EQ(row->reason, "why");
  EXPECT_EQ(row->confidence, 1.0);  // an integer reads as a real
  EXPECT_EQ(row->marked_by_actor, "agent");
  EXPECT_EQ(row->marked_by_kind, std::nullopt);
  EXPECT_EQ(row->evidence, std::nullopt);
  auto no_source = read_relation_row(use.db(), "rel-3");
  ASSERT_TRUE(no_source);
  EXPECT_EQ(no_source->source_id, "");  // a missing end reads as empty text

  auto none = read_relation_row(use.db(), "rel-x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "relation not found: rel-x");
  // Absence is an error for the reads above, but here it is a successful result holding nothing,
  // so a caller must check both the result and the optional inside it.
  auto found = find_relation_by_sync_id(use.db(), "rel-x");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

// Relations are counted by project, but the parked changes are not: the same 2 deferred and 1 dead
// must appear whatever project is asked for.
TEST_F(RelationListings, StatsCountWordsAndStatusesWithTheWholeStoresParkedChanges) {
  m.exec(
      "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status) VALUES "
      "('d1', 'relation', '{}', 'deferred'), ('d2', 'relation', '{}', 'deferred'), ('d3', 'relation', '{}', 'dead')");
  auto use = m.store().use();
  auto alpha = relation_stats(use.db(), rules::ProjectName::normalize("Alpha"));
  ASSERT_TRUE(alpha) << alpha.error().debug();
  EXPECT_EQ(alpha->project, "alpha");
  // The two pending ones are rel-1, which reaches into beta, and rel-3, whose target is deleted.
  // One live end in alpha is enough to be counted.
  EXPECT_EQ(alpha->by_relation, (std::map<std::string, std::int64_t>{{"pending", 2}, {"related", 1}}));
  EXPECT_EQ(alpha->by_judgment_status, (std::map<std::string, std::int64_t>{{"judged", 1}, {"pending", 2}}));
  EXPECT_EQ(alpha->deferred, 2);
  EXPECT_EQ(alpha->dead, 1);

  // A project without relations gives empty maps and no error.
  auto empty = relation_stats(use.db(), rules::ProjectName::normalize("gamma"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (RelationStats{"gamma", {}, {}, 2, 1}));
  // With no project given, the name in the result is empty and the whole store is counted.
  auto all = relation_stats(use.db(), std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->project, "");
  EXPECT_EQ(all->by_judgment_status.at("pending"), 2);
}

// A pair qualifies when it is pending, both ends name a stored memory, deleted or not, and the two
// do not name different projects. Each relation below that is left out breaks just one of these
// conditions.
TEST(RelationJudgeablePairs, PendingPairsWhoseMemoriesExistInOneProject) {
  MemoryStore m;
  const std::int64_t a = m.add_memory("obs-a", "alpha", "A", "s-a");
  m.add_memory("obs-b", "beta", "B", "s-b");
  const std::int64_t c = m.add_memory("obs-c", "alpha", "C", "s-a");
  // A memory without a project does not conflict with one that has a project, so rel-noproject
  // counts as an alpha pair through obs-a.
  const std::int64_t n = m.add_memory("obs-n", std::nullopt, "N", "s-none");
  m.exec("UPDATE observations SET topic_key = 'topic/c' WHERE sync_id = 'obs-c'");
  m.add_memory("obs-d", "alpha", "D", "s-a");
  m.soft_delete("obs-d");
  m.add_relation("rel-cross", "obs-a", "obs-b", "pending", "pending", "2026-01-01 09:00:00");
  // rel-ac-2 goes in before rel-ac-1 at the same time, so its row id is lower. An order that fell
  // back on the sync id would swap the two.
  m.add_relation("rel-ac-2", "obs-c", "obs-a", "pending", "pending", "2026-01-01 10:00:00");
  m.add_relation("rel-ac-1", "obs-a", "obs-c", "pending", "pending", "2026-01-01 10:00:00");
  m.add_relation("rel-deleted", "obs-a", "obs-d", "pending", "pending", "2026-01-01 11:00:00");
  m.add_relation("rel-noproject", "obs-n", "obs-a", "pending", "pending", "2026-01-01 12:00:00");
  m.add_relation("rel-ghost", "obs-a", "obs-nowhere", "pending", "pending", "2026-01-01 13:00:00");
  // This is the oldest relation of all, so it would head the list if the status were not checked.
  m.add_relation("rel-judged", "obs-a", "obs-c", "related", "judged", "2026-01-01 08:00:00");

  auto use = m.store().use();
  auto pairs = list_judgeable_pairs(use.db(), rules::ProjectName::normalize("ALPHA"), 10);
  ASSERT_TRUE(pairs) << pairs.error().debug();
  std::vector<std::string> ids;
  for (const auto& p : *pairs) ids.push_back(p.sync_id);
  // Oldest first; in one second the lower row id first.
  EXPECT_EQ(ids, (std::vector<std::string>{"rel-ac-2", "rel-ac-1", "rel-deleted", "rel-noproject"}));
  // In rel-ac-2 the source is obs-c and the target obs-a, so the sides must follow the relation's
  // direction, not the order in which the memories were added.
  EXPECT_EQ((*pairs)[0].source, (PairMemory{c, "decision", "C", "topic/c"}));
  EXPECT_EQ((*pairs)[0].target, (PairMemory{a, "decision", "A", std::nullopt}));
  EXPECT_EQ((*pairs)[0].created_at, "2026-01-01 10:00:00");
  // A soft-deleted side is absent but the pair stays judgeable.
  EXPECT_FALSE((*pairs)[2].target.has_value());
  EXPECT_EQ((*pairs)[3].source->id, n);

  // Listing and counting are separate queries, and the count must match the list: 7 relations less
  // the cross-project, ghost and judged ones leaves 4.
  auto counted = count_judgeable_pairs(use.db(), rules::ProjectName::normalize("alpha"));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 4);
  auto limited = list_judgeable_pairs(use.db(), rules::ProjectName::normalize("alpha"), 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  // Every project: the cross-project and ghost pairs still are not judgeable.
  auto everywhere = count_judgeable_pairs(use.db(), {});
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(*everywhere, 4);
}

// Only the judged status settles a pair; pending and orphaned relations do not. No memories are
// added, so the answer must come from the relation rows alone. In the last case each id occurs in
// some relation, but never both in the same one.
TEST(RelationJudgeablePairs, AlreadyJudgedInEitherDirection) {
  MemoryStore m;
  m.add_relation("rel-1", "obs-a", "obs-b", "related", "judged");
  m.add_relation("rel-2", "obs-c", "obs-d", "pending", "pending");
  m.add_relation("rel-3", "obs-e", "obs-f", "conflicts_with", "orphaned");
  auto use = m.store().use();
  struct Case {
    const char* first;
    const char* second;
    bool judged;
  };
  for (const Case& c : {Case{"obs-a", "obs-b", true}, Case{"obs-b", "obs-a", true}, Case{"obs-c", "obs-d", false},
                        Case{"obs-e", "obs-f", false}, Case{"obs-a", "obs-c", false}}) {
    auto v = pair_already_judged(use.db(), c.first, c.second);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.judged) << c.first << " " << c.second;
  }
}

// Empty text must still be written as a member, as with the title of a deleted end, so readers can
// count on every key being there.
TEST(RelationListJson, EveryMemberInOrderEvenWhenEmpty) {
  const RelationListItem items[] = {{7, "rel-1", "pending", "pending", "obs-a", "A \"quoted\"", "obs-b", "",
                                     "2026-01-01 10:00:00", "2026-01-02 10:00:00"}};
  EXPECT_EQ(util::json_text(relation_list_json(items)),
            R"([{"id":7,"sync_id":"rel-1","relation":"pending","judgment_status":"pending","source_id":"obs-a",)"
            R"("source_title":"A \"quoted\"","target_id":"obs-b","target_title":"","created_at":"2026-01-01 10:00:00",)"
            R"("updated_at":"2026-01-02 10:00:00"}])");
  EXPECT_EQ(util::json_text(relation_list_json({})), "[]");
}

// ---- The row ----

class RelationRows : public ::testing::Test {
 protected:
  // Both memories must exist before any write, because the insert-if-absent form refuses a row
  // whose ends are not stored.
  RelationRows() {
    m.add_memory("obs-a", "app");
    m.add_memory("obs-b", "app");
  }

  // Every column a RelationRow writes, "-" for NULL, the times last.
  std::string stored(std::string_view sync_id) {
    return m
        .text(
            "SELECT source_id || '|' || target_id || '|' || relation || '|' || ifnull(reason, '-') || '|' || "
            "ifnull(evidence, '-') || '|' || ifnull(confidence, '-') || '|' || judgment_status || '|' || "
            "ifnull(marked_by_actor, '-') || '|' || ifnull(marked_by_kind, '-') || '|' || ifnull(marked_by_model, '-') "
            "|| '|' || ifnull(session_id, '-') || '|' || created_at || '|' || updated_at FROM memory_relations WHERE "
            "sync_id = ?1",
            {sync_id})
        .value_or("<none>");
  }
  // Asks the database for the time, so the text has the same fixed-width form as the stored stamps
  // and can be compared with them as a string.
  std::string now() { return m.text("SELECT datetime('now')").value_or(""); }

  // Every value differs from the others, so two columns swapped in a statement's binding show up
  // in the joined text.
  static RelationRow full(std::string_view sync_id) {
    return {.sync_id = sync_id,
            .source_id = "obs-a",
            .target_id = "obs-b",
            .relation = "conflicts_with",
            .reason = "why",
            .evidence = "seen",
            .confidence = 0.5,
            .judgment_status = "judged",
            .marked_by_actor = "someone",
            .marked_by_kind = "agent",
            .marked_by_model = "m1",
            .session_id = "s-9",
            .created_at = "2024-01-02 03:04:05",
            .updated_at = "2024-01-03 03:04:05"};
  }
  static constexpr std::string_view kFull =
      "obs-a|obs-b|conflicts_with|why|seen|0.5|judged|someone|agent|m1|s-9|2024-01-02 03:04:05|2024-01-03 03:04:05";

  MemoryStore m;
};

TEST_F(RelationRows, EachFormThatMakesARowPutsEveryColumnInItsPlace) {
  using Done = std::expected<void, StoreError>;
  // The forms return different types, so each is wrapped to give plain success or an error, and
  // one loop can then run the same checks on all three.
  const std::pair<const char*, Done (*)(Db&, const RelationRow&)> forms[] = {
      {"insert", [](Db& d, const RelationRow& r) { return insert_relation_row(d, r); }},
      {"if absent",
       [](Db& d, const RelationRow& r) -> Done {
         // This form also tells whether a row went in. Here the sync id is new and both ends
         // exist, so it must answer true.
         auto in = insert_relation_row_if_absent(d, r);
         if (!in) return std::unexpected(std::move(in.error()));
         EXPECT_TRUE(*in);
         return {};
       }},
      {"upsert", [](Db& d, const RelationRow& r) { return upsert_relation_row(d, r); }}};
  for (const auto& [name, write] : forms) {
    SCOPED_TRACE(name);
    // Each form writes under ids of its own, so none meets a row left by another and the upsert is
    // tested on its inserting path.
    const std::string full_id = std::string("full-") + name;
    ASSERT_TRUE(m.in_write([&](Db& d) { return write(d, full(full_id)); }));
    EXPECT_EQ(stored(full_id), kFull);

    // A row that says only its ends is a pending candidate stamped now, as the columns' defaults give it.
    const std::string bare_id = std::string("bare-") + name;
    // The clock may tick during the write, so the stamp is checked against a time taken on either
    // side of it, not against one exact value.
    const std::string before = now();
    ASSERT_TRUE(
        m.in_write([&](Db& d) { return write(d, {.sync_id = bare_id, .source_id = "obs-a", .target_id = "obs-b"}); }));
    const std::string after = now();
    const std::string created =
        m.text("SELECT created_at FROM memory_relations WHERE sync_id = ?1", {bare_id}).value_or("");
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(stored(bare_id), "obs-a|obs-b|pending|-|-|-|pending|-|-|-|-|" + created + "|" + created);
  }
}

TEST_F(RelationRows, TheInsertIfAbsentNeedsANewSyncIdAndBothMemoriesHere) {
  ASSERT_TRUE(m.in_write([&](Db& d) { return insert_relation_row(d, full("held")); }));
  // The first row names two stored memories and fails only on its taken sync id. The other two
  // have new sync ids and fail only on one missing end.
  const RelationRow refused[] = {
      {.sync_id = "held", .source_id = "obs-b", .target_id = "obs-a"},
      {.sync_id = "no-source", .source_id = "obs-x", .target_id = "obs-b"},
      {.sync_id = "no-target", .source_id = "obs-a", .target_id = "obs-x"},
  };
  for (const RelationRow& row : refused) {
    auto went_in = m.in_write([&](Db& d) { return insert_relation_row_if_absent(d, row); });
    // A refusal is a successful call that answers false, not an error.
    ASSERT_TRUE(went_in);
    EXPECT_FALSE(*went_in) << row.sync_id;
  }
  EXPECT_EQ(stored("held"), kFull);
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM memory_relations"), 1);
}

TEST_F(RelationRows, APulledCopyWritesOverEverythingButTheSyncIdAndTheCreationTime) {
  ASSERT_TRUE(m.in_write([&](Db& d) { return insert_relation_row(d, full("held")); }));
  // The fields left unset here, such as reason and the marked_by ones, must end up NULL: the copy
  // replaces the held values and is not merged into them.
  RelationRow copy{.sync_id = "held",
                   .source_id = "obs-b",
                   .target_id = "obs-a",
                   .relation = "supersedes",
                   .confidence = 0.25,
                   .judgment_status = "judged",
                   .created_at = "2030-01-01 00:00:00",
                   .updated_at = "2030-01-02 00:00:00"};
  // The creation time stays at the held 2024 value although the copy says 2030, while the update
  // time is taken from the copy.
  const std::string written = "obs-b|obs-a|supersedes|-|-|0.25|judged|-|-|-|-|2024-01-02 03:04:05|2030-01-02 00:00:00";
  ASSERT_TRUE(m.in_write([&](Db& d) { return upsert_relation_row(d, copy); }));
  EXPECT_EQ(stored("held"), written);

  ASSERT_TRUE(m.in_write([&](Db& d) { return insert_relation_row(d, full("pair")); }));
  copy.sync_id = "not-written";
  // The row is chosen by the sync id passed in. The one inside the copy is ignored, so no row may
  // appear under it.
  ASSERT_TRUE(m.in_write([&](Db& d) { return overwrite_relation_row(d, "pair", copy); }));
  EXPECT_EQ(stored("pair"), written);
  EXPECT_EQ(stored("not-written"), "<none>");

  // Another machine's verdict on the pair takes the row's place whole, its sync id with it.
  copy.sync_id = "theirs";
  ASSERT_TRUE(m.in_write([&](Db& d) { return replace_relation_row(d, "pair", copy); }));
  EXPECT_EQ(stored("pair"), "<none>");
  // Unlike the overwrite above, the replacement brings its own creation time, 2030 instead of the
  // held 2024.
  EXPECT_EQ(stored("theirs"), "obs-b|obs-a|supersedes|-|-|0.25|judged|-|-|-|-|2030-01-01 00:00:00|2030-01-02 00:00:00");
}

// A verdict written here over a held one (no time of its own) is dated after it: now, a second
// after a held time ahead of this machine's clock, or the held time when none can follow it.
TEST_F(RelationRows, AVerdictWrittenHereFollowsTheOneItWasGivenOn) {
  // Read before any write, so it is a lower bound for every stamp that should be the current time.
  const std::string at_now = now();
  struct Case {
    const char* held;
    std::string written;
  };
  // The third time is the last second SQLite's datetime can express, so adding one has no result
  // and the held time stays. The fourth is no time at all, so there is nothing to follow and the
  // current time is used.
  const Case cases[] = {{"2020-01-01 00:00:00", "now"},
                        {"2999-01-01 00:00:00", "2999-01-01 00:00:01"},
                        {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
                        {"soon", "now"}};
  for (const Case& c : cases) {
    RelationRow held = full("pair");
    held.updated_at = c.held;
    // All rounds use the same row: the first creates it and later ones write over it, setting the
    // held time afresh each time.
    ASSERT_TRUE(m.in_write([&](Db& d) { return upsert_relation_row(d, held); }));
    ASSERT_TRUE(m.in_write([&](Db& d) {
      // No update time is given, and that is what makes the write work one out from the held row.
      return overwrite_relation_row(d, "pair", {.source_id = "obs-a", .target_id = "obs-b", .relation = "related"});
    }));
    const std::string written = m.text("SELECT updated_at FROM memory_relations WHERE sync_id = 'pair'").value_or("");
    if (c.written == "now")
      EXPECT_GE(written, at_now) << c.held;
    else
      EXPECT_EQ(written, c.written) << c.held;
  }
}

}  // namespace relations_test
}  // namespace velto::relations
