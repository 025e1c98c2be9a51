/*
 * Ties each tool's name, wording and hints to the record its arguments are read into, the record
 * its answer is written from and the handler between them. Templates turn those types into plain
 * function pointers of one shape, so code that knows a tool only by its name can check arguments,
 * run it or fetch its schemas. The table is a compile-time constant, while each schema is built
 * when first asked for and then kept. Lookups go through find_tool_definition, and define_tool
 * turns a row into the JSON description of a tool, ending the process if a schema is unusable.
 */
#include "mcp/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mcp/handlers/handlers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/schema.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;
namespace p = params;
namespace o = output;
namespace h = handlers;

// The record names as constants, from the records' own lists.
template <class Record>
constexpr std::string_view kRecordName = {};
// The list macro expands this once per record, and #Record turns the type's name into text, so
// SaveParams becomes "SaveParams". The specializations must stand before the table, whose rows
// read kRecordName; a record absent from the lists would still compile and get the empty default.
#define VELTO_PARAMS_NAME(Record, LIST) \
  template <>                           \
  constexpr std::string_view kRecordName<p::Record> = #Record;
VELTO_PARAM_RECORDS(VELTO_PARAMS_NAME)
#undef VELTO_PARAMS_NAME
#define VELTO_OUTPUT_NAME(Record, LIST, description) \
  template <>                                        \
  constexpr std::string_view kRecordName<o::Record> = #Record;
VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_NAME)
#undef VELTO_OUTPUT_NAME

template <class Params>
const Json& handed_out_input() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together. There is one per Params type, so mem_pin and mem_unpin share theirs, and the
  // reference stays good for the rest of the program.
  static const Json kSchema = handed_out_schema(p::params_schema<Params>());
  return kSchema;
}

template <class Output>
const Json& handed_out_output() {
  // Kept per Output type in the same way: mem_save and mem_session_summary both hand out the one
  // schema made for SaveOutput.
  static const Json kSchema = handed_out_schema(o::output_schema<Output>());
  return kSchema;
}

// Reads the arguments and throws the record away, so a call can be refused without a server and
// without running its handler. It uses the same reader as run_tool, which keeps the two agreed on
// what is acceptable.
template <class Params>
std::expected<void, std::string> check_arguments(const Json& arguments) {
  auto params = p::read_params<Params>(arguments);
  if (!params) return std::unexpected(std::move(params.error()));
  return {};
}

// The handler is a template argument and not a parameter, so each instantiation is an ordinary
// function whose address fits in the table, whatever its record types are.
template <class Params, class Output, h::BodyResult<Output> (*Handler)(MemoryServer&, const Params&)>
ToolOutcome run_tool(MemoryServer& server, const Json& arguments) {
  auto params = p::read_params<Params>(arguments);
  // Unreadable arguments end the call before the handler runs and keep a type of their own, so a
  // caller can tell them from a tool that ran and failed.
  if (!params) return InvalidArguments{std::move(params.error())};
  auto answer = Handler(server, *params);
  // A handler's error is already a finished result and is passed on as it stands; only a success
  // still has to be written out from its record.
  if (!answer) return std::move(answer.error());
  return tool_success(o::write_output(*answer));
}

// What a row says in its own words; the rest follows from its records and handler.
struct ToolText {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  // A row names just the hints it changes; the others keep the defaults of ToolHints.
  ToolHints hints = {};
  bool admin = false;
  // True unless a row says otherwise, so a new row that forgets the field is marked as needing the
  // store. Of the present rows, mem_suggest_topic_key and mem_current_project turn it off.
  bool needs_store = true;
  // For a tool that reads or writes depending on its arguments. Null means that the hints alone
  // decide; mem_review is the one row that sets it.
  bool (*reads_only)(const Json& arguments) = nullptr;
};

// Naming the records and the handler together lets the compiler check each row: a handler that
// takes another record or returns another output does not fit the template parameter.
template <class Params, class Output, h::BodyResult<Output> (*Handler)(MemoryServer&, const Params&)>
constexpr ToolDefinition tool(const ToolText& text) {
  // These values are matched by position, so their order must follow ToolDefinition's. Neighbours
  // of the same type, such as title and description or admin and needs_store, could be swapped
  // without a compile error.
  return {text.name,
          text.title,
          text.description,
          text.hints,
          text.admin,
          text.needs_store,
          kRecordName<Params>,
          kRecordName<Output>,
          &handed_out_input<Params>,
          &handed_out_output<Output>,
          &check_arguments<Params>,
          &run_tool<Params, Output, Handler>,
          text.reads_only};
}

// mem_review lists the memories due without changing any; marking one reviewed writes.
bool review_lists(const Json& arguments) {
  // Anything but a clear "list" counts as a write: a missing action, one that is not a string, or
  // arguments that are not an object, for which find returns end(). The text is trimmed first, so
  // " list " matches, but the comparison is case-sensitive and "List" does not.
  const auto action = arguments.find("action");
  return action != arguments.end() && action->is_string() &&
         util::trim(action->get_ref<const std::string&>()) == "list";
}

// One row per tool, in registration order.
constexpr ToolDefinition
    kCatalogue[] =
        {
            tool<p::SaveParams, o::SaveOutput, h::handle_mem_save>({
                .name = "mem_save",
                .title = "Save Memory",
                .description =
                    "Save an observation to persistent memory — a decision, a fix, a discovery, a convention — as it happens rather than at the end. Without session_id, joins the project's session active in the last 30 minutes, else a stable manual-save one, and says which. A reply carrying `candidates` means this may contradict memories already held: settle each one with mem_judge in the same turn, because a pair left unjudged is dropped rather than deferred. A supersedes verdict names the newer memory with superseding_id: this save's observation.id or the candidate's id.",
                .hints = {.destructive = true},
            }),
            tool<p::UpdateParams, o::ObservationResultOutput, h::handle_mem_update>({
                .name = "mem_update",
                .title = "Update Memory",
                .description =
                    "Revise a stored memory. Fields left out keep their current value. The memory comes back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
                .hints = {.destructive = true},
            }),
            tool<p::ReviewParams, o::ReviewOutput, h::handle_mem_review>({
                .name = "mem_review",
                .title = "Review Memories",
                .description =
                    "List observations due for review or mark one reviewed. Actions: list, mark_reviewed. Bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
                .reads_only = review_lists,
            }),
            tool<p::SuggestTopicKeyParams, o::SuggestTopicKeyOutput, h::handle_mem_suggest_topic_key>({
                .name = "mem_suggest_topic_key",
                .title = "Suggest Topic Key",
                .description = "Suggest a stable topic_key for observation upserts.",
                .hints = {.read_only = true, .idempotent = true},
                .needs_store = false,
            }),
            tool<p::DeleteParams, o::DeleteOutput, h::handle_mem_delete>({
                .name = "mem_delete",
                .title = "Delete Memory",
                .description =
                    "Delete an observation by ID. Soft-delete by default; hard_delete permanently removes it.",
                .hints = {.destructive = true},
                .admin = true,
            }),
            tool<p::ConsolidateParams, o::ConsolidateOutput, h::handle_mem_consolidate>({
                .name = "mem_consolidate",
                .title = "Consolidate Memories",
                .description =
                    "Replace several memories with one, recording a judged `supersedes` relation from the new memory to each source so the merge is traceable and reversible. Superseded sources stop appearing in search and context; a source is still readable by id with mem_get_observation. The replacement comes back as a 400-byte preview marked `content_truncated`.",
                .hints = {.destructive = true},
            }),
            tool<p::SearchParams, o::SearchOutput, h::handle_mem_search>({
                .name = "mem_search",
                .title = "Search Memory",
                .description =
                    "Search persistent observations by full-text query and optional filters. When the words find little or nothing it also matches by meaning, in 13 languages, and marks those results `semantic`. Answers about the current project unless you pass a project or all_projects. Long bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
                .hints = {.read_only = true, .idempotent = true},
            }),
            tool<p::GetObservationParams, o::ObservationResultOutput, h::handle_mem_get_observation>({
                .name = "mem_get_observation",
                .title = "Get Observation",
                .description =
                    "Get one complete observation by its numeric identifier, with its full body — unlike mem_search and mem_context, which preview it. Reads `state`: a memory that has been deleted is still returned here and says so. Set include_history for the titles and bodies earlier writes replaced, newest first.",
                .hints = {.read_only = true, .idempotent = true},
            }),
            tool<p::ContextParams, o::ContextOutput, h::handle_mem_context>({
                .name = "mem_context",
                .title = "Get Memory Context",
                .description =
                    "Get pinned and recent observations plus the recent sessions and user prompts of a project. Answers about the current project unless you pass a project or all_projects. Long bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
                .hints = {.read_only = true, .idempotent = true},
            }),
            tool<p::SavePromptParams, o::PromptResultOutput, h::handle_mem_save_prompt>(
                {
                    .name = "mem_save_prompt",
                    .title = "Save User Prompt",
                    .description =
                        "Save a user prompt in an existing session. The prompt comes back as a 400-byte preview marked `content_truncated`; keep the sync_id to link a later save to it.",
                }),
            tool<p::SessionStartParams, o::SessionResultOutput, h::handle_mem_session_start>(
                {
                    .name = "mem_session_start",
                    .title = "Start Session",
                    .description = "Create a memory session, or return it unchanged if its identifier exists.",
                    .hints = {.idempotent = true},
                }),
            tool<p::SessionEndParams, o::SessionResultOutput, h::handle_mem_session_end>(
                {
                    .name = "mem_session_end",
                    .title = "End Session",
                    .description =
                        "End an existing memory session and optionally attach a summary. The session comes back with its summary as a 400-byte preview marked `summary_truncated`.",
                    .hints = {.idempotent = true},
                }),
            tool<p::PinParams, o::PinOutput, h::handle_mem_pin>(
                {
                    .name = "mem_pin",
                    .title = "Pin Memory",
                    .description =
                        "Pin a local observation so it appears before recent observations in memory context.",
                    .hints = {.idempotent = true},
                }),
            tool<p::PinParams, o::PinOutput, h::handle_mem_unpin>(
                {
                    .name = "mem_unpin",
                    .title = "Unpin Memory",
                    .description = "Unpin a local observation so it returns to normal recency order.",
                    .hints = {.idempotent = true},
                }),
            tool<p::TimelineParams, o::TimelineOutput, h::handle_mem_timeline>(
                {
                    .name = "mem_timeline",
                    .title = "Memory Timeline",
                    .description =
                        "Show chronological context around a specific observation. Bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
                    .hints = {.read_only = true, .idempotent = true},
                }),
            tool<p::SessionSummaryParams, o::SaveOutput, h::handle_mem_session_summary>(
                {
                    .name = "mem_session_summary",
                    .title = "Save Session Summary",
                    .description = "Save a structured end-of-session summary as persistent memory.",
                }),
            tool<p::CapturePassiveParams, o::CapturePassiveOutput, h::handle_mem_capture_passive>(
                {
                    .name = "mem_capture_passive",
                    .title = "Capture Learnings",
                    .description =
                        "Extract and save the Key Learnings items a subagent ended with, in any of the thirteen languages Velto writes memories in. Each becomes a memory of its own, filed under the tool that produced it.",
                }),
            tool<p::MergeProjectsParams, o::MergeProjectsOutput, h::handle_mem_merge_projects>(
                {
                    .name = "mem_merge_projects",
                    .title = "Merge Projects",
                    .description = "Merge comma-separated project name variants into one canonical project.",
                    .hints = {.destructive = true},
                    .admin = true,
                }),
            tool<p::NoParams, o::CurrentProjectOutput, h::handle_mem_current_project>(
                {
                    .name = "mem_current_project",
                    .title = "Detect Current Project",
                    .description =
                        "Detect the current project without failing on ambiguous or invalid project context.",
                    .hints = {.read_only = true, .idempotent = true},
                    .needs_store = false,
                }),
            tool<p::DoctorParams, o::DoctorOutput, h::handle_mem_doctor>(
                {
                    .name = "mem_doctor",
                    .title = "Memory Diagnostics",
                    .description = "Run read-only SQLite, FTS, foreign-key, and mutation-journal diagnostics.",
                    .hints = {.read_only = true, .idempotent = true},
                }),
            tool<p::NoParams, o::StatsOutput, h::handle_mem_stats>(
                {
                    .name = "mem_stats",
                    .title = "Memory Stats",
                    .description =
                        "Get aggregate memory store statistics. Takes no arguments and counts the whole store, and lists each project that holds a memory, most recently written first, with its live-memory, session and prompt counts and its last activity. The list is bounded by the store's list ceiling and projects_omitted says how many it left out; for one project's full detail call mem_doctor with that project.",
                    .hints = {.read_only = true, .idempotent = true},
                    .admin = true,
                }),
            tool<p::JudgeParams, o::JudgeOutput, h::handle_mem_judge>({
                .name = "mem_judge",
                .title = "Judge Conflict",
                .description =
                    "Record a manual verdict on a pending relation surfaced by mem_save. Manual not_conflict verdicts are persisted. A verdict that one memory replaces the other also needs superseding_id, the id of the newer one. Reason and evidence each come back as a 400-byte preview marked `reason_truncated` or `evidence_truncated`.",
                .hints = {.idempotent = true},
            }),
            tool<p::CompareParams, o::CompareOutput, h::handle_mem_compare>({
                .name = "mem_compare",
                .title = "Compare Memories",
                .description =
                    "Persist a semantic verdict between two observation IDs. Semantic not_conflict is a successful no-op.",
                .hints = {.idempotent = true},
            }),
};

// Used for faults in the table's own schemas, which come from the program's records and not from a
// request, so a caller could do nothing to mend them.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed by hand because abort skips the normal exit steps and need not write out buffered
  // output.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// The span views a constant with static storage, so it and pointers to its rows stay valid for the
// whole run.
std::span<const ToolDefinition> tool_catalogue() { return kCatalogue; }

// Judges one call and not the tool as a whole. mem_search is read-only by its hints, so the answer
// is false whatever the arguments; mem_review gives false for "list" and true for "mark_reviewed";
// mem_save has no predicate and gives true.
bool call_writes(const ToolDefinition& definition, const Json& arguments) {
  if (definition.hints.read_only) return false;
  // The null test must come first, since most rows leave the predicate unset. Without one, a tool
  // not hinted read-only is taken to write on every call.
  return definition.reads_only == nullptr || !definition.reads_only(arguments);
}

// Matches the exact name by walking the rows. If two rows shared a name the first would win and
// the second could not be reached here. The result points into the table, so the caller must not
// free it.
const ToolDefinition* find_tool_definition(std::string_view name) {
  for (const auto& d : kCatalogue)
    if (d.name == name) return &d;
  return nullptr;
}

// Returns copies in byte order, which differs from the table's order: mem_save is the first row,
// but mem_capture_passive comes first here.
std::vector<std::string> sorted_tool_names() {
  std::vector<std::string> names;
  for (const auto& d : kCatalogue) names.emplace_back(d.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the problem as text, or an empty string when the root type is "object". An empty object
// is reported as missing its type, {"type":["object"]} as having an unexpected format, and
// {"type":"array"} as the wrong type, with 'array' quoted in the message.
std::string input_schema_root_problem(const Json& schema) {
  const auto type = schema.is_object() ? schema.find("type") : schema.end();
  // Returning here for a non-object or a missing member is what makes it legal to dereference the
  // iterator below.
  if (!schema.is_object() || type == schema.end())
    return "Schema is missing 'type' field. MCP clients require inputSchema to have root type 'object'.";
  // This has to precede get_ref, which throws when the value is not a string.
  if (!type->is_string())
    return "Schema 'type' field has unexpected format: " + util::json_text(*type) + ". Expected \"object\".";
  if (type->get_ref<const std::string&>() != "object")
    return "MCP clients require tool inputSchema to have root type 'object', but found '" +
           type->get_ref<const std::string&>() + "'.";
  return {};
}

// Gives null for an unknown tool. Otherwise the pointer leads to the shared static schema, which
// this call may be the first to build, and callers must copy it before changing anything.
const Json* tool_input_schema(std::string_view tool) {
  const ToolDefinition* d = find_tool_definition(tool);
  return d == nullptr ? nullptr : &d->input_schema();
}

// Follows the same rules as tool_input_schema: null for an unknown name, otherwise a pointer to
// the schema shared by the tools with that output record.
const Json* tool_output_schema(std::string_view tool) {
  const ToolDefinition* d = find_tool_definition(tool);
  return d == nullptr ? nullptr : &d->output_schema();
}

// Builds the description that clients see. The row's admin, needs_store and reads_only fields are
// left out of it, so a client learns about a tool's behaviour only from the annotations.
Json define_tool(const ToolDefinition& definition) {
  const Json* input = &definition.input_schema();
  const Json* output = &definition.output_schema();
  // Both schemas must be JSON objects. The message shows the one that is not, and the input schema
  // if neither is.
  if (!input->is_object() || !output->is_object())
    fatal("Schema serialization produced non-object value: expected JSON object but got " +
          util::json_text(input->is_object() ? *output : *input));
  // Only the input schema has its root type checked; the output schema has passed once it is an
  // object. The message names the parameter record, since that is where the schema comes from.
  if (auto problem = input_schema_root_problem(*input); !problem.empty())
    fatal("Invalid input schema for `" + std::string(definition.params_record) + "`: " + problem);
  // An ordered_json object keeps its members in the order they are added, so the order of these
  // assignments is the order in the output.
  Json tool = Json::object();
  tool["name"] = std::string(definition.name);
  tool["description"] = std::string(definition.description);
  // The schemas are copied in, so changing the returned object leaves the shared ones untouched.
  tool["inputSchema"] = *input;
  tool["outputSchema"] = *output;
  Json annotations = Json::object();
  annotations["title"] = std::string(definition.title);
  // These hints describe the tool as a whole. mem_review is therefore not announced as read-only,
  // although call_writes reports its "list" action as no write.
  annotations["readOnlyHint"] = definition.hints.read_only;
  annotations["destructiveHint"] = definition.hints.destructive;
  annotations["idempotentHint"] = definition.hints.idempotent;
  annotations["openWorldHint"] = definition.hints.open_world;
  tool["annotations"] = std::move(annotations);
  return tool;
}

}  // namespace velto::mcp
