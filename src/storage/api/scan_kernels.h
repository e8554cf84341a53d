// What the executor's scan and aggregate kernels read with: batched,
// projected and filtered scans, late materialization of picked rows, reads
// by row id, column statistics and zone maps, and the caches of results
// kept per table. These kernels read the table's own layout, so the door
// passes storage's types on as declared.
#pragma once

#include "storage/api/merged_reads.h"
#include "storage/file/format/column_stats.h"
#include "storage/reads/batched_scan.h"
#include "storage/reads/column_statistics.h"
#include "storage/reads/direct_reads.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/reads/filtered/filter_counts.h"
#include "storage/reads/filtered/string_filter_reads.h"
#include "storage/reads/filtered/string_predicate_reads.h"
#include "storage/reads/late_materialization.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/read_ahead.h"
#include "storage/reads/scan.h"
#include "storage/reads/scan_dispatch.h"
#include "storage/table/result_caches.h"
#include "storage/table/row_id_reads.h"
