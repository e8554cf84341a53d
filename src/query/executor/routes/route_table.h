// The one ordered table of the table routes of a SELECT, and the walk over
// it. Each row names a route, its family (the session switch
// zarn_<family>_routes turns the family off, zarn_all_routes every family;
// see route_switches.h), the gate the dispatcher tests before it calls the
// route, and the route itself. The first route that answers wins, and its
// name goes into the route trace.
#pragma once

#include <span>
#include <string_view>

#include "query/executor/core/context.h"
#include "query/executor/routes/route.h"

namespace zarn::query {

// A statement is bound twice at most: from its text's signature before
// parsing (the shapes the table answers without a syntax tree), then, when
// no row of that stage answered, from its parsed tree. Each walk tries the
// rows of its own stage.
enum class RouteStage : uint8_t { Parsed, Text };

// A row of a route table whose routes read `In` and answer `Answer`: the
// table of a SELECT over one table below, and the session's text roads
// (query/session/fast_roads.h), which run before a table is bound.
template <class In, class Answer>
struct RouteRowOf {
  std::string_view name;
  std::string_view family;
  bool (*gate)(const In&);
  FastPath<Answer> (*run)(In&);
  RouteStage stage = RouteStage::Parsed;
  // A family whose switch is older than the table keeps it: that session
  // switch alone turns the row off (zarn_all_routes does not).
  std::string_view own_switch = {};
};

using RouteRow = RouteRowOf<RouteInput, RouteAnswer>;

// The walk every route table takes: the rows in order, each tried when
// `tried` lets it (its stage), its gate passes and `enabled` finds its switch
// on; a route that declines passes on to the next. The first answer is
// returned and the row's name recorded in the route trace (a name the route
// recorded itself, with its details, stays); not applicable when no route
// answered; a route's error ends the walk.
template <class Row, class In, class Tried, class Enabled>
auto walk_rows(std::span<const Row> rows, In& input, Tried tried, Enabled enabled) -> decltype(rows[0].run(input)) {
  for (const Row& row : rows) {
    if (!tried(row) || !row.gate(input) || !enabled(row)) continue;
    auto answer = row.run(input);
    if (!answer.applicable()) continue;
    if (answer.ok()) record_route(row.name);
    return answer;
  }
  return not_applicable;
}

// Whether the session of the running statement lets `row` be tried.
bool route_row_enabled(const RouteRow& row);

// The table routes in the order they are tried: the text stage's, then the
// cheapest answers (counts the table keeps), reads of few rows, then
// filtered reads.
std::span<const RouteRow> table_routes();

// The row named `name`; none when the table has no such row.
const RouteRow* find_table_route(std::string_view name);

// Walks `rows` (walk_rows) over the rows of the input's stage (its binding
// tells) whose family the session of the running statement leaves on.
FastPath<RouteAnswer> walk_routes(std::span<const RouteRow> rows, RouteInput& input);

}  // namespace zarn::query
