#pragma once
// The way to a path, taken one name at a time as the kernel takes it, with each step looked at:
// every directory a name is looked up in, and every symbolic link on the way, read without
// following it. Whoever may rename an entry of one of those directories, or owns one of those
// links, decides what the path names. A link is followed only when it is this user's or root's;
// another user could point theirs somewhere else between two looks, so the walk stops before it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_facts.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace velto::platform {

// A directory or file on the way, by the path it was reached at (every link before it followed).
struct WalkedEntry {
  std::filesystem::path path;
  FileFacts facts;
};

struct WalkedLink {
  std::filesystem::path path;
  std::uint32_t owner = 0;
};

enum class WalkEnd : std::uint8_t {
  // The whole path names something: `last`.
  Reached,
  // A name on the way does not exist; nothing below it can be looked at yet.
  Missing,
  // Stopped before following a link another user owns: `foreign_link`.
  ForeignLink,
  // A name could not be looked up or passed: no right to search, not a directory, too many links.
  Blocked,
};

struct PathWalk {
  WalkEnd end = WalkEnd::Reached;
  // The system's error number where the walk ended early.
  int error = 0;
  // Each directory a name was looked up in, once each, in the order first met.
  std::vector<WalkedEntry> searched;
  // Each link followed, in order.
  std::vector<WalkedLink> links;
  std::optional<WalkedLink> foreign_link;
  // What the whole path names, a link at its end followed when `follow_last` was set.
  std::optional<WalkedEntry> last;
  // The directory the last name was looked up in, held open (O_PATH), and that name, for opening
  // what was looked at without going by the path again. Empty when the walk ended early or the
  // path is the root.
  Fd last_parent;
  std::string last_name;
  // `last` itself held open (O_PATH) when it is a directory.
  Fd last_directory;
};

// Walks `path` (made absolute from the working directory when relative) from the root.
PathWalk walk_path(const std::filesystem::path& path, bool follow_last = true);

// The error a walk that stopped before another user's link gives, naming the link.
FileError foreign_link_error(const WalkedLink& link);

// The directory at `path`, reached by walk_path: a link of another user's on the way is refused,
// naming it, and nothing else of the path is taken on trust. A link at its end is followed like
// the rest (it is the path the user named) only when this user's or root's.
std::expected<Directory, FileError> open_walked_directory(const std::filesystem::path& path);

}  // namespace velto::platform
