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

struct RouteRow {
  std::string_view name;
  std::string_view family;
  RouteGate gate;
  RouteFn run;
};

// The table routes in the order they are tried: cheapest answers first
// (counts the table keeps), then reads of few rows, then filtered reads.
std::span<const RouteRow> table_routes();

// The row named `name`; none when the table has no such row.
const RouteRow* find_table_route(std::string_view name);

// Walks `rows` in order. A row is skipped when its family is switched off
// for the session or its gate fails; a route that declines passes on to the
// next. The first answer is returned and the route's name recorded (a name
// the route recorded itself, with its details, stays); not applicable when
// no route answered; a route's error ends the walk.
FastPath<RouteAnswer> walk_routes(std::span<const RouteRow> rows, RouteInput& input);

}  // namespace zarn::query
