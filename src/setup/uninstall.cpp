#include "setup/uninstall.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "cloud/config.hpp"
#include "hooks/nudge.hpp"
#include "hooks/own_files.hpp"
#include "platform/dir_handle.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "platform/small_file.hpp"
#include "platform/test_pause.hpp"
#include "semantic/files.hpp"
#include "settings/settings.hpp"
#include "setup/agents.hpp"
#include "setup/entry_stores.hpp"
#include "setup/install.hpp"
#include "setup/mcp.hpp"
#include "setup/protocol.hpp"
#include "store/companions.hpp"
#include "store/in_use.hpp"
#include "store/place_check.hpp"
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

constexpr std::string_view kDatabaseWord = "--database";
// The store's file name inside a data directory.
constexpr std::string_view kStoreFileName = "velto.db";

// A state file or capture larger than this is no file a hook wrote, and is not read whole.
constexpr std::size_t kHookFileMaxBytes = std::size_t{64} << 20;

// Where uninstall stops once it has checked the data directory and before it removes anything,
// for a test that swaps the directory there.
constexpr std::string_view kDataDirCheckedPause = "uninstall-data-dir-checked";

// A store an agent's entries named, with the agents whose entries did.
struct StoreUsedByAgents {
  NamedStore store;
  std::vector<std::string> agents;
};

void note_store(std::vector<StoreUsedByAgents>& named, NamedStore store, std::string_view agent) {
  for (auto& known : named)
    if (known.store.option == store.option && known.store.path == store.path) {
      known.agents.emplace_back(agent);
      return;
    }
  named.push_back({std::move(store), {std::string(agent)}});
}

// The path as a shell reads it back: bare when it holds nothing a shell acts on, quoted otherwise.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Names each store the removed entries used that this run leaves, with the command that removes it.
void name_stores_left(UninstallReport& report, const std::vector<StoreUsedByAgents>& named, const fs::path& database) {
  const fs::path own = canonical_form(database);
  for (const auto& used : named) {
    const fs::path store_file = used.store.option == kDatabaseWord ? used.store.path : used.store.path / kStoreFileName;
    if (same_path(canonical_form(store_file), own) || nothing_at(used.store.path)) continue;
    std::string agents;
    for (std::size_t i = 0; i < used.agents.size(); ++i)
      agents += (i == 0 ? "" : i + 1 == used.agents.size() ? " and " : ", ") + used.agents[i];
    const std::string words = used.store.option + " " + shell_word(text(used.store.path));
    report.remaining.push_back(text(used.store.path) + " was kept: " + agents + " ran Velto with `" + words +
                               "`, a store this run does not remove; `velto " + words + " uninstall --yes` removes it");
  }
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
        report.model_failed = true;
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
        report.model_failed = true;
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

// What the removal of the data directory takes, worked out in full before anything goes, so that
// a dry run lists exactly what a real run removes. Every directory is held open and every entry
// named relative to it.
struct PlannedFile {
  std::size_t dir = 0;  // into DataPlan::dirs
  std::string name;
  fs::path shown;
  bool setting = false;  // a settings or cloud file at the top, which a project may own
};

struct PlannedDirectory {
  std::size_t parent = 0;
  std::string name;
  fs::path shown;
};

struct DataPlan {
  std::vector<const platform::Directory*> dirs;
  std::deque<platform::Directory> children;  // the hooks' directories, held for the run
  std::vector<PlannedFile> files;
  std::vector<PlannedDirectory> directories;  // emptied first, deepest first
  std::vector<std::string> foreign;           // as named under the data directory
  bool failed = false;
};

std::size_t hold(DataPlan& plan, platform::Directory dir) {
  plan.children.push_back(std::move(dir));
  plan.dirs.push_back(&plan.children.back());
  return plan.dirs.size() - 1;
}

// Plans what the hooks wrote under `relative` in the hooks directory held at `index`, and their
// directories below it once emptied. What is not theirs stays and is named in `foreign` by its
// path under the data directory. True when everything inside is the hooks', so that the
// directory itself can go too.
bool plan_hook_files(DataPlan& plan, UninstallReport& report, std::size_t index, const fs::path& relative) {
  const platform::Directory& dir = *plan.dirs[index];
  const fs::path shown_dir = hooks::hook_files_dir({}) / relative;
  // A state write that died before its rename leaves only a temporary of this exact shape.
  const auto temporaries =
      platform::abandoned_temporaries(dir, [](std::string_view name) { return name.ends_with(".nudge"); });
  for (const auto& name : temporaries) plan.files.push_back({index, name, dir.path() / name});
  auto entries = platform::list_directory(dir);
  if (!entries) {
    report.remaining.push_back(text(dir.path()) + ": could not be read");
    plan.failed = true;
    return false;
  }
  const std::size_t foreign_before = plan.foreign.size();
  bool whole = true;
  for (const auto& entry : *entries) {
    if (std::find(temporaries.begin(), temporaries.end(), entry.name) != temporaries.end()) continue;
    const fs::path name(entry.name);
    if (entry.kind == platform::EntryKind::Directory && hooks::is_own_hook_directory(relative / name)) {
      if (auto child = dir.child(entry.name, false)) {
        const std::size_t at = hold(plan, std::move(*child));
        if (plan_hook_files(plan, report, at, relative / name)) {
          plan.directories.push_back({index, entry.name, dir.path() / entry.name});
        } else {
          whole = false;
        }
        continue;
      }
    }
    std::optional<std::string> held;
    if (platform::entry_kind(dir, entry.name) == platform::EntryKind::File)
      held = platform::read_file_in(dir, entry.name, kHookFileMaxBytes);
    if (!held || !hooks::is_own_hook_file(relative / name, *held)) {
      plan.foreign.push_back(platform::path_text((shown_dir / name).lexically_normal()));
      continue;
    }
    plan.files.push_back({index, entry.name, dir.path() / entry.name});
  }
  return whole && plan.foreign.size() == foreign_before;
}

// Why the data directory is not velto's to delete from, if it is not.
std::optional<std::string> place_kept_because(const fs::path& dir, const fs::path& database) {
  const platform::PlaceCheck place = store::check_place(dir, database);
  if (place.refused)
    return place.refused->whose() + ", so Velto cannot tell its own files there from ones another user put there";
  if (place.not_owned)
    return text(place.not_owned->path) + " belongs to " + place.not_owned->owner +
           ", another user, and Velto deletes nothing of another user's";
  return std::nullopt;
}

// The data directory, or under dry_run what would go from it: only what velto wrote, each file
// told by its name and its content; everything else stays and is named.
void remove_data_directory(UninstallReport& report, const SetupOptions& options, const fs::path& database,
                           StoreDirectory origin) {
  const fs::path& dir = report.data_dir;
  const bool dry_run = options.dry_run;
  auto opened = platform::HeldDirectory::open(dir);
  if (!opened) {
    const int err = opened.error().code.value();
    if (err == ELOOP) {
      report.remaining.push_back(text(dir) + " was kept: it is a symbolic link, and Velto does not delete through one");
    } else if (err == EPERM) {
      // Another user's link on the way, which could lead anywhere by the time anything went. The
      // place check names the first thing on the way that is not velto's to trust.
      const auto why = place_kept_because(dir, database);
      report.remaining.push_back(text(dir) + " was kept: " + why.value_or(opened.error().message));
    } else if (err == ENOENT) {
      // Nothing of velto's can be left in a directory that is not there.
      report.data_removed = !dry_run;
    } else {
      report.remaining.push_back(text(dir) + ": could not be read");
    }
    return;
  }
  const platform::HeldDirectory& held = *opened;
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
  const bool default_dir = is_default_data_dir(dir);
  if (!report.memories && !default_dir) {
    report.remaining.push_back(text(dir) +
                               " was kept: it holds no Velto store, so Velto cannot tell its files from yours");
    return;
  }
  const std::string store_name = platform::path_text(database.filename());

  // Planned before the claim below, whose lock file and check are the run's own doing, so that
  // the dry run and the real run see the same files.
  DataPlan plan;
  plan.dirs.push_back(&held.dir());
  // Settings writes that died before their rename leave only a temporary of this exact shape.
  const auto temporaries = platform::abandoned_temporaries(held.dir(), [](std::string_view name) {
    return name == settings::kSettingsFileName || name == cloud::kCloudConfigFileName;
  });
  for (const auto& name : temporaries) plan.files.push_back({0, name, dir / name});
  auto entries = platform::list_directory(held.dir());
  if (!entries) {
    report.remaining.push_back(text(dir) + ": could not be read");
    return;
  }
  // The entries that belong with the store, named when a busy store keeps them.
  std::vector<fs::path> beside_store;
  for (const auto& entry : *entries) {
    if (std::find(temporaries.begin(), temporaries.end(), entry.name) != temporaries.end()) continue;
    const fs::path entry_path = dir / entry.name;
    const platform::EntryKind kind = platform::entry_kind(held.dir(), entry.name);
    // Velto makes neither links nor anything but files and its hooks directory here.
    if (kind == platform::EntryKind::Directory && fs::path(entry.name) == hooks::hook_files_dir({})) {
      auto child = held.dir().child(entry.name, false);
      if (!child) {
        plan.foreign.push_back(entry.name);
        continue;
      }
      beside_store.push_back(entry_path);
      const std::size_t at = hold(plan, std::move(*child));
      if (plan_hook_files(plan, report, at, {})) plan.directories.push_back({0, entry.name, entry_path});
      continue;
    }
    if (kind != platform::EntryKind::File) {
      plan.foreign.push_back(entry.name);
      continue;
    }
    if (store::is_store_file(held.dir(), store_name, entry.name)) {
      plan.files.push_back({0, entry.name, entry_path});
      continue;
    }
    bool setting = false;
    if (entry.name == settings::kSettingsFileName || entry.name == cloud::kCloudConfigFileName) {
      const auto held_text = platform::read_file_in(held.dir(), entry.name, platform::kSmallFileMaxBytes);
      setting = held_text && (entry.name == settings::kSettingsFileName ? settings::reads_as_settings_file(*held_text)
                                                                        : cloud::reads_as_cloud_config(*held_text));
    }
    if (setting) {
      beside_store.push_back(entry_path);
      plan.files.push_back({0, entry.name, entry_path, true});
    } else {
      plan.foreign.push_back(entry.name);
    }
  }

  // Claimed until the store's files are gone, so that no long-running command opens it meanwhile.
  // A dry run claims nothing: the claim writes a lock file, and its check opens the store to write.
  std::optional<store::StoreClaim> claim;
  std::optional<std::string> kept_because;
  if (!dry_run) {
    claim = store::claim_store(database);
    kept_because = store_held_elsewhere(database, *claim);
  }
  const bool store_busy = kept_because.has_value();
  if (store_busy) {
    report.remaining.push_back(text(database) + " was kept: " + *kept_because);
    // What lives beside a kept store is that store's: its settings, its sync configuration, the
    // captures waiting in the spool. It goes with the store on the run that can remove both.
    for (const auto& path : beside_store)
      report.remaining.push_back(text(path) + " was kept with the store: " + *kept_because);
    plan.files.clear();
    plan.directories.clear();
  }
  // What was checked above went by the path: it must still name the directory held, or the
  // checks were of another one.
  if (!held.still_at_path()) {
    report.remaining.push_back(text(dir) +
                               " was kept: it was moved or replaced while Velto was checking it, so nothing in it was "
                               "removed");
    return;
  }
  platform::test_pause(kDataDirCheckedPause);

  // A settings file of only velto's keys reads the same as a project's own (`{}` is both): beside
  // files of someone else's, outside the directory velto made for itself, it is not velto's to take.
  std::vector<fs::path> maybe_the_projects;
  if (!plan.foreign.empty() && !default_dir) {
    std::erase_if(plan.files, [&](const PlannedFile& file) {
      if (file.setting) maybe_the_projects.push_back(file.shown);
      return file.setting;
    });
  }

  bool failed = false;
  for (const auto& file : plan.files) {
    if (!dry_run) {
      if (auto removed = platform::remove_file_in(*plan.dirs[file.dir], file.name); !removed) {
        report.remaining.push_back(text(file.shown) + ": " + removed.error().message);
        failed = true;
        continue;
      }
    }
    report.data_files.push_back(file.shown);
  }
  if (!dry_run && !store_busy) {
    // The claim's lock file, and side files the check made, are this run's own: they go unlisted.
    if (auto after = platform::list_directory(held.dir()))
      for (const auto& entry : *after)
        if (store::is_store_file(held.dir(), store_name, entry.name))
          if (auto gone = platform::remove_file_in(held.dir(), entry.name); !gone) {
            report.remaining.push_back(text(dir / entry.name) + ": " + gone.error().message);
            failed = true;
          }
  }
  if (!dry_run) {
    // Deepest first: a directory's own directories were planned before it.
    for (const auto& directory : plan.directories)
      if (auto removed = platform::remove_empty_directory_in(*plan.dirs[directory.parent], directory.name);
          !removed && removed.error().code != std::errc::directory_not_empty) {
        report.remaining.push_back(text(directory.shown) + ": " + removed.error().message);
        failed = true;
      }
  }
  if (!dry_run) report.data_removed = !failed && !plan.failed && !store_busy;
  if (!plan.foreign.empty()) report.remaining.push_back(foreign_sentence(dir, plan.foreign));
  for (const auto& file : maybe_the_projects)
    report.remaining.push_back(text(file) + " was kept: it may be the project's own, since " + text(dir) +
                               " holds files that Velto did not put there");
  if (!plan.foreign.empty() || store_busy || dry_run) return;
  // The directory a --database path named is the user's: Velto empties it of its own files only.
  if (origin == StoreDirectory::OfNamedFile && !default_dir) {
    report.remaining.push_back(text(dir) +
                               " was kept: --database put the store in it, so it is not a directory Velto made for "
                               "itself; it is empty now");
    return;
  }
  auto removed = held.remove_if_still_at_path();
  if (!removed) {
    report.remaining.push_back(text(dir) + ": " + removed.error().message);
  } else if (!*removed) {
    report.remaining.push_back(text(dir) +
                               " was kept: it was moved or replaced while Velto was removing it; what Velto removed "
                               "was only inside the directory it had checked");
  } else {
    report.data_dir_removed = true;
  }
}

}  // namespace

UninstallReport uninstall_inventory(const SetupOptions& options, const fs::path& database,
                                    const std::optional<fs::path>& executable, StoreDirectory origin) {
  UninstallReport report;
  report.dry_run = options.dry_run;
  report.data_dir = platform::parent_dir(database);
  report.memories = store::count_live_memories(database);

  // The stores the entries being removed named, read before they go: one this run does not
  // remove would otherwise be left with nothing pointing at it and no word of it.
  std::vector<StoreUsedByAgents> named;
  const auto environment = setup_environment();
  for (const AgentSpec& agent : AGENT_TABLE) {
    AgentRemoval removal;
    removal.agent = std::string(agent.id);
    removal.was_configured = agent_has_velto_server(agent.id, options);
    std::vector<NamedStore> stores;
    if (environment) stores = stores_named_by_agent(agent, *environment);
    auto plan = remove_agent(agent.id, options);
    if (plan) {
      for (const auto& action : plan->actions)
        if (action.change != SetupChange::Unchanged) ++removal.files_changed;
      if (removal.files_changed > 0)
        for (auto& store : stores) note_store(named, std::move(store), agent.display_name);
    } else {
      // Its causes stay out of the report.
      removal.error = plan.error().message;
    }
    report.agents.push_back(std::move(removal));
  }

  remove_model_files(report, options, executable);
  // Said only of a model that went: a dry run removes nothing, and a machine without the model had
  // none to remove.
  report.model_removed = !options.dry_run && !report.model_files.empty() && !report.model_failed;

  if (options.keep_data) {
    report.data_kept = true;
    report.remaining.push_back(text(report.data_dir) +
                               " was kept: --keep-data was given, so the store, its settings and any migration copy "
                               "beside them are still there");
  } else {
    remove_data_directory(report, options, database, origin);
  }
  name_stores_left(report, named, database);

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
  ordered_json data_files = ordered_json::array();
  for (const auto& f : report.data_files) data_files.push_back(text(f));
  out["data_files"] = std::move(data_files);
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
  return (!report.data_removed && !report.data_kept) || report.model_failed;
}

}  // namespace velto::setup
