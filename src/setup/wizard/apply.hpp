#pragma once
// Carrying out a finished wizard: adoption, the preferences, then every agent that was ticked or
// unticked, one outcome line each. A failed step is reported by its line and the next one runs.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "setup/wizard/state.hpp"

namespace velto::setup::wizard {

// Receives each outcome line whole, line feed included; an error stops the run.
using LineSink = std::function<std::expected<void, std::string>(std::string_view)>;

struct ApplyOutcome {
  // Some step failed; its line said why.
  bool failed = false;
};

// The error is only ever the sink's own.
std::expected<ApplyOutcome, std::string> apply_setup_choices(const WizardState& state, const LineSink& out);

}  // namespace velto::setup::wizard
