/*
 * Runs vector backfill passes on one background thread until told to stop. start() launches run(),
 * which opens its own store and then alternates a pass with a pause; stop() sets a flag, wakes the
 * pause and joins. The flag and the pass count are shared between threads, so they are touched
 * only under the mutex, which is not held during a pass.
 */
#include "semantic/backfill_worker.hpp"

#include <system_error>

#include "platform/log.hpp"
#include "platform/thread_name.hpp"
#include "semantic/semantic.hpp"

namespace velto::semantic {
namespace {

constexpr std::string_view kBootstrapTarget = "velto::cli::bootstrap";

}  // namespace

std::expected<std::unique_ptr<BackfillWorker>, std::string> BackfillWorker::start(const store::StoreOptions& options,
                                                                                  BackfillTiming timing) {
  std::unique_ptr<BackfillWorker> worker(new BackfillWorker());
  try {
    // The thread keeps a raw pointer to the worker. The object is on the heap, so handing on the
    // unique_ptr does not move it, and the destructor joins before the members go.
    worker->thread_ = std::thread([w = worker.get(), options, timing] { w->run(options, timing); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return worker;
}

BackfillWorker::~BackfillWorker() { stop(); }

void BackfillWorker::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the worker's test of
    // it and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t BackfillWorker::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

void BackfillWorker::run(store::StoreOptions options, BackfillTiming timing) {
  platform::set_thread_name("velto-backfill");
  try {
    auto store = store::open_store(std::move(options));
    if (!store) {
      platform::log_event(platform::LogLevel::Error, kBootstrapTarget, "background backfill could not open the store",
                          {{"error", store.error().message()}});
      return;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      // Each pass reads the setting and the model again, so a change of either counts at the next one.
      auto pass = backfill_vectors_limited(*store, timing.batch);
      // A failed pass keeps this longer default pause, so a lasting error is not retried at the
      // busy pace.
      auto pause = timing.idle_pause;
      if (!pass) {
        platform::log_event(platform::LogLevel::Debug, kBootstrapTarget, "the background backfill could not keep its vectors",
                            {{"error", pass.error().message}});
      } else if (pass->written + pass->failed > 0) {
        pause = timing.busy_pause;
      }
      std::unique_lock lock(mutex_);
      ++passes_;
      // The predicate is tested before waiting, so a stop requested during the pass ends the loop
      // without a pause.
      wake_.wait_for(lock, pause, [this] { return stop_; });
      if (stop_) return;
    }
  } catch (const std::exception& e) {
    platform::log_event(platform::LogLevel::Error, kBootstrapTarget, "the background backfill stopped",
                        {{"error", e.what()}});
  }
}

}  // namespace velto::semantic
