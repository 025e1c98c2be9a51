#pragma once
// The background workers of the long-running commands: the autosync thread, started only when
// cloud.json enables replication, the vector backfill thread and the write-ahead log's keeper.
// Each opens a store connection of its own; their failures are log events and never end the
// command.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/report.hpp"
#include "cloud/config.hpp"
#include "store/store.hpp"

namespace velto::store {
class LogGrowth;
}  // namespace velto::store

namespace velto::cli {

// The latest-value stop channel of the autosync thread: the value starts false; closing the
// sending side counts as a stop request too.
struct ShutdownChannel {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool sender_alive = true;

  // Waits until a stop is asked or the time has passed; true when a stop was asked.
  bool wait_for_stop(std::chrono::milliseconds timeout);
  // Whether a stop was asked, without waiting: polled by the request in flight.
  bool stop_requested();
};

class BackgroundWorker {
 public:
  BackgroundWorker(std::shared_ptr<ShutdownChannel> shutdown, std::thread thread);
  BackgroundWorker(BackgroundWorker&&) noexcept = default;
  BackgroundWorker& operator=(BackgroundWorker&&) noexcept = default;
  // A worker not stopped is told to stop and joined, never left running past its owner.
  ~BackgroundWorker();

  std::shared_ptr<ShutdownChannel> shutdown;
  std::thread thread;
};

// A thread that looks at its stop flag between short pauses; told to stop and joined when it goes.
class FlagWorker {
 public:
  FlagWorker(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
  FlagWorker(FlagWorker&&) noexcept = default;
  FlagWorker& operator=(FlagWorker&&) noexcept = default;
  ~FlagWorker();

  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

using BackfillWorker = FlagWorker;
using CheckpointWorker = FlagWorker;

// One backfill batch: how many memories got their vectors.
using BackfillBatch =
    std::function<std::expected<std::uint64_t, store::StoreError>(store::Store&, std::uint64_t limit)>;

inline constexpr std::uint64_t kBackfillBatch = 256;
inline constexpr std::chrono::seconds kBackfillBusyPause{1};
inline constexpr std::chrono::seconds kBackfillIdlePause{30};
inline constexpr std::chrono::milliseconds kBackfillStopCheck{100};
// How often the log's keeper looks at the log; it folds what the server wrote once that has grown
// past store::LogKeeper::kFoldAbove frames, and what the others wrote within kFoldEvery.
inline constexpr std::chrono::milliseconds kCheckpointInterval{250};

// Nothing when cloud.json is missing or does not enable replication (enabled, a server and a
// token after the environment's fill, at least one project). "read {path}" or "parse {path}"
// when the file cannot be read or is not a configuration.
std::expected<std::optional<BackgroundWorker>, CliError> spawn_autosync_thread(
    const store::StoreOptions& options, const std::filesystem::path& cloud_config);
// The same in two steps, so that a command can refuse a bad cloud.json before it starts anything:
// the configuration when it enables replication, then the thread for it.
std::expected<std::optional<cloud::ClientConfig>, CliError> read_autosync_config(
    const std::filesystem::path& cloud_config);
std::expected<std::optional<BackgroundWorker>, CliError> spawn_autosync_thread(
    const store::StoreOptions& options, std::optional<cloud::ClientConfig> config);

std::expected<BackfillWorker, CliError> spawn_backfill_thread(const store::StoreOptions& options,
                                                              BackfillBatch batch = {});

// The keeper of the write-ahead log of a long-lived server (store/checkpoint.hpp), on a connection
// of its own so that it never waits for, nor holds up, the server's calls. A build with
// -DVELTO_LOG_KEEPER=OFF starts no thread.
std::expected<CheckpointWorker, CliError> spawn_checkpoint_thread(const store::StoreOptions& options,
                                                                  std::shared_ptr<store::LogGrowth> growth = {});

// The count of the server connection's commits its keeper folds by, which also takes that
// connection's own checkpoints over; nothing in a build without the keeper. Made before the keeper
// starts and kept until it has stopped, on a store that outlives it.
std::shared_ptr<store::LogGrowth> watch_log_growth(store::Store& store);

void stop_background_worker(BackgroundWorker worker);
void stop_backfill_worker(BackfillWorker worker);
void stop_checkpoint_worker(CheckpointWorker worker);

}  // namespace velto::cli
