// The one ordered table of the table routes of a SELECT, and the walk over
// it. Each row names a route, its family (the session switch
// zarn_<family>_routes turns the family off, zarn_all_routes every family;
// see route_switches.h), the gate the dispatcher tests before it calls the
// route, and the route itself. The first route that answers wins, and its
// name goes into the route trace.
#pragma once

#include <span>
#include <string_view>

#include "query/executor/routes/route.h"

namespace zarn::query {

// A statement is bound twice at most: from its text's signature before
// parsing (the shapes the table answers without a syntax tree), then, when
// no row of that stage answered, from its parsed tree. Each walk tries the
// rows of its own stage.
enum class RouteStage : uint8_t { Parsed, Text };

struct RouteRow {
  std::string_view name;
  std::string_view family;
  RouteGate gate;
  RouteFn run;
  RouteStage stage = RouteStage::Parsed;
  // A family whose switch is older than the table keeps it: that session
  // switch alone turns the row off (zarn_all_routes does not).
  std::string_view own_switch = {};
};

// Whether the session of the running statement lets `row` be tried.
bool route_row_enabled(const RouteRow& row);

// The table routes in the order they are tried: the text stage's, then the
// cheapest answers (counts the table keeps), reads of few rows, then
// filtered reads.
std::span<const RouteRow> table_routes();

// The row named `name`; none when the table has no such row.
const RouteRow* find_table_route(std::string_view name);

// Walks `rows` in order. A row is skipped when it belongs to the other
// stage (the input's binding tells), its family is switched off for the
// session or its gate fails; a route that declines passes on to the
// next. The first answer is returned and the route's name recorded (a name
// the route recorded itself, with its details, stays); not applicable when
// no route answered; a route's error ends the walk.
FastPath<RouteAnswer> walk_routes(std::span<const RouteRow> rows, RouteInput& input);

}  // namespace zarn::query
