// COPY table TO 'file' [WITH (FORMAT ..., ...)]: every row of the table, its
// row id `_id` first, written as CSV or TSV, as newline-delimited JSON
// objects (members in byte order of their names), or as Parquet. The file
// is written beside the destination under a temporary name and renamed into
// place only when complete; the database's own files are never a
// destination.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/files/file_options.h"

namespace zarn::query::files {

// RowsAffected(rows written). Unsupported "Unsupported COPY TO format: {}"
// (the format upper-cased). Text options: "delimiter"/"delim"/"sep" (first
// character; tab by default for TSV) and "header" (on by default).
Result<ExecutionResult> copy_table_to_file(const std::filesystem::path& table_path, const std::string& table_name,
                                           const std::filesystem::path& base_dir, const std::string& file_path,
                                           const std::string& format, const CopyOptions& options);

}  // namespace zarn::query::files
