#include "transfer/vault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "memory/listings.hpp"
#include "platform/fs.hpp"
#include "rules/normalize.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::transfer {

namespace fs = std::filesystem;

const std::string_view kDefaultGraphConfig = R"({
  "collapse-filter": false,
  "search": "",
  "showTags": false,
  "showAttachments": false,
  "hideUnresolved": false,
  "showOrphans": true,
  "collapse-color-groups": true,
  "colorGroups": [
    { "query": "path:velto/_sessions", "color": { "a": 1, "rgb": 14736466 } },
    { "query": "path:velto/_topics", "color": { "a": 1, "rgb": 13893887 } },
    { "query": "tag:#architecture", "color": { "a": 1, "rgb": 7935 } },
    { "query": "tag:#bugfix", "color": { "a": 1, "rgb": 16711680 } },
    { "query": "tag:#decision", "color": { "a": 1, "rgb": 65322 } },
    { "query": "tag:#pattern", "color": { "a": 1, "rgb": 16741120 } }
  ],
  "collapse-display": true,
  "showArrow": false,
  "textFadeMultiplier": 0,
  "nodeSizeMultiplier": 1,
  "lineSizeMultiplier": 1,
  "collapse-forces": false,
  "centerStrength": 0.5151475694444444,
  "repelStrength": 12.711805555555555,
  "linkStrength": 0.7292100694444444,
  "linkDistance": 207,
  "scale": 0.1,
  "close": false
}
)";

namespace {

constexpr std::size_t kSlugChars = 60;
// Notes are at most a few hundred kilobytes; anything far larger is not one of ours.
constexpr std::size_t kNoteReadLimit = std::size_t{64} << 20;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first n characters of an ASCII text.
std::string first_chars(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

bool blank(const std::optional<std::string>& s) { return !s || util::is_blank(*s); }

// A heading is one line: line breaks in a title would start body text of their own.
std::string heading_text(std::string_view title) {
  std::string out;
  std::size_t pos = 0;
  bool in_break = false;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const char32_t c = util::next_code_point(title, pos);
    if (c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029) {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out.append(title.substr(start, pos - start));
  }
  return out;
}

struct Member {
  std::string stem;
  std::string type;
};
using Groups = std::map<std::string, std::vector<Member>>;

std::string session_hub(const std::string& key, const std::vector<Member>& members) {
  std::string out = "---\ntype: session-hub\nsession_id: " + yaml_quote(key) + "\ntags:\n  - session\n---\n\n";
  out += "# Session: " + key + "\n\n## Observations\n";
  for (const auto& m : members) out += "- [[" + m.stem + "]]\n";
  return out;
}

std::string topic_hub(const std::string& key, const std::vector<Member>& members) {
  std::string out = "---\ntype: topic-hub\ntopic_prefix: " + yaml_quote(key) + "\ntags:\n  - topic\n---\n\n";
  out += "# Topic: " + key + "\n\n## Related Observations\n";
  for (const auto& m : members) out += "- [[" + m.stem + "]] (" + m.type + ")\n";
  return out;
}

std::uint64_t count_orphans(const platform::Directory& notes, const std::set<std::string>& produced) {
  auto entries = platform::list_directory(notes);
  if (!entries) return 0;
  std::uint64_t n = 0;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    if (!util::is_valid_utf8(name) || name.size() <= 2 || !name.ends_with(".md") || produced.contains(name)) continue;
    if (e.kind == platform::EntryKind::Directory || e.kind == platform::EntryKind::Link) continue;
    ++n;
  }
  return n;
}

// A note or hub file name as this export makes them: a stem or key of [A-Za-z0-9._-] and ".md".
bool is_vault_note_name(std::string_view name) {
  if (!name.ends_with(".md") || name.size() <= 3) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string note_file_stem(std::string_view title, std::int64_t id) {
  const std::string lower = util::to_lower(title);
  std::string slug;
  std::size_t pos = 0;
  bool in_run = false;
  while (pos < lower.size()) {
    const char32_t c = util::next_code_point(lower, pos);
    if (ascii_alnum(c)) {
      slug += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const std::size_t lead = slug.find_first_not_of('-');
  slug = lead == std::string::npos ? std::string() : slug.substr(lead);
  slug = first_chars(std::move(slug), kSlugChars);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return (slug.empty() ? std::string("observation") : slug) + "-" + std::to_string(id);
}

std::string slugify_note_name(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::next_code_point(text, pos);
    out += (ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '-';
  }
  const std::size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "unnamed";
  const std::size_t last = out.find_last_not_of("-.");
  return first_chars(out.substr(first, last - first + 1), kSlugChars);
}

std::string topic_hub_name(std::string_view topic_key) {
  const std::string key = rules::normalize_topic_key(topic_key).value_or("");
  const std::size_t slash = key.rfind('/');
  const std::string prefix = slash == std::string::npos ? key : key.substr(0, slash);
  return slugify_note_name(util::replace_all(prefix, "/", "--"));
}

std::string yaml_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = util::next_code_point(text, pos);
    switch (c) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        // Other controls would end or break the front matter; YAML reads \xNN back as that character.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else
          out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string write_memory_note(const store::Observation& m) {
  const std::string project = m.project.value_or("");
  const std::string topic = m.topic_key.value_or("");
  std::string out = "---\n";
  out += "id: " + std::to_string(m.id) + "\n";
  out += "type: " + yaml_quote(m.type) + "\n";
  out += "project: " + yaml_quote(project) + "\n";
  out += "scope: " + yaml_quote(m.scope) + "\n";
  out += "topic_key: " + yaml_quote(topic) + "\n";
  out += "session_id: " + yaml_quote(m.session_id) + "\n";
  out += "created_at: " + yaml_quote(m.created_at) + "\n";
  out += "updated_at: " + yaml_quote(m.updated_at) + "\n";
  out += "revision_count: " + std::to_string(m.revision_count) + "\n";
  out += "tags:\n";
  if (!project.empty()) out += "  - " + yaml_quote(project) + "\n";
  if (!m.type.empty()) out += "  - " + yaml_quote(m.type) + "\n";
  out += "aliases:\n";
  out += "  - " + yaml_quote(m.title) + "\n";
  out += "---\n\n";
  out += "# " + heading_text(m.title) + "\n\n";
  out += m.content + "\n";
  const bool session = !util::is_blank(m.session_id);
  const bool has_topic = !blank(m.topic_key);
  if (session || has_topic) out += "\n---\n";
  if (session) out += "*Session*: [[" + slugify_note_name(m.session_id) + "]]\n";
  if (has_topic) out += "*Topic*: [[" + topic_hub_name(*m.topic_key) + "]]\n";
  return out;
}

namespace {

VaultError write_error(const fs::path& path, std::string cause) {
  return VaultError{"write " + platform::path_text(path), std::move(cause)};
}

// The folders the export writes into, each opened when it is first written into and held open
// from then on, so that every file lands in the vault's own folder even if the folder is swapped
// for a link meanwhile.
class VaultFolders {
 public:
  enum Which { kVault, kNotes, kSessions, kTopics, kObsidian, kCount };

  explicit VaultFolders(fs::path vault) : vault_(std::move(vault)) {}

  fs::path path(Which w) const {
    switch (w) {
      case kVault:
        return vault_;
      case kNotes:
        return vault_ / kNotesFolder;
      case kSessions:
        return vault_ / kNotesFolder / kSessionsFolder;
      case kTopics:
        return vault_ / kNotesFolder / kTopicsFolder;
      default:
        return vault_ / kObsidianFolder;
    }
  }

  // The folder, made when missing and `create` is set. One inside the vault that is a symbolic
  // link is refused (too_many_symbolic_link_levels); the vault itself is the one the user named.
  std::expected<const platform::Directory*, platform::FileError> get(Which w, bool create = true) {
    if (open_[w]) return &*open_[w];
    std::expected<platform::Directory, platform::FileError> dir = std::unexpected(platform::FileError{});
    if (w == kVault) {
      dir = platform::Directory::open(vault_, create);
    } else {
      auto parent = get(w == kNotes || w == kObsidian ? kVault : kNotes, create);
      if (!parent) return std::unexpected(std::move(parent.error()));
      dir = (*parent)->child(path(w).filename().native(), create);
    }
    if (!dir) return std::unexpected(std::move(dir.error()));
    open_[w] = std::move(*dir);
    return &*open_[w];
  }

 private:
  static constexpr std::string_view kNotesFolder = "velto";
  static constexpr std::string_view kSessionsFolder = "_sessions";
  static constexpr std::string_view kTopicsFolder = "_topics";
  static constexpr std::string_view kObsidianFolder = ".obsidian";

  fs::path vault_;
  std::optional<platform::Directory> open_[kCount];
};

}  // namespace

std::expected<bool, VaultError> write_if_changed(const platform::Directory& folder, std::string_view name,
                                                 std::string_view bytes, platform::ReplacementBatch& batch) {
  // A link at the path is never read through (a vault copied from elsewhere may link a note to
  // any file of the user's): it counts as different, and the rename replaces the link itself.
  if (auto old = platform::read_file_in(folder, name, kNoteReadLimit); old && *old == bytes) return false;
  if (auto added = batch.add(folder, name, bytes); !added)
    return std::unexpected(write_error(added.error().path, std::move(added.error().error.message)));
  return true;
}

std::expected<VaultReport, VaultError> export_obsidian_vault(store::Store& store, const VaultOptions& options) {
  VaultReport report;
  report.vault = platform::path_text(options.vault);
  const std::uint64_t limit = options.limit.value_or(std::numeric_limits<std::int64_t>::max());
  auto memories = memory::recent_observations(
      store, options.project ? std::optional(rules::ProjectName::normalize(*options.project)) : std::nullopt, limit,
      true);
  if (!memories)
    return std::unexpected(VaultError{"read observations for the Obsidian export", memories.error().message()});

  VaultFolders folders(options.vault);
  constexpr std::string_view kGraphFile = "graph.json";

  // A run killed between writing a file's temporary copy and renaming it left the copy behind;
  // the runs that left them are gone, so nothing else will ever rename or remove them.
  for (auto w : {VaultFolders::kNotes, VaultFolders::kSessions, VaultFolders::kTopics}) {
    if (auto dir = folders.get(w, false)) platform::remove_abandoned_temporaries(**dir, is_vault_note_name);
  }
  if (auto dir = folders.get(VaultFolders::kObsidian, false))
    platform::remove_abandoned_temporaries(**dir, [&](std::string_view name) { return name == kGraphFile; });

  // Every file is written beside its name first and all are renamed together at the end, after
  // one flush to the disk: a fresh vault of thousands of notes then costs the disk's time to
  // write them, not two flushes a note.
  platform::ReplacementBatch batch(!VELTO_VAULT_ONE_FLUSH);
  // A folder of the vault that is a symbolic link (a shared vault, or one copied from elsewhere)
  // would take the notes wherever it points: it is refused, and the files of the batch are
  // dropped with it, so the refused export changes nothing.
  bool linked_folder = false;
  // Any other file that cannot be written ends the export; those written before it stay.
  auto stop = [&](VaultError error) -> std::unexpected<VaultError> {
    if (!linked_folder) (void)batch.commit();
    return std::unexpected(std::move(error));
  };
  auto write = [&](VaultFolders::Which w, const std::string& name,
                   std::string_view bytes) -> std::expected<bool, VaultError> {
    auto dir = folders.get(w);
    if (!dir) {
      linked_folder = dir.error().code == std::errc::too_many_symbolic_link_levels;
      return std::unexpected(write_error(folders.path(w) / name, std::move(dir.error().message)));
    }
    return write_if_changed(**dir, name, bytes, batch);
  };

  std::set<std::string> produced;
  Groups sessions;
  Groups topics;
  for (const auto& m : *memories) {
    const std::string stem = note_file_stem(m.title, m.id);
    produced.insert(stem + ".md");
    if (!util::is_blank(m.session_id)) sessions[slugify_note_name(m.session_id)].push_back({stem, m.type});
    if (!blank(m.topic_key)) topics[topic_hub_name(*m.topic_key)].push_back({stem, m.type});
    auto written = write(VaultFolders::kNotes, stem + ".md", write_memory_note(m));
    if (!written) return stop(std::move(written.error()));
    ++(*written ? report.notes_written : report.notes_unchanged);
  }
  for (const auto& [key, members] : sessions) {
    auto written = write(VaultFolders::kSessions, key + ".md", session_hub(key, members));
    if (!written) return stop(std::move(written.error()));
    if (*written) ++report.session_hubs;
  }
  for (const auto& [key, members] : topics) {
    if (members.size() < 2) continue;
    auto written = write(VaultFolders::kTopics, key + ".md", topic_hub(key, members));
    if (!written) return stop(std::move(written.error()));
    if (*written) ++report.topic_hubs;
  }
  // Only looked at: a linked settings folder that already has its graph settings is left alone.
  std::error_code ec;
  const bool graph_exists = fs::exists(fs::symlink_status(folders.path(VaultFolders::kObsidian) / kGraphFile, ec));
  if (options.graph == GraphConfig::Force || (options.graph == GraphConfig::Preserve && !graph_exists)) {
    auto written = write(VaultFolders::kObsidian, std::string(kGraphFile), kDefaultGraphConfig);
    if (!written) return stop(std::move(written.error()));
    report.graph_config_written = *written;
  }
  if (auto committed = batch.commit(); !committed)
    return std::unexpected(write_error(committed.error().path, std::move(committed.error().error.message)));
  if (!options.project && !options.limit) {
    auto notes = folders.get(VaultFolders::kNotes, false);
    report.orphaned_notes = notes ? count_orphans(**notes, produced) : 0;
  }
  return report;
}

nlohmann::ordered_json vault_report_json(const VaultReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["vault"] = r.vault;
  out["notes_written"] = r.notes_written;
  out["notes_unchanged"] = r.notes_unchanged;
  out["session_hubs"] = r.session_hubs;
  out["topic_hubs"] = r.topic_hubs;
  out["graph_config_written"] = r.graph_config_written;
  out["orphaned_notes"] = r.orphaned_notes ? nlohmann::ordered_json(*r.orphaned_notes) : nlohmann::ordered_json();
  return out;
}

}  // namespace velto::transfer
