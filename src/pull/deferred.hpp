#pragma once
// The replay of the changes set aside (pull/parked.hpp), which the user asks for: each is routed
// again as a pull would route it, so this stands above the route.

#include <expected>

#include "pull/parked.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::pull {

// What the user asks for with `conflicts deferred --replay`: the retry pass of the deferred
// relations, then every change set aside as dead (read before that pass) tried once more, each
// in its own transaction. One that applies leaves the table; one that still cannot stays with its
// new error, and an unsupported change is never applied in any form.
std::expected<DeferredRetryOutcome, store::StoreError> replay_deferred_mutations(store::Store& store);

}  // namespace velto::pull
