#pragma once
// The setup wizard inside the interface: the Setup and Options screens feed it keys, and its
// answers are carried out as on the console, with what they report shown in the status line.

#include "tui/app.hpp"

namespace velto::tui {

// A fresh wizard for Setup, or for Options (started at the change menu, preferences only).
void start_tui_wizard(TuiApp& app, TuiScreen screen);
// The keys of Setup and Options while a wizard is present. q ends the whole interface: on Options
// once the picks are saved (and not when saving them fails), on Setup applying nothing.
TuiAction handle_wizard_key(TuiApp& app, const Key& key);
// Applies a finished wizard (nothing for a cancelled one), reports it and goes back; the
// refresh it gives keeps that report in the status line.
TuiAction finish_tui_setup(TuiApp& app);

}  // namespace velto::tui
