#pragma once
// Cloud sync enrolment of projects: only enrolled projects have their changes journaled.
// Enrolling a project queues the whole project once, so the sync server also receives what
// was written before.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"

namespace velto::store {
class Store;
}

namespace velto::sync {

// True when the project was not enrolled and now is; its pending changes other than
// deletions are dropped and queued afresh: sessions, live memories with their earlier
// versions, prompts and relations. False, with nothing queued, when it already was.
std::expected<bool, store::StoreError> enroll_project(store::Store& store, const rules::ProjectName& name);

// True when an enrolment row went; what is already queued stays queued.
std::expected<bool, store::StoreError> unenroll_project(store::Store& store, const rules::ProjectName& name);

// Ascending byte order.
std::expected<std::vector<std::string>, store::StoreError> enrolled_projects(store::Store& store);

}  // namespace velto::sync
