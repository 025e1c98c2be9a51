/*
 * Looks users and groups up through the C library's reentrant calls and turns the records into
 * names, member lists, home paths and an answer about who shares a group. with_user and with_group
 * own the record and its text buffer and lend a pointer to a callback, which must copy what it
 * needs, because both are gone when the helper returns. The callback gets null for an absent entry
 * and for a failed lookup alike. group_has_others joins these lookups with a walk over the
 * accounts and keeps its answers in a map behind a mutex.
 */
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

namespace velto::platform {
namespace {

// An entry too large for the size the system suggests is read again with twice the room, up to
// a megabyte: a group with many members outgrows the usual 1 KiB.
constexpr std::size_t kMostRoom = std::size_t{1} << 20;

template <class Entry, class Lookup>
const Entry* read_entry(int size_hint, Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  const long hint = ::sysconf(size_hint);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  Entry* found = nullptr;
  int rc = 0;
  // The room doubles while the call answers ERANGE: a hint of 1024 is tried as 1024, 2048, 4096
  // and so on. Once the buffer has reached kMostRoom, ERANGE ends the loop and the entry counts as
  // not found.
  while ((rc = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < kMostRoom)
    buffer.resize(buffer.size() * 2);
  return rc == 0 ? found : nullptr;
}

template <class Use>
auto with_user(uid_t uid, Use use) {
  passwd entry{};
  std::vector<char> buffer;
  return use(read_entry(_SC_GETPW_R_SIZE_MAX, entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  }));
}

template <class Use>
auto with_group(gid_t gid, Use use) {
  group entry{};
  std::vector<char> buffer;
  return use(read_entry(_SC_GETGR_R_SIZE_MAX, entry, buffer,
                        [gid](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); }));
}

// Whether an account other than `trusted` and root has `gid` as its own group, walking them all.
// An entry too large for the room is read again with more, as read_entry does: stopping there
// would leave every account after it unseen.
bool others_have_as_own_group(gid_t gid, uid_t trusted) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* user = nullptr;
  bool others = false;
  ::setpwent();
  while (!others) {
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &user);
    if (rc == ERANGE && buffer.size() < kMostRoom) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !user) break;
    // The first such account ends the walk, so a yes can come early while a no has to pass through
    // the accounts to the end.
    others = user->pw_gid == gid && user->pw_uid != trusted && user->pw_uid != 0;
  }
  ::endpwent();
  return others;
}

}  // namespace

uid_t current_user() { return ::geteuid(); }

std::optional<std::string> account_name(uid_t uid) {
  return with_user(uid, [](const passwd* found) -> std::optional<std::string> {
    if (found && found->pw_name && *found->pw_name) return std::string(found->pw_name);
    return std::nullopt;
  });
}

std::string user_name(uid_t uid) { return account_name(uid).value_or("uid " + std::to_string(uid)); }

std::string group_name(gid_t gid) {
  return with_group(gid, [gid](const group* found) {
    if (found && found->gr_name && *found->gr_name) return std::string(found->gr_name);
    return "gid " + std::to_string(gid);
  });
}

std::optional<std::vector<std::string>> group_member_names(gid_t gid) {
  return with_group(gid, [](const group* found) -> std::optional<std::vector<std::string>> {
    if (!found) return std::nullopt;
    std::vector<std::string> members;
    for (char** member = found->gr_mem; member && *member; ++member) members.emplace_back(*member);
    return members;
  });
}

bool group_has_others(gid_t gid, uid_t trusted) {
  static std::mutex mutex;
  static std::map<std::pair<gid_t, uid_t>, bool> known;
  // Held during the lookups as well as around the map: setpwent and getpwent_r share one position
  // for the whole process, which two of these walks at once would disturb.
  const std::lock_guard lock(mutex);
  if (const auto found = known.find({gid, trusted}); found != known.end()) return found->second;

  bool others = false;
  const std::optional<std::string> trusted_name = account_name(trusted);
  const std::optional<std::string> root_name = account_name(0);
  // With trusted named ann, the members ann and root give false, while ann and bob give true. An
  // account without a name matches no member, so it excuses none.
  if (const auto members = group_member_names(gid))
    for (const auto& member : *members)
      others = others || ((!trusted_name || member != *trusted_name) && (!root_name || member != *root_name));
  // The costly walk runs only when the member list has not settled the answer.
  if (!others) others = others_have_as_own_group(gid, trusted);
  known[{gid, trusted}] = others;
  return others;
}

std::optional<std::filesystem::path> account_home(uid_t uid) {
  return with_user(uid, [](const passwd* found) -> std::optional<std::filesystem::path> {
    if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
    return std::nullopt;
  });
}

}  // namespace velto::platform
