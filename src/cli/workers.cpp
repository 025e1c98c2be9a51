#include "cli/workers.hpp"

#include "cloud/autosync_loop.hpp"
#include "platform/thread_name.hpp"

namespace velto::cli {

AutosyncThread::AutosyncThread(cloud::ClientConfig config, store::StoreOptions options)
    : shutdown_(std::make_shared<cloud::AutosyncShutdown>()) {
  thread_ = std::thread([shutdown = shutdown_, config = std::move(config), options = std::move(options)] {
    platform::set_thread_name("velto-autosync");
    cloud::run_autosync(config, options, *shutdown);
  });
}

AutosyncThread::~AutosyncThread() {
  shutdown_->request();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<AutosyncThread> spawn_autosync_thread(const cloud::ClientConfig& config,
                                                      const store::StoreOptions& options) {
  if (!cloud::cloud_config_runnable(config)) return nullptr;
  return std::make_unique<AutosyncThread>(config, options);
}

}  // namespace velto::cli
