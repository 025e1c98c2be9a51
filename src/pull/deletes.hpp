#pragma once
// Pulled deletions of memories, prompts and sessions, and the bare session a pulled write into a
// session missing here brings back. Each runs inside the pulled change's write transaction, and
// a `reach` of null touches any project.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pull/reach.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "sync/payloads.hpp"

namespace velto::pull {

struct LocalMemory {
  std::int64_t id = 0;
  std::string project;    // its own, NULL as ""
  std::string effective;  // its own, else its session's
};

// The newest memory of the sync id held here, deleted or not.
std::expected<std::optional<LocalMemory>, store::StoreError> local_memory(store::Db& db, std::string_view sync_id);

// A pulled hard deletion of a memory (its relations orphaned, its row and its traces gone, its
// tombstone kept at the deletion's own time; the traces go and the tombstone stays even when the
// memory never came here), or a soft one sent without the memory's copy, which marks the copy
// held here deleted at the deletion's time; such a soft deletion leaves a memory held here under
// another project of its own than the payload's alone. False when the
// memory lives here under a project the change may not touch. A deletion time given that is no
// time fails with kPulledTimeNotATime.
std::expected<bool, store::StoreError> delete_observation(store::Db& db, const sync::SyncObservationPayload& p,
                                                          const detail::Reach* reach);
// The prompts of the sync id go, and the deletion is kept as their tombstone.
std::expected<void, store::StoreError> delete_prompt(store::Db& db, const sync::SyncPromptPayload& p);

// A memory or prompt written into a session that was deleted here meanwhile (or that never
// came) brings the session back as a bare row, so the write is kept rather than refused. True
// when it made one.
std::expected<bool, store::StoreError> ensure_session(store::Db& db, std::string_view id, const std::string& project,
                                                      std::string_view written_at);
// The write did not land (a tombstone kept it out): the bare session goes again.
std::expected<void, store::StoreError> drop_unused_session(store::Db& db, std::string_view id, bool made);

// A session still holding memories or prompts here was written into after the other machine
// deleted it: the delete is superseded and nothing goes. The session is journaled again, so
// the machine that deleted it gets it back whole, unless the delete was this machine's own
// coming back.
std::expected<void, store::StoreError> delete_session(store::Db& db, std::string_view id, const detail::Reach* reach);

}  // namespace velto::pull
