// LATERAL VIEWs written after real joins (FROM a JOIN b ON ... LATERAL VIEW
// EXPLODE(SPLIT(b.tags, ',')) v AS tag): each expands the joined rows, and
// its new columns join the sources, so that WHERE, the select list and the
// rest may name them plainly or by the view's alias (v.tag).
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

bool is_lateral_view(const sql::FromItem& item);

// The view as a source: its alias and the columns it adds.
joins::SourceInfo lateral_view_source(const sql::FromItem& item);

// `rows` (the sources before the view, columns tagged) expanded by the view,
// whose expressions name those sources; its new columns tagged as source
// `source`. The expansion's errors.
Result<std::shared_ptr<arrow::RecordBatch>> expand_lateral_view(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                                const sql::FromItem& item, int source,
                                                                const joins::SourceColumns& sources,
                                                                const std::filesystem::path& table_path);

}  // namespace zarn::query
