// Changes of a table's rows and columns under its write hold, as the DML
// statements make them: the hold itself, change_table and the steps a
// change runs on the table's owner (deletes by id, whole-row replaces,
// numeric cell updates, folds of pending rows and cells, saves). The
// header of those steps states their locks, counter moves and owner
// retirement; the door passes it on unchanged, with the listeners of row
// changes (set by the full-text upkeep, told by each change).
#pragma once

#include "storage/engine/row_change_hooks.h"
#include "storage/engine/table_changes.h"
