// What the executor's grouping and aggregate kernels fold with: group
// totals and codes (built, counted, picked, cached and folded), the numeric,
// text, ratio and dense-key group scans, the fused group scan, row masks
// and the folds and distinct counts over mapped columns. Passed on as
// storage declares them.
#pragma once

#include "storage/aggregates/mapped_distinct.h"
#include "storage/aggregates/mapped_fold.h"
#include "storage/aggregates/row_masks.h"
#include "storage/api/merged_reads.h"
#include "storage/fused/fused_group_scan.h"
#include "storage/groups/dense_key_counts.h"
#include "storage/groups/group_code_best_rows.h"
#include "storage/groups/group_code_counts.h"
#include "storage/groups/group_code_picks.h"
#include "storage/groups/group_codes_build.h"
#include "storage/groups/group_codes_fold.h"
#include "storage/groups/group_totals.h"
#include "storage/groups/lane_pipeline.h"
#include "storage/groups/numeric_group_scan.h"
#include "storage/groups/ratio_group_fold.h"
#include "storage/groups/text_group_fold.h"
#include "storage/table/group_code_cache.h"
