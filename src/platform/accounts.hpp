#pragma once
// The machine's users and groups as the messages and the ownership checks name them, read from
// the system's account database.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// The user's name; none when the account database has no name for it.
std::optional<std::string> account_name(uid_t uid);

// The user's name, or "uid N" when the user has none.
std::string user_name(uid_t uid);

// The group's name, or "gid N" when the group has none.
std::string group_name(gid_t gid);

// The users the group names as its members (not those whose own group it is); none when the group
// has no entry.
std::optional<std::vector<std::string>> group_member_names(gid_t gid);

// The user's home directory as the account database gives it; none when it gives none.
std::optional<std::filesystem::path> account_home(uid_t uid);

}  // namespace velto::platform
