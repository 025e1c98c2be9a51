/*
 * Builds the memory server from the tool catalogue and runs single tool calls against it. Building
 * makes one route per catalogue row, with its published schemas and its body, then drops the
 * routes outside the selection and attaches the shared state. A call is first checked against a
 * store that refuses writes and then goes to the route's body. The store and the last saved prompt
 * each sit behind a poisonable mutex, and the functions here reach the guarded data only after its
 * lock was granted.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "mcp/schema.hpp"
#include "mcp/selection.hpp"
#include "mcp/tool_error.hpp"
#include "memory/sessions.hpp"
#include "platform/clock.hpp"
#include "rules/normalize.hpp"
#include "search/posting_cache.hpp"
#include "store/store.hpp"

namespace velto::mcp {

using Json = nlohmann::ordered_json;

// The count at entry is kept so that a lock taken while another exception is already unwinding, as
// in a destructor, does not poison by itself: one at entry and one at exit is a normal release.
PoisonableMutex::Guard::Guard(PoisonableMutex* owner)
    : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The source loses its owner, so its destructor does nothing and the mutex is unlocked exactly
// once, by the last guard to hold it.
PoisonableMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}

PoisonableMutex::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // Unwinding past the guard means the holder failed midway: what it guards may be half changed.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
  // Unlocked only after the flag is set, so the next thread to get the mutex already sees the
  // poisoning.
  owner_->mutex_.unlock();
}

std::optional<PoisonableMutex::Guard> PoisonableMutex::lock() {
  mutex_.lock();
  // Tested after the wait, not before it: the holder waited for may be the one that poisons the
  // mutex.
  if (poisoned_.load()) {
    mutex_.unlock();
    return std::nullopt;
  }
  return Guard(this);
}

bool PoisonableMutex::poisoned() const { return poisoned_.load(); }

std::expected<StoreLock, ToolResult> lock_store(SharedStore& shared) {
  auto guard = shared.mutex.lock();
  if (!guard) return std::unexpected(tool_error("store_unavailable", kStoreUnavailableMessage));
  // The guard moves into the result, so the store and both caches may be used only while that
  // StoreLock lives.
  return StoreLock(std::move(*guard), shared.store, shared.postings.get(), shared.live_counts.get());
}

SharedStore::SharedStore(store::Store& s)
    : store(&s),
      postings(std::make_unique<search::PostingCache>()),
      live_counts(std::make_unique<memory::LiveCounts>()) {}
// Defined here because the header only declares the two cache classes, and destroying their
// unique_ptr needs the complete types.
SharedStore::~SharedStore() = default;

const ToolBodies& registered_tool_bodies() {
  // Built on the first call and then shared; the language makes that first initialization
  // thread-safe.
  static const ToolBodies kBodies = [] {
    ToolBodies bodies;
    for (const auto& definition : tool_catalogue()) bodies.emplace(definition.name, definition.body);
    return bodies;
  }();
  return kBodies;
}

void add_tool_route(ToolRouter& router, std::string name, ToolRoute route) {
  router.insert_or_assign(std::move(name), std::move(route));
}

std::vector<Json> list_router_tools(const ToolRouter& router) {
  // The map is ordered by name in byte order already.
  std::vector<Json> tools;
  tools.reserve(router.size());
  for (const auto& [name, route] : router) tools.push_back(route.tool);
  return tools;
}

// The pointer leads into the server's own map and holds until that route is erased or the map goes
// away.
const ToolRoute* find_tool_route(const MemoryServer& server, std::string_view name) {
  auto it = server.tool_router.find(name);
  return it == server.tool_router.end() ? nullptr : &it->second;
}

MemoryServer build_memory_server(std::shared_ptr<SharedStore> store, const ServerOptions& options,
                                 const ToolBodies& bodies) {
  std::optional<ToolSelection> selection;
  if (options.tools) selection = parse_tool_selection(*options.tools);
  return build_memory_server(std::move(store), options, selection, bodies);
}

MemoryServer build_memory_server(std::shared_ptr<SharedStore> store, const ServerOptions& options,
                                 const std::optional<ToolSelection>& selection, const ToolBodies& bodies) {
  MemoryServer server;
  for (const auto& definition : tool_catalogue()) {
    ToolRoute route;
    route.definition = &definition;
    route.tool = define_tool(definition);
    route.tool["inputSchema"] = publish_input_schema(std::move(route.tool["inputSchema"]));
    route.tool["outputSchema"] = publish_output_schema(std::move(route.tool["outputSchema"]));
    // A tool without a body keeps its route and is still listed; calling it ends in
    // tool_unavailable.
    if (auto body = bodies.find(definition.name); body != bodies.end()) route.body = body->second;
    add_tool_route(server.tool_router, std::string(definition.name), std::move(route));
  }
  // A selection of kind Failure removes no route here, so a caller that wants to report its
  // message has to look at the selection itself.
  if (selection)
    std::erase_if(server.tool_router, [&](const auto& entry) { return !selection_offers(*selection, entry.first); });
  if (options.project) {
    auto project = rules::ProjectName::normalize(*options.project);
    // A project name that normalizes to nothing leaves the override unset rather than set to an
    // empty name.
    if (!project.empty()) server.process_override = std::move(project);
  }
  server.store = std::move(store);
  // Held by shared pointer, so copies of the server see the same tokens and the same last prompt.
  server.recovery_tokens = std::make_shared<RecoveryTokens>();
  server.last_saved_prompt = std::make_shared<LastSavedPrompt>();
  server.now = platform::wall_clock_now;
  return server;
}

namespace {

// A call that would write, on a store opened without writing: the refusal every write there gets,
// given before the tool does anything, so that none of it is half done or answered as done.
std::optional<ToolResult> write_refusal(const MemoryServer& server, const ToolRoute& route, const Json& arguments) {
  if (!server.store || server.store->store == nullptr || route.definition == nullptr) return std::nullopt;
  // Fixed when the store was opened, so it is read without the store's lock.
  auto refused = store::write_refusal(*server.store->store);
  // Both conditions are needed: on such a store, calls that only read still go through. The
  // arguments count too, since they are part of what decides whether a call writes.
  if (!refused || !call_writes(*route.definition, arguments)) return std::nullopt;
  return store_error_result(*refused);
}

}  // namespace

// Arguments are checked here only on the paths that do not reach a body; a body reads and checks
// its own. A refused write with unreadable arguments therefore answers InvalidArguments, and with
// readable ones the refusal.
ToolOutcome call_tool_route(MemoryServer& server, const ToolRoute& route, const Json* arguments) {
  static const Json kNoArguments = Json::object();
  const Json* args = arguments == nullptr || arguments->is_null() ? &kNoArguments : arguments;
  if (auto refusal = write_refusal(server, route, *args)) {
    // Arguments that cannot be read are still said to be so first.
    if (auto checked = route.definition->check_arguments(*args); !checked)
      return InvalidArguments{std::move(checked.error())};
    return std::move(*refusal);
  }
  if (route.body) return route.body(server, *args);
  if (auto checked = route.definition->check_arguments(*args); !checked)
    return InvalidArguments{std::move(checked.error())};
  return tool_error_message(kToolUnavailableCode,
                            std::string(route.definition->name) + " is not available in this build yet");
}

std::optional<SavedPromptRef> read_last_saved_prompt(const MemoryServer& server) {
  auto guard = server.last_saved_prompt->mutex.lock();
  if (!guard) return std::nullopt;
  // The copy is made before the guard is released, so the caller holds no reference into the
  // shared record.
  return server.last_saved_prompt->prompt;
}

void replace_last_saved_prompt(const MemoryServer& server, SavedPromptRef prompt) {
  auto guard = server.last_saved_prompt->mutex.lock();
  if (!guard) return;
  server.last_saved_prompt->prompt = std::move(prompt);
}

}  // namespace velto::mcp
