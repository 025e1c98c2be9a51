// A server's reading ahead against a real store: it reads the commoner words' lists while no call
// runs, holds off while one does, reads them again after another connection changed the index,
// and stops when the server goes.
#include "mcp/read_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mcp/server.hpp"
#include "search/posting_cache.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"
#include "support/speed_switches.hpp"
#include "support/timing.hpp"

namespace velto::mcp {
namespace read_ahead_test {

using testing::eventually;
using testing::SearchMemory;
using testing::SearchStore;

TEST(ReadAhead, ReadsWhileNoCallRunsAndHoldsOffWhileOneDoes) {
  SearchStore s;
  // Eight words in a quarter of the memories each, which are read ahead, and rarer ones, which are
  // not (nor the words of every memory: its project and type).
  static const char* const kWords[] = {"cache", "merge", "index", "sqlite", "vector", "recall", "token", "schema"};
  for (int i = 0; i < 400; ++i) {
    SearchMemory m;
    m.title = std::string(kWords[i % 8]) + " " + kWords[(i / 8 + 1 + i) % 8] + " k" + std::to_string(i % 40);
    m.content = kWords[(i * 3) % 8];
    s.add(m);
  }
  auto shared = std::make_shared<SharedStore>(s.store());
  // Read under the store's lock, which every step holds.
  const auto figures = [&] {
    auto held = shared->mutex.lock();
    return shared->postings->figures();
  };
  store::StoreOptions other_options;
  other_options.database_path = s.dir() / "velto.db";
  auto other = search::open_store(std::move(other_options));
  ASSERT_TRUE(other) << other.error().debug();
  if (!testing::switch_on("VELTO_READ_AHEAD") || !testing::switch_on("VELTO_POSTING_CACHE")) {
    // Built without it, the server reads no list until a search asks for it.
    {
      ReadAhead ahead(shared);
      ahead.call_began();
      ahead.call_ended();
    }
    EXPECT_EQ(figures().lists_read_ahead, 0u);
    EXPECT_EQ(figures().bases, 0u);
    return;
  }
  {
    ReadAhead ahead(shared);
    ASSERT_TRUE(eventually([&] { return figures().lists_read_ahead >= 6; }));
    EXPECT_EQ(figures().bases, 1u);

    // A call under way: another connection's change waits for it.
    ahead.call_began();
    const auto before = figures();
    {
      auto use = other->use();
      auto added = store::execute(use.db(),
                                  "INSERT INTO observations (sync_id, session_id, type, title, content, project, "
                                  "scope, normalized_hash) VALUES ('obs-x', 's-1', 'decision', 'cache merge', "
                                  "'index', 'velto', 'project', 'x')");
      ASSERT_TRUE(added) << added.error().debug();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto during = figures();
    EXPECT_EQ(during.bases, before.bases);
    EXPECT_EQ(during.lists_read_ahead, before.lists_read_ahead);

    // Once it is answered, the index is read anew and the lists with it.
    ahead.call_ended();
    ASSERT_TRUE(eventually([&] {
      const auto now = figures();
      return now.bases == 2 && now.lists_read_ahead >= before.lists_read_ahead + 6;
    }));
  }
  // Gone with the server: nothing more is read.
  const auto after = figures();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(figures().lists_read_ahead, after.lists_read_ahead);
}

}  // namespace read_ahead_test
}  // namespace velto::mcp
