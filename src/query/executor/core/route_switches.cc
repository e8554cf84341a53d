/*
 * Turns session variables into on/off answers for families of fast routes. A family is on when
 * both zarn_all_routes and its own variable are on, read either from the current execution context
 * or from a session passed in; both forms share one rule for values.
 */
#include "query/executor/core/route_switches.h"

#include <string>

#include "common/ascii.h"

namespace zarn::query {

namespace {

// Unset and null count as on, and so does a text that is not one of the three off words: "off"
// turns a switch off, " off" with a leading space does not.
bool switch_value_on(const std::optional<data::Value>& v) {
  if (!v || v->is_null()) return true;
  switch (v->kind()) {
    case data::ValueKind::Bool: return v->as_bool();
    case data::ValueKind::Int64: return v->as_int64() != 0;
    case data::ValueKind::String: {
      const std::string& s = v->as_string();
      return !(iequals_ascii(s, "off") || iequals_ascii(s, "false") || s == "0");
    }
    default: return true;
  }
}

std::string family_variable(std::string_view family) {
  std::string name = "zarn_";
  name.append(family);
  name.append("_routes");
  return name;
}

}  // namespace

bool session_switch_on(std::string_view variable) { return switch_value_on(get_session_variable(variable)); }

bool session_switch_on(const SessionVariables& session, std::string_view variable) {
  return switch_value_on(session.variable(variable));
}

bool route_family_enabled(std::string_view family) {
  return session_switch_on("zarn_all_routes") && session_switch_on(family_variable(family));
}

bool route_family_enabled(const SessionVariables& session, std::string_view family) {
  return session_switch_on(session, "zarn_all_routes") && session_switch_on(session, family_variable(family));
}

}  // namespace zarn::query
