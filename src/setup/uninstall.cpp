#include "setup/uninstall.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "semantic/files.hpp"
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

struct StoreNames {
  std::string database;

  bool is_store_file(const std::string& name) const {
    return name == database || name == database + "-wal" || name == database + "-shm" ||
           name == database + "-journal" || name == database + ".lock" || name == database + ".in-use";
  }
  bool recognised(const std::string& name) const {
    static const std::set<std::string, std::less<>> fixed{
        "hooks",          "velto.db",     "store.db",      "cloud.json",       "velto.db-wal",     "velto.db-shm",
        "store.db-wal",   "store.db-shm", "settings.json", "velto.db-journal", "store.db-journal", "velto.db.lock",
        "velto.db.in-use"};
    if (fixed.contains(name) || is_store_file(name)) return true;
    if (name.size() >= 7 && name.starts_with("backup-")) return true;
    // The copies a schema upgrade leaves beside the store.
    return name.starts_with("velto.db.pre-schema-") || name.starts_with(database + ".pre-schema-");
  }
};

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

void remove_data_directory(UninstallReport& report, const fs::path& database) {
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
  const StoreNames names{platform::path_text(database.filename())};
  // Claimed until the store's files are gone, so that no long-running command opens it meanwhile.
  const store::StoreClaim claim = store::claim_store(database);
  const std::optional<std::string> kept_because = store_held_elsewhere(database, claim);
  const bool store_busy = kept_because.has_value();
  if (store_busy) report.remaining.push_back(text(database) + " was kept: " + *kept_because);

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
    if (!names.recognised(name)) {
      foreign.push_back(name);
      continue;
    }
    if (store_busy) {
      // What lives beside a kept store is that store's: its settings, its sync configuration, the
      // captures waiting in the spool. It goes with the store on the run that can remove both.
      if (!names.is_store_file(name))
        report.remaining.push_back(text(entry) + " was kept with the store: " + *kept_because);
      continue;
    }
    std::error_code status_ec;
    const auto status = fs::symlink_status(entry, status_ec);
    if (status_ec) continue;
    // A link is removed as a link, never followed; remove_all takes links inside a directory the same way.
    if (fs::is_directory(status)) {
      std::error_code rm;
      fs::remove_all(entry, rm);
      if (rm) {
        report.remaining.push_back(text(entry) + ": " + rm.message());
        failed = true;
      }
    } else if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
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
  if (::rmdir(dir.c_str()) == 0) {
    report.data_dir_removed = true;
  } else {
    report.remaining.push_back(text(dir) + ": " + std::strerror(errno));
  }
}

}  // namespace

UninstallReport uninstall_inventory(const SetupOptions& options, const fs::path& database,
                                    const std::optional<fs::path>& executable) {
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

  if (options.keep_data) {
    report.data_kept = true;
    report.remaining.push_back(text(report.data_dir) +
                               " was kept: --keep-data was given, so the store, its settings and any migration copy "
                               "beside them are still there");
  } else if (!options.dry_run) {
    remove_data_directory(report, database);
  }

  if (executable) {
    report.binary = *executable;
    report.remaining.push_back(text(*executable) +
                               " is still here: Velto does not delete its own program file. Remove it the way it was "
                               "installed: with the package manager that put it there, or by deleting the file.");
  }
  return report;
}

UninstallReport uninstall_command(const SetupOptions& options, const fs::path& database) {
  return uninstall_inventory(options, database, platform::executable_path());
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
