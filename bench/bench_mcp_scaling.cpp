// mem_save and mem_context as an agent calls them, on stores of 1,000, 10,000 and 50,000
// developer notes (dev_notes.hpp), each beside its floor, all in one run:
//
// - mem_save through the tool route in process (the handler with its candidate discovery) and as a
//   round trip over stdio to a long-lived `velto mcp`, beside the bare INSERT of a note into the
//   real schema (its full-text and stem triggers included);
// - the candidate step alone (the search of find_relation_candidates, in report-only mode) beside
//   the bare ranked MATCH of the title's words under LIMIT 24, and the candidate search as bm25
//   ranked it in SQL, for reference;
// - mem_context in process and over stdio, beside the bare listing of the project's 30 newest
//   notes, and in process with answers cut to their byte bound (limit 80, byte_limit 5000) and
//   with an answer of about one size on every store (limit 2);
// - mem_save over stdio again just after another connection wrote a prompt to the store, as an
//   agent's prompt hook does from its own process (SQLite drops the server's page cache then);
// - mem_save over stdio to a second `velto mcp` whose store another process writes notes to between
//   its saves, as another agent's server does: the save just after such a write ("after another
//   process saved"), and the second save after it, when the server reads the index anew.
//
// Three workloads, each at the three sizes: the developer notes of dev_notes.hpp, sessions spread
// over months ("spread"); and every note in the project's manual-save session, as agents without
// hooks save (manual_save_notes.hpp): the first 10,000 saved one by one over MCP just before, the
// rest imported history one second apart ("burst"), or every note imported one second apart up to
// a minute ago ("imported"). VELTO_BENCH_WORKLOADS picks some of them (workload_asked).
//
// Each child serves a copy of the store of its own, so that the rounds in process are not writes
// by another process to its store, and deletes what it saved through the tool, so that its store
// stays at its size.
//
// The machine's speed drifts by tens of percent within minutes, so every round runs each of these
// once on each store in turn, and the figures are medians over the rounds (p95 beside them) and
// ratios of medians from the same run. The notes a round writes are deleted after it, so every
// round meets its store at its own size. VELTO_BENCH_ROUNDS sets the number of rounds (151).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dev_notes.hpp"
#include "manual_save_notes.hpp"
#include "mcp/server.hpp"
#include "process_support.hpp"
#include "relations/candidates.hpp"
#include "rules/normalize.hpp"
#include "search/posting_cache.hpp"
#include "search/rank_weights.hpp"
#include "search/store_open.hpp"
#include "store/collectors.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velto::bench::DevNotes;
using velto::bench::McpChild;
using velto::store::SqlValue;

constexpr std::uint64_t kSeed = 49;
constexpr int kSizes[] = {1000, 10000, 50000};

constexpr std::string_view kFloorMatchSql = "SELECT rowid, bm25(observations_fts, " VELTO_CANDIDATE_RANK_WEIGHTS_SQL
                                            ") AS score FROM observations_fts "
                                            "WHERE observations_fts MATCH ?1 ORDER BY score LIMIT 24";
constexpr std::string_view kFloorInsertSql =
    "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, normalized_hash) "
    "VALUES (?1, ?6, ?2, ?3, ?4, 'bench', 'project', ?5)";
constexpr std::string_view kFloorListSql =
    "SELECT id, sync_id, session_id, type, title, content, project, scope, topic_key, created_at, updated_at "
    "FROM observations WHERE project = 'bench' AND deleted_at IS NULL ORDER BY datetime(created_at) DESC, id DESC "
    "LIMIT 30";

const std::string& kInitialize = velto::bench::kMcpInitialize;

enum class Workload { Spread, Burst, Imported };
constexpr Workload kWorkloads[] = {Workload::Spread, Workload::Burst, Workload::Imported};
constexpr const char* kWorkloadNames[] = {
    "spread: sessions over months, a quarter of the notes in the manual-save session",
    "burst: every note in the manual-save session, the last 10,000 saved over MCP just before",
    "imported: every note in the manual-save session, imported one second apart up to a minute ago"};

// What is timed, in the order a round runs it.
enum Op {
  FloorInsert,
  SaveInProcess,
  Candidates,
  CandidatesKept,
  CandidatesWarm,
  FloorMatch,
  PlainCandidates,
  ContextInProcess,
  ContextDeep,
  ContextShort,
  ContextSmall,
  FloorList,
  SaveStdio,
  ContextStdio,
  SaveAfterPrompt,
  SaveAfterOther,
  SaveReadingAnew,
  HookSessionStart,
  kOps
};
constexpr const char* kOpNames[kOps] = {"bare INSERT (floor)",
                                        "mem_save, in process",
                                        "candidate step",
                                        "candidate step, index kept",
                                        "the same again, its lists kept",
                                        "bare ranked MATCH, LIMIT 24 (floor)",
                                        "plain candidate SQL",
                                        "mem_context, in process",
                                        "mem_context, limit 80",
                                        "mem_context, byte_limit 5000",
                                        "mem_context, limit 2",
                                        "bare newest-30 list (floor)",
                                        "mem_save over stdio",
                                        "mem_context over stdio",
                                        "mem_save, after a hook's prompt",
                                        "mem_save, after another process saved",
                                        "mem_save, reading the index anew",
                                        "session-start hook, CPU"};

// A long-lived `velto mcp` on a store of its own, and another connection to that store for the
// writes of other processes.
struct Served {
  std::optional<McpChild> child;
  std::unique_ptr<velto::store::Store> beside;
  std::int64_t request = 0;
};

struct Sized {
  int memories = 0;
  Workload workload = Workload::Spread;
  // A session of the store for the bare INSERT and the other processes' prompts.
  std::string session = "seed-0";
  velto::bench::ScratchDir dir;
  std::unique_ptr<velto::store::Store> store;
  std::unique_ptr<velto::mcp::MemoryServer> server;
  Served child;   // its store written to by others only as a prompt hook does
  Served shared;  // its store written to by another agent's saves too
  // What a server keeps of the index between saves, for the candidate step alone.
  velto::search::PostingCache postings;
  std::vector<double> ms[kOps];
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string or_of_title_words(const std::string& title) {
  std::string words;
  for (const std::string& t : velto::store::quoted_terms(title)) words += (words.empty() ? "" : " OR ") + t;
  return words;
}

std::optional<std::string> prepare(Sized& s) {
  const fs::path cache = velto::bench::velto_binary().parent_path() / "bench-stores";
  const auto cached = s.workload == Workload::Spread
                          ? velto::bench::cached_dev_notes(cache, s.memories, kSeed)
                          : velto::bench::cached_manual_save_notes(cache, s.memories,
                                                                   s.workload == Workload::Burst
                                                                       ? velto::bench::ManualSaveShape::Burst
                                                                       : velto::bench::ManualSaveShape::Imported,
                                                                   kSeed);
  if (s.workload != Workload::Spread) s.session = "manual-save-" + std::string(velto::bench::kDevNotesProject);
  if (!cached) return "the store could not be seeded";
  std::error_code ec;
  for (const char* sub : {"data", "child-data", "shared-data", "hook-data", "bench"})
    fs::create_directories(s.dir.path() / sub);
  for (const char* sub : {"data", "child-data", "shared-data", "hook-data"}) {
    if (!ec) fs::copy_file(*cached, s.dir.path() / sub / "velto.db", ec);
  }
  if (ec) return "the store could not be copied";
  // VELTO_BENCH_DROP_INDEX takes a speed index out of every copy, to time a build that never adds
  // it (an older one's velto beside this bench) on the stores as that build leaves them.
  if (const char* index = std::getenv("VELTO_BENCH_DROP_INDEX"); index && *index) {
    for (const char* sub : {"data", "child-data", "shared-data", "hook-data"}) {
      velto::store::StoreOptions plain;
      plain.database_path = s.dir.path() / sub / "velto.db";
      auto copy = velto::search::open_store(plain);
      if (!copy) return copy.error().message();
      auto use = copy->use();
      if (!velto::store::execute(use.db(), "DROP INDEX IF EXISTS " + std::string(index)))
        return "the index could not be dropped";
    }
  }
  velto::store::StoreOptions options;
  options.database_path = s.dir.path() / "data" / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) return store.error().message();
  s.store = std::make_unique<velto::store::Store>(std::move(*store));
  velto::mcp::ServerOptions server_options;
  server_options.project = std::string(velto::bench::kDevNotesProject);
  s.server = std::make_unique<velto::mcp::MemoryServer>(
      velto::mcp::build_memory_server(std::make_shared<velto::mcp::SharedStore>(*s.store), server_options));
  for (auto [served, sub] : {std::pair{&s.child, "child-data"}, std::pair{&s.shared, "shared-data"}}) {
    velto::store::StoreOptions beside_options;
    beside_options.database_path = s.dir.path() / sub / "velto.db";
    auto beside = velto::search::open_store(beside_options);
    if (!beside) return beside.error().message();
    served->beside = std::make_unique<velto::store::Store>(std::move(*beside));
    auto child = McpChild::start(s.dir.path() / sub, s.dir.path() / "bench");
    if (!child) return "velto mcp did not start";
    served->child.emplace(std::move(*child));
    if (!served->child->ask(kInitialize)) return "velto mcp did not answer initialize";
  }
  return std::nullopt;
}

std::optional<Json> call(Sized& s, std::string_view tool, const Json& args) {
  const velto::mcp::ToolRoute* route = velto::mcp::find_tool_route(*s.server, tool);
  if (!route) return std::nullopt;
  auto outcome = velto::mcp::call_tool_route(*s.server, *route, &args);
  auto* result = std::get_if<velto::mcp::ToolResult>(&outcome);
  if (!result || result->is_error) return std::nullopt;
  return std::move(result->structured);
}

bool ask(Served& s, std::string_view tool, const Json& args) {
  const Json line = {{"jsonrpc", "2.0"},
                     {"id", ++s.request},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", args}}}};
  return s.child->ask(line.dump() + "\n") && s.child->last().find("\"isError\":true") == std::string::npos &&
         s.child->last().find("\"error\":{") == std::string::npos;
}

// The id of the note the child's last answer saved, read after the timing.
std::optional<std::int64_t> saved_id(const Served& s) {
  const Json answer = Json::parse(s.child->last(), nullptr, false);
  const Json* id = answer.is_discarded() ? nullptr : &answer;
  for (const char* key : {"result", "structuredContent", "observation", "id"}) {
    if (!id || !id->is_object() || !id->contains(key)) return std::nullopt;
    id = &(*id)[key];
  }
  if (!id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

// The child's saved note deleted through the tool, as an agent deletes one.
bool delete_saved(Served& s) {
  const auto id = saved_id(s);
  return id && ask(s, "mem_delete",
                   {{"id", *id}, {"expected_project", velto::bench::kDevNotesProject}, {"hard_delete", true}});
}

// A write by another process to the child's store.
bool beside(Served& s, std::string_view sql, std::initializer_list<SqlValue> values) {
  auto use = s.beside->use();
  return static_cast<bool>(velto::store::execute(use.db(), sql, values));
}

Json save_args(const DevNotes::Note& n) { return {{"title", n.title}, {"content", n.content}, {"type", n.type}}; }

// Rows of a statement, read to the end.
std::optional<std::size_t> rows_of(velto::store::Db& db, std::string_view sql, std::span<const SqlValue> values) {
  auto stmt = velto::store::prepare_bound(db, sql, values);
  if (!stmt) return std::nullopt;
  std::size_t n = 0;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::nullopt;
    if (!*stepped) return n;
    ++n;
  }
}

// The largest id of each table a round writes to.
struct Marks {
  std::int64_t notes = 0, relations = 0, versions = 0;
};

std::optional<Marks> marks_of(velto::store::Db& db) {
  auto row = velto::store::query_required_row(
      db,
      "SELECT ifnull((SELECT max(id) FROM observations), 0), ifnull((SELECT max(id) FROM memory_relations), 0), "
      "ifnull((SELECT max(id) FROM observation_versions), 0)",
      {}, [](const velto::store::Row& r) -> std::expected<Marks, velto::store::StoreError> {
        Marks m;
        VELTO_TRY(m.notes, r.integer(0));
        VELTO_TRY(m.relations, r.integer(1));
        VELTO_TRY(m.versions, r.integer(2));
        return m;
      });
  if (!row) return std::nullopt;
  return *row;
}

// The round's notes, their versions and stems and the relations it wrote go again, so that the
// next round meets the store at its size.
bool undo_round(velto::store::Db& db, const Marks& m) {
  return velto::store::execute(db, "DELETE FROM memory_relations WHERE id > ?1", {m.relations}) &&
         velto::store::execute(db, "DELETE FROM observation_versions WHERE id > ?1", {m.versions}) &&
         velto::store::execute(db, "DELETE FROM observation_stems WHERE observation_id > ?1", {m.notes}) &&
         velto::store::execute(db, "DELETE FROM observations WHERE id > ?1", {m.notes});
}

// What an agent's session-start hook is sent, from the project's directory.
fs::path session_start_payload(const Sized& s) {
  const fs::path file = s.dir.path() / "session-start.json";
  if (!fs::exists(file)) {
    std::ofstream(file) << Json{
        {"session_id", "bench-start"},
        {"transcript_path", "/tmp/t.jsonl"},
        {"cwd", (s.dir.path() / "bench").string()},
        {"hook_event_name", "SessionStart"},
        {"source", "startup"}}.dump();
  }
  return file;
}

// One round on one store; an error text when something failed.
std::optional<std::string> round(Sized& s, DevNotes& notes) {
  std::optional<Marks> marks;
  {
    auto use = s.store->use();
    marks = marks_of(use.db());
  }
  if (!marks) return "the store's ids could not be read";
  notes.start_session();
  auto timed = [&](Op op, const std::function<bool()>& run) {
    const auto t = std::chrono::steady_clock::now();
    const bool ok = run();
    s.ms[op].push_back(ms_since(t));
    return ok;
  };
  // The bare statements run on the store's own connection, as the handlers' do.
  auto on_db = [&](const std::function<bool(velto::store::Db&)>& run) {
    auto use = s.store->use();
    return run(use.db());
  };

  const DevNotes::Note floor_note = notes.note();
  const std::string hash = velto::rules::compute_normalized_hash(floor_note.content);
  const std::string floor_sync = "obs-floor-" + std::to_string(s.child.request);
  if (!timed(FloorInsert, [&] {
        return on_db([&](velto::store::Db& db) {
          return static_cast<bool>(velto::store::execute(
              db, kFloorInsertSql,
              {floor_sync, floor_note.type, floor_note.title, floor_note.content, hash, s.session}));
        });
      }))
    return "the bare insert failed";

  const DevNotes::Note note = notes.note();
  std::optional<Json> saved;
  if (!timed(SaveInProcess, [&] { return (saved = call(s, "mem_save", save_args(note))).has_value(); }))
    return "mem_save failed";
  const std::int64_t id = (*saved)["observation"]["id"].get<std::int64_t>();

  // Before the candidate searches below, whose reference forms read much of the index and would
  // leave the connection's cache as no server's is.
  if (!timed(ContextInProcess, [&] { return call(s, "mem_context", Json::object()).has_value(); }))
    return "mem_context failed";
  // Answers cut to their byte bound: 80 memories in 32,000 bytes, or the default list in 5,000.
  if (!timed(ContextDeep, [&] { return call(s, "mem_context", Json{{"limit", 80}}).has_value(); }))
    return "mem_context with limit 80 failed";
  if (!timed(ContextShort, [&] { return call(s, "mem_context", Json{{"byte_limit", 5000}}).has_value(); }))
    return "mem_context with byte_limit 5000 failed";
  // An answer of about one size on every store (two pinned memories, two recent ones, the
  // sessions and prompts), so that what grows is the reads.
  if (!timed(ContextSmall, [&] { return call(s, "mem_context", Json{{"limit", 2}}).has_value(); }))
    return "mem_context with limit 2 failed";
  if (!timed(FloorList,
             [&] { return on_db([&](velto::store::Db& db) { return rows_of(db, kFloorListSql, {}).has_value(); }); }))
    return "the bare list failed";

  velto::relations::RelationCandidateOptions options;
  options.project = velto::rules::ProjectName::normalize(velto::bench::kDevNotesProject);
  options.scope = "project";
  options.report_only = true;
  std::size_t found = 0;
  if (!timed(Candidates, [&] {
        auto c = velto::relations::find_relation_candidates(*s.store, id, options);
        found = c ? c->size() : 0;
        return c.has_value();
      }))
    return "the candidate step failed";

  options.postings = &s.postings;
  if (!timed(CandidatesKept, [&] {
        auto c = velto::relations::find_relation_candidates(*s.store, id, options);
        return c.has_value() && c->size() == found;
      }))
    return "the candidate step from the kept index failed, or found other candidates";
  // Once its phrases' lists are kept, as most are in a server that has saved for a while: the
  // walks and the ranking alone.
  if (!timed(CandidatesWarm, [&] {
        auto c = velto::relations::find_relation_candidates(*s.store, id, options);
        return c.has_value() && c->size() == found;
      }))
    return "the candidate step from the kept lists failed, or found other candidates";
  options.postings = nullptr;

  const std::string words = or_of_title_words(note.title);
  if (!timed(FloorMatch, [&] {
        return on_db([&](velto::store::Db& db) {
          const SqlValue values[] = {SqlValue(std::string_view(words))};
          return rows_of(db, kFloorMatchSql, values).has_value();
        });
      }))
    return "the bare MATCH failed";

  if (!timed(PlainCandidates,
             [&] { return velto::relations::detail::plain_candidate_rows(*s.store, id, options).has_value(); }))
    return "the plain candidate query failed";

  // A prompt hook's write from another process, outside the memories' index.
  const DevNotes::Note prompt = notes.note();
  const auto write_prompt = [&](Served& served) {
    return beside(served, "INSERT INTO prompts (session_id, content, project) VALUES (?2, ?1, 'bench')",
                  {prompt.title, s.session});
  };
  const auto undo_prompt = [&](Served& served) {
    return beside(served, "DELETE FROM prompts WHERE session_id = ?2 AND content = ?1", {prompt.title, s.session});
  };
  const DevNotes::Note piped = notes.note();
  if (!timed(SaveStdio, [&] { return ask(s.child, "mem_save", save_args(piped)); }))
    return "mem_save over stdio failed: " + s.child.child->last();
  if (!delete_saved(s.child)) return "the child's note could not be deleted: " + s.child.child->last();
  if (!timed(ContextStdio, [&] { return ask(s.child, "mem_context", Json::object()); }))
    return "mem_context over stdio failed: " + s.child.child->last();
  // The prompts stay, as a hook's do: deleting them would be another write by another process.
  if (!write_prompt(s.child)) return "the prompt could not be written";
  const DevNotes::Note after_prompt = notes.note();
  if (!timed(SaveAfterPrompt, [&] { return ask(s.child, "mem_save", save_args(after_prompt)); }))
    return "mem_save after a prompt failed: " + s.child.child->last();
  if (!delete_saved(s.child)) return "the child's note could not be deleted: " + s.child.child->last();

  // Another agent's save, by another process, just before this child's: what the child kept of the
  // index no longer holds.
  const DevNotes::Note other = notes.note();
  const std::string other_sync = "obs-other-" + std::to_string(s.shared.request);
  if (!write_prompt(s.shared) || !beside(s.shared, kFloorInsertSql,
                                         {other_sync, other.type, other.title, other.content,
                                          velto::rules::compute_normalized_hash(other.content), s.session}))
    return "the other process's note could not be written";
  const DevNotes::Note after_other = notes.note();
  if (!timed(SaveAfterOther, [&] { return ask(s.shared, "mem_save", save_args(after_other)); }))
    return "mem_save after another process's save failed: " + s.shared.child->last();
  if (!delete_saved(s.shared)) return "the child's note could not be deleted: " + s.shared.child->last();
  if (!beside(s.shared,
              "DELETE FROM observation_stems WHERE observation_id IN "
              "(SELECT id FROM observations WHERE sync_id = ?1)",
              {other_sync}) ||
      !beside(s.shared, "DELETE FROM observations WHERE sync_id = ?1", {other_sync}) || !undo_prompt(s.shared))
    return "the other process's writes could not be undone";
  // The save after another process's change ranks from the index; the one after that, with no
  // change between, reads the index anew.
  if (!ask(s.shared, "mem_save", save_args(notes.note())) || !delete_saved(s.shared))
    return "the child's save failed: " + s.shared.child->last();
  const DevNotes::Note anew = notes.note();
  if (!timed(SaveReadingAnew, [&] { return ask(s.shared, "mem_save", save_args(anew)); }))
    return "mem_save reading the index anew failed: " + s.shared.child->last();
  if (!delete_saved(s.shared)) return "the child's note could not be deleted: " + s.shared.child->last();

  // The hook as an agent starts it, a process of its own on a copy of the store of its own.
  const auto hook = velto::bench::run_process_usage({velto::bench::velto_binary().string(), "--data-dir",
                                                     (s.dir.path() / "hook-data").string(), "hook", "session-start"},
                                                    s.dir.path() / "bench", session_start_payload(s));
  if (!hook) return "the session-start hook failed";
  s.ms[HookSessionStart].push_back(hook->cpu * 1000);

  if (!on_db([&](velto::store::Db& db) { return undo_round(db, *marks); })) return "the round could not be undone";
  benchmark::DoNotOptimize(found);
  return std::nullopt;
}

void print_table(const std::vector<const Sized*>& sizes, Workload workload, std::size_t rounds) {
  fmt::print(
      "\nmem_save and mem_context on stores of developer notes, {}: medians of {} rounds in ms, p95 in brackets;\n"
      "each ratio is of two medians of this run.\n\n",
      kWorkloadNames[static_cast<int>(workload)], rounds);
  fmt::print("{:<38}", "");
  for (const auto& s : sizes) fmt::print("{:>20}", fmt::format("{} notes", s->memories));
  fmt::print("{:>10}{:>10}\n", "10k/1k", "50k/1k");
  auto median_of = [](const Sized& s, Op op) { return velto::bench::median(s.ms[op]); };
  for (int op = 0; op < kOps; ++op) {
    fmt::print("{:<38}", kOpNames[op]);
    for (const auto& s : sizes) {
      fmt::print("{:>20}", fmt::format("{:.3f} [{:.3f}]", median_of(*s, Op(op)), percentile(s->ms[op], 0.95)));
    }
    const double base = median_of(*sizes.front(), Op(op));
    for (std::size_t i = 1; i < sizes.size(); ++i)
      fmt::print("{:>10.2f}", base > 0 ? median_of(*sizes[i], Op(op)) / base : 0);
    fmt::print("\n");
  }
  const std::pair<Op, Op> ratios[] = {{SaveInProcess, FloorInsert},   {SaveStdio, FloorInsert},
                                      {SaveAfterPrompt, FloorInsert}, {SaveAfterOther, FloorInsert},
                                      {SaveReadingAnew, FloorInsert}, {Candidates, FloorMatch},
                                      {CandidatesKept, FloorMatch},   {PlainCandidates, FloorMatch},
                                      {ContextInProcess, FloorList},  {ContextStdio, FloorList}};
  fmt::print("\n");
  for (const auto& [op, floor] : ratios) {
    fmt::print("{:<38}", fmt::format("{} / floor", kOpNames[op]));
    for (const auto& s : sizes) {
      const double f = median_of(*s, floor);
      fmt::print("{:>20.2f}", f > 0 ? median_of(*s, op) / f : 0);
    }
    fmt::print("\n");
  }
  std::fflush(stdout);
}

// VELTO_BENCH_WORKLOADS names the workloads to run, by the first word of their names ("spread,burst";
// all of them when unset).
bool workload_asked(Workload w) {
  const char* asked = std::getenv("VELTO_BENCH_WORKLOADS");
  if (!asked || !*asked) return true;
  const std::string_view name = kWorkloadNames[static_cast<int>(w)];
  const std::string word(name.substr(0, name.find(':')));
  const std::string list = "," + std::string(asked) + ",";
  return list.find("," + word + ",") != std::string::npos;
}

void BM_McpScaling(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Sized>> sizes;
  for (const Workload w : kWorkloads) {
    if (!workload_asked(w)) continue;
    for (int n : kSizes) {
      auto s = std::make_unique<Sized>();
      s->memories = n;
      s->workload = w;
      if (auto failed = prepare(*s)) return state.SkipWithError(failed->c_str());
      sizes.push_back(std::move(s));
    }
  }
  DevNotes notes(kSeed + 1);
  std::size_t rounds = 0;
  for (auto _ : state) {
    for (auto& s : sizes) {
      if (auto failed = round(*s, notes)) return state.SkipWithError(failed->c_str());
    }
    ++rounds;
  }
  for (const auto& s : sizes) {
    const std::string n = std::to_string(s->memories);
    const std::string w = s->workload == Workload::Spread  ? ""
                          : s->workload == Workload::Burst ? "burst_"
                                                           : "imported_";
    state.counters[w + "save_" + n + "_ms"] = velto::bench::median(s->ms[SaveInProcess]);
    state.counters[w + "context_" + n + "_ms"] = velto::bench::median(s->ms[ContextInProcess]);
  }
  for (const Workload w : kWorkloads) {
    if (!workload_asked(w)) continue;
    std::vector<const Sized*> of;
    for (const auto& s : sizes) {
      if (s->workload == w) of.push_back(s.get());
    }
    print_table(of, w, rounds);
  }
}

std::int64_t rounds_to_run() {
  if (const char* v = std::getenv("VELTO_BENCH_ROUNDS"); v && std::atoi(v) > 0) return std::atoi(v);
  return 151;
}

BENCHMARK(BM_McpScaling)->Iterations(rounds_to_run())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
