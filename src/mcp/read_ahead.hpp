#pragma once
// A long-lived server's reading ahead (velto mcp, serve): while no tool call runs or waits, what
// its saves' relation searches will read of the index is read into the store's kept lists
// (relations::read_candidate_lists_ahead), in steps short enough that a call that comes in
// meanwhile waits little. It spends at most a tenth of the time it runs, after a first
// allowance that covers the first reading of a large store.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velto::mcp {

struct SharedStore;

class ReadAhead {
 public:
  // Starts reading at once; nothing in a build without it.
  explicit ReadAhead(std::shared_ptr<SharedStore> store);
  // Stops, after the step under way.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A tool call came in; it was answered.
  void call_began();
  void call_ended();

 private:
  void run();
  std::shared_ptr<SharedStore> store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int calls_ = 0;
  std::chrono::steady_clock::time_point ended_{};
  bool poked_ = true;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velto::mcp
