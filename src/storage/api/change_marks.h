// The tables' change counters and path kinds as the layers above use them:
// a cache of anything read from a table keeps its entry while the table's
// counter (or the process's write generation) stands, a statement defers
// its counter moves to one at its end, and an in-memory table's path tells
// it has no files. The counter's own header states the contract; the door
// passes it on unchanged, since every reader above stamps with the same
// counter storage moves.
#pragma once

#include "storage/durability/change_counter.h"
