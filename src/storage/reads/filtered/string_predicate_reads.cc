/*
 * Answers an equality test on a string column with the matching rows, without offset or limit, and
 * separately cuts a batch down to named columns. The read resolves the column name, checks its
 * type, then hands a scan of the stored rows to the candidate read, and turns to the merged read
 * when that is not applicable. It shapes its rows through the filter output, not through the batch
 * projection here.
 */
#include "storage/reads/filtered/string_predicate_reads.h"

#include <arrow/api.h>

#include "common/arrow_support.h"
#include "storage/file/read/filtered_reads.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/reads/filtered/predicate_reads.h"

namespace zarn::storage {

namespace {

bool is_string_column(const TableStorage& storage, const std::string& column) {
  // A missing column gives an empty optional, which equals no type, so it counts as not a string.
  return storage.has_column(column) == DataType::String;
}

}  // namespace

Result<BatchPtr> project_batch_columns(BatchPtr batch, const ColumnNames& projection) {
  if (!projection) return batch;
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const std::string& name : *projection) {
    const int at = batch->schema()->GetFieldIndex(name);
    // Arrow gives -1 for a name that is absent or occurs twice in the batch; either is skipped, so
    // projecting x, y from a batch of _id, y yields y alone.
    if (at < 0) continue;
    fields.push_back(batch->schema()->field(at));
    arrays.push_back(batch->column(at));
  }
  // An empty projection list ends here too, unlike no projection, which returns the batch whole.
  if (fields.empty()) return invalid_data("none of the projected columns is in the batch");
  BatchPtr out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(arrays));
  ZARN_TRY_ARROW(out->Validate());
  return out;
}

Result<BatchPtr> read_string_predicate_to_arrow(TableStorage& storage, const ColumnNames& projection,
                                                std::string_view column_text, std::string_view value) {
  ZARN_ASSIGN_OR_RETURN(const std::string column, filter_column(storage, column_text));
  if (!is_string_column(storage, column)) return invalid_input("column '{}' is not a string column", column);
  const ScanFilter filter(ScanFilter::Compare{column, ScanOperator::Eq, ScanValue::from_string(std::string(value))});
  const FilterOutput output = filter_output(storage, projection);

  // The mapped equality scan, or else the file's string filter, names the
  // stored rows holding the value; pending rows and updates are added.
  auto scan_stored = [&]() -> FastPath<std::vector<uint64_t>> {
    FastPath<std::vector<uint64_t>> mapped = mmap_string_eq_scan(storage.file_object(), column, value, std::nullopt);
    if (mapped.applicable()) return mapped;
    // No columns are requested because just the row positions are used.
    auto matched = dict_string_filter_to_batch(storage.file_object(), std::vector<std::string>{}, column, value);
    if (!matched.ok()) return std::move(matched).error();
    return std::move(matched->rows);
  };
  FastPath<BatchPtr> answer = read_filter_candidates(storage, filter, scan_stored, output);
  if (!answer.applicable()) answer = merged_filtered_read(storage, filter, output, column);
  if (answer.is_error()) return std::move(answer).error();
  // The result type cannot say "not applicable", so that outcome of both roads becomes an error.
  if (!answer.ok()) return invalid_input("column '{}' is not a string column", column);
  return std::move(answer).value();
}

}  // namespace zarn::storage
