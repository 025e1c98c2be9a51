#pragma once
// The wizard's screen as kinds of lines, and their fitting to the rows a front end has.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "setup/wizard/state.hpp"

namespace velto::setup::wizard {

enum class WizardLineKind : std::uint8_t { Title, Question, Note, Choice, Highlighted, Hint };

struct WizardLine {
  std::string text;
  WizardLineKind kind = WizardLineKind::Note;
  bool operator==(const WizardLine&) const = default;
};

inline constexpr std::size_t kUnlimitedHeight = std::numeric_limits<std::size_t>::max();

std::vector<WizardLine> wizard_texts(const WizardState& state);
std::vector<WizardLine> run_wizard_screen(const WizardState& state, std::size_t height);

}  // namespace velto::setup::wizard
