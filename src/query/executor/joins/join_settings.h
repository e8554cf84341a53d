// Session switches of the join code. `SET VARIABLE zarn_join_fast_paths =
// 'off'` (or false, or 0) sends every join down the general road: no special
// route, no dictionary-key lookup join, no comma-join keys taken from WHERE
// (the product is filtered instead). Tests compare both roads.
#pragma once

#include <string_view>

namespace zarn::query::joins {

bool join_fast_paths_enabled();

}  // namespace zarn::query::joins
