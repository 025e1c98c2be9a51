#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/small_file.hpp"
#include "platform/standard_input.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace reading_test {

namespace fs = std::filesystem;

// Bytes that differ from place to place, so a chunk read twice or dropped shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ReadSmallFile, ReadsWholeFilesUpToTheLimitAndRefusesTheRest) {
  testing::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t max;
    bool read;
  };
  const Case cases[] = {
      {0, 10, true},        {1, 10, true},         {10, 10, true},           {11, 10, false}, {4096, 5000, true},
      {70000, 70000, true}, {70001, 70000, false}, {300000, kAnySize, true}, {5, 0, false},   {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of at most " + std::to_string(c.max));
    const fs::path file = dir.path() / ("f" + std::to_string(c.size));
    const std::string bytes = patterned(c.size);
    std::ofstream(file, std::ios::binary) << bytes;
    const auto got = read_small_file(file, c.max);
    ASSERT_EQ(got.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*got, bytes);
    } else {
      EXPECT_FALSE(got.error().not_found);
      EXPECT_TRUE(got.error().too_large);
      EXPECT_EQ(got.error().reason, "larger than " + std::to_string(c.max) + " bytes");
    }
  }
}

TEST(ReadSmallFile, AMissingFileADirectoryAndAFifoAreNotRead) {
  testing::TempDir dir;
  const auto missing = read_small_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().error, ENOENT);
  // A path through a file: the system's reason, with its number for callers that tell them apart.
  std::ofstream(dir.path() / "plain") << "x";
  const auto through = read_small_file(dir.path() / "plain" / "inside");
  ASSERT_FALSE(through);
  EXPECT_FALSE(through.error().not_found);
  EXPECT_EQ(through.error().error, ENOTDIR);

  const auto directory = read_small_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().not_found);
  EXPECT_EQ(directory.error().reason, std::error_code(EISDIR, std::system_category()).message());

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = read_small_file(fifo);  // must not wait for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().reason, "not a regular file");
  EXPECT_FALSE(pipe.error().too_large);
}

// A snapshot is refused as a whole read is, reads what the file held when it was taken whatever
// is done to the file after (a mapping of the file itself would fault where the file was cut
// short), leaves no file behind, and reads the same after giving its pages back.
TEST(FileSnapshot, KeepsTheBytesTheFileHadAndIsRefusedAsAWholeReadIs) {
  testing::TempDir dir;
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  for (const auto& [size, max] : {std::pair<std::size_t, std::size_t>{0, 10}, {10, 10}, {11, 10}}) {
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << patterned(size);
    const auto got = FileSnapshot::take(file, max, scratch);
    ASSERT_EQ(got.has_value(), size <= max) << size;
    if (got) {
      EXPECT_EQ(got->bytes(), patterned(size));
    } else {
      EXPECT_EQ(got.error().reason, "larger than 10 bytes");
    }
  }
  EXPECT_TRUE(FileSnapshot::take(dir.path() / "absent", 10, scratch).error().not_found);
  EXPECT_EQ(FileSnapshot::take(dir.path(), 10, scratch).error().error, EISDIR);

  const std::size_t size = 5u << 20;
  const fs::path file = dir.path() / "import.json";
  std::ofstream(file, std::ios::binary) << patterned(size);
  auto snapshot = FileSnapshot::take(file, kAnySize, scratch);
  ASSERT_TRUE(snapshot);
  fs::resize_file(file, 100);
  std::ofstream(file, std::ios::binary | std::ios::in) << "changed";
  const std::string expected = patterned(size);
  EXPECT_EQ(snapshot->bytes(), expected);
  snapshot->release_before(size / 2);
  snapshot->release_before(size);
  snapshot->release_before(4096);
  EXPECT_EQ(snapshot->bytes(), expected);
  EXPECT_TRUE(fs::is_empty(scratch));
}

// Standard input replaced by a pipe that a thread fills with `bytes` and closes: after a pause
// half-way when one is given, and only when the test is over when `closes` is false.
class PipedStandardInput {
 public:
  explicit PipedStandardInput(std::string bytes, std::chrono::milliseconds pause = {}, bool closes = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_end_ = fds[1];
    writer_ = std::thread([this, pause, closes, bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const std::size_t part = pause.count() > 0 && done < bytes.size() / 2 ? bytes.size() / 2 : bytes.size();
        const ssize_t n = ::write(write_end_, bytes.data() + done, part - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        if (done == bytes.size() / 2) std::this_thread::sleep_for(pause);
      }
      if (closes) ::close(std::exchange(write_end_, -1));
    });
  }
  ~PipedStandardInput() {
    writer_.join();
    if (write_end_ >= 0) ::close(write_end_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
  int write_end_ = -1;
  std::thread writer_;
};

TEST(ReadStandardInput, KeepsTheCapAndReadsTheRestAway) {
  struct Case {
    std::size_t size;
    std::size_t cap;
  };
  // Around the cap, and across the pipe's 64 KiB and the reads' growing sizes.
  const Case cases[] = {{0, 100},     {100, 100},   {101, 100},        {5, 0},           {0, 0},
                        {4096, 4096}, {4097, 4096}, {200000, 1 << 20}, {300000, 150000}, {150000, 150000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " with a cap of " + std::to_string(c.cap));
    const std::string bytes = patterned(c.size);
    std::expected<CappedInput, std::error_code> got;
    {
      PipedStandardInput input(bytes);
      got = read_standard_input(c.cap);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->over_cap, c.size > c.cap);
    EXPECT_EQ(got->bytes, bytes.substr(0, c.cap));
  }
}

// A deadline bounds only an input that stays open: one that pauses and then ends is read whole,
// one left open ends at the deadline, also while the rest past the cap is being read away.
TEST(ReadStandardInput, ADeadlineEndsOnlyAnInputLeftOpen) {
  using namespace std::chrono_literals;
  const std::string bytes = patterned(100000);
  {
    PipedStandardInput input(bytes, 300ms);
    const auto got = read_standard_input(1 << 20, std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes, bytes);
  }
  for (const std::size_t cap : {std::size_t{1} << 20, std::size_t{1000}}) {
    SCOPED_TRACE("a cap of " + std::to_string(cap));
    PipedStandardInput input(bytes, {}, false);
    const auto started = std::chrono::steady_clock::now();
    const auto got = read_standard_input(cap, started + 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::errc::timed_out);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
  {
    PipedStandardInput input(bytes, {}, false);
    const auto started = std::chrono::steady_clock::now();
    discard_standard_input(started + 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

}  // namespace reading_test
}  // namespace velto::platform
