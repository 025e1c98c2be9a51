#pragma once
// Files and paths: the atomic replace every configuration writer uses, the home directory,
// and the small path helpers the layers above share.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velto::platform {

// A filesystem failure: its kind as an error code and the text shown to the user.
struct FileError {
  std::error_code code;
  std::string message;
};

enum class FilePermissions {
  // A replaced file keeps its permission bits; a new file is owner-only (0600).
  KeepExisting,
  // Always owner-only, for files that hold secrets.
  OwnerOnly,
};

// Replaces the whole content of `path` so that a reader sees the old file or the new one,
// never a partial one. A symbolic link of this user's to a file has its target replaced and stays
// a link; a link another user owns is refused and nothing is written through it, since whoever
// may plant a link in a shared directory would otherwise choose which of this user's files the
// write replaces.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     FilePermissions permissions = FilePermissions::KeepExisting);

// write_file_atomically for content that comes in pieces: written to the temporary file beside
// the target as it comes, and put in the target's place whole by commit(). Dropped, the
// temporary file removed, when destroyed before its commit or after a failure.
class ReplacementFile {
 public:
  // Every check write_file_atomically makes before its first byte, and the temporary file.
  static std::expected<ReplacementFile, FileError> create(const std::filesystem::path& path,
                                                          FilePermissions permissions = FilePermissions::KeepExisting);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  std::expected<void, FileError> write(std::string_view bytes);
  // Flushes the new content to the disk and moves it over the target; after a failure the target
  // is as it was.
  std::expected<void, FileError> commit();
  // The file replaced: the path, or the target of this user's link at it.
  const std::filesystem::path& target() const { return target_; }

 private:
  ReplacementFile() = default;
  void discard();

  std::filesystem::path target_;
  std::filesystem::path parent_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  int existing_mode_ = -1;  // the replaced file's permission bits, -1 for none
  FilePermissions permissions_ = FilePermissions::KeepExisting;
};

// A directory held open. What is named through it lands in this very directory, whatever its
// path comes to name meanwhile, so a folder swapped for a link half-way is never written through.
class Directory {
 public:
  // The directory at `path`, created with its missing ancestors when `create` is set. Links on
  // the way are followed: the path is the one the user named.
  static std::expected<Directory, FileError> open(const std::filesystem::path& path, bool create);
  // The directory `name` inside this one, created when missing and `create` is set (mode 0777
  // less the umask, as mkdir makes folders). A symbolic link there is refused, never followed.
  std::expected<Directory, FileError> child(std::string_view name, bool create = true) const;
  // The directory open for reading as `fd`, which the result owns from now on, known by `path`.
  static Directory adopt(int fd, std::filesystem::path path) { return Directory(fd, std::move(path)); }

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Directory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class EntryKind { Missing, File, Directory, Link, Other };

// What `name` inside the directory is, links not followed; Missing also when it cannot be looked at.
EntryKind entry_kind(const Directory& dir, std::string_view name);
// The text of the symbolic link `name` inside the directory; empty when it cannot be read.
std::string link_text(const Directory& dir, std::string_view name);

struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};
// The entries of the directory ("." and ".." left out), in the order the system gives them.
std::expected<std::vector<DirectoryEntry>, FileError> list_directory(const Directory& dir);

// The whole content of the regular file `name` inside the directory, when it is one (a link is
// not followed) of at most `max_bytes`; nothing otherwise, or when it cannot be read.
std::optional<std::string> read_file_in(const Directory& dir, std::string_view name, std::size_t max_bytes);

// A failure of one file of a ReplacementBatch.
struct BatchFailure {
  std::filesystem::path path;
  FileError error;
};

// Files replaced as one group, for writers of many files at once (a vault of thousands of
// notes): each is written to its temporary name beside it when added, and commit() puts them all
// in place after one flush of their filesystem, then makes the renames durable with one flush of
// each directory. Two flushes for the group rather than two for every file; as with
// write_file_atomically, a crash leaves each file its old bytes or its new ones. What is still
// unrenamed when the batch is destroyed is removed.
class ReplacementBatch {
 public:
  // `each_at_once`: every file is put in place and made durable as it is added, with two flushes
  // of its own, as write_file_atomically does; commit() then has nothing left to do.
  explicit ReplacementBatch(bool each_at_once = false) : each_at_once_(each_at_once) {}
  ReplacementBatch(const ReplacementBatch&) = delete;
  ReplacementBatch& operator=(const ReplacementBatch&) = delete;
  ~ReplacementBatch();

  // Writes the new content of `name` inside `dir` (a link there is replaced, not followed; a
  // replaced file lends its permission bits, a new one is owner-only).
  std::expected<void, BatchFailure> add(const Directory& dir, std::string_view name, std::string_view bytes);
  // The files added so far in place, in the order they were added; the first that cannot be
  // renamed ends it, those before it staying in place.
  std::expected<void, BatchFailure> commit();
  std::size_t size() const { return pending_.size(); }

 private:
  struct Folder {
    int fd = -1;  // a duplicate of the caller's, owned here
    std::filesystem::path path;
    dev_t device = 0;
  };
  struct Pending {
    std::size_t folder = 0;
    std::string temporary;
    std::string name;
  };
  std::expected<std::size_t, FileError> folder_of(const Directory& dir);
  void remove_pending();

  bool each_at_once_ = false;
  std::vector<Folder> folders_;
  std::vector<Pending> pending_;
};

// Removes from `dir` what write_file_atomically left behind in runs killed before their rename:
// regular files named exactly as it names its temporary files ("." name ".tmp." pid "." count)
// for a file name `ours` accepts, whose writer's pid no longer runs. A live run's file, and
// every name of another shape, stays. Best effort; the number removed.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& dir,
                                         const std::function<bool(std::string_view file_name)>& ours);
// The same for the temporary files of `file` alone, found where write_file_atomically puts them
// (beside a link's target).
std::size_t remove_abandoned_temporaries_of(const std::filesystem::path& file);
// The same inside a directory held open.
std::size_t remove_abandoned_temporaries(const Directory& dir,
                                         const std::function<bool(std::string_view file_name)>& ours);
// The names of those files inside a directory held open, removing none, for a caller that
// says what it removes.
std::vector<std::string> abandoned_temporaries(const Directory& dir,
                                               const std::function<bool(std::string_view file_name)>& ours);

// Creates `dir` when missing, with every missing ancestor, each owner-only (0700) whatever the
// umask. An existing directory keeps its mode.
std::expected<void, FileError> create_private_directory(const std::filesystem::path& dir);

// Why the missing directory `dir` cannot be made by this user: the nearest directory above it that
// exists, and the system's reason (no right to write there, a read-only filesystem). None when
// `dir` is there, or nothing stands in the way of making it.
struct UnmakeableDirectory {
  std::filesystem::path above;
  std::error_code reason;
};
std::optional<UnmakeableDirectory> unmakeable_directory(const std::filesystem::path& dir);

// Creates an empty owner-only (0600) file when nothing is at `path`, whatever the umask: true
// when this call created it, false when something was already there (left as it was).
std::expected<bool, FileError> create_private_file(const std::filesystem::path& path);

// Flushes the file's data to the disk.
std::expected<void, FileError> sync_file(const std::filesystem::path& path);

// Flushes a directory to the disk, so that a file just created or renamed in it survives a
// power loss under its new name.
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// Whether `bytes` more bytes fit on the filesystem holding `dir`, found by reserving them in a
// file of its own there (".velto-room.<pid>"), which is removed at once. A full disk is false; any
// other failure is the error.
std::expected<bool, FileError> has_room_for(const std::filesystem::path& dir, std::uintmax_t bytes);

// HOME, USERPROFILE, HOMEDRIVE+HOMEPATH, then the account's home from the user database.
std::expected<std::filesystem::path, FileError> home_dir();

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The directory holding `file`; empty when the path has none.
std::filesystem::path parent_dir(const std::filesystem::path& file);

}  // namespace velto::platform
