#pragma once
// What the relation graph says about memories about to be shown: that a newer memory
// supersedes one, or that another memory contradicts it. Read for a whole list at once.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::relations {

enum class CaveatKind {
  // The memory is the target of a judged "supersedes"; the other memory is the newer word.
  SupersededBy,
  // The memory is either end of a judged "conflicts_with".
  ConflictsWith,
};

// "superseded_by" or "conflicts_with".
std::string_view caveat_kind_word(CaveatKind kind);

struct RelationCaveat {
  CaveatKind kind = CaveatKind::ConflictsWith;
  // Row id (not sync id) and title of the other memory, which is alive at the time of the read.
  std::int64_t other_id = 0;
  std::string other_title;

  bool operator==(const RelationCaveat&) const = default;
};

// Sync ids per statement; each id is bound twice, so a statement carries at most 800 values.
inline constexpr std::size_t kCaveatBatchSize = 400;

// What recall says when the read fails: the event it logs (target velto::recall) and the
// warning it adds to its answer, which then shows no caveats at all.
inline constexpr std::string_view kCaveatFailureEvent = "caveat lookup failed";
inline constexpr std::string_view kCaveatFailureWarning =
    "The relation graph could not be read, so this answer does not say whether any memory in it was superseded "
    "or contradicted. Treat every memory here as unchecked.";

// Caveats by memory sync id (byte order); a memory without caveats has no entry. Within a list
// the caveats follow ascending relation row id. Only judged relations whose two memories are
// both alive count. On any failure nothing gathered is returned.
std::expected<std::map<std::string, std::vector<RelationCaveat>>, store::StoreError> query_relation_caveats(
    store::Db& db, std::span<const std::string> sync_ids);

}  // namespace velto::relations
