/*
 * Resolves a path by hand: a queue holds the names still to look up, and a stack holds an open
 * descriptor for each directory from the root down to the current one. Each name is examined
 * relative to the top descriptor, then pushed as a directory, replaced by its link target's names,
 * or recorded as the end. The result collects directories and links along the way and keeps
 * descriptors open, so a caller can act on what was examined without resolving the path again.
 * Opening a directory for use builds on that walk and turns its early ends into errors.
 */
#include "platform/path_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include "platform/accounts.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// The names of a path, in order, the root and empty names left out.
void push_names(std::deque<std::string>& names, const fs::path& path) {
  // Gathered first and inserted as a block, since pushing one by one at the front would reverse
  // them. A link target "a/b" met with "c" still queued gives a, b, c.
  std::deque<std::string> found;
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.native();
    if (!name.empty()) found.push_back(std::move(name));
  }
  names.insert(names.begin(), found.begin(), found.end());
}

struct Step {
  Fd fd;
  fs::path path;
};

// readlinkat cuts a long target silently, so a completely filled buffer counts as possibly cut and
// is doubled. A hint of 0, as links in /proc report, tries 65, 130, 260 and 520 bytes before
// giving up.
std::optional<std::string> read_link_at(int dir, const std::string& name, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
  return std::nullopt;
}

}  // namespace

PathWalk walk_path(const fs::path& given, bool follow_last) {
  PathWalk walk;
  std::error_code ec;
  const fs::path path = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) {
    walk.end = WalkEnd::Blocked;
    walk.error = ec.value();
    return walk;
  }
  const uid_t me = current_user();
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;

  // The directories from the root to where the walk stands; ".." goes back one.
  std::vector<Step> stack;
  // Also used midway: an absolute link target drops the whole stack and starts again from the
  // root.
  const auto open_root = [&]() -> bool {
    stack.clear();
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    stack.push_back(Step{std::move(root), fs::path("/")});
    return true;
  };
  // Moves the walk out, so the caller must return its result at once.
  const auto stop = [&walk](WalkEnd end, int error) {
    walk.end = end;
    walk.error = error;
    return std::move(walk);
  };
  if (!open_root()) return stop(WalkEnd::Blocked, errno);

  std::deque<std::string> names;
  push_names(names, path);
  int hops = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // The root stays, so "/.." is "/". Links are already replaced by their targets here: with
      // /a/l pointing to /x/y, "/a/l/.." ends at /x, not /a.
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Step& here = stack.back();
    struct stat dir_st {};
    if (::fstat(here.fd.get(), &dir_st) != 0) return stop(WalkEnd::Blocked, errno);
    const FileFacts dir_facts = facts_from_stat(dir_st);
    // Device and inode identify a directory, so one met again by another route keeps its first
    // path.
    if (seen.insert({dir_facts.device, dir_facts.inode}).second) walk.searched.push_back({here.path, dir_facts});

    const fs::path at = here.path / name;
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      return stop(err == ENOENT ? WalkEnd::Missing : WalkEnd::Blocked, err);
    }
    const bool final_name = names.empty();
    // A link in the middle is followed whatever `follow_last` says; with it unset, a link at the
    // end is itself reported as `last`.
    if (S_ISLNK(st.st_mode) && (follow_last || !final_name)) {
      if (st.st_uid != me && st.st_uid != 0) {
        walk.foreign_link = WalkedLink{at, static_cast<std::uint32_t>(st.st_uid)};
        return stop(WalkEnd::ForeignLink, 0);
      }
      // Forty links pass and the next gives ELOOP, which also ends links that point at each other.
      if (++hops > kMaxLinkHops) return stop(WalkEnd::Blocked, ELOOP);
      const auto target = read_link_at(here.fd.get(), name, static_cast<std::size_t>(st.st_size));
      if (!target) return stop(WalkEnd::Blocked, errno);
      walk.links.push_back(WalkedLink{at, static_cast<std::uint32_t>(st.st_uid)});
      const fs::path to(*target);
      push_names(names, to);
      // A relative target continues from the directory holding the link, so the stack stays. After
      // a restart `here` refers to a destroyed step and must not be used.
      if (to.is_absolute() && !open_root()) return stop(WalkEnd::Blocked, errno);
      continue;
    }
    if (final_name) {
      walk.last = WalkedEntry{at, facts_from_stat(st)};
      if (S_ISDIR(st.st_mode)) {
        // If this open fails, the walk still ends as Reached, with `last_directory` empty.
        Fd self(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        // What is held is what was looked at; one swapped in between is looked at as it is.
        if (self && ::fstat(self.get(), &held) == 0) walk.last->facts = facts_from_stat(held);
        walk.last_directory = std::move(self);
      }
      walk.last_name = name;
      walk.last_parent = std::move(stack.back().fd);
      return stop(WalkEnd::Reached, 0);
    }
    if (!S_ISDIR(st.st_mode)) return stop(WalkEnd::Blocked, ENOTDIR);
    // O_PATH needs no read right on the directory. With O_DIRECTORY and O_NOFOLLOW, a link swapped
    // in since the lookup fails the open instead of being followed.
    Fd next(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      return stop(err == ENOENT ? WalkEnd::Missing : WalkEnd::Blocked, err);
    }
    stack.push_back(Step{std::move(next), at});
  }
  // The path ended at a directory on the stack ("/", or a last name of "." or "..").
  struct stat st {};
  if (::fstat(stack.back().fd.get(), &st) != 0) return stop(WalkEnd::Blocked, errno);
  // No name was looked up for this end, so `last_parent` and `last_name` stay empty.
  walk.last = WalkedEntry{stack.back().path, facts_from_stat(st)};
  walk.last_directory = std::move(stack.back().fd);
  return stop(WalkEnd::Reached, 0);
}

FileError foreign_link_error(const WalkedLink& link) {
  return FileError{std::make_error_code(std::errc::operation_not_permitted),
                   path_text(link.path) + " is a symbolic link that belongs to " + user_name(link.owner) +
                       ", another user, who could point it anywhere; velto does not follow it"};
}

std::expected<Directory, FileError> open_walked_directory(const fs::path& path) {
  PathWalk walk = walk_path(path.empty() ? fs::path(".") : path);
  // Tested first because this end carries error 0, which would read as success below.
  if (walk.end == WalkEnd::ForeignLink) return std::unexpected(foreign_link_error(*walk.foreign_link));
  if (walk.end != WalkEnd::Reached) {
    const std::error_code ec(walk.error, std::generic_category());
    return std::unexpected(FileError{ec, ec.message()});
  }
  if (!walk.last_directory) {
    const std::error_code ec(ENOTDIR, std::generic_category());
    return std::unexpected(FileError{ec, ec.message()});
  }
  // Readable, for listing and for the *at calls of whoever holds it.
  const int fd = ::openat(walk.last_directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(FileError{ec, ec.message()});
  }
  // Carries the path as the caller gave it, not the one the walk arrived at.
  return Directory::adopt(fd, path);
}

}  // namespace velto::platform
