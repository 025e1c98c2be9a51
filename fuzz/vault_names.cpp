// The vault file names: any title, id and topic key name one file in the notes directory,
// never a path outside it, and an export of memories holding such texts writes only inside
// the vault. The input's parts are split at NUL bytes: title, topic key, session id.

#include <filesystem>

#include "support.hpp"
#include "transfer/vault.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velto;

// Setting keys also admits capitals, dots and underscores. Neither set has a slash, and the
// first-character rule excludes "..", so a name that passes cannot lead out of its directory.
void check_component(std::string_view name, bool keys) {
  fuzz::check(!name.empty(), "a file name is never empty");
  // front() needs a non-empty name, which the check before it guarantees by aborting.
  fuzz::check(name.front() != '.' && name.front() != '-', "a file name never starts with . or -", name);
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    (keys && ((c >= 'A' && c <= 'Z') || c == '.' || c == '_'));
    fuzz::check(ok, "a file name holds only its own characters", name);
  }
}

// A part that the input does not have comes back empty, the same as one between two adjacent NULs.
std::string part(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto nul = text.find('\0', start);
    if (nul == std::string_view::npos) return {};
    start = nul + 1;
  }
  // For "a", NUL, "b" and index 1, start is 2 and no further NUL is found; the count is then huge
  // and substr cuts it to the end, giving "b".
  return std::string(text.substr(start, text.find('\0', start) - start));
}

fuzz::StoreImage& empty_store() {
  static fuzz::StoreImage image(fuzz::scratch_store());
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Takes the image while the store has no memories, before an input can write.
  empty_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string title = part(text, 0);
  const std::string topic = part(text, 1);
  const std::string session = part(text, 2);
  // Maps the first byte to -128..127, so negative ids and zero occur too: byte 200 gives 72. The
  // same byte is still part of the title.
  const std::int64_t id = size == 0 ? 0 : static_cast<std::int64_t>(data[0]) - 128;

  check_component(transfer::note_file_stem(title, id), false);
  check_component(transfer::topic_hub_name(topic), true);
  check_component(transfer::slugify_note_name(title), true);
  check_component(transfer::slugify_note_name(session), true);
  const std::string quoted = transfer::yaml_quote(text);
  // The length is checked because a lone quote would pass as both front and back.
  fuzz::check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "a YAML scalar is quoted");

  // The whole export over memories holding these texts; the store takes UTF-8 text only.
  if (!util::is_valid_utf8(text)) return 0;
  // Restoring before the writes also covers an earlier input that returned halfway.
  empty_store().restore();
  store::Store& s = fuzz::scratch_store();
  const std::filesystem::path root = fuzz::scratch_dir() / "export";
  // The image covers the database but no files, so the previous export is removed separately.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "vault");
  fuzz::exec(s, "INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, 'velto', '/work')", {session});
  // The two memories share title, topic and content, so their notes compete for similar names in
  // the export.
  for (int i = 0; i < 2; ++i) {
    fuzz::exec(
        s,
        "INSERT INTO observations (session_id, type, title, content, project, scope, topic_key, sync_id) "
        "VALUES (?1, 'decision', ?2, ?3, 'velto', 'project', ?4, ?5)",
        {session, title, text, topic.empty() ? store::SqlValue(nullptr) : store::SqlValue(std::string_view(topic)),
         "obs-" + std::to_string(i)});
  }
  transfer::VaultOptions options;
  options.vault = root / "vault";
  auto report = transfer::export_obsidian_vault(s, options);
  fuzz::check(report.has_value(), "the export writes",
              report ? "" : report.error().context + ": " + report.error().cause);
  // The root was made with the vault as its single entry, so another name here was written by the
  // export.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    fuzz::check(entry.path().filename() == "vault", "nothing is written beside the vault", entry.path().string());
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "vault")) {
    fuzz::check(!entry.is_symlink(), "the export makes no links", entry.path().string());
  }
  return 0;
}
