// One statement's reads of table change counters (change_counter.h).
//
// Every read of a table's counter checks, with one stat, that the lock file
// at the table's path is still the file it maps. A statement that reads one
// table's counter several times a moment apart (its object, then its
// indexes) needs that check once: while a thread holds a scope, the first
// check of each table answers for the later reads on that thread. The
// counter's value is still read afresh by every read, so writes of other
// processes show as before; only a lock file replaced within the statement
// is noticed by the next statement instead.
#pragma once

#include <string_view>

namespace zarn::storage {

// Opened around one statement on one thread; nests (the outermost ends it).
class [[nodiscard]] CounterCheckScope {
 public:
  CounterCheckScope();
  ~CounterCheckScope();
  CounterCheckScope(const CounterCheckScope&) = delete;
  CounterCheckScope& operator=(const CounterCheckScope&) = delete;
};

// Whether this thread's open scope checked the lock file of the path key
// (path_registry.h) already.
bool counter_checked_in_scope(std::string_view table_key);
// Records that check; nothing outside a scope.
void note_counter_checked_in_scope(std::string_view table_key);

}  // namespace zarn::storage
