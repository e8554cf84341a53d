// What the executor's scan and aggregate kernels read with: batched and
// projected scans, late materialization of picked rows, column statistics
// and zone maps, and the positions of rows by id in a mapped file. These
// kernels read the file's own layout, so the door passes storage's types on
// as declared.
#pragma once

#include "storage/api/table_reads.h"
#include "storage/file/format/column_stats.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/reads/batched_scan.h"
#include "storage/reads/column_statistics.h"
#include "storage/reads/late_materialization.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan.h"
