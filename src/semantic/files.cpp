/*
 * Finds the places a model directory may be and decides whether one of them holds exactly the
 * pinned files. The check reads each file under its size cap, hashes the bytes and compares them
 * with the pin at the same index, so names, caps, pins and contents must keep one order. It hands
 * back the very bytes it hashed, and a caller need not read the files again. The candidate list is
 * built from paths alone, without looking at what is on disk.
 */
#include "semantic/files.hpp"

#include <cerrno>

#include "platform/executable.hpp"
#include "platform/small_file.hpp"
#include "semantic/pins.hpp"
#include "util/sha256.hpp"

namespace velto::semantic {
namespace {

namespace fs = std::filesystem;

// Skips the empty part that a trailing separator leaves, so "/m/model/" and "/m/./model" give the
// same list. ".." is kept as it stands and links are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

struct FileRead {
  enum class Outcome { Read, Missing, Failed, TooLarge } outcome = Outcome::Read;
  std::string bytes;
  std::string error;
};

// ENOTDIR counts too: when a parent in the path is a plain file, nothing can exist below it.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads a whole regular file of at most `cap` bytes; a larger one is not read at all. Anything
// else under the name (a FIFO, a device, also behind a link) is refused without waiting on it:
// the same reading serves every command that looks for a model.
FileRead read_capped(const fs::path& path, std::uint64_t cap) {
  FileRead r;
  auto read = platform::read_small_file(path, static_cast<std::size_t>(cap));
  if (read) {
    r.bytes = std::move(*read);
    return r;
  }
  if (read.error().too_large) {
    r.outcome = FileRead::Outcome::TooLarge;
  } else {
    r.outcome = is_missing(read.error().error) ? FileRead::Outcome::Missing : FileRead::Outcome::Failed;
    r.error = std::move(read.error().reason);
  }
  return r;
}

}  // namespace

std::string_view pinned_digest(std::size_t i) {
  switch (i) {
    case 0:
      return kPinnedConfigSha256;
    case 1:
      return kPinnedWeightsSha256;
    default:
      return kPinnedTokenizerSha256;
  }
}

bool build_pins_model() {
  // All three pins are needed; a build with only two of them counts as pinning none.
  return !kPinnedConfigSha256.empty() && !kPinnedWeightsSha256.empty() && !kPinnedTokenizerSha256.empty();
}

std::vector<std::string> model_file_names() { return {kModelFileNames.begin(), kModelFileNames.end()}; }

ModelFileCheck verify_model_files(const fs::path& directory) {
  ModelFileCheck check;
  bool any_present = false;
  // A bad file does not end the loop, so one check reports the problems of all three files.
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    const std::string name(kModelFileNames[i]);
    FileRead read = read_capped(directory / name, kModelFileCaps[i]);
    switch (read.outcome) {
      case FileRead::Outcome::Missing:
        check.problems.push_back(name + " is missing");
        continue;
      case FileRead::Outcome::Failed:
        any_present = true;
        check.problems.push_back(name + " could not be read: " + read.error);
        continue;
      case FileRead::Outcome::TooLarge:
        any_present = true;
        check.problems.push_back(name + " does not match the file this build accepts");
        continue;
      case FileRead::Outcome::Read:
        break;
    }
    any_present = true;
    const std::string_view pin = pinned_digest(i);
    // An empty pin refuses whatever was read, so a file without a pin can never pass.
    if (pin.empty() || util::sha256_hex(read.bytes) != pin) {
      check.problems.push_back(name + " does not match the file this build accepts");
      continue;
    }
    check.contents[i] = std::move(read.bytes);
  }
  if (!any_present) {
    check.kind = ModelFileCheck::Kind::Absent;
    // Three "is missing" texts would only say that there is no model here, so they are dropped. If
    // a matching config.json is there alone, the result is Problems with two texts instead.
    check.problems.clear();
  } else if (check.problems.empty()) {
    check.kind = ModelFileCheck::Kind::Files;
  } else {
    check.kind = ModelFileCheck::Kind::Problems;
    // Files that matched before another one failed are dropped, so contents are either complete or
    // empty.
    check.contents = {};
  }
  return check;
}

bool same_directory_path(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() != b.is_absolute()) return false;
  return components(a) == components(b);
}

std::vector<fs::path> model_directory_candidates(const std::optional<fs::path>& executable, const fs::path& data_dir,
                                                 const std::optional<fs::path>& model_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    // The first mention of a path keeps its place, so a repeat later in the list does not change
    // the priority.
    for (const fs::path& seen : out)
      if (same_directory_path(seen, p)) return;
    out.push_back(std::move(p));
  };
  if (model_dir && !model_dir->empty()) add(*model_dir);
  std::vector<fs::path> parents;
  if (executable) {
    std::error_code ec;
    fs::path absolute = fs::absolute(*executable, ec);
    // Run as "bin/velto" from /opt, the parents are /opt/bin and bin. A bare "velto" has no parent
    // path of its own, so only its absolute form counts.
    const fs::path* bases[] = {ec ? nullptr : &absolute, &*executable};
    for (const fs::path* base : bases) {
      if (base && base->has_parent_path()) parents.push_back(base->parent_path());
    }
  }
  // Two loops rather than one, so that every "model" beside the executable comes before any share
  // directory.
  for (const fs::path& p : parents) add(p / "model");
  for (const fs::path& p : parents) add(p / ".." / "share" / "velto" / "model");
  add(data_dir / "model");
  return out;
}

std::vector<fs::path> current_model_directory_candidates(const fs::path& data_dir,
                                                         const std::optional<fs::path>& model_dir) {
  return model_directory_candidates(platform::executable_path(), data_dir, model_dir);
}

}  // namespace velto::semantic
