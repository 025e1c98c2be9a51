#pragma once
// Cloud sync enrolment of projects, the rows of sync_enrolled_projects: only enrolled projects
// have their changes journaled. Enrolling a project queues the whole project once, so the sync
// server also receives what was written before.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
}

namespace velto::sync {

// ---- Inside the caller's transaction ----

// The journal's gate: true for the empty project without a query; otherwise whether
// sync_enrolled_projects holds the text exactly as passed (byte-wise, no normalisation).
std::expected<bool, store::StoreError> is_project_enrolled(store::Db& db, std::string_view project);
// Whether the table holds exactly this text, the empty one looked up like any other.
std::expected<bool, store::StoreError> has_enrolment_row(store::Db& db, std::string_view project);
// True when the row was not there and now is.
std::expected<bool, store::StoreError> add_enrolment(store::Db& db, std::string_view project);
// True when a row went.
std::expected<bool, store::StoreError> remove_enrolment(store::Db& db, std::string_view project);

// Enrols `project` when it is not enrolled yet and at least one of `sources` is (looked
// at in ascending order; an empty name never counts). True when it inserted the row.
std::expected<bool, store::StoreError> mark_project_enrolled(store::Db& db, const std::set<std::string>& sources,
                                                             std::string_view project);

// ---- Each on its own ----

// True when the project was not enrolled and now is; its pending changes other than
// deletions are dropped and queued afresh: sessions, live memories with their earlier
// versions, prompts and relations. False, with nothing queued, when it already was.
std::expected<bool, store::StoreError> enroll_project(store::Store& store, const rules::ProjectName& name);

// True when an enrolment row went; what is already queued stays queued.
std::expected<bool, store::StoreError> unenroll_project(store::Store& store, const rules::ProjectName& name);

// Ascending byte order.
std::expected<std::vector<std::string>, store::StoreError> enrolled_projects(store::Store& store);

}  // namespace velto::sync
