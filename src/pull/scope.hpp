#pragma once
// What a pull is given and what it gives back, shared by every module of pull/ and by its
// callers: the projects a pulled change may touch, and what the memories taken tell the user.
// It includes nothing of pull/, so the modules below the page need not include pull.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velto::pull {

// What a pull tells of the memories it took, for the user.
struct PulledCounts {
  // Local edits of memories that a concurrent pulled copy replaced (their text stays in the
  // memory's history).
  std::int64_t replaced_edits = 0;
  // Pulled copies dated more than kFutureSkew ahead of this machine's clock.
  std::int64_t future_copies = 0;
};
inline constexpr std::chrono::minutes kFutureSkew{10};

// Which projects a pulled change may touch: the ones enrolled here, or every project when
// the allowed projects hold "*" (the same list the push filters with).
struct PullScope {
  bool every_project = false;
  // When set, only these of the enrolled projects: the ones enrolled when the pass began. A
  // project enrolled since is left to the next pass, which goes back for its history.
  std::optional<std::set<std::string>> projects;
};

}  // namespace velto::pull
