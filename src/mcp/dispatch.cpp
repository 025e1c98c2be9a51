/*
 * Turns one MCP method name with its params into a JSON result or an RpcError. Control enters at
 * handle_mcp_request: initialize negotiates a version and stores it in the session, while other
 * methods first pass the metadata check and are then matched by name. The version a request
 * speaks, from its own _meta or else from the session, decides whether tool listings and tool
 * results carry the newer members. The session is the state requests share, so its methods take a
 * mutex for each read or write.
 */
#include "mcp/dispatch.hpp"

#include <algorithm>
#include <exception>

#include "mcp/server_info.hpp"
#include "platform/log.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Versions are ISO dates, so comparing them as strings also orders them in time: "2025-03-26" <
// "2026-07-28". The >= tests against this constant depend on that format.
constexpr std::string_view kModern = "2026-07-28";
constexpr std::string_view kBatchingVersion = "2025-03-26";
constexpr std::string_view kLogTarget = "velto::mcp::dispatch";

bool is_supported(std::string_view version) {
  return std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), version) !=
         SUPPORTED_PROTOCOL_VERSIONS.end();
}

Json supported_versions() {
  Json list = Json::array();
  for (auto v : SUPPORTED_PROTOCOL_VERSIONS) list.push_back(std::string(v));
  return list;
}

// The returned pointer refers into params and is valid only while params lives unchanged. A _meta
// that is not an object counts as absent.
const Json* meta_of(const Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("_meta");
  return it != params.end() && it->is_object() ? &*it : nullptr;
}

// A version that is not a string reads as absent, so check_meta names the key as missing where
// full metadata is required, and elsewhere the session's version applies.
std::optional<std::string> meta_version(const Json& params) {
  const Json* meta = meta_of(params);
  if (meta == nullptr) return std::nullopt;
  auto it = meta->find(kMetaProtocolVersion);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The shape of the protocol's client capabilities record: which members are records of
// declared members, flags, free objects or maps of objects. Members it does not declare are
// the client's own and pass; null counts as absent.
enum class Shape { Record, Flag, AnyObject, ObjectMap };

// Holds a bare pointer to its member table, so the table must outlive it; the tables below are
// namespace-scope constants, declared innermost first because each refers to earlier ones.
struct CapabilityShape {
  std::string_view name;
  Shape kind = Shape::AnyObject;
  const CapabilityShape* members = nullptr;  // of a record
  std::size_t count = 0;
};

// N is deduced from the array, so the count cannot drift from the table when a member is added.
template <std::size_t N>
constexpr CapabilityShape record(std::string_view name, const CapabilityShape (&members)[N]) {
  return {name, Shape::Record, members, N};
}
constexpr CapabilityShape object(std::string_view name) { return {name, Shape::AnyObject}; }

constexpr CapabilityShape kRootsMembers[] = {{"listChanged", Shape::Flag}};
constexpr CapabilityShape kSamplingMembers[] = {object("context"), object("tools")};
constexpr CapabilityShape kElicitationMembers[] = {object("form"), object("url")};
constexpr CapabilityShape kTaskSamplingMembers[] = {object("createMessage")};
constexpr CapabilityShape kTaskElicitationMembers[] = {object("create")};
constexpr CapabilityShape kTaskRequestMembers[] = {record("sampling", kTaskSamplingMembers),
                                                   record("elicitation", kTaskElicitationMembers)};
constexpr CapabilityShape kTasksMembers[] = {object("list"), object("cancel"), record("requests", kTaskRequestMembers)};
constexpr CapabilityShape kClientCapabilityMembers[] = {
    {"experimental", Shape::ObjectMap},         record("roots", kRootsMembers), record("sampling", kSamplingMembers),
    record("elicitation", kElicitationMembers), record("tasks", kTasksMembers), {"extensions", Shape::ObjectMap},
};
constexpr CapabilityShape kClientCapabilities = record("", kClientCapabilityMembers);

// Recurses through the shape, not the value, so undeclared members are never visited. For example
// {"roots": {"listChanged": "yes"}} fails at the flag, while {"roots": null} passes.
bool reads_as(const Json& value, const CapabilityShape& shape) {
  if (value.is_null()) return true;
  if (shape.kind == Shape::Flag) return value.is_boolean();
  if (!value.is_object()) return false;
  if (shape.kind == Shape::ObjectMap) {
    // Null is accepted for a declared member but not for an entry of a map: {"extensions": {"a":
    // null}} is refused.
    return std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
  }
  // Only records have members; for AnyObject the count is 0, so being an object is enough.
  for (std::size_t i = 0; i < shape.count; ++i) {
    const CapabilityShape& member = shape.members[i];
    auto it = value.find(member.name);
    if (it != value.end() && !reads_as(*it, member)) return false;
  }
  return true;
}

// The capabilities value itself must be an object: the is_object test refuses a null here that
// reads_as alone would let through. An empty object passes.
bool has_client_capabilities(const Json& params) {
  const Json* meta = meta_of(params);
  if (meta == nullptr) return false;
  auto it = meta->find(kMetaClientCapabilities);
  return it != meta->end() && it->is_object() && reads_as(*it, kClientCapabilities);
}

RpcError method_not_found(std::string_view method) { return RpcError{kMethodNotFound, std::string(method), {}}; }

std::expected<void, RpcError> check_meta(const McpSession& session, std::string_view method, const Json& params,
                                         const std::optional<std::string>& version) {
  // An unsupported version is refused before missing fields are looked for, and the error data
  // lists the supported ones so the client can choose again.
  if (version && !is_supported(*version)) {
    Json data = Json::object();
    data["requested"] = *version;
    data["supported"] = supported_versions();
    return std::unexpected(RpcError{kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data)});
  }
  // Both keys are required for discovery, for a session opened without initialize, and for a
  // request that names a modern version itself. Other requests may omit them.
  const bool must_be_full =
      method == "server/discover" || session.opened_without_initialize() || (version && *version >= kModern);
  if (!must_be_full) return {};
  // Gathers the problem keys so one error names both, separated by ", ", when neither is usable.
  std::string missing;
  if (!version) missing = std::string(kMetaProtocolVersion);
  if (!has_client_capabilities(params)) {
    if (!missing.empty()) missing += ", ";
    missing += kMetaClientCapabilities;
  }
  if (missing.empty()) return {};
  return std::unexpected(
      RpcError{kInvalidParams, "request _meta is missing or has malformed required fields: " + missing, {}});
}

Json tools_list(const McpSession& session, bool modern) {
  Json result = Json::object();
  Json tools = Json::array();
  for (auto& tool : list_router_tools(session.server().tool_router)) tools.push_back(std::move(tool));
  result["tools"] = std::move(tools);
  if (modern) {
    result["ttlMs"] = 300000;
    result["cacheScope"] = "public";
    result["resultType"] = "complete";
  }
  return result;
}

std::expected<Json, RpcError> tools_call(McpSession& session, const Json& params, const ToolRoute* route, bool modern) {
  if (route == nullptr) return std::unexpected(RpcError{kInvalidParams, "tool not found", {}});
  // Absent arguments become a null pointer, while an explicit JSON null is passed on as a pointer
  // to a null value. The contains test must come first, since operator[] on a const object needs
  // an existing key.
  const Json* arguments = params.contains("arguments") ? &params["arguments"] : nullptr;
  ToolOutcome outcome;
  // An exception ends here as an internal error for this one request. Its text goes to the log,
  // and the client gets a fixed message.
  try {
    outcome = call_tool_route(session.server(), *route, arguments);
  } catch (const std::exception& e) {
    platform::log_event(platform::LogLevel::Error, kLogTarget, "a tool call failed before it finished",
                        {{"tool", route->definition->name}, {"error", e.what()}});
    return std::unexpected(RpcError{kInternalError, "the tool call did not finish", {}});
  } catch (...) {
    platform::log_event(platform::LogLevel::Error, kLogTarget, "a tool call failed before it finished",
                        {{"tool", route->definition->name}});
    return std::unexpected(RpcError{kInternalError, "the tool call did not finish", {}});
  }
  Json result;
  // Arguments that could not be read are answered as a tool result with isError set, not as a
  // JSON-RPC error, unlike an unknown tool name.
  if (auto* invalid = std::get_if<InvalidArguments>(&outcome)) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::string(kDeserializeFailurePrefix) + invalid->message;
    result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = true;
  } else {
    result = call_tool_result_json(std::move(std::get<ToolResult>(outcome)));
  }
  if (modern) result["resultType"] = "complete";
  return result;
}

// Has the same shape whatever version the request speaks, so resultType is set without a check.
Json discovery_result() {
  Json info = server_info();
  Json result = Json::object();
  result["resultType"] = "complete";
  result["supportedVersions"] = supported_versions();
  result["capabilities"] = std::move(info["capabilities"]);
  result["instructions"] = std::move(info["instructions"]);
  result["ttlMs"] = 0;
  result["cacheScope"] = "private";
  Json meta = Json::object();
  meta[kMetaServerInfo] = server_identity();
  result["_meta"] = std::move(meta);
  return result;
}

}  // namespace

// One-way: no method of the class clears the flag, not even a later initialize.
void McpSession::mark_opened_without_initialize() {
  std::lock_guard lock(mutex_);
  without_initialize_ = true;
}

bool McpSession::opened_without_initialize() const {
  std::lock_guard lock(mutex_);
  return without_initialize_;
}

// Returns a copy, so the caller holds nothing that a concurrent initialize could change after the
// lock is released.
std::optional<std::string> McpSession::negotiated_version() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

bool McpSession::accepts_batches() const {
  std::lock_guard lock(mutex_);
  // Before initialize the optional is empty and compares unequal, giving false.
  return negotiated_ == kBatchingVersion;
}

// Both fields change under one lock, and a repeated initialize replaces both.
void McpSession::store_initialize(Json peer_info, std::string negotiated) {
  std::lock_guard lock(mutex_);
  peer_info_ = std::move(peer_info);
  negotiated_ = std::move(negotiated);
}

// Gives null for params that are no object and for a name that is missing or not a string, so
// tools_call answers these like an unknown tool.
const ToolRoute* called_tool_route(const McpSession& session, const Json& params) {
  const Json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
  return name != nullptr && name->is_string() ? find_tool_route(session.server(), name->get_ref<const std::string&>())
                                              : nullptr;
}

// Tests presence and form only; whether the version is supported is check_meta's decision.
bool carries_full_meta(const Json& params) {
  return meta_version(params).has_value() && has_client_capabilities(params);
}

// Never fails: a missing, non-string or unsupported version logs a warning and yields the default,
// which the client sees in the answer.
std::string negotiate_protocol_version(const Json& requested) {
  if (requested.is_string() && is_supported(requested.get_ref<const std::string&>()))
    return requested.get<std::string>();
  platform::log_event(platform::LogLevel::Warn, kLogTarget,
                      "client requested unsupported protocol version; falling back to server default");
  return std::string(kDefaultProtocolVersion);
}

std::expected<Json, RpcError> handle_mcp_request(McpSession& session, std::string_view method, const Json& params,
                                                 std::optional<const ToolRoute*> looked_up_route) {
  // Handled before check_meta, so initialize is not held to the _meta rules.
  if (method == "initialize") {
    const Json asked = params.is_object() && params.contains("protocolVersion") ? params["protocolVersion"] : Json();
    std::string negotiated = negotiate_protocol_version(asked);
    Json result = server_info();
    // Copies the version into the result before the next line moves it into the session; swapping
    // the two would answer with a moved-from string.
    result["protocolVersion"] = negotiated;
    session.store_initialize(params, std::move(negotiated));
    return result;
  }
  const auto version = meta_version(params);
  if (auto checked = check_meta(session, method, params, version); !checked)
    return std::unexpected(std::move(checked.error()));

  // The request speaks its own _meta version, else the version its session negotiated.
  const auto request_version = version ? version : session.negotiated_version();
  // In a session that negotiated "2025-03-26", a request without a _meta version gives false,
  // while one whose accepted _meta version is "2026-07-28" gives true. With neither version known
  // it is false.
  const bool modern = request_version && *request_version >= kModern;

  if (method == "ping") {
    if (modern) return std::unexpected(method_not_found(method));
    return Json::object();
  }
  if (method == "tools/list") return tools_list(session, modern);
  // An empty optional means no lookup was made, so it happens here; a contained null means the
  // lookup found nothing and is not repeated.
  if (method == "tools/call")
    return tools_call(session, params, looked_up_route ? *looked_up_route : called_tool_route(session, params), modern);
  if (method == "server/discover") return discovery_result();
  // Well-formed empty answers rather than errors; this one is {"completion": {"values": []}}.
  if (method == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  return std::unexpected(method_not_found(method));
}

}  // namespace velto::mcp
