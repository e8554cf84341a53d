// LATERAL VIEWs as sources (FROM a JOIN b ON ... LATERAL VIEW
// EXPLODE(SPLIT(b.tags, ',')) v AS tag): each expands the rows before it,
// and its new columns join the sources, so that WHERE, the select list and
// the rest may name them by the view's alias (v.tag) or plainly when no
// other source has a column of that name (else the bare name is an error
// naming both).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

bool is_lateral_view(const sql::FromItem& item);

// The view's table alias ("" when none).
const std::string& lateral_view_alias(const sql::FromItem& item);

// The view as a source: its alias and the columns it adds, which a bare
// reference may not share with another source.
joins::SourceInfo lateral_view_source(const sql::FromItem& item);

// `rows` (the sources before the view, columns tagged) expanded by the view,
// whose expressions name those sources; its new columns tagged as source
// `source` (one named as a column of `rows` is renamed "alias.name"). The
// expansion's errors; invalid input for a bare name the view's expressions
// use that two of those sources share, one of them a view.
Result<std::shared_ptr<arrow::RecordBatch>> expand_lateral_view(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                                const sql::FromItem& item, int source,
                                                                const joins::SourceColumns& sources,
                                                                const std::filesystem::path& table_path);

}  // namespace zarn::query
