#pragma once
// A memory server on a real temporary store, with stub tool bodies where a test needs a tool
// that succeeds, waits or fails midway.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "mcp/server.hpp"
#include "support/memory_store.hpp"

namespace velto::testing {

inline mcp::ToolOutcome store_echo(mcp::MemoryServer& server, const nlohmann::ordered_json& arguments) {
  auto lock = mcp::lock_store(*server.store);
  if (!lock) return lock.error();
  return mcp::tool_success(nlohmann::ordered_json{{"echo", arguments}});
}

// Stub bodies: mem_stats echoes its arguments under the store lock, mem_doctor throws while it
// holds the store, mem_delete holds the store for `slow` before answering, or, given a `gate`,
// until the test opens it (so that what a test sees while it is held cannot depend on speed).
inline mcp::ToolBodies stub_bodies(std::chrono::milliseconds slow = std::chrono::milliseconds(400),
                                   std::shared_future<void> gate = {}) {
  mcp::ToolBodies bodies;
  bodies["mem_stats"] = store_echo;
  bodies["mem_doctor"] = [](mcp::MemoryServer& server, const nlohmann::ordered_json&) -> mcp::ToolOutcome {
    auto lock = mcp::lock_store(*server.store);
    if (!lock) return lock.error();
    throw std::runtime_error("a fault inside the handler");
  };
  bodies["mem_delete"] = [slow, gate](mcp::MemoryServer& server, const nlohmann::ordered_json& arguments) {
    auto lock = mcp::lock_store(*server.store);
    if (!lock) return mcp::ToolOutcome(lock.error());
    if (gate.valid())
      gate.wait();
    else
      std::this_thread::sleep_for(slow);
    return mcp::ToolOutcome(mcp::tool_success(nlohmann::ordered_json{{"slow", arguments}}));
  };
  return bodies;
}

class ServerFixture : public ::testing::Test {
 protected:
  mcp::MemoryServer build(const mcp::ServerOptions& options = {}, const mcp::ToolBodies& bodies = stub_bodies()) {
    return mcp::build_memory_server(shared_, options, bodies);
  }

  MemoryStore db_;
  std::shared_ptr<mcp::SharedStore> shared_ = std::make_shared<mcp::SharedStore>(db_.store());
};

}  // namespace velto::testing
