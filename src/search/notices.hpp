#pragma once
// Sentences that tell a searcher how its words were taken, shared by every face that searches.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::search {

// "No memory matched every word as typed, so the search used corrected terms: searched for
// "{searched}" instead of "{typed}", …." for (typed, searched) pairs; the caller passes at least one.
std::string corrected_terms_hint(const std::vector<std::pair<std::string, std::string>>& corrections);

// "Nothing in {project}, which is the project this directory belongs to, but {count} elsewhere -
// pass {option} to search the whole store."; once the count reaches the cap it reads
// "{count} or more", since the counting stopped there.
std::string more_results_note(std::string_view project, std::uint64_t count, std::uint64_t cap,
                              std::string_view option);

// "nothing to search for in '{query}': the query holds no word", for a query of punctuation alone.
std::string no_word_notice(std::string_view query);

}  // namespace velto::search
