// What the kernels and the executor read of the group codes storage keeps
// per key column: the record types and the cache (group_code_cache) and the
// codes built over a table file (group_codes_build), with the row groups a
// code kernel walks (group_codes_tasks).
#pragma once

#include "storage/chunks/group_codes_build.h"
#include "storage/chunks/group_codes_tasks.h"
#include "storage/table/group_code_cache.h"
