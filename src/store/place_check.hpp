#pragma once
// The look at a store's place (platform/place.hpp) with the names of the files SQLite keeps
// beside the store, and what it found, kept with the open store. A store is looked at once per
// open: the look is carried in the options the store keeps (StoreOptions::place), so the further
// connections of the same process (the servers' background workers) take it over instead of
// walking the way, the directory and the files beside the store again. What it stands for is the
// file it saw: an open by it must reach that very file (store/checked_open.hpp), and one that found
// no store, or whose store an open had to make, is looked at again.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/place.hpp"
#include "store/checked_open.hpp"

namespace velto::store {

// One look at the place of the store at `database_path`, in its parent directory.
struct StorePlace {
  std::filesystem::path database_path;
  platform::PlaceCheck check;
};

// Looks at the data directory `dir`, the way to it, the store at `database_path` with its log and
// the log's index, and the settings and sync files in `dir`.
platform::PlaceCheck check_place(const std::filesystem::path& dir, const std::filesystem::path& database_path);

// The same of the store's own directory, as the open keeps it.
std::shared_ptr<const StorePlace> look_at_place(const std::filesystem::path& database_path);

// Whether `place` is a look at the store at `database_path`.
bool place_of(const std::shared_ptr<const StorePlace>& place, const std::filesystem::path& database_path);

// The store file `place` saw, as an open must find it. When it saw none, whatever stands at the
// path now was not looked at: the failure to look at it, or its refusal as a replaced store.
std::expected<CheckedStoreFile, StoreError> file_looked_at(const StorePlace& place, bool for_writing);

// The refusal of the first problem `place` found, in the order they weigh: what another user could
// change, what another user owns, what another user may read. None when it found none.
std::optional<StoreError> place_refusal(const StorePlace& place);

}  // namespace velto::store
