/*
 * Decides which settings and values SET accepts among names that start with "zarn_"; other names
 * pass unchecked. session_setting_names assembles the known names from the fixed switches, the
 * memory budget and the route families, and is_switch searches that list. check_session_setting
 * relies on both to judge a value and to name the accepted settings in its error.
 */
#include "query/executor/dispatch/settings.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/format.h"
#include "query/executor/core/statement_memory.h"
#include "query/executor/routes/route_table.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace {

// Families switched outside the route table: the file routes, the text
// roads before parsing, the Python object's own roads, a prepared
// statement's tree bound in place of parsing its text, the batched scans
// that decode a filter's columns first, and the rest that call
// route_family_enabled themselves.
constexpr std::string_view kFamiliesBesideTheTable[] = {
    "backkeys", "chainkeys", "existskeys", "file", "filterfirst", "fulltext", "inplace", "joinstream", "keyextremes",
    "keyfilter", "keylimit", "keysfirst", "keyslots", "leftcountrange", "outerrows", "passflags", "prepared",
    "probefold", "projection", "python", "rangedelete", "recursivestep", "rowgroups", "runs", "sharedexists",
    "sharedgroups", "sharedjoin"};

constexpr std::string_view kSwitches[] = {"zarn_all_routes", "zarn_join_fast_paths", "zarn_set_operation_fast_paths"};

// The fixed switches are tried first, which avoids building the full list for them. The memory
// budget is in that list but takes a number, so it is excluded here.
bool is_switch(std::string_view name) {
  if (std::find(std::begin(kSwitches), std::end(kSwitches), name) != std::end(kSwitches)) return true;
  const auto names = session_setting_names();
  return std::find(names.begin(), names.end(), name) != names.end() && name != kMemoryBudgetSetting;
}

// Strings are quoted so that an error message tells the text '1' from the number 1.
std::string value_text(const data::Value& v) {
  switch (v.kind()) {
    case data::ValueKind::Null: return "NULL";
    case data::ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case data::ValueKind::String: return zarn::format("'{}'", v.as_string());
    default: break;
  }
  if (auto i = data::exact_int64(v)) return std::to_string(*i);
  return v.debug();
}

// Accepts either Bool, the integers 0 and 1, and six words in any ASCII case: 'ON' is lowered to
// "on" and passes, while 2 and 'yes' fail.
bool switch_value(const data::Value& v) {
  if (v.kind() == data::ValueKind::Bool) return true;
  if (auto i = v.is_integer() ? data::exact_int64(v) : std::nullopt) return *i == 0 || *i == 1;
  if (v.kind() != data::ValueKind::String) return false;
  const std::string s = ascii_lower(v.as_string());
  return s == "on" || s == "off" || s == "true" || s == "false" || s == "1" || s == "0";
}

}  // namespace

std::vector<std::string> session_setting_names() {
  std::vector<std::string> names(std::begin(kSwitches), std::end(kSwitches));
  names.emplace_back(kMemoryBudgetSetting);
  // The family "file" becomes the setting "zarn_file_routes".
  auto add_family = [&](std::string_view family) { names.push_back(zarn::format("zarn_{}_routes", family)); };
  for (const RouteRow& row : table_routes())
    if (row.own_switch.empty()) add_family(row.family);
  for (std::string_view family : kFamiliesBesideTheTable) add_family(family);
  std::sort(names.begin(), names.end());
  // A family can be added more than once, by several rows or by both sources; it is listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Status check_session_setting(std::string_view written, const data::Value& value) {
  // Lowered before the prefix test, so ZARN_ALL_ROUTES is checked like zarn_all_routes and cannot
  // pass as a foreign name.
  const std::string name = sql::unicode_lower(written);
  if (!name.starts_with("zarn_")) return ok_status();
  if (name == kMemoryBudgetSetting) {
    if (budget_mib_value(value)) return ok_status();
    return invalid_input("Setting '{}' takes a whole number of MiB (0: no budget), not {}", name, value_text(value));
  }
  if (is_switch(name)) {
    if (switch_value(value)) return ok_status();
    return invalid_input("Setting '{}' takes 'on' or 'off' (or true, false, 1, 0), not {}", name, value_text(value));
  }
  std::string accepted;
  // The separator is empty for the first name only, giving text such as "a, b, c".
  for (const auto& n : session_setting_names()) accepted += (accepted.empty() ? "" : ", ") + n;
  return invalid_input("Unknown setting '{}'; accepted: {}", name, accepted);
}

}  // namespace zarn::query
