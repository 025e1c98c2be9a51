/*
 * Checks three parts of the logger: how a filter text is parsed and applied, how an event becomes
 * a line, and when the environment turns colour off. Filter tests work on the parsed object alone.
 * Line tests send events through a log into a temporary stream and, once the log's scope has
 * ended, read that stream back with one shared helper. The stream belongs to the test, which
 * closes it after reading. The last test changes the process environment and puts the earlier
 * value back.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace velto::platform {
namespace log_test {

// Takes a stream that was just written to and returns all its bytes. The flush and rewind must
// come before the first read, since C streams may not switch from writing to reading without one.
// It leaves the stream open at its end, so the caller still has to close it.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

TEST(LogFilter, DirectivesDecideByLongestTargetThenBareLevel) {
  struct Case {
    std::string text;
    LogLevel level;
    std::string target;
    bool enabled;
  };
  // Where several directives match, the longest target decides alone, even when it is the stricter
  // one. With store=debug and store::schema=error, an Info event from velto::store::schema is
  // dropped, while one from velto::store::observations falls to the shorter directive and passes.
  const Case cases[] = {
      {"", LogLevel::Warn, "velto::cli", false},
      {"", LogLevel::Error, "velto::cli", true},
      {"debug", LogLevel::Debug, "velto::store::schema", true},
      {"debug", LogLevel::Trace, "velto::store::schema", false},
      {"velto::store=debug", LogLevel::Debug, "velto::store::schema", true},
      // With a directive given, the error default is not added for other targets.
      {"velto::store=debug", LogLevel::Error, "velto::cli", false},
      {"velto::store=debug,warn", LogLevel::Warn, "velto::cli", true},
      {"velto::store=debug,velto::store::schema=error", LogLevel::Info, "velto::store::schema", false},
      {"velto::store=debug,velto::store::schema=error", LogLevel::Info, "velto::store::observations", true},
      {"velto=off", LogLevel::Error, "velto::cli", false},
      {" INFO , ", LogLevel::Info, "sqlite", true},
      // Unreadable only: falls back to errors for every target.
      {"loud", LogLevel::Error, "velto::cli", true},
      {"loud", LogLevel::Warn, "velto::cli", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const auto filter = LogFilter::parse(c.text, notices);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << "'" << c.text << "' " << c.target;
  }
}

TEST(LogFilter, EachUnreadableDirectiveGetsOneNotice) {
  std::vector<std::string> notices;
  // Of these four directives only the first is kept. The other three fail differently: an empty
  // target, an unknown level after a target, and a bare word that is no level. The unreadable ones
  // do not spoil the good one.
  const auto filter = LogFilter::parse("velto::cli=debug,=info,velto=chatty,verbose", notices);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "velto: ignoring the log directive '=info' in VELTO_LOG: it names no target");
  EXPECT_EQ(notices[1],
            "velto: ignoring the log directive 'velto=chatty' in VELTO_LOG: 'chatty' is not one of trace, debug, info, "
            "warn, error, off");
  ASSERT_EQ(filter.directives().size(), 1u);
  // A directive covers the targets nested below its own, so velto::cli=debug also lets
  // velto::cli::bootstrap through.
  EXPECT_TRUE(filter.enabled(LogLevel::Debug, "velto::cli::bootstrap"));
}

TEST(EventLog, LineFormatAndColour) {
  std::vector<std::string> notices;
  for (const bool color : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      // The inner scope destroys the log before the stream is read and closed, so the log never
      // outlives the stream it writes to.
      EventLog log(LogFilter::parse("info", notices), color, out);
      log.event(LogLevel::Warn, "velto::cli::bootstrap", "could not start", {{"error", "boom"}});
      log.event(LogLevel::Debug, "velto::cli::bootstrap", "filtered out");
    }
    const std::string text = read_all(out);
    std::fclose(out);
    ASSERT_TRUE(text.ends_with("\n")) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    if (!color) {
      // 2024-01-02T03:04:05.123456Z  WARN target: message error=boom
      EXPECT_EQ(text[4], '-');
      EXPECT_EQ(text[10], 'T');
      EXPECT_EQ(text[19], '.');
      EXPECT_EQ(text[26], 'Z');
      // The timestamp fills indexes 0 to 26: ten characters of date, T, eight of time, the dot,
      // six digits and Z. The remainder is fixed text and can be compared whole, including the two
      // spaces before WARN.
      EXPECT_EQ(text.substr(27), "  WARN velto::cli::bootstrap: could not start error=boom\n");
    } else {
      EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
      // Colour codes may surround the level, but none may fall inside the run from target to last
      // field, or this search would miss it.
      EXPECT_NE(text.find("velto::cli::bootstrap: could not start error=boom"), std::string::npos);
    }
  }
}

// An event's message and fields carry paths and peers' texts: their control characters are
// written escaped, while the log's own colour sequences stay.
TEST(EventLog, ControlCharactersInEventsAreEscaped) {
  std::vector<std::string> notices;
  for (const bool color : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      EventLog log(LogFilter::parse("info", notices), color, out);
      log.event(LogLevel::Warn, "velto::serve", "peer said \x1b]0;x\x07", {{"error", "a\rb\x7f\xC2\x9B"}});
    }
    const std::string text = read_all(out);
    std::fclose(out);
    EXPECT_NE(text.find("velto::serve: peer said \\u{1b}]0;x\\u{7} error=a\\u{d}b\\u{7f}\\u{9b}\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    if (color) {
      EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
  }
}

// The writer is built at the first event written, which several threads may reach at once.
TEST(EventLog, FirstEventsFromManyThreadsAreAllWritten) {
  std::vector<std::string> notices;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  constexpr int kThreads = 8;
  constexpr int kEvents = 50;
  {
    EventLog log(LogFilter::parse("info", notices), false, out);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing it while earlier threads
      // run. The log is shared by reference, which holds because every thread is joined before its
      // scope ends.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEvents; ++i) log.event(LogLevel::Info, "velto::test", "event " + std::to_string(t));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string text = read_all(out);
  std::fclose(out);
  int lines = 0;
  // Moving one past each match lets the search go on to the next. Eight threads with 50 events
  // each must give 400 markers, and the line feed count below must agree, so a lost, doubled or
  // torn line shows up.
  for (std::size_t at = 0; (at = text.find("INFO velto::test: event ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, kThreads * kEvents);
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kThreads * kEvents);
}

TEST(EventLog, NoColorCountsOnlyWhenSetToText) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied before the first setenv, since changing the variable may invalidate the
  // pointer getenv returned.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(no_color_requested());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(no_color_requested());
  ::setenv("NO_COLOR", "\xFF", 1);
  // A lone FF byte is not valid UTF-8, so the variable is set and not empty but still does not
  // count as text.
  EXPECT_FALSE(no_color_requested());
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(no_color_requested());
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (restore) ::setenv("NO_COLOR", restore->c_str(), 1);
}

}  // namespace log_test
}  // namespace velto::platform
