/*
 * Supplies the base store's default: no shared presence.
 */
#include "store/store.h"

#include "store/pg_presence.h"

namespace parley {

// Kept out of store.h because unique_ptr's deleter needs PgPresence complete.
std::unique_ptr<PgPresence> Store::NewSharedPresence() { return nullptr; }

}  // namespace parley
