// What the layers above derive from a table's contents (statistics, plans'
// facts ...) hangs off the table's one state, beside storage's own derived
// parts: it goes with them when the table changes. The state's own header
// states the contract; the door passes it on unchanged.
#pragma once

#include "storage/table/table_state.h"
