#include "platform/place.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "util/escape.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOthersMayWriteDirectory =
    "{0} can be written by every user of this machine, so another user could plant or replace the store's files in "
    "it; velto keeps memories only where no one else can write. Make it yours alone with `chmod 700 {1}`";
constexpr std::string_view kOthersMayWriteStore =
    "{0} can be written by every user of this machine, so another user could change the memories it holds; make it "
    "yours alone with `chmod 600 {1}`";
constexpr std::string_view kSharedByAll =
    "{0} is shared by every user of this machine, so another user could plant files under the store's names in it; "
    "keep the store in a directory of your own, for example with `--data-dir ~/.velto`";
constexpr std::string_view kOtherOwnerDirectory =
    "{0} belongs to {2}, another user, so velto writes nothing of yours into it; use a data directory of your own "
    "(`--data-dir`), or, if it should be yours, take it over with `sudo chown -R {3} {1}`";
constexpr std::string_view kOtherOwnerStore =
    "{0} belongs to {2}, another user, so velto writes nothing of yours into it; use a store of your own "
    "(`--data-dir`), or, if it should be yours, take it over with `sudo chown {3} {1}`";
constexpr std::string_view kGroupMayWrite =
    "velto: warning: {0} can be written by the members of its group {2}, who could change the store; if that is not "
    "meant, make it yours alone with `chmod g-w {1}`";

// Said once a process: a server opens several stores, and the hooks run on every prompt.
std::atomic<bool> g_group_warning_said{false};

struct Facts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  bool directory = false;
};

std::optional<Facts> facts_of(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Facts{st.st_uid, st.st_gid, st.st_mode, S_ISDIR(st.st_mode)};
}

std::vector<char> name_buffer(int which) {
  long size = ::sysconf(which);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::string user_name(uid_t uid) {
  auto buffer = name_buffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return fmt::format("uid {}", uid);
}

std::string group_name(gid_t gid) {
  auto buffer = name_buffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
    return found->gr_name;
  return fmt::format("gid {}", gid);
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

void look_at(const fs::path& path, PlaceCheck& check, std::optional<std::string>& group_warning) {
  const auto facts = facts_of(path);
  if (!facts) return;
  if ((facts->mode & S_IWOTH) != 0) {
    if (!check.refused) {
      const bool shared = facts->directory && (facts->mode & S_ISVTX) != 0;
      check.refused = PlaceProblem{shared ? PlaceFault::SharedByAll : PlaceFault::OthersMayWrite, path,
                                   facts->directory, user_name(facts->owner)};
    }
    return;
  }
  if (facts->owner != ::geteuid()) {
    if (!check.not_owned)
      check.not_owned = PlaceProblem{PlaceFault::OtherOwner, path, facts->directory, user_name(facts->owner)};
    return;
  }
  // The group's name is looked up only for a warning still to be said.
  if ((facts->mode & S_IWGRP) != 0 && !group_warning && !g_group_warning_said.load()) {
    group_warning =
        fmt::format(fmt::runtime(kGroupMayWrite), path_text(path), shell_word(path), group_name(facts->group));
  }
}

}  // namespace

std::string PlaceProblem::message() const {
  std::string_view form;
  switch (fault) {
    case PlaceFault::OthersMayWrite:
      form = directory ? kOthersMayWriteDirectory : kOthersMayWriteStore;
      break;
    case PlaceFault::SharedByAll:
      form = kSharedByAll;
      break;
    case PlaceFault::OtherOwner:
      form = directory ? kOtherOwnerDirectory : kOtherOwnerStore;
      break;
  }
  return fmt::format(fmt::runtime(form), path_text(path), shell_word(path), owner, user_name(::geteuid()));
}

PlaceCheck check_store_place(const fs::path& dir, const fs::path& file) {
  PlaceCheck check;
  std::optional<std::string> group_warning;
  look_at(dir, check, group_warning);
  look_at(file, check, group_warning);
  // A place that is refused says so itself; a warning beside the refusal would only distract.
  if (group_warning && !check.refused && !check.not_owned && !g_group_warning_said.exchange(true)) {
    const std::string line = util::escape_control_characters(*group_warning);
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  return check;
}

std::expected<void, FileError> require_own_directory(const fs::path& dir) {
  const PlaceCheck check = check_store_place(dir, {});
  const auto& problem = check.refused ? check.refused : check.not_owned;
  if (!problem) return {};
  return std::unexpected(FileError{std::make_error_code(std::errc::permission_denied), problem->message()});
}

}  // namespace velto::platform
