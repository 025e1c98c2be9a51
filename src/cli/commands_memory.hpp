#pragma once
// The commands that write memories, sessions and prompts, and the deletions.

#include "cli/commands.hpp"
#include "cli/report.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

CliResult run_session_start(store::Store& store, const SessionStart& command);
CliResult run_session_end(store::Store& store, const SessionEnd& command);
CliResult run_save(store::Store& store, const Save& command);
CliResult run_consolidate(store::Store& store, const Consolidate& command);
CliResult run_prompt(store::Store& store, const Prompt& command);
CliResult run_delete(store::Store& store, const DeleteCommand& command);

}  // namespace velto::cli
