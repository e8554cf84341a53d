// COUNT(*) of a Parquet file's rows under one numeric comparison, from the
// filter column alone: row groups that the footer's statistics decide are
// counted (or passed over) without a read, the others decoded page range by
// page range side by side, straight into a reused buffer.
#pragma once

#include <string>

#include "common/result.h"
#include "query/executor/files/parquet/parquet_import.h"

namespace zarn::query::files {

// The rows whose column passes the filter: exactly the rows a read under the
// filter keeps. Not applicable for a column the file lacks or that is not a
// top-level column, of a kind other than signed integers and doubles, or an
// integer column under a filter that does not decide alone (a fraction).
// Errors as read_parquet_file.
FastPath<int64_t> parquet_filtered_count(const std::string& path, const NumericRowFilter& filter);

}  // namespace zarn::query::files
