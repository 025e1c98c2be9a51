/*
 * Copies environment values into strings of their own, since a later setenv may invalidate the
 * pointer getenv returns; `name` must not be null.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace velto::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace velto::platform
