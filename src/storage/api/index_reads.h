// The secondary indexes as the planner and the index routes read them: a
// table's index manager (loaded and cached per directory), its index
// definitions and lookups, and index keys of Arrow cells, passed on as
// storage declares them.
#pragma once

#include "storage/index/index_cache.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_manager.h"
#include "storage/index/index_rows.h"
