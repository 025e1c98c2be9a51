#pragma once
// Background workers started by the long-running commands. Each owns its thread and stops and
// joins it when destroyed.

#include <memory>
#include <optional>
#include <thread>

#include "cloud/config.hpp"
#include "store/store.hpp"

namespace velto::cloud {
class AutosyncShutdown;
}

namespace velto::cli {

class AutosyncThread {
 public:
  AutosyncThread(cloud::ClientConfig config, store::StoreOptions options);
  ~AutosyncThread();
  AutosyncThread(const AutosyncThread&) = delete;
  AutosyncThread& operator=(const AutosyncThread&) = delete;

 private:
  std::shared_ptr<cloud::AutosyncShutdown> shutdown_;
  std::thread thread_;
};

// The autosync thread "velto-autosync", only when the configuration is enabled and names a
// server, a token and a project; otherwise none.
std::unique_ptr<AutosyncThread> spawn_autosync_thread(const cloud::ClientConfig& config,
                                                      const store::StoreOptions& options);

}  // namespace velto::cli
