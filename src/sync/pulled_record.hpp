#pragma once
// One change as the sync server hands it out in a pull page, and the local row the
// applier takes it as.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/rows.hpp"
#include "util/json_reader.hpp"

namespace velto::sync {

struct StoredMutation {
  std::int64_t seq = 0;  // the server's; the pull cursor
  std::string project;
  std::string entity;
  std::string entity_key;
  std::string op;
  // Any JSON value (null included), written compactly with its members in written order.
  std::string payload;
  std::string occurred_at;
  // The page's tokens at the payload, so that applying the change reads the payload from them
  // rather than from its text again. How it was read, not what it holds: == leaves it out.
  std::optional<util::JsonCursor> payload_tokens;

  bool operator==(const StoredMutation& other) const {
    return seq == other.seq && project == other.project && entity == other.entity && entity_key == other.entity_key &&
           op == other.op && payload == other.payload && occurred_at == other.occurred_at;
  }
};

// The "mutations" member of a pull page at the cursor: an array of records, each an object
// with all seven members (unknown ones skipped, none repeated) or an array of exactly the
// seven values in declared order. Types only are checked; one error fails the whole list.
std::expected<std::vector<StoredMutation>, util::JsonError> read_stored_mutations(util::JsonCursor& in);
// The same over a whole text holding only the array.
std::expected<std::vector<StoredMutation>, util::JsonError> read_stored_mutations(std::string_view text);

// The record as the applier takes it, with the source "remote".
store::SyncMutationRow pulled_change_row(const StoredMutation& record);

}  // namespace velto::sync
