// What the executor's top-k kernels order with: the order of a top-k over a
// table's columns, the top rows of mapped columns and the per-partition top
// rows read from the file, passed on as the kernels declare them.
#pragma once

#include "storage/api/merged_reads.h"
#include "kernels/topk/mapped_topk.h"
#include "kernels/topk/partition_topk.h"
#include "kernels/topk/topk_order.h"
