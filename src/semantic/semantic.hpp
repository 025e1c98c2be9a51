#pragma once
// The hook through which writes keep a memory's vectors current.

#include <cstdint>

namespace velto::store {
class Store;
}

namespace velto::semantic {

// Called after a write that changed a memory's text has committed. Never fails its
// caller: a memory whose vectors are not written here is picked up by the backfill.
void embed_written_observations(store::Store& store, std::int64_t observation_id);

}  // namespace velto::semantic
