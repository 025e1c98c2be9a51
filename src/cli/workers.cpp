#include "cli/workers.hpp"

#include "semantic/semantic.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "cloud/config.hpp"
#include "platform/log.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kTarget = "velto::cli::bootstrap";

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void log_failure(platform::LogLevel level, std::string_view message, const std::string& error) {
  platform::log_event(level, kTarget, message, {{"message", message}, {"error", error}});
}

void close_channel(ShutdownChannel& channel, bool stop) {
  {
    std::lock_guard lock(channel.mutex);
    if (stop) channel.value = true;
    channel.sender_alive = false;
  }
  channel.changed.notify_all();
}

// Until the cloud client is part of this build the worker holds its store and waits to be
// stopped; the sync loop takes this place.
void autosync_thread_main(cloud::ClientConfig config, store::StoreOptions options,
                          std::shared_ptr<ShutdownChannel> shutdown) {
  name_thread("velto-autosync");
  try {
    (void)config;
    auto store = store::open_store(std::move(options));
    if (!store) {
      log_failure(platform::LogLevel::Error, "background autosync could not open the store", store.error().message());
      return;
    }
    while (!shutdown->wait_for_stop(std::chrono::hours(1))) {
    }
  } catch (const std::exception& e) {
    log_failure(platform::LogLevel::Error, "background autosync failed", e.what());
  } catch (...) {
    log_failure(platform::LogLevel::Error, "background autosync failed", "unknown failure");
  }
}

void backfill_thread_main(store::StoreOptions options, std::shared_ptr<std::atomic<bool>> stop, BackfillBatch batch) {
  name_thread("velto-backfill");
  try {
    auto store = store::open_store(std::move(options));
    if (!store) {
      log_failure(platform::LogLevel::Error, "background backfill could not open the store", store.error().message());
      return;
    }
    while (!stop->load()) {
      std::chrono::milliseconds pause = kBackfillIdlePause;
      if (batch) {
        auto done = batch(*store, kBackfillBatch);
        if (!done)
          log_failure(platform::LogLevel::Debug, "the background backfill could not keep its vectors",
                      done.error().message());
        else if (*done > 0)
          pause = kBackfillBusyPause;
      }
      const auto deadline = std::chrono::steady_clock::now() + pause;
      while (!stop->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kBackfillStopCheck);
    }
  } catch (const std::exception& e) {
    log_failure(platform::LogLevel::Error, "background backfill failed", e.what());
  } catch (...) {
    log_failure(platform::LogLevel::Error, "background backfill failed", "unknown failure");
  }
}

}  // namespace

bool ShutdownChannel::wait_for_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, timeout, [this] { return value || !sender_alive; });
  return value || !sender_alive;
}

BackgroundWorker::BackgroundWorker(std::shared_ptr<ShutdownChannel> s, std::thread t)
    : shutdown(std::move(s)), thread(std::move(t)) {}

BackgroundWorker::~BackgroundWorker() {
  if (shutdown) close_channel(*shutdown, false);
  if (thread.joinable()) thread.join();
}

BackfillWorker::BackfillWorker(std::shared_ptr<std::atomic<bool>> s, std::thread t)
    : stop(std::move(s)), thread(std::move(t)) {}

BackfillWorker::~BackfillWorker() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

std::expected<std::optional<BackgroundWorker>, CliError> spawn_autosync_thread(const store::StoreOptions& options,
                                                                               const std::filesystem::path& cloud_config) {
  auto config = cloud::load_cloud_config(cloud_config);
  if (!config) return std::unexpected(CliError(std::move(config.error().message), {std::move(config.error().cause)}));
  if (!cloud::cloud_config_runnable(*config)) return std::optional<BackgroundWorker>();
  auto channel = std::make_shared<ShutdownChannel>();
  try {
    std::thread thread(autosync_thread_main, std::move(*config), options, channel);
    return std::optional<BackgroundWorker>(BackgroundWorker(std::move(channel), std::move(thread)));
  } catch (const std::system_error& e) {
    return std::unexpected(CliError("start the background autosync thread", {e.what()}));
  }
}

std::expected<BackfillWorker, CliError> spawn_backfill_thread(const store::StoreOptions& options, BackfillBatch batch) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (!batch) {
    // Each batch reads the setting and the model again, so installing the model while the
    // server runs starts the backlog without a restart.
    batch = [](store::Store& store, std::uint64_t limit) -> std::expected<std::uint64_t, store::StoreError> {
      auto done = semantic::backfill_vectors_limited(store, static_cast<std::int64_t>(limit));
      if (!done) return std::unexpected(store::StoreError::database(done.error().message));
      return static_cast<std::uint64_t>(done->written + done->failed);
    };
  }
  try {
    std::thread thread(backfill_thread_main, options, stop, std::move(batch));
    return BackfillWorker(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(CliError("start the background backfill thread", {e.what()}));
  }
}

void stop_background_worker(BackgroundWorker worker) {
  if (worker.shutdown) {
    close_channel(*worker.shutdown, true);
    worker.shutdown.reset();
  }
  if (worker.thread.joinable()) worker.thread.join();
}

void stop_backfill_worker(BackfillWorker worker) {
  worker.stop->store(true);
  if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace velto::cli
