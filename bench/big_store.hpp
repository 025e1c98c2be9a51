#pragma once
// Big stores as users grow them, filled as users fill them: by `velto import` of an export file.
//
// The file holds N memories over five projects ("bench" holding over a third), in sessions of 20
// to 50 memories a few hours apart, each with a prompt every few memories and, for most, a
// summary at its end; one memory in ten is kept under a topic key, and half of those were revised
// one to five times (their earlier revisions are in "observation_versions"); one in eight is
// related to an earlier memory of its project, pending or judged. The notes are the developer
// notes of dev_notes.hpp. Each memory holds what velto's own writes leave: a review date its
// type's window after it was made (or after it was marked reviewed, for one in fifty) and none
// for a type without one, and the time it was last written (made, revised, repeated or deleted)
// as its update and last-seen times. The file is the same for the same N and seed, byte for
// byte: its newest memory was made on 2026-12-01 whatever N is.
//
// The file and each store imported from it are kept in bench-stores beside the benchmark (or in
// $VELTO_BENCH_STORES): the file keyed by the generator's version and N, a store by those and by
// the contents of the `velto` that imported it, so a base build and a new one each get their own.
// Nothing removes the stores of builds since rebuilt (120 MB a store at 50,000 memories): remove
// bench-stores/big-store-* by hand to reclaim them.
//
//   big_store_export(n)          the export file
//   big_store(n, velto)          a data directory that `velto import` filled from it
//   copy_big_store(dir, into)    a copy to run a command that writes on
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dev_notes.hpp"
#include "memory/review.hpp"
#include "process_support.hpp"

namespace velto::bench {

// Raised whenever the generated file changes, so that no file or store of an older one is reused.
inline constexpr int kBigStoreVersion = 2;
inline constexpr std::uint64_t kBigStoreSeed = 84;
// The sizes the figures are taken at.
inline constexpr int kBigStoreSizes[] = {1000, 10000, 50000, 100000};

// What a file holds, and so what its import must report.
struct BigStoreCounts {
  std::int64_t sessions = 0, observations = 0, prompts = 0, relations = 0, versions = 0;
};

inline std::filesystem::path big_store_cache() {
  if (const char* dir = std::getenv("VELTO_BENCH_STORES"); dir && *dir) return dir;
  return velto_binary().parent_path() / "bench-stores";
}

inline std::string big_store_name(int n) {
  return "big-store-v" + std::to_string(kBigStoreVersion) + "-n" + std::to_string(n);
}

namespace big_store_detail {

using Json = nlohmann::ordered_json;

// A store time ("%Y-%m-%d %H:%M:%S", UTC) of seconds since the epoch.
inline std::string store_time(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return out;
}

// When the newest memory was made, in seconds since the epoch: 2026-12-01 00:00:00.
inline std::int64_t newest_memory_time() {
  using namespace std::chrono;
  return sys_seconds(sys_days(year{2026} / December / 1)).time_since_epoch().count();
}

struct Session {
  std::string id, project, directory;
  std::int64_t started = 0;
  std::optional<std::int64_t> ended;
  std::optional<std::string> summary;
};

struct Memory {
  std::string sync_id, session_id, type, title, content, project, scope, directory;
  std::optional<std::string> tool_name, topic_key, prompt_sync_id;
  std::int64_t revision_count = 1, duplicate_count = 1;
  std::int64_t created = 0, updated = 0, last_seen = 0;
  // When its review window was last started (made, or marked reviewed); none for a type without one.
  std::optional<std::int64_t> reviewed;
  std::optional<std::int64_t> deleted;
  bool pinned = false;
};

struct Prompt {
  std::string sync_id, session_id, content, project;
  std::int64_t created = 0;
};

struct Relation {
  std::string sync_id, source, target, relation, status, session_id;
  std::optional<std::string> reason, evidence, model;
  std::optional<double> confidence;
  std::int64_t created = 0, updated = 0;
};

struct Version {
  std::string sync_id, title, content;
  std::int64_t revision = 0, replaced = 0;
};

// The generated records, their times in seconds on the generator's own clock.
struct Records {
  std::vector<Session> sessions;
  std::vector<Memory> memories;
  std::vector<Prompt> prompts;
  std::vector<Relation> relations;
  std::vector<Version> versions;
  std::int64_t clock = 0;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : notes_(seed) {}

  Records make(int count) {
    static const char* const kProjects[] = {"bench", "payments-api", "web-console", "infra", "data-pipeline"};
    Records r;
    for (std::uint64_t s = 0; static_cast<int>(r.memories.size()) < count; ++s) {
      const auto pick = notes_.draw(100);
      const char* project = kProjects[pick < 36 ? 0 : 1 + (pick - 36) / 16];
      Session session;
      session.id = uuid();
      session.project = project;
      session.directory = std::string("/work/") + project;
      session.started = r.clock += 3600 + draw(6 * 3600);
      notes_.start_session();
      const int size = std::min(20 + static_cast<int>(draw(31)), count - static_cast<int>(r.memories.size()));
      // Most sessions end with a summary; the last few stay open, as those of agents at work do.
      const bool summarised = size > 1 && draw(10) < 7 && static_cast<int>(r.memories.size()) + size < count - 100;
      std::optional<std::string> prompt;
      for (int i = 0; i < size - (summarised ? 1 : 0); ++i) {
        r.clock += 60 + draw(240);
        if (i % 4 == 0) {
          r.prompts.push_back({hex_id("prompt"), session.id, notes_.prompt(), session.project, r.clock - 30});
          prompt = r.prompts.back().sync_id;
        }
        add_memory(r, session, prompt);
      }
      if (summarised) {
        r.clock += 120;
        Memory m = base_memory(session, r.clock);
        m.type = "session_summary";
        m.title = "Session summary: " + session.project;
        m.content = notes_.summary();
        session.summary = m.content;
        r.memories.push_back(std::move(m));
        session.ended = r.clock + 300;
      } else if (static_cast<int>(r.memories.size()) < count - 100) {
        session.ended = r.clock + 600;
      }
      r.sessions.push_back(std::move(session));
    }
    return r;
  }

 private:
  std::int64_t draw(std::uint64_t bound) { return static_cast<std::int64_t>(notes_.draw(bound)); }

  std::string hex(int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kHex[notes_.draw(16)];
    return out;
  }
  // As the store makes them: the prefix, a dash and 16 hexadecimal digits.
  std::string hex_id(std::string_view prefix) { return std::string(prefix) + "-" + hex(16); }
  // Agents name their sessions with UUIDs.
  std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }

  Memory base_memory(const Session& session, std::int64_t at) {
    Memory m;
    m.sync_id = hex_id("obs");
    m.session_id = session.id;
    m.project = session.project;
    m.scope = "project";
    m.directory = session.directory;
    m.created = m.updated = m.last_seen = at;
    return m;
  }

  void add_memory(Records& r, const Session& session, const std::optional<std::string>& prompt) {
    static const char* const kTools[] = {"Edit", "Bash", "Read", "Write", "Grep"};
    const DevNotes::Note note = notes_.note();
    Memory m = base_memory(session, r.clock);
    m.type = note.type;
    m.title = note.title;
    m.content = note.content;
    m.prompt_sync_id = prompt;
    if (draw(20) == 0) m.scope = "personal";
    if (draw(5) == 0) m.tool_name = kTools[draw(std::size(kTools))];
    if (draw(6) == 0) m.directory += "/src";
    if (draw(10) == 0) {
      // Kept under a topic key; half of these were revised in later sessions, each earlier
      // title and body kept as a version.
      m.topic_key = (m.type == "bugfix" ? "bug" : m.type) + "/" + rules_slug(m.title);
      if (draw(2) == 0) {
        m.revision_count = 2 + draw(5);
        std::int64_t at = m.created;
        for (std::int64_t rev = 1; rev < m.revision_count; ++rev) {
          at += 3600 + draw(5 * 24 * 3600);
          r.versions.push_back({m.sync_id, m.title, m.content, rev, at});
          const DevNotes::Note next = notes_.note();
          m.title = next.title;
          m.content = next.content;
        }
        // A revision writes the update and last-seen times.
        m.updated = m.last_seen = at;
      }
    }
    if (draw(25) == 0) {
      // So does a repeat.
      m.duplicate_count = 2 + draw(3);
      m.updated = m.last_seen = std::max(m.updated, m.created + 600 + draw(3 * 24 * 3600));
    }
    if (memory::review_window_months(m.type)) m.reviewed = m.created;
    if (draw(50) == 0 && m.reviewed) {
      // Marked reviewed: a new window from then, and the update time with it.
      m.reviewed = m.created + (30 + draw(60)) * 24 * 3600;
      m.updated = std::max(m.updated, *m.reviewed);
    }
    if (draw(400) == 0) m.pinned = true;
    if (draw(60) == 0) {
      m.deleted = std::max(m.updated, m.created + 3600 + draw(20 * 24 * 3600));
      m.updated = *m.deleted;
    }
    auto& recent = recent_[m.project];
    if (!recent.empty() && draw(8) == 0) add_relation(r, m, r.memories[recent[draw(recent.size())]]);
    recent.push_back(r.memories.size());
    if (recent.size() > 300) recent.erase(recent.begin());
    r.memories.push_back(std::move(m));
  }

  void add_relation(Records& r, const Memory& from, const Memory& to) {
    static const char* const kWords[] = {"related", "related",      "related",      "compatible",     "compatible",
                                         "scoped",  "not_conflict", "not_conflict", "conflicts_with", "supersedes"};
    static const char* const kModels[] = {"claude-sonnet-4-5", "gpt-5"};
    Relation rel;
    rel.sync_id = hex_id("rel");
    rel.source = from.sync_id;
    rel.target = to.sync_id;
    rel.session_id = from.session_id;
    rel.created = rel.updated = from.created;
    if (draw(10) < 6) {
      rel.relation = rel.status = "pending";
    } else {
      rel.relation = kWords[draw(std::size(kWords))];
      rel.status = "judged";
      rel.reason = "Both notes are about " + notes_.note().title;
      if (draw(2) == 0) rel.evidence = notes_.prompt();
      rel.confidence = static_cast<double>(50 + draw(50)) / 100.0;
      rel.model = kModels[draw(std::size(kModels))];
      rel.updated = from.created + 60 + draw(2 * 24 * 3600);
    }
    r.relations.push_back(std::move(rel));
  }

  // The words of a title joined by dashes, as a topic key's slug.
  static std::string rules_slug(std::string_view title) {
    std::string out;
    int words = 0;
    for (char c : title) {
      if (c == ' ') {
        if (++words == 4) break;
        out += '-';
      } else {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
    }
    return out;
  }

  DevNotes notes_;
  std::map<std::string, std::vector<std::size_t>> recent_;
};

// Writes the records as `velto export` lays a document out: two blanks a level, a record's
// members on lines of their own.
class Writer {
 public:
  Writer(std::ostream& out, std::int64_t shift, std::int64_t latest) : out_(out), shift_(shift), latest_(latest) {}

  std::string at(std::int64_t t) const { return store_time(std::min(t, latest_) + shift_); }
  // The review date of a window started at `t`, as velto sets it.
  std::optional<std::string> review_after(std::int64_t t, std::string_view type) const {
    return memory::review_after(std::chrono::sys_seconds(std::chrono::seconds(std::min(t, latest_) + shift_)), type);
  }

  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& items, F&& to_json, bool last = false) {
    out_ << "  \"" << key << "\": [";
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string text = to_json(items[i]).dump(2);
      std::string indented = "    ";
      for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      out_ << (i == 0 ? "\n" : ",\n") << indented;
    }
    out_ << (items.empty() ? "]" : "\n  ]") << (last ? "\n" : ",\n");
  }

 private:
  std::ostream& out_;
  std::int64_t shift_, latest_;
};

inline BigStoreCounts write_records(std::ostream& out, Records& r) {
  // The clock moved so that the newest memory falls on a fixed day; later changes (revisions,
  // deletions) are kept within a day of it, when the export was taken.
  const std::int64_t shift = newest_memory_time() - r.clock;
  const std::int64_t latest = r.clock + 24 * 3600;
  Writer w(out, shift, latest);
  out << "{\n  \"version\": \"0.1.0\",\n  \"exported_at\": \"" << w.at(latest) << "\",\n";
  w.list("sessions", r.sessions, [&](const Session& s) {
    Json j = {{"id", s.id}, {"project", s.project}, {"directory", s.directory}, {"started_at", w.at(s.started)}};
    if (s.ended) j["ended_at"] = w.at(*s.ended);
    if (s.summary) j["summary"] = *s.summary;
    return j;
  });
  std::int64_t id = 0;
  w.list("observations", r.memories, [&](const Memory& m) {
    Json j = {{"id", ++id},     {"sync_id", m.sync_id}, {"session_id", m.session_id},
              {"type", m.type}, {"title", m.title},     {"content", m.content}};
    if (m.tool_name) j["tool_name"] = *m.tool_name;
    j["project"] = m.project;
    j["scope"] = m.scope;
    if (m.topic_key) j["topic_key"] = *m.topic_key;
    j["revision_count"] = m.revision_count;
    j["duplicate_count"] = m.duplicate_count;
    j["last_seen_at"] = w.at(m.last_seen);
    if (m.reviewed) {
      if (auto due = w.review_after(*m.reviewed, m.type)) j["review_after"] = *due;
    }
    if (m.prompt_sync_id) j["prompt_sync_id"] = *m.prompt_sync_id;
    j["directory"] = m.directory;
    if (m.pinned) j["pinned"] = true;
    j["created_at"] = w.at(m.created);
    j["updated_at"] = w.at(m.updated);
    if (m.deleted) j["deleted_at"] = w.at(*m.deleted);
    return j;
  });
  id = 0;
  w.list("prompts", r.prompts, [&](const Prompt& p) {
    return Json{{"id", ++id},           {"sync_id", p.sync_id}, {"session_id", p.session_id},
                {"content", p.content}, {"project", p.project}, {"created_at", w.at(p.created)}};
  });
  id = 0;
  w.list("relations", r.relations, [&](const Relation& rel) {
    Json j = {{"id", ++id},
              {"sync_id", rel.sync_id},
              {"source_id", rel.source},
              {"target_id", rel.target},
              {"relation", rel.relation}};
    if (rel.reason) j["reason"] = *rel.reason;
    if (rel.evidence) j["evidence"] = *rel.evidence;
    if (rel.confidence) j["confidence"] = *rel.confidence;
    j["judgment_status"] = rel.status;
    if (rel.model) {
      j["marked_by_actor"] = "agent";
      j["marked_by_kind"] = "agent";
      j["marked_by_model"] = *rel.model;
    }
    j["session_id"] = rel.session_id;
    j["created_at"] = w.at(rel.created);
    j["updated_at"] = w.at(rel.updated);
    return j;
  });
  // As the export orders them: by memory, the newest revision first.
  std::sort(r.versions.begin(), r.versions.end(), [](const Version& a, const Version& b) {
    return a.sync_id != b.sync_id ? a.sync_id < b.sync_id : a.revision > b.revision;
  });
  w.list(
      "observation_versions", r.versions,
      [&](const Version& v) {
        return Json{{"observation_sync_id", v.sync_id},
                    {"revision", v.revision},
                    {"title", v.title},
                    {"content", v.content},
                    {"replaced_at", w.at(v.replaced)}};
      },
      true);
  out << "}";
  return {static_cast<std::int64_t>(r.sessions.size()), static_cast<std::int64_t>(r.memories.size()),
          static_cast<std::int64_t>(r.prompts.size()), static_cast<std::int64_t>(r.relations.size()),
          static_cast<std::int64_t>(r.versions.size())};
}

inline Json counts_json(const BigStoreCounts& c) {
  return Json{{"sessions_imported", c.sessions},
              {"observations_imported", c.observations},
              {"prompts_imported", c.prompts},
              {"relations_imported", c.relations},
              {"relations_skipped", 0},
              {"prompt_tombstones_imported", 0},
              {"observation_versions_imported", c.versions}};
}

inline bool failed(const std::string& what) {
  std::fprintf(stderr, "big store: %s\n", what.c_str());
  return false;
}

inline std::optional<Json> read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

inline bool write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// 64-bit FNV-1a of the file's bytes, in hexadecimal; empty when it cannot be read.
inline std::string file_digest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::uint64_t h = 14695981039346656037ull;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
      h *= 1099511628211ull;
    }
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace big_store_detail

// Writes the export file of `count` memories of this seed; what it holds, or nothing on failure.
inline std::optional<BigStoreCounts> write_big_store_export(const std::filesystem::path& file, int count,
                                                            std::uint64_t seed = kBigStoreSeed) {
  big_store_detail::Generator generator(seed);
  auto records = generator.make(count);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  const BigStoreCounts counts = big_store_detail::write_records(out, records);
  if (!out.flush()) return std::nullopt;
  return counts;
}

// The export file of `count` memories, written once into the cache beside what its import must
// report (`<name>.counts.json`).
inline std::optional<std::filesystem::path> big_store_export(int count) {
  namespace fs = std::filesystem;
  using namespace big_store_detail;
  const fs::path cache = big_store_cache();
  const fs::path file = cache / (big_store_name(count) + ".json");
  const fs::path counts = cache / (big_store_name(count) + ".counts.json");
  std::error_code ec;
  if (fs::exists(file, ec) && fs::exists(counts, ec)) return file;
  fs::create_directories(cache, ec);
  const std::string partial = "." + std::to_string(::getpid()) + ".partial";
  std::fprintf(stderr, "big store: writing the export file of %d memories\n", count);
  const auto written = write_big_store_export(file.string() + partial, count);
  if (!written || !write_text(counts.string() + partial, counts_json(*written).dump(2))) {
    fs::remove(file.string() + partial, ec);
    fs::remove(counts.string() + partial, ec);
    failed("the export file could not be written in " + cache.string());
    return std::nullopt;
  }
  fs::rename(counts.string() + partial, counts, ec);
  if (!ec) fs::rename(file.string() + partial, file, ec);
  if (ec) return std::nullopt;
  return file;
}

// The data directory that `velto` (this build's, by default) filled by importing the export file
// of `count` memories: imported once and kept, with the import's report, time and binary in
// `<dir>.import.json`. A command that writes (`mcp` merges the indexes, `sync` journals) runs on
// a copy_big_store, so that the next run meets the store as the import left it.
inline std::optional<std::filesystem::path> big_store(int count, const std::filesystem::path& velto = velto_binary()) {
  namespace fs = std::filesystem;
  using namespace big_store_detail;
  const auto file = big_store_export(count);
  if (!file) return std::nullopt;
  const std::string digest = file_digest(velto);
  if (digest.empty()) {
    failed("no velto at " + velto.string());
    return std::nullopt;
  }
  const fs::path dir = big_store_cache() / (big_store_name(count) + "-" + digest);
  const fs::path about = dir.string() + ".import.json";
  std::error_code ec;
  if (fs::exists(dir / "velto.db", ec) && fs::exists(about, ec)) return dir;
  const fs::path partial = dir.string() + "." + std::to_string(::getpid()) + ".partial";
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  const fs::path report = partial / "import.json";
  std::fprintf(stderr, "big store: importing %d memories with %s\n", count, velto.c_str());
  const auto usage = run_process_usage({velto.string(), "--data-dir", partial.string(), "import", file->string()},
                                       partial, {}, report);
  const auto printed = read_json(report);
  const auto expected = read_json(file->parent_path() / (big_store_name(count) + ".counts.json"));
  bool ok = usage && printed && expected;
  if (ok) {
    for (const auto& [key, value] : expected->items()) ok = ok && printed->value(key, Json()) == value;
    if (!ok) failed("the import reported " + printed->dump() + ", not " + expected->dump());
  } else {
    failed("the import failed: " + velto.string() + " --data-dir " + partial.string() + " import " + file->string() +
           " shows why");
  }
  fs::remove(report, ec);
  if (ok) {
    const Json record = {{"velto", fs::absolute(velto).string()},
                         {"wall_seconds", usage->wall},
                         {"cpu_seconds", usage->cpu},
                         {"export_bytes", fs::file_size(*file, ec)},
                         {"report", *printed}};
    ok = write_text(about.string() + ".partial", record.dump(2));
    if (ok) fs::rename(partial, dir, ec);
    if (ok && !ec) fs::rename(about.string() + ".partial", about, ec);
    ok = ok && !ec;
  }
  if (!ok) {
    if (usage) fs::remove_all(partial, ec);
    return std::nullopt;
  }
  return dir;
}

// Copies the store of a data directory into `into` (created when missing); false on failure.
inline bool copy_big_store(const std::filesystem::path& dir, const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(into, ec);
  fs::copy_file(dir / "velto.db", into / "velto.db", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace velto::bench
