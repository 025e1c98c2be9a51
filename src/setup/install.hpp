#pragma once
// Wiring velto into one agent, and taking it out again.

#include <string_view>

#include "setup/plan.hpp"

namespace velto::setup {

SetupResult<SetupPlan> install_agent(std::string_view agent_key, const SetupOptions& options);
SetupResult<SetupPlan> remove_agent(std::string_view agent_key, const SetupOptions& options);

}  // namespace velto::setup
