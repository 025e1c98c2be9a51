#pragma once
// The names of the files the store keeps beside itself, each the store file's own name followed by
// a suffix: said once here for whatever makes, checks, copies or removes one of them.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::store {

// SQLite's side files: the rollback journal, the write-ahead log and the log's shared-memory index.
inline constexpr std::string_view kJournalSuffix = "-journal";
inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kShmSuffix = "-shm";
// All three, in the order they are removed and looked for. No one of them ends another, so a name
// ends with one at the most.
inline constexpr std::array<std::string_view, 3> kSideFileSuffixes = {kJournalSuffix, kWalSuffix, kShmSuffix};

// The lock an opener of an old store holds while it upgrades the schema.
inline constexpr std::string_view kUpgradeLockSuffix = ".lock";
// The lock whose slots the long-running commands hold while they use the store.
inline constexpr std::string_view kInUseSuffix = ".in-use";
// A schema upgrade's copy of the store: this, then the schema version the copy was taken at.
inline constexpr std::string_view kUpgradeCopyMark = ".pre-schema-";
// After an upgrade copy's name while it is being written: this, then the writer's process id.
inline constexpr std::string_view kPartialCopyMark = ".partial.";
// The snapshot of another program's database an adoption writes beside the target store.
inline constexpr std::string_view kAdoptionSnapshotSuffix = ".adopting";

// `path` with `suffix` added to its file name, e.g. the store's write-ahead log for `kWalSuffix`.
std::filesystem::path companion_path(const std::filesystem::path& path, std::string_view suffix);

// The file as an SQLite URI with `query` ("mode=ro", "immutable=1"), for a connection opened with
// SQLITE_OPEN_URI. Every byte but the unreserved ones and '/' is percent-encoded, so a '?', '#' or
// '%' in a path stays part of the path.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

}  // namespace velto::store
