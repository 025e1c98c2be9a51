/*
 * Fetches the schema module's logger from the platform log under one fixed target name.
 */
#include "store/schema_log.hpp"

#include "platform/log.hpp"

namespace velto::store::schema {

std::shared_ptr<spdlog::logger> schema_logger() {
  static const std::string kTarget = "velto::store::schema";
  return platform::target_logger(kTarget);
}

}  // namespace velto::store::schema
