#pragma once
// What the operating system says about the user's language.

#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The raw bytes of an environment variable; none when it is not set.
std::optional<std::string> read_locale_variable(std::string_view name);

// The user's default locale name (such as sv-SE) as the system hands it over, without its
// terminator; none when the system has no such setting. Linux keeps the locale in the
// environment only, so there it is always none.
std::optional<std::u16string> user_default_locale_name();

}  // namespace velto::platform
