// Session switches of the join code. `SET VARIABLE zarn_join_fast_paths =
// 'off'` (or false, or 0) sends every join down the general road: no special
// route, no dictionary-key lookup join, no comma-join keys taken from WHERE
// (the product is filtered instead). Tests compare both roads.
// `SET VARIABLE zarn_keyslots_routes = 'off'` keeps join keys of wide
// integer spans in the hashed form (see KeyHashTable's sparse positions).
#pragma once

#include <string_view>

namespace zarn::query::joins {

bool join_fast_paths_enabled();
bool sparse_key_slots_enabled();

}  // namespace zarn::query::joins
