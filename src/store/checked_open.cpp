#include "store/checked_open.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/accounts.hpp"
#include "platform/file_facts.hpp"
#include "platform/fs.hpp"
#include "store/file_names.hpp"

namespace velto::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplaced = " was replaced while velto was opening it; nothing was written";
constexpr std::string_view kPlantedPrefix = " beside the store ";
constexpr std::string_view kPlantedSuffix =
    ", so another user could have planted it there; velto neither read nor wrote it, and nothing was written";
constexpr std::string_view kOtherOwnerPrefix = "belongs to ";
constexpr std::string_view kOtherOwnerSuffix = ", another user";
constexpr std::string_view kOthersMayWrite = "can be written by every user of this machine";
constexpr std::string_view kMoreNames = "has another name as well (a hard link)";
constexpr std::string_view kNotPlain = "is not a plain file";

using SystemOpen = int (*)(const char*, int, int);

SystemOpen g_system_open = nullptr;

enum class Fault : std::uint8_t { Replaced, OtherOwner, OthersMayWrite, MoreNames, NotPlain };

struct Refusal {
  Fault fault = Fault::Replaced;
  // The store's path as checked, or the companion file's as SQLite named it.
  std::string path;
  std::uint32_t owner = 0;
};

// The store this thread is opening: every file SQLite opens meanwhile but a companion is that
// store's.
struct Opening {
  const CheckedStoreFile* checked = nullptr;
  bool seen = false;
};

thread_local Opening* t_opening = nullptr;
thread_local std::optional<Refusal> t_refusal;

// The stores opened through a check, by the name SQLite gives the file (to which it adds each
// companion's suffix), and whose they are. Never freed: SQLite may open a companion as long as
// the process runs.
struct CheckedNames {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t> owners;
};

CheckedNames& checked_names() {
  static auto* names = new CheckedNames();
  return *names;
}

std::optional<std::uint32_t> checked_owner(std::string_view store_name) {
  CheckedNames& names = checked_names();
  std::lock_guard lock(names.mutex);
  const auto found = names.owners.find(std::string(store_name));
  if (found == names.owners.end()) return std::nullopt;
  return found->second;
}

void remember_checked(const std::string& store_name, std::uint32_t owner) {
  CheckedNames& names = checked_names();
  std::lock_guard lock(names.mutex);
  names.owners[store_name] = owner;
}

// The store's name when `path` names one of its companions.
std::optional<std::string_view> companion_of(std::string_view path) {
  for (const std::string_view suffix : kSideFileSuffixes) {
    if (path.size() > suffix.size() && path.ends_with(suffix)) return path.substr(0, path.size() - suffix.size());
  }
  return std::nullopt;
}

std::optional<Fault> store_fault(const CheckedStoreFile& checked, const platform::FileFacts& opened) {
  const bool same = opened.device == checked.device && opened.inode == checked.inode;
  if (!same || !opened.regular() || opened.others_may_write()) return Fault::Replaced;
  if (checked.for_writing && opened.owner != platform::current_user()) return Fault::Replaced;
  return std::nullopt;
}

// A companion is the store's own when it is a plain file, its owner is the store's (or this user,
// who may just have made it), no one else may write it, and it has no other name through which
// another user could have given it. (SQLite opens none through a symbolic link.)
std::optional<Fault> companion_fault(const platform::FileFacts& opened, std::uint32_t store_owner,
                                     std::uint32_t& owner) {
  owner = opened.owner;
  if (!opened.regular()) return Fault::NotPlain;
  if (opened.owner != store_owner && opened.owner != platform::current_user()) return Fault::OtherOwner;
  if (opened.others_may_write()) return Fault::OthersMayWrite;
  if (opened.links > 1) return Fault::MoreNames;
  return std::nullopt;
}

// SQLite's open of every file, with a look at what it opened where a checked store is concerned.
// Other files (a backup read, a temporary file, the null device SQLite keeps low descriptors
// on) are opened as they would be.
int open_and_look(const char* path, int flags, int mode) {
  const int fd = g_system_open(path, flags, mode);
  if (fd < 0 || path == nullptr) return fd;
  const std::string_view name(path);
  if (name == "/dev/null") return fd;
  const auto store_name = companion_of(name);
  std::optional<Refusal> refusal;
  if (!store_name && t_opening) {
    t_opening->seen = true;
    const auto opened = platform::descriptor_facts(fd);
    const CheckedStoreFile& checked = *t_opening->checked;
    if (!opened || store_fault(checked, *opened))
      refusal = Refusal{Fault::Replaced, platform::path_text(checked.path), opened ? opened->owner : 0};
  } else if (store_name) {
    const auto store_owner = checked_owner(*store_name);
    if (!store_owner) return fd;
    const auto opened = platform::descriptor_facts(fd);
    std::uint32_t owner = 0;
    if (!opened) {
      refusal = Refusal{Fault::NotPlain, std::string(name), 0};
    } else if (const auto fault = companion_fault(*opened, *store_owner, owner)) {
      refusal = Refusal{*fault, std::string(name), owner};
    }
  }
  if (!refusal) return fd;
  platform::close_descriptor(fd);
  t_refusal = std::move(refusal);
  errno = EACCES;
  return -1;
}

StoreError refusal_error(const Refusal& refusal) {
  if (refusal.fault == Fault::Replaced) return StoreError::unsafe_place(refusal.path + std::string(kReplaced));
  std::string why;
  switch (refusal.fault) {
    case Fault::OtherOwner:
      why = std::string(kOtherOwnerPrefix) + platform::user_name(refusal.owner) + std::string(kOtherOwnerSuffix);
      break;
    case Fault::OthersMayWrite:
      why = kOthersMayWrite;
      break;
    case Fault::MoreNames:
      why = kMoreNames;
      break;
    case Fault::NotPlain:
    case Fault::Replaced:
      why = kNotPlain;
      break;
  }
  return StoreError::unsafe_place(platform::path_text(fs::path(refusal.path)) + std::string(kPlantedPrefix) + why +
                                  std::string(kPlantedSuffix));
}

// Set while a checked open runs on this thread, and cleared however it ends.
class OpeningScope {
 public:
  explicit OpeningScope(Opening& opening) { t_opening = &opening; }
  ~OpeningScope() { t_opening = nullptr; }
  OpeningScope(const OpeningScope&) = delete;
  OpeningScope& operator=(const OpeningScope&) = delete;
};

}  // namespace

StoreError replaced_while_opening(const fs::path& path) {
  return refusal_error(Refusal{Fault::Replaced, platform::path_text(path), 0});
}

void install_open_check() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    auto* system_open = reinterpret_cast<SystemOpen>(vfs->xGetSystemCall(vfs, "open"));
    if (!system_open) return;
    g_system_open = system_open;
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_and_look));
  });
}

std::expected<CheckedStoreFile, StoreError> look_at_checked_store(const fs::path& path, bool for_writing) {
  const platform::FactsLook look = platform::file_facts(path);
  if (!look.facts) {
    if (look.error == ENOENT) return std::unexpected(replaced_while_opening(path));
    return std::unexpected(
        StoreError::io("cannot look at " + platform::path_text(path) + ": " + std::strerror(look.error)));
  }
  return CheckedStoreFile{path, look.facts->device, look.facts->inode, look.facts->owner, for_writing};
}

std::expected<Db, StoreError> open_checked(const CheckedStoreFile& checked, const std::string& target, int flags) {
  install_open_check();
  // Without the look in SQLite's way nothing could be compared: no open, rather than an unchecked one.
  if (!g_system_open) {
    return std::unexpected(StoreError::io("cannot open " + platform::path_text(checked.path) +
                                          ": this SQLite gives no way to look at the files it opens"));
  }
  t_refusal.reset();
  Opening opening{&checked};
  std::expected<Db, SqliteError> opened;
  {
    OpeningScope scope(opening);
    opened = Db::open(target, flags);
  }
  if (auto refused = take_open_refusal()) return std::unexpected(std::move(*refused));
  if (!opened) return std::unexpected(StoreError::database(std::move(opened.error())));
  const char* name = sqlite3_db_filename(opened->get(), "main");
  if (!name || !*name) return std::unexpected(replaced_while_opening(checked.path));
  if (!opening.seen) {
    // SQLite took a descriptor it kept open on the file at that name: the name is all there is
    // to look at, and it was what SQLite itself went by.
    const platform::FactsLook now = platform::file_facts(name);
    if (!now.facts || store_fault(checked, *now.facts)) return std::unexpected(replaced_while_opening(checked.path));
  }
  remember_checked(name, checked.owner);
  return std::move(*opened);
}

std::optional<StoreError> take_open_refusal() {
  if (!t_refusal) return std::nullopt;
  StoreError error = refusal_error(*t_refusal);
  t_refusal.reset();
  return error;
}

}  // namespace velto::store
