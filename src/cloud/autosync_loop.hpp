#pragma once
// The background autosync loop: one tick per poll interval on a store connection of its own,
// until the foreground asks it to stop. A stop also abandons the request in flight at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cloud/config.hpp"
#include "store/store.hpp"

namespace velto::cloud {

// Set once by the foreground; the loop only reads it.
class AutosyncShutdown {
 public:
  void request();
  bool requested() const;
  // True when a stop was requested by then (or before the wait began).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
};

// The whole life of the background worker; every problem is a log event.
void run_autosync(const ClientConfig& config, const store::StoreOptions& options, const AutosyncShutdown& shutdown);

}  // namespace velto::cloud
