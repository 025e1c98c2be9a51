// Placeholder until the schema module lands.
#include "store/schema.hpp"

namespace velto::store::schema {

std::expected<void, StoreError> run_gate_pass(Db&, const std::filesystem::path&) { return {}; }

const std::string& version_text() {
  static const std::string text = std::string(VELTO_PACKAGE_VERSION) + " (" + VELTO_GIT_COMMIT + ", schema 27)";
  return text;
}

std::expected<bool, StoreError> table_exists(Db&, std::string_view) { return false; }
std::expected<std::int32_t, StoreError> read_user_version(Db&) { return 0; }
void optimize_query_planner(Db&) {}

}  // namespace velto::store::schema
