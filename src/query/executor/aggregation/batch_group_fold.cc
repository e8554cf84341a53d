// The fold of a BatchGroupPlan (batch_group_plan.h): each scan batch's
// selected rows found their groups through the key lanes (two dictionary
// keys by their pair of entries), each value column or row-wise expression
// folded into the groups' accumulators, and the partial folds of parallel
// runs merged, each into the one before it, as a serial fold would total.
#include "query/executor/aggregation/batch_group_plan.h"

#include <arrow/api.h>

#include <cmath>
#include <unordered_set>

#include "common/memory.h"
#include "query/executor/aggregation/float_rows.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"

namespace zarn::query {

namespace {

// Two dictionary keys of at most so many pairs of entries find a row's
// group by its pair of entries.
constexpr int64_t kEntryPairs = 4096;
// Up to so many pairs, their rows are counted in four tables side by side.
constexpr size_t kCountedPairs = 256;

using storage::float_less;

// Adds the totals of later rows, their float sum too; earlier rows win ties,
// as in a serial fold.
void add_partial(GroupAccumulator& g, const GroupAccumulator& p) {
  storage::add_later(g, p);
  g.float_sum += p.float_sum;
}

// Calls f(row) for each selected row of the batch, in row order.
template <class F>
void for_selected(const storage::ScanBatch& batch, F&& f) {
  if (batch.selection.all) {
    for (int64_t r = 0; r < static_cast<int64_t>(batch.row_count); ++r) f(r);
  } else {
    for (uint32_t r : batch.selection.rows) f(static_cast<int64_t>(r));
  }
}

}  // namespace

namespace {

// Codes of one key column for the rows of a batch, filled lazily per row.
template <class Rows>
bool lane_codes(KeyLane& lane, const arrow::Array& column, const Rows& rows, std::vector<uint32_t>& out) {
  out.assign(column.length(), 0);
  auto each = [&](auto&& code_of) {
    rows([&](int64_t r) { out[r] = column.IsNull(r) ? 0 : code_of(r); });
  };
  switch (column.type_id()) {
    case arrow::Type::INT64: {
      const auto& a = static_cast<const arrow::Int64Array&>(column);
      each([&](int64_t r) { return lane.code_of_int(a.Value(r)); });
      return true;
    }
    case arrow::Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(column);
      each([&](int64_t r) { return lane.code_of_float(a.Value(r)); });
      return true;
    }
    case arrow::Type::BOOL: {
      const auto& a = static_cast<const arrow::BooleanArray&>(column);
      each([&](int64_t r) { return KeyLane::code_of_bool(a.Value(r)); });
      return true;
    }
    case arrow::Type::STRING: {
      const auto& a = static_cast<const arrow::StringArray&>(column);
      each([&](int64_t r) { return lane.code_of_text(a.GetView(r)); });
      return true;
    }
    case arrow::Type::LARGE_STRING: {
      const auto& a = static_cast<const arrow::LargeStringArray&>(column);
      each([&](int64_t r) { return lane.code_of_text(a.GetView(r)); });
      return true;
    }
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(column);
      const auto& dict = *d.dictionary();
      // Each dictionary entry is looked up once per batch.
      std::vector<uint32_t> entry_code(dict.length(), UINT32_MAX);
      auto text_at = [&](int64_t i) -> std::string_view {
        if (dict.type_id() == arrow::Type::LARGE_STRING)
          return static_cast<const arrow::LargeStringArray&>(dict).GetView(i);
        return static_cast<const arrow::StringArray&>(dict).GetView(i);
      };
      bool fits = true;
      if (d.null_count() == 0 && d.indices()->type_id() == arrow::Type::INT32) {
        // Plain 32-bit indices without NULLs: read where they lie.
        const int32_t* index = static_cast<const arrow::Int32Array&>(*d.indices()).raw_values();
        const int64_t entries = dict.length();
        rows([&](int64_t r) {
          const int64_t i = index[r];
          if (i < 0 || i >= entries) {
            fits = false;
            return;
          }
          if (entry_code[i] == UINT32_MAX) entry_code[i] = dict.IsNull(i) ? 0 : lane.code_of_text(text_at(i));
          out[r] = entry_code[i];
        });
        return fits;
      }
      rows([&](int64_t r) {
        if (d.IsNull(r)) return;
        const int64_t i = d.GetValueIndex(r);
        if (i < 0 || i >= dict.length() || dict.IsNull(i)) {
          fits = fits && i >= 0 && i < dict.length();
          return;
        }
        if (entry_code[i] == UINT32_MAX) entry_code[i] = lane.code_of_text(text_at(i));
        out[r] = entry_code[i];
      });
      return fits;
    }
    default:
      return false;
  }
}

}  // namespace

namespace {

// A text column kept as a dictionary with plain 32-bit indices and no NULL
// row, or none.
const arrow::DictionaryArray* plain_text_dictionary(const arrow::Array& column) {
  if (column.type_id() != arrow::Type::DICTIONARY || column.null_count() != 0) return nullptr;
  const auto& d = static_cast<const arrow::DictionaryArray&>(column);
  const arrow::Type::type values = d.dictionary()->type_id();
  if (d.indices()->type_id() != arrow::Type::INT32 ||
      (values != arrow::Type::STRING && values != arrow::Type::LARGE_STRING))
    return nullptr;
  return &d;
}

std::string_view dictionary_text(const arrow::Array& dict, int64_t i) {
  if (dict.type_id() == arrow::Type::LARGE_STRING) return static_cast<const arrow::LargeStringArray&>(dict).GetView(i);
  return static_cast<const arrow::StringArray&>(dict).GetView(i);
}

}  // namespace

std::optional<bool> BatchGroupPlan::group_entry_pairs(const arrow::Array& first, const arrow::Array& second,
                                                      const storage::ScanBatch& batch,
                                                      memory::ScratchVector<uint32_t>& row_groups,
                                                      std::vector<uint64_t>& counts) {
  const arrow::DictionaryArray* a = plain_text_dictionary(first);
  const arrow::DictionaryArray* b = plain_text_dictionary(second);
  if (!a || !b) return std::nullopt;
  const arrow::Array& dict_a = *a->dictionary();
  const arrow::Array& dict_b = *b->dictionary();
  const int64_t entries_a = dict_a.length(), entries_b = dict_b.length();
  if (entries_a == 0 || entries_b == 0 || entries_a * entries_b > kEntryPairs) return std::nullopt;
  const int32_t* index_a = static_cast<const arrow::Int32Array&>(*a->indices()).raw_values();
  const int32_t* index_b = static_cast<const arrow::Int32Array&>(*b->indices()).raw_values();
  std::vector<uint32_t> code_a(static_cast<size_t>(entries_a), UINT32_MAX);
  std::vector<uint32_t> code_b(static_cast<size_t>(entries_b), UINT32_MAX);
  auto code = [](KeyLane& lane, const arrow::Array& dict, int64_t i, std::vector<uint32_t>& codes) {
    uint32_t& c = codes[static_cast<size_t>(i)];
    if (c == UINT32_MAX) c = dict.IsNull(i) ? 0 : lane.code_of_text(dictionary_text(dict, i));
    return c;
  };
  const auto pairs = static_cast<size_t>(entries_a * entries_b);
  std::vector<uint32_t> pair_group(pairs, UINT32_MAX);
  // Rows are counted per pair, in four tables taken in turn where the pairs
  // are few: one count bumped row after row waited on its own store.
  const size_t tables = pairs <= kCountedPairs ? 4 : 1;
  std::vector<uint32_t> pair_rows(tables * pairs, 0);
  const auto width_a = static_cast<uint32_t>(entries_a), width_b = static_cast<uint32_t>(entries_b);
  uint32_t* const group_at = pair_group.data();
  uint32_t* const out = row_groups.data();
  bool fits = true;
  // A pair's first row: its keys' codes and its group, in the order the
  // rows give them. Kept out of the row loop, which it would stop from
  // being inlined (a call per row cost a fifth of the query's grouping).
  auto first_of_pair = [&](uint32_t x, uint32_t y, uint32_t p) __attribute__((noinline)) {
    const uint32_t c1 = code(*lanes_[0], dict_a, x, code_a);
    return group_at[p] = group_of(c1, code(*lanes_[1], dict_b, y, code_b));
  };
  // Whether row r's group was found; false for an index past its dictionary.
  auto place = [&](int64_t r, uint32_t* rows_of_pair) __attribute__((always_inline)) {
    // Negative indices turn into large ones.
    const auto x = static_cast<uint32_t>(index_a[r]), y = static_cast<uint32_t>(index_b[r]);
    if (x >= width_a || y >= width_b) [[unlikely]]
      return false;
    const uint32_t p = x * width_b + y;
    uint32_t g = group_at[p];
    if (g == UINT32_MAX) [[unlikely]]
      g = first_of_pair(x, y, p);
    out[r] = g;
    ++rows_of_pair[p];
    return true;
  };
  uint32_t* const rows_of = pair_rows.data();
  const size_t step = tables == 4 ? pairs : 0;
  if (batch.selection.all) {
    const auto n = static_cast<int64_t>(batch.row_count);
    int64_t r = 0;
    for (; fits && r + 4 <= n; r += 4) {
      // One statement each: a pair's group is made at its first row.
      fits = place(r, rows_of);
      fits &= place(r + 1, rows_of + step);
      fits &= place(r + 2, rows_of + 2 * step);
      fits &= place(r + 3, rows_of + 3 * step);
    }
    for (; fits && r < n; ++r) fits = place(r, rows_of);
  } else {
    const uint32_t* const rows = batch.selection.rows.data();
    const size_t n = batch.selection.rows.size();
    size_t i = 0;
    for (; fits && i + 4 <= n; i += 4) {
      fits = place(rows[i], rows_of);
      fits &= place(rows[i + 1], rows_of + step);
      fits &= place(rows[i + 2], rows_of + 2 * step);
      fits &= place(rows[i + 3], rows_of + 3 * step);
    }
    for (; fits && i < n; ++i) fits = place(rows[i], rows_of);
  }
  if (!fits) return false;
  if (counts.size() < rows_.size()) counts.resize(rows_.size(), 0);
  for (size_t p = 0; p < pairs; ++p) {
    if (group_at[p] == UINT32_MAX) continue;
    uint64_t n = 0;
    for (size_t t = 0; t < tables; ++t) n += rows_of[t * pairs + p];
    counts[group_at[p]] += n;
  }
  return true;
}

uint32_t BatchGroupPlan::group_of(uint32_t code1, uint32_t code2) {
  auto fresh_group = [&] {
    rows_.push_back(0);
    values_.resize(values_.size() + slots_.size());
    group_codes_.emplace_back(code1, code2);
    return static_cast<uint32_t>(rows_.size() - 1);
  };
  if (keys_.empty()) return rows_.empty() ? fresh_group() : 0;
  uint32_t* slot;
  if (keys_.size() == 1) {
    if (codes_are_groups_) {
      if (code1 - 1u < rows_.size()) return code1 - 1;
      if (code1 == rows_.size() + 1) return fresh_group();
      // A NULL key, or codes given apart from groups: groups by code from
      // now on.
      codes_are_groups_ = false;
      group_by_code_.assign(rows_.size() + 1, UINT32_MAX);
      for (uint32_t g = 0; g < rows_.size(); ++g) group_by_code_[g + 1] = g;
    }
    if (code1 >= group_by_code_.size()) group_by_code_.resize(code1 + 1, UINT32_MAX);
    slot = &group_by_code_[code1];
  } else if (code1 < kPairSide && code2 < kPairSide) {
    // A hash lookup per row cost more than the fold of its values.
    if (group_by_small_pair_.empty()) group_by_small_pair_.assign(size_t{kPairSide} * kPairSide, UINT32_MAX);
    slot = &group_by_small_pair_[size_t{code1} * kPairSide + code2];
  } else {
    auto [it, fresh] = group_by_pair_.try_emplace((uint64_t{code1} << 32) | code2, UINT32_MAX);
    slot = &it->second;
  }
  if (*slot == UINT32_MAX) *slot = fresh_group();
  return *slot;
}

// One value column's rows folded into their groups' accumulators; the
// column's kind is settled by the caller.
void BatchGroupPlan::fold_values(size_t slot, const std::shared_ptr<arrow::Array>& source,
                                 const GroupList& row_groups, const storage::ScanBatch& batch) {
  const arrow::Array& column = *source;
  const ValueKind kind = slots_[slot].kind;
  const bool nulls = column.null_count() > 0;
  // The one group of an aggregate without keys over a batch without NULLs
  // or filtered rows: a plain loop into local totals, merged once.
  if (row_groups.empty() && !nulls && batch.selection.all && batch.row_count > 0 && kind != ValueKind::Other) {
    GroupAccumulator local;
    local.non_null = batch.row_count;
    if (kind == ValueKind::Int) {
      const int64_t* v = static_cast<const arrow::Int64Array&>(column).raw_values();
      int64_t lo = v[0], hi = v[0];
      __int128 sum = 0;
      for (uint64_t r = 0; r < batch.row_count; ++r) {
        sum += v[r];
        lo = std::min(lo, v[r]);
        hi = std::max(hi, v[r]);
      }
      local.int_sum = sum, local.int_min = lo, local.int_max = hi;
    } else {
      // The sum goes on from the running total, row after row, so that it
      // rounds exactly as the general road's.
      const double* v = static_cast<const arrow::DoubleArray&>(column).raw_values();
      if (staging_ && slots_[slot].summed) {
        StagedRun& run = stage(slot);
        run.source = source;
        run.at = v;
        run.count = run.batch_rows = batch.row_count;
        staged_count_ += batch.row_count;
      }
      double sum = accumulator(0, slot).float_sum, lo = v[0], hi = v[0];
      for (uint64_t r = 0; r < batch.row_count; ++r) {
        sum += v[r];
        if (float_less(v[r], lo)) lo = v[r];
        if (float_less(hi, v[r])) hi = v[r];
      }
      local.float_min = lo, local.float_max = hi;
      add_partial(accumulator(0, slot), local);
      accumulator(0, slot).float_sum = sum;
      return;
    }
    add_partial(accumulator(0, slot), local);
    return;
  }
  auto each = [&](auto&& f) {
    for_selected(batch, [&](int64_t r) {
      if (nulls && column.IsNull(r)) return;
      f(accumulator(row_groups.empty() ? 0 : row_groups[r], slot), r);
    });
  };
  // Extremes only where MIN or MAX reads them (without keys the fold's
  // totals become the columns' statistics, extremes among them).
  const bool extremes = slots_[slot].extremes || keys_.empty();
  if (kind == ValueKind::Int) {
    const int64_t* v = static_cast<const arrow::Int64Array&>(column).raw_values();
    if (!extremes) {
      each([&](GroupAccumulator& g, int64_t r) {
        ++g.non_null;
        g.int_sum += v[r];
      });
      return;
    }
    each([&](GroupAccumulator& g, int64_t r) {
      const int64_t x = v[r];
      const bool first = g.non_null++ == 0;
      g.int_sum += x;
      if (first || x < g.int_min) g.int_min = x;
      if (first || x > g.int_max) g.int_max = x;
    });
  } else if (kind == ValueKind::Float) {
    const double* v = static_cast<const arrow::DoubleArray&>(column).raw_values();
    if (staging_ && slots_[slot].summed) {
      StagedRun& run = stage(slot);
      const size_t count = batch.selection.all ? batch.row_count : batch.selection.rows.size();
      if (nulls) {
        run.values.resize(count);
        size_t kept = 0;
        GroupList groups(row_groups.empty() ? 0 : count);
        for_selected(batch, [&](int64_t r) {
          if (column.IsNull(r)) return;
          run.values[kept] = v[r];
          if (!row_groups.empty()) groups[kept] = row_groups[r];
          ++kept;
        });
        if (!row_groups.empty()) {
          groups.resize(kept);
          run.groups = std::make_shared<GroupList>(std::move(groups));
        }
        run.values.resize(kept);
      } else if (!batch.selection.all && 2 * count < batch.row_count) {
        // Few rows kept: their values are copied rather than the batch's
        // columns held until the lanes add them.
        run.values.resize(count);
        size_t kept = 0;
        for_selected(batch, [&](int64_t r) { run.values[kept++] = v[r]; });
        if (!row_groups.empty()) {
          if (!batch_kept_groups_) {
            batch_kept_groups_ = std::make_shared<GroupList>(count);
            size_t at = 0;
            for_selected(batch, [&](int64_t r) { (*batch_kept_groups_)[at++] = row_groups[r]; });
          }
          run.groups = batch_kept_groups_;
        }
      } else {
        run.source = source;
        run.at = v;
        run.count = count;
        run.batch_rows = batch.row_count;
        if (!batch.selection.all) {
          if (!batch_picks_) batch_picks_ = std::make_shared<const std::vector<uint32_t>>(batch.selection.rows);
          run.picks = batch_picks_;
        }
        if (!row_groups.empty()) run.groups = batch_groups_;
      }
      // What is held: a source's every row.
      staged_count_ += run.extent();
      // The sums come from the kept values once merged.
      if (!extremes) {
        if (nulls) {
          each([](GroupAccumulator& g, int64_t) { ++g.non_null; });
        } else {
          // Without NULLs every selected row counts: the batch's rows per
          // group, or row by row where they were not counted per group.
          if (batch_rows_.empty()) {
            each([](GroupAccumulator& g, int64_t) { ++g.non_null; });
          } else {
            for (size_t g = 0; g < batch_rows_.size(); ++g) accumulator(g, slot).non_null += batch_rows_[g];
          }
        }
        return;
      }
    }
    if (!extremes) {
      each([&](GroupAccumulator& g, int64_t r) {
        ++g.non_null;
        g.float_sum += v[r];
      });
      return;
    }
    each([&](GroupAccumulator& g, int64_t r) {
      const double x = v[r];
      const bool first = g.non_null++ == 0;
      g.float_sum += x;
      if (first || float_less(x, g.float_min)) g.float_min = x;
      if (first || float_less(g.float_max, x)) g.float_max = x;
    });
  } else {
    each([](GroupAccumulator& g, int64_t) { ++g.non_null; });
  }
}

namespace {

enum class Arithmetic { No, Integer, Float };

// What an expression is, as far as failing goes: Float when it is Float64
// columns of the batch and number literals under + - * and unary minus,
// each operation with a Float64 side (such arithmetic gives a value, maybe
// infinite or NaN, on every row and never an error); Integer for an integer
// literal alone; No for anything else.
Arithmetic float_arithmetic(const sql::SqlExpr& e, const storage::ScanBatch& batch) {
  if (const auto* p = e.as<sql::SqlExpr::Paren>()) return float_arithmetic(*p->expr, batch);
  if (const auto* l = e.as<sql::SqlExpr::Literal>()) {
    if (l->value.kind() == data::ValueKind::Float64) return Arithmetic::Float;
    return l->value.kind() == data::ValueKind::Int64 ? Arithmetic::Integer : Arithmetic::No;
  }
  if (const auto* c = e.as<sql::SqlExpr::Column>()) {
    const std::string_view bare = strip_table_qualifier(c->name);
    for (const auto& [field, array] : batch.columns)
      if (field->name() == bare || field->name() == c->name)
        return array->type_id() == arrow::Type::DOUBLE ? Arithmetic::Float : Arithmetic::No;
    return Arithmetic::No;
  }
  if (const auto* u = e.as<sql::SqlExpr::UnaryOp>()) {
    if (u->op != sql::UnaryOperator::Minus) return Arithmetic::No;
    return float_arithmetic(*u->expr, batch) == Arithmetic::Float ? Arithmetic::Float : Arithmetic::No;
  }
  if (const auto* b = e.as<sql::SqlExpr::BinaryOp>()) {
    using Op = sql::BinaryOperator;
    if (b->op != Op::Add && b->op != Op::Sub && b->op != Op::Mul) return Arithmetic::No;
    const Arithmetic left = float_arithmetic(*b->left, batch);
    const Arithmetic right = float_arithmetic(*b->right, batch);
    if (left == Arithmetic::No || right == Arithmetic::No) return Arithmetic::No;
    return left == Arithmetic::Float || right == Arithmetic::Float ? Arithmetic::Float : Arithmetic::No;
  }
  return Arithmetic::No;
}

}  // namespace

bool BatchGroupPlan::fold(const storage::ScanBatch& batch) {
  bool expressions = false;
  for (const auto& slot : slots_) expressions = expressions || slot.expr.has_value();
  if (!expressions) return fold_selected(batch);
  // Arguments are evaluated over the selected rows alone: a row WHERE
  // rejects must not fail the statement (a division, a cast). Float
  // arithmetic fails on no row: it is evaluated over the whole batch, which
  // spares gathering the selected rows of every column first.
  bool whole_batch = !batch.selection.all && !batch.selection.rows.empty();
  for (const auto& slot : slots_)
    whole_batch = whole_batch && (!slot.expr || float_arithmetic(*slot.expr, batch) == Arithmetic::Float);
  storage::ScanBatch rows = batch;
  if (!batch.selection.all && !whole_batch) {
    auto kept = storage::scan_output_schema(batch);
    if (!kept.ok()) return false;
    rows = storage::project_scan_batch(std::move(kept).value(), batch.base_row);
  }
  // No row to evaluate: an empty array's type may not be the values'.
  if (rows.row_count == 0) return true;
  // Float arithmetic of columns without NULLs runs in blocks of rows (see
  // FloatRows), compiled before any value joins the batch; the rest goes
  // through the evaluator.
  std::vector<std::optional<FloatRows>> programs;
  bool evaluated = false;
  for (const auto& slot : slots_) {
    if (!slot.expr) continue;
    programs.push_back(FloatRows::compile(*slot.expr, rows));
    evaluated = evaluated || !programs.back();
  }
  std::shared_ptr<arrow::RecordBatch> input;
  if (evaluated) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const auto& slot : slots_)
      for (const auto& r : slot.reads)
        for (const auto& [field, array] : rows.columns)
          if (field->name() == r && std::find(fields.begin(), fields.end(), field) == fields.end()) {
            fields.push_back(field);
            arrays.push_back(array);
          }
    input = decode_dictionary_columns(
        arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.row_count), arrays));
  }
  const auto count = static_cast<int64_t>(rows.row_count);
  size_t at = 0;
  for (const auto& slot : slots_) {
    if (!slot.expr) continue;
    if (const auto& program = programs[at++]) {
      auto buffer = arrow::AllocateBuffer(count * static_cast<int64_t>(sizeof(double)), memory::arrow_pool());
      if (!buffer.ok()) return false;
      std::shared_ptr<arrow::Buffer> values = std::move(*buffer);
      program->run(rows.row_count, reinterpret_cast<double*>(values->mutable_data()));
      rows.columns.emplace_back(arrow::field(slot.column, arrow::float64(), true),
                                std::make_shared<arrow::DoubleArray>(count, std::move(values)));
      continue;
    }
    auto values = evaluate_select_expr(input, *slot.expr);
    if (!values.ok() || (*values)->length() != count) return false;
    rows.columns.emplace_back(arrow::field(slot.column, (*values)->type(), true), std::move(values).value());
  }
  return fold_selected(rows);
}

bool BatchGroupPlan::fold_selected(const storage::ScanBatch& batch) {
  auto find = [&](const std::string& name) -> const arrow::Array* {
    for (const auto& [field, array] : batch.columns)
      if (field->name() == name) return array.get();
    return nullptr;
  };
  std::vector<const arrow::Array*> key_columns;
  for (size_t k = 0; k < keys_.size(); ++k) {
    const arrow::Array* column = find(keys_[k]);
    if (!column || !resolve_lane(k, *column)) return false;
    key_columns.push_back(column);
  }
  // The staged values stay in these columns: each is taken with its owner.
  std::vector<const std::shared_ptr<arrow::Array>*> value_columns;
  for (auto& slot : slots_) {
    // An expression's values follow the batch's own columns: searched from
    // the end, a column named like its text is never taken for it.
    const std::shared_ptr<arrow::Array>* owner = nullptr;
    if (slot.expr) {
      for (auto it = batch.columns.rbegin(); it != batch.columns.rend() && !owner; ++it)
        if (it->first->name() == slot.column) owner = &it->second;
    } else {
      for (const auto& [field, array] : batch.columns)
        if (!owner && field->name() == slot.column) owner = &array;
    }
    if (!owner) return false;
    const arrow::Array* column = owner->get();
    ValueKind kind = column->type_id() == arrow::Type::INT64    ? ValueKind::Int
                     : column->type_id() == arrow::Type::DOUBLE ? ValueKind::Float
                                                                : ValueKind::Other;
    if (kind == ValueKind::Other && !slot.counted_only) return false;
    if (slot.kind != ValueKind::Unset && slot.kind != kind) return false;
    slot.kind = kind;
    value_columns.push_back(owner);
  }

  auto rows = [&](auto&& f) { for_selected(batch, f); };
  // Each selected row's group; without keys every row is in group 0.
  // Staged runs of the batch share them.
  batch_groups_ = std::make_shared<GroupList>();
  batch_picks_.reset();
  batch_kept_groups_.reset();
  GroupList& row_groups = *batch_groups_;
  if (keys_.empty()) {
    rows_[0] += batch.selection.all ? batch.row_count : batch.selection.rows.size();
    batch_rows_.assign(1, batch.selection.all ? batch.row_count : batch.selection.rows.size());
  } else {
    std::optional<bool> paired;
    if (keys_.size() == 2) {
      std::vector<uint64_t> counts(rows_.size(), 0);
      row_groups.assign(batch.row_count, 0);
      paired = group_entry_pairs(*key_columns[0], *key_columns[1], batch, row_groups, counts);
      if (paired && !*paired) return false;
      if (paired) {
        for (size_t g = 0; g < counts.size(); ++g) rows_[g] += counts[g];
        batch_rows_ = std::move(counts);
      }
    }
    if (!paired) {
      std::vector<uint32_t> codes1, codes2;
      if (!lane_codes(*lanes_[0], *key_columns[0], rows, codes1)) return false;
      if (keys_.size() == 2 && !lane_codes(*lanes_[1], *key_columns[1], rows, codes2)) return false;
      row_groups.assign(batch.row_count, 0);
      // The batch's rows per group through a table of every group, or, where
      // they are few against the groups (a filtered read of many groups), each
      // row counted where it falls: a table made and swept per batch grew with
      // the groups times the batches.
      const size_t selected = batch.selection.all ? batch.row_count : batch.selection.rows.size();
      const bool per_group = selected >= rows_.size() / 4;
      std::vector<uint64_t> counts(per_group ? rows_.size() : 0, 0);
      const bool one_key = keys_.size() == 1;
      rows([&](int64_t r) {
        const uint32_t c = codes1[r];
        const uint32_t g = one_key && codes_are_groups_ && c - 1u < rows_.size() ? c - 1
                                                                                 : group_of(c, one_key ? 0 : codes2[r]);
        row_groups[r] = g;
        if (!per_group) {
          ++rows_[g];
        } else {
          if (g >= counts.size()) counts.resize(g + 1, 0);
          ++counts[g];
        }
      });
      for (size_t g = 0; g < counts.size(); ++g) rows_[g] += counts[g];
      batch_rows_ = std::move(counts);
    }
  }
  for (size_t s = 0; s < slots_.size(); ++s) fold_values(s, *value_columns[s], row_groups, batch);
  // Kept only by the runs staged from it.
  batch_groups_.reset();
  batch_picks_.reset();
  batch_kept_groups_.reset();
  return true;
}

bool BatchGroupPlan::merge(BatchGroupPlan& later, bool values_stay) {
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].kind == ValueKind::Unset) slots_[s].kind = later.slots_[s].kind;
    if (later.slots_[s].kind != ValueKind::Unset && slots_[s].kind != later.slots_[s].kind) return false;
  }
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (!later.lanes_[k]) {
      if (later.rows_.empty()) continue;
      return false;
    }
    if (!lanes_[k]) lanes_[k].emplace(later.lanes_[k]->kind());
    if (lanes_[k]->kind() != later.lanes_[k]->kind()) return false;
  }
  std::vector<uint32_t> mapped(later.rows_.size());
  for (size_t i = 0; i < later.rows_.size(); ++i) {
    auto [c1, c2] = later.group_codes_[i];
    std::optional<uint32_t> code1 = 0u, code2 = 0u;
    if (!keys_.empty()) code1 = lanes_[0]->code_of_value(later.lanes_[0]->value_of(c1));
    if (keys_.size() == 2) code2 = lanes_[1]->code_of_value(later.lanes_[1]->value_of(c2));
    if (!code1 || !code2) return false;
    mapped[i] = group_of(*code1, *code2);
  }
  // The totals added once every group is placed, each group's a few ahead
  // fetched: of thousands of groups, met in another order in each
  // partition, nearly every one missed the caches.
  const size_t width = slots_.size();
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < later.rows_.size(); ++i) {
    if (i + kAhead < mapped.size()) {
      const uint32_t ahead = mapped[i + kAhead];
      __builtin_prefetch(&rows_[ahead], 1);
      if (width > 0) __builtin_prefetch(&values_[size_t{ahead} * width], 1);
    }
    const uint32_t group = mapped[i];
    rows_[group] += later.rows_[i];
    for (size_t s = 0; s < width; ++s) {
      GroupAccumulator& g = accumulator(group, s);
      // A staged slot's sum comes from its kept values when they settle.
      if (later.staging_ && later.slots_[s].kind == ValueKind::Float && later.slots_[s].summed) {
        storage::add_later(g, later.values_[i * width + s]);
      } else {
        add_partial(g, later.values_[i * width + s]);
      }
    }
  }
  // Their groups renamed, the later rows' values fall among this plan's.
  if (values_stay) later.kept_groups_ = rows_.size();
  // The later rows' float values follow this plan's, their groups renamed.
  // Groups a batch's slots share are renamed once.
  std::unordered_set<const GroupList*> renamed;
  for (size_t slot = 0; slot < later.staged_.size(); ++slot) {
    for (StagedRun& run : later.staged_[slot]) {
      if (run.size() == 0) continue;
      if (run.groups) {
        if (renamed.insert(run.groups.get()).second)
          for (uint32_t& g : *run.groups) g = mapped[g];
      } else if (mapped.size() > 1 || (mapped.size() == 1 && mapped[0] != 0)) {
        run.groups = std::make_shared<GroupList>(run.extent(), mapped[0]);
      }
      if (values_stay) continue;
      staged_count_ += run.extent();
      if (staged_.size() <= slot) staged_.resize(slots_.size());
      staged_[slot].push_back(std::move(run));
    }
  }
  if (!values_stay) later.staged_.clear();
  return true;
}

}  // namespace zarn::query
