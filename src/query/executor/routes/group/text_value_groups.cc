#include "query/executor/routes/group/text_value_groups.h"

#include <arrow/api.h>

#include <algorithm>
#include <numeric>

#include "common/tasks/parallel.h"
#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/coded_key_groups.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using Codes = std::shared_ptr<const storage::GroupCodes>;
using sql::SqlExpr;

// What one aggregate call asks of its column's codes.
enum class Ask : uint8_t { Rows, Present, Distinct, Min, Max, InSet };

struct CallPlan {
  Ask ask = Ask::Rows;
  size_t column = 0;               // into the codes list (0 is the key)
  std::vector<std::string> texts;  // InSet
};

std::optional<std::string> text_column(const BoundSelect& bound, std::string_view name) {
  std::string b = bare_name(name);
  if (bound.column(b).type != storage::DataType::String) return std::nullopt;
  return b;
}

std::optional<std::string> text_column(const BoundSelect& bound, const SqlExpr& e) {
  const auto* c = sql::without_parens(e).as<SqlExpr::Column>();
  return c ? text_column(bound, c->name) : std::nullopt;
}

bool is_integer(const SqlExpr& e, int64_t v) {
  const auto* lit = sql::without_parens(e).as<SqlExpr::Literal>();
  return lit && lit->value.kind() == data::ValueKind::Int64 && lit->value.as_int64() == v;
}

const std::string* text_literal(const SqlExpr& e) {
  const auto* lit = sql::without_parens(e).as<SqlExpr::Literal>();
  return lit && lit->value.kind() == data::ValueKind::String ? &lit->value.as_string() : nullptr;
}

// `c = 'text'` of a text column c, either side: the column and the text.
std::optional<std::pair<std::string, std::string>> column_equals_text(const BoundSelect& bound, const SqlExpr& e) {
  const auto* eq = sql::without_parens(e).as<SqlExpr::BinaryOp>();
  if (!eq || eq->op != sql::BinaryOperator::Eq) return std::nullopt;
  for (auto [column, literal] : {std::pair{&*eq->left, &*eq->right}, std::pair{&*eq->right, &*eq->left}}) {
    const std::string* text = text_literal(*literal);
    std::optional<std::string> name = text ? text_column(bound, *column) : std::nullopt;
    if (name) return std::pair{std::move(*name), *text};
  }
  return std::nullopt;
}

// CASE WHEN c IN ('a', ...) THEN 1 ELSE 0 END, or WHEN c = 'a': the column
// and the texts. A NULL c takes the ELSE.
std::optional<std::pair<std::string, std::vector<std::string>>> set_indicator(const BoundSelect& bound,
                                                                             const SqlExpr& arg) {
  const auto* c = sql::without_parens(arg).as<SqlExpr::Case>();
  if (!c || c->when_then.size() != 1 || !c->else_expr || !is_integer(c->when_then[0].second, 1) ||
      !is_integer(**c->else_expr, 0))
    return std::nullopt;
  const SqlExpr& when = sql::without_parens(c->when_then[0].first);
  std::vector<std::string> texts;
  std::optional<std::string> column;
  if (const auto* in = when.as<SqlExpr::In>()) {
    if (in->negated) return std::nullopt;
    for (const auto& v : in->values) {
      if (v.kind() != data::ValueKind::String) return std::nullopt;
      texts.push_back(v.as_string());
    }
    column = text_column(bound, in->column);
  } else if (auto eq = column_equals_text(bound, when)) {
    column = std::move(eq->first);
    texts.push_back(std::move(eq->second));
  }
  if (!column) return std::nullopt;
  return std::pair{std::move(*column), std::move(texts)};
}

// The plan of each call; none when a call is of another kind.
std::optional<std::vector<CallPlan>> plan_calls(const BoundSelect& bound, const AggregateCalls& calls,
                                                std::vector<std::string>& columns) {
  auto column_index = [&](const std::string& name) {
    auto at = std::find(columns.begin(), columns.end(), name);
    if (at != columns.end()) return size_t(at - columns.begin());
    columns.push_back(name);
    return columns.size() - 1;
  };
  std::vector<CallPlan> out;
  bool reads_values = false;
  for (const AggregateCall& call : calls.calls()) {
    CallPlan p;
    if (call.counts_nothing) return std::nullopt;
    if (!call.arg) {
      if (call.func != AggFunc::Count) return std::nullopt;
      out.push_back(p);
      continue;
    }
    if (call.func == AggFunc::Sum && !call.distinct) {
      auto indicator = set_indicator(bound, *call.arg);
      if (!indicator) return std::nullopt;
      p.ask = Ask::InSet;
      p.column = column_index(indicator->first);
      p.texts = std::move(indicator->second);
    } else {
      auto column = text_column(bound, *call.arg);
      if (!column) return std::nullopt;
      p.column = column_index(*column);
      if (call.func == AggFunc::Count) p.ask = call.distinct ? Ask::Distinct : Ask::Present;
      else if (call.func == AggFunc::Min) p.ask = Ask::Min;
      else if (call.func == AggFunc::Max) p.ask = Ask::Max;
      else return std::nullopt;
    }
    reads_values = true;
    out.push_back(std::move(p));
  }
  // COUNT(*) alone is the other group routes'.
  if (!reads_values) return std::nullopt;
  return out;
}

// The key's groups and the stored rows deleted in the file, which the value
// columns' codes count too: the per-row folds below pass over them.
struct KeyRows : CodedKey {
  // Per stored row, its bit set if deleted; empty when none is.
  std::shared_ptr<const std::vector<uint64_t>> dead_rows;
  const std::vector<uint64_t>& dead() const { return *dead_rows; }
};

// Per group (key code), the sum of weight[c] over the live rows whose value
// column holds code c: slices of rows counted on the workers, each into
// counts of its own, added at the end (sums of integers: any order); rows
// deleted in the file are counted, then taken off.
std::vector<int64_t> weighed_counts(const KeyRows& coded, const storage::GroupCodes& v,
                                    const std::vector<uint8_t>& weight) {
  const storage::GroupCodes& key = *coded.codes;
  const uint64_t kc = key.values.size(), rows = coded.rows;
  const size_t slices = code_fold_slices(rows, 4 * kc);
  std::vector<int64_t> parts(slices * kc, 0);
  const uint16_t* const keys = key.codes.data();
  const uint16_t* const codes = v.codes.data();
  const uint8_t* const weights = weight.data();
  parallel::for_each(slices, [&](size_t p) {
    int64_t* const counts = parts.data() + p * kc;
    const uint64_t begin = rows * p / slices, end = rows * (p + 1) / slices;
    for (uint64_t r = begin; r < end; ++r) counts[keys[r]] += weights[codes[r]] & 1;
    each_deleted_row(coded.dead(), begin, end, [=](uint64_t r) { counts[keys[r]] -= weights[codes[r]] & 1; });
  });
  std::vector<int64_t> out(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(kc));
  for (size_t p = 1; p < slices; ++p)
    for (uint64_t k = 0; k < kc; ++k) out[k] += parts[p * kc + k];
  return out;
}

// Per group (key code), how many rows hold a non-NULL value of the column,
// and how many distinct ones.
std::vector<int64_t> present_counts(const KeyRows& coded, const storage::GroupCodes& v) {
  std::vector<uint8_t> present(v.values.size());
  for (size_t c = 0; c < present.size(); ++c) present[c] = is_null_code(v, uint16_t(c)) ? 0 : 1;
  return weighed_counts(coded, v, present);
}

std::vector<int64_t> distinct_counts(const KeyRows& coded, const storage::GroupCodes& v) {
  const storage::GroupCodes& key = *coded.codes;
  const uint64_t rows = coded.rows;
  const uint64_t kc = key.values.size(), vc = v.values.size();
  std::vector<int64_t> out(kc);
  // A bit per (group, value) while that stays small, set by slices of rows
  // on the workers (a NULL's code sets its own bit, passed over when
  // counting) and the slices' bits joined; else the pairs sorted.
  if (kc * vc <= (uint64_t{1} << 28)) {
    const uint64_t words = (kc * vc + 63) / 64;
    const size_t slices = code_fold_slices(rows, 16 * words);
    std::vector<uint64_t> seen(slices * words, 0);
    const uint16_t* const codes = v.codes.data();
    const uint16_t* const keys = key.codes.data();
    // Whether the file deletes a row is asked only of a row whose pair is
    // not yet seen, which few are: a table with deleted rows folds as fast
    // as one without.
    parallel::for_each(slices, [&](size_t p) {
      uint64_t* const bits = seen.data() + p * words;
      for (uint64_t r = rows * p / slices, end = rows * (p + 1) / slices; r < end; ++r) {
        const uint64_t bit = keys[r] * vc + codes[r];
        const uint64_t mask = uint64_t{1} << (bit % 64);
        if (bits[bit / 64] & mask) continue;
        if (row_deleted(coded.dead(), r)) continue;
        bits[bit / 64] |= mask;
      }
    });
    for (size_t p = 1; p < slices; ++p)
      for (uint64_t w = 0; w < words; ++w) seen[w] |= seen[p * words + w];
    for (uint64_t k = 0; k < kc; ++k)
      for (uint64_t c = 0; c < vc; ++c) {
        const uint64_t bit = k * vc + c;
        if ((seen[bit / 64] >> (bit % 64) & 1) && !is_null_code(v, static_cast<uint16_t>(c))) ++out[k];
      }
    return out;
  }
  std::vector<uint32_t> pairs;
  pairs.reserve(rows);
  for (uint64_t r = 0; r < rows; ++r)
    if (!is_null_code(v, v.codes[r]) && !row_deleted(coded.dead(), r))
      pairs.push_back(uint32_t(key.codes[r]) << 16 | v.codes[r]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  for (uint32_t p : pairs) ++out[p >> 16];
  return out;
}

// The smallest or largest text of each group (byte order, as the general
// road compares texts), by the rank of its code among the column's texts.
Result<ArrayPtr> extremes(const KeyRows& coded, const storage::GroupCodes& v, bool want_max) {
  const storage::GroupCodes& key = *coded.codes;
  const std::vector<uint64_t>& slots = coded.slots;
  std::vector<uint32_t> order(v.values.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::string_view(v.values[a]) < std::string_view(v.values[b]);
  });
  std::vector<uint32_t> rank(order.size());
  for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  // Each code's place in the fold's order: for MIN its rank, for MAX the
  // rank counted from the top, so that both keep the smallest place, and a
  // NULL's place lies past every text's. The row loop then has no branch.
  const uint32_t none = static_cast<uint32_t>(order.size());
  std::vector<uint32_t> place(order.size());
  for (uint32_t c = 0; c < order.size(); ++c)
    place[c] = is_null_code(v, uint16_t(c)) ? none : want_max ? none - 1 - rank[c] : rank[c];
  // Slices of rows folded apart, each four rows at a time into four tables
  // (runs of one key then do not wait on one table entry), the tables
  // joined at the end: the smallest place is the same in any order.
  const size_t kc = key.values.size();
  const uint64_t rows = coded.rows;
  const size_t slices = code_fold_slices(rows, 0);
  std::vector<uint32_t> lanes(slices * 4 * kc, none);
  const uint16_t* const codes = v.codes.data();
  const uint16_t* const keys = key.codes.data();
  const uint32_t* const at = place.data();
  parallel::for_each(slices, [&](size_t p) {
    uint32_t* const b0 = lanes.data() + p * 4 * kc;
    uint32_t* const b1 = b0 + kc;
    uint32_t* const b2 = b1 + kc;
    uint32_t* const b3 = b2 + kc;
    // Four rows at a time into the four tables; a deleted row's place lies
    // past every other (all ones).
    auto fold = [=](uint64_t r, uint64_t end, uint64_t bits) {
      auto gone = [&bits](unsigned i) { return static_cast<uint32_t>(0 - ((bits >> i) & 1)); };
      for (; r + 4 <= end; r += 4, bits >>= 4) {
        b0[keys[r]] = std::min(b0[keys[r]], at[codes[r]] | gone(0));
        b1[keys[r + 1]] = std::min(b1[keys[r + 1]], at[codes[r + 1]] | gone(1));
        b2[keys[r + 2]] = std::min(b2[keys[r + 2]], at[codes[r + 2]] | gone(2));
        b3[keys[r + 3]] = std::min(b3[keys[r + 3]], at[codes[r + 3]] | gone(3));
      }
      for (; r < end; ++r, bits >>= 1) b0[keys[r]] = std::min(b0[keys[r]], at[codes[r]] | gone(0));
    };
    each_deletion_word(coded.dead(), rows * p / slices, rows * (p + 1) / slices, fold,
              [&](uint64_t r, uint64_t end) { fold(r, end, 0); });
  });
  std::vector<uint32_t> best(kc, none);
  for (size_t t = 0; t < 4 * slices; ++t)
    for (size_t k = 0; k < kc; ++k) best[k] = std::min(best[k], lanes[t * kc + k]);
  arrow::StringBuilder out;
  arrow::Status st;
  for (uint64_t s : slots) {
    if (best[s] == none) {
      st &= out.AppendNull();
      continue;
    }
    st &= out.Append(v.values[order[want_max ? none - 1 - best[s] : best[s]]]);
  }
  ArrayPtr array;
  st &= out.Finish(&array);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return array;
}

std::vector<int64_t> set_counts(const KeyRows& coded, const storage::GroupCodes& v,
                                const std::vector<std::string>& texts) {
  std::vector<uint8_t> member(v.values.size());
  for (size_t c = 0; c < v.values.size(); ++c)
    member[c] = !is_null_code(v, uint16_t(c)) && std::find(texts.begin(), texts.end(), v.values[c]) != texts.end();
  return weighed_counts(coded, v, member);
}

// A WHERE of `c = 'text'` that the file shows every row to meet (each row
// group's dictionary of c holds that text alone, no NULL): the statement
// without it. None for any other WHERE, or when it cannot be shown.
FastPath<sql::SelectStatement> without_true_where(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  const auto eq = column_equals_text(bound, *stmt.where_clause);
  if (!eq) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(bool every_row,
                        storage::mmap_string_metadata_scan(bound.table.storage->file_object(), eq->first, eq->second));
  if (!every_row) return not_applicable;
  sql::SelectStatement plain = stmt;
  plain.where_clause.reset();
  return plain;
}

FastPath<RouteAnswer> answer_groups(RouteInput& in, const sql::SelectStatement& stmt) {
  if (!one_plain_group_key(stmt)) return not_applicable;
  storage::TableStorage& table = in.table;
  const std::optional<std::string> key_name = text_column(in.bound, stmt.group_by[0]);
  if (!key_name) return not_applicable;
  auto aggregation = plan_aggregation(stmt);
  if (!aggregation.ok()) return not_applicable;
  const AggregationPlan& plan = aggregation.value();
  std::vector<std::string> columns{*key_name};
  const std::optional<std::vector<CallPlan>> calls = plan_calls(in.bound, plan.calls, columns);
  if (!calls) return not_applicable;
  if (!reads_key_and_calls(stmt, plan, *key_name)) return not_applicable;
  FastPath<CodedKey> coded = coded_key(table, *key_name, storage::GroupKeyKind::Text);
  if (!coded.ok()) return std::move(coded).without_value<RouteAnswer>();
  FastPath<std::shared_ptr<const std::vector<uint64_t>>> dead = storage::deleted_row_bits(table.file_object());
  if (!dead.ok()) return std::move(dead).without_value<RouteAnswer>();
  const KeyRows key_groups{std::move(coded).value(), std::move(dead).value()};
  const uint64_t rows = key_groups.rows;
  const std::vector<uint64_t>& slots = key_groups.slots;
  std::vector<Codes> codes{key_groups.codes};
  for (size_t i = 1; i < columns.size(); ++i) {
    auto c = file_codes(table, columns[i], storage::GroupKeyKind::Text);
    if (!c.ok()) return std::move(c).without_value<RouteAnswer>();
    if (c.value()->row_count != rows) return not_applicable;
    codes.push_back(std::move(c).value());
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr keys, key_values(key_groups));
  std::vector<ArrayPtr> outputs;
  for (const CallPlan& call : *calls) {
    const storage::GroupCodes& v = *codes[call.column];
    auto made = [&]() -> Result<ArrayPtr> {
      switch (call.ask) {
        case Ask::Rows: return counts_in_slot_order(key_groups.rows_per_code, slots);
        case Ask::Present: return counts_in_slot_order(present_counts(key_groups, v), slots);
        case Ask::Distinct: return counts_in_slot_order(distinct_counts(key_groups, v), slots);
        case Ask::Min:
        case Ask::Max: return extremes(key_groups, v, call.ask == Ask::Max);
        case Ask::InSet: return counts_in_slot_order(set_counts(key_groups, v, call.texts), slots);
      }
      return invalid_data("unknown aggregate");
    }();
    if (!made.ok()) return std::move(made).error();
    outputs.push_back(std::move(made).value());
  }
  return finish_coded_groups(in, stmt, plan, std::move(keys), std::move(outputs));
}

}  // namespace

FastPath<RouteAnswer> native_string_group_by(RouteInput& in) {
  if (!in.stmt.where_clause) return answer_groups(in, in.stmt);
  FastPath<sql::SelectStatement> plain = without_true_where(in.bound, in.stmt);
  if (!plain.ok()) return std::move(plain).without_value<RouteAnswer>();
  return answer_groups(in, plain.value());
}

}  // namespace zarn::query
