/*
 * Answers, before a write, whether its rows satisfy the constraints in the table's schema, and
 * whether rows about to be removed are still referenced from elsewhere. CHECK conditions run
 * through the query evaluator, so the proposed rows are first turned into an Arrow batch held in
 * memory. Foreign keys are compared value by value in both directions, against a column read in
 * full from the other table. The two delete-side functions share one search through the schemas of
 * the sibling tables. Nothing here writes; a violation comes back as an error status that the
 * caller must act on before storing or deleting.
 */
#include "query/executor/dml/row_checks.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <unordered_set>

#include "common/memory.h"
#include "query/executor/core/table_names.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/expressions/evaluator.h"
#include "query/sql_parser/parser.h"
#include "storage/api/change_marks.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using data::Value;
using data::ValueKind;

// A null pointer stands for a row that has no entry for the column and is appended as NULL, just
// like a stored null, so the array keeps one slot per row and row numbers stay aligned across
// columns.
template <class Builder, class Get>
Result<std::shared_ptr<arrow::Array>> build(Builder builder, const std::vector<const Value*>& cells, Get get) {
  for (const Value* v : cells) {
    arrow::Status st = (!v || v->is_null()) ? builder.AppendNull() : builder.Append(get(*v));
    if (!st.ok()) return invalid_data("{}", st.ToString());
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// One column's cells as the evaluator reads them: numbers, booleans, text,
// dates and timestamps in their own types, anything else as its debug text.
Result<std::shared_ptr<arrow::Array>> array_of(const std::vector<const Value*>& cells, storage::StorageTypeCode code) {
  // A column of NULLs still compares as its own type.
  ValueKind kind = ValueKind::String;
  // The declared type only matters when no cell holds a value; types outside these cases start as
  // String.
  switch (storage::data_type_of_code(code)) {
    case storage::DataType::Bool: kind = ValueKind::Bool; break;
    case storage::DataType::Int64: kind = ValueKind::Int64; break;
    case storage::DataType::Float64: kind = ValueKind::Float64; break;
    case storage::DataType::Date: kind = ValueKind::Date; break;
    case storage::DataType::Timestamp: kind = ValueKind::Timestamp; break;
    default: break;
  }
  // The last non-null value's own kind replaces the declared one, because the getter chosen below
  // must suit the values actually held.
  for (const Value* v : cells)
    if (v && !v->is_null()) kind = v->kind();
  auto* pool = memory::arrow_pool();
  // ValueKind::Null serves as the mark for mixed kinds, since no non-null cell can have it. With
  // cells 1 and 2.5 the loop above settles on Float64, the integer 1 differs, and the whole column
  // falls to the default case below as debug text.
  for (const Value* v : cells)
    if (v && !v->is_null() && v->kind() != kind) kind = ValueKind::Null;
  switch (kind) {
    case ValueKind::Int64: return build(arrow::Int64Builder(pool), cells, [](const Value& v) { return v.as_int64(); });
    case ValueKind::Float64:
      return build(arrow::DoubleBuilder(pool), cells, [](const Value& v) { return v.as_float64(); });
    case ValueKind::Bool: return build(arrow::BooleanBuilder(pool), cells, [](const Value& v) { return v.as_bool(); });
    case ValueKind::Date: return build(arrow::Date32Builder(pool), cells, [](const Value& v) { return v.as_date(); });
    case ValueKind::Timestamp:
      return build(arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO), pool), cells,
                   [](const Value& v) { return v.as_timestamp(); });
    case ValueKind::String:
      return build(arrow::StringBuilder(pool), cells, [](const Value& v) { return v.as_string(); });
    default:
      return build(arrow::StringBuilder(pool), cells, [](const Value& v) { return v.debug(); });
  }
}

// Builds one array per schema column, in schema order. Each field takes the type of its finished
// array rather than the declared one, so that the batch's schema agrees with its data. The cells
// are pointers into `rows`, used only while the array is built.
Result<std::shared_ptr<arrow::RecordBatch>> rows_batch(const storage::TableSchema& schema,
                                                       const std::vector<storage::ValueRow>& rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, code] : schema.columns) {
    std::vector<const Value*> cells;
    for (const auto& row : rows) {
      auto it = row.find(name);
      cells.push_back(it == row.end() ? nullptr : &it->second);
    }
    ZARN_ASSIGN_OR_RETURN(auto array, array_of(cells, code));
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), int64_t(rows.size()), arrays);
}

// The values of one column of a table, nulls left out.
Result<std::vector<Value>> column_values(const fs::path& path, const std::string& column) {
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
  std::vector<Value> out;
  // A column the table lacks gives an empty list, not an error: an insert check then finds no
  // match for any non-null value, and a delete check finds no reference.
  if (!table->file_object().read_schema()->column_index(column)) return out;
  ZARN_ASSIGN_OR_RETURN(auto batch, storage::read_rows_to_arrow(*table, std::vector<std::string>{column}, 0,
                                                                std::nullopt));
  auto array = batch->GetColumnByName(column);
  if (!array) return out;
  for (int64_t r = 0; r < array->length(); ++r)
    if (!array->IsNull(r)) out.push_back(cell_value(*array, r));
  return out;
}

// Tries the table itself first and the listing second. A memory table is never looked up in the
// listing, and a listing that fails counts as the table being unknown.
bool table_known(const fs::path& path) {
  if (storage::table_present(path)) return true;
  if (storage::is_memory_table_path(path)) return false;
  auto listed = storage::table_listed(path);
  return listed.ok() && *listed;
}

}  // namespace

Status check_rows(const storage::TableSchema& schema, const std::vector<storage::ValueRow>& rows) {
  std::shared_ptr<arrow::RecordBatch> batch;
  for (size_t col = 0; col < schema.columns.size(); ++col) {
    const auto& check = schema.column_meta[col].check;
    if (!check || rows.empty()) continue;
    // The condition is stored as text, so it is wrapped in a SELECT to reach the parser; only the
    // resulting WHERE expression is used and the statement itself is never run.
    auto parsed = sql::parse_statement("SELECT 1 FROM _dummy WHERE " + *check);
    const sql::SelectStatement* select = parsed.ok() ? parsed->as<sql::SelectStatement>() : nullptr;
    if (!select || !select->where_clause)
      return invalid_input("CHECK constraint of column '{}' is not a valid condition: {}", schema.columns[col].first,
                           *check);
    // Built at the first CHECK and shared by the later ones, so a table without any pays nothing
    // for the conversion.
    if (!batch) {
      ZARN_ASSIGN_OR_RETURN(batch, rows_batch(schema, rows));
    }
    ZARN_ASSIGN_OR_RETURN(auto passed, evaluate_predicate(*batch, *select->where_clause));
    // Only a definite false refuses the rows. For CHECK x > 0 over 5, NULL, -1 the results are
    // true, null, false, and the error names row 3, counted from 1.
    for (int64_t r = 0; r < passed->length(); ++r)
      if (!passed->IsNull(r) && !passed->Value(r))
        return invalid_input("CHECK constraint violated: {} (column '{}', row {})", *check,
                             schema.columns[col].first, r + 1);
  }
  return ok_status();
}

// Reads the referenced column once per foreign key, then scans that list for each row, so the cost
// grows with the rows written times the values present.
Status check_foreign_keys(const fs::path& table_path, const storage::TableSchema& schema,
                          const std::vector<storage::ValueRow>& rows) {
  for (size_t col = 0; col < schema.columns.size(); ++col) {
    const auto& fk = schema.column_meta[col].foreign_key;
    if (!fk || rows.empty()) continue;
    const std::string& column = schema.columns[col].first;
    // The referenced name is resolved in the directory of the table being written, which keeps the
    // lookup within the same database.
    ZARN_ASSIGN_OR_RETURN(fs::path ref, resolve_checked_table_path(fk->table, table_path.parent_path(), {}));
    if (!table_known(ref)) return not_found("FOREIGN KEY: referenced table '{}' does not exist", fk->table);
    ZARN_ASSIGN_OR_RETURN(std::vector<Value> present, column_values(ref, fk->column));
    for (size_t r = 0; r < rows.size(); ++r) {
      auto it = rows[r].find(column);
      // A missing or null value references nothing and passes without a lookup.
      if (it == rows[r].end() || it->second.is_null()) continue;
      bool found = false;
      for (const Value& v : present) found = found || v == it->second;
      if (!found)
        return invalid_input("FOREIGN KEY constraint violated: value in column '{}' not found in {}.{} (row {})",
                             column, fk->table, fk->column, r + 1);
    }
  }
  return ok_status();
}

namespace {

// A column of another table whose FOREIGN KEY names this table.
struct Reference {
  fs::path table;
  std::string column;
  // Its `column` is the referenced column in this table, while `column` above is the referencing
  // one in the other table.
  storage::ForeignKey key;
};

// The columns of the other tables of the database whose FOREIGN KEY names
// the table; tables that do not open are passed over.
Result<std::vector<Reference>> references_to(const fs::path& table_path) {
  ZARN_ASSIGN_OR_RETURN(auto others, storage::sibling_tables(table_path));
  std::vector<Reference> out;
  for (const fs::path& other : others) {
    auto opened = storage::open_table_for_read(other);
    if (!opened.ok()) continue;
    const storage::TableSchema schema = *(*opened)->file_object().read_schema();
    for (size_t col = 0; col < schema.columns.size(); ++col) {
      const auto& fk = schema.column_meta[col].foreign_key;
      if (!fk) continue;
      auto target = resolve_checked_table_path(fk->table, other.parent_path(), {});
      // Paths are compared as written, so `table_path` must have the form that
      // resolve_checked_table_path yields. A foreign key whose table name does not resolve is
      // passed over.
      if (target.ok() && *target == table_path) out.push_back(Reference{other, schema.columns[col].first, *fk});
    }
  }
  return out;
}

}  // namespace

// Must run while the rows are still in the table, because their key values are read from it by id.
// With no ids it returns before opening any other table.
Status check_not_referenced(storage::TableStorage& table, const fs::path& table_path, const std::string& table_name,
                            const std::vector<uint64_t>& removed_ids) {
  if (removed_ids.empty()) return ok_status();
  ZARN_ASSIGN_OR_RETURN(std::vector<Reference> references, references_to(table_path));
  std::shared_ptr<arrow::RecordBatch> own;  // read once, when something references the table
  // A set, because every row of the table is tested for membership below.
  const std::unordered_set<uint64_t> removed(removed_ids.begin(), removed_ids.end());
  for (const Reference& ref : references) {
    if (!own) {
      ZARN_ASSIGN_OR_RETURN(own, storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt));
    }
    auto ids = own->GetColumnByName("_id");
    auto keys = own->GetColumnByName(ref.key.column);
    if (!ids || !keys) continue;
    ZARN_ASSIGN_OR_RETURN(std::vector<Value> referencing, column_values(ref.table, ref.column));
    for (int64_t r = 0; r < own->num_rows(); ++r) {
      // Only removed rows with a non-null key matter. If id 2 with key 'b' is removed and another
      // table holds 'b', the delete is refused, even when a row that stays has the same key.
      if (keys->IsNull(r) || !removed.count(uint64_t(cell_value(*ids, r).as_int64()))) continue;
      const Value key = cell_value(*keys, r);
      for (const Value& v : referencing)
        if (v == key)
          return invalid_input("FOREIGN KEY constraint violated: cannot delete from '{}' \u2014 value referenced by "
                               "'{}.{}'",
                               table_name, ref.table.stem().string(), ref.column);
    }
  }
  return ok_status();
}

// Looks at schemas only and reads no rows, so it answers true even if the referencing table is
// empty. delete_range_in_file uses it to leave such tables to the road that checks rows by id.
Result<bool> referenced_by_other_tables(const fs::path& table_path) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Reference> references, references_to(table_path));
  return !references.empty();
}

}  // namespace zarn::query
