/*
 * Builds store errors through named factories and renders each one as an English message, a stable
 * code, debug text and an optional inner text. The factories share a small set of value slots, so
 * what `a_`, `b_`, `id_` or `n1_` holds depends on `kind_`. `message()` and `debug()` switch on
 * the kind and must read the same slots that its factory filled. Database errors carry a whole
 * `SqliteError`, which the predicates at the end classify, and `message()` and `code()` call those
 * predicates to choose their wording.
 */
#include "store/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.hpp"

namespace velto::store {

// Works byte by byte on unsigned values, so the bytes of a multi-byte UTF-8 character (0x80 and
// up) fail the control-character test and pass through unchanged. With a signed char they would be
// negative and count as below 0x20.
std::string escape_debug_text(std::string_view text) {
  std::string out;
  // The two extra bytes leave room for the quotes that `quoted` puts around the result.
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

// Names the folder rather than the file, since the folder is what tells the user which disk to
// clear. `/data/store.db` gives `/data`, while a bare `store.db` has an empty parent path and gets
// the general sentence.
std::string disk_full_message(const SqliteError& e) {
  const std::filesystem::path directory = std::filesystem::path(e.database_file).parent_path();
  if (e.database_file.empty() || directory.empty()) {
    return "the disk holding the store is full; free some space on it and try again";
  }
  return fmt::format("the disk holding the data directory {} is full; free some space on it and try again",
                     platform::path_text(directory));
}

// Chooses between a named folder and a general sentence by the same test as `disk_full_message`.
std::string read_only_message(const SqliteError& e) {
  const std::filesystem::path directory = std::filesystem::path(e.database_file).parent_path();
  if (e.database_file.empty() || directory.empty()) {
    return "the store is read-only here, so nothing could be written and nothing was changed";
  }
  return fmt::format("the store in {} is read-only here, so nothing could be written and nothing was changed",
                     platform::path_text(directory));
}

// Always called qualified: once <iomanip> is visible, an unqualified call on a std::string
// finds std::quoted by argument-dependent lookup, and that one is the better match.
std::string quoted(std::string_view s) {
  // Escaping comes before the outer quotes are added; the other way round, the delimiters
  // themselves would be escaped.
  std::string out = escape_debug_text(s);
  out.insert(out.begin(), '"');
  out.push_back('"');
  return out;
}
}  // namespace

// Declares the local `e` that a factory fills and returns. The constructor it calls is private, so
// it works only inside members of StoreError.
#define VELTO_MAKE(kind) StoreError e(Kind::kind)

StoreError StoreError::relative_database_path(std::string path) {
  VELTO_MAKE(RelativeDatabasePath);
  e.a_ = std::move(path);
  return e;
}
StoreError StoreError::session_not_found(std::string id) {
  VELTO_MAKE(SessionNotFound);
  e.a_ = std::move(id);
  return e;
}
StoreError StoreError::observation_not_found(std::int64_t id) {
  VELTO_MAKE(ObservationNotFound);
  e.id_ = id;
  return e;
}
StoreError StoreError::empty_search() { return StoreError(Kind::EmptySearch); }
// The size goes in `n1_` and the limit in `n2_`; both `message()` and `debug()` print them in that
// order.
StoreError StoreError::query_too_long(std::size_t bytes, std::size_t cap) {
  VELTO_MAKE(QueryTooLong);
  e.n1_ = bytes;
  e.n2_ = cap;
  return e;
}
StoreError StoreError::relation_not_found(std::string id) {
  VELTO_MAKE(RelationNotFound);
  e.a_ = std::move(id);
  return e;
}
StoreError StoreError::invalid_relation_verb(std::string given) {
  VELTO_MAKE(InvalidRelationVerb);
  e.a_ = std::move(given);
  return e;
}
StoreError StoreError::cross_project_relation(std::string s, std::string t) {
  VELTO_MAKE(CrossProjectRelation);
  e.a_ = std::move(s);
  e.b_ = std::move(t);
  return e;
}
StoreError StoreError::project_not_found(std::string name) {
  VELTO_MAKE(ProjectNotFound);
  e.a_ = std::move(name);
  return e;
}
// The expected project is kept in `a_` and the actual one in `b_`, so `text()` returns the
// expected name.
StoreError StoreError::project_mismatch(std::int64_t id, std::string expected, std::string actual) {
  VELTO_MAKE(ProjectMismatch);
  e.id_ = id;
  e.a_ = std::move(expected);
  e.b_ = std::move(actual);
  return e;
}
// `id_` holds the count here because the session id is a string in `a_`, so `id()` on this kind
// returns a number of observations, not an identifier.
StoreError StoreError::session_has_observations(std::string id, std::int64_t count) {
  VELTO_MAKE(SessionHasObservations);
  e.a_ = std::move(id);
  e.id_ = count;
  return e;
}
StoreError StoreError::prompt_not_found(std::int64_t id) {
  VELTO_MAKE(PromptNotFound);
  e.id_ = id;
  return e;
}
// `a_` holds the deletion time, which `message()` prints as given.
StoreError StoreError::observation_deleted(std::int64_t id, std::string deleted_at) {
  VELTO_MAKE(ObservationDeleted);
  e.id_ = id;
  e.a_ = std::move(deleted_at);
  return e;
}
StoreError StoreError::edit_not_found() { return StoreError(Kind::EditNotFound); }
StoreError StoreError::edit_ambiguous(std::size_t matches) {
  VELTO_MAKE(EditAmbiguous);
  e.n1_ = matches;
  return e;
}
StoreError StoreError::consolidation_sources(std::string reason) {
  VELTO_MAKE(ConsolidationSources);
  e.a_ = std::move(reason);
  return e;
}
// Shares `found_` and `supported_` with `schema_from_pre_release`; only the kind tells the two
// apart, and with it the advice the user gets.
StoreError StoreError::schema_too_new(std::int32_t f, std::int32_t s) {
  VELTO_MAKE(SchemaTooNew);
  e.found_ = f;
  e.supported_ = s;
  return e;
}
StoreError StoreError::schema_from_pre_release(std::int32_t f, std::int32_t s) {
  VELTO_MAKE(SchemaFromPreRelease);
  e.found_ = f;
  e.supported_ = s;
  return e;
}
StoreError StoreError::ulvrax_database() { return StoreError(Kind::UlvraxDatabase); }
// The text given here becomes the whole message, with no prefix, so it has to read as a full
// sentence to the user.
StoreError StoreError::invalid_parameter(std::string m) {
  VELTO_MAKE(InvalidParameter);
  e.a_ = std::move(m);
  return e;
}
StoreError StoreError::unsafe_place(std::string m) {
  VELTO_MAKE(UnsafePlace);
  e.a_ = std::move(m);
  return e;
}
// Keeps the whole SQLite error, not just its text, because the code, errno and file path are
// needed later to tell busy, full and read-only stores apart.
StoreError StoreError::database(SqliteError err) {
  VELTO_MAKE(Database);
  e.db_ = std::move(err);
  return e;
}
// The `kNotSqlite` marker makes all three predicates answer false, so such an error reads
// "database error: ..." and has the code `store_error`. `sqlite()` still returns a non-null
// pointer for it.
StoreError StoreError::database(std::string message) {
  return database(SqliteError{SqliteError::kNotSqlite, std::move(message)});
}
StoreError StoreError::io(std::string m) {
  VELTO_MAKE(Io);
  e.a_ = std::move(m);
  return e;
}
StoreError StoreError::json(std::string m) {
  VELTO_MAKE(Json);
  e.a_ = std::move(m);
  return e;
}

#undef VELTO_MAKE

// The switch names every kind and has no default, so a compiler with switch warnings on can point
// out a newly added kind that has no message.
std::string StoreError::message() const {
  switch (kind_) {
    case Kind::RelativeDatabasePath:
      return "database path must be absolute: " + a_;
    case Kind::SessionNotFound:
      return "session not found: " + a_;
    case Kind::ObservationNotFound:
      return fmt::format("observation not found: {}", id_);
    case Kind::EmptySearch:
      return "search query cannot be empty";
    case Kind::QueryTooLong:
      return fmt::format("search query is {} bytes, over the {}-byte maximum", n1_, n2_);
    case Kind::RelationNotFound:
      return "relation not found: " + a_;
    case Kind::InvalidRelationVerb: {
      std::string list;
      for (auto w : kRelationWords) {
        // The separator goes before every word but the first, giving "related, compatible, scoped,
        // ..." with no trailing comma.
        if (!list.empty()) list += ", ";
        list += w;
      }
      // The rejected word is quoted and escaped, so an empty one shows as a pair of quotes and a
      // line break in it can't split the message.
      return "invalid relation verb " + store::quoted(a_) + "; expected one of " + list;
    }
    case Kind::CrossProjectRelation:
      return "a relation joins two memories of one project, and these are in " + a_ + " and " + b_;
    case Kind::ProjectNotFound:
      return "project not found: " + a_;
    case Kind::ProjectMismatch:
      // The actual project `b_` comes first in the sentence and the expected one `a_` second, the
      // reverse of the order in `debug()`.
      return fmt::format("observation {} belongs to {}, and expected_project says {}; nothing was changed", id_, b_,
                         a_);
    case Kind::SessionHasObservations:
      return fmt::format("session {} still has {} observation(s)", a_, id_);
    case Kind::PromptNotFound:
      return fmt::format("prompt not found: {}", id_);
    case Kind::ObservationDeleted:
      return fmt::format(
          "observation {} was deleted on {}; its body is still readable with mem_get_observation, and saving the "
          "same thing again writes a new memory rather than restoring this one",
          id_, a_);
    case Kind::EditNotFound:
      return "find is not in the stored body; nothing was changed";
    case Kind::EditAmbiguous:
      return fmt::format(
          "find matches {} times in the stored body; a find/replace edits exactly one span, so nothing was changed",
          n1_);
    case Kind::ConsolidationSources:
      return "cannot consolidate: " + a_;
    case Kind::SchemaTooNew:
      return fmt::format(
          "this database is at schema version {}, but this build of Velto understands {}; upgrade Velto to open it",
          found_, supported_);
    case Kind::SchemaFromPreRelease:
      // The placeholders are numbered because each version appears twice in the text. The
      // `\xE2\x80\x94` bytes are a UTF-8 dash; a hex digit directly after them would be read as
      // part of the last escape, so the space that follows matters.
      return fmt::format(
          "this database is at schema version {0}, from Velto's pre-release numbering, and this build understands {1}; "
          "those versions were folded into the baseline and cannot be migrated forward. Set PRAGMA user_version = 0 "
          "and open it with this binary again \xE2\x80\x94 adoption rebuilds the baseline \xE2\x80\x94 or start a "
          "fresh store and save what you still need. Re-stamping to {1} or to 1 by hand would make it look current "
          "while it is still missing everything the migrations above {0} did",
          found_, supported_);
    case Kind::UlvraxDatabase:
      return "this is an Ulvrax database, not a Velto one: it has `user_prompts` where Velto has `prompts`. Take its "
             "memories over with `velto import --from-ulvrax --source <path>`, which copies them into a Velto store "
             "and leaves this file alone";
    case Kind::InvalidParameter:
    case Kind::UnsafePlace:
      return a_;
    case Kind::Database:
      // Both tests must come before the general line, which would show SQLite's own text. If an
      // error matches both, the full disk wins.
      if (is_disk_full(*this)) return disk_full_message(db_);
      if (is_read_only(*this)) return read_only_message(db_);
      return "database error: " + db_.message;
    case Kind::Io:
      return "filesystem error: " + a_;
    case Kind::Json:
      return "serialization error: " + a_;
  }
  // Reached only if `kind_` holds a value outside the enumeration.
  return {};
}

// The view returned points at a string literal, so it stays valid after the error is gone.
std::string_view StoreError::code() const {
  switch (kind_) {
    case Kind::RelativeDatabasePath:
      return "invalid_database_path";
    case Kind::SessionNotFound:
      return "session_not_found";
    case Kind::ObservationNotFound:
      return "observation_not_found";
    case Kind::EmptySearch:
      return "invalid_search";
    case Kind::QueryTooLong:
      return "query_too_long";
    case Kind::RelationNotFound:
      return "relation_not_found";
    case Kind::InvalidRelationVerb:
      return "invalid_relation";
    case Kind::CrossProjectRelation:
      return "cross_project_relation";
    case Kind::ProjectNotFound:
      return "project_not_found";
    case Kind::ProjectMismatch:
      return "project_mismatch";
    case Kind::SessionHasObservations:
      return "session_has_observations";
    case Kind::PromptNotFound:
      return "prompt_not_found";
    case Kind::ObservationDeleted:
      return "observation_deleted";
    case Kind::EditNotFound:
      return "edit_not_found";
    case Kind::EditAmbiguous:
      return "edit_ambiguous";
    case Kind::ConsolidationSources:
      return "consolidation_sources";
    case Kind::SchemaTooNew:
      return "schema_too_new";
    case Kind::SchemaFromPreRelease:
      return "schema_from_pre_release";
    case Kind::UlvraxDatabase:
      return "ulvrax_database";
    case Kind::InvalidParameter:
      return "invalid_params";
    case Kind::UnsafePlace:
      return "unsafe_store_place";
    case Kind::Database:
      // Only a busy store gets a code of its own. Full-disk and read-only errors differ from other
      // database errors in their message but still report `store_error`.
      return is_store_busy(*this) ? "store_busy" : "store_error";
    case Kind::Io:
    case Kind::Json:
      return "store_error";
  }
  return "store_error";
}

// Text values go through `quoted`, numbers are printed bare, and kinds without values give just
// their name.
std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::RelativeDatabasePath:
      return "RelativeDatabasePath(" + store::quoted(a_) + ")";
    case Kind::SessionNotFound:
      return "SessionNotFound(" + store::quoted(a_) + ")";
    case Kind::ObservationNotFound:
      return fmt::format("ObservationNotFound({})", id_);
    case Kind::EmptySearch:
      return "EmptySearch";
    case Kind::QueryTooLong:
      // Doubled braces are how fmt writes a literal brace; the branches that join strings with `+`
      // use single ones.
      return fmt::format("QueryTooLong {{ bytes: {}, cap: {} }}", n1_, n2_);
    case Kind::RelationNotFound:
      return "RelationNotFound(" + store::quoted(a_) + ")";
    case Kind::InvalidRelationVerb:
      return "InvalidRelationVerb { given: " + store::quoted(a_) + " }";
    case Kind::CrossProjectRelation:
      return "CrossProjectRelation { source_project: " + store::quoted(a_) + ", target_project: " + store::quoted(b_) +
             " }";
    case Kind::ProjectNotFound:
      return "ProjectNotFound(" + store::quoted(a_) + ")";
    case Kind::ProjectMismatch:
      return fmt::format("ProjectMismatch {{ id: {}, expected: {}, actual: {} }}", id_, store::quoted(a_),
                         store::quoted(b_));
    case Kind::SessionHasObservations:
      return fmt::format("SessionHasObservations({}, {})", store::quoted(a_), id_);
    case Kind::PromptNotFound:
      return fmt::format("PromptNotFound({})", id_);
    case Kind::ObservationDeleted:
      return fmt::format("ObservationDeleted {{ id: {}, deleted_at: {} }}", id_, store::quoted(a_));
    case Kind::EditNotFound:
      return "EditNotFound";
    case Kind::EditAmbiguous:
      return fmt::format("EditAmbiguous {{ matches: {} }}", n1_);
    case Kind::ConsolidationSources:
      return "ConsolidationSources { reason: " + store::quoted(a_) + " }";
    case Kind::SchemaTooNew:
      return fmt::format("SchemaTooNew {{ found: {}, supported: {} }}", found_, supported_);
    case Kind::SchemaFromPreRelease:
      return fmt::format("SchemaFromPreRelease {{ found: {}, supported: {} }}", found_, supported_);
    case Kind::UlvraxDatabase:
      return "UlvraxDatabase";
    case Kind::InvalidParameter:
      return "InvalidParameter(" + store::quoted(a_) + ")";
    case Kind::UnsafePlace:
      return "UnsafePlace(" + store::quoted(a_) + ")";
    case Kind::Database:
      // Prints the full code, extended bits included, and SQLite's own text, even where
      // `message()` replaces that text with advice about a full or read-only disk.
      return fmt::format("Database(SqliteFailure {{ code: {}, message: {} }})", db_.code, store::quoted(db_.message));
    case Kind::Io:
      return "Io(" + store::quoted(a_) + ")";
    case Kind::Json:
      return "Json(" + store::quoted(a_) + ")";
  }
  return {};
}

// Gives the inner text without the prefix that `message()` adds. A Database, Io or Json error with
// empty text still yields a present, empty string rather than none.
std::optional<std::string> StoreError::source() const {
  switch (kind_) {
    case Kind::Database:
      return db_.message;
    case Kind::Io:
    case Kind::Json:
      return a_;
    // A new kind that wraps another error needs its own case above, since this default reports no
    // source without any warning.
    default:
      return std::nullopt;
  }
}

// False for a null `sqlite()`, meaning any kind but Database, and for errors that did not come
// from SQLite.
bool is_store_busy(const StoreError& error) {
  const SqliteError* e = error.sqlite();
  // The marker is compared with the whole code, before masking cuts the code down to its low byte.
  if (!e || e->code == SqliteError::kNotSqlite) return false;
  // SQLite's extended codes keep the primary code in the low byte: 261 (SQLITE_BUSY_RECOVERY) &
  // 0xff is 5, which is SQLITE_BUSY.
  const int primary = e->code & 0xff;
  return primary == 5 || primary == 6;
}

bool is_disk_full(const StoreError& error) {
  const SqliteError* e = error.sqlite();
  if (!e || e->code == SqliteError::kNotSqlite) return false;
  // The saved errno counts whatever the primary code is, so a general I/O error with ENOSPC is
  // recognised as well as SQLITE_FULL.
  return (e->code & 0xff) == SQLITE_FULL || e->system_errno == ENOSPC;
}

bool is_read_only(const StoreError& error) {
  const SqliteError* e = error.sqlite();
  if (!e || e->code == SqliteError::kNotSqlite) return false;
  // Masking also catches the extended forms, such as 1032 (SQLITE_READONLY_DBMOVED), whose low
  // byte is 8.
  return (e->code & 0xff) == SQLITE_READONLY || e->system_errno == EROFS;
}

}  // namespace velto::store
