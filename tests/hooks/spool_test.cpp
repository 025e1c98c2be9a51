/*
 * Exercises the on-disk queue of captures from file name to stored text: naming, encoding,
 * listing, ageing, pruning and writing. Tests of listing, ageing and pruning lay files out by hand
 * with touch, so that names and times are exact, while the SpoolWrite tests go through
 * append_to_spool and inspect what it left on disk. Tests that touch the disk work in a TempDir of
 * their own, so no files carry over between them. Times are Unix milliseconds, fixed where the
 * tested function takes the time as an argument and taken from the real clock where it reads the
 * clock itself.
 */
#include "hooks/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/clock.hpp"
#include "platform/process_id.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::hooks {
namespace spool_test {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// Parents are created first because an ofstream does not make directories. The default text lacks
// the members of a real entry, so it suits only tests that go by file names.
void touch(const fs::path& path, const std::string& text = "{}") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

using testing::read_file;

// Lists every name, including temporary and claimed ones, so leftovers show up in a comparison.
// Sorting is needed because directory iteration has no defined order.
std::vector<std::string> spool_entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "{time}-{pid}-{seq}.json" split into its three numbers; empty when the name has another form.
std::vector<std::string> split_name(const std::string& name) {
  // The length check comes first because size() - 5 is unsigned: a four-byte name would wrap round
  // and make substr throw.
  if (name.size() < 5 || name.substr(name.size() - 5) != ".json") return {};
  std::vector<std::string> parts;
  std::string part;
  for (char c : name.substr(0, name.size() - 5)) {
    if (c == '-') {
      parts.push_back(part);
      part.clear();
    } else if (c >= '0' && c <= '9') {
      part += c;
    } else {
      return {};
    }
  }
  // The last number has no dash after it, so it is stored here. The count of parts is not checked,
  // which is why callers assert that there are three.
  parts.push_back(part);
  return parts;
}

// The content holds a line break and double quotes on purpose, so that each test using it also
// covers JSON escaping.
SpoolCapture sample_capture() { return {"sess-1", "## Key Learnings\n- use \"quotes\"", "velto", "Explore"}; }

TEST(SpoolPaths, SpoolDirAndDataDirOfDatabase) {
  EXPECT_EQ(spool_dir("/data/.velto"), fs::path("/data/.velto/hooks/spool"));
  EXPECT_EQ(data_dir_of_database("/data/.velto/velto.db"), fs::path("/data/.velto"));
  // A bare file name has an empty parent path; the expected answer is the current directory, not
  // an empty path.
  EXPECT_EQ(data_dir_of_database("velto.db"), fs::path("."));
}

TEST(SpoolNames, PendingNameIsZeroPaddedAndWidthsAreMinimums) {
  // The widths are 13 digits for the time, 10 for the process id and 6 for the sequence number.
  EXPECT_EQ(spool_file_name(1765689600000, 4242, 7), "1765689600000-0000004242-000007.json");
  EXPECT_EQ(spool_file_name(0, 0, 0), "0000000000000-0000000000-000000.json");
  // A 14-digit time and an 8-digit sequence number are written in full: padding only ever widens a
  // field, it never cuts digits off.
  EXPECT_EQ(spool_file_name(12345678901234, 4294967295u, 12345678), "12345678901234-4294967295-12345678.json");
  // Byte order of names is queuing order.
  EXPECT_LT(spool_file_name(999, 9, 9), spool_file_name(1000, 0, 0));
}

TEST(SpoolNames, TimeFromName) {
  // The time is whatever stands before the first dash, and the rest of the name does not matter. A
  // leading plus is accepted, but "-5-a.json" has nothing before its first dash, "12.json" has no
  // dash at all, and twenty nines do not fit in 64 signed bits, so these give no time.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1765689600000-0000004242-000007.json", 1765689600000},
      {"1765689600000-0000004242-000007.json.tmp", 1765689600000},
      {"1765689600000-0000004242-000007.json.claim", 1765689600000},
      {"1765689600000-0000004242-000007.json.claimed-77", 1765689600000},
      {"+5-a.json", 5},
      {"abc-1.json", std::nullopt},
      {"-5-a.json", std::nullopt},
      {"12.json", std::nullopt},
      {"+-1.json", std::nullopt},
      {"99999999999999999999-1.json", std::nullopt},
      {"9223372036854775807-1.json", INT64_MAX},
      {"notes.txt", std::nullopt},
      {"\xff\xfe-1.json", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    // The directory in front shows that only the last path component is read.
    EXPECT_EQ(spool_file_time(fs::path("/spool") / name), expected) << name;
  }
  // A root path has no file name part, which must give no time and not a failure.
  EXPECT_EQ(spool_file_time("/"), std::nullopt);
}

TEST(SpoolEntry, CompactJsonInFixedMemberOrder) {
  const std::string text = spool_entry_text("SubagentStop", "2026-01-02T03:04:05+00:00", sample_capture(), "/w/p");
  // The whole text is compared, so a changed member order or an added blank fails here. The line
  // break in the content becomes the two characters \n, which keeps an entry on one line.
  EXPECT_EQ(text,
            "{\"event\":\"SubagentStop\",\"at\":\"2026-01-02T03:04:05+00:00\",\"session_id\":\"sess-1\","
            "\"project\":\"velto\",\"directory\":\"/w/p\",\"content\":\"## Key Learnings\\n- use \\\"quotes\\\"\","
            "\"source\":\"Explore\"}");
}

TEST(SpoolEntry, InvalidUtf8IsWrittenAsReplacementCharacter) {
  SpoolCapture capture = sample_capture();
  // A lone 0xE9 byte starts a UTF-8 sequence that never completes. It must come out as U+FFFD, the
  // bytes EF BF BD, because a strict JSON dump would throw and the capture would be lost.
  capture.content = "caf\xe9";
  const auto parsed = nlohmann::json::parse(spool_entry_text("SubagentStop", "t", capture, "d"));
  EXPECT_EQ(parsed["content"], "caf\xef\xbf\xbd");
}

TEST(SpoolEntry, ReadsBackWhatWasWritten) {
  const SpoolCapture capture = sample_capture();
  const auto entry = parse_spool_entry(spool_entry_text("SubagentStop", "2026-01-02T03:04:05+00:00", capture, "/w"));
  // Must be an ASSERT: the lines below dereference the entry.
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->event, "SubagentStop");
  EXPECT_EQ(entry->at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(entry->session_id, capture.session_id);
  EXPECT_EQ(entry->project, capture.project);
  EXPECT_EQ(entry->directory, "/w");
  EXPECT_EQ(entry->content, capture.content);
  EXPECT_EQ(entry->source, capture.source);
}

TEST(SpoolEntry, AcceptedAndRefusedForms) {
  // The array form carries the same seven strings by position, in the member order of the object
  // form, with the source last.
  const std::string seven = R"("e","t","s","p","d","c","src")";
  const std::string object = R"("event":"e","at":"t","session_id":"s","project":"p","directory":"d","content":"c")";
  // Unknown members are ignored whatever their type, and blanks around the value are fine. The
  // seven known members must each be present once and be strings, and an array must have exactly
  // seven elements.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[" + seven + "]", true},
      {" \n{" + object + R"(,"source":"src","extra":[1,{"x":null}]})" + "\n", true},
      {"{" + object + "}", false},                               // a member missing
      {"{" + object + R"(,"source":5})", false},                 // a member that is not a string
      {"{" + object + R"(,"source":"a","source":"b"})", false},  // a member given twice
      {"[" + seven + R"(,"x"])", false},                         // an eighth element
      {R"(["e","t","s","p","d","c"])", false},                   // six elements
      {"{" + object + R"(,"source":"src"} {})", false},          // something after the value
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto entry = parse_spool_entry(text);
    EXPECT_EQ(entry.has_value(), ok) << text;
    // EXPECT_EQ does not stop the test, so the entry is checked again before it is dereferenced.
    if (ok && entry) {
      EXPECT_EQ(entry->source, "src") << text;
    }
  }
}

TEST(SpoolListing, OnlyPendingJsonNamesInByteOrder) {
  TempDir tmp;
  const fs::path dir = tmp / "spool";
  // Created in the opposite of the expected order, so the result does not merely echo creation
  // order.
  touch(dir / "0000000000002-0000000001-000000.json");
  touch(dir / "0000000000001-0000000009-000005.json");
  touch(dir / "0000000000001-0000000009-000004.json.tmp");
  touch(dir / "0000000000001-0000000009-000003.json.claim");
  touch(dir / "0000000000001-0000000009-000003.json.claimed-12");
  touch(dir / "notes.txt");
  // Ends in .json but is not valid UTF-8, and is expected to be left out of the listing.
  touch(dir / "\xff.json");

  const auto files = list_spool_files(dir);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].filename(), "0000000000001-0000000009-000005.json");
  EXPECT_EQ((*files)[1].filename(), "0000000000002-0000000001-000000.json");
}

TEST(SpoolListing, MissingDirectoryIsEmptyAndSilent) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  const auto files = list_spool_files(tmp / "nope");
  const auto backlog = spool_backlog(tmp / "nope");
  // Fetching the text also ends the capture, so it is done before any ASSERT could leave the test
  // early with stderr still redirected.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(backlog->waiting, 0u);
  EXPECT_EQ(backlog->oldest, std::nullopt);
}

TEST(SpoolListing, UnreadableDirectoryIsAnErrorOrAWarning) {
  TempDir tmp;
  // A plain file where the directory should be cannot be listed, even as root.
  touch(tmp / "spool", "x");
  const auto files = list_spool_files(tmp / "spool");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), std::errc::not_a_directory);
  // The backlog passes the failure on instead of reporting zero waiting files, which would look
  // like an empty spool.
  EXPECT_FALSE(spool_backlog(tmp / "spool").has_value());

  EXPECT_EQ(unreadable_spool_warning(tmp / "spool", files.error()),
            "the capture spool " + (tmp / "spool").string() + " could not be read, so nothing was replayed from it: " +
                std::make_error_code(std::errc::not_a_directory).message());
}

TEST(SpoolPrune, SevenDaysExactlyIsKeptOneMillisecondMoreIsDeleted) {
  TempDir tmp;
  const fs::path dir = tmp / "spool";
  // A fixed time, handed to prune_old_hook_files, makes the one-millisecond boundary exact
  // whatever the real clock says.
  const std::int64_t now = 2'000'000'000'000;
  const auto name = [](std::int64_t at, const char* suffix) { return spool_file_name(at, 1, 0) + suffix; };
  touch(dir / name(now - kSpoolMaxAgeMs, ""));
  touch(dir / name(now - kSpoolMaxAgeMs - 1, ""));
  // Claimed and temporary files carry the time in their names too, so they expire by the same rule
  // as pending ones.
  touch(dir / name(now - kSpoolMaxAgeMs - 1, ".claim"));
  touch(dir / name(now - kSpoolMaxAgeMs - 1, ".claimed-5"));
  touch(dir / name(now - kSpoolMaxAgeMs - 1, ".tmp"));
  // A name one minute ahead has a negative age and must survive.
  touch(dir / name(now + 60'000, ""));

  // Foreign names are judged by their modified time.
  touch(dir / "fresh.txt");
  touch(dir / "stale.txt");
  // last_write_time takes file_clock times, whose epoch differs from the Unix one, so the
  // milliseconds are converted. The extra 1000 ms puts the file a full second past the limit.
  const auto old = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now - kSpoolMaxAgeMs - 1000)));
  fs::last_write_time(dir / "stale.txt", old);
  // The pretended present lies in 2033, so a file created just now would look years old. Setting
  // its time gives fresh.txt an age of one second.
  const auto recent = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now - 1000)));
  fs::last_write_time(dir / "fresh.txt", recent);

  prune_old_hook_files(dir, now);
  // Digits sort before letters in byte order, so the two numbered names come first.
  EXPECT_EQ(spool_entry_names(dir),
            (std::vector<std::string>{name(now - kSpoolMaxAgeMs, ""), name(now + 60'000, ""), "fresh.txt"}));
}

TEST(SpoolPrune, MissingDirectoryIsLeftAlone) {
  TempDir tmp;
  prune_old_hook_files(tmp / "nope", 0);
  // Pruning must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "nope"));
}

TEST(SpoolBacklogTest, CountsPendingFilesAndAgeOfOldest) {
  TempDir tmp;
  const fs::path dir = tmp / "spool";
  const std::int64_t now = platform::unix_millis_now();
  touch(dir / spool_file_name(now - 90'000, 1, 0));
  touch(dir / spool_file_name(now - 30'000, 1, 1));
  // The oldest file of all, but already claimed: it must neither be counted nor set the age of the
  // oldest.
  touch(dir / (spool_file_name(now - 500'000, 1, 2) + ".claimed-3"));

  const auto backlog = spool_backlog(dir);
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(backlog->waiting, 2u);
  ASSERT_TRUE(backlog->oldest.has_value());
  EXPECT_GE(backlog->oldest->count(), 90'000);
  // spool_backlog reads the clock later than this test did, so the age is at least 90 s. The upper
  // bound leaves ten seconds for a slow machine.
  EXPECT_LT(backlog->oldest->count(), 100'000);
  // Anything from 90 to 99 seconds is cut down to one whole minute, so the text is stable within
  // the range above.
  EXPECT_EQ(format_age(static_cast<std::uint64_t>(backlog->oldest->count() / 1000)), "1m");
}

TEST(SpoolBacklogTest, NamesWithoutTimeAndFutureTimes) {
  TempDir tmp;
  const fs::path dir = tmp / "spool";
  touch(dir / "capture-a.json");
  touch(dir / "capture-b.json");
  auto backlog = spool_backlog(dir);
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(backlog->waiting, 2u);
  // Both files are waiting, yet neither name yields a time, so there is no oldest age to give.
  EXPECT_EQ(backlog->oldest, std::nullopt);

  // A name from the future (a clock set back) counts as age 0, never negative.
  touch(dir / spool_file_name(platform::unix_millis_now() + 3'600'000, 1, 0));
  backlog = spool_backlog(dir);
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(backlog->waiting, 3u);
  // One name with a usable time is enough to replace the missing age with a value.
  EXPECT_EQ(backlog->oldest, std::chrono::milliseconds(0));
}

TEST(SpoolAge, FormatAgeUnits) {
  // The largest unit that fits is used and the remainder dropped: 86399 s is 23h, one second more
  // is 1d. Days are the last unit, so the largest input still prints as days.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s"},    {59, "59s"},    {60, "1m"},    {3599, "59m"},  {3600, "1h"},
      {7200, "2h"}, {86399, "23h"}, {86400, "1d"}, {172800, "2d"}, {UINT64_MAX, "213503982334601d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_age(seconds), text) << seconds;
}

TEST(SpoolWrite, WritesOnePendingFileAndCreatesTheDirectory) {
  TempDir tmp;
  // The two readings bracket both writes, so the times in the file names must fall between them.
  const std::int64_t before = platform::unix_millis_now();
  ASSERT_TRUE(append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w/p").has_value());
  ASSERT_TRUE(append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w/p").has_value());
  const std::int64_t after = platform::unix_millis_now();
  // A data directory first made by the spool is the owner's alone.
  const fs::path fresh = tmp.path() / "new-data";
  ASSERT_TRUE(append_to_spool(fresh, "SubagentStop", sample_capture(), "/w/p").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, where 0700 gives group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path dir = spool_dir(tmp.path());
  const auto names = spool_entry_names(dir);
  ASSERT_EQ(names.size(), 2u);  // no temporary file left behind
  const auto first = split_name(names[0]);
  const auto second = split_name(names[1]);
  ASSERT_EQ(first.size(), 3u) << names[0];
  ASSERT_EQ(second.size(), 3u) << names[1];
  EXPECT_EQ(first[0].size(), 13u);
  EXPECT_EQ(first[1].size(), 10u);
  EXPECT_EQ(first[2].size(), 6u);
  EXPECT_GE(std::stoll(first[0]), before);
  EXPECT_LE(std::stoll(second[0]), after);
  EXPECT_EQ(std::stoul(first[1]), platform::current_process_id());
  // Compared with the first number and not with a constant, so the test holds wherever the
  // process's sequence stands when it starts.
  EXPECT_EQ(std::stoull(second[2]), std::stoull(first[2]) + 1);

  const std::string text = read_file(dir / names[0]);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // ordered_json keeps members as they stand in the text; the plain json type would sort them and
  // hide a wrong order.
  const auto entry = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "at", "session_id", "project", "directory", "content", "source"}));
  EXPECT_EQ(entry["event"], "SubagentStop");
  EXPECT_EQ(entry["content"], sample_capture().content);
  const std::string at = entry["at"].get<std::string>();
  // 25 is the length of "2026-01-02T03:04:05+00:00". A longer text is allowed, so the offset is
  // looked for from the end.
  ASSERT_GE(at.size(), 25u);
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00");
  const auto backlog = spool_backlog(dir);
  ASSERT_TRUE(backlog.has_value());
  EXPECT_EQ(backlog->waiting, 2u);
}

TEST(SpoolWrite, PrivateSectionsAreRedactedAndTheRestKept) {
  TempDir tmp;
  SpoolCapture capture = sample_capture();
  capture.content = "keep this <private>api key 123</private> and this";
  ASSERT_TRUE(append_to_spool(tmp.path(), "SubagentStop", capture, "/w/p").has_value());
  const auto files = list_spool_files(spool_dir(tmp.path()));
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  // Read back from the file itself, to show that the private text never reached the finished entry
  // on disk.
  const auto entry = parse_spool_entry(read_file(files->front()));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->content.find("api key"), std::string::npos);
  EXPECT_NE(entry->content.find("[REDACTED]"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(entry->content.rfind("keep this ", 0), 0u);
  EXPECT_EQ(entry->session_id, capture.session_id);
  EXPECT_EQ(entry->project, capture.project);
  EXPECT_EQ(entry->source, capture.source);
  EXPECT_EQ(entry->directory, "/w/p");
}

TEST(SpoolWrite, KeepsOnlyTheNewestThousandPendingFiles) {
  TempDir tmp;
  const fs::path dir = spool_dir(tmp.path());
  const std::int64_t now = platform::unix_millis_now();
  // Fills the spool exactly to its cap. All files share one time and process id, so the sequence
  // number alone orders them and number 0 is the oldest.
  for (std::uint64_t i = 0; i < kMaxSpoolFiles; ++i) touch(dir / spool_file_name(now - 60'000, 1, i));
  // These three are neither counted towards the cap nor deleted to make room, since another
  // process may be working on them.
  touch(dir / (spool_file_name(now - 60'000, 1, 5000) + ".tmp"));
  touch(dir / (spool_file_name(now - 60'000, 1, 5001) + ".claim"));
  touch(dir / (spool_file_name(now - 60'000, 1, 5002) + ".claimed-9"));

  ASSERT_TRUE(append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w").has_value());
  const auto files = list_spool_files(dir);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->size(), kMaxSpoolFiles);
  // The append makes one file too many, and only the first name in byte order goes; number 1
  // stays.
  EXPECT_FALSE(fs::exists(dir / spool_file_name(now - 60'000, 1, 0)));
  EXPECT_TRUE(fs::exists(dir / spool_file_name(now - 60'000, 1, 1)));
  EXPECT_TRUE(fs::exists(dir / (spool_file_name(now - 60'000, 1, 5000) + ".tmp")));
  EXPECT_TRUE(fs::exists(dir / (spool_file_name(now - 60'000, 1, 5001) + ".claim")));
  EXPECT_TRUE(fs::exists(dir / (spool_file_name(now - 60'000, 1, 5002) + ".claimed-9")));
}

TEST(SpoolWrite, ConcurrentAppendsNeverShareAName) {
  TempDir tmp;
  // The threads share a process id and often the same millisecond, so the sequence number has to
  // keep the names apart.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w")) ++failures;
      }
    });
  }
  // Joining comes before the checks because the threads use tmp and failures by reference.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const auto files = list_spool_files(spool_dir(tmp.path()));
  ASSERT_TRUE(files.has_value());
  // A shared name would make one entry replace another and leave fewer than 100 files.
  EXPECT_EQ(files->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SpoolWrite, PrunesStaleFilesBeforeWriting) {
  TempDir tmp;
  const fs::path dir = spool_dir(tmp.path());
  // A minute past the limit, so the file is stale however the clock readings here and in the
  // append fall.
  const fs::path stale = dir / spool_file_name(platform::unix_millis_now() - kSpoolMaxAgeMs - 60'000, 1, 0);
  touch(stale);
  ASSERT_TRUE(append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w").has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(spool_entry_names(dir).size(), 1u);
}

TEST(SpoolWrite, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  // A plain file where the spool path needs a directory makes creation fail even for root.
  touch(tmp / "hooks", "not a directory");
  const auto written = append_to_spool(tmp.path(), "SubagentStop", sample_capture(), "/w");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(static_cast<bool>(written.error()));
}

}  // namespace spool_test
}  // namespace velto::hooks
