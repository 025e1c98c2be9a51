#pragma once
// The wizard drawn inline in the console (no alternate screen): each step is printed below the
// command line and redrawn in place after every key that changes something; the answers are
// carried out once the wizard is done.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "setup/wizard/apply.hpp"
#include "setup/wizard/screen.hpp"
#include "setup/wizard/state.hpp"
#include "term/keys.hpp"
#include "term/terminal.hpp"

namespace velto::setup::wizard {

// One key of the wizard, by its code alone; true when the state changed and wants a redraw.
bool wizard_key(WizardState& state, const term::Key& key);

// The bytes that draw `lines` over the `printed_rows` rows drawn before, each line coloured by
// its kind; `rows_drawn` gets the rows they take at that many columns (0: unknown, one row each).
std::string wizard_frame(const std::vector<WizardLine>& lines, std::size_t printed_rows, std::uint16_t columns,
                         std::size_t& rows_drawn);

// Raw mode on `in_fd`/`out_fd` for the wizard, then the outcome lines written to `out_fd`.
std::expected<ApplyOutcome, std::string> run_setup_wizard(WizardModel model, int in_fd, int out_fd);

}  // namespace velto::setup::wizard
