/*
 * Keeps, per thread, a nesting depth and the table keys already checked, so no lock is needed.
 */
#include "storage/durability/counter_check_scope.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zarn::storage {

namespace {

thread_local int t_scope_depth = 0;
// The keys checked under the open scope; a statement names few tables.
thread_local std::vector<std::string> t_checked;

}  // namespace

CounterCheckScope::CounterCheckScope() { ++t_scope_depth; }

CounterCheckScope::~CounterCheckScope() {
  // Only the outermost scope forgets the keys: leaving an inner one takes the depth from 2 to 1
  // and the list stays for the rest of the statement.
  if (--t_scope_depth == 0) t_checked.clear();
}

bool counter_checked_in_scope(std::string_view table_key) {
  return t_scope_depth > 0 && std::find(t_checked.begin(), t_checked.end(), table_key) != t_checked.end();
}

void note_counter_checked_in_scope(std::string_view table_key) {
  if (t_scope_depth == 0 || counter_checked_in_scope(table_key)) return;
  t_checked.emplace_back(table_key);
}

}  // namespace zarn::storage
