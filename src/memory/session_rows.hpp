#pragma once
// The one writer of the sessions table: every statement that inserts, changes or removes a
// session's row, named for what it does. The opening, ending and declaring of sessions
// (memory/sessions.hpp), their deletion (memory/session_admin.hpp), the project moves
// (memory/projects.hpp), the pull and the import all call these. Each runs inside the caller's
// open write transaction and never commits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

// Every column of a session's row as one insert sets it, the texts referring to the caller's
// strings, so that what a row holds cannot depend on which writer made it.
struct SessionRow {
  std::string_view id{};
  std::string_view project{};
  std::string_view directory{};
  // Empty: the statement's own now. The upsert then keeps a held row's start.
  std::string_view started_at{};
  std::optional<std::string_view> ended_at{};
  std::optional<std::string_view> summary{};
  bool declared = false;
};

// Inserts the row; a session of the same id already held fails the statement.
std::expected<void, store::StoreError> insert_session_row(store::Db& db, const SessionRow& row);

// INSERT OR IGNORE: true when the row went in; a held session of the id stays as it is.
std::expected<bool, store::StoreError> insert_session_row_if_absent(store::Db& db, const SessionRow& row);
// The same, with the session as stored when the row went in.
std::expected<std::optional<store::Session>, store::StoreError> insert_session_row_returning(store::Db& db,
                                                                                             const SessionRow& row);

// A pulled session: inserted, or over a held one its project and directory, its start unless
// the row's is empty, and its end and summary when the row has them; a held row that already
// says all of that is not written. The declared mark is never changed.
std::expected<void, store::StoreError> upsert_session_row(store::Db& db, const SessionRow& row);

// Marks the session of that id and project declared, whatever its mark.
std::expected<void, store::StoreError> mark_session_declared(store::Db& db, std::string_view id,
                                                             std::string_view project);
// Marks it only when it is not yet (declared = 0); true when this call set the mark.
std::expected<bool, store::StoreError> declare_session_row(store::Db& db, std::string_view id,
                                                           std::string_view project);

// Ends the session now; no summary keeps the stored one. The session as stored, none when the id
// names no session.
std::expected<std::optional<store::Session>, store::StoreError> end_session_row(
    store::Db& db, std::string_view id, std::optional<std::string_view> summary);

// Files the session under `project`; the rows changed (0 or 1).
std::expected<std::uint64_t, store::StoreError> move_session_row(store::Db& db, std::string_view id,
                                                                 std::string_view project);

std::expected<void, store::StoreError> delete_session_row(store::Db& db, std::string_view id);
// Removes the session only while no memory and no prompt names it.
std::expected<void, store::StoreError> delete_unused_session_row(store::Db& db, std::string_view id);

}  // namespace velto::memory
