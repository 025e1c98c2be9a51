// Tool calls as an agent makes them: mem_save and mem_search on stores of 1,000, 10,000 and
// 100,000 memories and mem_context on 10,000, each as a round trip over stdio to one long-lived
// `velto mcp` and, beside it, as the same call in-process through the same tool route, so the
// difference is what the transport costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp/server.hpp"
#include "process_support.hpp"
#include "search/store_open.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velto::bench::McpChild;

// One seeded store per size; the working directory is called "bench", the seeded project.
struct Seeded {
  velto::bench::ScratchDir dir;
  // Both benchmark kinds meet here: the in-process one opens velto.db in this directory itself,
  // while the stdio child is handed the directory.
  fs::path data() const { return dir.path() / "data"; }
  fs::path cwd() const { return dir.path() / "bench"; }
  bool ok = false;
};

// Builds the store of a size on first request and keeps it in the static map until the process
// ends, so repeated runs and both transports share one seeding. Notes saved by one benchmark
// therefore stay for the next one on that size.
Seeded& seeded(int memories) {
  static std::map<int, std::unique_ptr<Seeded>> stores;
  auto& s = stores[memories];
  if (!s) {
    s = std::make_unique<Seeded>();
    fs::create_directories(s->data());
    fs::create_directories(s->cwd());
    // The outcome is remembered with the entry: after a failed seeding, later requests for this
    // size find ok false and skip instead of seeding again.
    s->ok = velto::bench::seed_bench_store(s->data() / "velto.db", memories);
  }
  return *s;
}

// The number makes a saved note's title and content differ from its neighbours'. The content also
// holds both words of the search query. A tool other than save and search, such as mem_context,
// gets an empty object.
Json call_args(const std::string& tool, std::int64_t i) {
  if (tool == "mem_save") {
    return {{"title", fmt::format("Benchmark note {}", i)},
            {"content", fmt::format("The ledger rounding run number {} kept its totals.", i)}};
  }
  if (tool == "mem_search") return {{"query", "ledger rounding"}};
  return Json::object();
}

// The id doubles as the number in the arguments, so mem_save with 10001 sends "Benchmark note
// 10001". The newline ends the message, since the stdio transport reads one message per line;
// dump() without an indent adds no line breaks of its own.
std::string request_line(const std::string& tool, std::int64_t id) {
  Json call = {{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", call_args(tool, id)}}}};
  return call.dump() + "\n";
}

// The final newline sits in an ordinary literal because a raw one would send a backslash and an n.
// The text id cannot clash with the numeric ids of the tool calls.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

// Starting the child and its handshake happen before the loop, so neither is timed. SIGPIPE is
// ignored because writing to a child that has exited would otherwise kill the benchmark process;
// ignored, the write returns an error instead.
void stdio_round_trip(benchmark::State& state, const std::string& tool) {
  ::signal(SIGPIPE, SIG_IGN);
  Seeded& s = seeded(static_cast<int>(state.range(0)));
  if (!s.ok) return state.SkipWithError("the store could not be seeded");
  auto child = McpChild::start(s.data(), s.cwd());
  if (!child || !child->ask(kInitialize)) return state.SkipWithError("velto mcp did not answer initialize");
  // Starting points differ by transport: at 1,000 memories this one sends from 10001 and the
  // in-process one from 20001, so their notes stay distinct for a run's first 10,000 calls.
  std::int64_t id = state.range(0) * 10;
  for (auto _ : state) {
    if (!child->ask(request_line(tool, ++id))) return state.SkipWithError("no answer");
  }
  // A tool error arrives as an ordinary reply, so ask() succeeding does not rule it out. Looking
  // at the last reply after the loop keeps the text search out of the timing.
  if (child->last().find("\"isError\":true") != std::string::npos) state.SkipWithError(child->last().c_str());
}

void in_process(benchmark::State& state, const std::string& tool) {
  Seeded& s = seeded(static_cast<int>(state.range(0)));
  if (!s.ok) return state.SkipWithError("the store could not be seeded");
  velto::store::StoreOptions options;
  options.database_path = s.data() / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) return state.SkipWithError("the store did not open");
  velto::mcp::ServerOptions server_options;
  server_options.project = "bench";
  velto::mcp::MemoryServer server =
      velto::mcp::build_memory_server(std::make_shared<velto::mcp::SharedStore>(*store), server_options);
  // Looked up once, outside the loop, so the timing covers the call and building its arguments.
  // The pointer is dereferenced in the loop, hence the null check first.
  const velto::mcp::ToolRoute* route = velto::mcp::find_tool_route(server, tool);
  if (!route) return state.SkipWithError("no such tool");
  std::int64_t id = state.range(0) * 20;
  for (auto _ : state) {
    const Json args = call_args(tool, ++id);
    auto outcome = velto::mcp::call_tool_route(server, *route, &args);
    benchmark::DoNotOptimize(outcome);
    // get_if gives null when the outcome holds something other than a ToolResult; a ToolResult can
    // still carry a tool error, so both are checked.
    auto* result = std::get_if<velto::mcp::ToolResult>(&outcome);
    if (!result || result->is_error) return state.SkipWithError("the call failed");
  }
}

void BM_StdioMemSave(benchmark::State& state) { stdio_round_trip(state, "mem_save"); }
void BM_InProcessMemSave(benchmark::State& state) { in_process(state, "mem_save"); }
void BM_StdioMemSearch(benchmark::State& state) { stdio_round_trip(state, "mem_search"); }
void BM_InProcessMemSearch(benchmark::State& state) { in_process(state, "mem_search"); }
void BM_StdioMemContext(benchmark::State& state) { stdio_round_trip(state, "mem_context"); }
void BM_InProcessMemContext(benchmark::State& state) { in_process(state, "mem_context"); }

// Wall time matters because the stdio calls mostly wait for another process, whose work does not
// show in this one's CPU time. The macro starts without an arrow, as its uses supply it.
#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_StdioMemSave)->SIZES;
BENCHMARK(BM_InProcessMemSave)->SIZES;
BENCHMARK(BM_StdioMemSearch)->SIZES;
BENCHMARK(BM_InProcessMemSearch)->SIZES;
BENCHMARK(BM_StdioMemContext)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InProcessMemContext)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
