#include "query/executor/dml/range_deletes.h"

#include <array>

#include "fts/files/config_document.h"
#include "query/executor/context.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/row_ranges.h"
#include "query/executor/route_switches.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/in_place_updates.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_maintenance.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

// Whether anything besides the table file and its secondary indexes must
// hear of the deleted rows by id: a full-text index, rows of other tables
// referencing these. An unreadable catalog counts as yes: the general road reports it.
Result<bool> others_follow_the_rows(const std::filesystem::path& table_path) {
  const auto [dir, name] = storage::split_table_path(table_path);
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
  // The patch reads the file alone: no row elsewhere, no pending value of the
  // column, and no pending delete it would count again.
  const std::array<std::string, 1> column{range->column};
  if (!storage::file_holds_columns(table, column)) return not_applicable;
  if (!storage::delta_store_read(table.file_object())->deleted().empty()) return not_applicable;
  Result<bool> followed = others_follow_the_rows(table_path);
  if (!followed.ok() || *followed) return not_applicable;
  FastPath<uint64_t> done = storage::stage_delete_patch(table, range->column, range->lo, range->hi);
  if (!done.ok()) return done;
  if (done.value() > 0) storage::note_table_write(table_path);
  record_route("delete_range_patch");
  return done;
}

}  // namespace zarn::query
