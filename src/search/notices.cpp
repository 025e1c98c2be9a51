#include "search/notices.hpp"

#include <fmt/format.h>

namespace velto::search {

std::string corrected_terms_hint(const std::vector<std::pair<std::string, std::string>>& corrections) {
  std::string list;
  for (const auto& [typed, searched] : corrections) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\" instead of \"{}\"", searched, typed);
  }
  return fmt::format("No memory matched every word as typed, so the search used corrected terms: searched for {}.",
                     list);
}

}  // namespace velto::search
