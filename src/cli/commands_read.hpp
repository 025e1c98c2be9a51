#pragma once
// The commands that read memories: search, recent, timeline and context.

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "search/notices.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_search(store::Store& store, const Search& command);
CliResult run_recent(store::Store& store, const Recent& command);
CliResult run_timeline(store::Store& store, const Timeline& command);
CliResult run_context(store::Store& store, const Context& command);
using search::corrected_terms_hint;

}  // namespace velto::cli
