#pragma once
// A seeded generator of developer notes as agents write them, and stores filled with them through
// velto's own writers, kept under the build directory between runs.
//
// The vocabulary holds some 4,200 words: English function words, a few hundred words of
// programming, and a long tail of names (modules, services, flags, error codes) drawn from
// syllables. Word frequencies follow a Zipf law, so "the" is in nearly every note and most names
// in a handful; each session keeps to a topic of its own, so notes of one session share words as
// real ones do. Notes are 30 to 80 words under titles of 3 to 8; sessions of 4 to 40 notes hold a
// few prompts each and mostly end with a summary; one note in 400 is pinned; the store spreads
// over six projects, "bench" holding half, and over months: sessions start a few hours apart.
// One burst of notes in four is saved without a session, as agents that never open one save:
// into the project's manual-save session, which so holds a quarter of the project's notes.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "memory/pins.hpp"
#include "memory/prompts.hpp"
#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::bench {

// Raised whenever the generator's output changes, so that no store seeded by an older one is reused.
inline constexpr int kDevNotesVersion = 3;
inline constexpr std::string_view kDevNotesProject = "bench";

class DevNotes {
 public:
  struct Note {
    std::string title;
    std::string content;
    std::string type;
  };

  explicit DevNotes(std::uint64_t seed) : rng_(seed) {
    static const char* const kFunction[] = {
        "the",    "to",      "a",       "of",    "and",  "in",    "is",      "for",     "it",      "that",   "on",
        "with",   "when",    "not",     "be",    "this", "as",    "we",      "from",    "by",      "so",     "but",
        "an",     "or",      "at",      "if",    "are",  "was",   "now",     "which",   "only",    "after",  "its",
        "than",   "before",  "all",     "no",    "one",  "has",   "can",     "will",    "into",    "again",  "then",
        "every",  "each",    "still",   "any",   "also", "there", "until",   "while",   "does",    "did",    "out",
        "up",     "same",    "first",   "more",  "two",  "why",   "how",     "where",   "must",    "should", "never",
        "always", "them",    "they",    "other", "new",  "old",   "because", "without", "instead", "about",  "over",
        "under",  "between", "through", "like",  "just", "yet",   "once"};
    static const char* const kProgramming[] = {
        "test",         "build",       "error",      "fix",         "config",      "cache",        "session",
        "query",        "index",       "request",    "response",    "server",      "client",       "file",
        "path",         "module",      "function",   "return",      "value",       "type",         "string",
        "list",         "map",         "key",        "field",       "table",       "row",          "column",
        "schema",       "migration",   "database",   "sqlite",      "transaction", "lock",         "thread",
        "timeout",      "retry",       "queue",      "worker",      "job",         "event",        "handler",
        "callback",     "promise",     "async",      "await",       "stream",      "buffer",       "socket",
        "port",         "host",        "token",      "auth",        "login",       "user",         "account",
        "permission",   "role",        "header",     "body",        "json",        "yaml",         "toml",
        "parser",       "lexer",       "compiler",   "linker",      "flag",        "option",       "argument",
        "command",      "script",      "shell",      "env",         "variable",    "deploy",       "release",
        "version",      "tag",         "branch",     "commit",      "merge",       "rebase",       "conflict",
        "review",       "ci",          "pipeline",   "runner",      "container",   "image",        "docker",
        "kubernetes",   "pod",         "service",    "endpoint",    "route",       "api",          "http",
        "grpc",         "proto",       "schema",     "validation",  "input",       "output",       "log",
        "logging",      "metric",      "trace",      "span",        "alert",       "dashboard",    "latency",
        "throughput",   "memory",      "leak",       "heap",        "stack",       "pointer",      "reference",
        "ownership",    "lifetime",    "borrow",     "allocation",  "copy",        "move",         "clone",
        "hash",         "set",         "vector",     "array",       "slice",       "iterator",     "loop",
        "recursion",    "closure",     "lambda",     "class",       "struct",      "enum",         "trait",
        "interface",    "template",    "generic",    "macro",       "header",      "include",      "import",
        "export",       "package",     "dependency", "lockfile",    "npm",         "cargo",        "cmake",
        "make",         "ninja",       "gcc",        "clang",       "sanitizer",   "asan",         "valgrind",
        "profile",      "benchmark",   "perf",       "flamegraph",  "hotpath",     "regression",   "flaky",
        "snapshot",     "fixture",     "mock",       "stub",        "assert",      "expect",       "coverage",
        "unit",         "integration", "e2e",        "browser",     "frontend",    "backend",      "component",
        "state",        "store",       "reducer",    "hook",        "render",      "layout",       "style",
        "css",          "theme",       "dark",       "mode",        "button",      "form",         "modal",
        "page",         "router",      "link",       "url",         "query",       "param",        "cookie",
        "cors",         "csrf",        "tls",        "certificate", "ssh",         "key",          "secret",
        "vault",        "encryption",  "signature",  "checksum",    "digest",      "sha",          "gzip",
        "compression",  "encoding",    "utf8",       "unicode",     "locale",      "timezone",     "date",
        "time",         "clock",       "cron",       "schedule",    "backoff",     "jitter",       "limit",
        "quota",        "rate",        "throttle",   "batch",       "page",        "cursor",       "offset",
        "pagination",   "sort",        "filter",     "search",      "ranking",     "score",        "bm25",
        "fts",          "tokenizer",   "stemmer",    "embedding",   "vectorize",   "model",        "prompt",
        "agent",        "tool",        "mcp",        "plugin",      "extension",   "editor",       "vscode",
        "terminal",     "tui",         "cli",        "subcommand",  "help",        "usage",        "default",
        "override",     "precedence",  "fallback",   "detect",      "detection",   "project",      "repository",
        "remote",       "origin",      "upstream",   "fork",        "patch",       "diff",         "hunk",
        "blame",        "bisect",      "stash",      "worktree",    "submodule",   "monorepo",     "workspace",
        "crate",        "binary",      "artifact",   "cache",       "ccache",      "incremental",  "rebuild",
        "clean",        "target",      "debug",      "release",     "optimize",    "inline",       "vectorized",
        "simd",         "branchless",  "mutex",      "atomic",      "race",        "deadlock",     "livelock",
        "condition",    "semaphore",   "channel",    "actor",       "future",      "executor",     "runtime",
        "tokio",        "reactor",     "poll",       "epoll",       "select",      "signal",       "sigpipe",
        "exit",         "status",      "code",       "panic",       "abort",       "crash",        "core",
        "dump",         "backtrace",   "symbol",     "dwarf",       "strip",       "size",         "bloat",
        "startup",      "shutdown",    "graceful",   "drain",       "health",      "probe",        "readiness",
        "liveness",     "config",      "settings",   "preference",  "decision",    "tradeoff",     "design",
        "architecture", "layer",       "boundary",   "contract",    "invariant",   "precondition", "edge",
        "case",         "corner",      "null",       "empty",       "blank",       "whitespace",   "trim",
        "escape",       "quote",       "newline",    "crlf",        "windows",     "linux",        "macos",
        "posix",        "syscall",     "fd",         "pipe",        "fork",        "spawn",        "child",
        "process",      "pid",         "daemon",     "systemd",     "journal",     "rotation",     "disk",
        "fsync",        "wal",         "checkpoint", "vacuum",      "pragma",      "busy",         "journal",
        "sync",         "replication", "push",       "pull",        "ack",         "cursor",       "lease",
        "tombstone",    "delete",      "soft",       "hard",        "undo",        "history",      "revision",
        "version",      "upgrade",     "downgrade",  "compat",      "breaking",    "deprecated",   "removed",
        "renamed",      "alias",       "legacy",     "slow",        "fast",        "hot",          "cold",
        "warm",         "large",       "small",      "huge",        "missing",     "stale",        "wrong",
        "broken",       "failing",     "passing",    "green",       "red",         "works",        "fails",
        "hangs",        "leaks",       "drops",      "skips",       "loses",       "returns",      "throws",
        "blocks",       "waits",       "reads",      "writes",      "opens",       "closes",       "parses",
        "rejects",      "accepts",     "ignores",    "logs",        "retries",     "times",        "counts",
        "sorts"};
    static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "ti",  "vo",  "pe",  "da",
                                             "gri", "sto", "bel", "mar", "qui", "zen", "fal", "dor", "ish", "ent",
                                             "con", "pra", "lu",  "er",  "os",  "an",  "ver", "col", "ux",  "bri"};
    static const char* const kNameEnds[] = {"", "", "", "d", "er", "ctl", "db", "io", "fs", "x", "2", "3"};
    std::mt19937_64 build(kDevNotesVersion * 7919 + 17);
    std::set<std::string> seen;
    for (const char* w : kFunction) {
      if (seen.insert(w).second) function_.emplace_back(w);
    }
    for (const char* w : kProgramming) {
      if (seen.insert(w).second) content_.emplace_back(w);
    }
    // The long tail: made-up names and error codes, after the programming words in rank.
    for (int i = 0; content_.size() < 4100; ++i) {
      std::string name;
      const int syllables = 2 + static_cast<int>(build() % 3);
      for (int k = 0; k < syllables; ++k) name += kSyllables[build() % std::size(kSyllables)];
      name += kNameEnds[build() % std::size(kNameEnds)];
      if (i % 9 == 4) name = "e" + std::to_string(1000 + build() % 9000);
      if (seen.insert(name).second) content_.push_back(std::move(name));
    }
    function_cdf_ = zipf_cdf(function_.size(), 1.0, 0);
    // Flatter at the head than plain Zipf: the commonest words of programming are in about a
    // quarter of the notes, as "test" or "error" are, not in most.
    content_cdf_ = zipf_cdf(content_.size(), 1.1, 20);
  }

  // A new session's topic: the words its notes keep coming back to.
  void start_session() {
    topic_.clear();
    for (int i = 0; i < 14; ++i) topic_.push_back(content_word());
  }

  Note note() {
    static const char* const kTypes[] = {"discovery", "discovery", "discovery", "bugfix", "bugfix",       "bugfix",
                                         "decision",  "decision",  "pattern",   "config", "architecture", "preference"};
    static const char* const kVerbs[] = {"Fix",    "Add", "Use", "Avoid", "Handle", "Prefer",
                                         "Remove", "Why", "How", "Keep",  "Move"};
    static const char* const kJoins[] = {"in", "for", "on", "with", "to", "when", "after", "of", "the"};
    Note n;
    n.type = kTypes[rng_() % std::size(kTypes)];
    const int title_words = 3 + static_cast<int>(rng_() % 6);
    if (rng_() % 3 == 0) n.title = kVerbs[rng_() % std::size(kVerbs)];
    for (int i = 0; i < title_words; ++i) {
      if (!n.title.empty()) n.title += ' ';
      if (i > 0 && rng_() % 5 == 0) {
        n.title += kJoins[rng_() % std::size(kJoins)];
        n.title += ' ';
      }
      n.title += rng_() % 2 == 0 ? topic_word() : content_word();
    }
    const int body_words = 30 + static_cast<int>(rng_() % 51);
    for (int i = 0; i < body_words; ++i) {
      if (i > 0) n.content += i % 11 == 10 ? ". " : " ";
      const auto pick = rng_() % 100;
      n.content += pick < 38 ? function_word() : (pick < 58 ? topic_word() : content_word());
    }
    n.content += '.';
    return n;
  }

  std::string prompt() {
    std::string out = rng_() % 4 == 0 ? "/review " : "";
    out += "please look at the";
    const int words = 4 + static_cast<int>(rng_() % 12);
    for (int i = 0; i < words; ++i) {
      out += ' ';
      out += rng_() % 3 == 0 ? function_word() : (rng_() % 2 ? topic_word() : content_word());
    }
    return out;
  }

  std::string summary() {
    std::string out = "## Goal\nFinish the";
    for (int i = 0; i < 6; ++i) out += " " + topic_word();
    out += "\n\n## Done\n";
    for (int i = 0; i < 20; ++i) out += (i ? " " : "") + (i % 3 ? topic_word() : function_word());
    return out;
  }

  std::uint64_t draw(std::uint64_t bound) { return rng_() % bound; }

 private:
  // Zipf-Mandelbrot: rank r drawn with weight 1 / (r + 1 + shift)^s.
  static std::vector<double> zipf_cdf(std::size_t n, double s, double shift) {
    std::vector<double> cdf(n);
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r) cdf[r] = (sum += 1.0 / std::pow(static_cast<double>(r + 1) + shift, s));
    for (double& c : cdf) c /= sum;
    return cdf;
  }
  std::size_t rank(const std::vector<double>& cdf) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return std::min<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin(), cdf.size() - 1);
  }
  const std::string& function_word() { return function_[rank(function_cdf_)]; }
  const std::string& content_word() { return content_[rank(content_cdf_)]; }
  const std::string& topic_word() { return topic_.empty() ? content_word() : topic_[rng_() % topic_.size()]; }

  std::mt19937_64 rng_;
  std::vector<std::string> function_, content_, topic_;
  std::vector<double> function_cdf_, content_cdf_;
};

// The project of the n-th session: "bench" for half of them, five others for the rest.
inline std::string dev_notes_project(std::uint64_t session) {
  static const char* const kOthers[] = {"payments-api", "web-console", "infra", "mobile-app", "data-pipeline"};
  return session % 2 == 0 ? std::string(kDevNotesProject) : kOthers[(session / 2) % std::size(kOthers)];
}

// When the seeded rows happened, in seconds on the seeding's own clock: the writers stamp
// everything with the time of the seeding, which would leave every session of the store active.
struct SeedTimes {
  struct Session {
    std::string id;
    std::int64_t started = 0;
    std::optional<std::int64_t> ended;
  };
  std::vector<Session> sessions;
  std::vector<std::pair<std::int64_t, std::int64_t>> notes, prompts;  // (row id, time)
  std::int64_t clock = 0;
};

// Moves the rows to their times, the last a day before now: sessions a few hours apart, notes a
// few minutes apart within one.
inline bool backdate(store::Store& store, const SeedTimes& times) {
  auto tx = store::begin_write(store);
  if (!tx) return false;
  auto& db = tx->db();
  auto base = store::query_required_row(db, "SELECT datetime('now', '-1 day', ?1)",
                                        {"-" + std::to_string(times.clock) + " seconds"},
                                        [](const store::Row& r) { return r.text(0); });
  if (!base) return false;
  const auto at = [](std::int64_t t) { return "+" + std::to_string(t) + " seconds"; };
  for (const auto& [id, t] : times.notes) {
    if (!store::execute(db,
                        "UPDATE observations SET created_at = datetime(?1, ?2), updated_at = datetime(?1, ?2) "
                        "WHERE id = ?3",
                        {*base, at(t), id}))
      return false;
  }
  for (const auto& [id, t] : times.prompts) {
    if (!store::execute(db, "UPDATE prompts SET created_at = datetime(?1, ?2) WHERE id = ?3", {*base, at(t), id}))
      return false;
  }
  for (const auto& s : times.sessions) {
    const store::SqlValue ended = s.ended ? store::SqlValue(at(*s.ended)) : store::SqlValue(nullptr);
    if (!store::execute(db,
                        "UPDATE sessions SET started_at = datetime(?1, ?2), ended_at = datetime(?1, ?3) WHERE id = ?4",
                        {*base, at(s.started), ended, s.id}))
      return false;
  }
  return static_cast<bool>(store::commit_transaction(std::move(*tx)));
}

// Fills a new store at `database` with `count` notes through the real writers; false on any failure.
inline bool seed_dev_notes(const std::filesystem::path& database, int count, std::uint64_t seed) {
  store::StoreOptions options;
  options.database_path = database;
  auto store = search::open_store(options);
  if (!store) return false;
  DevNotes notes(seed);
  SeedTimes times;
  int saved = 0;
  std::set<std::string> manual_sessions;
  for (std::uint64_t session = 0; saved < count; ++session) {
    const auto project = rules::ProjectName::normalize(dev_notes_project(session));
    const bool manual = session % 8 >= 6;
    const std::string id = manual ? memory::manual_save_session(project) : "seed-" + std::to_string(session);
    if (!memory::ensure_session(*store, id, project, "/work/" + project.str(), false)) return false;
    times.clock += 3600 + static_cast<std::int64_t>(notes.draw(7 * 3600));
    // The manual-save session starts with the first note saved into it and never ends.
    if (!manual || manual_sessions.insert(id).second) times.sessions.push_back({id, times.clock, std::nullopt});
    notes.start_session();
    const int in_session = 4 + static_cast<int>(notes.draw(37));
    std::optional<std::string> prompt;
    for (int i = 0; i < in_session && saved < count; ++i) {
      times.clock += 60 + static_cast<std::int64_t>(notes.draw(180));
      if (!manual && i % 4 == 0) {
        auto p = memory::save_prompt(*store, id, notes.prompt(), project);
        if (!p) return false;
        prompt = p->sync_id;
        times.prompts.emplace_back(p->id, times.clock - 30);
      }
      const DevNotes::Note n = notes.note();
      memory::ObservationDraft draft;
      draft.session_id = id;
      draft.type = n.type;
      draft.title = n.title;
      draft.content = n.content;
      draft.scope = notes.draw(20) == 0 ? "personal" : "project";
      draft.project = project;
      draft.prompt_sync_id = prompt;
      auto out = memory::save_observation(*store, draft, std::nullopt);
      if (!out) return false;
      if (out->kind == memory::SaveKind::Inserted) {
        ++saved;
        times.notes.emplace_back(out->observation.id, times.clock);
      }
      if (notes.draw(400) == 0 && !memory::set_pinned(*store, out->observation.id, std::nullopt, true)) return false;
    }
    // Most sessions end with a summary; the last few stay open, as those of agents at work do.
    if (!manual && notes.draw(10) < 7 && saved < count - 200) {
      memory::ObservationDraft summary;
      summary.session_id = id;
      summary.type = "session_summary";
      summary.title = "Session summary: " + project.str();
      summary.content = notes.summary();
      summary.scope = "project";
      summary.project = project;
      times.clock += 120;
      auto out = memory::save_observation(*store, summary, std::nullopt);
      if (!out) return false;
      times.notes.emplace_back(out->observation.id, times.clock);
      if (!memory::end_session(*store, id, std::nullopt)) return false;
      times.sessions.back().ended = times.clock + 300;
    }
  }
  if (!backdate(*store, times) || !merge_like_upkeep(*store)) return false;
  auto use = store->use();
  return static_cast<bool>(store::execute(use.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A store of `count` notes of this seed, seeded once and kept in `cache` (the build directory's
// bench-stores): seeding 50,000 notes through the writers takes minutes.
inline std::optional<std::filesystem::path> cached_dev_notes(const std::filesystem::path& cache, int count,
                                                             std::uint64_t seed) {
  namespace fs = std::filesystem;
  const fs::path file = cache / ("dev-notes-v" + std::to_string(kDevNotesVersion) + "-s" + std::to_string(seed) + "-n" +
                                 std::to_string(count) + ".db");
  std::error_code ec;
  if (fs::exists(file, ec)) return file;
  fs::create_directories(cache, ec);
  const fs::path partial = file.string() + ".seeding-" + std::to_string(::getpid());
  const bool seeded = seed_dev_notes(partial, count, seed);
  for (const char* end : {"-wal", "-shm", ".lock"}) fs::remove(partial.string() + end, ec);
  if (!seeded) {
    fs::remove(partial, ec);
    return std::nullopt;
  }
  fs::rename(partial, file, ec);
  if (ec) return std::nullopt;
  return file;
}

}  // namespace velto::bench
