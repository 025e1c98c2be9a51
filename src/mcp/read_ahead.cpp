#include "mcp/read_ahead.hpp"

#include <algorithm>
#include <exception>

#include "mcp/server.hpp"
#include "relations/candidates.hpp"
#include "search/posting_cache.hpp"
#include "store/store.hpp"

namespace velto::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One step's reading: what a call that comes in meanwhile may wait.
constexpr auto kStep = 1ms;
// How long no call must have run before a step: a client that calls again and again (a script,
// a batch of saves) is not made to wait, and an agent thinks for far longer between its calls.
constexpr auto kQuiet = 10ms;
// How often an idle server looks whether another process changed the index.
constexpr auto kLook = 5s;
// The time it may spend before it is held to a tenth of the time it runs.
constexpr auto kFirstAllowance = 3s;
constexpr int kShareOfTime = 10;

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<SharedStore> store) : store_(std::move(store)) {
  if (!search::PostingCache::reads_ahead() || !store_) return;
  // What it reads serves saves, and a store that cannot be written takes none.
  if (store_->store != nullptr && store::write_refusal(*store_->store)) return;
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::call_began() {
  std::lock_guard lock(mutex_);
  ++calls_;
}

void ReadAhead::call_ended() {
  {
    std::lock_guard lock(mutex_);
    --calls_;
    poked_ = true;
    ended_ = Clock::now();
  }
  wake_.notify_one();
}

void ReadAhead::run() {
  Clock::duration allowance = kFirstAllowance;
  Clock::time_point refilled = Clock::now();
  Clock::time_point rest_until{};
  for (;;) {
    {
      // With nothing left to read, only another process's change can give it more: a call of
      // this server's own leaves the kept lists exact.
      std::unique_lock lock(mutex_);
      if (rest_until > Clock::now()) {
        wake_.wait_until(lock, rest_until, [this] { return stop_; });
      } else {
        wake_.wait_for(lock, kLook, [this] { return stop_ || poked_; });
      }
      if (stop_) return;
      poked_ = false;
    }
    for (;;) {
      const Clock::time_point now = Clock::now();
      allowance = std::min<Clock::duration>(kFirstAllowance, allowance + (now - refilled) / kShareOfTime);
      refilled = now;
      if (allowance <= Clock::duration::zero()) break;
      {
        std::unique_lock lock(mutex_);
        const Clock::time_point quiet = ended_ + kQuiet;
        if (Clock::now() < quiet) wake_.wait_until(lock, quiet, [this] { return stop_ || calls_ > 0; });
        if (stop_ || calls_ > 0 || Clock::now() < ended_ + kQuiet) break;
      }
      auto guard = store_->mutex.lock();
      if (!guard) return;
      bool more = false;
      const Clock::time_point began = Clock::now();
      try {
        auto read = relations::read_candidate_lists_ahead(*store_->store, *store_->postings, began + kStep);
        more = read && *read;
      } catch (const std::exception&) {
        // The searches read what they need themselves; reading ahead stops for good.
        return;
      }
      allowance -= Clock::now() - began;
      if (!more) {
        rest_until = Clock::now() + kLook;
        break;
      }
    }
  }
}

}  // namespace velto::mcp
