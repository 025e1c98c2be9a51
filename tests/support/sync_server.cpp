/*
 * Answers a sync client's HTTP requests from an in-memory log of changes, so a test can play the
 * server and make it misbehave. Each request enters through `answer`, which checks the path and
 * the bearer token, then hands the token's project scope to `pull` or `push`. Both work on one log
 * whose seqs run from 1 without gaps, and a push appends to what later pulls read. Settings, log
 * and timings share one mutex. Some faults replace the answer early, others spoil it after the log
 * has already changed.
 */
#include "support/sync_server.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velto::testing {
namespace {

StandInRoute json_answer(int status, const nlohmann::ordered_json& value) {
  StandInRoute r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = value.dump();
  return r;
}

// Carries a refusal as three fields, so a client can tell an "auth" failure from a "client" or
// "server" one without reading the message.
StandInRoute envelope(int status, const std::string& error_class, const std::string& code, const std::string& error) {
  return json_answer(status, {{"error_class", error_class}, {"error_code", code}, {"error", error}});
}

std::string gzip(const std::string& text) {
  // Window bits of 31 are zlib's 15-bit window plus 16, which selects a gzip header and trailer
  // instead of the zlib wrapper. The stream must be initialised before `deflateBound`, whose bound
  // lets a single `Z_FINISH` call write everything; the buffer is then cut to `total_out`.
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Parsing stops at the first character that is not a digit, so "since_seq=12&limit=5" gives 12 for
// since_seq. `from_chars` leaves the value untouched when no number follows or it overflows, so
// those cases give the fallback too.
std::int64_t query_value(const std::string& query, const std::string& name, std::int64_t fallback) {
  const std::string key = name + "=";
  auto at = query.find(key);
  if (at == std::string::npos) return fallback;
  std::int64_t value = fallback;
  const char* begin = query.data() + at + key.size();
  std::from_chars(begin, query.data() + query.size(), value);
  return value;
}

bool in_scope(const std::set<std::string>& scope, const std::string& project) {
  return scope.contains("*") || scope.contains(project);
}

}  // namespace

nlohmann::ordered_json logged_change_json(const LoggedChange& change) {
  return {{"seq", change.seq},
          {"project", change.project},
          {"entity", change.entity},
          {"entity_key", change.entity_key},
          {"op", change.op},
          {"payload", change.payload},
          {"created_by", change.created_by}};
}

// Missing fields take the defaults given here, but a field of the wrong JSON type throws. A seq of
// 0 marks one that was absent, since the log's own seqs start at 1.
LoggedChange logged_change_from_json(const nlohmann::ordered_json& value) {
  LoggedChange change;
  change.seq = value.value("seq", std::int64_t{0});
  change.project = value.value("project", "");
  change.entity = value.value("entity", "");
  change.entity_key = value.value("entity_key", "");
  change.op = value.value("op", "");
  change.payload = value.value("payload", nlohmann::ordered_json());
  change.created_by = value.value("created_by", "");
  return change;
}

namespace {

// Read in both directions by `fault_named` and `fault_name`, so a new fault needs a row here;
// without one its name reads back as "none".
constexpr std::pair<std::string_view, SyncServerDouble::Fault> kFaultNames[] = {
    {"none", SyncServerDouble::Fault::None},
    {"status_500", SyncServerDouble::Fault::Status500},
    {"status_401", SyncServerDouble::Fault::Status401},
    {"slow", SyncServerDouble::Fault::Slow},
    {"truncated", SyncServerDouble::Fault::Truncated},
    {"gzip", SyncServerDouble::Fault::Gzip},
    {"redirect", SyncServerDouble::Fault::Redirect},
    {"short_accept", SyncServerDouble::Fault::ShortAccept},
    {"foreign_accept", SyncServerDouble::Fault::ForeignAccept},
};

}  // namespace

std::optional<SyncServerDouble::Fault> SyncServerDouble::fault_named(std::string_view name) {
  for (const auto& [word, fault] : kFaultNames)
    if (word == name) return fault;
  return std::nullopt;
}

std::string_view SyncServerDouble::fault_name(Fault fault) {
  for (const auto& [word, f] : kFaultNames)
    if (f == fault) return word;
  return "none";
}

SyncServerDouble::SyncServerDouble(const std::string& address) : http_(address) {
  // The handler keeps a pointer to this object, which must therefore stay in place for as long as
  // `http_` can call it.
  http_.handle([this](const StandInRequest& request) { return answer(request); });
}

void SyncServerDouble::allow(const std::string& token, std::set<std::string> projects) {
  std::lock_guard lock(mutex_);
  tokens_[token] = std::move(projects);
}

void SyncServerDouble::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void SyncServerDouble::set_leak(bool leak) {
  std::lock_guard lock(mutex_);
  leak_ = leak;
}

void SyncServerDouble::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void SyncServerDouble::set_claimed_latest(std::optional<std::int64_t> latest) {
  std::lock_guard lock(mutex_);
  claimed_latest_ = latest;
}

void SyncServerDouble::set_endless(bool endless) {
  std::lock_guard lock(mutex_);
  endless_ = endless;
}

std::int64_t SyncServerDouble::add(LoggedChange change) {
  std::lock_guard lock(mutex_);
  // Overwrites whatever seq the caller set. The change with seq n sits at index n - 1, and `pull`
  // relies on that to find where a page starts.
  change.seq = static_cast<std::int64_t>(log_.size()) + 1;
  log_.push_back(std::move(change));
  return log_.back().seq;
}

std::vector<LoggedChange> SyncServerDouble::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

SyncServerDouble::Busy SyncServerDouble::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::optional<std::chrono::steady_clock::time_point> SyncServerDouble::first_pull_at() const {
  std::lock_guard lock(mutex_);
  return first_pull_at_;
}

StandInRoute SyncServerDouble::answer(const StandInRequest& request) {
  std::string target = request.target;
  // Held for the whole request, so requests are answered one at a time and no setting changes
  // halfway. `pull` and `push` use the log without locking because they run under this lock.
  std::lock_guard lock(mutex_);
  if (fault_ == Fault::Redirect) {
    if (!target.starts_with("/moved/")) {
      StandInRoute r;
      // A 307 obliges the client to repeat the same method and body, so a push survives the
      // redirect. "/sync/mutations/push" is sent on to "/moved/sync/mutations/push", and dropping
      // the first 6 characters there restores the original target.
      r.status = 307;
      r.reason = "Temporary Redirect";
      r.headers = {{"Location", "/moved" + target}};
      return r;
    }
    target = target.substr(6);
  }
  const auto query_at = target.find('?');
  const std::string path = target.substr(0, query_at);
  const std::string query = query_at == std::string::npos ? "" : target.substr(query_at + 1);
  // Needs no token and comes before the status faults; it echoes the Authorization header so a
  // test can see what the client sent.
  if (path == "/health")
    return json_answer(200, {{"status", "ok"}, {"authorization", request.header("Authorization")}});
  if (path != "/sync/mutations/pull" && path != "/sync/mutations/push")
    return envelope(404, "client", "not_found", "no such endpoint");
  if (fault_ == Fault::Status500) return envelope(500, "server", "internal", "database unavailable");
  const std::string auth = request.header("Authorization");
  const auto token = tokens_.find(auth.starts_with("Bearer ") ? auth.substr(7) : std::string());
  if (fault_ == Fault::Status401 || token == tokens_.end())
    return envelope(401, "auth", "unauthorized", "invalid or missing token");
  // Started after the lock and the token check, so the busy times hold neither waiting nor refused
  // requests, and the first pull recorded is one whose token was accepted.
  const auto started = std::chrono::steady_clock::now();
  const bool pulling = path == "/sync/mutations/pull";
  if (pulling && !first_pull_at_) first_pull_at_ = started;
  StandInRoute r = pulling ? pull(token->second, query) : push(token->second, request.body);
  (pulling ? busy_.pull : busy_.push) += std::chrono::steady_clock::now() - started;
  // These faults spoil only the answer: a push has already been logged by now, so the client may
  // see a broken reply to changes the server kept.
  switch (fault_) {
    case Fault::Slow:
      r.mode = StandInRoute::Body::Stall;
      break;
    case Fault::Truncated:
      r.body = r.body.substr(0, r.body.size() / 2);
      r.mode = StandInRoute::Body::UntilClose;
      break;
    case Fault::Gzip:
      r.body = gzip(r.body);
      r.headers.push_back({"Content-Encoding", "gzip"});
      break;
    default:
      break;
  }
  return r;
}

StandInRoute SyncServerDouble::pull(const std::set<std::string>& scope, const std::string& query) {
  const std::int64_t since = query_value(query, "since_seq", 0);
  std::int64_t limit = std::clamp<std::int64_t>(query_value(query, "limit", 100), 1, 100);
  // Each pull first appends a copy of the newest change, so a client following `has_more` never
  // reaches the end. Key and payload sync_id get the same suffix to stay matched, and suffixes
  // pile up: "a" is followed by "a-2", then "a-2-3". An empty log has nothing to copy and is
  // answered normally.
  if (endless_ && !log_.empty()) {
    LoggedChange next = log_.back();
    next.seq = static_cast<std::int64_t>(log_.size()) + 1;
    const std::string suffix = "-" + std::to_string(next.seq);
    next.entity_key += suffix;
    if (next.payload.is_object() && next.payload.contains("sync_id") && next.payload["sync_id"].is_string())
      next.payload["sync_id"] = next.payload["sync_id"].get<std::string>() + suffix;
    log_.push_back(std::move(next));
    limit = 1;
  }
  nlohmann::ordered_json mutations = nlohmann::ordered_json::array();
  bool has_more = false;
  // The log's seqs run 1, 2, 3, ... so a page starts at its cursor, not at the log's start.
  const std::size_t first =
      silent_ ? log_.size()
              : static_cast<std::size_t>(std::clamp<std::int64_t>(since, 0, static_cast<std::int64_t>(log_.size())));
  // With since_seq 40 the scan starts at index 40, which holds seq 41. A silent server starts past
  // the end, giving an empty page while `latest_seq` still tells of the changes.
  for (std::size_t i = first; i < log_.size(); ++i) {
    const LoggedChange& change = log_[i];
    if (change.seq <= since || (!leak_ && !in_scope(scope, change.project))) continue;
    // Checked only once a further visible change turns up, so a page that exactly exhausts the log
    // does not promise more.
    if (static_cast<std::int64_t>(mutations.size()) == limit) {
      has_more = true;
      break;
    }
    mutations.push_back({{"seq", change.seq},
                         {"project", change.project},
                         {"entity", change.entity},
                         {"entity_key", change.entity_key},
                         {"op", change.op},
                         {"payload", change.payload},
                         {"occurred_at", "2026-01-02T03:04:05+00:00"}});
  }
  if (endless_ && !mutations.empty()) has_more = true;
  // Taken from the whole log, so it can exceed the last seq this token may see.
  const std::int64_t latest = claimed_latest_ ? *claimed_latest_ : log_.empty() ? 0 : log_.back().seq;
  return json_answer(200, {{"mutations", mutations}, {"has_more", has_more}, {"latest_seq", latest}});
}

StandInRoute SyncServerDouble::push(const std::set<std::string>& scope, const std::string& body) {
  nlohmann::ordered_json sent;
  try {
    sent = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return envelope(400, "client", "bad_request", "the body is not JSON");
  }
  if (!sent.is_object() || !sent.contains("entries") || !sent["entries"].is_array())
    return envelope(400, "client", "bad_request", "entries are required");
  // Every entry is checked before the first is logged, so one project outside the scope refuses
  // the whole push and leaves the log as it was.
  for (const auto& entry : sent["entries"])
    if (!in_scope(scope, entry.value("project", "")))
      return envelope(403, "auth", "forbidden", "the token may not write this project");
  nlohmann::ordered_json accepted = nlohmann::ordered_json::array();
  for (const auto& entry : sent["entries"]) {
    LoggedChange change{static_cast<std::int64_t>(log_.size()) + 1,
                        entry["project"],
                        entry["entity"],
                        entry["entity_key"],
                        entry["op"],
                        entry["payload"],
                        sent.value("created_by", "")};
    log_.push_back(change);
    accepted.push_back(change.seq);
  }
  // The log keeps every entry; only the reply falls short. Entries logged as 8, 9 and 10 are
  // acknowledged as 8 and 9.
  if (fault_ == Fault::ShortAccept && !accepted.empty()) accepted.erase(accepted.end() - 1);
  if (fault_ == Fault::ForeignAccept && !accepted.empty()) {
    const std::int64_t sent = static_cast<std::int64_t>(accepted.size());
    const std::int64_t first = accepted.front().get<std::int64_t>();
    // Claims the seqs just before the real ones: 8, 9 and 10 are reported as 5, 6 and 7. The start
    // is held at 1, so three entries logged from seq 2 are reported as 1, 2 and 3.
    const std::int64_t claimed = first - sent >= 1 ? first - sent : 1;
    for (std::int64_t i = 0; i < sent; ++i) accepted[static_cast<std::size_t>(i)] = claimed + i;
  }
  return json_answer(200, {{"accepted_seqs", accepted}});
}

}  // namespace velto::testing
