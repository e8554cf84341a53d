// Whether a SQL text only reads: every statement in it is a query (SELECT,
// set operations, WITH over queries), EXPLAIN of one, or a listing (SHOW,
// DESCRIBE, PRAGMA). Servers use it to keep writes out of calls that must
// not change anything (schema look-ups, re-redeemable tickets).
#pragma once

#include <string_view>

#include "common/result.h"

namespace zarn::query {

// Parse errors are the parser's invalid-input errors; an empty text is
// "No statement to execute".
Result<bool> reads_only(std::string_view sql);

}  // namespace zarn::query
