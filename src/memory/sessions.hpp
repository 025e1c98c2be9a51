#pragma once
// Sessions: opening, declaring, the live-session join, ending, and the lists and counts
// built on them. Every project argument is taken as its canonical name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

struct SessionSummary {
  std::string id;
  std::string project;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> summary;
  std::int64_t observation_count = 0;  // live memories
  std::string last_activity;

  bool operator==(const SessionSummary&) const = default;
};

struct SessionCounts {
  std::int64_t observations = 0;  // live memories
  std::int64_t prompts = 0;

  bool operator==(const SessionCounts&) const = default;
};

inline constexpr std::string_view kManualSaveSession = "manual-save";
// No session is ever made under an id that is empty or only white space.
inline constexpr std::string_view kEmptySessionId = "session id cannot be empty";
inline constexpr std::size_t kRecentSessionsDefault = 5;

// "manual-save" itself or "manual-save-" followed by anything.
bool is_manual_save_session(std::string_view id);

// Why a manual-save session is never ended: every write that names no session goes on filing
// into it, and would file into an ended session. "session {id} is shared by …".
inline constexpr std::string_view kSharedSessionStaysOpen =
    "is shared by every write that names no session, and no one of them ends it";
std::string shared_session_refusal(std::string_view id);

// The open session of the project with the latest memory, prompt or start within the last
// 30 minutes; manual-save sessions never count.
std::expected<std::optional<store::Session>, store::StoreError> find_active_session(store::Store& store,
                                                                                    const rules::ProjectName& project);

// "manual-save-" and the project, or "manual-save" for no project: where a write goes that
// finds no active session.
std::string manual_save_session(const rules::ProjectName& project);

// The session a write that names none goes to: the project's active session as
// find_active_session finds it, else its manual-save session, made in `directory` when missing.
// One read when the session exists already.
std::expected<std::string, store::StoreError> write_session_for(store::Store& store, const rules::ProjectName& project,
                                                                std::string_view directory);

// Creates the session when missing (journaled only then) and returns it as stored; an
// existing session of another project comes back unchanged. `declared` marks it only
// when its project is the given one. A blank id is refused (kEmptySessionId).
std::expected<store::Session, store::StoreError> ensure_session(store::Store& store, std::string_view id,
                                                                const rules::ProjectName& project,
                                                                std::string_view directory, bool declared);

// True when this call set the mark.
std::expected<bool, store::StoreError> declare_session(store::Store& store, std::string_view id,
                                                       const rules::ProjectName& project);

// Ends the session now; a summary that is blank after redaction keeps the stored one. A
// manual-save session is refused (shared_session_refusal) and stays open.
std::expected<store::Session, store::StoreError> end_session(store::Store& store, std::string_view id,
                                                             std::optional<std::string_view> summary);
// end_session, with the given summary's length once redacted, before the cut to the store's limit.
struct EndedSession {
  store::Session session;
  std::optional<std::uint64_t> summary_redacted_bytes;
};
std::expected<EndedSession, store::StoreError> end_session_sized(store::Store& store, std::string_view id,
                                                                 std::optional<std::string_view> summary);

std::expected<SessionCounts, store::StoreError> session_counts(store::Store& store, std::string_view id);

// Whether a listing reads each kept session's count of live memories (`observation_count`);
// a caller that never shows it spares reading every memory of those sessions.
// Skipped leaves it 0.
enum class MemoryCounts { Read, Skipped };

// What a long-lived server keeps of its sessions' counts of live memories between listings, so
// that a listing counts only the memories written since it last counted: the manual-save session
// of an agent that saves without a session holds tens of thousands. The store's watch
// (store::FtsWatch) keeps it exact: the memory rows this connection wrote are read as they are
// now, and a change by another connection to the memories (which every memory's full-text
// triggers carry into the index the watch looks at) starts it again. It serves one store; given
// another, it starts again. Used by one thread at a time.
class LiveCounts {
 public:
  LiveCounts();
  ~LiveCounts();
  LiveCounts(LiveCounts&&) noexcept;
  LiveCounts& operator=(LiveCounts&&) noexcept;

  // What it did, for the tests.
  struct Figures {
    std::uint64_t counted = 0;  // sessions counted whole
    std::uint64_t kept = 0;     // counts served from what was kept
    std::uint64_t restarts = 0;
  };
  Figures figures() const;

  struct State;  // the .cpp's

 private:
  friend std::expected<void, store::StoreError> fill_live_counts(store::Store&, LiveCounts&,
                                                                 std::vector<SessionSummary>&);
  std::unique_ptr<State> state_;
};

// Sets each session's observation_count from `kept` (counting what it must); the caller reads one
// snapshot.
std::expected<void, store::StoreError> fill_live_counts(store::Store& store, LiveCounts& kept,
                                                        std::vector<SessionSummary>& sessions);

// Sessions with a live memory or a summary, latest activity first. With `kept`, the counts come
// from it (counts Read).
std::expected<std::vector<SessionSummary>, store::StoreError> recent_sessions(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit,
    MemoryCounts counts = MemoryCounts::Read, LiveCounts* kept = nullptr);

namespace detail {
// The list recent_sessions gives, found by walking memories newest first; absent when the walk
// reads more than `budget` index rows (0: a budget from the project's size) or meets a store it
// cannot read the same way as the grouped query.
std::expected<std::optional<std::vector<SessionSummary>>, store::StoreError> recent_sessions_by_walk(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::uint64_t limit, std::uint64_t budget,
    MemoryCounts counts = MemoryCounts::Read);
}  // namespace detail

std::expected<std::vector<std::string>, store::StoreError> project_directories(store::Store& store,
                                                                               const rules::ProjectName& project);

// Canonical projects whose sessions were opened in the directory, most recent first, each
// once, without `leave_out`.
std::expected<std::vector<std::string>, store::StoreError> recent_projects_in_directory(
    store::Store& store, const std::filesystem::path& directory, const rules::ProjectName& leave_out);

}  // namespace velto::memory
