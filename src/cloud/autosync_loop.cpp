/*
 * Runs the sync in the background: it opens the store, builds the client and the worker, ticks at
 * once and then keeps to a fixed schedule until shutdown is requested. A setup failure is logged
 * and ends the run, while a failed tick is logged and the loop goes on. The shutdown flag both
 * ends the wait between ticks and feeds the client's cancelled callback.
 */
#include "cloud/autosync_loop.hpp"

#include "cloud/autosync.hpp"
#include "platform/log.hpp"
#include "sync/target.hpp"

namespace velto::cloud {
namespace {

constexpr std::string_view kBootstrapTarget = "velto::cli::bootstrap";
constexpr std::string_view kAutosyncTarget = "velto::cloud::autosync";

}  // namespace

void AutosyncShutdown::request() {
  {
    // Set under the mutex so that a waiter between its test and its sleep cannot miss the
    // notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool AutosyncShutdown::requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool AutosyncShutdown::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // True means a stop was requested, false that the deadline passed. An earlier request returns at
  // once.
  return changed_.wait_until(lock, deadline, [this] { return stop_; });
}

void run_autosync(const ClientConfig& config, const store::StoreOptions& options, const AutosyncShutdown& shutdown) {
  auto store = store::open_store(options);
  if (!store) {
    platform::log_event(platform::LogLevel::Error, kBootstrapTarget, "background autosync could not open the store",
                        {{"error", store.error().message()}});
    return;
  }
  auto client = validate_cloud_server_url(config.server, config.token);
  if (!client) {
    platform::log_event(platform::LogLevel::Error, kBootstrapTarget, "background autosync could not reach the cloud",
                        {{"error", client.error().message()}});
    return;
  }
  // Has to be set before the client moves into the worker. It holds a reference, so shutdown must
  // outlive this call.
  client->cancelled = [&shutdown] { return shutdown.requested(); };
  auto autosync_options = default_autosync_options();
  autosync_options.allowed_projects = config.projects;
  autosync_options.poll_interval = std::chrono::seconds(effective_poll_interval(config));
  auto worker = new_autosync_worker(*store, std::move(*client), std::move(autosync_options));
  if (!worker) {
    platform::log_event(platform::LogLevel::Error, kBootstrapTarget, "background autosync configuration is invalid",
                        {{"error", worker.error().message()}});
    return;
  }
  const auto period = worker->options.poll_interval;
  auto next = std::chrono::steady_clock::now();
  while (!shutdown.requested()) {
    auto tick = run_autosync_tick(*worker);
    if (!tick && !shutdown.requested())
      platform::log_event(platform::LogLevel::Warn, kAutosyncTarget, "autosync cycle failed",
                          {{"error", tick.error().message()}});
    // Ticks missed while a slow cycle ran are skipped, keeping to the first schedule.
    const auto now = std::chrono::steady_clock::now();
    next += period;
    // With a period of 30 s from 0 and now at 95, next is 30, gains 30 * (2 + 1) and becomes 120.
    if (next <= now) next += period * ((now - next) / period + 1);
    if (shutdown.wait_until(next)) break;
  }
  if (auto released = sync::release_sync_lease(*store, worker->options.target_key, worker->options.lease_owner);
      !released)
    platform::log_event(platform::LogLevel::Warn, kAutosyncTarget, "could not release the sync lease on shutdown",
                        {{"error", released.error().message()}});
}

}  // namespace velto::cloud
