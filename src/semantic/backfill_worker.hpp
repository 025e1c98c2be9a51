#pragma once
// The background backfill of `serve` and `mcp`: a thread with its own store connection that
// gives memories without current vectors their vectors, a small batch at a time, once other
// work in the process has loaded the model. Its failures are only log events.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.hpp"

namespace velto::semantic {

struct BackfillTiming {
  std::int64_t batch = 256;
  // After a pass that gave at least one memory its vectors.
  std::chrono::milliseconds busy_pause{1000};
  // After a pass that gave none, or failed.
  std::chrono::milliseconds idle_pause{30000};
};

class BackfillWorker {
 public:
  // Starts the thread "velto-backfill" on a copy of the options. Whether semantic search is on
  // or a model installed is not checked here: every pass checks it. The error is the system's.
  static std::expected<std::unique_ptr<BackfillWorker>, std::string> start(const store::StoreOptions& options,
                                                                           BackfillTiming timing = {});
  BackfillWorker(const BackfillWorker&) = delete;
  BackfillWorker& operator=(const BackfillWorker&) = delete;
  // Stops and joins.
  ~BackfillWorker();

  // Asks the thread to end and waits for it: at once while it pauses, after the batch in
  // progress while it works. Safe to call more than once.
  void stop();
  // Passes run so far (for tests and diagnostics).
  std::uint64_t passes() const;

 private:
  BackfillWorker() = default;
  void run(store::StoreOptions options, BackfillTiming timing);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint64_t passes_ = 0;
  std::thread thread_;
};

// The start step of `serve` and `mcp`: "start the background backfill thread" with the system's
// error as its cause when the thread cannot be started.
inline constexpr std::string_view kBackfillStartFailed = "start the background backfill thread";

}  // namespace velto::semantic
