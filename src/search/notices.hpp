#pragma once
// Sentences that tell a searcher how its words were taken, shared by every face that searches.

#include <string>
#include <utility>
#include <vector>

namespace velto::search {

// "No memory matched every word as typed, so the search used corrected terms: searched for
// "{searched}" instead of "{typed}", …." for (typed, searched) pairs; the caller passes at least one.
std::string corrected_terms_hint(const std::vector<std::pair<std::string, std::string>>& corrections);

}  // namespace velto::search
