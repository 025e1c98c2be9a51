/*
 * Answers locale queries from the process environment alone; a variable set to nothing yields an
 * empty string, not none.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <string>

namespace velto::platform {

std::optional<std::string> read_locale_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::u16string> user_default_locale_name() { return std::nullopt; }

}  // namespace velto::platform
