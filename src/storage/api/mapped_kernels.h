// What the executor's kernels over a table file's mapped bytes read with:
// the mapped view of the file, its numeric, text, LIKE and id-range scans,
// the positions of live rows by id, scan filters, the conversion of mapped
// columns to Arrow, the file object and its pending-row log. Passed on as
// storage declares them.
#pragma once

#include "storage/api/merged_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/id_range_positions.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/file/mmap_scan/scan_filter.h"
#include "storage/file/mmap_scan/string_metadata.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/mmap_scan/text_filters/like_scans.h"
#include "storage/file/on_demand_storage.h"
