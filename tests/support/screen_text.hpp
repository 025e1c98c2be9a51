#pragma once
// A screen message as an English screen shows it, its placeholders filled, for a test that waits
// for a screen to come rather than pins its wording: the wording is pinned once, by the tests of
// the screen that writes it out (tests/setup/wizard/screen_test.cpp for the wizard's).

#include <initializer_list>
#include <string>

#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"

namespace velto::testing {

inline std::string english(settings::UiText text, std::initializer_list<settings::Placeholder> values = {}) {
  return settings::fill_placeholders(settings::ui_text(settings::Language::En, text), values);
}

}  // namespace velto::testing
