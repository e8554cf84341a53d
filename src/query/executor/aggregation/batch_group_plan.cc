// A BatchGroupPlan's plan and finish (batch_group_plan.h): the key lanes'
// codes, the plan made from a statement, its scan's columns and column
// statistics, the kept float values added into sums in row order, and the
// groups batch handed to the driver. The fold of batches and the merge of
// partial folds are batch_group_fold.cc.
#include "query/executor/aggregation/batch_group_plan.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <set>

#include "common/hash_mix.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

constexpr uint64_t kBytesPerNumber = 36;
// Integer keys below this are also found by value in a table; past it the
// table grows while it stays within so many places per value met (keys
// spread over a narrow range, as numbered ids are), so that such keys too
// cost no hash lookup.
constexpr uint64_t kSmallInts = uint64_t{1} << 16;
constexpr uint64_t kPlacesPerInt = 8;
constexpr uint64_t kBytesPerText = 60;
constexpr uint64_t kBytesPerFoldGroup = 104;
// Kept float values of at most this many groups are added into a total per
// group held apart from memory.
constexpr size_t kMaskedGroups = 8;
// Slots whose kept values are added in one pass, at most.
constexpr size_t kSideBySideSlots = 4;

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Keys compare as numbers: -0.0 is 0.0 and every NaN one value, as the
// general grouping has them.
uint64_t canonical_bits(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  return v == 0.0 ? 0 : bits_of(v);
}

std::string unqualified_name(std::string_view text) { return std::string(strip_table_qualifier(text)); }

// The names a reference of a select item, HAVING or ORDER BY may use.
struct Readable {
  std::set<std::string> names;
  bool covers(const sql::SqlExpr& e) const {
    std::vector<std::string> refs;
    sql::collect_expr_columns_into(e, refs);
    for (const auto& r : refs)
      if (!names.count(unqualified_name(r))) return false;
    return true;
  }
};

// Value i of a staged run: at i, or at the batch's row picked i-th.
struct Dense {
  size_t operator()(size_t i) const { return i; }
};
struct Picked {
  const uint32_t* rows;
  size_t operator()(size_t i) const { return rows[i]; }
};

// Adds each value of several columns sharing their rows' groups (below
// 2 * Pairs) to `total` of its group (2 * Pairs totals per column), row
// after row: every row adds its value to its group's total and +0.0 to the
// others', so that no total waits on a store of the one before. The sums
// are those of adding each group's values alone in row order: a running
// total from +0.0 is never -0.0, and x + +0.0 is x for every other x. The
// columns side by side: a row's group is looked up once and each column's
// totals wait on their own additions only, so a pass over a few columns
// costs about what one column did.
template <size_t Columns, size_t Pairs, class Index>
void add_masked(const uint32_t* groups, const double* const* v, size_t n, Index at, double* total) {
#if defined(__SSE2__)
  // Group g's row of masks: all ones in its own total's place. A load per
  // pair of totals instead of a conversion and comparisons.
  struct alignas(16) Masks {
    uint64_t bits[kMaskedGroups][kMaskedGroups];
  };
  static constexpr Masks kMasks = [] {
    Masks m{};
    for (size_t g = 0; g < kMaskedGroups; ++g) m.bits[g][g] = ~uint64_t{0};
    return m;
  }();
  __m128d sum[Columns][Pairs];
  for (size_t p = 0; p < Pairs; ++p)
    for (size_t c = 0; c < Columns; ++c) sum[c][p] = _mm_loadu_pd(total + c * 2 * Pairs + 2 * p);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = at(i);
    const auto* row = reinterpret_cast<const __m128i*>(kMasks.bits[groups[r]]);
    __m128d mask[Pairs];
#pragma GCC unroll 4
    for (size_t p = 0; p < Pairs; ++p) mask[p] = _mm_castsi128_pd(_mm_load_si128(row + p));
#pragma GCC unroll 4
    for (size_t c = 0; c < Columns; ++c) {
      const __m128d x = _mm_set1_pd(v[c][r]);
#pragma GCC unroll 4
      for (size_t p = 0; p < Pairs; ++p) sum[c][p] = _mm_add_pd(sum[c][p], _mm_and_pd(x, mask[p]));
    }
  }
  for (size_t p = 0; p < Pairs; ++p)
    for (size_t c = 0; c < Columns; ++c) _mm_storeu_pd(total + c * 2 * Pairs + 2 * p, sum[c][p]);
#else
  for (size_t c = 0; c < Columns; ++c)
    for (size_t i = 0; i < n; ++i) total[c * 2 * Pairs + groups[at(i)]] += v[c][at(i)];
#endif
}

// Group 0's totals of several value columns, side by side (column c's at
// total[c * width]).
template <size_t Columns, class Index>
void add_columns(const double* const* v, size_t n, Index at, size_t width, double* total) {
  double sum[Columns];
  for (size_t c = 0; c < Columns; ++c) sum[c] = total[c * width];
  for (size_t i = 0; i < n; ++i)
#pragma GCC unroll 4
    for (size_t c = 0; c < Columns; ++c) sum[c] += v[c][at(i)];
  for (size_t c = 0; c < Columns; ++c) total[c * width] = sum[c];
}

// The columns' values added into `total` (`width` totals per column, the
// groups below it): without groups into group 0's, else masked.
template <size_t Columns, class Index>
void add_side_by_side(const uint32_t* groups, const double* const* v, size_t n, Index at, size_t width,
                      double* total) {
  if (!groups) return add_columns<Columns>(v, n, at, width, total);
  if (width == kMaskedGroups / 2) return add_masked<Columns, kMaskedGroups / 4>(groups, v, n, at, total);
  add_masked<Columns, kMaskedGroups / 2>(groups, v, n, at, total);
}

template <size_t Columns>
void add_side_by_side(const uint32_t* groups, const double* const* v, size_t n, const uint32_t* picks,
                      size_t width, double* total) {
  if (picks) return add_side_by_side<Columns>(groups, v, n, Picked{picks}, width, total);
  add_side_by_side<Columns>(groups, v, n, Dense{}, width, total);
}

// Each value added to its group's sum, one after the other.
template <class Index>
void add_each(const uint32_t* groups, const double* v, size_t n, Index at, double* sums) {
  for (size_t i = 0; i < n; ++i) sums[groups[at(i)]] += v[at(i)];
}

void add_each(const uint32_t* groups, const double* v, size_t n, const uint32_t* picks, double* sums) {
  if (picks) return add_each(groups, v, n, Picked{picks}, sums);
  add_each(groups, v, n, Dense{}, sums);
}

bool row_wise(const sql::SqlExpr& e, int depth) {
  if (depth > 64) return false;  // deeper trees are left to the general road
  auto sub = [&](const sql::SqlExpr& c) { return row_wise(c, depth + 1); };
  if (e.is<sql::SqlExpr::Column>() || e.is<sql::SqlExpr::Literal>() || e.is<sql::SqlExpr::Like>() ||
      e.is<sql::SqlExpr::In>() || e.is<sql::SqlExpr::IsNull>())
    return true;
  if (auto* b = e.as<sql::SqlExpr::BinaryOp>()) return sub(*b->left) && sub(*b->right);
  if (auto* u = e.as<sql::SqlExpr::UnaryOp>()) return sub(*u->expr);
  if (auto* p = e.as<sql::SqlExpr::Paren>()) return sub(*p->expr);
  if (auto* c = e.as<sql::SqlExpr::Cast>()) return sub(*c->expr);
  if (auto* b = e.as<sql::SqlExpr::Between>()) return sub(*b->low) && sub(*b->high);
  if (auto* c = e.as<sql::SqlExpr::Case>()) {
    for (const auto& [when, then] : c->when_then)
      if (!sub(when) || !sub(then)) return false;
    return !c->else_expr || sub(**c->else_expr);
  }
  return false;
}

}  // namespace

bool row_wise_expression(const sql::SqlExpr& e) { return row_wise(e, 0); }

// ---- KeyLane ----

uint32_t KeyLane::add(uint64_t bits) {
  values_.push_back(bits);
  bytes_ += kBytesPerNumber;
  return static_cast<uint32_t>(values_.size());
}

uint32_t KeyLane::code_of_int(int64_t v) {
  const auto at = static_cast<uint64_t>(v);
  // Every value below the table's size is held by the table alone.
  if (at < small_ints_.size()) {
    uint32_t& code = small_ints_[at];
    if (code == 0) code = add(at);
    return code;
  }
  // A small value's code is held by value alone: a node of the hash map
  // for each of thousands of keys cost an allocation each, in every
  // partition's fold, and their frees at its end.
  const uint64_t reach = std::max(kSmallInts, kPlacesPerInt * (values_.size() + 1));
  if (at < reach) {
    const size_t grown = std::min<uint64_t>(reach, std::max<uint64_t>(at + 1, 2 * small_ints_.size()));
    bytes_ += (grown - small_ints_.size()) * sizeof(uint32_t);
    small_ints_.resize(grown, 0);
    // Values the map held that the table now covers move into it.
    for (auto it = numbers_.begin(); it != numbers_.end();) {
      if (it->first < grown) {
        small_ints_[it->first] = it->second;
        it = numbers_.erase(it);
      } else {
        ++it;
      }
    }
    uint32_t& code = small_ints_[at];
    if (code == 0) code = add(at);
    return code;
  }
  auto [it, fresh] = numbers_.try_emplace(at, 0);
  if (fresh) it->second = add(at);
  return it->second;
}

uint32_t KeyLane::code_of_float(double v) {
  auto [it, fresh] = numbers_.try_emplace(canonical_bits(v), 0);
  // The first value seen stands for its key, as the general road's first row.
  if (fresh) it->second = add(bits_of(v));
  return it->second;
}

namespace {

uint64_t short_text_hash(uint64_t low, uint64_t high, uint32_t length) {
  return mix64(low ^ (high * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{length} << 56));
}

template <class T>
uint64_t load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// A text of at most 16 bytes as two words that, with its length, tell it
// from every other text: loads of fixed size that together cover its bytes
// (overlapping where it is shorter than their sum), never past its end.
void pack_short(std::string_view v, uint64_t& low, uint64_t& high) {
  const char* p = v.data();
  const size_t n = v.size();
  if (n >= 8) {
    low = load<uint64_t>(p);
    high = load<uint64_t>(p + n - 8);
  } else if (n >= 4) {
    low = load<uint32_t>(p) | load<uint32_t>(p + n - 4) << 32;
    high = 0;
  } else {
    low = n == 0 ? 0
                 : uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
                       uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    high = 0;
  }
}

}  // namespace

void KeyLane::remember_short(const ShortText& t) {
  if (2 * (short_count_ + 1) > short_texts_.size()) {
    std::vector<ShortText> old(std::max<size_t>(16, 2 * short_texts_.size()));
    old.swap(short_texts_);
    bytes_ += (short_texts_.size() - old.size()) * sizeof(ShortText);
    short_count_ = 0;
    for (const ShortText& e : old)
      if (e.length) remember_short(e);
  }
  const size_t mask = short_texts_.size() - 1;
  for (size_t i = short_text_hash(t.low, t.high, t.length) & mask;; i = (i + 1) & mask)
    if (!short_texts_[i].length) {
      short_texts_[i] = t;
      ++short_count_;
      return;
    }
}

uint32_t KeyLane::code_of_text(std::string_view v) {
  ShortText packed;
  const bool short_text = v.size() <= 16;
  if (short_text) {
    pack_short(v, packed.low, packed.high);
    packed.length = static_cast<uint32_t>(v.size()) + 1;
    if (!short_texts_.empty()) {
      const size_t mask = short_texts_.size() - 1;
      for (size_t i = short_text_hash(packed.low, packed.high, packed.length) & mask;; i = (i + 1) & mask) {
        const ShortText& e = short_texts_[i];
        if (!e.length) break;
        if (e.low == packed.low && e.high == packed.high && e.length == packed.length) return e.code;
      }
    }
  }
  auto it = texts_.find(v);
  if (it != texts_.end()) {
    if (short_text) {
      packed.code = it->second;
      remember_short(packed);
    }
    return it->second;
  }
  strings_.emplace_back(v);
  bytes_ += 2 * v.size() + kBytesPerText;
  const auto code = static_cast<uint32_t>(strings_.size());
  texts_.emplace(strings_.back(), code);
  if (short_text) {
    packed.code = code;
    remember_short(packed);
  }
  return code;
}

KeyLane::Value KeyLane::value_of(uint32_t code) const {
  if (code == 0) return std::monostate{};
  switch (kind_) {
    case Kind::Bool: return code == 2;
    case Kind::Int: return static_cast<int64_t>(values_[code - 1]);
    case Kind::Float: return values_[code - 1];
    case Kind::String: return strings_[code - 1];
  }
  return std::monostate{};
}

std::optional<uint32_t> KeyLane::code_of_value(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return 0u;
  switch (kind_) {
    case Kind::Bool:
      if (auto* b = std::get_if<bool>(&v)) return code_of_bool(*b);
      break;
    case Kind::Int:
      if (auto* i = std::get_if<int64_t>(&v)) return code_of_int(*i);
      break;
    case Kind::Float:
      if (auto* f = std::get_if<uint64_t>(&v)) return code_of_float(double_of(*f));
      break;
    case Kind::String:
      if (auto* s = std::get_if<std::string>(&v)) return code_of_text(*s);
      break;
  }
  return std::nullopt;
}

Result<std::shared_ptr<arrow::Array>> KeyLane::column(const std::vector<uint32_t>& codes) const {
  std::shared_ptr<arrow::Array> out;
  auto build = [&](auto& builder, auto append) -> arrow::Status {
    ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(codes.size())));
    for (uint32_t c : codes) ARROW_RETURN_NOT_OK(c == 0 ? builder.AppendNull() : append(builder, c));
    return builder.Finish(&out);
  };
  arrow::Status st;
  switch (kind_) {
    case Kind::Int: {
      arrow::Int64Builder b;
      st = build(b, [&](auto& bb, uint32_t c) { return bb.Append(static_cast<int64_t>(values_[c - 1])); });
      break;
    }
    case Kind::Float: {
      arrow::DoubleBuilder b;
      st = build(b, [&](auto& bb, uint32_t c) { return bb.Append(double_of(values_[c - 1])); });
      break;
    }
    case Kind::Bool: {
      arrow::BooleanBuilder b;
      st = build(b, [&](auto& bb, uint32_t c) { return bb.Append(c == 2); });
      break;
    }
    case Kind::String: {
      arrow::StringBuilder b;
      st = build(b, [&](auto& bb, uint32_t c) { return bb.Append(strings_[c - 1]); });
      break;
    }
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// ---- BatchGroupPlan ----

std::optional<BatchGroupPlan> BatchGroupPlan::make(const sql::SelectStatement& stmt,
                                                   const AggregationPlan& aggregation) {
  if (stmt.group_by.size() > 2 || stmt.distinct || stmt.distinct_on) return std::nullopt;
  BatchGroupPlan plan;
  Readable keys_and_hidden;
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i]) return std::nullopt;
    plan.keys_.push_back(unqualified_name(stmt.group_by[i]));
    keys_and_hidden.names.insert(plan.keys_.back());
  }
  if (plan.keys_.size() == 2 && plan.keys_[0] == plan.keys_[1]) plan.keys_.pop_back();
  plan.lanes_.resize(plan.keys_.size());

  for (const auto& call : aggregation.calls.calls()) {
    if (!is_foldable_call(call)) return std::nullopt;
    if (!call.arg) {
      plan.call_slots_.push_back(SIZE_MAX);
    } else {
      ValueSlot fresh;
      if (auto* column = call.arg->as<sql::SqlExpr::Column>()) {
        fresh.column = unqualified_name(column->name);
      } else {
        if (!row_wise_expression(*call.arg)) return std::nullopt;
        fresh.column = sql::expr_text(*call.arg);
        fresh.expr = *call.arg;
        std::vector<std::string> refs;
        sql::collect_expr_columns_into(*call.arg, refs);
        for (const auto& r : refs)
          if (std::find(fresh.reads.begin(), fresh.reads.end(), unqualified_name(r)) == fresh.reads.end())
            fresh.reads.push_back(unqualified_name(r));
      }
      size_t slot = 0;
      while (slot < plan.slots_.size() &&
             (plan.slots_[slot].column != fresh.column || plan.slots_[slot].expr.has_value() != fresh.expr.has_value()))
        ++slot;
      if (slot == plan.slots_.size()) plan.slots_.push_back(std::move(fresh));
      if (call.func != AggFunc::Count) plan.slots_[slot].counted_only = false;
      if (call.func == AggFunc::Sum || call.func == AggFunc::Avg) plan.slots_[slot].summed = true;
      if (call.func == AggFunc::Min || call.func == AggFunc::Max) plan.slots_[slot].extremes = true;
      plan.call_slots_.push_back(slot);
    }
    keys_and_hidden.names.insert(call.hidden);
  }

  // Items read keys and aggregates only: any other column would need the
  // group's representative row, which the fold does not keep.
  Readable with_aliases = keys_and_hidden;
  std::set<std::string> output_names;
  for (const auto& item : aggregation.items) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      if (!keys_and_hidden.names.count(unqualified_name(c->name))) return std::nullopt;
      output_names.insert(unqualified_name(c->name));
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      if (!keys_and_hidden.names.count(unqualified_name(a->column))) return std::nullopt;
      output_names.insert(a->alias);
      with_aliases.names.insert(a->alias);
    } else if (auto* e = item.as<sql::SelectColumn::Expression>()) {
      if (!keys_and_hidden.covers(e->expr)) return std::nullopt;
      if (e->alias) {
        output_names.insert(*e->alias);
        with_aliases.names.insert(*e->alias);
      }
    } else {
      return std::nullopt;
    }
  }
  if (aggregation.having && !with_aliases.covers(*aggregation.having)) return std::nullopt;
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    const auto& source = aggregation.order_sources[i];
    if (source.rewritten) {
      if (!keys_and_hidden.covers(*source.rewritten)) return std::nullopt;
    } else if (source.hidden) {
      continue;
    } else if (item.expr) {
      if (!keys_and_hidden.covers(*item.expr)) return std::nullopt;
    } else {
      const std::string text(trim_double_quotes(item.column));
      if (!output_names.count(text) && !keys_and_hidden.names.count(unqualified_name(text))) return std::nullopt;
    }
  }
  // An aggregate without GROUP BY answers one row even over no rows.
  if (plan.keys_.empty()) plan.group_of(0, 0);
  return plan;
}

std::vector<std::string> BatchGroupPlan::scan_columns() const {
  std::vector<std::string> names = keys_;
  auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (const auto& slot : slots_) {
    if (!slot.expr) add(slot.column);
    for (const auto& r : slot.reads) add(r);
  }
  // A bare COUNT(*) still needs the rows: the row id brings them.
  if (names.empty()) names.push_back("_id");
  return names;
}

std::vector<storage::ColumnStatsEntry> BatchGroupPlan::column_statistics() const {
  std::vector<storage::ColumnStatsEntry> entries;
  if (!keys_.empty() || rows_.empty()) return entries;
  for (size_t s = 0; s < slots_.size(); ++s) {
    const GroupAccumulator& a = values_[s];
    if (a.non_null == 0 || slots_[s].expr) continue;
    if (slots_[s].kind == ValueKind::Int) {
      entries.push_back({slots_[s].column, a.non_null, static_cast<double>(a.int_sum), static_cast<double>(a.int_min),
                         static_cast<double>(a.int_max), true});
    } else if (slots_[s].kind == ValueKind::Float) {
      entries.push_back({slots_[s].column, a.non_null, a.float_sum, a.float_min, a.float_max, false});
    }
  }
  return entries;
}

bool BatchGroupPlan::resolve_lane(size_t key, const arrow::Array& column) {
  std::optional<KeyLane::Kind> kind;
  const arrow::DataType* type = column.type().get();
  if (type->id() == arrow::Type::DICTIONARY)
    type = static_cast<const arrow::DictionaryType&>(*type).value_type().get();
  switch (type->id()) {
    case arrow::Type::INT64: kind = KeyLane::Kind::Int; break;
    case arrow::Type::DOUBLE: kind = KeyLane::Kind::Float; break;
    case arrow::Type::BOOL: kind = KeyLane::Kind::Bool; break;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: kind = KeyLane::Kind::String; break;
    default: return false;
  }
  if (column.type_id() == arrow::Type::DICTIONARY && *kind != KeyLane::Kind::String) return false;
  if (!lanes_[key]) lanes_[key].emplace(*kind);
  return lanes_[key]->kind() == *kind;
}

bool BatchGroupPlan::sums_float_values(size_t slot) const {
  return slots_[slot].kind == ValueKind::Float && slots_[slot].summed;
}

size_t BatchGroupPlan::run_groups_bound(const StagedRun& run) const {
  if (kept_groups_ != 0) return kept_groups_;
  size_t bound = 0;
  for (uint32_t g : *run.groups) bound = std::max<size_t>(bound, size_t{g} + 1);
  return bound;
}

void BatchGroupPlan::add_run(const StagedRun& run, std::vector<double>& sums) const {
  const double* v = run.data();
  const size_t n = run.size();
  if (!run.groups) {
    if (sums.empty()) sums.resize(1, 0.0);
    add_side_by_side<1>(nullptr, &v, n, run.picked(), 1, sums.data());
    return;
  }
  const size_t bound = run_groups_bound(run);
  if (sums.size() < bound) sums.resize(bound, 0.0);
  if (sums.size() <= kMaskedGroups) {
    // Few groups: totals held apart from memory (see add_masked).
    const size_t width = sums.size() <= kMaskedGroups / 2 ? kMaskedGroups / 2 : kMaskedGroups;
    double total[kMaskedGroups] = {};
    for (size_t g = 0; g < sums.size(); ++g) total[g] = sums[g];
    add_side_by_side<1>(run.groups->data(), &v, n, run.picked(), width, total);
    for (size_t g = 0; g < sums.size(); ++g) sums[g] = total[g];
    return;
  }
  add_each(run.groups->data(), v, n, run.picked(), sums.data());
}

void BatchGroupPlan::add_kept_values(size_t slot, std::vector<double>& sums) const {
  if (slot >= staged_.size()) return;
  for (const StagedRun& run : staged_[slot]) add_run(run, sums);
}

void BatchGroupPlan::add_kept_values(size_t first, size_t count, std::vector<double>* sums) const {
  // The slots with kept values; side by side only while each batch's runs
  // of them share their rows and groups (slots without NULLs do).
  size_t with_runs[kSideBySideSlots];
  size_t taken = 0;
  for (size_t s = first; s < first + count && s < staged_.size(); ++s)
    if (!staged_[s].empty()) {
      if (taken == kSideBySideSlots) {
        taken = SIZE_MAX;
        break;
      }
      with_runs[taken++] = s;
    }
  const size_t runs = taken != SIZE_MAX && taken > 0 ? staged_[with_runs[0]].size() : 0;
  bool aligned = taken != SIZE_MAX && taken >= 2;
  for (size_t k = 0; aligned && k < taken; ++k) aligned = staged_[with_runs[k]].size() == runs;
  if (!aligned) {
    for (size_t s = first; s < first + count; ++s) add_kept_values(s, sums[s - first]);
    return;
  }
  for (size_t j = 0; j < runs; ++j) {
    const StagedRun& lead = staged_[with_runs[0]][j];
    bool shared = true;
    for (size_t k = 1; shared && k < taken; ++k) {
      const StagedRun& run = staged_[with_runs[k]][j];
      shared = run.groups == lead.groups && run.picked() == lead.picked() && run.size() == lead.size();
    }
    // The groups' totals the side-by-side pass keeps apart from memory.
    size_t size = lead.groups ? run_groups_bound(lead) : 1;
    for (size_t k = 0; k < taken; ++k) size = std::max(size, sums[with_runs[k] - first].size());
    if (!shared || size > kMaskedGroups) {
      for (size_t k = 0; k < taken; ++k) add_run(staged_[with_runs[k]][j], sums[with_runs[k] - first]);
      continue;
    }
    const size_t width = !lead.groups ? size : size <= kMaskedGroups / 2 ? kMaskedGroups / 2 : kMaskedGroups;
    const double* values[kSideBySideSlots];
    double total[kSideBySideSlots * kMaskedGroups] = {};
    for (size_t k = 0; k < taken; ++k) {
      std::vector<double>& slot_sums = sums[with_runs[k] - first];
      slot_sums.resize(size, 0.0);
      values[k] = staged_[with_runs[k]][j].data();
      for (size_t g = 0; g < size; ++g) total[k * width + g] = slot_sums[g];
    }
    const uint32_t* groups = lead.groups ? lead.groups->data() : nullptr;
    const size_t n = lead.size();
    if (taken == 2) add_side_by_side<2>(groups, values, n, lead.picked(), width, total);
    else if (taken == 3) add_side_by_side<3>(groups, values, n, lead.picked(), width, total);
    else add_side_by_side<4>(groups, values, n, lead.picked(), width, total);
    for (size_t k = 0; k < taken; ++k) {
      std::vector<double>& slot_sums = sums[with_runs[k] - first];
      for (size_t g = 0; g < size; ++g) slot_sums[g] = total[k * width + g];
    }
  }
}

void BatchGroupPlan::set_float_sums(size_t slot, const std::vector<double>& sums) {
  if (!sums_float_values(slot)) return;
  const size_t width = slots_.size();
  for (size_t g = 0; g < rows_.size(); ++g) values_[g * width + slot].float_sum = g < sums.size() ? sums[g] : 0.0;
}

size_t BatchGroupPlan::summed_slots() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const ValueSlot& s) { return s.summed; }));
}

BatchGroupPlan::StagedRun& BatchGroupPlan::stage(size_t slot) {
  if (staged_.size() <= slot) staged_.resize(slots_.size());
  return staged_[slot].emplace_back();
}

void BatchGroupPlan::settle_float_sums() {
  // Each slot's sums are their own: the slots are added side by side.
  const size_t width = slots_.size();
  parallel::for_each(staged_.size(), [&](size_t slot) {
    if (slots_[slot].kind != ValueKind::Float || !slots_[slot].summed) return;
    std::vector<double> sums(rows_.size(), 0.0);
    for (const StagedRun& run : staged_[slot]) {
      if (run.size() == 0) continue;
      if (!run.groups) {
        const double* v = run.data();
        add_side_by_side<1>(nullptr, &v, run.size(), run.picked(), 1, sums.data());
      } else {
        add_each(run.groups->data(), run.data(), run.size(), run.picked(), sums.data());
      }
    }
    for (size_t g = 0; g < rows_.size(); ++g) values_[g * width + slot].float_sum = sums[g];
  });
  staged_.clear();
  staged_count_ = 0;
}

uint64_t BatchGroupPlan::charge() const {
  uint64_t bytes = (kBytesPerFoldGroup + sizeof(GroupAccumulator) * slots_.size()) * rows_.size();
  bytes += staged_count_ * (sizeof(double) + sizeof(uint32_t));
  for (const auto& lane : lanes_)
    if (lane) bytes += lane->bytes_used();
  return bytes;
}

FastPath<std::shared_ptr<arrow::RecordBatch>> BatchGroupPlan::groups_batch(const AggregationPlan& aggregation) const {
  if (rows_.empty()) return not_applicable;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  auto add = [&](const std::string& name, std::shared_ptr<arrow::Array> column) {
    fields.push_back(arrow::field(name, column->type(), true));
    columns.push_back(std::move(column));
  };
  for (size_t k = 0; k < keys_.size(); ++k) {
    std::vector<uint32_t> codes(rows_.size());
    for (size_t g = 0; g < rows_.size(); ++g) codes[g] = k == 0 ? group_codes_[g].first : group_codes_[g].second;
    auto column = lanes_[k]->column(codes);
    if (!column.ok()) return std::move(column).error();
    add(keys_[k], std::move(column).value());
  }
  const size_t groups = rows_.size();
  const auto& calls = aggregation.calls.calls();
  for (size_t c = 0; c < calls.size(); ++c) {
    const auto& call = calls[c];
    const size_t slot = call_slots_[c];
    auto acc = [&](size_t g) -> const GroupAccumulator& { return values_[g * slots_.size() + slot]; };
    std::shared_ptr<arrow::Array> out;
    arrow::Status st;
    auto each = [&](auto& builder, auto value) {
      for (size_t g = 0; g < groups && st.ok(); ++g) {
        auto v = value(g);
        st = v ? builder.Append(*v) : builder.AppendNull();
      }
      if (st.ok()) st = builder.Finish(&out);
    };
    if (call.func == AggFunc::Count) {
      arrow::Int64Builder b;
      each(b, [&](size_t g) {
        return std::optional<int64_t>(static_cast<int64_t>(slot == SIZE_MAX ? rows_[g] : acc(g).non_null));
      });
      if (!st.ok()) return invalid_data("{}", st.ToString());
      add(call.hidden, std::move(out));
      continue;
    }
    // The column's type is known only once a batch showed it.
    if (slots_[slot].kind != ValueKind::Int && slots_[slot].kind != ValueKind::Float) return not_applicable;
    const bool ints = slots_[slot].kind == ValueKind::Int;
    switch (call.func) {
      case AggFunc::Sum:
        if (ints) {
          // A sum beyond 64 bits is the general road's overflow error.
          for (size_t g = 0; g < groups; ++g)
            if (acc(g).int_sum > INT64_MAX || acc(g).int_sum < INT64_MIN) return not_applicable;
          arrow::Int64Builder b;
          each(b, [&](size_t g) {
            return acc(g).non_null ? std::optional<int64_t>(static_cast<int64_t>(acc(g).int_sum)) : std::nullopt;
          });
        } else {
          arrow::DoubleBuilder b;
          each(b, [&](size_t g) { return acc(g).non_null ? std::optional<double>(acc(g).float_sum) : std::nullopt; });
        }
        break;
      case AggFunc::Avg: {
        arrow::DoubleBuilder b;
        each(b, [&](size_t g) -> std::optional<double> {
          const GroupAccumulator& a = acc(g);
          if (!a.non_null) return std::nullopt;
          const auto n = static_cast<int64_t>(a.non_null);
          if (ints) return static_cast<double>(static_cast<long double>(a.int_sum) / n);
          return static_cast<double>(static_cast<long double>(a.float_sum) / n);
        });
        break;
      }
      case AggFunc::Min:
      case AggFunc::Max: {
        const bool max = call.func == AggFunc::Max;
        if (ints) {
          arrow::Int64Builder b;
          each(b, [&](size_t g) {
            return acc(g).non_null ? std::optional<int64_t>(max ? acc(g).int_max : acc(g).int_min) : std::nullopt;
          });
        } else {
          arrow::DoubleBuilder b;
          each(b, [&](size_t g) {
            return acc(g).non_null ? std::optional<double>(max ? acc(g).float_max : acc(g).float_min) : std::nullopt;
          });
        }
        break;
      }
      default:
        return invalid_input("unsupported batch GROUP BY output");
    }
    if (!st.ok()) return invalid_data("{}", st.ToString());
    add(call.hidden, std::move(out));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(groups), std::move(columns));
}

}  // namespace zarn::query
