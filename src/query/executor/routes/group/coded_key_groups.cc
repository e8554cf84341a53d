/*
 * Turns the stored group codes of one key column into the groups of a GROUP BY and hands them to
 * the general aggregation's last steps. coded_key fetches the codes through file_codes, has the
 * live rows counted per code, and counted_key keeps the codes that occur as slots, ordered by
 * first live row. key_values and counts_in_slot_order then build columns by walking those same
 * slots, so entry i of every column belongs to the same group. finish_coded_groups joins the
 * columns into one batch, which relies on that shared order.
 */
#include "query/executor/routes/group/coded_key_groups.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/tasks/parallel.h"
#include "kernels/group_kernels.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/aggregation/group_reads.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/table_names.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// group_by_exprs may be empty or hold a null first entry; both mean the key is a bare column name.
bool one_plain_group_key(const sql::SelectStatement& stmt) {
  return !stmt.where_clause && stmt.joins.empty() && !stmt.distinct && !stmt.distinct_on && !has_window_items(stmt) &&
         stmt.group_by.size() == 1 && (stmt.group_by_exprs.empty() || !stmt.group_by_exprs[0]);
}

// The hidden call names count as readable because finish_coded_groups names the aggregate columns
// by them.
bool reads_key_and_calls(const sql::SelectStatement& stmt, const AggregationPlan& plan, const std::string& key) {
  GroupReadable readable{{key}};
  for (const auto& call : plan.calls.calls()) readable.names.insert(call.hidden);
  return reads_keys_and_aggregates(stmt, plan, readable);
}

FastPath<std::shared_ptr<const storage::GroupCodes>> file_codes(storage::TableStorage& table,
                                                               const std::string& column,
                                                               storage::GroupKeyKind kind) {
  // Codes count every stored row, deleted ones included; they are the
  // table's rows only while none lies outside the file.
  if (!storage::table_rows_in_file(table)) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(storage::SharedFooter footer, storage::load_footer_cached(table.file_object()));
  if (!footer) return not_applicable;
  const uint64_t rows = storage::stored_row_count(*footer);
  auto c = storage::cached_file_group_codes(table, column, kind);
  if (!c.ok()) return c;
  const auto& got = c.value();
  // The codes must describe exactly the rows the footer reports; the array may be longer than
  // that, but a shorter one would be read past its end.
  if (!got || got->row_count != rows || got->codes.size() < rows) return not_applicable;
  // Only the list that matches the kind is checked, so codes without a single entry for the asked
  // kind are declined.
  if ((kind == storage::GroupKeyKind::Text ? got->values.size() : got->numbers.size()) == 0) return not_applicable;
  return c;
}

bool is_null_code(const storage::GroupCodes& codes, uint16_t code) { return codes.null_code && *codes.null_code == code; }

size_t code_fold_slices(uint64_t rows, uint64_t least) {
  // The division rounds down, so slices never fall below the minimum unless there is just one.
  // With least = 100000 the minimum is 2^18 = 262144, and 1000000 rows give 3 slices if there are
  // at least 3 workers.
  const uint64_t per_slice = std::max<uint64_t>(uint64_t{1} << 18, least);
  return static_cast<size_t>(std::clamp<uint64_t>(rows / per_slice, 1, std::max<size_t>(1, parallel::concurrency())));
}

uint32_t code_count(const storage::GroupCodes& codes) {
  // Takes the longer of the two lists, so the caller need not say which kind of key the codes
  // hold.
  return static_cast<uint32_t>(std::max(codes.values.size(), codes.numbers.size()));
}

CodedKey counted_key(std::shared_ptr<const storage::GroupCodes> codes, storage::GroupKeyKind kind,
                     const storage::GroupCodeCounts& c) {
  CodedKey key;
  key.codes = std::move(codes);
  key.kind = kind;
  // Read through key.codes, since the parameter was moved from above.
  key.rows = key.codes->row_count;
  const uint32_t count = code_count(*key.codes);
  key.rows_per_code.assign(c.rows.begin(), c.rows.end());
  // A code whose rows are all deleted gets no slot and so forms no group.
  for (uint64_t s = 0; s < count && s < c.rows.size(); ++s)
    if (c.rows[s] != 0) key.slots.push_back(s);
  // With rows {3, 0, 2} and first positions 5 for code 0 and 1 for code 2, the slots {0, 2} become
  // {2, 0}.
  std::sort(key.slots.begin(), key.slots.end(),
            [&](uint64_t a, uint64_t b) { return c.first_position[a] < c.first_position[b]; });
  return key;
}

FastPath<CodedKey> coded_key(storage::TableStorage& table, const std::string& column, storage::GroupKeyKind kind) {
  auto codes = file_codes(table, column, kind);
  if (!codes.ok()) return std::move(codes).without_value<CodedKey>();
  std::shared_ptr<const storage::GroupCodes> got = std::move(codes).value();
  // Live rows per code and each code's first live row (rows deleted in the
  // file passed over).
  FastPath<storage::GroupCodeCounts> counted = storage::count_group_codes(table.file_object(), *got, code_count(*got));
  if (!counted.ok()) return std::move(counted).without_value<CodedKey>();
  return counted_key(std::move(got), kind, counted.value());
}

Result<ArrayPtr> key_values(const CodedKey& key) {
  const storage::GroupCodes& c = *key.codes;
  ArrayPtr out;
  arrow::Status st;
  if (key.kind == storage::GroupKeyKind::Text) {
    arrow::StringBuilder b;
    // The NULL code is tested first, so its entry in the list is never read as a value. The status
    // keeps the first failure, which is checked once after the loop.
    for (uint64_t s : key.slots) st &= is_null_code(c, uint16_t(s)) ? b.AppendNull() : b.Append(c.values[s]);
    st &= b.Finish(&out);
  } else {
    arrow::Int64Builder b;
    for (uint64_t s : key.slots) st &= is_null_code(c, uint16_t(s)) ? b.AppendNull() : b.Append(c.numbers[s]);
    st &= b.Finish(&out);
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Each slot must be a valid index into per_code; there is no bounds check here.
Result<ArrayPtr> counts_in_slot_order(const std::vector<int64_t>& per_code, const std::vector<uint64_t>& slots) {
  arrow::Int64Builder b;
  arrow::Status st = b.Reserve(int64_t(slots.size()));
  for (uint64_t s : slots) st &= b.Append(per_code[s]);
  ArrayPtr out;
  st &= b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

FastPath<RouteAnswer> finish_coded_groups(RouteInput& in, const sql::SelectStatement& stmt, const AggregationPlan& plan,
                                          ArrayPtr keys, std::vector<ArrayPtr> calls) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  // Taken before keys is moved into the arrays.
  const int64_t groups = keys->length();
  fields.push_back(arrow::field(std::string(strip_table_qualifier(trim_double_quotes(stmt.group_by[0]))),
                                keys->type(), true));
  arrays.push_back(std::move(keys));
  const auto& hidden = plan.calls.calls();
  // calls must follow the plan's order and hold no more entries than the plan has calls, because
  // names are matched by position.
  for (size_t i = 0; i < calls.size(); ++i) {
    fields.push_back(arrow::field(hidden[i].hidden, calls[i]->type(), true));
    arrays.push_back(std::move(calls[i]));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), groups, std::move(arrays));
  AggregationBudget budget = AggregationBudget::from_environment();
  auto answer = finish_aggregation(std::move(batch), plan, stmt, in.table_path, GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return RouteAnswer::finished(std::move(answer).value());
}

}  // namespace zarn::query
