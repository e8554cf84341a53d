// What the executor's grouping kernels fold with: group totals, the lane
// pipeline of numeric folds and the numeric group scans over a table's
// files, passed on as storage declares them.
#pragma once

#include "storage/api/table_reads.h"
#include "storage/groups/group_totals.h"
#include "storage/groups/lane_pipeline.h"
#include "storage/groups/numeric_group_scan.h"
