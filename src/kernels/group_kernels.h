// What the executor's grouping and aggregate kernels fold with: group
// totals and codes (built, counted, picked, cached and folded), the numeric,
// text, ratio and dense-key group scans, the fused group scan, row masks
// and the folds and distinct counts over mapped columns. Passed on as
// the kernels declare them.
#pragma once

#include "kernels/aggregates/mapped_distinct.h"
#include "kernels/aggregates/mapped_fold.h"
#include "kernels/aggregates/row_masks.h"
#include "kernels/fused/fused_group_scan.h"
#include "kernels/groups/dense_key_counts.h"
#include "kernels/groups/group_code_best_rows.h"
#include "kernels/groups/group_code_counts.h"
#include "kernels/groups/group_code_picks.h"
#include "kernels/groups/group_codes_fold.h"
#include "kernels/groups/group_totals.h"
#include "kernels/groups/lane_pipeline.h"
#include "kernels/groups/numeric_group_scan.h"
#include "kernels/groups/ratio_group_fold.h"
#include "kernels/groups/text_group_fold.h"
#include "kernels/groups/wide_text_codes.h"
#include "storage/api/group_codes.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"
