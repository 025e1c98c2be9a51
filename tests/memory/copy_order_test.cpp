#include "memory/copy_order.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "memory/review.hpp"

namespace velto::memory {
namespace copy_order_test {

// One copy, every replicated field set, so that each case changes what it names alone.
MemoryRow base_copy() {
  return MemoryRow{.sync_id = "obs-1",
                   .session_id = "s1",
                   .type = "decision",
                   .title = "Queue broker",
                   .content = "We use RabbitMQ",
                   .tool_name = "edit",
                   .project = "app",
                   .scope = "project",
                   .topic_key = "queue/broker",
                   .normalized_hash = "h",
                   .revision_count = 2,
                   .duplicate_count = 1,
                   .last_seen_at = "2026-03-01 10:00:00",
                   .prompt_sync_id = "pr-1",
                   .directory = "/work",
                   .created_at = "2026-01-01 00:00:00",
                   .updated_at = "2026-03-01 10:00:00"};
}

// Each pair (the later second) orders the same whichever copy is asked about first, and two
// different copies never compare equal.
TEST(CopyOrder, EveryPairOrdersTheSameEitherWayRound) {
  struct Case {
    const char* name;
    std::function<void(MemoryRow&)> earlier, later;
  };
  const Case cases[] = {
      {"a higher revision count, whatever the times", [](MemoryRow& r) { r.updated_at = "2026-03-01 11:00:00"; },
       [](MemoryRow& r) { r.revision_count = 3; }},
      {"a higher revision count over a copy from the year 9999",
       [](MemoryRow& r) { r.updated_at = "9999-12-31 23:59:59"; }, [](MemoryRow& r) { r.revision_count = 3; }},
      {"the same revision, a second later", [](MemoryRow&) {},
       [](MemoryRow& r) { r.updated_at = "2026-03-01 10:00:01"; }},
      {"the same instant with an offset, a second later", [](MemoryRow&) {},
       [](MemoryRow& r) { r.updated_at = "2026-03-01T12:00:01+02:00"; }},
      {"a time over one that is no time", [](MemoryRow& r) { r.updated_at = "zzzz"; }, [](MemoryRow&) {}},
      {"an RFC 3339 time a day later over a store time", [](MemoryRow& r) { r.updated_at = "2026-03-01 10:00:00"; },
       [](MemoryRow& r) { r.updated_at = "2026-03-02T00:00:00Z"; }},
      {"a repeat, a second after its base", [](MemoryRow&) {},
       [](MemoryRow& r) {
         r.duplicate_count = 2;
         r.updated_at = "2026-03-01 10:00:01";
       }},
      {"a deletion made on the copy", [](MemoryRow&) {},
       [](MemoryRow& r) {
         r.updated_at = "2026-03-01 10:00:01";
         r.deleted_at = "2026-03-01 10:00:01";
       }},
      {"an edit over a deletion of its base",
       [](MemoryRow& r) {
         r.updated_at = "2026-03-01 10:00:01";
         r.deleted_at = "2026-03-01 10:00:01";
       },
       [](MemoryRow& r) { r.revision_count = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRow a = base_copy(), b = base_copy();
    c.earlier(a);
    c.later(b);
    EXPECT_TRUE(compare_copies(a, b) < 0);
    EXPECT_TRUE(compare_copies(b, a) > 0);
    EXPECT_TRUE(compare_copies(a, a) == 0);
    EXPECT_TRUE(compare_copies(b, b) == 0);
  }
}

// Copies of the same revision and time differ by the fields alone: each of them decides, and the
// same way from either side, whatever the field.
TEST(CopyOrder, ATieIsBrokenByEveryReplicatedField) {
  const std::vector<std::pair<const char*, std::function<void(MemoryRow&)>>> changes = {
      {"title", [](MemoryRow& r) { r.title = "Queue brokers"; }},
      {"content", [](MemoryRow& r) { r.content = "We use NATS"; }},
      {"session", [](MemoryRow& r) { r.session_id = "s2"; }},
      {"type", [](MemoryRow& r) { r.type = "policy"; }},
      {"project", [](MemoryRow& r) { r.project = "lib"; }},
      {"no project", [](MemoryRow& r) { r.project = std::nullopt; }},
      {"scope", [](MemoryRow& r) { r.scope = "global"; }},
      {"topic key", [](MemoryRow& r) { r.topic_key = "queue/other"; }},
      {"tool", [](MemoryRow& r) { r.tool_name = std::nullopt; }},
      {"duplicate count", [](MemoryRow& r) { r.duplicate_count = 3; }},
      {"last seen", [](MemoryRow& r) { r.last_seen_at = "2026-03-01 09:00:00"; }},
      {"prompt link", [](MemoryRow& r) { r.prompt_sync_id = "pr-2"; }},
      {"directory", [](MemoryRow& r) { r.directory = "/other"; }},
      {"created_at", [](MemoryRow& r) { r.created_at = "2026-01-02 00:00:00"; }},
      {"the same time written otherwise", [](MemoryRow& r) { r.updated_at = "2026-03-01T10:00:00Z"; }},
      {"deleted", [](MemoryRow& r) { r.deleted_at = "2026-03-01 10:00:00"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    MemoryRow a = base_copy(), b = base_copy();
    change(b);
    const auto ab = compare_copies(a, b), ba = compare_copies(b, a);
    EXPECT_TRUE(ab != 0);
    EXPECT_TRUE((ab < 0) == (ba > 0));
  }
  // What no machine compares leaves two copies equal: the hash, the review date, the pin.
  MemoryRow a = base_copy(), b = base_copy();
  b.normalized_hash = "other";
  b.review_after = "2027-01-01 00:00:00";
  b.pinned = true;
  EXPECT_TRUE(compare_copies(a, b) == 0);
}

// A write that keeps the revision dates its copy after the one it was made on, even where this
// machine's clock is behind the stored time.
TEST(CopyOrder, AStampFollowsTheStoredTime) {
  using namespace std::chrono;
  const sys_seconds now = sys_days(year{2026} / 3 / 1) + hours(10);
  struct Case {
    const char* stored;
    const char* stamped;
  };
  const Case cases[] = {
      {"2026-02-01 00:00:00", "2026-03-01 10:00:00"},        // behind now: now
      {"2026-03-01 10:00:00", "2026-03-01 10:00:01"},        // this very second: the next
      {"2026-03-01T12:30:00+02:00", "2026-03-01 10:30:01"},  // ahead, with an offset
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},        // nothing can follow it
      {"zzzz", "2026-03-01 10:00:00"},                       // no time
  };
  for (const Case& c : cases) EXPECT_EQ(stamp_after(c.stored, now), c.stamped) << c.stored;
  for (const Case& c : cases) {
    MemoryRow a = base_copy(), b = base_copy();
    a.updated_at = c.stored;
    const std::string stamped = stamp_after(c.stored, now);
    b.updated_at = stamped;
    b.duplicate_count = 2;
    EXPECT_TRUE(compare_copies(a, b) < 0) << c.stored;
  }
}

}  // namespace copy_order_test
}  // namespace velto::memory
