#pragma once
// The memory server: the one object behind the MCP service and the HTTP API. It holds the
// routes of the selected tools, the shared store behind its lock, the process's project
// override, the recovery tokens of ambiguous-project answers and the last prompt saved.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/catalogue.hpp"
#include "mcp/selection.hpp"
#include "mcp/tool_result.hpp"
#include "rules/project_name.hpp"

namespace velto::store {
class Store;
}
namespace velto::search {
class PostingCache;
}
namespace velto::memory {
class LiveCounts;
}

namespace velto::mcp {

// A mutex that remembers a holder that unwound by an exception: from then on it stays poisoned
// and every later lock is refused. (C++ mutexes do not poison on their own.)
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner);
    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  // Waits for the mutex; nothing when it is poisoned.
  std::optional<Guard> lock();
  bool poisoned() const;

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The one store of the process behind its mutex, shared by every copy of the server.
struct SharedStore {
  explicit SharedStore(store::Store& s);
  ~SharedStore();
  PoisonableMutex mutex;
  store::Store* store;
  // What the relation-candidate search keeps of the store's full-text index between saves; it
  // belongs to the store's connection and is used under the same mutex.
  std::unique_ptr<search::PostingCache> postings;
  // The sessions' counts of live memories mem_context lists, kept between calls the same way.
  std::unique_ptr<memory::LiveCounts> live_counts;
};

// The store held for one tool call.
class StoreLock {
 public:
  store::Store& store() const { return *store_; }
  search::PostingCache& postings() const { return *postings_; }
  memory::LiveCounts& live_counts() const { return *live_counts_; }

 private:
  friend std::expected<StoreLock, ToolResult> lock_store(SharedStore& shared);
  StoreLock(PoisonableMutex::Guard guard, store::Store* s, search::PostingCache* postings,
            memory::LiveCounts* live_counts)
      : guard_(std::move(guard)), store_(s), postings_(postings), live_counts_(live_counts) {}
  PoisonableMutex::Guard guard_;
  store::Store* store_;
  search::PostingCache* postings_;
  memory::LiveCounts* live_counts_;
};

// The held store, or the tool error store_unavailable once a call failed while holding it.
std::expected<StoreLock, ToolResult> lock_store(SharedStore& shared);

struct SavedPromptRef {
  std::string sync_id;
  rules::ProjectName project;
  std::string session_id;
};

struct ProjectChoiceToken {
  std::string path;
  std::optional<std::string> chosen;
  std::vector<std::string> candidates;
  std::chrono::system_clock::time_point expires_at;
};

struct RecoveryTokens {
  PoisonableMutex mutex;
  std::map<std::string, ProjectChoiceToken> entries;
};

struct LastSavedPrompt {
  PoisonableMutex mutex;
  std::optional<SavedPromptRef> prompt;
};

class MemoryServer;

// A tool's body: reads its arguments (never null; the parameter reader refuses what is not an
// object) into its parameter record, runs the handler against the server and returns the result. A body may throw only
// by a fault; the transports then answer an internal error, and a store lock it held stays poisoned.
using ToolBody = std::function<ToolOutcome(MemoryServer& server, const nlohmann::ordered_json& arguments)>;

// Tool name → body. A tool without a body answers the tool error tool_unavailable after its
// arguments were read.
using ToolBodies = std::map<std::string, ToolBody, std::less<>>;

// The bodies of the catalogue's rows, by tool name.
const ToolBodies& registered_tool_bodies();

struct ToolRoute {
  const ToolDefinition* definition = nullptr;
  nlohmann::ordered_json tool;  // the tool record, schemas rewritten
  ToolBody body;                // empty: no handler in this build
};

using ToolRouter = std::map<std::string, ToolRoute, std::less<>>;

struct ServerOptions {
  std::optional<std::string> project;  // the trusted project of the process
  std::optional<std::string> tools;    // the selection text
};

class MemoryServer {
 public:
  std::optional<rules::ProjectName> process_override;
  ToolRouter tool_router;
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<RecoveryTokens> recovery_tokens;
  std::shared_ptr<LastSavedPrompt> last_saved_prompt;
  // The time recovery tokens are issued and checked at; tests move it.
  std::function<std::chrono::system_clock::time_point()> now;
};

inline constexpr std::string_view kToolUnavailableCode = "tool_unavailable";

MemoryServer build_memory_server(std::shared_ptr<SharedStore> store, const ServerOptions& options,
                                 const ToolBodies& bodies = registered_tool_bodies());
// The same with the options' tool selection read already (none offers every tool).
MemoryServer build_memory_server(std::shared_ptr<SharedStore> store, const ServerOptions& options,
                                 const std::optional<ToolSelection>& selection,
                                 const ToolBodies& bodies = registered_tool_bodies());

// Inserts the route under its tool's name, replacing a route of the same name.
void add_tool_route(ToolRouter& router, std::string name, ToolRoute route);
// Copies of the tool records, sorted by name in byte order.
std::vector<nlohmann::ordered_json> list_router_tools(const ToolRouter& router);
// The route of exactly this name, or null.
const ToolRoute* find_tool_route(const MemoryServer& server, std::string_view name);

// Runs a route: absent or null arguments count as {}; then the tool's body, or, without one, the
// parameter reader followed by tool_unavailable. The HTTP API calls the same operation.
ToolOutcome call_tool_route(MemoryServer& server, const ToolRoute& route, const nlohmann::ordered_json* arguments);

// The saved prompt record; a poisoned record counts as absent.
std::optional<SavedPromptRef> read_last_saved_prompt(const MemoryServer& server);
// Replaces it; skipped when poisoned.
void replace_last_saved_prompt(const MemoryServer& server, SavedPromptRef prompt);

}  // namespace velto::mcp
