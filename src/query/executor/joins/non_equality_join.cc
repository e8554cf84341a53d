/*
 * Evaluates the ON condition over the product of left-row blocks with the whole right input and
 * gathers the pairs that pass. Rows are numbered in hidden id columns before the loop, so the ids
 * inside the kept pairs tell afterwards which rows of an outer join's kept side found no partner.
 * Those rows can be listed only once every block is done, because a right row may match in a later
 * block. The id columns are dropped as the last step.
 */
#include "query/executor/joins/non_equality_join.h"

#include <arrow/api.h>

#include <algorithm>
#include <unordered_set>

#include "common/tasks/cancel.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/select/expressions.h"

namespace zarn::query::joins {

namespace {

constexpr const char* kRowId = "__zarn_left_row_id";
constexpr const char* kRightRowId = "__zarn_right_row_id";
// Pairs evaluated at once: enough to keep the evaluator busy, small enough
// to hold.
constexpr int64_t kPairsPerBlock = 1 << 20;

// The rows of one input that no kept pair holds, laid out as joined rows:
// the input's columns at [first, first + side->num_columns()) of `schema`,
// NULL in every other column.
Result<BatchPtr> unmatched_rows(const BatchPtr& result, const BatchPtr& side, const char* id_name, int first,
                                const std::shared_ptr<arrow::Schema>& schema) {
  auto ids = result->GetColumnByName(id_name);
  if (!ids || ids->type_id() != arrow::Type::UINT64) return invalid_data("Outer range join lost its row identifier");
  // The ids serve as indices into this array, so they must be the 0-based row positions of `side`.
  // With 4 rows and ids 0, 2, 2 in the result, rows 1 and 3 remain; duplicates do no harm.
  std::vector<uint8_t> matched(static_cast<size_t>(side->num_rows()), 0);
  const auto& typed = static_cast<const arrow::UInt64Array&>(*ids);
  for (int64_t i = 0; i < typed.length(); ++i)
    if (typed.IsValid(i) && typed.Value(i) < matched.size()) matched[typed.Value(i)] = 1;
  std::vector<uint32_t> unmatched;
  for (size_t i = 0; i < matched.size(); ++i)
    if (!matched[i]) unmatched.push_back(static_cast<uint32_t>(i));
  const auto rows = static_cast<int64_t>(unmatched.size());
  arrow::ArrayVector columns;
  for (int i = 0; i < schema->num_fields(); ++i) {
    if (i >= first && i < first + side->num_columns()) {
      ZARN_ASSIGN_OR_RETURN(auto c, take_rows(side->column(i - first), unmatched));
      columns.push_back(std::move(c));
    } else {
      ZARN_ASSIGN_OR_RETURN(auto c, null_column(schema->field(i)->type(), rows));
      columns.push_back(std::move(c));
    }
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

}  // namespace

Result<BatchPtr> non_equality_join(const BatchPtr& left, const BatchPtr& right, const sql::SqlExpr& on,
                                   sql::JoinType type, const std::optional<std::string>& qualifier,
                                   const std::filesystem::path& table_path, AggregationBudget* budget) {
  using sql::JoinType;
  if (type != JoinType::Inner && type != JoinType::Left && type != JoinType::Right && type != JoinType::Full)
    return unsupported("Non-equality joins support INNER, LEFT, RIGHT and FULL JOIN");
  const bool keep_left = type == JoinType::Left || type == JoinType::Full;
  const bool keep_right = type == JoinType::Right || type == JoinType::Full;
  // The left id is added for every join type, before the right names are settled against this
  // schema; the right id is needed only when right rows are kept.
  ZARN_ASSIGN_OR_RETURN(auto lx, append_row_id_column(left, kRowId));
  ZARN_ASSIGN_OR_RETURN(auto rq, qualify_right_columns(*right, *lx->schema(), "", qualifier, std::nullopt));
  if (keep_right) {
    ZARN_ASSIGN_OR_RETURN(rq, append_row_id_column(rq, kRightRowId));
  }
  // At least 1, so that an empty right input does not divide by zero below.
  const int64_t rrows = std::max<int64_t>(right->num_rows(), 1);
  // 1000 right rows give blocks of 1048 left rows. Beyond 1048576 right rows the quotient is 0 and
  // the block is one left row, whose product then exceeds the target.
  const int64_t block = std::max<int64_t>(1, kPairsPerBlock / rrows);
  const uint64_t pair_bytes = bytes_per_row(*lx) + bytes_per_row(*rq) + 8;
  std::vector<BatchPtr> kept;
  std::shared_ptr<arrow::Schema> schema;
  // Runs once even for an empty left input: the zero-row product supplies the schema that the
  // concatenation and the padding of right rows need.
  for (int64_t start = 0; start < lx->num_rows() || (start == 0 && !schema); start += block) {
    ZARN_TRY(check_cancelled());
    auto piece = lx->Slice(start, std::min(block, std::max<int64_t>(lx->num_rows() - start, 0)));
    const uint64_t product_bytes =
        static_cast<uint64_t>(piece->num_rows()) * static_cast<uint64_t>(right->num_rows()) * pair_bytes;
    // Charged before the product is built, so a block too large for the budget fails without being
    // allocated. The cross join gets no budget of its own, which would count the same pairs twice.
    if (budget) ZARN_TRY(budget->charge(product_bytes, "the join's candidate pairs", "add an equality join key"));
    auto product = cross_join(piece, rq, nullptr);
    if (!product.ok()) {
      if (budget) budget->release(product_bytes);
      return std::move(product).error();
    }
    auto matched = filter_by_predicate(*product, on, table_path);
    // Given back before the filter's result is checked, so the error path releases it too.
    if (budget) budget->release(product_bytes);
    if (!matched.ok()) return std::move(matched).error();
    schema = (*matched)->schema();
    // Kept pairs add up across blocks, and this charge is still held when the function returns.
    if (budget && (*matched)->num_rows() > 0)
      ZARN_TRY(budget->charge(static_cast<uint64_t>((*matched)->num_rows()) * pair_bytes, "the join's rows",
                              "add an equality join key"));
    kept.push_back(std::move(*matched));
    if (lx->num_rows() == 0) break;
  }
  ZARN_ASSIGN_OR_RETURN(auto result, concat_batches(schema, kept));
  if (keep_left || keep_right) {
    // The kept input's rows that found no partner, padded with NULLs.
    auto nullable = nullable_schema(*result->schema());
    std::vector<BatchPtr> parts{arrow::RecordBatch::Make(nullable, result->num_rows(), result->columns())};
    if (keep_left) {
      // `result` still holds only the matched pairs here and in the next call; it is replaced
      // after both. The right columns start after all of the left ones, the left id included.
      ZARN_ASSIGN_OR_RETURN(auto extra, unmatched_rows(result, lx, kRowId, 0, nullable));
      parts.push_back(std::move(extra));
    }
    if (keep_right) {
      ZARN_ASSIGN_OR_RETURN(auto extra, unmatched_rows(result, rq, kRightRowId, lx->num_columns(), nullable));
      parts.push_back(std::move(extra));
    }
    ZARN_ASSIGN_OR_RETURN(result, concat_batches(nullable, parts));
  }
  return drop_named_columns(result, {kRowId, kRightRowId});
}

}  // namespace zarn::query::joins
