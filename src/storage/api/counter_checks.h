// One statement's checks of the tables' change counters: while a thread
// holds a scope, the check that a table's lock file is still the one its
// counter maps is made once per table. Passed on as storage declares it.
#pragma once

#include "storage/durability/counter_check_scope.h"
