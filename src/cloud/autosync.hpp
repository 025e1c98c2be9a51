#pragma once
// One replication job: the worker (client, options, status, store), its sync cycle (push every
// pending local change, then pull the server's) and the tick that runs a cycle under the
// target's lease and records its outcome with backoff.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/remote.hpp"
#include "store/error.hpp"
#include "store/store.hpp"
#include "util/json_reader.hpp"

namespace velto::cloud {

struct AutosyncOptions {
  std::string target_key = "cloud";
  std::string lease_owner;
  std::vector<std::string> allowed_projects;
  std::string created_by;
  std::chrono::milliseconds lease_duration{60000};
  std::chrono::milliseconds poll_interval{30000};
  std::chrono::milliseconds backoff_base{1000};
  std::chrono::milliseconds backoff_max{300000};
  std::uint64_t push_batch_size = 100;
  std::uint64_t pull_page_size = 100;
  // One run's own bound on the pull, whatever the server says it holds: past this many pages, or
  // this many changes, what remains waits for the next run. A store of 50,000 memories is about
  // 77,000 changes, 770 pages: a whole one still arrives in one run.
  std::uint64_t pull_max_pages = 1000;
  std::uint64_t pull_max_changes = 100000;
  // The push sends the enrolled projects too, so a project renamed here keeps syncing though the
  // configuration names the old one; off (cloud sync --project), only allowed_projects are sent.
  bool push_enrolled_projects = true;
};

struct AutosyncStatus {
  std::string phase = "idle";
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> backoff_until;
  std::optional<std::string> last_sync_at;
  std::int64_t deferred_count = 0;
  std::int64_t dead_count = 0;
  // Local edits of memories that newer pulled copies replaced in this worker's pulls (their text
  // is kept in each memory's history). Not part of the status JSON.
  std::int64_t replaced_local_edits = 0;
  // Pulled copies of memories dated more than ten minutes ahead of this machine's clock, in this
  // worker's pulls. Not part of the status JSON.
  std::int64_t future_copies = 0;
  // The last pull stopped at its bound (AutosyncOptions) with more on the server. Not part of the
  // status JSON.
  bool pull_bounded = false;
};
nlohmann::ordered_json autosync_status_json(const AutosyncStatus& status);

struct AutosyncError {
  enum class Kind { InvalidConfig, Store, Remote, Protocol, Json, LeaseLost };
  Kind kind = Kind::Protocol;
  std::string text;  // InvalidConfig, Protocol, Json: the detail
  std::optional<store::StoreError> store;
  std::optional<RemoteError> remote;
  // A Store error met while recording a failed cycle keeps that cycle's error here.
  std::optional<std::string> cause;

  std::string message() const;
  // The HTTP status of a refused answer, else 0.
  int http_status() const;
};

struct AutosyncWorker {
  RemoteClient client;
  AutosyncOptions options;
  AutosyncStatus status;
  store::Store* store = nullptr;
};

AutosyncOptions default_autosync_options();
std::expected<void, AutosyncError> validate_autosync_options(const AutosyncOptions& options);
std::expected<AutosyncWorker, AutosyncError> new_autosync_worker(store::Store& store, RemoteClient client,
                                                                 AutosyncOptions options);

// The projects a push sends: the configured ones ("*" kept), and the enrolled ones unless the
// options ask for the configured ones alone.
std::expected<std::vector<std::string>, store::StoreError> push_projects(store::Store& store,
                                                                         const AutosyncOptions& options);

std::expected<void, AutosyncError> push_local_mutations(AutosyncWorker& worker);
std::expected<void, AutosyncError> pull_remote_mutations(AutosyncWorker& worker);
std::expected<void, AutosyncError> run_sync_cycle(AutosyncWorker& worker);
std::expected<void, AutosyncError> run_autosync_tick(AutosyncWorker& worker);

// The one line that tells how many local edits newer pulled copies replaced, and where their
// text went.
std::string replaced_edits_notice(std::int64_t count);
// What cloud sync says of the pulled copies dated ahead of this machine's clock (a count above 0).
std::string future_copies_notice(std::int64_t count);

// The one line that tells that a pull stopped at its bound and the rest comes with the next run.
std::string pull_bound_notice(const AutosyncOptions& options);

// The delay after the given count of failures in a row (refusals wait the longest).
std::chrono::milliseconds backoff_delay(const AutosyncOptions& options, std::int64_t failures, int http_status);

}  // namespace velto::cloud
