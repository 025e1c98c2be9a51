#pragma once
// The rules every text bound for the store passes through: redaction, truncation,
// white-space collapsing, canonical types, scopes, topic keys and project names,
// the normalised hash and fresh identifiers. Pure functions; none fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::rules {

inline constexpr std::string_view kRedactionMarker = "[REDACTED]";
inline constexpr std::string_view kTruncationMarker = "... [truncated]";
inline constexpr std::string_view kPreviewEllipsis = "...";

// The nine canonical memory types.
inline constexpr std::array<std::string_view, 9> kMemoryTypes = {
    "bugfix", "decision", "policy", "architecture", "discovery", "preference", "config", "pattern", "session_summary"};

inline constexpr std::array<std::string_view, 3> kMemoryScopes = {"personal", "project", "global"};
// The scope of a memory whose scope is not one of the words, and the words as a reply lists them.
inline constexpr std::string_view kDefaultScope = "project";
inline constexpr std::string_view kMemoryScopesListed = "project, personal, global";

inline constexpr std::array<std::string_view, 6> kRelationKinds = {"scoped",     "related",      "compatible",
                                                                   "supersedes", "not_conflict", "conflicts_with"};

inline constexpr std::size_t kTopicKeyMaxBytes = 120;

struct NormalizedObservation {
  std::string type;
  std::string title;
  // The title's length once redacted and its white space collapsed, before the cut to the bound.
  std::uint64_t title_redacted_bytes = 0;
  std::string content;
  // The body's length once redacted, before the cut to the bound.
  std::uint64_t content_redacted_bytes = 0;
  std::string normalized_hash;
  std::optional<std::string> project;
  std::string scope;
  std::optional<std::string> topic_key;
};

// Private passages replaced by the redaction marker, NUL characters removed, trimmed.
// A "<private>" that is never closed hides everything after it.
std::string redact_private(std::string_view text);
// The same without the trimming, for texts stored as given.
std::string redact_private_sections(std::string_view text);

// Cut to at most `max_bytes` on a character boundary, with the truncation marker when
// the limit leaves room for it.
std::string truncate_with_marker(std::string text, std::size_t max_bytes);

// A text as the store keeps it: redact_private, then truncate_with_marker, in one buffer.
struct KeptText {
  std::string text;
  std::uint64_t redacted_bytes = 0;  // its length once redacted, before the cut

  bool cut(std::uint64_t max_bytes) const { return redacted_bytes > max_bytes; }
};
KeptText keep_text(std::string_view text, std::size_t max_bytes);
// The same for a text stored with its ends as given (redact_private_sections).
KeptText keep_text_untrimmed(std::string_view text, std::size_t max_bytes);

// What the store kept of a text cut to `limit` bytes: "the {field} is longer than the store keeps
// ({limit} bytes): kept the first {kept} of its {whole} bytes and cut {cut}", with the marker named
// when one was added. None when `whole` (its length once redacted) fits.
std::optional<std::string> cut_text_notice(std::string_view field, std::uint64_t whole, std::uint64_t stored,
                                           std::uint64_t limit);

// White-space runs become one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

// SHA-256 of the collapsed, lower-cased text as 64 lower-case hex digits.
std::string compute_normalized_hash(std::string_view text);

std::string normalize_type(std::string_view text);
// Only the nine canonical words exactly as written.
bool is_canonical_type(std::string_view text);
std::string normalize_scope(std::string_view text);
// normalize_scope, and whether the text named one of the scope words (else the scope is the default).
struct ScopeChoice {
  std::string scope;
  bool known = false;
};
ScopeChoice read_scope(std::string_view text);

// Lower-case Latin-1 accented letters folded onto their base letter.
std::string fold_accents(std::string_view text);

// Every run of characters outside [a-z0-9./] as one blank, for topic keys and slugs.
std::string blank_key_separators(std::string_view folded);

std::optional<std::string> normalize_topic_key(std::optional<std::string_view> key);

NormalizedObservation normalize_observation(std::string_view type, std::string_view title, std::string_view content,
                                            std::optional<std::string_view> project, std::string_view scope,
                                            std::optional<std::string_view> topic_key, std::size_t max_bytes);

// One line of at most `max_chars` characters, cut at a word boundary with "...".
std::string one_line_preview(std::string_view text, std::size_t max_chars);

// The repeat key of a user prompt: a leading "/cmd" or "$cmd" word dropped when text follows it.
std::string prompt_command(std::string_view text);

// 0 when `first` is blank, 1 when only `second` is, -1 when neither is.
int compare_optional_texts(std::string_view first, std::string_view second);

// True for exactly one of the six relation words.
bool parse_relation_kind(std::string_view text);

// prefix + "-" + 16 lower-case hex digits from a secure random source.
std::string new_random_id(std::string_view prefix);

// The canonical project name every comparison relies on; may be empty.
std::string normalize_project_name(std::string_view text);

// For each stored type word, in order, the pair (word, canonical type) when the word must be
// folded: its canonical form differs and is one of the types other than session_summary.
std::vector<std::pair<std::string, std::string>> type_fold_pairs(const std::vector<std::string>& stored_words);

}  // namespace velto::rules
