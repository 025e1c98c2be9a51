#pragma once
// A store that has just taken many rows at once (an import, an adoption) is left as one that grew
// by saves and then stood quiet is: each full-text index in one segment, as the upkeep of `velto
// mcp` and `velto serve` leaves them. Without it every search term, and every word the spelling
// correction looks up, is sought in each of the segments the bulk write left until a server next
// runs.

namespace velto::store {
class Store;
}

namespace velto::transfer {

// On the store the rows were committed to, after the commit. Changes no row; a failure is only
// logged, since the rows stand and a server's upkeep merges later.
void settle_bulk_written_store(store::Store& store);

}  // namespace velto::transfer
