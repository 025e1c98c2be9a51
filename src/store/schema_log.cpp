#include "store/schema_log.hpp"

#include <spdlog/spdlog.h>

namespace velto::store::schema {

std::shared_ptr<spdlog::logger> schema_logger() {
  static constexpr const char* kTarget = "velto::store::schema";
  if (auto existing = spdlog::get(kTarget)) return existing;
  auto created = spdlog::default_logger()->clone(kTarget);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kTarget)) return existing;
  }
  return created;
}

}  // namespace velto::store::schema
