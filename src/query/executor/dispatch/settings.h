// The engine's own session settings: the SET VARIABLE names that start with
// "zarn_". Each takes only its listed values, so a mistyped name or value
// fails at once instead of leaving a switch silently as it was:
//   zarn_all_routes, zarn_<family>_routes (a family of route_switches.h),
//   zarn_join_fast_paths, zarn_set_operation_fast_paths:
//       'on' or 'off' (also true or false, 1 or 0, as texts or literals);
//   zarn_memory_budget_mib: the statement memory budget in MiB as a whole
//       number (0: no budget), in place of DODI_RIREV_IVADOD_OR.
// Names without the prefix are the user's own and take any value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/value.h"

namespace zarn::query {

// Every zarn_ name SET VARIABLE takes, sorted.
std::vector<std::string> session_setting_names();

// Invalid input "Unknown setting '{}'; accepted: {}" for a zarn_ name not
// listed, "Setting '{}' takes {}, not {}" for a value it cannot take.
Status check_session_setting(std::string_view name, const data::Value& value);

}  // namespace zarn::query
