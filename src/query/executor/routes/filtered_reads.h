// WHERE clauses answered by the storage layer's filtered reads: only the
// rows that pass are read, in table order, and handed to the general road
// with the WHERE taken off. Family "scan".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "scan_filter_projection": a WHERE whose conjuncts the scan filter answers
// exactly, or that compare two of the table's columns of one kind, read
// without a row budget by the parallel scan of the row groups: the
// conditions' columns are decoded first, then only the passing rows of the
// columns the general road reads, text kept as dictionary codes until
// those rows are gathered. Other conjuncts, when none can fail at one row
// alone, stay on the statement and the general road evaluates them over
// the passing rows only. Not applicable without such a conjunct, for a
// WHERE holding a subquery, and where the parallel scan is not (rows held
// in memory, columns not read as plain values).
FastPath<RouteAnswer> scan_filter_projection(RouteInput& input);

// "scan_filter_intersect": a WHERE of two conditions joined by AND, each
// served by a scan of the table file, read without a row budget: when the
// first side's scan names many rows, only the rows both scans name are read
// as candidates. Not applicable when either side has no scan or is a string
// equality (whose scan is read alone), or with a row budget (reading the
// first side's candidates then stops early).
FastPath<RouteAnswer> scan_filter_intersect(RouteInput& input);

// "scan_filter_read": a WHERE the scan filter answers exactly as the
// evaluator would (see read_pushed_where), read through the candidate rows
// of the table's scans, stopping at LIMIT + OFFSET rows when the statement
// takes rows in table order. Not applicable for any other WHERE.
FastPath<RouteAnswer> scan_filter_read(RouteInput& input);

// "scan_filter_groups": an aggregating statement (grouped or not) whose
// WHERE the scan filter answers exactly and whose scan names few of the
// table's rows (at most a sixteenth): only those rows, with only the
// columns the aggregation reads, are handed to the general aggregation.
// Not applicable for other statements, window items or DISTINCT ON.
FastPath<RouteAnswer> scan_filter_groups(RouteInput& input);

}  // namespace zarn::query
