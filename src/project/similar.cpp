/*
 * Ranks known project names by likeness to a given one, and decides whether a stored directory
 * text and a path mean the same place. Names are trimmed and lower-cased, then sorted into three
 * groups that are joined from closest to loosest. Directories are compared as text first and
 * through the filesystem only if that fails, with letter case ignored once either side looks like
 * a Windows path.
 */
#include "project/similar.hpp"

#include <algorithm>

#include "project/detection.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::project {
namespace {

// Edits are counted in characters, not bytes: "é" to "e" is one edit, though in UTF-8 it would be
// two byte edits.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += util::next_code_point(text, pos);
  return out;
}

// Keeps two rows of the edit table instead of all of it, with the shorter text as the columns to
// save memory. The distance is the same in either direction, so swapping the texts is harmless.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  const std::u32string& longer = a.size() >= b.size() ? a : b;
  const std::u32string& shorter = a.size() >= b.size() ? b : a;
  std::vector<std::size_t> prev(shorter.size() + 1), cur(shorter.size() + 1);
  for (std::size_t j = 0; j <= shorter.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= longer.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= shorter.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into `prev`. For "cat" and "ca" that row ends in 1.
  return prev[shorter.size()];
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Judged from the text alone, so a Windows path is recognised on any platform. "C:\repo" passes,
// but "C:repo" does not, as it depends on the drive's current directory.
bool textually_absolute(std::string_view t) {
  if (!t.empty() && (t.front() == '/' || t.front() == '\\')) return true;
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

bool windows_form(std::string_view t) {
  return t.find('\\') != std::string_view::npos || (t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':');
}

// The comparison key of a POSIX path: letter case is part of the name.
std::string posix_key(std::string_view text) {
  std::string_view t = util::trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

std::vector<SimilarProjectName> similar_project_names(std::string_view name, const std::vector<std::string>& known,
                                                      std::size_t max_distance) {
  const std::string q = util::to_lower(util::trim(name));
  const std::u32string q_chars = code_points(q);
  const std::size_t n = q_chars.size();
  // Short names allow fewer edits, but at least one: with a maximum of 3, a name of 4 characters
  // allows 2 and one of 9 allows 3.
  const std::size_t half = n / 2 == 0 ? 1 : n / 2;
  const std::size_t threshold = std::min(max_distance, half);

  std::vector<SimilarProjectName> exact, substring, edits;
  std::vector<std::string_view> seen;
  for (const std::string& k : known) {
    // Compared as given, so a known name that differs only in case or outer blanks is still
    // reported.
    if (k == name) continue;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    const std::string c = util::to_lower(util::trim(k));
    if (c == q) {
      // Each name joins at most one group, the closest that fits. Substrings need a query of three
      // characters, since one or two would match almost anything.
      exact.push_back({k, "case-insensitive", 0});
    } else if (n >= 3 && (c.find(q) != std::string::npos || q.find(c) != std::string::npos)) {
      substring.push_back({k, "substring", 0});
    } else {
      const std::size_t d = levenshtein(q_chars, code_points(c));
      if (d <= threshold) edits.push_back({k, "levenshtein", d});
    }
  }
  // Ties in distance are ordered by name; the other two groups keep the order of `known`.
  std::stable_sort(edits.begin(), edits.end(), [](const SimilarProjectName& a, const SimilarProjectName& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.name < b.name;
  });
  exact.insert(exact.end(), substring.begin(), substring.end());
  exact.insert(exact.end(), edits.begin(), edits.end());
  return exact;
}

std::string directory_comparison_key(std::string_view text) {
  std::string_view t = util::trim(text);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  std::string key(t);
  std::replace(key.begin(), key.end(), '\\', '/');
  return util::to_lower(key);
}

bool same_directory(std::string_view stored, const std::filesystem::path& path) {
  const std::string_view s = util::trim(stored);
  // A relative text would resolve against this process's working directory, which says nothing
  // about where it was stored.
  if (s.empty() || !textually_absolute(s)) return false;
  const std::string p = path_text(path);
  const bool windows = windows_form(s) || windows_form(p);
  // Settles the plain cases without touching the disk: "C:\Work\Repo\" and "c:/work/repo" share
  // the key "c:/work/repo".
  if (windows ? directory_comparison_key(s) == directory_comparison_key(p) : posix_key(s) == posix_key(p)) {
    return true;
  }
  // Canonical forms catch what the text cannot show, such as a symbolic link or a ".." that leads
  // to the same directory.
  const std::string a = path_text(normalize_directory_path(std::filesystem::path(std::string(s))));
  const std::string b = path_text(normalize_directory_path(path));
  return windows ? util::ascii_iequals(a, b) : a == b;
}

std::string absolute_path_or_none(std::string_view text) {
  // Outer blanks are ignored for the test, but the text is returned with them.
  if (textually_absolute(util::trim(text))) return std::string(text);
  return {};
}

}  // namespace velto::project
