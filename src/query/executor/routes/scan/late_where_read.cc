#include "query/executor/routes/scan/late_where_read.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "kernels/group_kernels.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Slices start at max(1000, 4 × need) rows (at most 100,000) and double
// after each: a read of rows [offset, offset + n) reads the stored rows
// from the first, so slices of one size would cost the square of the rows;
// doubling keeps a read to the end within twice one whole read.
constexpr uint64_t kFirstSlice = 1000;
constexpr uint64_t kLargestFirstSlice = 100000;

// The names the WHERE reads, all of them the table's own; none when one is
// not (the general road reports it) or cannot be seen.
std::optional<std::vector<std::string>> where_columns(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  std::vector<std::string> names = sql::where_clause_columns(stmt);
  for (const auto& n : names)
    if (bound.column(n).kind == BoundColumn::Kind::unknown) return std::nullopt;
  names.push_back("_id");
  return names;
}

// The positions in `batch` where the WHERE is true (NULL is not).
Result<std::vector<int32_t>> matching_rows(const Batch& batch, const sql::SqlExpr& where,
                                           const std::filesystem::path& table_path, uint64_t wanted) {
  ZARN_ASSIGN_OR_RETURN(auto values, evaluate_select_expr(batch, where, table_path));
  std::vector<int32_t> rows;
  auto* mask = dynamic_cast<const arrow::BooleanArray*>(values.get());
  if (!mask) {
    // A WHERE of another type is the general road's to judge.
    return invalid_input("WHERE is not a condition");
  }
  for (int64_t i = 0; i < mask->length() && rows.size() < wanted; ++i)
    if (mask->IsValid(i) && mask->Value(i)) rows.push_back(static_cast<int32_t>(i));
  return rows;
}

int64_t id_at(const arrow::Array& ids, int64_t row) { return static_cast<const arrow::Int64Array&>(ids).Value(row); }

// `rows` laid out as `shape` (the general road's read of the same columns):
// its columns in that order and of those types (a text column read from the
// group codes comes as a dictionary).
FastPath<Batch> as_read_shape(const Batch& rows, const arrow::Schema& shape) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const auto& field : shape.fields()) {
    std::shared_ptr<arrow::Array> column = rows->GetColumnByName(field->name());
    if (!column) return not_applicable;
    if (!column->type()->Equals(*field->type())) {
      auto cast = arrow::compute::Cast(*column, field->type());
      if (!cast.ok()) return not_applicable;
      column = std::move(cast).ValueOrDie();
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(std::make_shared<arrow::Schema>(shape.fields()), rows->num_rows(),
                                  std::move(columns));
}

// Per entry of a text column's dictionary whether the WHERE holds for it,
// one entry more at the end for a NULL cell: each distinct text of a row
// group is judged once, its rows by their codes.
Result<std::vector<uint8_t>> passing_entries(const std::shared_ptr<arrow::Array>& dictionary, const std::string& name,
                                             const sql::SqlExpr& where, const std::filesystem::path& table_path) {
  ZARN_ASSIGN_OR_RETURN_ARROW(auto null_entry, arrow::MakeArrayOfNull(dictionary->type(), 1));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto values, arrow::Concatenate({dictionary, null_entry}));
  const auto batch =
      arrow::RecordBatch::Make(arrow::schema({arrow::field(name, values->type())}), values->length(), {values});
  ZARN_ASSIGN_OR_RETURN(std::vector<int32_t> passing,
                        matching_rows(batch, where, table_path, static_cast<uint64_t>(values->length())));
  std::vector<uint8_t> passes(static_cast<size_t>(values->length()), 0);
  for (int32_t e : passing) passes[static_cast<size_t>(e)] = 1;
  return passes;
}

// A WHERE that reads one text column whose group codes the table keeps for
// its file as it is (nothing pending, so code p is stored row p; rows the
// file marks deleted are passed over): the WHERE is judged once per distinct text, the first `need`
// rows are found in the codes and only they are read. The codes are used
// when kept, never built here: building them reads the whole column, which
// the slices may not need to. Not applicable otherwise.
FastPath<Batch> rows_found_by_codes(RouteInput& in, const sql::SqlExpr& where, const std::vector<std::string>& narrow,
                                    const std::optional<std::vector<std::string>>& wide, uint64_t need) {
  if (narrow.size() != 2 || narrow[0] == "_id") return not_applicable;
  const std::optional<std::string> column = plain_text_column(in.bound, narrow[0]);
  if (!column) return not_applicable;
  const std::optional<storage::GroupCodesEntry> entry = storage::stored_group_codes(in.table, *column);
  if (!entry) return not_applicable;
  // Rows deleted in the file keep their positions and codes: passed over
  // (no bits when none is).
  FastPath<std::shared_ptr<const std::vector<uint64_t>>> dead = storage::deleted_row_bits(in.table.file_object());
  if (!dead.ok()) return not_applicable;
  const std::vector<uint64_t>& deleted = *dead.value();
  if (!deleted.empty() && deleted.size() != (entry->codes->codes.size() + 63) / 64) return not_applicable;
  const storage::GroupCodes& codes = *entry->codes;
  arrow::StringBuilder texts;
  std::shared_ptr<arrow::Array> distinct;
  if (!texts.AppendValues(codes.values).ok() || !texts.Finish(&distinct).ok()) return not_applicable;
  // An error is the slices' to meet as they would. (The codes hold no NULL:
  // the entry judged for one is never read.)
  auto passing = passing_entries(distinct, *column, where, in.table_path);
  if (!passing.ok()) return not_applicable;
  const std::vector<uint8_t>& passes = passing.value();
  std::vector<uint64_t> positions;
  for (uint64_t p = 0; p < codes.codes.size() && positions.size() < need; ++p)
    if (passes[codes.codes[p]] && !storage::deleted_bit(deleted, p)) positions.push_back(p);
  ZARN_ASSIGN_OR_RETURN(Batch shape, storage::read_rows_to_arrow(in.table, wide, 0, 0));
  if (positions.empty()) return shape;
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::read_projected_to_arrow(in.table, positions, wide));
  if (static_cast<size_t>(rows->num_rows()) != positions.size()) return not_applicable;
  return as_read_shape(rows, *shape->schema());
}

template <typename Indices>
void rows_by_entry(const arrow::Array& indices, const std::vector<uint8_t>& passes, uint64_t wanted,
                   std::vector<int32_t>& rows) {
  const auto& codes = static_cast<const Indices&>(indices);
  const size_t null_entry = passes.size() - 1;
  for (int64_t i = 0; i < codes.length() && rows.size() < wanted; ++i) {
    const size_t entry = codes.IsNull(i) ? null_entry : static_cast<size_t>(codes.Value(i));
    if (entry < passes.size() && passes[entry]) rows.push_back(static_cast<int32_t>(i));
  }
}

// The rows of one row group's narrow read where the WHERE is true, at most
// `wanted`: over a dictionary text column named alone, judged by entry;
// otherwise over the texts.
Result<std::vector<int32_t>> group_matches(const Batch& batch, const sql::SqlExpr& where,
                                           const std::filesystem::path& table_path, uint64_t wanted) {
  const int id_column = batch->schema()->GetFieldIndex("_id");
  if (batch->num_columns() == 2 && id_column >= 0) {
    const int column = 1 - id_column;
    if (const auto* dict = dynamic_cast<const arrow::DictionaryArray*>(batch->column(column).get())) {
      ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> passes,
                            passing_entries(dict->dictionary(), batch->schema()->field(column)->name(), where,
                                            table_path));
      std::vector<int32_t> rows;
      const arrow::Array& indices = *dict->indices();
      switch (indices.type_id()) {
        case arrow::Type::INT8: rows_by_entry<arrow::Int8Array>(indices, passes, wanted, rows); break;
        case arrow::Type::INT16: rows_by_entry<arrow::Int16Array>(indices, passes, wanted, rows); break;
        case arrow::Type::INT32: rows_by_entry<arrow::Int32Array>(indices, passes, wanted, rows); break;
        case arrow::Type::INT64: rows_by_entry<arrow::Int64Array>(indices, passes, wanted, rows); break;
        default: return matching_rows(decode_dictionary_columns(batch), where, table_path, wanted);
      }
      return rows;
    }
  }
  return matching_rows(decode_dictionary_columns(batch), where, table_path, wanted);
}

// While every live row lies in the file: the narrow read walks the row
// groups once, in order, each read from the map (text as the group keeps
// it, a dictionary judged by entry), and stops at the row group where
// `need` rows have matched; the statement's columns are then read for those
// rows alone, by their positions. Not applicable otherwise.
FastPath<Batch> rows_found_by_row_groups(RouteInput& in, const sql::SqlExpr& where,
                                         const std::vector<std::string>& narrow,
                                         const std::optional<std::vector<std::string>>& wide, uint64_t need) {
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  storage::BatchScanRequest request;
  request.names = narrow;
  request.dictionary_text = true;
  ZARN_ASSIGN_OR_RETURN(std::optional<storage::BatchSource> source, storage::open_batch_scan(in.table, request));
  if (!source) return not_applicable;
  std::vector<uint64_t> positions, ids;
  uint64_t base = 0;  // live rows before the row group
  while (ids.size() < need) {
    ZARN_ASSIGN_OR_RETURN(std::optional<Batch> next, source->next());
    if (!next) break;
    const Batch& rows = *next;
    const int id_column = rows->schema()->GetFieldIndex("_id");
    if (id_column < 0 || rows->column(id_column)->type_id() != arrow::Type::INT64) return not_applicable;
    auto matched = group_matches(rows, where, in.table_path, need - ids.size());
    if (!matched.ok()) return not_applicable;  // the general road meets the error as it would
    const std::vector<int32_t>& hits = matched.value();
    if (!hits.empty()) {
      const uint64_t first = static_cast<uint64_t>(hits.front());
      const uint64_t span = static_cast<uint64_t>(hits.back()) - first + 1;
      std::optional<std::vector<uint64_t>> stored = storage::live_row_positions(in.table, base + first, span);
      if (!stored || stored->size() != span) return not_applicable;
      for (int32_t r : hits) {
        positions.push_back((*stored)[static_cast<uint64_t>(r) - first]);
        ids.push_back(static_cast<uint64_t>(id_at(*rows->column(id_column), r)));
      }
    }
    base += static_cast<uint64_t>(rows->num_rows());
  }
  ZARN_ASSIGN_OR_RETURN(Batch shape, storage::read_rows_to_arrow(in.table, wide, 0, 0));
  if (positions.empty()) return shape;
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::read_projected_to_arrow(in.table, positions, wide));
  if (static_cast<size_t>(rows->num_rows()) != positions.size()) return not_applicable;
  // Both reads must have seen the same rows.
  const int id_column = rows->schema()->GetFieldIndex("_id");
  if (id_column < 0 || rows->column(id_column)->type_id() != arrow::Type::INT64) return not_applicable;
  for (size_t i = 0; i < ids.size(); ++i)
    if (static_cast<uint64_t>(id_at(*rows->column(id_column), static_cast<int64_t>(i))) != ids[i])
      return not_applicable;
  return as_read_shape(rows, *shape->schema());
}

// The matches found over doubling slices of the narrow read, the
// statement's columns read for the slices that hold some. With
// `first_only`, not applicable once the first slice falls short of `need`
// matches with rows left past it.
FastPath<Batch> rows_found_by_slices(RouteInput& in, const sql::SqlExpr& where,
                                     const std::optional<std::vector<std::string>>& narrow,
                                     const std::optional<std::vector<std::string>>& wide, uint64_t need,
                                     bool first_only) {
  std::vector<Batch> kept;
  uint64_t found = 0, offset = 0;
  uint64_t slice = need >= kLargestFirstSlice / 4 ? kLargestFirstSlice : std::max(kFirstSlice, 4 * need);
  while (found < need) {
    ZARN_ASSIGN_OR_RETURN(Batch rows, storage::read_rows_to_arrow(in.table, narrow, offset, slice));
    if (rows->num_rows() == 0) break;
    auto matched = matching_rows(rows, where, in.table_path, need - found);
    if (!matched.ok()) return not_applicable;
    const std::vector<int32_t>& hits = matched.value();
    if (!hits.empty()) {
      ZARN_ASSIGN_OR_RETURN(Batch full, storage::read_rows_to_arrow(in.table, wide, offset, rows->num_rows()));
      const int id_column = full->schema()->GetFieldIndex("_id");
      const int narrow_id = rows->schema()->GetFieldIndex("_id");
      if (full->num_rows() != rows->num_rows() || id_column < 0 || narrow_id < 0) return not_applicable;
      // The two reads must see the same rows; a change between them leaves
      // the statement to the general road.
      for (int32_t r : hits)
        if (id_at(*full->column(id_column), r) != id_at(*rows->column(narrow_id), r)) return not_applicable;
      arrow::Int32Builder take;
      if (!take.AppendValues(hits).ok()) return not_applicable;
      auto indices = take.Finish();
      if (!indices.ok()) return not_applicable;
      auto taken = arrow::compute::Take(full, *indices);
      if (!taken.ok()) return not_applicable;
      kept.push_back(taken->record_batch());
      found += hits.size();
    }
    offset += static_cast<uint64_t>(rows->num_rows());
    if (static_cast<uint64_t>(rows->num_rows()) < slice) break;
    if (first_only && found < need) return not_applicable;
    slice = slice > UINT64_MAX / 2 ? UINT64_MAX : slice * 2;
  }
  Batch out;
  if (kept.empty()) {
    ZARN_ASSIGN_OR_RETURN(out, storage::read_rows_to_arrow(in.table, wide, 0, 0));
  } else if (kept.size() == 1) {
    out = kept.front();
  } else {
    auto joined = arrow::ConcatenateRecordBatches(kept);
    if (!joined.ok()) return not_applicable;
    out = *joined;
  }
  return out;
}

}  // namespace

FastPath<RouteAnswer> late_materialized_where_read(RouteInput& in) {
  const std::optional<uint64_t> need = scan_row_budget(in.stmt);
  if (!need || !in.stmt.where_clause || in.stmt.distinct || in.stmt.distinct_on || !in.stmt.joins.empty())
    return not_applicable;
  const sql::SqlExpr& where = *in.stmt.where_clause;
  if (contains_subquery(where) || !cannot_fail_per_row(where) || !route_family_enabled("late")) return not_applicable;
  const std::optional<std::vector<std::string>> narrow = where_columns(in.bound, in.stmt);
  if (!narrow) return not_applicable;
  // With ids deleted but not yet folded a read cannot stop at its slice's
  // end: each slice would read the whole table.
  if (!in.table.file_object().read_delta_store()->deleted().empty()) return not_applicable;
  // The columns the general road reads for this statement.
  const std::optional<std::vector<std::string>> wide = statement_columns(in.stmt);
  FastPath<Batch> coded = rows_found_by_codes(in, where, *narrow, wide, *need);
  if (coded.is_error()) return std::move(coded).without_value<RouteAnswer>();
  if (coded.ok()) {
    in.stmt.where_clause.reset();
    return RouteAnswer::source_batch(std::move(coded).value());
  }
  // Matches met early are found in the first slice, a head read of the
  // first row group; only past it are whole row groups walked.
  FastPath<Batch> grouped = rows_found_by_slices(in, where, narrow, wide, *need, true);
  if (!grouped.applicable()) grouped = rows_found_by_row_groups(in, where, *narrow, wide, *need);
  if (grouped.is_error()) return std::move(grouped).without_value<RouteAnswer>();
  if (grouped.ok()) {
    in.stmt.where_clause.reset();
    return RouteAnswer::source_batch(std::move(grouped).value());
  }

  FastPath<Batch> sliced = rows_found_by_slices(in, where, narrow, wide, *need, false);
  if (!sliced.ok()) return std::move(sliced).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(sliced).value());
}

}  // namespace zarn::query
