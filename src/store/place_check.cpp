#include "store/place_check.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
#include "store/file_names.hpp"

namespace velto::store {
namespace {

// The log SQLite writes the store's changes into and the log's index: whoever owns or names them
// elsewhere reaches the memories. (A rollback journal is looked at when SQLite opens one.)
constexpr std::array<std::string_view, 2> kLogSuffixes = {kWalSuffix, kShmSuffix};

}  // namespace

platform::PlaceCheck check_place(const std::filesystem::path& dir, const std::filesystem::path& database_path) {
  return platform::check_store_place(dir, database_path, kLogSuffixes);
}

std::shared_ptr<const StorePlace> look_at_place(const std::filesystem::path& database_path) {
  return std::make_shared<const StorePlace>(
      StorePlace{database_path, check_place(platform::parent_dir(database_path), database_path)});
}

bool place_of(const std::shared_ptr<const StorePlace>& place, const std::filesystem::path& database_path) {
  return place && place->database_path == database_path;
}

std::expected<CheckedStoreFile, StoreError> file_looked_at(const StorePlace& place, bool for_writing) {
  if (const auto& seen = place.check.store)
    return CheckedStoreFile{place.database_path, seen->device, seen->inode, seen->owner, for_writing};
  auto now = look_at_checked_store(place.database_path, for_writing);
  if (!now) return std::unexpected(std::move(now.error()));
  return std::unexpected(replaced_while_opening(place.database_path));
}

std::optional<StoreError> place_refusal(const StorePlace& place) {
  const platform::PlaceCheck& check = place.check;
  const auto& problem = check.refused ? check.refused : check.not_owned ? check.not_owned : check.readable;
  if (!problem) return std::nullopt;
  return StoreError::unsafe_place(problem->message());
}

}  // namespace velto::store
