/*
 * Asks the session's switches anew on each call; the key-slot switch holds only while the fast
 * paths do.
 */
#include "query/executor/joins/join_settings.h"

#include "query/executor/core/route_switches.h"

namespace zarn::query::joins {

bool join_fast_paths_enabled() { return session_switch_on("zarn_join_fast_paths"); }

bool sparse_key_slots_enabled() { return join_fast_paths_enabled() && route_family_enabled("keyslots"); }

}  // namespace zarn::query::joins
