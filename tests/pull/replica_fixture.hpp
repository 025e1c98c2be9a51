#pragma once
// Two real stores that replicate through the store side of sync alone: push batches from
// one become pulled changes of the other, with server sequence numbers drawn here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pull/pull.hpp"
#include "store/rows.hpp"
#include "support/temp_store.hpp"
#include "sync/push_queue.hpp"

namespace velto::testing {

// The pulled form of a journal row, as the server would hand it back under `seq`.
inline store::SyncMutationRow as_pulled(const store::SyncMutationRow& row, std::int64_t seq) {
  store::SyncMutationRow change = row;
  change.seq = seq;
  change.source = "remote";
  change.acked_at.reset();
  return change;
}

// Outcomes of a page, as words, for compact expectations.
inline std::string outcome_word(pull::PulledOutcome o) {
  switch (o) {
    case pull::PulledOutcome::Applied:
      return "applied";
    case pull::PulledOutcome::AlreadyApplied:
      return "already_applied";
    case pull::PulledOutcome::Skipped:
      return "skipped";
    case pull::PulledOutcome::Parked:
      return "parked";
    case pull::PulledOutcome::Own:
      return "own";
  }
  return "?";
}

inline std::vector<std::string> apply_page(TempStore& to, const std::vector<store::SyncMutationRow>& page,
                                           pull::PullScope scope = {}) {
  std::vector<std::string> words;
  for (const auto& change : page) {
    auto out = pull::apply_pulled_change(to.store(), "cloud", change, scope);
    EXPECT_TRUE(out) << change.entity << " " << change.payload << ": " << out.error().debug();
    words.push_back(out ? outcome_word(*out) : "error");
  }
  return words;
}

// Pushes every pending row of `from` (its enrolled projects allowed) in batches of
// `batch`, acknowledging each, and returns them as one pulled page. With `keep_server_seqs`
// the acknowledgement keeps each row's seq of that page beside it, as a push keeps the
// accepted_seqs of the server's answer.
inline std::vector<store::SyncMutationRow> push_all(TempStore& from, std::int64_t& server_seq,
                                                    std::uint64_t batch = 100, bool keep_server_seqs = false) {
  std::vector<store::SyncMutationRow> page;
  for (;;) {
    const std::vector<std::string> allowed = from.texts("SELECT project FROM sync_enrolled_projects");
    auto rows = sync::load_push_batch(from.store(), "cloud", allowed, batch);
    EXPECT_TRUE(rows) << rows.error().debug();
    if (!rows || rows->empty()) return page;
    std::vector<std::int64_t> seqs, server_seqs;
    for (const auto& row : *rows) {
      seqs.push_back(row.seq);
      page.push_back(as_pulled(row, ++server_seq));
      server_seqs.push_back(server_seq);
    }
    auto acked = sync::ack_pushed_mutations(from.store(), "cloud", seqs,
                                            keep_server_seqs ? server_seqs : std::vector<std::int64_t>{});
    EXPECT_TRUE(acked) << acked.error().debug();
    if (rows->size() < batch) return page;
  }
}

}  // namespace velto::testing
