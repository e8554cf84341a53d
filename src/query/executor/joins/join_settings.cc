#include "query/executor/joins/join_settings.h"

#include "common/ascii.h"
#include "query/executor/context.h"

namespace zarn::query::joins {

bool join_fast_paths_enabled() { return session_switch_on("zarn_join_fast_paths"); }

bool session_switch_on(std::string_view variable) {
  auto v = get_session_variable(variable);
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

}  // namespace zarn::query::joins
