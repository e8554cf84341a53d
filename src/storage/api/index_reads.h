// The secondary indexes as the planner, the index routes and the writes'
// upkeep use them: a table's index manager (loaded and cached per
// directory), its catalog of index definitions, lookups, unique-key checks
// and upkeep after stored rows, whether the indexes are behind the rows,
// and index keys of Arrow cells, passed on as storage declares them.
#pragma once

#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_manager.h"
#include "storage/index/index_rows.h"
#include "storage/index/index_stale_marker.h"
