#pragma once
// The machine's users and groups as the messages and the ownership checks name them, read from
// the system's account database, and the user this process acts as. Nothing else reads that
// database.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// The user the process acts as (its effective user), whom every ownership check compares with.
uid_t current_user();

// The user's name; none when the account database has no name for it.
std::optional<std::string> account_name(uid_t uid);

// The user's name, or "uid N" when the user has none.
std::string user_name(uid_t uid);

// The group's name, or "gid N" when the group has none.
std::string group_name(gid_t gid);

// The users the group names as its members (not those whose own group it is); none when the group
// has no entry.
std::optional<std::vector<std::string>> group_member_names(gid_t gid);

// Whether a user other than `trusted` and root (who may do anything anyway) is in the group `gid`:
// named among its members, or having it as their own group. A user's private group (the usual
// umask 002 setups) is no one else. Each answer is kept for the process: finding the users whose
// own group it is walks every account, which is slow on a large directory.
bool group_has_others(gid_t gid, uid_t trusted);

// The user's home directory as the account database gives it; none when it gives none.
std::optional<std::filesystem::path> account_home(uid_t uid);

}  // namespace velto::platform
