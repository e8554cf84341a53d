/*
 * Appends rows of either form to the pending-row log through one template, marking the table dirty
 * after a large append.
 */
#include "storage/table/table_row_log.h"

namespace zarn::storage {

namespace {

template <class Row>
Result<std::vector<uint64_t>> append_and_flag(TableStorage& storage, std::span<const Row> rows) {
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, append_rows_to_log(storage.file_object(), rows));
  // Reached only once the append has succeeded; a failed one returns its error with the flag
  // untouched.
  if (append_calls_for_save(storage.file_object().path(), ids.size())) storage.mark_dirty();
  return ids;
}

}  // namespace

Result<std::vector<uint64_t>> append_delta_rows(TableStorage& storage, std::span<const ValueRow> rows) {
  return append_and_flag(storage, rows);
}

Result<std::vector<uint64_t>> append_delta_rows(TableStorage& storage, std::span<const FieldRow> rows) {
  return append_and_flag(storage, rows);
}

}  // namespace zarn::storage
