#include "query/executor/joins/non_equality_join.h"

#include <arrow/api.h>

#include <algorithm>
#include <unordered_set>

#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/select/expressions.h"

namespace zarn::query::joins {

namespace {

constexpr const char* kRowId = "__zarn_left_row_id";
// Pairs evaluated at once: enough to keep the evaluator busy, small enough
// to hold.
constexpr int64_t kPairsPerBlock = 1 << 20;

}  // namespace

Result<BatchPtr> non_equality_join(const BatchPtr& left, const BatchPtr& right, const sql::SqlExpr& on,
                                   sql::JoinType type, const std::optional<std::string>& qualifier,
                                   const std::filesystem::path& table_path, AggregationBudget* budget) {
  if (type != sql::JoinType::Inner && type != sql::JoinType::Left)
    return unsupported("Non-equality joins currently support INNER JOIN and LEFT JOIN");
  ZARN_ASSIGN_OR_RETURN(auto lx, append_row_id_column(left, kRowId));
  ZARN_ASSIGN_OR_RETURN(auto rq, qualify_right_columns(*right, *lx->schema(), "", qualifier, std::nullopt));
  const int64_t rrows = std::max<int64_t>(right->num_rows(), 1);
  const int64_t block = std::max<int64_t>(1, kPairsPerBlock / rrows);
  const uint64_t pair_bytes = bytes_per_row(*lx) + bytes_per_row(*rq) + 8;
  std::vector<BatchPtr> kept;
  std::shared_ptr<arrow::Schema> schema;
  for (int64_t start = 0; start < lx->num_rows() || (start == 0 && !schema); start += block) {
    auto piece = lx->Slice(start, std::min(block, std::max<int64_t>(lx->num_rows() - start, 0)));
    const uint64_t product_bytes =
        static_cast<uint64_t>(piece->num_rows()) * static_cast<uint64_t>(right->num_rows()) * pair_bytes;
    if (budget) ZARN_TRY(budget->charge(product_bytes, "the join's candidate pairs", "add an equality join key"));
    auto product = cross_join(piece, rq, nullptr);
    if (!product.ok()) {
      if (budget) budget->release(product_bytes);
      return std::move(product).error();
    }
    auto matched = filter_by_predicate(*product, on, table_path);
    if (budget) budget->release(product_bytes);
    if (!matched.ok()) return std::move(matched).error();
    schema = (*matched)->schema();
    if (budget && (*matched)->num_rows() > 0)
      ZARN_TRY(budget->charge(static_cast<uint64_t>((*matched)->num_rows()) * pair_bytes, "the join's rows",
                              "add an equality join key"));
    kept.push_back(std::move(*matched));
    if (lx->num_rows() == 0) break;
  }
  ZARN_ASSIGN_OR_RETURN(auto result, concat_batches(schema, kept));
  if (type == sql::JoinType::Left) {
    auto ids = result->GetColumnByName(kRowId);
    if (!ids || ids->type_id() != arrow::Type::UINT64) return invalid_data("LEFT range join lost its row identifier");
    std::unordered_set<uint64_t> matched;
    const auto& typed = static_cast<const arrow::UInt64Array&>(*ids);
    for (int64_t i = 0; i < typed.length(); ++i)
      if (typed.IsValid(i)) matched.insert(typed.Value(i));
    std::vector<uint32_t> unmatched;
    for (int64_t i = 0; i < left->num_rows(); ++i)
      if (!matched.count(static_cast<uint64_t>(i))) unmatched.push_back(static_cast<uint32_t>(i));
    if (!unmatched.empty()) {
      auto nullable = nullable_schema(*result->schema());
      arrow::ArrayVector columns;
      for (int i = 0; i < lx->num_columns(); ++i) {
        ZARN_ASSIGN_OR_RETURN(auto c, take_rows(lx->column(i), unmatched));
        columns.push_back(std::move(c));
      }
      for (int i = lx->num_columns(); i < result->num_columns(); ++i) {
        ZARN_ASSIGN_OR_RETURN(auto c, null_column(result->schema()->field(i)->type(),
                                                  static_cast<int64_t>(unmatched.size())));
        columns.push_back(std::move(c));
      }
      auto extra = arrow::RecordBatch::Make(nullable, static_cast<int64_t>(unmatched.size()), columns);
      auto matched_part = arrow::RecordBatch::Make(nullable, result->num_rows(), result->columns());
      ZARN_ASSIGN_OR_RETURN(result, concat_batches(nullable, {matched_part, extra}));
    }
  }
  return drop_named_columns(result, {kRowId});
}

}  // namespace zarn::query::joins
