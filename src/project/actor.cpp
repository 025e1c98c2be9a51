/*
 * Takes the first usable value from a fixed list of environment variables, so a blank USER falls
 * through to USERNAME.
 */
#include "project/actor.hpp"

#include "platform/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::project {

std::string local_actor_name() {
  for (const char* name : {"USER", "USERNAME", "COMPUTERNAME", "HOSTNAME"}) {
    auto value = platform::env_var(name);
    if (value && util::is_valid_utf8(*value) && !util::is_blank(*value)) return std::move(*value);
  }
  return "unknown";
}

}  // namespace velto::project
