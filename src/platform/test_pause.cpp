/*
 * Holds the calling thread at a named point through two files: one is created to say the point was
 * reached, the other is polled for until it appears or the time runs out.
 */
#include "platform/test_pause.hpp"

#ifndef VELTO_TEST_PAUSE_POINTS
#define VELTO_TEST_PAUSE_POINTS 0
#endif

#if VELTO_TEST_PAUSE_POINTS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/env.hpp"
#endif

namespace velto::platform {

#if VELTO_TEST_PAUSE_POINTS

namespace {

// Long enough for any test on a loaded machine; a test that never says go does not hang velto.
constexpr std::chrono::seconds kLongestPause{120};
constexpr std::chrono::milliseconds kPoll{5};

}  // namespace

void test_pause(std::string_view point) {
  const auto setting = non_empty_env("VELTO_TEST_PAUSE");
  if (!setting) return;
  const std::string_view text(*setting);
  const auto equals = text.find('=');
  // The split is at the first '=', so the directory may hold one too: "swap=/tmp/a=b" gives the
  // point swap and the directory /tmp/a=b.
  if (equals == std::string_view::npos || text.substr(0, equals) != point) return;
  const std::string base = std::string(text.substr(equals + 1)) + "/" + std::string(point);
  const std::string reached = base + ".reached";
  const std::string go = base + ".go";
  // A marker left from before is accepted, and a failed open still leads to the wait.
  const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  const auto until = std::chrono::steady_clock::now() + kLongestPause;
  struct stat st {};
  while (::stat(go.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
}

#else

void test_pause(std::string_view) {}

#endif

}  // namespace velto::platform
