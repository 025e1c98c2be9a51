#include "setup/uninstall.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "cloud/config.hpp"
#include "hooks/nudge.hpp"
#include "hooks/own_files.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "platform/small_file.hpp"
#include "semantic/files.hpp"
#include "settings/settings.hpp"
#include "setup/agents.hpp"
#include "setup/install.hpp"
#include "setup/mcp.hpp"
#include "setup/protocol.hpp"
#include "store/in_use.hpp"
#include "store/sqlite.hpp"
#include "util/sha256.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// How long another process may hold the store's write lock before the store is left alone.
constexpr int kStoreLockWaitMs = 1500;

std::string text(const fs::path& path) { return platform::path_text(path); }

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool nothing_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return ec || !fs::exists(status);
}

std::string foreign_sentence(const fs::path& directory, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  return text(directory) + " was kept: it holds " + (names.size() == 1 ? "a file" : "files") +
         " that Velto did not put there (" + list + ")";
}

std::vector<std::string> entry_names(const fs::path& directory, std::error_code& ec) {
  std::vector<std::string> names;
  fs::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(platform::path_text(it->path().filename()));
  return names;
}

// Removes the directory only when empty; otherwise says why it stayed.
bool remove_empty_directory(const fs::path& directory, std::vector<std::string>& remaining) {
  if (::rmdir(directory.c_str()) == 0 || errno == ENOENT) return true;
  const std::string failure = std::strerror(errno);
  std::error_code ec;
  const auto names = entry_names(directory, ec);
  if (ec || names.empty()) {
    remaining.push_back(text(directory) + ": " + failure);
  } else {
    remaining.push_back(foreign_sentence(directory, names));
  }
  return false;
}

// The path's canonical form, or its parent's with the last component joined when it does not exist.
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  if (!path.has_parent_path() || path.parent_path() == path || !path.has_filename()) return path;
  return canonical_form(path.parent_path()) / path.filename();
}

std::optional<std::int64_t> count_memories(const fs::path& database) {
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return std::nullopt;
  auto db = store::Db::open(database.native(), SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  // Only a file that carries a schema version and velto's table counts as velto's store.
  auto version = store::Stmt::prepare(*db, "PRAGMA user_version");
  if (!version || !version->step().value_or(false) || version->column_int64(0) <= 0) return std::nullopt;
  auto count = store::Stmt::prepare(*db, "SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL");
  if (!count) return std::nullopt;
  auto row = count->step();
  if (!row || !*row) return std::nullopt;
  return count->column_int64(0);
}

// Why the store must stay, if it must: a long-running command holds it open (`claim` names
// which), or some other process is writing to it, so that its write lock cannot be had in time.
std::optional<std::string> store_held_elsewhere(const fs::path& database, const store::StoreClaim& claim) {
  std::error_code ec;
  if (!fs::is_regular_file(database, ec)) return std::nullopt;
  if (!claim.users.empty()) {
    std::string names;
    for (std::size_t i = 0; i < claim.users.size(); ++i) {
      if (i > 0) names += i + 1 == claim.users.size() ? " and " : ", ";
      names += store::store_user_name(claim.users[i]);
    }
    const bool one = claim.users.size() == 1;
    return "a running " + names + (one ? " has it open; stop it" : " have it open; stop them") + " and run this again";
  }
  auto db = store::Db::open(database.native(), SQLITE_OPEN_READWRITE);
  if (!db) return std::nullopt;
  if (!db->set_busy_timeout_ms(kStoreLockWaitMs)) return std::nullopt;
  auto begun = db->exec("BEGIN IMMEDIATE");
  if (!begun) {
    const int primary = begun.error().code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
      return std::string("another process is writing to it; stop it and run this again");
    return std::nullopt;
  }
  (void)db->exec("ROLLBACK");
  return std::nullopt;
}

// The first bytes of each kind of file SQLite writes beside a store.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::string_view kJournalHeader{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
constexpr std::uint32_t kWalMagic = 0x377f0682;      // big-endian, the low bit the checksum order
constexpr std::uint32_t kWalIndexVersion = 3007000;  // native order
// A state file or capture larger than this is no file a hook wrote, and is not read whole.
constexpr std::size_t kHookFileMaxBytes = std::size_t{64} << 20;

constexpr std::string_view kSideSuffixes[] = {"-journal", "-wal", "-shm"};

// The first bytes of a regular file (links not followed), or none when it cannot be read.
std::optional<std::string> file_head(const fs::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string head(count, '\0');
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, head.data(), count, 0);
  ::close(fd);
  if (got < 0) return std::nullopt;
  head.resize(static_cast<std::size_t>(got));
  return head;
}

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

// Whether the file at `path` holds what SQLite or velto writes under a name of that kind: an
// empty file always does (a store or lock file created and not yet written).
bool holds_store_bytes(const fs::path& path, StoreFileKind kind, std::string_view side) {
  const auto head = file_head(path, 32);
  if (!head) return false;
  if (head->empty()) return true;
  switch (kind) {
    case StoreFileKind::LockFile:
      return false;
    case StoreFileKind::Database:
      return head->starts_with(kSqliteHeader);
    case StoreFileKind::SideFile:
      if (head->size() < 8) return false;
      if (side == "-wal") return (read_u32(*head, true) | 1u) == (kWalMagic | 1u);
      if (side == "-shm") {
        std::uint32_t native = 0;
        std::memcpy(&native, head->data(), 4);
        return native == kWalIndexVersion || all_zero(head->substr(0, 4));
      }
      return head->starts_with(kJournalHeader) || all_zero(head->substr(0, 8));
  }
  return false;
}

// `rest` after "<store>.pre-schema-": a version, then for a copy being written ".partial.<pid>".
bool is_backup_tail(std::string_view rest) {
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  constexpr std::string_view kPartial = ".partial.";
  const auto mark = rest.find(kPartial);
  if (mark == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, mark)) && digits(rest.substr(mark + kPartial.size()));
}

// The files velto and SQLite keep under the store's own name, told by name and by content: the
// store and its side files, its locks, the copies a schema upgrade takes and an adoption's snapshot.
bool is_store_companion(const std::string& database, const fs::path& path, std::string_view name) {
  if (name == database) return holds_store_bytes(path, StoreFileKind::Database, {});
  if (!name.starts_with(database)) return false;
  std::string_view rest = name.substr(database.size());
  if (rest == ".lock" || rest == ".in-use") return holds_store_bytes(path, StoreFileKind::LockFile, {});
  std::string_view side;
  for (std::string_view suffix : kSideSuffixes)
    if (rest.ends_with(suffix)) side = suffix;
  rest.remove_suffix(side.size());
  const bool copy = rest.empty() || rest == ".adopting" ||
                    (rest.starts_with(".pre-schema-") && is_backup_tail(rest.substr(std::strlen(".pre-schema-"))));
  if (!copy) return false;
  return holds_store_bytes(path, side.empty() ? StoreFileKind::Database : StoreFileKind::SideFile, side);
}

// The whole of a small file of velto's own, or none.
std::optional<std::string> own_file_text(const fs::path& path, std::size_t cap) {
  auto read = platform::read_small_file(path, cap);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// What an entry directly in the data directory is, by its name and what it holds.
enum class EntryKind : std::uint8_t { Foreign, StoreFile, Setting, Hooks };

EntryKind entry_kind(const std::string& database, const fs::path& entry, const std::string& name) {
  std::error_code ec;
  const auto status = fs::symlink_status(entry, ec);
  if (ec) return EntryKind::Foreign;
  // Velto makes neither links nor anything but files and its hooks directory here.
  if (fs::is_directory(status))
    return fs::path(name) == hooks::hook_files_dir({}) ? EntryKind::Hooks : EntryKind::Foreign;
  if (!fs::is_regular_file(status)) return EntryKind::Foreign;
  if (is_store_companion(database, entry, name)) return EntryKind::StoreFile;
  if (name == settings::kSettingsFileName) {
    const auto text = own_file_text(entry, platform::kSmallFileMaxBytes);
    return text && settings::reads_as_settings_file(*text) ? EntryKind::Setting : EntryKind::Foreign;
  }
  if (name == cloud::kCloudConfigFileName) {
    const auto text = own_file_text(entry, platform::kSmallFileMaxBytes);
    return text && cloud::reads_as_cloud_config(*text) ? EntryKind::Setting : EntryKind::Foreign;
  }
  return EntryKind::Foreign;
}

void remove_model_files(UninstallReport& report, const SetupOptions& options,
                        const std::optional<fs::path>& executable) {
  std::vector<fs::path> examined;
  const fs::path data_canonical = canonical_form(report.data_dir);
  for (const fs::path& directory : semantic::model_directory_candidates(executable, report.data_dir, std::nullopt)) {
    if (is_link(directory)) {
      for (auto name : semantic::kModelFileNames)
        if (!nothing_at(directory / name)) {
          report.remaining.push_back(text(directory) +
                                     " was kept: it is a symbolic link, and Velto does not delete through one");
          break;
        }
      continue;
    }
    bool removed_any = false;
    for (std::size_t i = 0; i < semantic::kModelFileCount; ++i) {
      const fs::path file = directory / semantic::kModelFileNames[i];
      if (nothing_at(file)) continue;
      bool seen = false;
      for (const auto& other : examined) seen = seen || semantic::same_directory_path(other, file);
      if (seen) continue;
      examined.push_back(file);
      std::error_code ec;
      const auto status = fs::symlink_status(file, ec);
      if (fs::is_directory(status) || fs::is_symlink(status)) {
        report.remaining.push_back(text(file) + " was kept: it is not a regular file");
        continue;
      }
      // A file larger than the pinned one can never match it, so it is not read whole.
      const auto size = fs::file_size(file, ec);
      if (!ec && size > semantic::kModelFileCaps[i]) {
        report.remaining.push_back(text(file) + " was kept: it is not the model this build installs");
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      const int open_errno = errno;
      std::string bytes;
      if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
      if (!in.is_open() || in.bad()) {
        report.remaining.push_back(text(file) + ": could not be read: " +
                                   (in.is_open() ? std::string("read failed") : std::strerror(open_errno)));
        report.model_removed = false;
        continue;
      }
      if (util::sha256_hex(bytes) != semantic::pinned_digest(i)) {
        report.remaining.push_back(text(file) + " was kept: it is not the model this build installs");
        continue;
      }
      if (options.dry_run) {
        report.model_files.push_back(file);
        continue;
      }
      if (::unlink(file.c_str()) != 0) {
        report.remaining.push_back(text(file) + ": " + std::strerror(errno));
        report.model_removed = false;
        continue;
      }
      report.model_files.push_back(file);
      removed_any = true;
    }
    if (!removed_any || !remove_empty_directory(directory, report.remaining)) continue;
    const fs::path parent = directory.parent_path();
    if (canonical_form(parent) == data_canonical) continue;
    // The share/velto directory an installer made goes with its model; share itself stays.
    if (parent.filename() == "velto" && parent.parent_path().filename() == "share")
      remove_empty_directory(parent, report.remaining);
  }
}

bool is_home_or_root(const fs::path& directory) {
  const fs::path canonical = canonical_form(directory);
  if (canonical == canonical.root_path()) return true;
  auto home = platform::home_dir();
  return home && same_path(canonical, canonical_form(*home));
}

bool is_default_data_dir(const fs::path& directory) {
  auto home = platform::home_dir();
  return home && same_path(canonical_form(directory), canonical_form(*home / ".velto"));
}

// Takes what the hooks wrote under `relative` in the hooks directory `root`, then that directory
// itself once it is empty.
// What is not theirs stays and is named in `foreign` by its path under the data directory.
// False when a removal failed (its sentence is in the report).
bool remove_hook_files(UninstallReport& report, const fs::path& root, const fs::path& relative,
                       std::vector<std::string>& foreign) {
  const fs::path dir = relative.empty() ? root : root / relative;
  // A state write that died before its rename leaves only a temporary of this exact shape.
  platform::remove_abandoned_temporaries(dir, [](std::string_view name) { return name.ends_with(".nudge"); });
  bool ok = true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    report.remaining.push_back(text(dir) + ": could not be read");
    return false;
  }
  const fs::path shown = hooks::hook_files_dir({}) / relative;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::path name = entry.filename();
    std::error_code status_ec;
    const auto status = fs::symlink_status(entry, status_ec);
    if (!status_ec && fs::is_directory(status) && hooks::is_own_hook_directory(relative / name)) {
      ok = remove_hook_files(report, root, relative / name, foreign) && ok;
      continue;
    }
    std::optional<std::string> held;
    if (!status_ec && fs::is_regular_file(status)) held = own_file_text(entry, kHookFileMaxBytes);
    if (!held || !hooks::is_own_hook_file(relative / name, *held)) {
      foreign.push_back(platform::path_text((shown / name).lexically_normal()));
      continue;
    }
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      report.remaining.push_back(text(entry) + ": " + std::strerror(errno));
      ok = false;
    }
  }
  // Kept when something of the user's is still inside; that thing is named instead.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    report.remaining.push_back(text(dir) + ": " + std::strerror(errno));
    ok = false;
  }
  return ok;
}

// Why the data directory is not velto's to delete from, if it is not.
std::optional<std::string> place_kept_because(const fs::path& dir, const fs::path& database) {
  const platform::PlaceCheck place = platform::check_store_place(dir, database);
  if (place.refused)
    return "every user of this machine can write to " + text(place.refused->path) +
           ", so Velto cannot tell its own files there from ones another user put there";
  if (place.not_owned)
    return text(place.not_owned->path) + " belongs to " + place.not_owned->owner +
           ", another user, and Velto deletes nothing of another user's";
  return std::nullopt;
}

void remove_data_directory(UninstallReport& report, const fs::path& database, StoreDirectory origin) {
  const fs::path& dir = report.data_dir;
  std::error_code ec;
  if (is_link(dir)) {
    report.remaining.push_back(text(dir) + " was kept: it is a symbolic link, and Velto does not delete through one");
    return;
  }
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    // Nothing of velto's can be left in a directory that is not there.
    report.data_removed = true;
    return;
  }
  if (auto why = place_kept_because(dir, database)) {
    report.remaining.push_back(text(dir) + " was kept: " + *why);
    return;
  }
  if (is_home_or_root(dir)) {
    report.remaining.push_back(text(dir) +
                               " was kept: it is the home directory or the root, where Velto deletes nothing; "
                               "remove its store files yourself");
    return;
  }
  if (!report.memories && !is_default_data_dir(dir)) {
    report.remaining.push_back(text(dir) +
                               " was kept: it holds no Velto store, so Velto cannot tell its files from yours");
    return;
  }
  const std::string store_name = platform::path_text(database.filename());
  // Claimed until the store's files are gone, so that no long-running command opens it meanwhile.
  const store::StoreClaim claim = store::claim_store(database);
  const std::optional<std::string> kept_because = store_held_elsewhere(database, claim);
  const bool store_busy = kept_because.has_value();
  if (store_busy) {
    report.remaining.push_back(text(database) + " was kept: " + *kept_because);
  } else {
    // Settings writes that died before their rename leave only a temporary of this exact shape.
    platform::remove_abandoned_temporaries(dir, [](std::string_view name) {
      return name == settings::kSettingsFileName || name == cloud::kCloudConfigFileName;
    });
  }

  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    report.remaining.push_back(text(dir) + ": could not be read");
    return;
  }
  bool failed = false;
  std::vector<std::string> foreign;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = platform::path_text(entry.filename());
    const EntryKind kind = entry_kind(store_name, entry, name);
    if (kind == EntryKind::Foreign) {
      foreign.push_back(name);
      continue;
    }
    if (store_busy) {
      // What lives beside a kept store is that store's: its settings, its sync configuration, the
      // captures waiting in the spool. It goes with the store on the run that can remove both.
      if (kind != EntryKind::StoreFile)
        report.remaining.push_back(text(entry) + " was kept with the store: " + *kept_because);
      continue;
    }
    if (kind == EntryKind::Hooks) {
      failed = !remove_hook_files(report, entry, {}, foreign) || failed;
      continue;
    }
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      report.remaining.push_back(text(entry) + ": " + std::strerror(errno));
      failed = true;
    }
  }
  report.data_removed = !failed && !store_busy;
  if (!foreign.empty()) {
    report.remaining.push_back(foreign_sentence(dir, foreign));
    return;
  }
  if (store_busy) return;
  // The directory a --database path named is the user's: Velto empties it of its own files only.
  if (origin == StoreDirectory::OfNamedFile && !is_default_data_dir(dir)) {
    report.remaining.push_back(text(dir) +
                               " was kept: --database put the store in it, so it is not a directory Velto made for "
                               "itself; it is empty now");
    return;
  }
  if (::rmdir(dir.c_str()) == 0) {
    report.data_dir_removed = true;
  } else {
    report.remaining.push_back(text(dir) + ": " + std::strerror(errno));
  }
}

}  // namespace

UninstallReport uninstall_inventory(const SetupOptions& options, const fs::path& database,
                                    const std::optional<fs::path>& executable, StoreDirectory origin) {
  UninstallReport report;
  report.dry_run = options.dry_run;
  report.data_dir = platform::parent_dir(database);
  report.memories = count_memories(database);

  for (const AgentSpec& agent : AGENT_TABLE) {
    AgentRemoval removal;
    removal.agent = std::string(agent.id);
    removal.was_configured = agent_has_velto_server(agent.id, options);
    auto plan = remove_agent(agent.id, options);
    if (plan) {
      for (const auto& action : plan->actions)
        if (action.change != SetupChange::Unchanged) ++removal.files_changed;
    } else {
      // Its causes stay out of the report.
      removal.error = plan.error().message;
    }
    report.agents.push_back(std::move(removal));
  }

  remove_model_files(report, options, executable);
  // A dry run removes nothing, so it cannot say the model went.
  if (options.dry_run) report.model_removed = false;

  if (options.keep_data) {
    report.data_kept = true;
    report.remaining.push_back(text(report.data_dir) +
                               " was kept: --keep-data was given, so the store, its settings and any migration copy "
                               "beside them are still there");
  } else if (!options.dry_run) {
    remove_data_directory(report, database, origin);
  }

  if (executable) {
    report.binary = *executable;
    report.remaining.push_back(text(*executable) +
                               " is still here: Velto does not delete its own program file. Remove it the way it was "
                               "installed: with the package manager that put it there, or by deleting the file.");
  }
  return report;
}

UninstallReport uninstall_command(const SetupOptions& options, const fs::path& database, StoreDirectory origin) {
  return uninstall_inventory(options, database, platform::executable_path(), origin);
}

ordered_json uninstall_report_json(const UninstallReport& report) {
  ordered_json agents = ordered_json::array();
  for (const auto& a : report.agents) {
    ordered_json item{{"agent", a.agent}, {"was_configured", a.was_configured}, {"files_changed", a.files_changed}};
    if (a.error) item["error"] = *a.error;
    agents.push_back(std::move(item));
  }
  ordered_json out;
  out["dry_run"] = report.dry_run;
  out["agents"] = std::move(agents);
  out["data_dir"] = text(report.data_dir);
  out["data_dir_removed"] = report.data_dir_removed;
  out["data_removed"] = report.data_removed;
  out["data_kept"] = report.data_kept;
  out["memories"] = report.memories ? ordered_json(*report.memories) : ordered_json(nullptr);
  if (report.binary) out["binary"] = text(*report.binary);
  out["binary_removed"] = report.binary_removed;
  ordered_json files = ordered_json::array();
  for (const auto& f : report.model_files) files.push_back(text(f));
  out["model_files"] = std::move(files);
  out["model_removed"] = report.model_removed;
  out["remaining"] = report.remaining;
  return out;
}

bool uninstall_incomplete(const UninstallReport& report) {
  if (report.dry_run) return false;
  for (const auto& a : report.agents)
    if (a.error) return true;
  return (!report.data_removed && !report.data_kept) || !report.model_removed;
}

}  // namespace velto::setup
