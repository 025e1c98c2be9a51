#pragma once
// The one writer of the prompts table and of the prompts' tombstones (prompt_deletions): every
// statement that inserts, changes or removes their rows, named for what it does. The prompt
// writers (memory/prompts.hpp), the project moves, the pull and the import all call these. Each
// runs inside the caller's open write transaction and never commits.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

// Every column of a prompt's row as one write sets it, the texts referring to the caller's
// strings, so that what a row holds cannot depend on which writer made it.
struct PromptRow {
  std::string_view sync_id{};
  std::string_view session_id{};
  std::string_view content{};
  std::string_view project{};  // '' for none
  // Empty: the statement's own now for a new row; an overwrite keeps the stored time.
  std::string_view created_at{};
};

std::expected<void, store::StoreError> insert_prompt_row(store::Db& db, const PromptRow& row);
// Inserts the row unless a prompt of its sync id is held or tombstoned here; true when it went in.
std::expected<bool, store::StoreError> insert_prompt_row_if_absent(store::Db& db, const PromptRow& row);

// Over prompt `id`, every column of `row` but the sync id.
std::expected<void, store::StoreError> overwrite_prompt_row(store::Db& db, std::int64_t id, const PromptRow& row);
// Whether prompt `id` already holds what overwrite_prompt_row would write from `row`. Read rather
// than written: a write, even of no row, brings the full-text indexes into the transaction.
std::expected<bool, store::StoreError> held_prompt_row(store::Db& db, std::int64_t id, const PromptRow& row);

// Files prompt `id` under `project`; the rows changed (0 or 1).
std::expected<std::uint64_t, store::StoreError> move_prompt_row(store::Db& db, std::int64_t id,
                                                                std::string_view project);

// The removals, each without a tombstone or a journal entry (the caller writes those); true, or
// the rows removed.
std::expected<bool, store::StoreError> delete_prompt_row(store::Db& db, std::int64_t id);
std::expected<void, store::StoreError> delete_prompt_rows_of_sync_id(store::Db& db, std::string_view sync_id);
std::expected<std::uint64_t, store::StoreError> delete_session_prompt_rows(store::Db& db, std::string_view session_id);
// The prompts of the exact project name, '' for those of none.
std::expected<std::uint64_t, store::StoreError> delete_project_prompt_rows(store::Db& db, std::string_view project);

// A prompt's tombstone: what keeps an import or a pulled change from bringing it back.
struct PromptDeletionRow {
  std::string_view sync_id{};
  std::string_view session_id{};
  std::string_view project{};
  std::string_view deleted_at{};
};

// Writes the tombstone, over the one of the same sync id when there is one.
std::expected<void, store::StoreError> upsert_prompt_deletion(store::Db& db, const PromptDeletionRow& row);
// INSERT OR IGNORE: true when the tombstone went in; a held one stays as it is.
std::expected<bool, store::StoreError> insert_prompt_deletion_if_absent(store::Db& db, const PromptDeletionRow& row);
// Ends the tombstone of the sync id, for a copy of the prompt newer than its deletion; nothing
// when it has none.
std::expected<void, store::StoreError> drop_prompt_deletion(store::Db& db, std::string_view sync_id);

}  // namespace velto::memory
