/*
 * Runs the background threads and hands each back as a worker that owns both the thread and its
 * stop signal. A spawn function makes the signal, shares it with the new thread and returns the
 * worker; stopping or destroying the worker raises the signal first and joins after, since the
 * loops end only when they see it. The autosync thread sleeps on a condition variable and wakes at
 * once, while the backfill and log threads poll an atomic flag in short slices. Errors inside a
 * thread are logged there, and only a bad configuration or a thread that cannot start is returned
 * to the caller.
 */
#include "cli/workers.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "cloud/autosync.hpp"
#include "cloud/config.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"
#include "search/store_open.hpp"
#include "semantic/semantic.hpp"
#include "store/checkpoint.hpp"
#include "store/fts_upkeep.hpp"
#include "sync/target.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kTarget = "velto::cli::bootstrap";
constexpr std::string_view kAutosyncTarget = "velto::cloud::autosync";
// The log's keeper reads no rows of its own: a few pages of cache are enough for its open.
constexpr int kCheckpointCachePages = 16;

void log_failure(platform::LogLevel level, std::string_view message, const std::string& error) {
  platform::log_event(level, kTarget, message, {{"message", message}, {"error", error}});
}

// Both fields change under the mutex, so a waiter cannot test them, miss the change and then sleep
// through the notification. With `stop` false only the sender is marked as gone, which waiters
// treat as a stop as well. Closing twice does no harm.
void close_channel(ShutdownChannel& channel, bool stop) {
  {
    std::lock_guard lock(channel.mutex);
    if (stop) channel.value = true;
    channel.sender_alive = false;
  }
  channel.changed.notify_all();
}

// One sync tick per poll interval on a store connection of its own, until a stop is asked; a
// stop also abandons the request in flight at once instead of waiting out its time limit.
void autosync_thread_main(cloud::ClientConfig config, store::StoreOptions options,
                          std::shared_ptr<ShutdownChannel> shutdown) {
  platform::set_thread_name("velto-autosync");
  // An exception leaving a thread's function would terminate the whole process, so everything is
  // caught and logged here.
  try {
    auto store = search::open_store(std::move(options));
    if (!store) {
      log_failure(platform::LogLevel::Error, "background autosync could not open the store", store.error().message());
      return;
    }
    auto client = cloud::validate_cloud_server_url(config.server, config.token);
    if (!client) {
      log_failure(platform::LogLevel::Error, "background autosync could not reach the cloud", client.error().message());
      return;
    }
    // The callback holds its own reference to the channel, so the channel lives as long as the
    // client does. It has to be set before the client is moved into the worker below.
    client->cancelled = [shutdown] { return shutdown->stop_requested(); };
    auto autosync_options = cloud::default_autosync_options();
    autosync_options.allowed_projects = config.projects;
    autosync_options.poll_interval = std::chrono::seconds(cloud::effective_poll_interval(config));
    auto worker = cloud::new_autosync_worker(*store, std::move(*client), std::move(autosync_options));
    if (!worker) {
      log_failure(platform::LogLevel::Error, "background autosync configuration is invalid", worker.error().message());
      return;
    }
    // Read from the worker, because the local options were moved into it.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(worker->options.poll_interval);
    auto next = std::chrono::steady_clock::now();
    while (!shutdown->stop_requested()) {
      // The first tick runs at once; waiting comes only after it.
      auto tick = cloud::run_autosync_tick(*worker);
      // The counts are looked at before the tick's result, so a cycle that failed partway still
      // reports them. Each is zeroed once logged, so that a later cycle does not announce the same
      // ones again.
      if (worker->status.replaced_local_edits > 0) {
        const std::string line = cloud::replaced_edits_notice(worker->status.replaced_local_edits);
        platform::log_event(platform::LogLevel::Info, kAutosyncTarget, line, {{"message", line}});
        worker->status.replaced_local_edits = 0;
      }
      if (worker->status.future_copies > 0) {
        const std::string line = cloud::future_copies_notice(worker->status.future_copies);
        platform::log_event(platform::LogLevel::Info, kAutosyncTarget, line, {{"message", line}});
        worker->status.future_copies = 0;
      }
      if (tick && worker->status.pull_bounded) {
        const std::string line = cloud::pull_bound_notice(worker->options);
        platform::log_event(platform::LogLevel::Info, kAutosyncTarget, line, {{"message", line}});
      }
      // A stop abandons the request in flight, which can make the tick fail; such a failure is
      // expected and not logged.
      if (!tick && !shutdown->stop_requested())
        platform::log_event(platform::LogLevel::Warn, kAutosyncTarget, "autosync cycle failed",
                            {{"message", "autosync cycle failed"}, {"error", tick.error().message()}});
      // Ticks missed while a slow cycle ran are skipped, keeping to the first schedule.
      const auto now = std::chrono::steady_clock::now();
      next += period;
      // Moves to the first slot strictly after now, and relies on a period above zero. With a
      // period of 60 s, a slot at 60 s and a cycle ending at 150 s, (150 - 60) / 60 + 1 = 2
      // periods are added, so the next tick is at 180 s and those at 60 and 120 s are dropped.
      if (next <= now) next += period * ((now - next) / period + 1);
      if (shutdown->wait_for_stop(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) break;
    }
    // Both ways out of the loop lead here. The key and owner come from the worker's options, so
    // the release names the lease of this worker.
    if (auto released = sync::release_sync_lease(*store, worker->options.target_key, worker->options.lease_owner);
        !released)
      platform::log_event(
          platform::LogLevel::Warn, kAutosyncTarget, "could not release the sync lease on shutdown",
          {{"message", "could not release the sync lease on shutdown"}, {"error", released.error().message()}});
  } catch (const std::exception& e) {
    log_failure(platform::LogLevel::Error, "background autosync failed", e.what());
  } catch (...) {
    log_failure(platform::LogLevel::Error, "background autosync failed", "unknown failure");
  }
}

// Sleeps for `pause`, or less when a stop is asked meanwhile; false when it was.
bool pause_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
  // Measured on the steady clock, so a change of the system time neither stretches nor cuts the
  // pause.
  const auto deadline = std::chrono::steady_clock::now() + pause;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // Never sleeps past the deadline: with a check every 100 ms, a pause of 250 ms is slept as
    // 100, 100 and 50. A stop is therefore noticed within about one check, even in the 30 s idle
    // pause.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBackfillStopCheck, deadline - now));
  }
  return false;
}

void backfill_thread_main(store::StoreOptions options, std::shared_ptr<std::atomic<bool>> stop, BackfillBatch batch) {
  platform::set_thread_name("velto-backfill");
  try {
    auto store = search::open_store(std::move(options));
    if (!store) {
      log_failure(platform::LogLevel::Error, "background backfill could not open the store", store.error().message());
      return;
    }
    // Between batches with nothing to embed, the full-text indexes are merged while the store is quiet.
    store::FtsUpkeep upkeep;
    while (!stop->load()) {
      // Idle is assumed until a batch reports work done, so a failed batch waits the long pause
      // too instead of retrying every second.
      std::chrono::milliseconds pause = kBackfillIdlePause;
      if (batch) {
        auto done = batch(*store, kBackfillBatch);
        if (!done)
          log_failure(platform::LogLevel::Debug, "the background backfill could not keep its vectors",
                      done.error().message());
        else if (*done > 0)
          pause = kBackfillBusyPause;
      }
      // The pause doubles as the mark of an idle round. The busy and idle pauses must stay
      // different, or index merges would also run between busy batches.
      if (pause == kBackfillIdlePause) {
        auto use = store->use();
        // The callback answers false once a stop is asked, which lets the upkeep learn that it
        // should not go on. `use` ends with this block, before the pause, so it is not held while
        // the thread sleeps.
        auto merged = upkeep.tick(use.db(), std::chrono::steady_clock::now(), [&] { return !stop->load(); });
        if (!merged)
          log_failure(platform::LogLevel::Debug, "the background upkeep could not merge the full-text indexes",
                      merged.error().message());
      }
      if (!pause_unless_stopped(*stop, pause)) break;
    }
  } catch (const std::exception& e) {
    log_failure(platform::LogLevel::Error, "background backfill failed", e.what());
  } catch (...) {
    log_failure(platform::LogLevel::Error, "background backfill failed", "unknown failure");
  }
}

void checkpoint_thread_main(store::StoreOptions options, std::shared_ptr<std::atomic<bool>> stop,
                            std::shared_ptr<store::LogGrowth> growth) {
  platform::set_thread_name("velto-checkpoint");
  try {
    // Must be set before the store is opened with these options. They are this thread's own copy,
    // so the caller's cache size is untouched.
    options.cache_pages = kCheckpointCachePages;
    auto store = search::open_store(std::move(options));
    if (!store) {
      log_failure(platform::LogLevel::Error, "the write-ahead log's keeper could not open the store",
                  store.error().message());
      return;
    }
    store::LogKeeper keeper(store->options().database_path);
    // Without a shared count the keeper simply runs without one.
    if (growth) keeper.count_with(std::move(growth));
    // The pause comes first, so the first look at the log is one interval after the start, and a
    // stop during a pause ends the loop without another tick.
    while (pause_unless_stopped(*stop, kCheckpointInterval)) {
      auto use = store->use();
      if (auto ticked = keeper.tick(use.db(), std::chrono::steady_clock::now()); !ticked)
        log_failure(platform::LogLevel::Debug, "the write-ahead log's keeper could not fold the log in",
                    ticked.error().message());
    }
  } catch (const std::exception& e) {
    log_failure(platform::LogLevel::Error, "the write-ahead log's keeper failed", e.what());
  } catch (...) {
    log_failure(platform::LogLevel::Error, "the write-ahead log's keeper failed", "unknown failure");
  }
}

}  // namespace

bool ShutdownChannel::wait_for_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // The condition is tested before sleeping and after each wake-up, so a stop asked earlier
  // returns at once and a spurious wake-up does not count as one.
  changed.wait_for(lock, timeout, [this] { return value || !sender_alive; });
  return value || !sender_alive;
}

bool ShutdownChannel::stop_requested() {
  // Both fields are plain bools written by another thread, so even this quick look needs the lock.
  std::lock_guard lock(mutex);
  return value || !sender_alive;
}

BackgroundWorker::BackgroundWorker(std::shared_ptr<ShutdownChannel> s, std::thread t)
    : shutdown(std::move(s)), thread(std::move(t)) {}

// The channel is closed before the join, as the loop would otherwise never end and the join would
// wait forever. A moved-from worker has no channel and no joinable thread, so its destructor does
// nothing.
BackgroundWorker::~BackgroundWorker() {
  if (shutdown) close_channel(*shutdown, false);
  if (thread.joinable()) thread.join();
}

FlagWorker::FlagWorker(std::shared_ptr<std::atomic<bool>> s, std::thread t)
    : stop(std::move(s)), thread(std::move(t)) {}

// Same order as above: flag first, then join. Destroying a std::thread that is still joinable
// would terminate the process.
FlagWorker::~FlagWorker() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

std::expected<std::optional<cloud::ClientConfig>, CliError> read_autosync_config(
    const std::filesystem::path& cloud_config) {
  auto config = cloud::load_cloud_config(cloud_config);
  if (!config) return std::unexpected(CliError(std::move(config.error().message), {std::move(config.error().cause)}));
  // A configuration that does not enable replication is no error: the empty optional travels on to
  // the spawn function, which then starts nothing.
  if (!cloud::cloud_config_runnable(*config)) return std::optional<cloud::ClientConfig>();
  return std::optional<cloud::ClientConfig>(std::move(*config));
}

std::expected<std::optional<BackgroundWorker>, CliError> spawn_autosync_thread(
    const store::StoreOptions& options, const std::filesystem::path& cloud_config) {
  auto config = read_autosync_config(cloud_config);
  if (!config) return std::unexpected(std::move(config.error()));
  return spawn_autosync_thread(options, std::move(*config));
}

std::expected<std::optional<BackgroundWorker>, CliError> spawn_autosync_thread(
    const store::StoreOptions& options, std::optional<cloud::ClientConfig> config) {
  if (!config) return std::optional<BackgroundWorker>();
  auto channel = std::make_shared<ShutdownChannel>();
  try {
    // std::thread copies its arguments, so the thread has its own options and its own reference to
    // the channel and does not depend on the caller's objects staying alive.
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
      // Failed memories count as work done as well: 0 written and 3 failed returns 3, so the loop
      // takes the short pause and goes on with the next batch.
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

std::expected<CheckpointWorker, CliError> spawn_checkpoint_thread(const store::StoreOptions& options,
                                                                  std::shared_ptr<store::LogGrowth> growth) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The worker holds a flag but an empty thread, so callers can stop or destroy it like any other;
  // the join is skipped because the thread is not joinable.
  if (!VELTO_LOG_KEEPER) return CheckpointWorker(std::move(stop), std::thread());
  try {
    std::thread thread(checkpoint_thread_main, options, stop, std::move(growth));
    return CheckpointWorker(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(CliError("start the write-ahead log's keeper", {e.what()}));
  }
}

std::shared_ptr<store::LogGrowth> watch_log_growth(store::Store& store) {
  // A null count is a valid result: spawn_checkpoint_thread accepts it and the keeper then works
  // without it.
  if (!VELTO_LOG_KEEPER || !VELTO_FOLD_BY_COMMITS) return nullptr;
  auto use = store.use();
  return std::make_shared<store::LogGrowth>(use.db());
}

// Takes the worker by value, so the caller gives it up and the thread has ended when this returns.
// The channel is dropped after closing, which leaves the destructor nothing to close again.
void stop_background_worker(BackgroundWorker worker) {
  if (worker.shutdown) {
    close_channel(*worker.shutdown, true);
    worker.shutdown.reset();
  }
  if (worker.thread.joinable()) worker.thread.join();
}

void stop_backfill_worker(BackfillWorker worker) {
  // Expects a worker that still holds its flag, not one already moved from. The flag is raised
  // before the join so that the loop can end.
  worker.stop->store(true);
  if (worker.thread.joinable()) worker.thread.join();
}

// Both worker names are aliases of FlagWorker, so one stop routine serves both.
void stop_checkpoint_worker(CheckpointWorker worker) { stop_backfill_worker(std::move(worker)); }

}  // namespace velto::cli
