#pragma once
// Stores the real binary cannot write, made the ways a user meets them: a read-only mount (an
// agent's sandbox), a file made immutable, a directory of another user's that this one may only
// read (a shared store), and a small disk filled up. Making each takes root; where one cannot be
// made, `why_not` says why, for the test to skip with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_velto.hpp"

namespace velto::testing {

// A directory this process cannot write, made the strongest way it can: a read-only bind mount
// of `source` at `view` as root, where a mode does not stop a write; `source` itself without
// write permission otherwise.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::filesystem::path& source, const std::filesystem::path& view) : view_(view) {
    std::filesystem::create_directories(view);
    if (::geteuid() != 0) {
      ::chmod(source.c_str(), 0500);
      chmodded_ = source;
      view_ = source;
      ready_ = true;
      return;
    }
    if (::mount(source.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_not_ = "a bind mount needs CAP_SYS_ADMIN, and as root a mode does not stop a write";
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_not_ = "the bind mount could not be made read-only";
      return;
    }
    ready_ = true;
  }
  ~ReadOnlyView() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
    if (!chmodded_.empty()) ::chmod(chmodded_.c_str(), 0700);
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  // The directory as the binary sees it.
  const std::filesystem::path& path() const { return view_; }

 private:
  std::filesystem::path view_;
  std::filesystem::path chmodded_;
  bool mounted_ = false;
  bool ready_ = false;
  std::string why_not_;
};

// A file with the immutable attribute (chattr +i) while it lives: nobody, root included, may
// write it, while its directory stays writable.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::filesystem::path& file) : file_(file) { ready_ = set(true); }
  ~ImmutableFile() {
    if (ready_) set(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool ready() const { return ready_; }
  std::string why_not() const { return "the immutable attribute needs root and a filesystem that keeps it"; }

 private:
  bool set(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path file_;
  bool ready_ = false;
};

// A tmpfs mounted over a directory while it lives, and the file that fills it.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, std::string_view size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::string(size) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string why_not() const { return "mounting a tmpfs needs root (CAP_SYS_ADMIN)"; }

  // Writes a file until the disk takes no more, to the last byte, then gives `room` bytes of it back.
  void fill(std::size_t room = 0) {
    const std::filesystem::path filler = dir_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    off_t size = 0;
    for (std::size_t chunk = block.size(); chunk >= 1;) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n > 0) {
        size += n;
      } else {
        chunk /= 2;
      }
    }
    if (room > 0) {
      ASSERT_EQ(::ftruncate(fd, size > static_cast<off_t>(room) ? size - room : 0), 0);
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// A data directory and its store shared with every local user for reading only, as root's: the
// directory 0555 and the file 0444, on a path others may walk.
inline void share_read_only(const std::filesystem::path& root, const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  for (const auto& entry : fs::directory_iterator(data))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The names of the threads of a running process, as the kernel keeps them (15 bytes at most).
inline std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

}  // namespace velto::testing
