#include "storage/groups/ratio_group_fold.h"

#include "common/tasks/cancel.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/groups/group_column_values.h"
#include "storage/groups/group_codes_tasks.h"

namespace zarn::storage {

namespace {

// One group's rows [0, rows) of plain 8-byte values, NULLs and deleted rows
// passed over.
template <class Value, class Add>
void fold_group(const GroupColumnValues& values, const GroupBody& body, bool deletions, const uint16_t* codes,
                int64_t* present, Add add) {
  const bool nulls = !values.nulls.empty();
  for (uint64_t r = 0; r < body.rows; ++r) {
    if ((nulls && bit_at(values.nulls, r)) || (deletions && body.is_deleted(r))) continue;
    const uint16_t c = codes[r];
    add(c, load_le<Value>(values.values + 8 * r));
    ++present[c];
  }
}

}  // namespace

FastPath<RatioSums> fold_ratio_groups(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                      std::string_view column, RatioDivisor divisor) {
  if (code_count == 0 || code_count > 65536) return not_applicable;
  if (divisor.integer ? divisor.int_value == 0 || divisor.int_value == -1 : divisor.float_value == 0.0)
    return not_applicable;
  FastPath<FileColumn> found = file_column(
      t, column, [](StorageTypeCode c) { return c == type_code::kInt64 || c == type_code::kFloat64; });
  if (!found.ok()) return std::move(found).without_value<RatioSums>();
  const SharedFooter& footer = found.value().footer;
  const size_t position = found.value().position;
  if (codes.codes.size() != stored_row_count(*footer)) return not_applicable;
  const bool floats = found.value().code == type_code::kFloat64;

  RatioSums out;
  out.integer_quotients = !floats && divisor.integer;
  out.present.assign(code_count, 0);
  if (out.integer_quotients) out.int_sums.assign(code_count, 0);
  else out.float_sums.assign(code_count, 0.0);
  const double d = divisor.integer ? static_cast<double>(divisor.int_value) : divisor.float_value;
  // A code past the record's values would index past the sums.
  for (uint16_t c : codes.codes)
    if (c >= code_count) return not_applicable;

  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for ratio GROUP BY"));
  for (const GroupTask& task : group_tasks(*footer)) {
    ZARN_TRY(check_cancelled());
    const RowGroupMeta& g = footer->row_groups[task.group];
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped.bytes(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    if (body.rows != g.row_count) return invalid_data("ratio fold: row group body holds {} of {} rows", body.rows, g.row_count);
    ZARN_ASSIGN_OR_RETURN(GroupColumnValues values, decode_group_column(body, *footer, task.group, position, floats));
    if (!values.present) continue;  // written before the column existed: NULL
    if (!values.values) return not_applicable;
    const uint16_t* group_codes = codes.codes.data() + task.first_position;
    const bool deletions = g.deleted_count != 0;
    if (out.integer_quotients) {
      const int64_t n = divisor.int_value;
      fold_group<int64_t>(values, body, deletions, group_codes, out.present.data(),
                          [&](uint16_t c, int64_t v) { out.int_sums[c] += v / n; });
    } else if (floats) {
      fold_group<double>(values, body, deletions, group_codes, out.present.data(),
                         [&](uint16_t c, double v) { out.float_sums[c] += v / d; });
    } else {
      fold_group<int64_t>(values, body, deletions, group_codes, out.present.data(),
                          [&](uint16_t c, int64_t v) { out.float_sums[c] += static_cast<double>(v) / d; });
    }
  }
  return out;
}

}  // namespace zarn::storage
