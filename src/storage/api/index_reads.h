// The secondary indexes as the planner and the index routes read them: a
// table's index manager (loaded and cached per directory), its catalog of
// index definitions, lookups, whether the indexes are behind the rows, and
// index keys of Arrow cells, passed on as storage declares them.
#pragma once

#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_manager.h"
#include "storage/index/index_rows.h"
#include "storage/index/index_stale_marker.h"
