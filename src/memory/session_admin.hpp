#pragma once
// Removing sessions and the paged session list of the terminal interface.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/sessions.hpp"
#include "store/error.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

struct SessionDeletion {
  std::string session_id;
  std::uint64_t observations_deleted = 0;
  std::uint64_t prompts_deleted = 0;
  bool hard_delete = false;

  bool operator==(const SessionDeletion&) const = default;
};

struct SessionPage {
  std::vector<SessionSummary> sessions;
  std::int64_t total = 0;
};

// Removes a session that no memory row (deleted or not) refers to, with its prompts.
// SessionHasObservations with the count otherwise.
std::expected<void, store::StoreError> delete_session(store::Store& store, std::string_view id);

// Removes the session's memories (softly or for good) and its prompts; a hard deletion also
// removes the session row, which a soft one must keep for its deleted memories.
std::expected<SessionDeletion, store::StoreError> delete_session_cascade(store::Store& store, std::string_view id,
                                                                         bool hard);

// With a search text, the sessions holding a matching live memory, most matches first;
// otherwise every session, latest activity first.
std::expected<SessionPage, store::StoreError> browse_sessions(store::Store& store, std::string_view query,
                                                              std::span<const std::string> projects,
                                                              std::uint64_t offset, std::uint64_t limit);

}  // namespace velto::memory
