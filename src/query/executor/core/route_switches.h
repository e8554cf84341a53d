// Session switches of the fast routes. Every family of routes that answers a
// statement some quicker way than the general road can be turned off for a
// session, so that tests can run any statement both ways and compare:
//   SET VARIABLE zarn_<family>_routes = 'off'   (or false, or 0)
//   SET VARIABLE zarn_all_routes = 'off'        turns every family off.
// A switch is on unless set to one of those values.
#pragma once

#include <string_view>

#include "query/executor/core/context.h"

namespace zarn::query {

// The switch of `family` ("index", "scan", ...) in the session of the
// current execution context.
bool route_family_enabled(std::string_view family);

// The same, read from a session directly (callers outside an execution
// context, such as the Python methods' own fast roads).
bool route_family_enabled(const SessionVariables& session, std::string_view family);

// A session switch that is on unless set to 'off', false or 0.
bool session_switch_on(std::string_view variable);
bool session_switch_on(const SessionVariables& session, std::string_view variable);

}  // namespace zarn::query
