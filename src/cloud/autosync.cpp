/*
 * Keeps a local store and a cloud server in step: a tick checks the stored backoff, takes the
 * target's lease, pushes pending local changes, pulls the server's log and records the outcome.
 * The steps share one worker, whose status they update as they go, and a failed push skips the
 * pull. Both transfer loops renew the lease, so a long cycle notices when another process has
 * taken over. The pull walks the log in passes that share one end point and one budget, so a run
 * ends even while the log keeps growing. The backoff time lives in the store, so it also holds
 * after a restart.
 */
#include "cloud/autosync.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/log.hpp"
#include "platform/process_id.hpp"
#include "project/actor.hpp"
#include "pull/parked.hpp"
#include "pull/pull.hpp"
#include "sync/enrollment.hpp"
#include "sync/push_queue.hpp"
#include "sync/target.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"

namespace velto::cloud {
namespace {

constexpr std::string_view kAutosyncTarget = "velto::cloud::autosync";

// These helpers fill the error by position, in the field order kind, text, store, remote, cause. A
// change to that order in the struct has to be made here as well.
AutosyncError config_error(std::string text) {
  return AutosyncError{AutosyncError::Kind::InvalidConfig, std::move(text), {}, {}, {}};
}
AutosyncError protocol_error(std::string text) {
  return AutosyncError{AutosyncError::Kind::Protocol, std::move(text), {}, {}, {}};
}
AutosyncError store_error(store::StoreError e) {
  return AutosyncError{AutosyncError::Kind::Store, {}, std::move(e), {}, {}};
}
AutosyncError remote_error(RemoteError e) {
  return AutosyncError{AutosyncError::Kind::Remote, {}, {}, std::move(e), {}};
}
AutosyncError lease_lost() {
  return AutosyncError{AutosyncError::Kind::LeaseLost, "the sync lease is held by another process", {}, {}, {}};
}

// Renewed before every push batch and pull page, so a long cycle keeps its target to itself.
std::expected<void, AutosyncError> renew_lease(AutosyncWorker& w) {
  // Acquiring again under the same lease_owner extends the lease from the present moment: with the
  // default 60000 ms, a batch or page has a minute before it runs out. A false answer is no store
  // failure, so it gets its own kind, which the tick treats as a handover.
  auto held = sync::acquire_sync_lease(*w.store, w.options.target_key, w.options.lease_owner, w.options.lease_duration,
                                       std::chrono::system_clock::now());
  if (!held) return std::unexpected(store_error(std::move(held.error())));
  if (!*held) return std::unexpected(lease_lost());
  return {};
}

// Consumes exactly n characters or leaves s as it was. from_chars can stop early, so its end
// pointer is checked too: "2a" with n = 2 reads a 2, stops after one character and is refused. On
// a false answer, out may already have been written.
bool read_digits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc() || p != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

// A mismatch leaves s untouched, so a caller can try one character after another, as with 'Z' and
// then 'z'.
bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) or RFC 3339; none for anything else.
std::optional<std::chrono::system_clock::time_point> parse_stored_time(std::string_view text) {
  std::string_view s = util::trim(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!read_digits(s, 4, y) || !take(s, '-') || !read_digits(s, 2, mo) || !take(s, '-') || !read_digits(s, 2, d))
    return std::nullopt;
  if (s.empty()) return std::nullopt;
  // The separator decides the form. After a space neither fraction nor offset may follow, and the
  // time counts as UTC; after a 'T' a Z or an offset is required, so "2024-05-01T12:00:00" alone
  // gives none.
  const bool sqlite_form = s.front() == ' ';
  if (!sqlite_form && s.front() != 'T' && s.front() != 't') return std::nullopt;
  s.remove_prefix(1);
  if (!read_digits(s, 2, h) || !take(s, ':') || !read_digits(s, 2, mi) || !take(s, ':') || !read_digits(s, 2, se))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February, which pass the digit checks. A second of 60 is let
  // through for leap seconds and rolls into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto at = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
  std::chrono::nanoseconds fraction{0};
  if (!sqlite_form && take(s, '.')) {
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: ".25"
    // gives 200,000,000 + 50,000,000 ns. After nine digits the scale is 0, so further digits are
    // consumed without effect.
    std::int64_t scale = 100000000;
    std::size_t digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      fraction += std::chrono::nanoseconds((s.front() - '0') * scale);
      scale /= 10;
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (!sqlite_form) {
    if (take(s, 'Z') || take(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      const int sign = s.front() == '+' ? 1 : -1;
      s.remove_prefix(1);
      int oh = 0, om = 0;
      if (!read_digits(s, 2, oh) || !take(s, ':') || !read_digits(s, 2, om)) return std::nullopt;
      // Kept as signed minutes ahead of UTC and subtracted at the end: 12:00:00+02:00 gives 120
      // here and so 10:00:00 UTC.
      offset = std::chrono::minutes(sign * (oh * 60 + om));
    } else {
      return std::nullopt;
    }
  }
  if (!s.empty()) return std::nullopt;
  // Beyond what the clock holds (past the year 2262) counts as the latest time it can hold.
  const auto latest =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point::max()) - std::chrono::days(2);
  const auto earliest =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::time_point::min()) + std::chrono::days(2);
  // The range is tested in whole seconds, before the cast to the clock's own tick, because with a
  // nanosecond clock that cast would overflow for a year such as 9999. A backoff stored with such
  // a date still lies in the future.
  if (at > latest) return std::chrono::system_clock::time_point::max();
  if (at < earliest) return std::chrono::system_clock::time_point::min();
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(at) + fraction - offset;
}

// Clamps instead of wrapping: a plain cast would turn 4294967296 into 0, while this gives
// 4294967295. A negative count becomes 0.
std::uint32_t saturated_u32(std::int64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

nlohmann::ordered_json autosync_status_json(const AutosyncStatus& status) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys. An unset optional leaves its key out instead of writing null, so a reader has to test
  // for presence.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = status.phase;
  out["consecutive_failures"] = status.consecutive_failures;
  if (status.last_error) out["last_error"] = util::json_string_value(*status.last_error);
  if (status.backoff_until) out["backoff_until"] = *status.backoff_until;
  if (status.last_sync_at) out["last_sync_at"] = *status.last_sync_at;
  out["deferred_count"] = status.deferred_count;
  out["dead_count"] = status.dead_count;
  return out;
}

std::string AutosyncError::message() const {
  switch (kind) {
    case Kind::InvalidConfig:
      return "invalid autosync configuration: " + text;
    case Kind::Store:
      // Store and Remote take their words from the error they carry, with text as the fallback
      // when none was set. The cause field is not part of the message; a caller that wants it has
      // to read it separately.
      return store ? store->message() : text;
    case Kind::Remote:
      return remote ? remote->message() : text;
    case Kind::Protocol:
      return "cloud sync protocol error: " + text;
    case Kind::Json:
      return "cloud sync payload: " + text;
    case Kind::LeaseLost:
      return text;
  }
  return text;
}

int AutosyncError::http_status() const {
  // The 0 covers local errors as well as remote ones that are not of the Status kind.
  // backoff_delay treats it as an ordinary failure, with a delay that grows.
  return kind == Kind::Remote && remote && remote->kind == RemoteError::Kind::Status ? remote->status.status : 0;
}

AutosyncOptions default_autosync_options() {
  AutosyncOptions o;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The process id tells apart processes that run at once, and the milliseconds tell apart a later
  // process that is given the same id. allowed_projects stays empty, so the caller has to fill it
  // before the options validate.
  o.lease_owner = "autosync-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(ms);
  o.created_by = project::local_actor_name();
  return o;
}

std::expected<void, AutosyncError> validate_autosync_options(const AutosyncOptions& o) {
  if (util::is_blank(o.target_key) || util::is_blank(o.lease_owner))
    return std::unexpected(config_error("target key and lease owner are required"));
  if (o.allowed_projects.empty())
    return std::unexpected(config_error("at least one allowed project or wildcard is required"));
  const auto zero = std::chrono::milliseconds::zero();
  // A poll interval above zero matters to the background loop, which divides by it. backoff_max
  // needs no test of its own, since it may not be below a base that is above zero; when the two
  // are equal the delay is constant.
  if (o.push_batch_size < 1 || o.push_batch_size > 100 || o.pull_page_size < 1 || o.pull_page_size > 100 ||
      o.pull_max_pages < 1 || o.pull_max_changes < 1 || o.lease_duration <= zero || o.poll_interval <= zero ||
      o.backoff_base <= zero || o.backoff_base > o.backoff_max)
    return std::unexpected(config_error("autosync limits and durations are invalid"));
  return {};
}

std::expected<AutosyncWorker, AutosyncError> new_autosync_worker(store::Store& store, RemoteClient client,
                                                                 AutosyncOptions options) {
  if (auto valid = validate_autosync_options(options); !valid) return std::unexpected(std::move(valid.error()));
  // The worker keeps a plain pointer and does not own the store, which therefore has to outlive it
  // and stay at the same address.
  return AutosyncWorker{std::move(client), std::move(options), AutosyncStatus{}, &store};
}

std::expected<std::vector<std::string>, store::StoreError> push_projects(store::Store& store,
                                                                         const AutosyncOptions& options) {
  const std::vector<std::string>& configured = options.allowed_projects;
  if (!options.push_enrolled_projects) return configured;
  auto enrolled = sync::enrolled_projects(store);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  // The set sorts the names and drops duplicates: enrolled b and a with configured "*" and a give
  // "*", a, b. The early return above hands the configured list back in its own order.
  std::set<std::string> all(enrolled->begin(), enrolled->end());
  all.insert(configured.begin(), configured.end());
  return std::vector<std::string>(all.begin(), all.end());
}

std::expected<void, AutosyncError> push_local_mutations(AutosyncWorker& w) {
  w.status.phase = "pushing";
  // The list is read once for the whole push, so a project enrolled while batches are going out is
  // sent from the next push on.
  auto allowed = push_projects(*w.store, w.options);
  if (!allowed) return std::unexpected(store_error(std::move(allowed.error())));
  while (true) {
    if (auto renewed = renew_lease(w); !renewed) return renewed;
    // The loop ends on an empty or a short batch. With a batch size of 100, 250 rows go out as
    // 100, 100 and 50, while 200 rows need a third load that comes back empty.
    auto batch = sync::load_push_batch(*w.store, w.options.target_key, *allowed, w.options.push_batch_size);
    if (!batch) return std::unexpected(store_error(std::move(batch.error())));
    if (batch->empty()) return {};
    std::vector<std::int64_t> seqs;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& row : *batch) {
      seqs.push_back(row.seq);
      // The payload is stored as text and parsed here so that it goes out as a JSON value and not
      // as a quoted string. One that does not parse ends the push before its batch is posted;
      // batches already acknowledged stay so.
      auto payload = util::parse_json(row.payload);
      if (!payload)
        return std::unexpected(AutosyncError{AutosyncError::Kind::Json, payload.error().message(), {}, {}, {}});
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["project"] = row.project;
      entry["entity"] = row.entity;
      entry["entity_key"] = row.entity_key;
      entry["op"] = row.op;
      entry["payload"] = std::move(*payload);
      entries.push_back(std::move(entry));
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["entries"] = std::move(entries);
    body["created_by"] = util::json_string_value(w.options.created_by);
    auto accepted = post_push_batch(w.client, util::json_text(body));
    if (!accepted) return std::unexpected(remote_error(std::move(accepted.error())));
    // Local and server seqs are handed on below as two parallel lists, which makes sense only at
    // equal length. With 100 rows sent and 99 seqs back, nothing tells which row lacks its own.
    if (accepted->size() != batch->size())
      return std::unexpected(protocol_error("cloud accepted " + std::to_string(accepted->size()) + " of " +
                                            std::to_string(batch->size()) + " mutations; local rows were not ACKed"));
    // The server's seqs go beside the rows, so the pull knows these changes when they come back.
    if (auto acked = sync::ack_pushed_mutations(*w.store, w.options.target_key, seqs, *accepted); !acked)
      return std::unexpected(store_error(std::move(acked.error())));
    if (batch->size() < w.options.push_batch_size) return {};
  }
}

namespace {

// A pulled rename enrols its new name; a pull enrols nothing else, so a chain of renames in
// one log needs a pass for each link. Past this many passes the next cycle goes on.
constexpr int kMaxPullPasses = 8;

// What one run may still pull, shared by its passes: the run's own bound, so that a server that
// claims more than it will ever end (a latest_seq of 2^62 and has_more on every page) cannot hold
// the run, or fill the store, without end. `reached` once the run stopped at it with more to pull.
struct PullBudget {
  // Both numbers count down to 0: pages by one for each fetch, changes by one for each change
  // walked, including those passed over because they were pulled before.
  std::uint64_t pages = 0;
  std::uint64_t changes = 0;
  bool reached = false;
};

// One walk of the server's log from the plan's cursor to its end, as far as `bound`: the end the
// run's first page named (its latest_seq, or its last change when that is further), and as far
// as the budget lets it. What the log gains meanwhile waits for the next run, so a server that
// always has more cannot hold a run.
std::expected<void, AutosyncError> pull_pass(AutosyncWorker& w, const pull::PullPlan& plan,
                                             std::optional<std::int64_t>& bound, PullBudget& budget) {
  std::int64_t cursor = plan.cursor;
  while (true) {
    // Tested before the lease renewal and the request, so a spent budget costs neither. The break
    // still leads to finish_pull, which is given the position reached and told that the walk is
    // incomplete.
    if (budget.pages == 0) {
      budget.reached = true;
      break;
    }
    --budget.pages;
    if (auto renewed = renew_lease(w); !renewed) return renewed;
    const std::int64_t start = cursor;
    // A cursor below zero is requested as 0, while the comparisons further down keep the plan's
    // own value.
    auto page = fetch_mutation_page(w.client, std::max<std::int64_t>(cursor, 0), w.options.pull_page_size);
    if (!page) return std::unexpected(remote_error(std::move(page.error())));
    // An empty page cannot move the cursor, so going on would send the same request again.
    if (page->has_more && page->mutations.empty())
      return std::unexpected(protocol_error("cloud returned has_more without mutations"));
    // Set by the first page of the run and kept for later passes through the reference: if
    // latest_seq is 500 and the log then grows to 520, the walk still ends at 500. A latest_seq of
    // 90 beside a change numbered 95 gives 95.
    if (!bound) {
      bound = page->latest_seq;
      for (const auto& m : page->mutations) bound = std::max(*bound, m.seq);
    }
    bool past_bound = false;
    // The page's changes in order up to the first out of order, applied in one transaction.
    std::vector<store::SyncMutationRow> rows;
    std::vector<const util::JsonCursor*> payloads;  // read from the page's tokens
    std::int64_t walked = cursor;
    std::optional<AutosyncError> out_of_order;
    for (std::size_t i = 0; i < page->mutations.size(); ++i) {
      const auto& m = page->mutations[i];
      // Each change is compared with the one before it in the page, so a repeated number counts as
      // out of order too. From 7, 9, 8 the first two are kept; the error waits until they have
      // been applied.
      if (i > 0 && m.seq <= page->mutations[i - 1].seq) {
        out_of_order = protocol_error("cloud returned sequence " + std::to_string(m.seq) + " after " +
                                      std::to_string(page->mutations[i - 1].seq) +
                                      "; a page of mutations has to be ordered or the ones behind the cursor are lost");
        break;
      }
      if (m.seq <= cursor) continue;
      if (m.seq > *bound) {
        past_bound = true;
        break;
      }
      if (budget.changes == 0) {
        budget.reached = true;
        break;
      }
      --budget.changes;
      store::SyncMutationRow row = sync::pulled_change_row(m);
      row.target_key = w.options.target_key;
      // Going back for a project's history walks the other projects' changes again: those are
      // passed over without the store.
      if (!pull::pulled_before(plan, row)) {
        // Both lists have to stay aligned by index, hence the null for a change without tokens.
        // The pointers lead into page, which lives until the end of this iteration and so outlasts
        // the apply call.
        rows.push_back(std::move(row));
        payloads.push_back(m.payload_tokens ? &*m.payload_tokens : nullptr);
      }
      // Moves on for changes that were passed over as well; otherwise a page made up of them would
      // look like no progress and end in the error below.
      walked = m.seq;
    }
    if (!rows.empty()) {
      pull::PulledCounts counts;
      auto applied = pull::apply_pulled_page(*w.store, w.options.target_key, rows, plan.scope, payloads, &counts);
      // The counts are added before the result is checked, so whatever was counted ahead of a
      // failure still reaches the status.
      w.status.replaced_local_edits += counts.replaced_edits;
      w.status.future_copies += counts.future_copies;
      if (!applied) return std::unexpected(store_error(std::move(applied.error())));
    }
    cursor = walked;
    if (out_of_order) return std::unexpected(std::move(*out_of_order));
    // These stops come before the progress check, so a page cut off by the bound or the budget is
    // not blamed on the server when the cursor has not moved.
    if (!page->has_more || past_bound || cursor >= *bound || budget.reached) break;
    if (cursor <= start)
      return std::unexpected(
          protocol_error("cloud returned has_more without advancing past sequence " + std::to_string(start)));
  }
  // Reached when the walk ends by itself or at the budget. The error returns above skip it, so a
  // failed pass is not reported as finished.
  if (auto finished = pull::finish_pull(*w.store, w.options.target_key, plan, cursor, !budget.reached); !finished)
    return std::unexpected(store_error(std::move(finished.error())));
  return {};
}

// Whether a project enrolled now was outside the plan: its changes were passed over.
std::expected<bool, store::StoreError> enrolled_beyond(store::Store& store, const pull::PullPlan& plan) {
  // A plan that takes every project, or that carries no project list, cannot have passed one over
  // for not being enrolled.
  if (plan.scope.every_project || !plan.scope.projects) return false;
  auto enrolled = sync::enrolled_projects(store);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  return std::any_of(enrolled->begin(), enrolled->end(),
                     [&](const std::string& project) { return !plan.scope.projects->contains(project); });
}

}  // namespace

std::expected<void, AutosyncError> pull_remote_mutations(AutosyncWorker& w) {
  w.status.phase = "pulling";
  if (auto retried = pull::retry_deferred_relations(*w.store, sync::allows_every_project(w.options.allowed_projects));
      !retried)
    return std::unexpected(store_error(std::move(retried.error())));
  // A project enrolled during a pass, by a pulled rename or by the user, is pulled by another
  // pass, from its own position: its changes before and after the rename land in order, in
  // this cycle.
  std::optional<std::int64_t> bound;
  // The budget and the bound live outside the loop so that the passes share them: with 1000 pages
  // allowed, a first pass that uses 600 leaves 400 for the rest.
  PullBudget budget{w.options.pull_max_pages, w.options.pull_max_changes};
  w.status.pull_bounded = false;
  for (int pass = 0; pass < kMaxPullPasses; ++pass) {
    // Planned afresh for each pass, because a new enrolment changes both the projects in scope and
    // the cursor to start from.
    auto plan = pull::plan_pull(*w.store, w.options.target_key, w.options.allowed_projects);
    if (!plan) return std::unexpected(store_error(std::move(plan.error())));
    if (auto walked = pull_pass(w, *plan, bound, budget); !walked) return walked;
    if (budget.reached) {
      w.status.pull_bounded = true;
      break;
    }
    // If a pulled rename from a to b enrols b while the plan held only a, the changes of b were
    // passed over and another pass fetches them. When the passes run out, the pull still succeeds
    // and pull_bounded stays false.
    auto again = enrolled_beyond(*w.store, *plan);
    if (!again) return std::unexpected(store_error(std::move(again.error())));
    if (!*again) break;
  }
  return {};
}

std::expected<void, AutosyncError> run_sync_cycle(AutosyncWorker& w) {
  // Pushing first means the server's seqs are already recorded when the pull meets those same
  // changes.
  if (auto pushed = push_local_mutations(w); !pushed) return pushed;
  return pull_remote_mutations(w);
}

std::string replaced_edits_notice(std::int64_t count) {
  if (count == 1)
    return "1 local edit was replaced by a newer one from the server; the earlier text is kept in the memory's "
           "history (mem_get_observation include_history).";
  return std::to_string(count) +
         " local edits were replaced by newer ones from the server; the earlier text is kept in each memory's history "
         "(mem_get_observation include_history).";
}

std::string future_copies_notice(std::int64_t count) {
  // Copies are ordered by their own times, never by this machine's clock: a clock ahead still wins
  // an edit made at the same time elsewhere, though never one made on top of its copy.
  const std::string tail =
      " dated more than 10 minutes ahead of this machine's clock; a clock running ahead makes its machine's edits win "
      "over those made at the same time elsewhere.";
  if (count == 1) return "1 memory pulled from the server was" + tail;
  return std::to_string(count) + " memories pulled from the server were" + tail;
}

std::string pull_bound_notice(const AutosyncOptions& options) {
  // The numbers are the configured limits, not what was pulled: the defaults read "1000 pages or
  // 100000 changes".
  return "this run pulled as much as one run takes (" + std::to_string(options.pull_max_pages) + " pages or " +
         std::to_string(options.pull_max_changes) + " changes); the server's other changes come with the next sync";
}

std::chrono::milliseconds backoff_delay(const AutosyncOptions& o, std::int64_t failures, int http_status) {
  // A quick retry is unlikely to change a refusal, so the first one already waits the full
  // backoff_max.
  if (http_status == 401 || http_status == 403 || http_status == 409) return o.backoff_max;
  // The delay doubles with each failure. With the default base of 1000 ms, failure 1 waits 1 s,
  // failure 5 waits 16 s, and failure 10 would wait 512 s but is cut to 300 s. The limit of 31
  // keeps the shift within the type.
  const std::int64_t k = std::min<std::int64_t>(std::max<std::int64_t>(failures - 1, 0), 31);
  const std::int64_t base = o.backoff_base.count();
  const std::int64_t factor = std::int64_t{1} << k;
  // The overflow test divides before anything is multiplied, since signed overflow is undefined.
  const std::int64_t delay = base > std::numeric_limits<std::int64_t>::max() / factor
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : base * factor;
  return std::min(std::chrono::milliseconds(delay), o.backoff_max);
}

std::expected<void, AutosyncError> run_autosync_tick(AutosyncWorker& w) {
  const auto now = std::chrono::system_clock::now();
  // Cleared here as well as in the pull, because a tick that returns early does not get that far
  // and would keep the last run's value.
  w.status.pull_bounded = false;
  auto state = sync::ensure_sync_target(*w.store, w.options.target_key);
  if (!state) return std::unexpected(store_error(std::move(state.error())));
  if (state->backoff_until) {
    // A time that does not parse counts as no backoff, so an unreadable value cannot hold up the
    // sync.
    if (auto until = parse_stored_time(*state->backoff_until); until && *until > now) {
      // This run failed nothing: the stored failure count stays the row's, which cloud status shows.
      w.status.phase = "backoff";
      w.status.backoff_until = *state->backoff_until;
      return {};
    }
  }
  auto taken =
      sync::acquire_sync_lease(*w.store, w.options.target_key, w.options.lease_owner, w.options.lease_duration, now);
  if (!taken) return std::unexpected(store_error(std::move(taken.error())));
  // A lease held by another owner is an ordinary state, so the tick reports success and leaves the
  // work to that owner.
  if (!*taken) {
    w.status.phase = "idle";
    return {};
  }
  auto cycle = run_sync_cycle(w);
  // Runs after a failed cycle as well as a good one, so the next owner need not wait for the lease
  // to expire. A failed release is logged and does not change the cycle's result.
  if (auto released = sync::release_sync_lease(*w.store, w.options.target_key, w.options.lease_owner); !released)
    platform::log_event(platform::LogLevel::Warn, kAutosyncTarget,
                        "could not release the sync lease; it will expire on its own",
                        {{"error", released.error().message()}});
  // Another process took the target over mid-cycle, or the worker is shutting down and abandoned
  // its request: nothing failed, so nothing is recorded and the next start does not back off.
  if (!cycle &&
      (cycle.error().kind == AutosyncError::Kind::LeaseLost || (w.client.cancelled && w.client.cancelled()))) {
    w.status.phase = "idle";
    return {};
  }
  if (cycle) {
    // The store is written before the status changes, so the phase turns healthy only once the
    // success is recorded.
    if (auto recorded = sync::record_sync_success(*w.store, w.options.target_key); !recorded)
      return std::unexpected(store_error(std::move(recorded.error())));
    auto counts = sync::count_deferred_mutations(*w.store);
    if (!counts) return std::unexpected(store_error(std::move(counts.error())));
    w.status.phase = "healthy";
    w.status.consecutive_failures = 0;
    w.status.last_error.reset();
    w.status.backoff_until.reset();
    w.status.last_sync_at = util::format_rfc3339_utc(std::chrono::system_clock::now());
    w.status.deferred_count = counts->deferred;
    w.status.dead_count = counts->dead;
    return {};
  }
  AutosyncError e = std::move(cycle.error());
  // Counts on from the row read at the start of the tick and stays at the maximum, where adding
  // one would overflow.
  const std::int64_t failures = state->consecutive_failures == std::numeric_limits<std::int64_t>::max()
                                    ? state->consecutive_failures
                                    : state->consecutive_failures + 1;
  const int http = e.http_status();
  // The clock is read again because now dates from before the cycle: after a two-minute cycle, a 4
  // s delay counted from it would already be over.
  const auto until = std::chrono::system_clock::now() + backoff_delay(w.options, failures, http);
  const std::string text = e.message();
  if (auto recorded = sync::record_sync_failure(*w.store, w.options.target_key, text, until); !recorded) {
    // The recording failure becomes the returned error, and the cycle's own message is kept in
    // cause so that it is not lost.
    AutosyncError failed = store_error(std::move(recorded.error()));
    failed.cause = text;
    return std::unexpected(std::move(failed));
  }
  w.status.phase = http == 401 ? "unauthorized" : (http == 403 || http == 409) ? "refused" : "backoff";
  w.status.consecutive_failures = saturated_u32(failures);
  w.status.last_error = text;
  w.status.backoff_until = util::format_rfc3339_utc(until);
  return std::unexpected(std::move(e));
}

}  // namespace velto::cloud
