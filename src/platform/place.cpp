#include "platform/place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/acl.hpp"
#include "platform/env.hpp"
#include "platform/path_walk.hpp"
#include "platform/test_pause.hpp"
#include "util/escape.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEveryUser = "every user of this machine";

// What is wrong, naming the path; the mends follow. A form that ends a sentence is followed by
// its mends as a sentence of their own.
struct Form {
  std::string_view what;
  bool sentence = false;
};

constexpr Form kOthersMayWriteDirectory{
    "{path} can be written by {who}, so another user could plant or replace the store's files in it; velto keeps "
    "memories only where no one else can write",
    true};
constexpr Form kOthersMayWriteStore{
    "{path} can be written by {who}, so another user could change the memories it holds"};
constexpr Form kOthersMayWriteConfig{
    "{path} can be written by {who}, so another user could change what velto reads from it, the sync server and token "
    "among them"};
constexpr Form kSharedByAll{
    "{path} is shared by every user of this machine, so another user could plant files under the store's names in it"};
constexpr Form kOtherOwner{"{path} belongs to {owner}, another user, so velto writes nothing of yours into it"};
constexpr Form kOtherOwnerConfig{
    "{path} belongs to {owner}, another user, who could have pointed velto's sync at a server of theirs, so it is not "
    "read"};
constexpr Form kAboveOthersMayWrite{
    "{path}, a directory above the store, can be written by {who}, so another user could move the store's directory "
    "away and put one of their own in its place; velto keeps memories only below directories no one else can write",
    true};
constexpr Form kAboveOtherOwner{
    "{path}, a directory above the store, belongs to {owner}, another user, who could move the store's directory away "
    "and put one of their own in its place"};
constexpr Form kForeignLink{
    "{path}, a symbolic link on the way to the store, belongs to {owner}, another user, who could point it anywhere "
    "at any moment, so velto does not follow it"};
constexpr Form kForeignLog{
    "{path} belongs to {owner}, not to the store's owner, so the store's changes would be written into another user's "
    "file"};
constexpr Form kLinkedLog{
    "{path} has {links} names, so the store's changes would also reach a file elsewhere that another user may read or "
    "change"};
constexpr Form kOthersMayRead{
    "{path} can be read by {who}, who could read the memories it holds, so velto writes nothing more of yours into it"};
constexpr Form kOthersHome{
    "{path} belongs to {owner}, another user, whose home {home} is the HOME velto runs with (as `sudo` without -H "
    "leaves it), so velto keeps nothing of yours there"};

constexpr std::string_view kMakeYours = "make it yours alone with `{mode} {word}`";
constexpr std::string_view kTakeOver = "if it should be yours, take it over with `sudo chown {me} {word}`";
constexpr std::string_view kRemoveLog = "with no velto running, remove it with `rm {word}`";
constexpr std::string_view kSetUpAgain = "remove it and set the sync up again with `velto cloud config set`";
constexpr std::string_view kRunAsOwner =
    "run velto as {owner} (`sudo -u {account} velto …`) or with a HOME of your own (`sudo -H velto …`)";
constexpr std::string_view kElsewhere = "keep the store elsewhere (`--data-dir DIR`)";

// Who else may write or change it, for a caller that says what it left alone because of it.
constexpr std::string_view kWhoWrites = "{who} can write to {path}";
constexpr std::string_view kWhoOwns = "{path} belongs to {owner}, another user";
constexpr std::string_view kWhoLinks = "{path}, a symbolic link on the way to it, belongs to {owner}, another user";
constexpr std::string_view kWhoNames = "{path} has {links} names, which another user may reach it by";
constexpr std::string_view kWhoReads = "{who} can read {path}";

constexpr std::string_view kMadePrivate = "velto: {0} could be read by {1}, so it was made yours alone (chmod go-rwx)";

constexpr std::string_view kDirectoryReplaced =
    "{0} was replaced while velto was reading {1} from it; nothing was read";

constexpr std::string_view kSettingsFileName = "settings.json";
constexpr std::string_view kCloudFileName = "cloud.json";
// The directories velto keeps beside the store (the hooks' files, the semantic model) and the
// names its writers give what they are making.
constexpr std::string_view kOwnDirectoryNames[] = {"hooks", "model"};
constexpr std::string_view kOwnNamePrefixes[] = {"model.new-", "model.old-", ".settings.json.tmp.", ".cloud.json.tmp.",
                                                 ".velto-"};

// Nobody writes into a read-only mount, whatever the modes say (a container image's directories).
bool on_read_only_mount(const fs::path& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// Who besides its owner, `trusted` and root may read (or write) the file `f` describes, when
// someone may. The access list is read only when the group bits allow it, since they are its
// mask; from `fd` when one is given (opened to read), else by the path.
std::optional<std::string> others_who(const fs::path& path, const FileFacts& f, bool write, uid_t trusted,
                                      int fd = -1) {
  const mode_t other_bit = write ? S_IWOTH : S_IROTH;
  const mode_t group_bit = write ? S_IWGRP : S_IRGRP;
  std::optional<std::string> who;
  if ((f.mode & other_bit) != 0) {
    who = std::string(kEveryUser);
  } else if ((f.mode & group_bit) == 0) {
    return std::nullopt;
  } else if (group_has_others(f.group, trusted)) {
    who = fmt::format("the members of its group {}", group_name(f.group));
  } else {
    const auto grants = fd >= 0 ? access_list_grants(fd) : access_list_grants(path);
    if (!grants) {
      who = std::string("whoever its access list names");
    } else {
      const std::uint16_t wanted = write ? kAclWrite : kAclRead;
      for (const AclGrant& grant : *grants) {
        if ((grant.perm & wanted) == 0) continue;
        if (!grant.group && grant.id != f.owner && grant.id != trusted && grant.id != 0) {
          who = fmt::format("{}, whom its access list names", user_name(static_cast<uid_t>(grant.id)));
          break;
        }
        if (grant.group && group_has_others(static_cast<gid_t>(grant.id), trusted)) {
          who = fmt::format("the members of the group {}, which its access list names",
                            group_name(static_cast<gid_t>(grant.id)));
          break;
        }
      }
    }
  }
  if (who && write && on_read_only_mount(path)) return std::nullopt;
  return who;
}

std::optional<FileFacts> facts_at(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_from_stat(st);
}

bool same_file(const FileFacts& a, const FileFacts& b) { return a.device == b.device && a.inode == b.inode; }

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

// Whether `inner` is `outer` or lies below it, name by name.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto it = a.begin();
  for (auto part = b.begin(); part != b.end(); ++part, ++it) {
    if (part->empty()) continue;
    if (it == a.end() || *it != *part) return false;
  }
  return true;
}

// The HOME this process runs with, as given and as reached, when another user owns it.
struct OthersHome {
  std::vector<fs::path> paths;
  uid_t owner = 0;
};

std::optional<OthersHome> others_home() {
  const auto home = non_empty_env("HOME");
  if (!home) return std::nullopt;
  const PathWalk walk = walk_path(fs::path(*home));
  if (walk.end != WalkEnd::Reached || walk.last->facts.owner == current_user()) return std::nullopt;
  return OthersHome{{fs::path(*home), walk.last->path}, static_cast<uid_t>(walk.last->facts.owner)};
}

PlaceProblem problem(PlaceFault fault, const fs::path& path, const FileFacts& f, std::string who = {}) {
  PlaceProblem found;
  found.fault = fault;
  found.path = path;
  found.directory = f.directory();
  found.owner = user_name(f.owner);
  found.who = std::move(who);
  found.links = f.links;
  found.owner_id = f.owner;
  found.yours = f.owner == current_user();
  const auto parent = facts_at(path.parent_path());
  found.in_your_directory = parent && parent->owner == current_user() && path.has_relative_path();
  found.root_made_in_yours = found.in_your_directory && f.owner == 0;
  const bool owner_fault =
      fault == PlaceFault::OtherOwner || fault == PlaceFault::AboveOtherOwner || fault == PlaceFault::ForeignLink;
  if (owner_fault && !found.yours) {
    if (const auto home = others_home(); home && home->owner == f.owner) {
      for (const fs::path& form : home->paths)
        if (lies_in(path, form)) found.others_home = home->paths.front();
    }
  }
  return found;
}

// What kind of file of velto's a path in the data directory is.
enum class Role : std::uint8_t { Directory, Store, Log, Config };

// Whether `name`, in a data directory whose store is `store_name`, is a name velto gives its own
// files there: the store and everything SQLite and velto keep beside it under its name, the
// settings and sync files, the hooks' and the model's directories, and their writers' temporaries.
bool velto_name(std::string_view name, std::string_view store_name) {
  if (name == "." || name == "..") return true;
  if (!store_name.empty() && name.starts_with(store_name)) return true;
  if (name == kSettingsFileName || name == kCloudFileName) return true;
  for (const std::string_view own : kOwnDirectoryNames)
    if (name == own) return true;
  for (const std::string_view prefix : kOwnNamePrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Whether the directory open as `fd` holds nothing but velto's files; false when it cannot be
// listed.
bool holds_only_velto_files(int fd, std::string_view store_name) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    ::close(listing);
    return false;
  }
  bool only = true;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (!velto_name(entry->d_name, store_name)) {
      only = false;
      break;
    }
  }
  if (only && errno != 0) only = false;
  ::closedir(stream);
  return only;
}

// Takes every right of the group and of others from the file open as `fd` (O_PATH, so that
// closing it leaves alone the locks SQLite holds on the file in this process), once it is seen
// to be the one looked at, this user's, and what it was: no link is ever followed.
bool take_others_rights(int fd, const FileFacts& looked) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  const FileFacts now = facts_from_stat(st);
  if (!same_file(now, looked) || now.owner != current_user() || (now.mode & S_IFMT) != (looked.mode & S_IFMT))
    return false;
  const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
  if (S_ISDIR(st.st_mode)) {
    // A directory is opened anew to be changed: fchmod refuses an O_PATH descriptor.
    Fd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fchmod(dir.get(), mode) == 0;
  }
  if (!S_ISREG(st.st_mode)) return false;
  // The descriptor's own name in /proc leads to that very file, as fchmodat itself does it for
  // a file it must not follow a link to.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode) == 0;
}

// One of velto's own files or directories: the facts of what was reached at `shown`, which no one
// else may write and, for the store, its logs and (when `kept_from_readers`) its directory, no one
// else may read. `held` is it open (O_PATH), for making it private; -1 when it is not to be made
// private.
void look_at(const fs::path& shown, const std::optional<FileFacts>& facts, Role role, std::optional<uid_t> store_owner,
             PlaceCheck& check, int held = -1, bool kept_from_readers = true) {
  if (!facts || check.refused) return;
  const FileFacts& f = *facts;
  if (role == Role::Log) {
    // SQLite writes the store's changes into whatever file it finds under these names.
    const uid_t expected = store_owner.value_or(current_user());
    if (f.owner != expected) {
      check.refused = problem(PlaceFault::ForeignLog, shown, f);
      return;
    }
    if (f.links > 1) {
      check.refused = problem(PlaceFault::LinkedLog, shown, f);
      return;
    }
  }
  if (const auto who = others_who(shown, f, true, f.owner)) {
    const bool shared = f.directory() && (f.mode & S_IWOTH) != 0 && (f.mode & S_ISVTX) != 0;
    check.refused = problem(shared ? PlaceFault::SharedByAll : PlaceFault::OthersMayWrite, shown, f, *who);
    check.refused->directory = role == Role::Directory;
    check.refused->config = role == Role::Config;
    return;
  }
  if (role == Role::Config) return;
  if (f.owner != current_user() && role != Role::Log && !check.not_owned)
    check.not_owned = problem(PlaceFault::OtherOwner, shown, f);
  if (!kept_from_readers || (role != Role::Directory && !f.regular())) return;
  const auto readers = others_who(shown, f, false, f.owner);
  if (!readers) return;
  // A store made by an older build under a loose umask keeps working, now private.
  if (take_others_rights(held, f)) {
    say(fmt::format(fmt::runtime(kMadePrivate), path_text(shown), *readers));
    return;
  }
  if (!check.readable) check.readable = problem(PlaceFault::OthersMayRead, shown, f, *readers);
}

// Whoever may rename an entry of a directory on the way may swap the data directory for their
// own; whoever owns a link on the way may point it at theirs.
void look_above(const std::vector<WalkedEntry>& searched, const std::set<std::pair<std::uint64_t, std::uint64_t>>& skip,
                PlaceCheck& check) {
  const uid_t me = current_user();
  for (const WalkedEntry& above : searched) {
    if (check.refused) return;
    if (skip.contains({above.facts.device, above.facts.inode})) continue;
    // The system's own directories are root's; root may change anything anyway.
    if (above.facts.owner != 0 && above.facts.owner != me) {
      check.refused = problem(PlaceFault::AboveOtherOwner, above.path, above.facts);
      return;
    }
    // In a sticky directory (/tmp) only an entry's owner, or the directory's, may move it.
    if ((above.facts.mode & S_ISVTX) != 0) continue;
    if (const auto who = others_who(above.path, above.facts, true, me)) {
      check.refused = problem(PlaceFault::AboveOthersMayWrite, above.path, above.facts, *who);
      return;
    }
  }
}

// A walk that stopped before another user's link is refused, naming the link.
bool refuse_foreign_link(const PathWalk& walk, PlaceCheck& check) {
  if (walk.end != WalkEnd::ForeignLink) return false;
  FileFacts link{};
  link.owner = walk.foreign_link->owner;
  link.links = 1;
  check.refused = problem(PlaceFault::ForeignLink, walk.foreign_link->path, link);
  return true;
}

fs::path beside(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

// Whether the walk to `file` came to it from the directory `looked` describes, the one that was
// checked: the name was looked up there, or the walk passed through it and that name there is a
// link (this user's or root's, as the walk follows no other) that led elsewhere. Whatever lies in
// that directory is its owner's doing; a way swapped meanwhile leads to another directory.
bool reached_from(const std::optional<FileFacts>& looked, const fs::path& file, const PathWalk& walk) {
  if (!looked) return false;
  const auto is_looked = [&](const Fd& dir) {
    struct stat st {};
    return dir && ::fstat(dir.get(), &st) == 0 && same_file(facts_from_stat(st), *looked);
  };
  if (is_looked(walk.last_parent)) return true;
  if (walk.links.empty()) return false;
  bool passed = false;
  for (const WalkedEntry& searched : walk.searched) passed = passed || same_file(searched.facts, *looked);
  if (!passed) return false;
  const PathWalk to_name = walk_path(file, false);
  return to_name.end == WalkEnd::Reached && to_name.last && S_ISLNK(to_name.last->facts.mode) &&
         is_looked(to_name.last_parent);
}

std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string PlaceProblem::message() const {
  const bool everyone = who == kEveryUser;
  // As chown and sudo take a user: its name, or the bare number chown takes for one without.
  const uid_t self = current_user();
  const std::string me = account_name(self).value_or(std::to_string(self));
  Form form;
  std::vector<std::string_view> mends;
  std::string mode;
  switch (fault) {
    case PlaceFault::OthersMayWrite:
      form = directory ? kOthersMayWriteDirectory : (config ? kOthersMayWriteConfig : kOthersMayWriteStore);
      // Every user's write is mended by taking away theirs; a group's or an access list's by
      // taking away the group bits, which are the list's mask.
      mode = everyone ? (directory ? "chmod 700" : "chmod 600") : "chmod g-w";
      if (yours) mends.push_back(kMakeYours);
      break;
    case PlaceFault::SharedByAll:
      form = kSharedByAll;
      break;
    case PlaceFault::OtherOwner:
      form = config ? kOtherOwnerConfig : kOtherOwner;
      if (root_made_in_yours) mends.push_back(kTakeOver);
      if (in_your_directory && config) mends.push_back(kSetUpAgain);
      break;
    case PlaceFault::AboveOthersMayWrite:
      form = kAboveOthersMayWrite;
      mode = everyone ? "chmod o-w" : "chmod g-w";
      if (yours) mends.push_back(kMakeYours);
      break;
    case PlaceFault::AboveOtherOwner:
      form = kAboveOtherOwner;
      break;
    case PlaceFault::ForeignLog:
      form = kForeignLog;
      if (in_your_directory) mends.push_back(kRemoveLog);
      break;
    case PlaceFault::LinkedLog:
      form = kLinkedLog;
      if (in_your_directory) mends.push_back(kRemoveLog);
      break;
    case PlaceFault::OthersMayRead:
      form = kOthersMayRead;
      mode = "chmod go-rwx";
      if (yours) mends.push_back(kMakeYours);
      break;
    case PlaceFault::ForeignLink:
      form = kForeignLink;
      break;
  }
  if (others_home) {
    form = Form{kOthersHome.what};
    mends = {kRunAsOwner};
  }
  mends.push_back(kElsewhere);
  // sudo takes a user without a name as "#" and the number.
  const std::string account = shell_word(account_name(owner_id).value_or(fmt::format("#{}", owner_id)));
  const auto fill = [&](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("path", path_text(path)), fmt::arg("word", shell_word(path)),
                       fmt::arg("owner", owner), fmt::arg("account", account), fmt::arg("me", me), fmt::arg("who", who),
                       fmt::arg("mode", mode), fmt::arg("links", links),
                       fmt::arg("home", others_home ? path_text(*others_home) : std::string()));
  };
  std::string joined;
  for (const std::string_view mend : mends) joined += (joined.empty() ? "" : ", or ") + fill(mend);
  return fill(form.what) + (form.sentence ? ". " + capitalized(joined) : "; " + joined);
}

std::string PlaceProblem::whose() const {
  std::string_view form = kWhoOwns;
  switch (fault) {
    case PlaceFault::OthersMayWrite:
    case PlaceFault::SharedByAll:
    case PlaceFault::AboveOthersMayWrite:
      form = kWhoWrites;
      break;
    case PlaceFault::OtherOwner:
    case PlaceFault::AboveOtherOwner:
    case PlaceFault::ForeignLog:
      form = kWhoOwns;
      break;
    case PlaceFault::ForeignLink:
      form = kWhoLinks;
      break;
    case PlaceFault::LinkedLog:
      form = kWhoNames;
      break;
    case PlaceFault::OthersMayRead:
      form = kWhoReads;
      break;
  }
  // "nobody, whom its access list names" is closed by a comma as the subject of a clause.
  const std::string subject = who.find(", ") == std::string::npos ? who : who + ",";
  return fmt::format(fmt::runtime(form), fmt::arg("path", path_text(path)), fmt::arg("who", subject),
                     fmt::arg("owner", owner), fmt::arg("links", links));
}

PlaceCheck check_store_place(const fs::path& dir, const fs::path& file, std::span<const std::string_view> logs) {
  PlaceCheck check;
  std::set<std::pair<std::uint64_t, std::uint64_t>> looked_above;
  std::optional<FileFacts> data_dir;
  PathWalk to_dir;
  if (!dir.empty()) {
    // What comes first on the way is said first: a directory the walk passed before the link.
    to_dir = walk_path(dir);
    look_above(to_dir.searched, {}, check);
    if (check.refused || refuse_foreign_link(to_dir, check)) return check;
    for (const WalkedEntry& above : to_dir.searched) looked_above.insert({above.facts.device, above.facts.inode});
    if (to_dir.end == WalkEnd::Reached) data_dir = to_dir.last->facts;
    check.directory = data_dir;
  }
  std::optional<FileFacts> store;
  PathWalk to_file;
  if (!file.empty()) {
    to_file = walk_path(file);
    // The data directory itself is looked at as what it is, below.
    auto skip = looked_above;
    if (data_dir) skip.insert({data_dir->device, data_dir->inode});
    look_above(to_file.searched, skip, check);
    if (check.refused || refuse_foreign_link(to_file, check)) return check;
    if (to_file.end == WalkEnd::Reached) store = to_file.last->facts;
    check.store = store;
  }
  std::optional<uid_t> store_owner;
  if (store) {
    store_owner = store->owner;
  } else if (data_dir) {
    store_owner = data_dir->owner;
  }
  const uid_t me = current_user();
  const bool dir_mine = data_dir && data_dir->owner == me;

  // The data directory is kept from other readers only as the store's own: never the root or the
  // home directory, nor one velto keeps nothing in yet, nor one that holds files velto did not
  // write (a checkout holding a --database store), whose other users would lose what is theirs
  // to read. It is made private only when it is this user's.
  if (data_dir) {
    bool velto_only = false;
    if (data_dir->directory() && store && store->regular() && (data_dir->mode & (S_IRWXG | S_IRWXO)) != 0) {
      const auto home_env = non_empty_env("HOME");
      const auto home_dir = home_env ? facts_at(fs::path(*home_env)) : std::nullopt;
      const bool is_root = to_dir.last->path == to_dir.last->path.root_path();
      const bool is_home = home_dir && same_file(*home_dir, *data_dir);
      velto_only = !is_root && !is_home && to_dir.last_directory &&
                   holds_only_velto_files(to_dir.last_directory.get(), path_text(file.filename()));
    }
    look_at(dir, data_dir, Role::Directory, store_owner, check, dir_mine ? to_dir.last_directory.get() : -1,
            velto_only);
  }
  // Nothing is made private in a directory that is not this user's.
  const bool store_dir_mine = [&] {
    if (!dir_mine || !to_file.last_parent) return false;
    struct stat st {};
    return ::fstat(to_file.last_parent.get(), &st) == 0 && st.st_uid == me;
  }();
  // Held only when there is something to take from others' reach: a hook pays for every open.
  const auto may_be_read = [](const std::optional<FileFacts>& f) { return f && (f->mode & (S_IRWXG | S_IRWXO)) != 0; };
  Fd store_held;
  if (store_dir_mine && may_be_read(store))
    store_held = Fd(::openat(to_file.last_parent.get(), to_file.last_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  look_at(file, store, Role::Store, store_owner, check, store_held.get());
  if (!file.empty()) {
    for (const std::string_view suffix : logs) {
      const fs::path log = beside(file, suffix);
      const auto facts = facts_at(log);
      Fd log_held;
      if (store_dir_mine && may_be_read(facts)) log_held = Fd(::open(log.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      look_at(log, facts, Role::Log, store_owner, check, log_held.get());
    }
  }
  if (!dir.empty()) {
    look_at(dir / kSettingsFileName, facts_at(dir / kSettingsFileName), Role::Config, store_owner, check);
    look_at(dir / kCloudFileName, facts_at(dir / kCloudFileName), Role::Config, store_owner, check);
  }
  return check;
}

std::expected<void, FileError> require_own_directory(const fs::path& dir) {
  const PlaceCheck check = check_store_place(dir, {});
  const auto& problem = check.refused ? check.refused : check.not_owned ? check.not_owned : check.readable;
  if (!problem) return {};
  return std::unexpected(FileError{std::make_error_code(std::errc::permission_denied), problem->message()});
}

std::expected<std::string, ConfigReadError> read_config_file(const fs::path& file, ConfigOwner owner,
                                                             std::size_t max_bytes) {
  const auto refused = [](PlaceProblem found) {
    found.config = true;
    return std::unexpected(ConfigReadError{std::move(found), {}});
  };
  const auto failed = [](int error) {
    if (error == ENOENT)
      return std::unexpected(ConfigReadError{std::nullopt, SmallFileError{true, "No such file or directory", error}});
    return std::unexpected(
        ConfigReadError{std::nullopt, SmallFileError{false, std::system_category().message(error), error}});
  };
  // The directory the sync configuration must be read from, as it was checked: the way to the
  // file is walked again below, and what that walk reaches is read only when it is this one.
  std::optional<FileFacts> checked_dir;
  fs::path dir;
  if (owner == ConfigOwner::ThisUser) {
    dir = parent_dir(file);
    // A bare name lies in the working directory, which the walk below starts from.
    if (dir.empty()) dir = ".";
    const PlaceCheck check = check_store_place(dir, {});
    if (check.refused) return refused(*check.refused);
    checked_dir = check.directory;
    test_pause(path_text(file.filename()) + "-directory-checked");
  }
  PathWalk walk = walk_path(file);
  if (walk.end == WalkEnd::ForeignLink) {
    PlaceCheck check;
    refuse_foreign_link(walk, check);
    return refused(*check.refused);
  }
  if (walk.end != WalkEnd::Reached || !walk.last_parent) return failed(walk.error == 0 ? ENOENT : walk.error);
  if (owner == ConfigOwner::ThisUser && !reached_from(checked_dir, file, walk))
    return std::unexpected(
        ConfigReadError{std::nullopt, SmallFileError{false, fmt::format(fmt::runtime(kDirectoryReplaced),
                                                                        path_text(dir), path_text(file.filename()))}});
  // Opened where the walk found it, a link there refused: whatever the path names from now on,
  // the bytes come from the file looked at below. O_NONBLOCK: a FIFO put there cannot hang it.
  Fd fd(::openat(walk.last_parent.get(), walk.last_name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  const FileFacts f = facts_from_stat(st);
  if (f.directory()) return failed(EISDIR);
  if (!f.regular()) return std::unexpected(ConfigReadError{std::nullopt, SmallFileError{false, "not a regular file"}});
  const uid_t me = current_user();
  bool trusted_owner = f.owner == me;
  if (owner == ConfigOwner::ThisUserOrDirectory && !trusted_owner) {
    struct stat dir_st {};
    trusted_owner = f.owner == 0 || (::fstat(walk.last_parent.get(), &dir_st) == 0 && dir_st.st_uid == f.owner);
  }
  if (const auto who = others_who(file, f, true, f.owner, fd.get()))
    return refused(problem(PlaceFault::OthersMayWrite, file, f, *who));
  if (!trusted_owner) return refused(problem(PlaceFault::OtherOwner, file, f));
  test_pause(walk.last_name + "-checked");
  auto bytes = read_open_file(fd, max_bytes);
  if (!bytes) return std::unexpected(ConfigReadError{std::nullopt, std::move(bytes.error())});
  return std::move(*bytes);
}

}  // namespace velto::platform
