#pragma once
// Stores of one project whose memories all sit in its manual-save session, as an agent without
// velto's hooks leaves them (ten of the fifteen agents have none): every memory it saves over MCP
// lands there, and a batch, a migration script or a `velto save` loop writes thousands within
// minutes. Two shapes, of the developer notes of dev_notes.hpp:
//
// - Burst: the first notes (up to 10,000) saved one by one over MCP to a `velto mcp`, the rest
//   imported history with creation times one second apart, older than the burst;
// - Imported: every note imported, one second apart.
//
// The notes keep their times relative to one another; `move_to_now` moves them so that the newest
// was made a minute ago, as right after the burst or the import, so that a store kept between
// runs is met as it was when it was written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dev_notes.hpp"
#include "memory/sessions.hpp"
#include "process_support.hpp"
#include "rules/normalize.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::bench {

enum class ManualSaveShape { Burst, Imported };

inline constexpr int kBurstNotes = 10000;
// Raised whenever the stores' shape changes, so that no store seeded by an older one is reused.
inline constexpr int kManualSaveNotesVersion = 1;

inline const std::string kMcpInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

// The notes of `count`, in `dir` (its velto.db), the project's working directory `work` named
// after the project, as detection finds it.
inline bool seed_failed(const char* what) {
  std::fprintf(stderr, "seeding the manual-save notes: %s\n", what);
  return false;
}

inline bool seed_manual_save_notes(const std::filesystem::path& dir, const std::filesystem::path& work, int count,
                                   ManualSaveShape shape, std::uint64_t seed) {
  using Json = nlohmann::ordered_json;
  DevNotes notes(seed);
  notes.start_session();
  const int burst = shape == ManualSaveShape::Burst ? std::min(count, kBurstNotes) : 0;
  if (burst > 0) {
    auto child = McpChild::start(dir, work);
    if (!child || !child->ask(kMcpInitialize)) return seed_failed("velto mcp did not start");
    for (int i = 0; i < burst; ++i) {
      // A batch keeps to a few topics, as a migration of one project's notes does.
      if (i % 40 == 0) notes.start_session();
      const DevNotes::Note n = notes.note();
      const Json line = {
          {"jsonrpc", "2.0"},
          {"id", i + 1},
          {"method", "tools/call"},
          {"params",
           {{"name", "mem_save"}, {"arguments", {{"title", n.title}, {"content", n.content}, {"type", n.type}}}}}};
      if (!child->ask(line.dump() + "\n") || child->last().find("\"isError\":true") != std::string::npos)
        return seed_failed(child->last().c_str());
    }
  }
  store::StoreOptions options;
  options.database_path = dir / "velto.db";
  auto store = search::open_store(options);
  if (!store) return seed_failed(store.error().message().c_str());
  const auto project = rules::ProjectName::normalize(kDevNotesProject);
  const std::string session = memory::manual_save_session(project);
  if (!memory::ensure_session(*store, session, project, work.string(), false)) return seed_failed("no session");
  {
    // The history is imported as an import writes it: rows through the schema's own triggers, in
    // one transaction, ending a second before the burst's first note (or now), one second a note;
    // the session starts with its first note.
    auto tx = store::begin_write(*store);
    if (!tx) return seed_failed("no write transaction");
    auto& db = tx->db();
    auto end = store::query_required_row(
        db, "SELECT ifnull((SELECT min(datetime(created_at)) FROM observations), datetime('now'))", {},
        [](const store::Row& r) { return r.text(0); });
    if (!end) return seed_failed("no start time");
    const int history = count - burst;
    for (int i = 0; i < history; ++i) {
      if (i % 40 == 0) notes.start_session();
      const DevNotes::Note n = notes.note();
      const std::string at = "-" + std::to_string(history - i) + " seconds";
      if (!store::execute(db,
                          "INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, "
                          "normalized_hash, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'project', ?7, "
                          "datetime(?8, ?9), datetime(?8, ?9))",
                          {"obs-imported-" + std::to_string(i), session, n.type, n.title, n.content, project.view(),
                           rules::compute_normalized_hash(n.content), *end, at}))
        return seed_failed("the history could not be written");
    }
    if (!store::execute(db,
                        "UPDATE sessions SET started_at = (SELECT min(datetime(created_at)) FROM observations WHERE "
                        "session_id = ?1) WHERE id = ?1",
                        {session}))
      return seed_failed("the session could not be moved");
    if (!store::commit_transaction(std::move(*tx))) return seed_failed("the history could not be committed");
  }
  if (!merge_like_upkeep(*store)) return seed_failed("the index could not be merged");
  auto use = store->use();
  return static_cast<bool>(store::execute(use.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
}

// Moves every time of the store by one step, so that its newest memory was made a minute ago.
inline bool move_to_now(const std::filesystem::path& database) {
  store::StoreOptions options;
  options.database_path = database;
  auto store = search::open_store(options);
  if (!store) return seed_failed(store.error().message().c_str());
  auto tx = store::begin_write(*store);
  if (!tx) return seed_failed(tx.error().message().c_str());
  auto& db = tx->db();
  auto step = store::query_required_row(
      db,
      "SELECT CAST(round((julianday('now', '-1 minute') - julianday(max(datetime(created_at)))) * 86400) AS INTEGER) "
      "FROM observations",
      {}, [](const store::Row& r) { return r.integer(0); });
  if (!step) return seed_failed(step.error().message().c_str());
  if (*step < 60) return true;
  const std::string by = "+" + std::to_string(*step) + " seconds";
  if (!store::execute(db,
                      "UPDATE observations SET created_at = datetime(created_at, ?1), updated_at = "
                      "datetime(updated_at, ?1)",
                      {by}) ||
      !store::execute(db, "UPDATE sessions SET started_at = datetime(started_at, ?1)", {by}))
    return seed_failed("the times could not be moved");
  if (!store::commit_transaction(std::move(*tx))) return seed_failed("the move could not be committed");
  auto use = store->use();
  return static_cast<bool>(store::execute(use.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A store of this shape and size, seeded once and kept in `cache`, moved to now; its database.
inline std::optional<std::filesystem::path> cached_manual_save_notes(const std::filesystem::path& cache, int count,
                                                                     ManualSaveShape shape, std::uint64_t seed) {
  namespace fs = std::filesystem;
  const std::string name = std::string(shape == ManualSaveShape::Burst ? "burst" : "imported") + "-v" +
                           std::to_string(kManualSaveNotesVersion) + "-s" + std::to_string(seed) + "-n" +
                           std::to_string(count);
  const fs::path dir = cache / name;
  const fs::path file = dir / "velto.db";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // Seeded outside any git repository, so that the server's project is the directory's name.
    const fs::path partial = fs::temp_directory_path() / ("velto-" + name + ".seeding-" + std::to_string(::getpid()));
    fs::remove_all(partial, ec);
    const fs::path work = partial / std::string(kDevNotesProject);
    fs::create_directories(work, ec);
    const bool seeded = seed_manual_save_notes(partial, work, count, shape, seed);
    const fs::path copy = cache / (name + ".copying-" + std::to_string(::getpid()));
    fs::create_directories(copy, ec);
    if (seeded) fs::copy_file(partial / "velto.db", copy / "velto.db", fs::copy_options::overwrite_existing, ec);
    fs::remove_all(partial, ec);
    if (!seeded || ec) {
      fs::remove_all(copy, ec);
      return std::nullopt;
    }
    fs::rename(copy, dir, ec);
    if (ec) return std::nullopt;
  }
  if (!move_to_now(file)) return std::nullopt;
  for (const char* end : {"-wal", "-shm", ".lock"}) fs::remove(dir / ("velto.db" + std::string(end)), ec);
  return file;
}

}  // namespace velto::bench
