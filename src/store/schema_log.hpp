#pragma once
// The schema module's log target.

#include <spdlog/logger.h>

#include <memory>

namespace velto::store::schema {

// The logger named "velto::store::schema": the one registered under that name, or a copy of the
// default logger registered on first use.
std::shared_ptr<spdlog::logger> schema_logger();

}  // namespace velto::store::schema
