#pragma once
// The store's one error type: a variant per situation a caller can recognise,
// each with a stable snake_case code and an English message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace velto::store {

class StoreError {
 public:
  enum class Kind {
    RelativeDatabasePath,
    SessionNotFound,
    ObservationNotFound,
    EmptySearch,
    QueryTooLong,
    RelationNotFound,
    InvalidRelationVerb,
    CrossProjectRelation,
    ProjectNotFound,
    ProjectMismatch,
    SessionHasObservations,
    PromptNotFound,
    ObservationDeleted,
    EditNotFound,
    EditAmbiguous,
    ConsolidationSources,
    SchemaTooNew,
    SchemaFromPreRelease,
    UlvraxDatabase,
    InvalidParameter,
    // A data directory or store another user owns, or that every user may write.
    UnsafePlace,
    Database,
    Io,
    Json,
  };

  static StoreError relative_database_path(std::string path);
  static StoreError session_not_found(std::string session_id);
  static StoreError observation_not_found(std::int64_t id);
  static StoreError empty_search();
  static StoreError query_too_long(std::size_t bytes, std::size_t cap);
  static StoreError relation_not_found(std::string relation_id);
  static StoreError invalid_relation_verb(std::string given);
  static StoreError cross_project_relation(std::string source_project, std::string target_project);
  static StoreError project_not_found(std::string name);
  static StoreError project_mismatch(std::int64_t id, std::string expected, std::string actual);
  static StoreError session_has_observations(std::string session_id, std::int64_t count);
  static StoreError prompt_not_found(std::int64_t id);
  static StoreError observation_deleted(std::int64_t id, std::string deleted_at);
  static StoreError edit_not_found();
  static StoreError edit_ambiguous(std::size_t matches);
  static StoreError consolidation_sources(std::string reason);
  static StoreError schema_too_new(std::int32_t found, std::int32_t supported);
  static StoreError schema_from_pre_release(std::int32_t found, std::int32_t supported);
  static StoreError ulvrax_database();
  static StoreError invalid_parameter(std::string message);
  // The message names the place and the mend.
  static StoreError unsafe_place(std::string message);
  static StoreError database(SqliteError error);
  // A result that could not be read (a column of the wrong kind, a missing row).
  static StoreError database(std::string message);
  static StoreError io(std::string system_message);
  static StoreError json(std::string reader_message);

  Kind kind() const { return kind_; }
  // The English message.
  std::string message() const;
  // The stable code ("store_busy" for a busy Database error).
  std::string_view code() const;
  // The variant and its values, e.g. QueryTooLong { bytes: 9000, cap: 8192 }.
  std::string debug() const;
  // The inner error text of Database, Io and Json; none for the others.
  std::optional<std::string> source() const;
  // The SQLite error of a Database variant.
  const SqliteError* sqlite() const { return kind_ == Kind::Database ? &db_ : nullptr; }

  // Carried values, named by what the variants use them for.
  const std::string& text() const { return a_; }
  std::int64_t id() const { return id_; }

 private:
  explicit StoreError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string a_, b_, c_;
  std::int64_t id_ = 0;
  std::uint64_t n1_ = 0, n2_ = 0;
  std::int32_t found_ = 0, supported_ = 0;
  SqliteError db_;
};

// True for a Database error whose primary SQLite code is SQLITE_BUSY or SQLITE_LOCKED.
bool is_store_busy(const StoreError& error);

// True for a Database error caused by a full disk: SQLITE_FULL, or an I/O or open failure whose
// errno is ENOSPC. Its message names the data directory instead of SQLite's text, which reads
// "disk I/O error" when the disk is full before the write-ahead log's index could be made.
bool is_disk_full(const StoreError& error);

// True for a Database error caused by a store that cannot be written where it is: SQLITE_READONLY,
// or an I/O or open failure whose errno is EROFS. Its message says so instead of SQLite's text,
// which reads "unable to open database file" when the write-ahead log's index cannot be made.
bool is_read_only(const StoreError& error);

inline std::string store_error_message(const StoreError& e) { return e.message(); }
inline std::string_view store_error_code(const StoreError& e) { return e.code(); }
inline std::optional<std::string> store_error_source(const StoreError& e) { return e.source(); }
inline std::string debug_store_error(const StoreError& e) { return e.debug(); }
inline StoreError invalid_parameter(std::string message) { return StoreError::invalid_parameter(std::move(message)); }

// The six relation words, in message order.
inline constexpr std::string_view kRelationWords[] = {"related",        "compatible", "scoped",
                                                      "conflicts_with", "supersedes", "not_conflict"};

// Escapes quotes, backslashes and control characters with backslash sequences.
std::string escape_debug_text(std::string_view text);

}  // namespace velto::store
