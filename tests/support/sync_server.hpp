#pragma once
// A sync server double on 127.0.0.1: one ordered log of changes, pull and push with bearer
// checks and per-token project scoping, a health endpoint, a mode that leaks other projects'
// changes and fault modes. Built on the HTTP stand-in, so connections are served one at a time.
// In process here; as a program of its own through support/sync_server_process.hpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_stand_in.hpp"

namespace velto::testing {

struct LoggedChange {
  std::int64_t seq = 0;
  std::string project;
  std::string entity;
  std::string entity_key;
  std::string op;
  nlohmann::ordered_json payload;
  std::string created_by;
};

// The change as one JSON object (seq, project, entity, entity_key, op, payload, created_by),
// the form the standalone double speaks on its control channel.
nlohmann::ordered_json logged_change_json(const LoggedChange& change);
// Missing members read as empty; the payload as null.
LoggedChange logged_change_from_json(const nlohmann::ordered_json& value);

class SyncServerDouble {
 public:
  enum class Fault {
    None,
    Status500,    // every sync call answers 500 with an envelope
    Status401,    // every sync call answers 401
    Slow,         // the answer stalls half way
    Truncated,    // the body breaks off half way
    Gzip,         // answers are gzip-encoded
    Redirect,     // every call is first redirected to the same path under /moved
    ShortAccept,  // a push accepts one change fewer than it was sent
    // A push is stored, but answered with the seqs of the changes just before it in the log (as
    // many as it was sent, from seq 1 when there are fewer): other machines' changes, claimed as
    // the sender's.
    ForeignAccept,
  };

  // On 127.0.0.1 unless another IPv4 address of this host is named.
  explicit SyncServerDouble(const std::string& address = "127.0.0.1");

  // "none", "status_500", "status_401", "slow", "truncated", "gzip", "redirect", "short_accept",
  // "foreign_accept".
  static std::optional<Fault> fault_named(std::string_view name);
  static std::string_view fault_name(Fault fault);

  // The token may read and write these projects ("*": every one).
  void allow(const std::string& token, std::set<std::string> projects);
  void set_fault(Fault fault);
  // Pulls hand out every project's changes, whatever the token may see.
  void set_leak(bool leak);
  // Pulls hand out nothing: a server that keeps what it is sent and has nothing for anyone.
  void set_silent(bool silent);
  // Every pull first appends one new change to the log (the last one again, its payload's
  // sync_id and its entity_key given the new seq as a suffix), then answers with one change and
  // has_more true: a log that always grows faster than it is read.
  void set_endless(bool endless);
  // Pulls answer this latest_seq whatever the log holds: a server that claims far more than it has.
  void set_claimed_latest(std::optional<std::int64_t> latest);
  // Appends a change as if another machine had pushed it.
  std::int64_t add(LoggedChange change);

  std::string base() const { return http_.base(); }
  std::vector<LoggedChange> log() const;
  std::vector<std::string> requests() const { return http_.requests(); }
  // When the first pull request came in (a sync's push is over by then); none before one has.
  std::optional<std::chrono::steady_clock::time_point> first_pull_at() const;
  // The time spent answering pull and push requests, the server's share of a sync's.
  struct Busy {
    std::chrono::duration<double> pull{0}, push{0};
  };
  Busy busy() const;

 private:
  StandInRoute answer(const StandInRequest& request);
  StandInRoute pull(const std::set<std::string>& scope, const std::string& query);
  StandInRoute push(const std::set<std::string>& scope, const std::string& body);

  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> tokens_;
  std::vector<LoggedChange> log_;
  Fault fault_ = Fault::None;
  bool leak_ = false;
  bool silent_ = false;
  bool endless_ = false;
  std::optional<std::int64_t> claimed_latest_;
  std::optional<std::chrono::steady_clock::time_point> first_pull_at_;
  Busy busy_;
  HttpStandIn http_;  // last: stopped first, before the state its handler reads
};

}  // namespace velto::testing
