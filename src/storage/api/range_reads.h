// Reads of the rows whose numeric column lies between two bounds, after an
// offset and up to a limit, as projected batches: the reads of range
// conditions of SELECT and of the row API. Passed on as storage declares
// them.
#pragma once

#include "storage/reads/filtered/range_filter_reads.h"
