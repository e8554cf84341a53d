#include "query/executor/joins/join_settings.h"

#include "query/executor/route_switches.h"

namespace zarn::query::joins {

bool join_fast_paths_enabled() { return session_switch_on("zarn_join_fast_paths"); }

}  // namespace zarn::query::joins
