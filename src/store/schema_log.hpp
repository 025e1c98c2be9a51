#pragma once
// The schema module's log target.

#include <spdlog/logger.h>

#include <memory>

namespace velto::store::schema {

// The logger named "velto::store::schema", writing into the process-wide log.
std::shared_ptr<spdlog::logger> schema_logger();

}  // namespace velto::store::schema
