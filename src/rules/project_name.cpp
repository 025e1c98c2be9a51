/*
 * Canonicalises raw text with normalize_project_name, then wraps it through the private
 * constructor.
 */
#include "rules/project_name.hpp"

#include "rules/normalize.hpp"

namespace velto::rules {

ProjectName ProjectName::normalize(std::string_view raw) { return ProjectName(normalize_project_name(raw)); }

}  // namespace velto::rules
