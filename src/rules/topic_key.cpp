/*
 * Builds a "family/slug" key from a memory's type, title and content. The family comes from the
 * type when the table knows it, otherwise from keywords in the text, and last from the type's own
 * slug or "topic". The slug comes from the title, then from the first words of the content, then
 * falls back to "general".
 */
#include "rules/topic_key.hpp"

#include <array>

#include "rules/normalize.hpp"
#include "util/text.hpp"

namespace velto::rules {
namespace {

constexpr std::size_t kSlugMaxBytes = 100;

struct DirectFamily {
  std::string_view type;
  std::string_view family;
};

constexpr DirectFamily kDirectFamilies[] = {
    {"bug", "bug"},
    {"fix", "bug"},
    {"bugfix", "bug"},
    {"hotfix", "bug"},
    {"incident", "bug"},
    {"adr", "architecture"},
    {"design", "architecture"},
    {"refactor", "architecture"},
    {"architecture", "architecture"},
    {"decision", "decision"},
    {"pattern", "pattern"},
    {"guideline", "pattern"},
    {"convention", "pattern"},
    {"ci", "config"},
    {"setup", "config"},
    {"infra", "config"},
    {"config", "config"},
    {"infrastructure", "config"},
    {"discovery", "discovery"},
    {"root_cause", "discovery"},
    {"root-cause", "discovery"},
    {"investigation", "discovery"},
    {"learn", "learning"},
    {"learning", "learning"},
    {"session_summary", "session"},
};

struct KeywordFamily {
  std::string_view family;
  // Shorter lists leave the remaining slots as empty views, which the scan has to skip.
  std::array<std::string_view, 8> keywords;
};

// Scanned in this order; a keyword matches anywhere as a substring.
constexpr KeywordFamily kKeywordFamilies[] = {
    {"bug", {"bug", "fix", "panic", "error", "crash", "regression", "incident", "hotfix"}},
    {"architecture", {"architecture", "design", "adr", "boundary", "hexagonal", "refactor"}},
    {"decision", {"decision", "tradeoff", "chose", "choose", "decide"}},
    {"pattern", {"pattern", "convention", "naming", "guideline"}},
    {"config", {"config", "setup", "environment", "env", "docker", "pipeline"}},
    {"discovery", {"discovery", "investigate", "investigation", "found", "root cause"}},
    {"learning", {"learned", "learning"}},
};

std::string family_of(std::string_view type, std::string_view title, std::string_view content) {
  const std::string t = util::to_lower(util::trim(type));
  for (const DirectFamily& d : kDirectFamilies) {
    if (t == d.type) return std::string(d.family);
  }
  std::string scanned;
  scanned.reserve(title.size() + 1 + content.size());
  scanned.append(title);
  // The space stops a one-word keyword from forming across the join, as "ad" and "review" would
  // form "adr".
  scanned += ' ';
  scanned.append(content);
  util::lower_in_place(scanned);
  // The first family with a hit wins, so "fix the config" gives "bug", not "config".
  for (const KeywordFamily& k : kKeywordFamilies) {
    for (std::string_view keyword : k.keywords) {
      // find locates an empty string in any text, so without the first test the padding would
      // match everything at "architecture".
      if (!keyword.empty() && scanned.find(keyword) != std::string::npos) return std::string(k.family);
    }
  }
  if (t.empty() || t == "manual") return "topic";
  return slugify(t);
}

}  // namespace

std::string slugify(std::string_view text) {
  const std::string folded = fold_accents(util::to_lower(util::trim(text)));
  const std::string separated = blank_key_separators(folded);
  std::string slug;
  for (std::string_view part : util::split_white_space(separated)) {
    if (!slug.empty()) slug += '-';
    slug.append(part);
  }
  if (slug.size() > kSlugMaxBytes) slug.resize(kSlugMaxBytes);
  // A slug without a letter or digit counts as empty, which makes suggest_topic_key try its next
  // source.
  for (char c : slug) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return slug;
  }
  return {};
}

std::string suggest_topic_key(std::string_view type, std::string_view title, std::string_view content) {
  // A title that is already a normalised key is returned unchanged, whatever the type; one that
  // normalising would alter goes through the steps below.
  if (title.find('/') != std::string_view::npos) {
    const auto key = normalize_topic_key(title);
    if (key && *key == title) return std::string(title);
  }

  const std::string family = family_of(type, title, content);

  std::string slug = slugify(redact_private(title));
  if (slug.empty()) {
    std::string lowered = redact_private(content);
    util::lower_in_place(lowered);
    util::WordCursor words(lowered);
    std::string first;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto word = words.next();
      if (!word) break;
      if (i > 0) first += ' ';
      first.append(*word);
    }
    slug = slugify(first);
  }
  if (slug.empty()) slug = "general";
  const std::string prefix = family + "-";
  // Avoids repeating the family: "bug-null-pointer" under "bug" becomes "bug/null-pointer". The
  // hyphen in the prefix leaves "bugs-in-parser" whole.
  if (slug.starts_with(prefix)) {
    slug.erase(0, prefix.size());
    if (slug.empty()) slug = "general";
  }
  // Tested after the prefix is cut, so both "bug" and "bug-bug" end as "bug/general".
  if (slug == family) slug = "general";

  std::string built = family + "/" + slug;
  if (auto key = normalize_topic_key(built)) return std::move(*key);
  return built;
}

}  // namespace velto::rules
