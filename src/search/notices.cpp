/*
 * Formats search outcomes into finished English sentences, each function working from its
 * arguments alone and inserting queries, terms and names unescaped.
 */
#include "search/notices.hpp"

#include <fmt/format.h>

namespace velto::search {

std::string corrected_terms_hint(const std::vector<std::pair<std::string, std::string>>& corrections) {
  std::string list;
  for (const auto& [typed, searched] : corrections) {
    // Empty only before the first pair, so separators fall between pairs; with no pairs the
    // sentence would end "searched for .".
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\" instead of \"{}\"", searched, typed);
  }
  return fmt::format("No memory matched every word as typed, so the search used corrected terms: searched for {}.",
                     list);
}

std::string more_results_note(std::string_view project, std::uint64_t count, std::uint64_t cap,
                              std::string_view option) {
  // With a cap of 50, a count of 49 reads "49" and 50 reads "50 or more".
  const std::string amount = count < cap ? fmt::format("{}", count) : fmt::format("{} or more", count);
  return fmt::format(
      "Nothing in {}, which is the project this directory belongs to, but {} elsewhere - pass {} to search the "
      "whole store.",
      project, amount, option);
}

std::string no_word_notice(std::string_view query) {
  return fmt::format("nothing to search for in '{}': the query holds no word", query);
}

}  // namespace velto::search
