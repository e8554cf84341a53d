// DELETE whose WHERE is one numeric column's range (row_ranges), answered
// from the table file's row groups alone: the rows are marked in their
// deletion vectors through a staged delete patch, which is written into the
// file (through the deletion redo record) before the statement answers, with
// no row read into memory and no id listed.
//
// It answers exactly as the general road would or not at all. Not
// applicable, having changed nothing, unless every live row lies in the
// file's row groups and no pending cell update or delete touches the range
// column; the table has no secondary index and no full-text index (both need
// the deleted rows' ids) and no other table's FOREIGN KEY names it (the
// restrict rule checks the rows); and the file can take the patch (every row
// group the range may touch uncompressed, plain or run-length chunks of the
// column). Statements of an open transaction are buffered by their own
// road and never come here. The "rangedelete" route family
// (SET VARIABLE zarn_rangedelete_routes = 'off').
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Deletes the rows and answers how many, counting one write of the table
// when there were any. The caller holds the table's write locks
// (change_table) and retires the table's object afterwards.
FastPath<uint64_t> delete_range_in_file(storage::TableStorage& table, const std::filesystem::path& table_path,
                                        const std::string& table_name, const std::optional<sql::SqlExpr>& where);

}  // namespace zarn::query
