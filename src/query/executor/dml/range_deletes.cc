#include "query/executor/dml/range_deletes.h"

#include "fts/files/config_document.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/row_ranges.h"
#include "storage/api/change_marks.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/row_changes.h"
#include "storage/api/row_writes.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace {

// Whether anything besides the table file and its secondary indexes must
// hear of the deleted rows by id: a full-text index, rows of other tables
// referencing these. An unreadable catalog counts as yes: the general road reports it.
Result<bool> others_follow_the_rows(const std::filesystem::path& table_path) {
  const auto [dir, name] = storage::table_place(table_path);
  ZARN_ASSIGN_OR_RETURN(auto fulltext, fts::enabled_fts_entry(dir, name));
  if (fulltext) return true;
  return referenced_by_other_tables(table_path);
}

}  // namespace

FastPath<uint64_t> delete_range_in_file(storage::TableStorage& table, const std::filesystem::path& table_path,
                                        const std::string& table_name, const std::optional<sql::SqlExpr>& where) {
  if (!where || !route_family_enabled("rangedelete") || storage::is_memory_table(table)) return not_applicable;
  // One cache lookup: a keyed DELETE of an indexed table pays no more here.
  if (storage::table_has_indexes(table_path)) return not_applicable;
  const std::optional<RowRange> range = where_range(table, table_name, *where);
  if (!range || range->column == "_id") return not_applicable;
  Result<bool> followed = others_follow_the_rows(table_path);
  if (!followed.ok() || *followed) return not_applicable;
  FastPath<uint64_t> done = storage::delete_range_by_patch(table_path, table, range->column, range->lo, range->hi);
  if (!done.ok()) return done;
  record_route("delete_range_patch");
  return done;
}

}  // namespace zarn::query
