/*
 * Both joins run the hash join as a LEFT join and then append the rows it cannot supply, as
 * further batches under one shared schema. Without a residual, the right rows lacking a partner
 * are found by comparing the key columns. With one, key equality does not settle a match, so both
 * inputs carry row ids through the join and the filter, and the ids that survive decide which rows
 * still have to be padded. Each part must have the same layout: left columns, then right columns
 * without the right key.
 */
#include "query/executor/joins/outer_joins.h"

#include <arrow/api.h>

#include <unordered_set>

#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/select/expressions.h"

namespace zarn::query::joins {

namespace {

constexpr const char* kLeftRid = "__zarn_outer_left_rid";
constexpr const char* kRightRid = "__zarn_outer_right_rid";

// NULL ids are skipped: the LEFT join leaves the right id NULL on rows without a partner. A
// missing id column gives an empty set, which rows_not_in reads as no row matched.
std::unordered_set<uint64_t> row_ids(const arrow::RecordBatch& b, const std::string& name) {
  std::unordered_set<uint64_t> out;
  auto c = b.GetColumnByName(name);
  if (!c || c->type_id() != arrow::Type::UINT64) return out;
  const auto& ids = static_cast<const arrow::UInt64Array&>(*c);
  for (int64_t i = 0; i < ids.length(); ++i)
    if (ids.IsValid(i)) out.insert(ids.Value(i));
  return out;
}

// Ascending row positions: n = 4 with {0, 2} gives 1 and 3.
std::vector<uint32_t> rows_not_in(int64_t n, const std::unordered_set<uint64_t>& set) {
  std::vector<uint32_t> out;
  for (int64_t i = 0; i < n; ++i)
    if (!set.count(static_cast<uint64_t>(i))) out.push_back(static_cast<uint32_t>(i));
  return out;
}

// A part of the result: `left` columns gathered at `lrows` (or NULL), then
// the listed right columns gathered at `rrows` (or NULL).
Result<BatchPtr> padded_part(const std::shared_ptr<arrow::Schema>& schema, const BatchPtr& left,
                             const std::vector<uint32_t>* lrows, const BatchPtr& right,
                             const std::vector<int>& right_columns, const std::vector<uint32_t>* rrows,
                             int64_t rows) {
  // `rows` must equal the length of the row list passed, since it sizes the NULL columns beside
  // the gathered ones.
  arrow::ArrayVector columns;
  for (int i = 0; i < left->num_columns(); ++i) {
    if (lrows) {
      ZARN_ASSIGN_OR_RETURN(auto c, take_rows(left->column(i), *lrows));
      columns.push_back(std::move(c));
    } else {
      ZARN_ASSIGN_OR_RETURN(auto c, null_column(left->schema()->field(i)->type(), rows));
      columns.push_back(std::move(c));
    }
  }
  for (int i : right_columns) {
    if (rrows) {
      ZARN_ASSIGN_OR_RETURN(auto c, take_rows(right->column(i), *rrows));
      columns.push_back(std::move(c));
    } else {
      ZARN_ASSIGN_OR_RETURN(auto c, null_column(right->schema()->field(i)->type(), rows));
      columns.push_back(std::move(c));
    }
  }
  return arrow::RecordBatch::Make(schema, rows, columns);
}

std::vector<int> columns_except(const arrow::RecordBatch& b, const std::vector<std::string>& skip) {
  std::vector<int> out;
  for (int i = 0; i < b.num_columns(); ++i)
    if (std::find(skip.begin(), skip.end(), b.schema()->field(i)->name()) == skip.end()) out.push_back(i);
  return out;
}

}  // namespace

Result<BatchPtr> full_outer_hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                      const std::string& right_key, AggregationBudget* budget) {
  ZARN_ASSIGN_OR_RETURN(auto joined, hash_join(left, right, left_key, right_key, sql::JoinType::Left, budget));
  auto lk = left->GetColumnByName(left_key);
  auto rk = right->GetColumnByName(right_key);
  if (!lk) return not_found("Left join key '{}' not found", left_key);
  if (!rk) return not_found("Right join key '{}' not found", right_key);
  // Positions in the right input, so they can be gathered from it directly.
  ZARN_ASSIGN_OR_RETURN(auto unmatched, rows_by_partner(rk, lk, false));
  // Nothing to pad, so the LEFT join's batch goes out with its own field nullability.
  if (unmatched.empty()) return joined;
  auto schema = nullable_schema(*joined->schema());
  auto first = arrow::RecordBatch::Make(schema, joined->num_rows(), joined->columns());
  // The joined batch has no right key column, so it is left out here too; otherwise the padded
  // columns would not line up with the schema.
  std::vector<int> right_columns = columns_except(*right, {right_key});
  ZARN_ASSIGN_OR_RETURN(auto second, padded_part(schema, left, nullptr, right, right_columns, &unmatched,
                                                 static_cast<int64_t>(unmatched.size())));
  return concat_batches(schema, {first, second});
}

Result<BatchPtr> outer_join_with_residual(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                          const std::string& right_key, sql::JoinType type,
                                          const std::optional<std::string>& qualifier, const sql::SqlExpr& residual,
                                          const std::filesystem::path& table_path, AggregationBudget* budget) {
  ZARN_ASSIGN_OR_RETURN(auto lx, append_row_id_column(left, kLeftRid));
  ZARN_ASSIGN_OR_RETURN(auto prepared, qualify_right_columns(*right, *left->schema(), right_key, qualifier, qualifier));
  ZARN_ASSIGN_OR_RETURN(auto rx, append_row_id_column(prepared, kRightRid));
  // LEFT for every type, RIGHT included: right rows without a pair are added from the ids further
  // down.
  ZARN_ASSIGN_OR_RETURN(auto joined, hash_join(lx, rx, left_key, right_key, sql::JoinType::Left, budget));
  // A left row without a key partner passes through here padded with NULLs. If the residual reads
  // only left columns, say a.x > 5, it survives with x = 9 and its id counts as present; with x =
  // 2 it is dropped and comes back through `left_only`. Either way a LEFT or FULL join emits it
  // once.
  ZARN_ASSIGN_OR_RETURN(auto kept, filter_by_predicate(joined, residual, table_path));
  const auto left_set = row_ids(*kept, kLeftRid);
  const auto right_set = row_ids(*kept, kRightRid);

  const bool full = type == sql::JoinType::Full, right_join = type == sql::JoinType::Right;
  arrow::FieldVector fields;
  // Left columns turn nullable only when right-only rows may be appended; right columns do so for
  // every type.
  for (const auto& f : left->schema()->fields()) fields.push_back(f->WithNullable(full || right_join || f->nullable()));
  // Taken from `prepared`, not `rx`, so the hidden id stays out of the layout.
  std::vector<int> right_columns = columns_except(*prepared, {right_key});
  for (int i : right_columns) {
    const auto& f = prepared->schema()->field(i);
    fields.push_back(f->WithNullable(true));
  }
  auto schema = arrow::schema(fields);
  ZARN_ASSIGN_OR_RETURN(auto matched_cols, drop_named_columns(kept, {kLeftRid, kRightRid}));
  std::vector<BatchPtr> parts;
  // Columns are matched to the schema by position, so dropping the ids must leave the left columns
  // followed by `right_columns` in order.
  parts.push_back(arrow::RecordBatch::Make(schema, matched_cols->num_rows(), matched_cols->columns()));
  std::vector<uint32_t> left_only = right_join ? std::vector<uint32_t>{} : rows_not_in(left->num_rows(), left_set);
  if (right_join) {
    // Only pairs that passed the residual; the LEFT join's padded rows go.
    std::vector<uint32_t> paired;
    // The ids come from `kept`, whose rows stand in the same order as those of parts[0]. What is
    // collected is the position i, not the id stored there.
    auto ids = kept->GetColumnByName(kRightRid);
    for (int64_t i = 0; ids && i < ids->length(); ++i)
      if (ids->IsValid(i)) paired.push_back(static_cast<uint32_t>(i));
    ZARN_ASSIGN_OR_RETURN(parts[0], take_batch_rows(parts[0], paired));
  }
  if (!left_only.empty()) {
    ZARN_ASSIGN_OR_RETURN(auto part, padded_part(schema, left, &left_only, prepared, right_columns, nullptr,
                                                 static_cast<int64_t>(left_only.size())));
    parts.push_back(std::move(part));
  }
  if ((full || right_join) && right->num_rows() > 0) {
    // Includes right rows whose key matched but whose pairs all failed the residual: if right row
    // 2 paired with left rows 0 and 1 and neither passed, 2 is missing from the set and gets one
    // padded row.
    std::vector<uint32_t> right_only = rows_not_in(right->num_rows(), right_set);
    if (!right_only.empty()) {
      ZARN_ASSIGN_OR_RETURN(auto part, padded_part(schema, left, nullptr, prepared, right_columns, &right_only,
                                                   static_cast<int64_t>(right_only.size())));
      parts.push_back(std::move(part));
    }
  }
  return concat_batches(schema, parts);
}

}  // namespace zarn::query::joins
