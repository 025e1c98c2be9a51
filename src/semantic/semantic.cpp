#include "semantic/semantic.hpp"

namespace velto::semantic {

// No embedding model is built into this program yet, so every written memory is left for
// the backfill.
void embed_written_observations(store::Store&, std::int64_t) {}

}  // namespace velto::semantic
