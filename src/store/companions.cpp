#include "store/companions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/dir_handle.hpp"
#include "store/file_names.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

namespace fs = std::filesystem;

namespace {

// The first bytes of each kind of file SQLite writes beside a store.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::string_view kJournalHeader{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
constexpr std::uint32_t kWalMagic = 0x377f0682;      // big-endian, the low bit the checksum order
constexpr std::uint32_t kWalIndexVersion = 3007000;  // native order

constexpr std::string_view kLiveMemoryCount = "SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL";

std::uint32_t read_u32(std::string_view bytes, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[big_endian ? i : 3 - i]);
    value = (value << 8) | byte;
  }
  return value;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

enum class StoreFileKind : std::uint8_t { Database, SideFile, LockFile };

// Whether the file holds what SQLite or velto writes under a name of that kind: an empty file
// always does (a store or lock file created and not yet written).
bool holds_store_bytes(const platform::Directory& dir, std::string_view name, StoreFileKind kind,
                       std::string_view side) {
  const auto head = platform::read_head_in(dir, name, 32);
  if (!head) return false;
  if (head->empty()) return true;
  switch (kind) {
    case StoreFileKind::LockFile:
      return false;
    case StoreFileKind::Database:
      return head->starts_with(kSqliteHeader);
    case StoreFileKind::SideFile:
      if (head->size() < 8) return false;
      if (side == kWalSuffix) return (read_u32(*head, true) | 1u) == (kWalMagic | 1u);
      if (side == kShmSuffix) {
        std::uint32_t native = 0;
        std::memcpy(&native, head->data(), 4);
        return native == kWalIndexVersion || all_zero(head->substr(0, 4));
      }
      return head->starts_with(kJournalHeader) || all_zero(head->substr(0, 8));
  }
  return false;
}

bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `rest` after "<store>.pre-schema-": a version, then for a copy being written ".partial.<pid>".
bool is_upgrade_copy_tail(std::string_view rest) {
  const auto mark = rest.find(kPartialCopyMark);
  if (mark == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, mark)) && digits(rest.substr(mark + kPartialCopyMark.size()));
}

}  // namespace

bool is_store_file(const platform::Directory& dir, std::string_view store_name, std::string_view name) {
  if (store_name.empty() || platform::entry_kind(dir, name) != platform::EntryKind::File) return false;
  if (name == store_name) return holds_store_bytes(dir, name, StoreFileKind::Database, {});
  if (!name.starts_with(store_name)) return false;
  std::string_view rest = name.substr(store_name.size());
  if (rest == kUpgradeLockSuffix || rest == kInUseSuffix)
    return holds_store_bytes(dir, name, StoreFileKind::LockFile, {});
  std::string_view side;
  for (std::string_view suffix : kSideFileSuffixes)
    if (rest.ends_with(suffix)) side = suffix;
  rest.remove_suffix(side.size());
  const bool copy = rest.empty() || rest == kAdoptionSnapshotSuffix ||
                    (rest.starts_with(kUpgradeCopyMark) && is_upgrade_copy_tail(rest.substr(kUpgradeCopyMark.size())));
  if (!copy) return false;
  return holds_store_bytes(dir, name, side.empty() ? StoreFileKind::Database : StoreFileKind::SideFile, side);
}

std::optional<std::int64_t> count_live_memories(const fs::path& database) {
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return std::nullopt;
  // A read-only connection to a store in write-ahead mode makes the log and its index beside it
  // when they are missing, so a count (the dry run of uninstall's) would leave two files behind.
  // With both there, the log is read in place, beside any process writing it. With no log, or an
  // empty one, the file alone is the whole store and is read as unchanging, which makes nothing.
  // Only a log holding changes left without its index is read in place, which makes the index.
  const auto wal_size = fs::file_size(companion_path(database, kWalSuffix), ec);
  const bool wal_missing = ec == std::errc::no_such_file_or_directory;
  const bool log_holds_changes = ec ? !wal_missing : wal_size > 0;
  const bool index_there = fs::exists(companion_path(database, kShmSuffix), ec);
  const bool in_place = log_holds_changes || (!wal_missing && index_there);
  auto db = Db::open(file_uri(database, in_place ? "mode=ro" : "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db) return std::nullopt;
  // Only a file that carries a schema version and velto's table counts as velto's store.
  auto version = Stmt::prepare(*db, "PRAGMA user_version");
  if (!version || !version->step().value_or(false) || version->column_int64(0) <= 0) return std::nullopt;
  auto count = Stmt::prepare(*db, kLiveMemoryCount);
  if (!count) return std::nullopt;
  auto row = count->step();
  if (!row || !*row) return std::nullopt;
  return count->column_int64(0);
}

}  // namespace velto::store
