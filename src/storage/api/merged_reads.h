// The table object and its merged reads (rows of the file, the pending-row
// log, memory and the pending cell updates as one): the type the executor's
// kernels and its general road read a table through, passed on as storage
// declares it.
#pragma once

#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"
