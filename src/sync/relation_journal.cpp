#include "sync/relation_journal.hpp"

namespace velto::sync {

// Journals nothing until the journal writer is in place.
std::expected<void, store::StoreError> enqueue_relation_upsert(store::Db&, const store::Relation&, std::string_view,
                                                               std::string_view) {
  return {};
}

}  // namespace velto::sync
