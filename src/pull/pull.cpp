#include "pull/pull.hpp"

#include <algorithm>
#include <iterator>

#include "memory/copy_order.hpp"
#include "platform/log.hpp"
#include "pull/parked.hpp"
#include "pull/route.hpp"
#include "pull/savepoint.hpp"
#include "pull/upserts.hpp"
#include "rules/normalize.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/push_queue.hpp"
#include "sync/rename.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using detail::change_project;
using detail::is_delete;
using detail::kLogTarget;
using detail::log_skip;
using detail::position_key;
using detail::Pulled;
using detail::Reach;
using detail::route;
using detail::Routed;
using store::Db;
using store::Row;
using store::StoreError;
using store::SyncMutationRow;

namespace {

// The entities a pull passes over when it gets back what this machine sent. A memory's copies
// are ordered by themselves, so the row here, the copy sent or one made on top of it, is what
// applying the copy leaves; sessions, prompts and relations take the copy that arrives last, so
// their changes are applied (a row held as it is is only read). A memory's copy is passed over
// only when it is the last this machine wrote of it, so that the memory holds it whatever the
// order says of the copies before; an earlier revision is kept once under its number.
constexpr std::string_view kMemoryEntities[] = {sync::kEntityObservation, sync::kEntityObservationVersion};

bool memory_entity(std::string_view entity) {
  return std::find(std::begin(kMemoryEntities), std::end(kMemoryEntities), entity) != std::end(kMemoryEntities);
}

// The project a change of `project` counts under for its position, or none when it is not
// synced here; kEveryProjectPosition stands for every project not enrolled (or not yet in the
// scope) when every project syncs.
std::expected<std::optional<std::string>, StoreError> position_of(Db& db, const PullScope& scope,
                                                                  const std::string& project) {
  if (!project.empty() && (!scope.projects || scope.projects->contains(project))) {
    bool enrolled = false;
    VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
    if (enrolled) return project;
  }
  if (scope.every_project) return std::string(kEveryProjectPosition);
  return std::nullopt;
}

// Whether the pulled change of a memory or of one of its earlier texts makes a carried row of it
// needless: the server holds under the project a copy of the same text that comes no lower in the
// order, so the carried one could neither win anywhere nor bring a text no machine has. Anything
// else carried goes out: a copy of another text is one the others must order (and keep the text
// of) themselves.
std::expected<bool, StoreError> carried_as_pulled(std::string_view entity, const SyncMutationRow& change,
                                                  std::string_view carried, std::size_t max_text_bytes) {
  if (entity == sync::kEntityObservationVersion) {
    sync::SyncObservationVersionPayload a, b;
    VELTO_TRY(a, decode_observation_version_payload(change.payload));
    VELTO_TRY(b, decode_observation_version_payload(carried));
    return a.title == b.title && a.content == b.content &&
           std::make_pair(a.revision, memory::comparable_time(a.replaced_at)) >=
               std::make_pair(b.revision, memory::comparable_time(b.replaced_at));
  }
  sync::SyncObservationPayload a, b;
  VELTO_TRY(a, decode_observation_payload(change.payload));
  VELTO_TRY(b, decode_observation_payload(carried));
  // A deletion pulled without the memory's copy ends whatever was carried of it; copies are
  // compared only when both carry one.
  const std::string_view op = util::trim(change.op);
  const bool deletion = is_delete(op, a.hard_delete, a.deleted, a.deleted_at);
  if (deletion && (a.hard_delete || util::is_blank(a.session_id) || (op == sync::kOpDelete && a.revision_count < 1)))
    return true;
  if (b.hard_delete) return false;
  if (deletion) a.deleted = true;
  auto pulled = pulled_copy(a, max_text_bytes);
  auto held = pulled_copy(b, max_text_bytes);
  if (!pulled || !held) return false;
  const memory::MemoryRow p = pulled->row(), h = held->row();
  return p.title == h.title && p.content == h.content && memory::compare_copies(p, h) >= 0;
}

// A pulled change of a row under a project is the server's word on that row there: what a
// pulled rename carried for it is not sent, unless it is a copy of the memory (or an earlier
// text) the pulled change does not equal.
std::expected<void, StoreError> drop_carried_by(Db& db, const SyncMutationRow& change, const std::string& project,
                                                std::size_t max_text_bytes) {
  const std::string_view entity = util::trim(change.entity);
  const std::string key(util::trim(change.entity_key));
  if (project.empty() || key.empty()) return {};
  bool carried = false;
  VELTO_TRY(carried, sync::holds_carried(db, project, entity, key));
  if (!carried) return {};
  if (entity != sync::kEntityObservation && entity != sync::kEntityObservationVersion)
    return sync::drop_carried(db, project, entity, key, util::trim(change.op) == sync::kOpDelete);
  std::vector<sync::CarriedRow> rows;
  VELTO_TRY(rows, sync::carried_rows(db, project, entity, key));
  for (const sync::CarriedRow& row : rows) {
    bool same = false;
    VELTO_TRY(same, carried_as_pulled(entity, change, row.payload, max_text_bytes));
    if (same) VELTO_CHECK(sync::drop_journal_row(db, row.seq));
  }
  return {};
}

// What a page writes once, before it commits: the pull positions and the watermark, each only
// ever raised to the largest seq (a change of the page reads a position only to compare it with
// its own seq, which is above every seq noted before it), and the review dates of the memories
// pulled back as they are held (written before any later change of the same memory).
struct PageWrites {
  std::map<std::string, std::int64_t> positions;
  std::int64_t watermark = 0;
  std::int64_t last_seq = 0;
  ReviewFixes reviews;
  // What the memories of the changes kept so far tell.
  PulledCounts counts;
  // Whether rows a pulled rename carried are pending, looked up once (and again after a rename):
  // without them no change needs to look for its own.
  std::optional<bool> carried;

  // Whether parked relations wait to be tried, looked up once and again after a change that may
  // have parked one (a relation, a rename, one set aside) or tried them: without them the changes
  // have none to try.
  std::optional<bool> parked;

  std::expected<bool, StoreError> any_parked(Db& db) {
    if (!parked) VELTO_TRY(parked, relations_waiting(db));
    return *parked;
  }

  std::expected<bool, StoreError> any_carried(Db& db) {
    if (!carried) {
      std::vector<std::string> projects;
      VELTO_TRY(projects, sync::carried_projects(db));
      carried = !projects.empty();
    }
    return *carried;
  }

  // This machine's changes the server acknowledged under the page's seqs (`page_first_seq` to
  // `page_last_seq`), read once, when a memory change first asks for them; one the page's writes
  // hold to be applied leaves them, as it leaves the store's (sync::hold_own_changes_for_apply).
  std::int64_t page_first_seq = 0, page_last_seq = 0;
  std::optional<std::vector<sync::SentChange>> sent;

  std::expected<bool, StoreError> sent_from_here(Db& db, std::string_view target, const SyncMutationRow& change) {
    if (!sent) VELTO_TRY(sent, sync::sent_changes(db, target, page_first_seq, page_last_seq));
    auto at = std::lower_bound(sent->begin(), sent->end(), change.seq,
                               [](const sync::SentChange& c, std::int64_t seq) { return c.server_seq < seq; });
    const bool memory = util::trim(change.entity) == sync::kEntityObservation;
    for (; at != sent->end() && at->server_seq == change.seq; ++at)
      if (sync::sent_as(*at, change) && (at->newest || !memory)) return true;
    return false;
  }

  // After the page wrote a memory of `entity_key` (every key when none) at `seq`.
  std::expected<void, StoreError> hold(Db& db, std::string_view target, std::optional<std::string_view> entity_key,
                                       std::int64_t seq) {
    VELTO_CHECK(sync::hold_own_changes_for_apply(db, target, kMemoryEntities, entity_key, seq));
    if (sent)
      std::erase_if(*sent, [&](const sync::SentChange& c) {
        return c.server_seq > seq && (!entity_key || c.entity_key == *entity_key);
      });
    return {};
  }

  void note(std::optional<std::string> position, std::int64_t seq) {
    if (position) {
      std::int64_t& at = positions[*position];
      at = std::max(at, seq);
    }
    watermark = std::max(watermark, seq);
  }

  std::expected<void, StoreError> write(Db& db, std::string_view target) {
    VELTO_CHECK(reviews.write(db));
    for (const auto& [key, seq] : positions) VELTO_CHECK(sync::raise_pull_position(db, key, seq));
    if (watermark > 0) VELTO_CHECK(sync::raise_pull_watermark(db, target, watermark));
    positions.clear();
    watermark = 0;
    return {};
  }
};

void add_counts(PulledCounts* into, const PulledCounts& counts) {
  if (into == nullptr) return;
  into->replaced_edits += counts.replaced_edits;
  into->future_copies += counts.future_copies;
}

// Applies the change inside a savepoint, with the parked relations it may let in; a failure of its
// own is turned into a dead row. What it raises is noted in `raises`. A transient failure undoes
// all of it and is returned.
std::expected<PulledOutcome, StoreError> apply_in_scope(Db& db, std::string_view target, const SyncMutationRow& change,
                                                        const util::JsonCursor* payload, std::size_t max_text_bytes,
                                                        const PullScope& scope, PageWrites& raises) {
  const bool rename = util::trim(change.entity) == sync::kEntityProjectRename;
  // A seq not above the last one noted may compare with a position the notes have not written; a
  // rename, or a later change of a memory with a review date noted, meets the rows as written.
  if (change.seq <= raises.last_seq || rename || raises.reviews.names(util::trim(change.entity_key)))
    VELTO_CHECK(raises.write(db, target));
  raises.last_seq = change.seq;
  ReviewFixes reviews;  // this change's, kept only when it is
  PulledCounts counts;  // likewise
  auto opened = detail::Savepoint::open(db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<detail::Savepoint> savepoint(std::move(*opened));

  std::optional<std::string> position;  // the project whose position the change raises
  auto outcome = [&]() -> std::expected<PulledOutcome, StoreError> {
    const Pulled pulled{target, change.seq, &scope, &reviews, payload, &counts};
    if (rename) {
      raises.carried.reset();
      Routed routed = Routed::Applied;
      VELTO_TRY(routed, route(db, change, max_text_bytes, nullptr, &pulled));
      if (routed == Routed::AlreadyApplied) return PulledOutcome::AlreadyApplied;
      // A rename moves memories of any key: what this machine sent of them is applied when it comes.
      VELTO_CHECK(raises.hold(db, target, std::nullopt, change.seq));
      return PulledOutcome::Applied;
    }
    Reach reach;
    reach.every_project = scope.every_project;
    VELTO_TRY(reach.project, change_project(db, change));
    if (!reach.project.empty()) {
      std::int64_t own = 0;
      VELTO_TRY(own, sync::pulled_seq(db, position_key(target, reach.project)));
      if (change.seq <= own) return PulledOutcome::AlreadyApplied;
    }
    VELTO_TRY(position, position_of(db, scope, reach.project));
    if (!position) {
      log_skip("a pulled change of a project not synced here was skipped", change, reach.project);
      return PulledOutcome::Skipped;
    }
    if (*position != reach.project) {
      std::int64_t every = 0;
      VELTO_TRY(every, sync::pulled_seq(db, position_key(target, *position)));
      if (change.seq <= every) return PulledOutcome::AlreadyApplied;
    }
    const std::string_view entity = util::trim(change.entity);
    bool own = false;
    if (memory_entity(entity)) VELTO_TRY(own, raises.sent_from_here(db, target, change));
    if (own) {
      platform::log_event(platform::LogLevel::Debug, kLogTarget, kPassedOverOwn,
                          {{"seq", std::to_string(change.seq)}, {"entity", entity}, {"entity_key", change.entity_key}});
    } else {
      Routed routed = Routed::Applied;
      VELTO_TRY(routed, route(db, change, max_text_bytes, &reach, &pulled));
      if (routed == Routed::Skipped) {
        log_skip("a pulled change naming a row of a project not synced here was skipped", change, reach.project);
        return PulledOutcome::Skipped;
      }
      // What this machine sent of the memory and has not had back is applied when it comes.
      if (memory_entity(entity)) VELTO_CHECK(raises.hold(db, target, util::trim(change.entity_key), change.seq));
    }
    // As applying it would: what was set aside, or carried, for the row gives way to it.
    VELTO_CHECK(drop_superseded(db, change));
    bool carried = false;
    VELTO_TRY(carried, raises.any_carried(db));
    if (carried) {
      // Only a change the server holds under the carried rows' project says anything of them.
      std::string filed;
      VELTO_TRY(filed, change_project(db, change, true));
      VELTO_CHECK(drop_carried_by(db, change, filed, max_text_bytes));
    }
    return own ? PulledOutcome::Own : PulledOutcome::Applied;
  }();
  if (!outcome) {
    if (is_transient_failure(outcome.error())) return std::unexpected(std::move(outcome.error()));
    savepoint->rollback();
    savepoint.reset();
    reviews = ReviewFixes();
    counts = PulledCounts();
    auto reopened = detail::Savepoint::open(db);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    savepoint.emplace(std::move(*reopened));
    // One bad change must not stop every later one: it is kept with its error instead.
    VELTO_CHECK(park_dead(db, change, outcome.error().message()));
    outcome = PulledOutcome::Parked;
  }
  if (*outcome == PulledOutcome::AlreadyApplied) {
    VELTO_CHECK(savepoint->release());
    return *outcome;
  }
  // Passed over: it brings no memory a parked relation could wait for.
  if (*outcome == PulledOutcome::Own) {
    VELTO_CHECK(savepoint->release());
    raises.note(position_key(target, *position), change.seq);
    return *outcome;
  }
  if (*outcome == PulledOutcome::Parked || rename || util::trim(change.entity) == sync::kEntityRelation)
    raises.parked.reset();
  bool waiting = false;
  VELTO_TRY(waiting, raises.any_parked(db));
  if (waiting) {
    VELTO_CHECK(reapply_deferred_relations(db, max_text_bytes, scope.every_project));
    raises.parked.reset();
  }
  VELTO_CHECK(savepoint->release());
  raises.reviews.take(std::move(reviews));
  add_counts(&raises.counts, counts);
  raises.note(position ? std::optional<std::string>(position_key(target, *position)) : std::nullopt, change.seq);
  return *outcome;
}

}  // namespace

PullScope pull_scope(std::span<const std::string> allowed_projects) {
  return PullScope{sync::allows_every_project(allowed_projects), std::nullopt};
}

std::expected<PullPlan, StoreError> plan_pull(store::Store& store, std::string_view target_key,
                                              std::span<const std::string> allowed_projects) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  sync::SyncTargetState state;
  VELTO_TRY(state, sync::ensure_sync_target(store, key));
  std::vector<std::string> enrolled;
  VELTO_TRY(enrolled, sync::enrolled_projects(store));
  PullPlan plan;
  plan.scope.every_project = sync::allows_every_project(allowed_projects);
  plan.scope.projects.emplace(enrolled.begin(), enrolled.end());
  if (plan.scope.every_project) plan.scope.projects->insert(std::string(kEveryProjectPosition));
  plan.cursor = state.last_pulled_seq;
  auto use = store.use();
  VELTO_TRY(plan.renamed, sync::renamed_projects(use.db()));
  for (const std::string& project : *plan.scope.projects) {
    std::int64_t position = 0;
    VELTO_TRY(position, sync::pulled_seq(use.db(), position_key(key, project)));
    plan.positions[project] = position;
    plan.cursor = std::min(plan.cursor, position);
  }
  return plan;
}

bool pulled_before(const PullPlan& plan, const SyncMutationRow& change) {
  if (util::trim(change.entity) == sync::kEntityProjectRename) return false;
  std::string project = rules::normalize_project_name(change.project);
  if (project.empty()) return false;
  if (auto renamed = plan.renamed.find(project); renamed != plan.renamed.end()) project = renamed->second;
  auto at = plan.positions.find(project);
  if (at == plan.positions.end() && plan.scope.every_project)
    at = plan.positions.find(std::string(kEveryProjectPosition));
  if (at == plan.positions.end()) return true;
  return change.seq <= at->second;
}

std::expected<PulledOutcome, StoreError> apply_pulled_change(store::Store& store, std::string_view target_key,
                                                             const SyncMutationRow& change, const PullScope& scope) {
  std::vector<PulledOutcome> outcomes;
  VELTO_TRY(outcomes, apply_pulled_page(store, target_key, std::span(&change, 1), scope));
  return outcomes.front();
}

std::expected<std::vector<PulledOutcome>, StoreError> apply_pulled_page(
    store::Store& store, std::string_view target_key, std::span<const SyncMutationRow> changes, const PullScope& scope,
    std::span<const util::JsonCursor* const> payloads, PulledCounts* counts) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  for (const SyncMutationRow& change : changes)
    if (change.seq < 1) return std::unexpected(store::invalid_parameter(std::string(kPulledSeqNotPositive)));
  if (!payloads.empty() && payloads.size() != changes.size())
    return std::unexpected(store::invalid_parameter(std::string(kPageTokensMismatch)));
  std::vector<PulledOutcome> outcomes;
  if (changes.empty()) return outcomes;
  const std::size_t max_text_bytes = store.options().max_text_bytes;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(sync::ensure_target_row(db, key));
  PageWrites raises;
  for (const SyncMutationRow& change : changes) {
    raises.page_first_seq = raises.page_first_seq == 0 ? change.seq : std::min(raises.page_first_seq, change.seq);
    raises.page_last_seq = std::max(raises.page_last_seq, change.seq);
  }
  bool applied_any = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SyncMutationRow& change = changes[i];
    auto outcome =
        apply_in_scope(db, key, change, payloads.empty() ? nullptr : payloads[i], max_text_bytes, scope, raises);
    if (!outcome) {
      // What came before it in the page stays applied, as if each had been committed alone; a
      // transaction SQLite already rolled back has nothing left to keep.
      if (!applied_any || !db.in_transaction()) return std::unexpected(std::move(outcome.error()));
      VELTO_CHECK(raises.write(db, key));
      VELTO_CHECK(store::commit_transaction(std::move(*tx)));
      add_counts(counts, raises.counts);
      return std::unexpected(std::move(outcome.error()));
    }
    applied_any = applied_any || *outcome != PulledOutcome::AlreadyApplied;
    outcomes.push_back(*outcome);
  }
  // A page of changes all applied before writes nothing: dropping the transaction rolls back
  // even the target row just ensured.
  if (!applied_any) return outcomes;
  VELTO_CHECK(raises.write(db, key));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  add_counts(counts, raises.counts);
  return outcomes;
}

std::expected<void, StoreError> finish_pull(store::Store& store, std::string_view target_key, const PullPlan& plan,
                                            std::int64_t cursor, bool at_end) {
  std::string key;
  VELTO_TRY(key, sync::checked_target_key(target_key));
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(sync::finish_pull_watermark(db, key, cursor));
  for (const auto& [project, position] : plan.positions) {
    if (position >= cursor) continue;
    // A project unenrolled meanwhile keeps the position it had: enrolled again, it is pulled
    // from there.
    if (project != kEveryProjectPosition || !plan.scope.every_project) {
      bool enrolled = false;
      VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
      if (!enrolled) continue;
    }
    VELTO_CHECK(sync::raise_pull_position(db, position_key(key, project), cursor));
  }
  // Carried rows go out once this pull has walked their project's changes to the end; those of
  // a project enrolled since it began, or of a pull stopped at its bound, wait for the pull that does.
  if (!at_end) return store::commit_transaction(std::move(*tx));
  std::vector<std::string> carried;
  VELTO_TRY(carried, sync::carried_projects(db));
  for (const std::string& project : carried) {
    bool walked = plan.scope.every_project || plan.positions.contains(project);
    if (!walked) {
      bool enrolled = false;
      VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
      walked = !enrolled;
    }
    if (walked) VELTO_CHECK(sync::release_carried(db, project));
  }
  return store::commit_transaction(std::move(*tx));
}

}  // namespace velto::pull
