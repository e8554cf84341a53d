// A ranked page of a full-text match whose select list is only `_id` and
// FTS_SCORE items, answered from the resolved match and its scores alone:
// no row of the table is read and no general sort runs.
//
// Contract: applies to a SELECT whose WHERE is one resolved MATCH alone (at
// most a few thousand ids), ordered by one key that is its FTS_SCORE
// descending (directly or by its alias), under a LIMIT, without grouping,
// DISTINCT or windows, each select item `_id` or an FTS_SCORE (aliased or
// not). Every matched id must have a plain score and its live row in the
// table file, with no row held in memory and no change pending, so that
// the general road would read exactly these rows in the file's order; ties
// then keep that order, as its stable sort does. Not applicable otherwise,
// and when the page is empty. Part of the "fulltext" route family.
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query {

FastPath<RouteAnswer> fts_scored_id_page(RouteInput& in);

}  // namespace zarn::query
