#include "platform/place.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/acl.hpp"
#include "util/escape.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEveryUser = "every user of this machine";

constexpr std::string_view kOthersMayWriteDirectory =
    "{0} can be written by {4}, so another user could plant or replace the store's files in it; velto keeps "
    "memories only where no one else can write. Make it yours alone with `{5} {1}`";
constexpr std::string_view kOthersMayWriteStore =
    "{0} can be written by {4}, so another user could change the memories it holds; make it yours alone with `{5} "
    "{1}`";
constexpr std::string_view kOthersMayWriteConfig =
    "{0} can be written by {4}, so another user could change what velto reads from it, the sync server and token "
    "among them; make it yours alone with `{5} {1}`";
constexpr std::string_view kSharedByAll =
    "{0} is shared by every user of this machine, so another user could plant files under the store's names in it; "
    "keep the store in a directory of your own, for example with `--data-dir ~/.velto`";
constexpr std::string_view kOtherOwnerDirectory =
    "{0} belongs to {2}, another user, so velto writes nothing of yours into it; use a data directory of your own "
    "(`--data-dir`), or, if it should be yours, take it over with `sudo chown -R {3} {1}`";
constexpr std::string_view kOtherOwnerStore =
    "{0} belongs to {2}, another user, so velto writes nothing of yours into it; use a store of your own "
    "(`--data-dir`), or, if it should be yours, take it over with `sudo chown {3} {1}`";
constexpr std::string_view kOtherOwnerConfig =
    "{0} belongs to {2}, another user, who could have pointed velto's sync at a server of theirs, so it is not read; "
    "if it should be yours, take it over with `sudo chown {3} {1}`, or remove it and set the sync up again with "
    "`velto cloud config set`";
constexpr std::string_view kAboveOthersMayWrite =
    "{0}, a directory above the store, can be written by {4}, so another user could move the store's directory away "
    "and put one of their own in its place; velto keeps memories only below directories no one else can write. Make "
    "it yours alone with `{5} {1}`, or keep the store elsewhere (`--data-dir`)";
constexpr std::string_view kAboveOtherOwner =
    "{0}, a directory above the store, belongs to {2}, another user, who could move the store's directory away and "
    "put one of their own in its place; keep the store below directories of your own (`--data-dir`), or, if it "
    "should be yours, take it over with `sudo chown {3} {1}`";
constexpr std::string_view kForeignLog =
    "{0} belongs to {2}, not to the store's owner, so the store's changes would be written into another user's "
    "file; with no velto running, remove it with `rm {1}`";
constexpr std::string_view kLinkedLog =
    "{0} has {6} names, so the store's changes would also reach a file elsewhere that another user may read or "
    "change; with no velto running, remove it with `rm {1}`";
constexpr std::string_view kOthersMayRead =
    "{0} can be read by {4}, who could read the memories it holds, so velto writes nothing more of yours into it; "
    "make it yours alone with `chmod go-rwx {1}`";
constexpr std::string_view kMadePrivate = "velto: {0} could be read by {1}, so it was made yours alone (chmod go-rwx)";

constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kCloudFileName = "cloud.json";

std::vector<char> name_buffer(int which) {
  long size = ::sysconf(which);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// Whether a user other than `owner` is in group `gid`: named among its members, or having it as
// their own group. A user's private group (the usual umask 002 setups) is no one else. Scanning
// the users is slow on a large directory, so each answer is kept for the process.
bool group_has_others(gid_t gid, uid_t owner) {
  static std::mutex mutex;
  static std::map<std::pair<gid_t, uid_t>, bool> known;
  const std::lock_guard lock(mutex);
  if (const auto found = known.find({gid, owner}); found != known.end()) return found->second;

  bool others = false;
  const std::optional<std::string> owner_name = account_name(owner);
  if (const auto members = group_member_names(gid))
    for (const auto& member : *members) others = others || !owner_name || member != *owner_name;
  if (!others) {
    auto users = name_buffer(_SC_GETPW_R_SIZE_MAX);
    struct passwd pw {};
    struct passwd* user = nullptr;
    ::setpwent();
    while (!others && ::getpwent_r(&pw, users.data(), users.size(), &user) == 0 && user)
      others = user->pw_gid == gid && user->pw_uid != owner;
    ::endpwent();
  }
  known[{gid, owner}] = others;
  return others;
}

// Who besides its owner may read (or write) the file `st` describes, when someone may. The
// access list is read only when the group bits allow it, since they are its mask.
std::optional<std::string> others_who(const fs::path& path, const struct stat& st, bool write) {
  const mode_t other_bit = write ? S_IWOTH : S_IROTH;
  const mode_t group_bit = write ? S_IWGRP : S_IRGRP;
  if ((st.st_mode & other_bit) != 0) return std::string(kEveryUser);
  if ((st.st_mode & group_bit) == 0) return std::nullopt;
  if (group_has_others(st.st_gid, st.st_uid)) return fmt::format("the members of its group {}", group_name(st.st_gid));
  const auto grants = access_list_grants(path);
  if (!grants) return std::string("whoever its access list names");
  const std::uint16_t wanted = write ? kAclWrite : kAclRead;
  for (const AclGrant& grant : *grants) {
    if ((grant.perm & wanted) == 0) continue;
    if (!grant.group && grant.id != st.st_uid)
      return fmt::format("{}, whom its access list names", user_name(static_cast<uid_t>(grant.id)));
    if (grant.group && group_has_others(static_cast<gid_t>(grant.id), st.st_uid))
      return fmt::format("the members of the group {}, which its access list names",
                         group_name(static_cast<gid_t>(grant.id)));
  }
  return std::nullopt;
}

std::optional<struct stat> stat_of(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The path as one word of a shell command line, so the mend can be pasted as it is.
std::string shell_word(const fs::path& path) {
  const std::string text = path_text(path);
  bool plain = !text.empty();
  for (const char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
    plain = plain && safe;
  }
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void say(const std::string& line) {
  const std::string shown = util::escape_control_characters(line);
  std::fputs(shown.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

PlaceProblem problem(PlaceFault fault, const fs::path& path, const struct stat& st, std::string who = {}) {
  return PlaceProblem{fault, path, S_ISDIR(st.st_mode), user_name(st.st_uid), std::move(who), st.st_nlink, false};
}

// What kind of file of velto's a path in the data directory is.
enum class Role : std::uint8_t { Directory, Store, Log, Config };

// One of velto's own: a file or directory that no one else may write, and, for the store, its
// logs and its directory, that no one else may read.
void look_at(const fs::path& path, Role role, std::optional<uid_t> store_owner, PlaceCheck& check,
             bool holds_store = false) {
  const auto st = stat_of(path);
  if (!st) return;
  if (check.refused) return;
  if (role == Role::Log) {
    // SQLite writes the store's changes into whatever file it finds under these names.
    const uid_t expected = store_owner.value_or(::geteuid());
    if (st->st_uid != expected) {
      check.refused = problem(PlaceFault::ForeignLog, path, *st);
      return;
    }
    if (st->st_nlink > 1) {
      check.refused = problem(PlaceFault::LinkedLog, path, *st);
      return;
    }
  }
  if (const auto who = others_who(path, *st, true)) {
    const bool shared = S_ISDIR(st->st_mode) && (st->st_mode & S_IWOTH) != 0 && (st->st_mode & S_ISVTX) != 0;
    check.refused = problem(shared ? PlaceFault::SharedByAll : PlaceFault::OthersMayWrite, path, *st, *who);
    check.refused->directory = role == Role::Directory;
    check.refused->config = role == Role::Config;
    return;
  }
  if (role == Role::Config) return;
  const bool mine = st->st_uid == ::geteuid();
  if (!mine && role != Role::Log && !check.not_owned) check.not_owned = problem(PlaceFault::OtherOwner, path, *st);
  // A directory is made private only as the store's own: never the root or the home directory,
  // nor one velto keeps nothing in yet; and only a store that is a file is one.
  if (role == Role::Directory ? !holds_store : !S_ISREG(st->st_mode)) return;
  const auto readers = others_who(path, *st, false);
  if (!readers) return;
  // A store made by an older build under a loose umask keeps working, now private.
  if (mine && ::chmod(path.c_str(), st->st_mode & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) == 0) {
    say(fmt::format(fmt::runtime(kMadePrivate), path_text(path), *readers));
    return;
  }
  if (!check.readable) check.readable = problem(PlaceFault::OthersMayRead, path, *st, *readers);
}

// The directories above `dir`, as given and as resolved, each once: whoever may rename an entry
// of one of them may swap the data directory for their own.
std::vector<fs::path> directories_above(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path given = fs::absolute(dir, ec);
  if (ec) return out;
  const fs::path real = fs::weakly_canonical(given, ec);
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const fs::path& start : {given, ec ? fs::path() : real}) {
    if (start.empty()) continue;
    for (fs::path p = start.parent_path(); !p.empty(); p = p.parent_path()) {
      if (const auto st = stat_of(p); st && seen.insert({st->st_dev, st->st_ino}).second) out.push_back(p);
      if (p == p.root_path()) break;
    }
  }
  return out;
}

void look_above(const fs::path& dir, PlaceCheck& check) {
  for (const fs::path& above : directories_above(dir)) {
    const auto st = stat_of(above);
    if (!st) continue;
    // The system's own directories are root's; root may change anything anyway.
    if (st->st_uid != 0 && st->st_uid != ::geteuid()) {
      check.refused = problem(PlaceFault::AboveOtherOwner, above, *st);
      return;
    }
    // In a sticky directory (/tmp) only an entry's owner may move it.
    if ((st->st_mode & S_ISVTX) != 0) continue;
    std::optional<std::string> who;
    if ((st->st_mode & S_IWOTH) != 0) {
      who = std::string(kEveryUser);
    } else if (st->st_uid == ::geteuid()) {
      // Root's own directories are trusted whoever their group is; this user's are its own to
      // keep closed.
      who = others_who(above, *st, true);
    }
    if (who) {
      check.refused = problem(PlaceFault::AboveOthersMayWrite, above, *st, *who);
      return;
    }
  }
}

fs::path beside(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

}  // namespace

std::string PlaceProblem::message() const {
  std::string_view form;
  // Every user's write is mended by taking away theirs; a group's or an access list's by taking
  // away the group bits, which are the list's mask.
  const bool everyone = who == kEveryUser;
  std::string mend = everyone ? (directory ? "chmod 700" : "chmod 600") : "chmod g-w";
  switch (fault) {
    case PlaceFault::OthersMayWrite:
      form = directory ? kOthersMayWriteDirectory : (config ? kOthersMayWriteConfig : kOthersMayWriteStore);
      break;
    case PlaceFault::SharedByAll:
      form = kSharedByAll;
      break;
    case PlaceFault::OtherOwner:
      form = directory ? kOtherOwnerDirectory : (config ? kOtherOwnerConfig : kOtherOwnerStore);
      break;
    case PlaceFault::AboveOthersMayWrite:
      form = kAboveOthersMayWrite;
      mend = everyone ? "chmod o-w" : "chmod g-w";
      if (owner != user_name(::geteuid())) mend = "sudo " + mend;
      break;
    case PlaceFault::AboveOtherOwner:
      form = kAboveOtherOwner;
      break;
    case PlaceFault::ForeignLog:
      form = kForeignLog;
      break;
    case PlaceFault::LinkedLog:
      form = kLinkedLog;
      break;
    case PlaceFault::OthersMayRead:
      form = kOthersMayRead;
      break;
  }
  return fmt::format(fmt::runtime(form), path_text(path), shell_word(path), owner, user_name(::geteuid()), who, mend,
                     links);
}

PlaceCheck check_store_place(const fs::path& dir, const fs::path& file) {
  PlaceCheck check;
  if (!dir.empty()) look_above(dir, check);
  const auto store = stat_of(file);
  const auto home = stat_of(dir);
  std::optional<uid_t> store_owner;
  if (store) {
    store_owner = store->st_uid;
  } else if (home) {
    store_owner = home->st_uid;
  }
  bool holds_store = false;
  if (store && S_ISREG(store->st_mode) && home && S_ISDIR(home->st_mode)) {
    std::error_code ec;
    std::error_code home_ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    const char* home_env = std::getenv("HOME");
    const bool is_home = home_env && *home_env && fs::equivalent(real, fs::path(home_env), home_ec);
    holds_store = !ec && real != real.root_path() && !is_home;
  }
  look_at(dir, Role::Directory, store_owner, check, holds_store);
  look_at(file, Role::Store, store_owner, check);
  if (!file.empty()) {
    look_at(beside(file, "-wal"), Role::Log, store_owner, check);
    look_at(beside(file, "-shm"), Role::Log, store_owner, check);
  }
  if (!dir.empty()) {
    look_at(dir / kSettingsFileName, Role::Config, store_owner, check);
    look_at(dir / kCloudFileName, Role::Config, store_owner, check);
  }
  return check;
}

std::expected<void, FileError> require_own_directory(const fs::path& dir) {
  const PlaceCheck check = check_store_place(dir, {});
  const auto& problem = check.refused ? check.refused : check.not_owned ? check.not_owned : check.readable;
  if (!problem) return {};
  return std::unexpected(FileError{std::make_error_code(std::errc::permission_denied), problem->message()});
}

std::optional<PlaceProblem> untrusted_config_file(const fs::path& file) {
  const PlaceCheck check = check_store_place(file.parent_path(), {});
  if (check.refused) return check.refused;
  const auto st = stat_of(file);
  if (!st) return std::nullopt;
  PlaceProblem found;
  if (const auto who = others_who(file, *st, true)) {
    found = problem(PlaceFault::OthersMayWrite, file, *st, *who);
  } else if (st->st_uid != ::geteuid()) {
    found = problem(PlaceFault::OtherOwner, file, *st);
  } else {
    return std::nullopt;
  }
  found.config = true;
  return found;
}

}  // namespace velto::platform
