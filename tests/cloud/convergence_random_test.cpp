// Three machines, each a data directory of its own, replicating through the real `velto` binary
// and the sync server double run as a program of its own. A seed draws a sequence of writes spread
// over the machines (saves, revisions, repeats, soft and hard deletes, review marks, pins, prompts,
// sessions, judged relations, a project merge) with syncs in between; every run of the binary gets
// a wall clock of its own from the seed (one machine's an hour ahead in some seeds), so which of
// two writes is the later follows from the seed alone, never from the machine's speed. Then every
// machine syncs in turn until a whole round sends nothing, and the three must agree: every
// replicated table the same, no text that was written lost, a hard-deleted memory gone, and an edit
// made on top of every earlier write of its memory current everywhere when nothing touched the
// memory after it.
//
// CONVERGENCE_SEEDS (numbers separated by commas or blanks) replaces the seeds run here;
// tests/scripts/convergence_seeds.sh runs many seeds that way, in parallel. CONVERGENCE_KEEP=DIR
// keeps each machine's data directory of a run in DIR/seed_N/MACHINE.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/fake_clock.hpp"
#include "support/mcp_child.hpp"
#include "support/store_rows.hpp"
#include "support/sync_server_process.hpp"

namespace velto::cloud::convergence {
namespace convergence_random_test {

using Json = nlohmann::ordered_json;
using testing::CliSandbox;
using testing::RunOptions;
using testing::VeltoRun;

// The seeds CI runs: between them a clock an hour ahead (2, 14, 69), a project merge (56, 69),
// hard deletes racing edits (2, 14, 56), repeats, review marks and relations judged on two
// machines; each ended with the machines apart before copies were ordered alike everywhere.
const std::vector<std::uint64_t> kCiSeeds = {2, 14, 56, 69};

// 2026-06-01 10:00:00 UTC: where every seed's clock starts.
constexpr std::int64_t kStart = 1780308000;
constexpr std::int64_t kHourAhead = 3600;
// A pause longer than the duplicate window (900 s), after which a repeat of a text is a new memory.
constexpr std::int64_t kLongPause = 1000;
constexpr int kSteps = 44;
// How far the clock moves before each step: now and then not at all, so that two machines write
// in the same second.
const std::vector<std::int64_t> kStepSeconds = {0, 1, 1, 2, 3, 5, 8, 13, 30, 90};
constexpr int kMostRounds = 8;
// A memory's history keeps its 20 newest texts; one written more often may lose its oldest.
constexpr int kHistoryKept = 20;

constexpr const char* kMain = "work";  // the project of the sandbox's directory
constexpr const char* kSide = "side";

const std::vector<std::string> kWords = {"Cache", "Queue", "Broker", "Index", "Deploy", "Schema", "Retry", "Lease"};

// The replicated columns of each table, the key first.
constexpr const char* kMemoryColumns =
    "sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, normalized_hash, "
    "revision_count, duplicate_count, last_seen_at, prompt_sync_id, directory, created_at, updated_at, deleted_at";
struct Table {
  std::string name;
  std::string columns;
  std::string from;  // the rest of the query after the column list
};
const std::vector<Table> kTables = {
    {"observations", kMemoryColumns, "FROM observations ORDER BY sync_id, id"},
    {"observation_deletions", "sync_id, deleted_at", "FROM observation_deletions ORDER BY sync_id"},
    {"sessions", "id, project, directory, started_at, ended_at, summary", "FROM sessions ORDER BY id"},
    {"prompts", "sync_id, session_id, content, project, created_at", "FROM prompts ORDER BY sync_id, id"},
    {"prompt_deletions", "sync_id, session_id, project, deleted_at", "FROM prompt_deletions ORDER BY sync_id"},
    {"memory_relations",
     "sync_id, source_id, target_id, relation, reason, evidence, confidence, judgment_status, marked_by_actor, "
     "marked_by_kind, marked_by_model, session_id, created_at, updated_at",
     // A candidate found on save stays pending on its machine until judged; only verdicts travel.
     "FROM memory_relations WHERE judgment_status <> 'pending' ORDER BY sync_id"},
};

// What a write did to one memory, as the machine's own store shows it.
enum class Kind { Insert, Edit, Repeat, SoftDelete, HardDelete };
const char* kind_word(Kind k) {
  switch (k) {
    case Kind::Insert:
      return "inserted";
    case Kind::Edit:
      return "edited";
    case Kind::Repeat:
      return "repeated";
    case Kind::SoftDelete:
      return "soft-deleted";
    case Kind::HardDelete:
      return "hard-deleted";
  }
  return "?";
}
// Inserts, edits and deletes order a memory's copies; a repeat only counts.
bool orders_copies(Kind k) { return k != Kind::Repeat; }

struct Event {
  int id = 0;
  int machine = 0;
  int step = 0;
  Kind kind = Kind::Insert;
  std::string sync_id;
  std::string title;
  std::string content;
  // The machine had seen every earlier insert, edit and delete of the memory.
  bool on_top = false;
};

struct Memory {
  int order = 0;
  std::string label;  // "m7": the seventh memory the run made, stable across runs of the seed
  std::vector<int> events;
};

// One memory row as a machine's store holds it.
struct Held {
  std::int64_t id = 0;
  std::string title, content, type, project, topic_key, scope;
  bool deleted = false;
  std::string counters;  // revision, duplicate count and times: a repeat moves only these
};

struct Machine {
  std::string name;
  std::int64_t ahead = 0;
  CliSandbox box;
  std::set<int> known;  // the events this machine has seen
};

std::string quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    const bool plain = !w.empty() && w.find_first_of(" '\"{}|&;") == std::string::npos;
    out += (out.empty() ? "" : " ") + (plain ? w : "'" + w + "'");
  }
  return out;
}

class World {
 public:
  explicit World(std::uint64_t seed) : seed_(seed), rng_(seed) {
    const std::vector<std::string> names = {"a", "b", "c"};
    std::vector<std::string> allow;
    for (const auto& name : names) allow.insert(allow.end(), {"--allow", "token-" + name + "=" + kMain + "," + kSide});
    server_ = std::make_unique<testing::SyncServerProcess>(allow);
    if (pick(3) == 0) ahead_ = static_cast<int>(pick(3));
    if (pick(3) == 0) merge_at_ = 10 + static_cast<int>(pick(kSteps - 20));
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto m = std::make_unique<Machine>();
      m->name = names[i];
      if (ahead_ == static_cast<int>(i)) m->ahead = kHourAhead;
      machines_.push_back(std::move(m));
    }
    note("seed " + std::to_string(seed) + ": " +
         (ahead_ < 0 ? std::string("no clock ahead") : "machine " + names[ahead_] + "'s clock an hour ahead") +
         (merge_at_ < 0 ? ", no merge" : ", a merge at step " + std::to_string(merge_at_)));
    for (auto& m : machines_) {
      command(*m, {"cloud", "config", "set", "--server", server_->base(), "--token", "token-" + m->name, "--project",
                   kMain, "--project", kSide});
    }
  }

  void play() {
    for (step_ = 1; step_ <= kSteps; ++step_) {
      now_ += pick_of(kStepSeconds);
      if (step_ == merge_at_) {
        merge();
        continue;
      }
      if (pick(100) < 35) {
        // One to three machines sync, in an order of the seed's.
        const std::size_t count = 1 + pick(3);
        std::vector<int> order = {0, 1, 2};
        for (std::size_t i = 0; i < count; ++i) {
          std::swap(order[i], order[i + pick(3 - i)]);
          sync(*machines_[order[i]]);
        }
        continue;
      }
      operate(*machines_[pick(3)]);
    }
  }

  // Every machine syncs in turn until a whole round sends the server nothing.
  void settle() {
    for (int round = 1; round <= kMostRounds; ++round) {
      round_ = round;
      now_ += 5;
      const std::size_t before = server_->log().size();
      for (auto& m : machines_) sync(*m);
      if (server_->log().size() == before) {
        note("settled after " + std::to_string(round) + " round" + (round == 1 ? "" : "s"));
        return;
      }
    }
    problem("[settle] the machines still sent changes after " + std::to_string(kMostRounds) + " rounds of syncs");
  }

  void check() {
    for (auto& m : machines_) {
      const auto status = command(*m, {"cloud", "status"});
      if (status && (*status)["pending_mutations"] != 0)
        problem("[settle] machine " + m->name + " still holds changes to send: " + status->dump());
    }
    compare_tables();
    compare_histories();
    check_nothing_lost();
    check_latest_writes();
  }

  const std::vector<std::string>& problems() const { return problems_; }

  // A copy of each machine's data directory, under DIR/seed_N/MACHINE, for a look at a run.
  void keep(const std::filesystem::path& dir) const {
    for (const auto& m : machines_) {
      const auto to = dir / ("seed_" + std::to_string(seed_)) / m->name;
      std::error_code ec;
      std::filesystem::remove_all(to, ec);
      std::filesystem::create_directories(to, ec);
      std::filesystem::copy(m->box.data(), to, std::filesystem::copy_options::recursive, ec);
      if (ec) ADD_FAILURE() << "cannot keep " << m->box.data() << " in " << to << ": " << ec.message();
    }
  }

  std::string report() const {
    std::string out = "seed " + std::to_string(seed_) + ": " + std::to_string(problems_.size()) + " problem" +
                      (problems_.size() == 1 ? "" : "s") + " once every machine had synced until nothing changed\n";
    for (const auto& p : problems_) out += p + (p.ends_with('\n') ? "" : "\n");
    out += "\nthe run of seed " + std::to_string(seed_) + " (times as each machine's clock read them):\n";
    for (const auto& line : trace_) out += "  " + line + "\n";
    std::vector<std::string> labelled(memories_.size());
    for (const auto& [sync_id, memory] : memories_) labelled[memory.order - 1] = memory.label + "=" + sync_id;
    out += "memories:";
    for (const auto& entry : labelled) out += " " + entry;
    return out + "\n";
  }

 private:
  // ---- the seed's choices ------------------------------------------------------------------------------

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  template <class T>
  const T& pick_of(const std::vector<T>& from) {
    return from[pick(from.size())];
  }

  // Two words of the seed's, drawn in this order (the operands of a + are not).
  std::string two_words() {
    const std::string first = pick_of(kWords);
    return first + " " + pick_of(kWords);
  }
  std::string new_text(const Machine& m) {
    return two_words() + " notes, text " + std::to_string(++texts_) + " written on " + m.name;
  }
  std::string new_title() { return two_words() + " " + std::to_string(++titles_); }

  // ---- running the binary ------------------------------------------------------------------------------

  std::int64_t clock_of(const Machine& m) const { return kStart + now_ + m.ahead; }

  RunOptions options(const Machine& m) const {
    RunOptions o;
    o.env = testing::fake_clock_env(clock_of(m));
    o.env.push_back({"USER", "user-" + m.name});
    return o;
  }

  void note(const std::string& line) { trace_.push_back(line); }
  void problem(const std::string& text) { problems_.push_back(text); }

  std::string at(const Machine& m) const {
    const std::string when = round_ > 0 ? "round " + std::to_string(round_) : "step " + std::to_string(step_);
    return when + " [" + testing::utc_text(clock_of(m)).substr(11) + "] " + m.name + ": ";
  }

  // A command that must succeed; its report, or nothing (and a problem) when it failed.
  std::optional<Json> command(Machine& m, const std::vector<std::string>& args) {
    const VeltoRun run = m.box.run(args, options(m));
    note(at(m) + "velto " + quoted(args));
    if (run.status != 0) {
      problem("[command] " + at(m) + "velto " + quoted(args) + " exited " + std::to_string(run.status) + ": " +
              run.err);
      return std::nullopt;
    }
    auto report = Json::parse(run.out, nullptr, false);
    if (report.is_discarded()) report = Json();
    return report;
  }

  // One tool call on the machine's own MCP server; its structured answer, or nothing when it failed.
  std::optional<Json> tool(Machine& m, const std::string& name, const Json& arguments) {
    RunOptions o = options(m);
    o.env.push_back({"VELTO_TOOLS", "all"});
    testing::McpChild mcp(m.box, o);
    Json answer = mcp.request("tools/call", {{"name", name}, {"arguments", arguments}});
    const int status = mcp.finish();
    note(at(m) + name + " " + arguments.dump());
    Json result = answer.is_object() && answer.contains("result") ? answer["result"] : Json();
    if (!result.is_object() || result.value("isError", false) || status != 0) {
      problem("[command] " + at(m) + name + " " + arguments.dump() + " failed (exit " + std::to_string(status) +
              "): " + answer.dump());
      return std::nullopt;
    }
    return result["structuredContent"];
  }

  std::vector<std::string> rows(const Machine& m, const std::string& sql) {
    std::string error;
    auto out = testing::store_rows(m.box.database(), sql, &error);
    if (!error.empty()) problem("[harness] machine " + m.name + ": " + error);
    return out;
  }

  // ---- what a machine holds ----------------------------------------------------------------------------

  std::map<std::string, Held> held(const Machine& m) {
    std::map<std::string, Held> out;
    for (const auto& row : rows(m,
                                "SELECT sync_id, id, title, content, type, ifnull(project, ''), ifnull(topic_key, "
                                "''), scope, deleted_at IS NOT NULL, revision_count || '/' || duplicate_count || "
                                "'/' || updated_at || '/' || ifnull(last_seen_at, '') FROM observations WHERE "
                                "sync_id IS NOT NULL")) {
      std::vector<std::string> cells;
      std::stringstream in(row);
      for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
      if (cells.size() != 10) continue;  // a text with a "|" in it; the run writes none
      Held h;
      h.id = std::stoll(cells[1]);
      h.title = cells[2];
      h.content = cells[3];
      h.type = cells[4];
      h.project = cells[5];
      h.topic_key = cells[6];
      h.scope = cells[7];
      h.deleted = cells[8] == "1";
      h.counters = cells[9];
      out[cells[0]] = h;
    }
    return out;
  }

  // The machine's memories (live ones only unless asked), in the order the run made them.
  std::vector<std::pair<std::string, Held>> memories_on(Machine& m, bool with_deleted = false) {
    std::vector<std::pair<std::string, Held>> out;
    for (auto& [sync_id, h] : held(m))
      if ((with_deleted || !h.deleted) && memories_.count(sync_id)) out.emplace_back(sync_id, h);
    std::sort(out.begin(), out.end(),
              [&](const auto& x, const auto& y) { return memories_[x.first].order < memories_[y.first].order; });
    return out;
  }

  std::string label(const std::string& sync_id) const {
    const auto it = memories_.find(sync_id);
    return it == memories_.end() ? sync_id : it->second.label;
  }

  // What a machine's write did, read from its store before and after: every memory it inserted,
  // changed the text of, deleted, or (by a save of the text it held) repeated becomes an event of
  // the run. Any other change of a memory (a review mark or a merge moving its times) is only said.
  void record(Machine& m, const std::map<std::string, Held>& before, bool saving) {
    const auto after = held(m);
    std::vector<std::string> said;
    auto add = [&](const std::string& sync_id, Kind kind, const Held* now) {
      auto [it, fresh] = memories_.try_emplace(sync_id);
      Memory& memory = it->second;
      if (fresh) {
        memory.order = static_cast<int>(memories_.size());
        memory.label = "m" + std::to_string(memory.order);
      }
      Event e;
      e.id = static_cast<int>(events_.size());
      e.machine = machine_index(m);
      e.step = step_;
      e.kind = kind;
      e.sync_id = sync_id;
      if (now) {
        e.title = now->title;
        e.content = now->content;
      }
      e.on_top = true;
      for (int earlier : memory.events)
        if (orders_copies(events_[earlier].kind) && !m.known.count(earlier)) e.on_top = false;
      memory.events.push_back(e.id);
      m.known.insert(e.id);
      events_.push_back(e);
      said.push_back(memory.label + " " + kind_word(kind) + (e.on_top ? "" : " (concurrent)"));
    };
    for (const auto& [sync_id, now] : after) {
      const auto was = before.find(sync_id);
      if (was == before.end()) {
        add(sync_id, Kind::Insert, &now);
      } else if (!was->second.deleted && now.deleted) {
        add(sync_id, Kind::SoftDelete, &now);
      } else if (was->second.title != now.title || was->second.content != now.content) {
        add(sync_id, Kind::Edit, &now);
      } else if (was->second.counters != now.counters && saving) {
        add(sync_id, Kind::Repeat, &now);
      } else if (was->second.counters != now.counters || was->second.project != now.project) {
        said.push_back(label(sync_id) + " touched");
      }
    }
    for (const auto& [sync_id, was] : before)
      if (!after.count(sync_id)) add(sync_id, Kind::HardDelete, nullptr);
    std::string line = "    -> ";
    for (const auto& s : said) line += s + "; ";
    if (!said.empty()) trace_.back() += "\n" + line.substr(0, line.size() - 2);
  }

  int machine_index(const Machine& m) const {
    for (std::size_t i = 0; i < machines_.size(); ++i)
      if (machines_[i].get() == &m) return static_cast<int>(i);
    return -1;
  }

  std::string project_for_write() { return side_gone_ || pick(10) < 7 ? kMain : kSide; }

  // The open sessions the run started on the machine's store, of the project when one is named.
  std::vector<std::string> open_sessions(Machine& m, const std::string& project = {}) {
    return rows(m, "SELECT id FROM sessions WHERE ended_at IS NULL AND id LIKE 'sess-%'" +
                       (project.empty() ? std::string() : " AND project = '" + project + "'") + " ORDER BY id");
  }

  // A session for a write of the project: now and then one the run started, else none (the
  // project's shared session).
  std::optional<std::string> session_for(Machine& m, const std::string& project) {
    const auto open = open_sessions(m, project);
    if (open.empty() || pick(10) < 4) return std::nullopt;
    return pick_of(open);
  }

  // ---- the operations ----------------------------------------------------------------------------------

  void sync(Machine& m) {
    const VeltoRun run = m.box.run({"cloud", "sync"}, options(m));
    note(at(m) + "velto cloud sync");
    const auto report = Json::parse(run.out, nullptr, false);
    if (run.status != 0 || !report.is_object() || report.value("phase", "") != "healthy") {
      problem("[sync] " + at(m) + "cloud sync failed (exit " + std::to_string(run.status) + "): " + run.out + run.err);
      return;  // what it sent or took is unknown: the model learns nothing from it
    }
    server_known_.insert(m.known.begin(), m.known.end());
    m.known = server_known_;
  }

  void operate(Machine& m) {
    const auto before = held(m);
    const auto live = memories_on(m);
    const std::uint64_t roll = pick(100);
    const bool saving = roll < 50 || roll >= 96 || live.empty();
    if (roll < 20 || live.empty()) {
      save_new(m);
    } else if (roll < 30) {
      revise_by_topic(m, live);
    } else if (roll < 42) {
      update(m, pick_of(live));
    } else if (roll < 50) {
      repeat(m, pick_of(live));
    } else if (roll < 55) {
      const auto& [sync_id, h] = pick_of(live);
      command(m, {"delete", "observation", std::to_string(h.id)});
    } else if (roll < 59) {
      const auto all = memories_on(m, true);
      const auto& [sync_id, h] = pick_of(all);
      command(m, {"delete", "observation", std::to_string(h.id), "--hard"});
    } else if (roll < 65) {
      const auto& [sync_id, h] = pick_of(live);
      tool(m, "mem_review", {{"action", "mark_reviewed"}, {"observation_id", h.id}, {"expected_project", h.project}});
    } else if (roll < 68) {
      const auto& [sync_id, h] = pick_of(live);
      tool(m, pick(2) ? "mem_pin" : "mem_unpin", {{"id", h.id}, {"expected_project", h.project}});
    } else if (roll < 75) {
      prompt(m);
    } else if (roll < 77) {
      const auto prompts = rows(m, "SELECT id FROM prompts ORDER BY id");
      if (!prompts.empty()) command(m, {"delete", "prompt", pick_of(prompts)});
    } else if (roll < 80) {
      const std::string id = "sess-" + std::to_string(++sessions_);
      command(m, {"session-start", id, "--project", project_for_write(), "--directory", m.box.work().string()});
    } else if (roll < 83) {
      const auto open = open_sessions(m);
      if (!open.empty()) command(m, {"session-end", pick_of(open), "--summary", "ended on " + m.name});
    } else if (roll < 93) {
      relate(m, live);
    } else if (roll < 96) {
      now_ += kLongPause;
      note(at(m) + "(a pause of " + std::to_string(kLongPause) + " s)");
      return;
    } else {
      save_new(m);
    }
    record(m, before, saving);
  }

  void save_new(Machine& m) {
    const std::string project = project_for_write();
    const std::string title = new_title(), content = new_text(m);
    const bool keyed = pick(10) < 4;
    const std::string type = std::vector<std::string>{"decision", "bugfix", "discovery"}[pick(3)];
    const std::string key = "topic/" + std::to_string(pick(4));
    if (project == kMain && pick(10) < 2) {
      Json args = {{"title", title}, {"content", content}, {"type", type}, {"project", project}};
      if (keyed) args["topic_key"] = key;
      tool(m, "mem_save", args);
      return;
    }
    std::vector<std::string> args = {"save", title, content, "--project", project, "--type", type};
    if (keyed) args.insert(args.end(), {"--topic-key", key});
    if (const auto session = session_for(m, project)) args.insert(args.end(), {"--session", *session});
    command(m, args);
  }

  // A save under the topic key of a memory the machine holds, with a new text: a revision.
  void revise_by_topic(Machine& m, const std::vector<std::pair<std::string, Held>>& live) {
    std::vector<std::pair<std::string, Held>> keyed;
    for (const auto& entry : live)
      if (!entry.second.topic_key.empty()) keyed.push_back(entry);
    if (keyed.empty()) return save_new(m);
    const auto& [sync_id, h] = pick_of(keyed);
    const std::string title = pick(10) < 7 ? h.title : new_title();
    command(m, {"save", title, new_text(m), "--project", h.project, "--type", h.type, "--scope", h.scope, "--topic-key",
                h.topic_key});
  }

  void update(Machine& m, const std::pair<std::string, Held>& target) {
    const auto& [sync_id, h] = target;
    Json args = {{"id", h.id}, {"expected_project", h.project}, {"content", new_text(m)}};
    if (pick(10) < 3) args["title"] = new_title();
    tool(m, "mem_update", args);
  }

  // The machine's current text saved again: within the duplicate window a repeat of the memory
  // (or, under its topic key, a save of the text it already holds).
  void repeat(Machine& m, const std::pair<std::string, Held>& target) {
    const auto& [sync_id, h] = target;
    std::vector<std::string> args = {"save",   h.title, h.content, "--project", h.project,
                                     "--type", h.type,  "--scope", h.scope};
    if (!h.topic_key.empty() && pick(2)) args.insert(args.end(), {"--topic-key", h.topic_key});
    command(m, args);
  }

  void prompt(Machine& m) {
    const std::string project = project_for_write();
    const auto session = session_for(m, project);
    const std::string text = "prompt " + std::to_string(++prompts_) + " on " + m.name;
    if (project == kMain && pick(2)) {
      Json args = {{"content", text}, {"project", project}};
      if (session) args["session_id"] = *session;
      tool(m, "mem_save_prompt", args);
      return;
    }
    std::vector<std::string> args = {"prompt", text, "--project", project};
    if (session) args.insert(args.end(), {"--session", *session});
    command(m, args);
  }

  // A verdict on two live memories of one project, chosen among the first few of the project so
  // that now and then the same pair is judged on two machines.
  void relate(Machine& m, const std::vector<std::pair<std::string, Held>>& live) {
    const std::string project = pick_of(live).second.project;
    std::vector<std::int64_t> ids;
    for (const auto& [sync_id, h] : live)
      if (h.project == project && ids.size() < 4) ids.push_back(h.id);
    if (ids.size() < 2) return;
    const std::size_t i = pick(ids.size()), j = (i + 1 + pick(ids.size() - 1)) % ids.size();
    const std::string relation = std::vector<std::string>{"related", "conflicts_with", "compatible"}[pick(3)];
    tool(m, "mem_compare",
         {{"memory_id_a", ids[i]},
          {"memory_id_b", ids[j]},
          {"relation", relation},
          {"confidence", 0.5 + 0.1 * static_cast<double>(pick(5))},
          {"reasoning", "judged on " + m.name}});
  }

  // The side project merged into the main one on a machine that holds it, then every machine syncs.
  void merge() {
    Machine* merger = nullptr;
    for (int tries = 0; tries < 3 && !merger; ++tries) {
      Machine& m = *machines_[pick(3)];
      if (!rows(m, std::string("SELECT 1 FROM sessions WHERE project = '") + kSide + "' LIMIT 1").empty()) merger = &m;
    }
    if (!merger) {
      note("step " + std::to_string(step_) + ": no merge (no machine holds " + kSide + ")");
      return;
    }
    const auto before = held(*merger);
    const auto merged = tool(*merger, "mem_merge_projects", {{"from", kSide}, {"to", kMain}});
    record(*merger, before, false);
    if (!merged) return;
    sync(*merger);
    std::vector<int> others;
    for (int i = 0; i < 3; ++i)
      if (machines_[i].get() != merger) others.push_back(i);
    if (pick(2)) std::swap(others[0], others[1]);
    for (int i : others) {
      ++now_;
      sync(*machines_[i]);
    }
    side_gone_ = true;
  }

  // ---- the checks --------------------------------------------------------------------------------------

  void compare_tables() {
    for (const Table& table : kTables) {
      const std::string sql = "SELECT " + table.columns + " " + table.from;
      const auto first = rows(*machines_[0], sql);
      for (std::size_t i = 1; i < machines_.size(); ++i) {
        const auto other = rows(*machines_[i], sql);
        if (other == first) continue;
        problem("[" + table.name + "] machine " + machines_[i]->name + " differs from machine " + machines_[0]->name +
                " in " + table.name + " (" + table.columns + "):\n" +
                testing::first_differing_rows(first, machines_[0]->name, other, machines_[i]->name,
                                              split_columns(table.columns)));
      }
    }
  }

  static std::vector<std::string> split_columns(const std::string& columns) {
    std::vector<std::string> out;
    std::stringstream in(columns);
    for (std::string c; std::getline(in, c, ',');) out.push_back(c.substr(c.find_first_not_of(' ')));
    return out;
  }

  // Each memory's earlier versions as mem_get_observation include_history shows them.
  std::vector<std::string> history_on(Machine& m) {
    std::vector<std::string> out;
    RunOptions o = options(m);
    o.env.push_back({"VELTO_TOOLS", "all"});
    testing::McpChild mcp(m.box, o);
    for (const auto& [sync_id, h] : memories_on(m, true)) {
      Json answer = mcp.request(
          "tools/call", {{"name", "mem_get_observation"}, {"arguments", {{"id", h.id}, {"include_history", true}}}});
      Json result = answer.is_object() && answer.contains("result") ? answer["result"] : Json();
      if (!result.is_object() || result.value("isError", false)) {
        problem("[history] machine " + m.name + ": mem_get_observation of " + label(sync_id) +
                " failed: " + answer.dump());
        continue;
      }
      // One row per version, keyed by the memory and the revision the history numbers it with.
      for (const Json& v : result["structuredContent"].value("versions", Json::array()))
        out.push_back(sync_id + "#" + v.value("revision", Json()).dump() + "|" + v.value("title", "") + "|" +
                      v.value("content", "") + "|" + v.value("replaced_at", ""));
    }
    if (mcp.finish() != 0) problem("[history] machine " + m.name + ": the MCP server did not end cleanly");
    return out;
  }

  void compare_histories() {
    const auto first = history_on(*machines_[0]);
    for (std::size_t i = 1; i < machines_.size(); ++i) {
      const auto other = history_on(*machines_[i]);
      if (other != first)
        problem("[history] machine " + machines_[i]->name + " differs from machine " + machines_[0]->name +
                " in the history mem_get_observation include_history shows (sync_id#revision, title, content, "
                "replaced_at):\n" +
                testing::first_differing_rows(first, machines_[0]->name, other, machines_[i]->name,
                                              {"sync_id#revision", "title", "content", "replaced_at"}));
    }
  }

  // Every text written to a memory that was never hard-deleted is its current text or in its
  // history, on every machine.
  void check_nothing_lost() {
    for (auto& m : machines_) {
      std::map<std::string, std::set<std::string>> kept;
      for (const auto& row : rows(*m,
                                  "SELECT sync_id, content FROM observations WHERE sync_id IS NOT NULL UNION ALL "
                                  "SELECT observation_sync_id, content FROM observation_versions"))
        kept[row.substr(0, row.find('|'))].insert(row.substr(row.find('|') + 1));
      int reported = 0;
      for (const auto& [sync_id, memory] : memories_) {
        int texts = 0;
        bool hard = false;
        for (int e : memory.events) {
          texts += events_[e].kind == Kind::Insert || events_[e].kind == Kind::Edit;
          hard = hard || events_[e].kind == Kind::HardDelete;
        }
        if (hard || texts > kHistoryKept) continue;
        for (int e : memory.events) {
          const Event& ev = events_[e];
          if ((ev.kind == Kind::Insert || ev.kind == Kind::Edit) && !kept[sync_id].count(ev.content) && reported++ < 3)
            problem("[lost] machine " + m->name + " holds neither as current text nor in the history of " +
                    memory.label + " the text \"" + ev.content + "\" (" + kind_word(ev.kind) + " at step " +
                    std::to_string(ev.step) + " on " + machines_[ev.machine]->name + ")");
        }
      }
    }
  }

  // The last insert, edit or delete of each memory decides what every machine ends with when it was
  // made on top of every earlier one; a hard delete anywhere leaves the memory nowhere.
  void check_latest_writes() {
    std::vector<std::map<std::string, Held>> on;
    for (auto& m : machines_) on.push_back(held(*m));
    for (const auto& [sync_id, memory] : memories_) {
      const Event* last = nullptr;
      const Event* hard = nullptr;
      bool repeated_after = false;
      for (int e : memory.events) {
        if (orders_copies(events_[e].kind)) last = &events_[e];
        repeated_after = events_[e].kind == Kind::Repeat || (repeated_after && !orders_copies(events_[e].kind));
        if (events_[e].kind == Kind::HardDelete) hard = &events_[e];
      }
      // A repeat never outranks an edit; whether one saved after a soft delete it had not seen
      // brings the memory back is left open, so such a delete decides nothing here.
      if (last && last->kind == Kind::SoftDelete && repeated_after) last = nullptr;
      for (std::size_t i = 0; i < machines_.size(); ++i) {
        const auto it = on[i].find(sync_id);
        const std::string where = "machine " + machines_[i]->name + " ";
        if (hard) {
          if (it != on[i].end())
            problem("[hard-delete] " + where + "still holds " + memory.label + ", hard-deleted at step " +
                    std::to_string(hard->step) + " on " + machines_[hard->machine]->name + ": \"" + it->second.content +
                    "\"" + (it->second.deleted ? " (soft-deleted)" : ""));
          continue;
        }
        if (!last || !last->on_top) continue;
        const std::string what = memory.label + "'s last write, " + kind_word(last->kind) + " at step " +
                                 std::to_string(last->step) + " on " + machines_[last->machine]->name +
                                 " on top of every earlier one";
        if (it == on[i].end()) {
          problem("[on-top] " + where + "lacks " + memory.label + " (" + what + ")");
        } else if (last->kind == Kind::SoftDelete) {
          if (!it->second.deleted) problem("[on-top] " + where + "holds " + memory.label + " live (" + what + ")");
        } else if (it->second.deleted || it->second.title != last->title || it->second.content != last->content) {
          problem("[on-top] " + where + "holds " + memory.label + " as \"" + it->second.title + "\" \"" +
                  it->second.content + "\"" + (it->second.deleted ? " deleted" : "") + ", not \"" + last->title +
                  "\" \"" + last->content + "\" (" + what + ")");
        }
      }
    }
    if (side_gone_)
      for (auto& m : machines_)
        for (const char* table : {"observations", "sessions", "prompts"})
          if (const auto left =
                  rows(*m, std::string("SELECT COUNT(*) FROM ") + table + " WHERE project = '" + kSide + "'");
              !left.empty() && left[0] != "0")
            problem(std::string("[merge] machine ") + m->name + " still holds " + left[0] + " " + table +
                    " under the merged project " + kSide);
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::unique_ptr<testing::SyncServerProcess> server_;
  std::vector<std::unique_ptr<Machine>> machines_;
  int ahead_ = -1;
  int merge_at_ = -1;
  bool side_gone_ = false;
  std::int64_t now_ = 0;
  int step_ = 0;
  int round_ = 0;  // the round of the final syncs, once they began
  int texts_ = 0, titles_ = 0, sessions_ = 0, prompts_ = 0;
  std::map<std::string, Memory> memories_;
  std::vector<Event> events_;
  std::set<int> server_known_;
  std::vector<std::string> trace_;
  std::vector<std::string> problems_;
};

// The clocks the runs are given, checked where velto reads them: what a write stamps, the
// duplicate window of 900 s, a lease another process holds until a time, and the backoff after a
// failed sync all follow the given clock (the server double keeps the real one).
TEST(ConvergenceClocks, StampsTheDuplicateWindowLeasesAndBackoffFollowTheGivenClock) {
  if (const auto why = testing::fake_clock_missing()) FAIL() << *why;
  testing::SyncServerProcess server({"--allow", "token-a=work"});
  CliSandbox box;
  auto at = [&](std::int64_t t, const std::vector<std::string>& args) {
    RunOptions o;
    o.env = testing::fake_clock_env(kStart + t);
    const VeltoRun run = box.run(args, o);
    return std::make_pair(run, Json::parse(run.out, nullptr, false));
  };
  auto ok = [&](std::int64_t t, const std::vector<std::string>& args) {
    const auto [run, report] = at(t, args);
    EXPECT_EQ(run.status, 0) << quoted(args) << ": " << run.err;
    return report;
  };
  auto rfc3339 = [](std::int64_t t) { return testing::utc_text(kStart + t).replace(10, 1, "T") + "+00:00"; };
  ok(0, {"cloud", "config", "set", "--server", server.base(), "--token", "token-a", "--project", "work"});

  const std::vector<std::string> save = {"save", "Window", "saved three times", "--project", "work"};
  const Json first = ok(0, save);
  EXPECT_EQ(first["kind"], "inserted");
  EXPECT_EQ(first["observation"]["created_at"], "2026-06-01 10:00:00");
  const Json repeat = ok(900, save);
  EXPECT_EQ(repeat["kind"], "deduplicated");
  EXPECT_EQ(repeat["observation"]["updated_at"], "2026-06-01 10:15:00");
  EXPECT_EQ(ok(901, save)["kind"], "inserted");

  // Held by another process until 10:16:00: a sync a second before is turned away, one at the time
  // goes through.
  EXPECT_EQ(testing::store_execute(box.database(), "UPDATE sync_state SET lease_owner = 'another', lease_until = '" +
                                                       rfc3339(960) + "' WHERE target_key = 'cloud'"),
            "");
  EXPECT_EQ(ok(959, {"cloud", "sync"})["phase"], "idle");
  EXPECT_TRUE(server.log().empty());
  EXPECT_EQ(ok(960, {"cloud", "sync"})["phase"], "healthy");
  EXPECT_EQ(server.log().size(), 4u);  // the session, the memory, its repeat and the second memory

  // A failed sync backs off a second from its clock: a sync in the same second asks nothing, one
  // a second later syncs.
  ok(1000, {"save", "Sent later", "after the server is back", "--project", "work"});
  server.set_fault(testing::SyncServerDouble::Fault::Status500);
  EXPECT_EQ(at(1000, {"cloud", "sync"}).first.status, 1);
  const Json target = ok(1000, {"cloud", "status"})["target"];
  EXPECT_EQ(target["lifecycle"], "backoff") << target.dump();
  EXPECT_EQ(target["backoff_until"], rfc3339(1001)) << target.dump();
  server.set_fault(testing::SyncServerDouble::Fault::None);
  const std::size_t asked = server.request_count();
  EXPECT_EQ(ok(1000, {"cloud", "sync"})["phase"], "backoff");
  EXPECT_EQ(server.request_count(), asked);
  EXPECT_EQ(ok(1001, {"cloud", "sync"})["phase"], "healthy");
  EXPECT_EQ(server.log().size(), 5u);
}

std::vector<std::uint64_t> chosen_seeds() {
  const char* given = std::getenv("CONVERGENCE_SEEDS");
  if (!given || !*given) return kCiSeeds;
  std::vector<std::uint64_t> out;
  std::string text(given);
  std::replace(text.begin(), text.end(), ',', ' ');
  std::stringstream in(text);
  for (std::uint64_t seed; in >> seed;) out.push_back(seed);
  return out;
}

class ConvergenceRandom : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ConvergenceRandom, EveryMachineEndsWithTheSameMemories) {
  if (const auto why = testing::fake_clock_missing()) FAIL() << *why;
  World world(GetParam());
  world.play();
  world.settle();
  world.check();
  if (const char* keep = std::getenv("CONVERGENCE_KEEP"); keep && *keep) world.keep(keep);
  if (!world.problems().empty()) ADD_FAILURE() << world.report();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceRandom, ::testing::ValuesIn(chosen_seeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

}  // namespace convergence_random_test
}  // namespace velto::cloud::convergence
