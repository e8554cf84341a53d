/*
 * Checks filter_scan_batch, which picks the rows of an Arrow batch that satisfy a ScanFilter tree,
 * and scan_output_schema, which turns the selection into a record batch. Fixed cases pin exact
 * number comparison, nulls, dictionaries and filters that cannot be applied. A random test holds
 * the same path against naive(), a slow row-by-row evaluator that rests on kind_of, cell_at, suits
 * and naive_order. Most batches are built with column_of and batch_of, and select() flattens an
 * answer into a row list or nullopt for comparison. The last test reuses PreparedScanFilter
 * objects across batches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <arrow/api.h>

#include "storage/reads/scan.h"

namespace zarn::storage {
namespace {

using V = ScanValue;
using Op = ScanOperator;

// Beyond this point doubles skip integers: 2^53 + 1 has no double of its own and rounds to 2^53.
// The tests put the two side by side to expose a comparison that goes through double.
constexpr int64_t kTwo53 = int64_t(1) << 53;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// --- Batch builders ---------------------------------------------------------

template <class Builder, class T>
std::shared_ptr<arrow::Array> column_of(const std::vector<std::optional<T>>& cells) {
  // T cannot be deduced from a bare braced list, so callers either name it or pass a typed vector.
  // An empty optional becomes an Arrow null.
  Builder b;
  for (const auto& c : cells) EXPECT_TRUE((c ? b.Append(*c) : b.AppendNull()).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

// Dictionary strings: keys (null: a null key) over entries (null: a null entry).
std::shared_ptr<arrow::Array> dictionary_of(const std::vector<std::optional<int32_t>>& keys,
                                            const std::vector<std::optional<std::string>>& entries) {
  auto indices = column_of<arrow::Int32Builder>(keys);
  auto values = column_of<arrow::StringBuilder>(entries);
  return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()), indices, values);
}

ScanBatch batch_of(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  // The row count comes from the first column, so the arrays must be equally long. The 0 passed
  // below is the batch's base row.
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return project_scan_batch(arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays), 0);
}

// The selected rows, or nullopt when not applicable.
std::optional<std::vector<uint32_t>> select(const ScanBatch& batch, const ScanFilter& filter) {
  // Three outcomes are kept apart: "not applicable" becomes nullopt, an error is recorded as a
  // test failure, and a selection becomes a list of row numbers.
  auto r = filter_scan_batch(batch, &filter);
  if (!r.applicable()) return std::nullopt;
  EXPECT_TRUE(r.ok());
  const RowSelection& s = r.value().selection;
  // A selection may say "all" instead of listing rows. It is written out as 0, 1, 2 and so on, so
  // that callers can compare plain lists.
  if (!s.all) return s.rows;
  std::vector<uint32_t> all(batch.row_count);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

ScanFilter cmp(std::string column, Op op, V v) { return ScanFilter::Compare{std::move(column), op, std::move(v)}; }
// A bound left as nullopt keeps that side of the range open.
ScanFilter range(std::string column, std::optional<ScanBound> low, std::optional<ScanBound> high) {
  return ScanFilter::Range{std::move(column), std::move(low), std::move(high)};
}

// --- A naive evaluator: long double holds every 64-bit integer and every
// double exactly, so it compares numbers of any kinds exactly. ---------------

enum class Kind { Int, UInt, Float, Bool, Str, Other };

// A default cell is null, which lets cell_at return Cell{} for a missing value. Numbers of each
// kind go into num, bools as 0 or 1, and nan is kept apart because a NaN has no order.
struct Cell {
  bool null = true;
  long double num = 0;
  bool nan = false;
  std::string str;
};

// Other marks the types the filter is expected to refuse, Int32 among them, although its values
// would fit into an Int.
Kind kind_of(const arrow::Array& a) {
  switch (a.type_id()) {
    case arrow::Type::INT64: return Kind::Int;
    case arrow::Type::UINT64: return Kind::UInt;
    case arrow::Type::DOUBLE: return Kind::Float;
    case arrow::Type::BOOL: return Kind::Bool;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return Kind::Str;
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      // A dictionary counts as text only with int32 keys over utf8 entries, the one form cell_at
      // can cast.
      return d.indices()->type_id() == arrow::Type::INT32 && d.dictionary()->type_id() == arrow::Type::STRING
                 ? Kind::Str
                 : Kind::Other;
    }
    default: return Kind::Other;
  }
}

// Only for arrays that kind_of accepts: the default branch casts to a dictionary array without a
// further check.
Cell cell_at(const arrow::Array& a, int64_t r) {
  Cell c;
  if (a.IsNull(r)) return c;
  c.null = false;
  switch (a.type_id()) {
    case arrow::Type::INT64: c.num = static_cast<const arrow::Int64Array&>(a).Value(r); break;
    case arrow::Type::UINT64: c.num = static_cast<const arrow::UInt64Array&>(a).Value(r); break;
    case arrow::Type::DOUBLE: {
      const double d = static_cast<const arrow::DoubleArray&>(a).Value(r);
      c.nan = std::isnan(d);
      c.num = d;
      break;
    }
    case arrow::Type::BOOL: c.num = static_cast<const arrow::BooleanArray&>(a).Value(r) ? 1 : 0; break;
    case arrow::Type::STRING: c.str = std::string(static_cast<const arrow::StringArray&>(a).GetView(r)); break;
    case arrow::Type::LARGE_STRING: c.str = std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(r)); break;
    default: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      const int32_t k = static_cast<const arrow::Int32Array&>(*d.indices()).Value(r);
      const auto& entries = static_cast<const arrow::StringArray&>(*d.dictionary());
      // The array's own null bits cover just the keys, so a null entry shows up only in the
      // dictionary. A key outside the dictionary is treated as null too.
      if (k < 0 || k >= entries.length() || entries.IsNull(k)) return Cell{};
      c.str = std::string(entries.GetView(k));
    }
  }
  return c;
}

// Literal kinds each column kind accepts; In lists are stricter (uniform).
bool suits(Kind k, const V& v, bool in_list) {
  switch (v.kind()) {
    // The literal 5 suits an unsigned column in a comparison but not in a list, and -1 suits it in
    // neither. A float column likewise takes integers only outside lists.
    case V::Kind::Int: return k == Kind::Int || (!in_list && k == Kind::Float) || (!in_list && k == Kind::UInt && v.as_int() >= 0);
    // Lists follow the same rule here: an unsigned 3 suits an Int column and INT64_MAX + 1 does
    // not. A float column takes no unsigned literal at all.
    case V::Kind::UInt: return k == Kind::UInt || (k == Kind::Int && v.as_uint() <= uint64_t(INT64_MAX));
    // 2.5 may be compared with an Int column but may not stand in its list, and an unsigned column
    // takes no float literal.
    case V::Kind::Float: return k == Kind::Float || (!in_list && k == Kind::Int);
    case V::Kind::String: return k == Kind::Str;
    case V::Kind::Bool: return k == Kind::Bool;
  }
  return false;
}

// -1 / 0 / 1, or 2 when unordered.
int naive_order(const Cell& c, const V& v) {
  // std::string orders bytes as unsigned values, so the bytes above 0x7f among the random strings
  // sort after ASCII.
  if (v.kind() == V::Kind::String) return c.str < v.as_string() ? -1 : (c.str == v.as_string() ? 0 : 1);
  long double x = 0;
  switch (v.kind()) {
    case V::Kind::Int: x = v.as_int(); break;
    case V::Kind::UInt: x = v.as_uint(); break;
    case V::Kind::Float:
      // NaN must be caught before the final comparison, on the literal here and on the cell below.
      // It is neither less than nor equal to anything, so it would otherwise come out as 1,
      // meaning greater.
      if (std::isnan(v.as_float())) return 2;
      x = v.as_float();
      break;
    default: x = v.as_bool() ? 1 : 0;
  }
  if (c.nan) return 2;
  return c.num < x ? -1 : (c.num == x ? 0 : 1);
}

// Per row: the leaf's truth, or nullopt for a filter that does not apply.
std::optional<std::vector<bool>> naive(const ScanBatch& b, const ScanFilter& f) {
  if (const auto* a = f.as<ScanFilter::And>()) {
    // Both sides are evaluated before either is judged: one side that does not apply makes the
    // whole tree not apply, even if the other side selects no row.
    auto l = naive(b, *a->left), r = naive(b, *a->right);
    if (!l || !r) return std::nullopt;
    // Null cells are already false at this point. Nothing is lost by that, because And and Or
    // cannot select a row that neither side selects.
    for (size_t i = 0; i < l->size(); ++i) (*l)[i] = (*l)[i] && (*r)[i];
    return l;
  }
  if (const auto* o = f.as<ScanFilter::Or>()) {
    auto l = naive(b, *o->left), r = naive(b, *o->right);
    if (!l || !r) return std::nullopt;
    for (size_t i = 0; i < l->size(); ++i) (*l)[i] = (*l)[i] || (*r)[i];
    return l;
  }
  std::string column;
  // And and Or have returned above. The requires test reads the name from any leaf that has a
  // column, and leaves the string empty for a node without one.
  std::visit([&](const auto& leaf) {
    if constexpr (requires { leaf.column; }) column = leaf.column;
  }, f.node);
  const arrow::Array* array = nullptr;
  for (const auto& [field, a] : b.columns) {
    // bare_column_ref comes from the library and is not rewritten here, so this evaluator is no
    // independent check of it; the dictionary test below pins quoted and qualified names with
    // fixed answers.
    std::string x = field->name(), y(bare_column_ref(column));
    // Both names are lowered so that "U" finds "u". The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    for (auto* s : {&x, &y})
      for (char& ch : *s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (x == y) {
      array = a.get();
      break;
    }
  }
  // An unreadable column makes even IsNull not apply, although its null bits could be read.
  if (!array || kind_of(*array) == Kind::Other) return std::nullopt;
  const Kind k = kind_of(*array);
  std::vector<bool> out(b.row_count);
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    // The operator check also guards the table below, which has rows only for values up to Ge.
    if (!suits(k, c->value, false) || c->op > Op::Ge) return std::nullopt;
    for (size_t r = 0; r < out.size(); ++r) {
      const Cell cell = cell_at(*array, r);
      if (cell.null) continue;
      const int o = naive_order(cell, c->value);
      // Columns stand for less, equal and greater, picked by o + 1: Le with o = -1 reads
      // table[3][0], which is 1. The rows follow the numeric order of ScanOperator, so the two
      // must change together. An unordered 2 is tested first, as it would index past the row.
      const bool table[6][3] = {{0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 0, 1}, {0, 1, 1}};
      out[r] = o != 2 && table[int(c->op)][o + 1];
    }
  } else if (const auto* g = f.as<ScanFilter::Range>()) {
    // Both bounds are checked before any row is read, so one unsuitable bound refuses the whole
    // range.
    for (const auto* bound : {&g->low, &g->high})
      if (*bound && !suits(k, (*bound)->value, false)) return std::nullopt;
    for (size_t r = 0; r < out.size(); ++r) {
      const Cell cell = cell_at(*array, r);
      if (cell.null) continue;
      // Without bounds each non-null row passes, a NaN included. As soon as one bound exists, a
      // NaN cell is unordered against it and fails.
      bool ok = true;
      if (g->low) {
        const int o = naive_order(cell, g->low->value);
        ok = ok && o != 2 && (o > 0 || (o == 0 && g->low->inclusive));
      }
      if (g->high) {
        const int o = naive_order(cell, g->high->value);
        ok = ok && o != 2 && (o < 0 || (o == 0 && g->high->inclusive));
      }
      out[r] = ok;
    }
  } else if (const auto* in = f.as<ScanFilter::In>()) {
    // A single unsuitable value refuses the whole list, even if others would match. An empty list
    // does apply and selects nothing.
    for (const V& v : in->values)
      if (!suits(k, v, true)) return std::nullopt;
    for (size_t r = 0; r < out.size(); ++r) {
      const Cell cell = cell_at(*array, r);
      if (cell.null) continue;
      for (const V& v : in->values) out[r] = out[r] || naive_order(cell, v) == 0;
    }
  } else if (const auto* n = f.as<ScanFilter::IsNull>()) {
    // With negated false the null rows pass, with negated true the others. This leaf is the only
    // one that can select a null row.
    for (size_t r = 0; r < out.size(); ++r) out[r] = cell_at(*array, r).null != n->negated;
  } else {
    return std::nullopt;
  }
  return out;
}

// --- Tests ------------------------------------------------------------------

ScanBatch integer_batch() {
  using I = std::optional<int64_t>;
  // Row 3 is the NULL and so appears in no expected list below. Rows 4 and 5 differ by one yet
  // share a double, and rows 6 and 7 are the ends of the type.
  return batch_of({{"x", column_of<arrow::Int64Builder>(std::vector<I>{1, 2, 3, std::nullopt, kTwo53, kTwo53 + 1,
                                                                        INT64_MAX, INT64_MIN})}});
}

// Fractions and integers beyond 2^53 compare exactly on integer columns; a
// float column meets a large integer literal exactly too.
TEST(ScanFilterEval, NumbersCompareExactly) {
  using R = std::vector<uint32_t>;
  const ScanBatch ints = integer_batch();
  struct Case { ScanFilter filter; R rows; };
  // Going through double would break several of these. For x > 2^53, row 5 would round to 2^53 and
  // drop out; for x < 9223372036854775808.0, which is 2^63, INT64_MAX in row 6 would round up to
  // the literal and drop out. Cutting 2.5 down to 2 would lose row 1 from x < 2.5.
  Case cases[] = {
      {cmp("x", Op::Lt, V::from_float(2.5)), {0, 1, 7}},
      {cmp("x", Op::Le, V::from_float(2.5)), {0, 1, 7}},
      {cmp("x", Op::Gt, V::from_float(2.5)), {2, 4, 5, 6}},
      {cmp("x", Op::Ge, V::from_float(-2.5)), {0, 1, 2, 4, 5, 6}},
      {cmp("x", Op::Eq, V::from_float(2.5)), {}},
      {cmp("x", Op::NotEq, V::from_float(2.5)), {0, 1, 2, 4, 5, 6, 7}},
      {cmp("x", Op::Eq, V::from_float(2.0)), {1}},
      {cmp("x", Op::Eq, V::from_int(kTwo53 + 1)), {5}},
      {cmp("x", Op::Eq, V::from_float(double(kTwo53))), {4}},
      {cmp("x", Op::Gt, V::from_float(double(kTwo53))), {5, 6}},
      {cmp("x", Op::Lt, V::from_float(9223372036854775808.0)), {0, 1, 2, 4, 5, 6, 7}},
      {cmp("x", Op::Ge, V::from_float(-kInf)), {0, 1, 2, 4, 5, 6, 7}},
      {cmp("x", Op::NotEq, V::from_float(kNaN)), {}},
      {cmp("x", Op::Eq, V::from_uint(uint64_t(INT64_MAX))), {6}},
      {range("x", ScanBound{V::from_float(1.5), true}, ScanBound{V::from_float(3.5), false}), {1, 2}},
      {range("x", ScanBound{V::from_int(kTwo53), false}, std::nullopt), {5, 6}},
      {range("x", std::nullopt, ScanBound{V::from_int(INT64_MIN), true}), {7}},
      {ScanFilter::In{"x", {V::from_int(kTwo53 + 1), V::from_uint(3), V::from_int(99)}}, {2, 5}},
  };
  for (auto& c : cases) {
    auto rows = select(ints, c.filter);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, c.rows) << &c - cases;
  }

  using D = std::optional<double>;
  const ScanBatch floats = batch_of(
      {{"f", column_of<arrow::DoubleBuilder>(std::vector<D>{double(kTwo53), 2.5, kNaN, -0.0, std::nullopt, kInf})}});
  // As a double the literal would be 2^53 and match row 0. Compared exactly it equals no cell, and
  // row 0 lies below it, as the next check expects.
  EXPECT_EQ(*select(floats, cmp("f", Op::Eq, V::from_int(kTwo53 + 1))), R{});
  EXPECT_EQ(*select(floats, cmp("f", Op::Lt, V::from_int(kTwo53 + 1))), (R{0, 1, 3}));
  EXPECT_EQ(*select(floats, cmp("f", Op::NotEq, V::from_float(2.5))), (R{0, 3, 5}));  // NaN and NULL never pass
  // Row 3 holds -0.0, which equals 0.0 although the bits differ.
  EXPECT_EQ(*select(floats, cmp("f", Op::Eq, V::from_float(0.0))), R{3});
  // A NaN in the list does not make the filter unreadable, but it matches nothing, not even the
  // NaN in row 2.
  EXPECT_EQ(*select(floats, ScanFilter::In{"f", {V::from_float(0.0), V::from_float(kNaN)}}), R{3});
}

// Anything the filter cannot read answers "not applicable", never a guess.
TEST(ScanFilterEval, UnreadableFiltersAreNotApplicable) {
  // x has eight rows, so the other columns are filled to eight as well.
  ScanBatch b = batch_of({{"x", integer_batch().columns[0].second},
                          {"small", column_of<arrow::Int32Builder>(std::vector<std::optional<int32_t>>(8, 1))},
                          {"u", column_of<arrow::UInt64Builder>(std::vector<std::optional<uint64_t>>(8, 5))}});
  // In the last filter the readable half would select row 0, but the missing half might add rows,
  // so an answer from one half would be a guess.
  ScanFilter unreadable[] = {
      cmp("missing", Op::Eq, V::from_int(1)),
      cmp("small", Op::Eq, V::from_int(1)),
      ScanFilter::IsNull{"small", false},
      cmp("x", ScanOperator(9), V::from_int(1)),
      cmp("x", Op::Eq, V::from_string("1")),
      cmp("x", Op::Eq, V::from_uint(uint64_t(INT64_MAX) + 1)),
      cmp("u", Op::Gt, V::from_int(-1)),
      cmp("u", Op::Gt, V::from_float(1.5)),
      ScanFilter::In{"x", {V::from_int(1), V::from_float(2.0)}},
      ScanFilter::either(cmp("x", Op::Eq, V::from_int(1)), cmp("missing", Op::Eq, V::from_int(1))),
  };
  for (auto& f : unreadable) EXPECT_FALSE(select(b, f).has_value()) << &f - unreadable;
  // An empty batch is passed on whatever the filter.
  ScanBatch empty = batch_of({{"x", column_of<arrow::Int64Builder>(std::vector<std::optional<int64_t>>{})}});
  EXPECT_TRUE(select(empty, cmp("missing", Op::Eq, V::from_int(1))).has_value());
}

// Dictionary strings: a null entry is a null value, a value stored under two
// keys matches both, and names resolve without case or qualifier.
TEST(ScanFilterEval, DictionaryStrings) {
  // The keys resolve to "a", null, "b", null, "a", "a": key 1 points at the null entry and key 3
  // at the second "a". Rows 1 and 3 are therefore both null, for different reasons.
  ScanBatch b = batch_of({{"Name", dictionary_of({0, 1, 2, std::nullopt, 3, 0}, {"a", std::nullopt, "b", "a"})}});
  using R = std::vector<uint32_t>;
  EXPECT_EQ(*select(b, cmp("\"t\".\"name\"", Op::Eq, V::from_string("a"))), (R{0, 4, 5}));
  EXPECT_EQ(*select(b, ScanFilter::In{"T.NAME", {V::from_string("b"), V::from_string("zz")}}), R{2});
  EXPECT_EQ(*select(b, ScanFilter::IsNull{"name", false}), (R{1, 3}));
  // Only "b" passes: the null rows 1 and 3 are not unequal to "a", they are unknown.
  EXPECT_EQ(*select(b, cmp("name", Op::NotEq, V::from_string("a"))), R{2});
  // The empty string sorts before any other text, so this selects exactly the rows that are not
  // null.
  EXPECT_EQ(*select(b, cmp("name", Op::Gt, V::from_string(""))), (R{0, 2, 4, 5}));
}

// Random batches of every readable kind (and one unreadable) against random
// filter trees: the evaluator agrees with the naive one row for row, and on
// when the filter does not apply.
TEST(ScanFilterEval, AgreesWithANaiveEvaluatorOnRandomData) {
  std::mt19937_64 rng(20261213);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  // These values sit where conversions go wrong: around zero, on both sides of 2^53, and at the
  // ends of the signed and unsigned types. They are few, so random cells and literals often meet.
  const int64_t ints[] = {0, 1, 2, 3, -1, -2, kTwo53, kTwo53 + 1, -kTwo53 - 1, INT64_MAX, INT64_MIN, 100};
  const uint64_t uints[] = {0, 1, 2, 3, uint64_t(kTwo53) + 1, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, UINT64_MAX};
  const double floats[] = {0.0, -0.0, 1.0, 2.5, -2.5, 3.0, double(kTwo53), 1e300, kInf, -kInf, kNaN, 0.1};
  // "a\x01" sorts between "a" and "ab", and "B" differs from "b", since text values, unlike column
  // names, keep their case.
  const char* strings[] = {"", "a", "ab", "b", "\xc3\xa9", "B", "a\x01"};
  // literal_for relies on this order: 0 to 2 are numeric, 3 is bool, 4 to 6 are text, 7 cannot be
  // read and 8 does not exist. Some spellings differ from the batch's field names on purpose of
  // the test, such as "U" for "u".
  const char* columns[] = {"i", "U", "t.f", "\"b\"", "s", "ls", "d", "small", "none"};

  auto literal = [&]() -> V {
    switch (pick(5)) {
      case 0: return V::from_int(ints[pick(std::size(ints))]);
      case 1: return V::from_uint(uints[pick(std::size(uints))]);
      case 2: return V::from_float(floats[pick(std::size(floats))]);
      case 3: return V::from_string(strings[pick(std::size(strings))]);
      default: return V::from_bool(pick(2));
    }
  };
  // Literals of the column's own family, so that most filters apply.
  auto literal_for = [&](size_t column) -> V {
    // Draws again until the kind fits the column. After 20 misses it settles for any literal, so a
    // filter that does not apply stays possible.
    for (int tries = 0; tries < 20; ++tries) {
      V v = literal();
      // Relies on Kind listing Int, UInt and Float before the other kinds.
      const bool numeric = v.kind() <= V::Kind::Float;
      if ((column <= 2 && numeric) || (column == 3 && v.kind() == V::Kind::Bool) ||
          (column >= 4 && column <= 6 && v.kind() == V::Kind::String) || column >= 7)
        return v;
    }
    return literal();
  };
  std::function<ScanFilter(int)> random_filter = [&](int depth) -> ScanFilter {
    // At depth 0 only the four leaf shapes can be drawn, which ends the recursion. Starting from
    // depth 2 a tree has at most four leaves.
    const size_t shape = pick(depth > 0 ? 6 : 4);
    if (shape == 4) return ScanFilter::both(random_filter(depth - 1), random_filter(depth - 1));
    if (shape == 5) return ScanFilter::either(random_filter(depth - 1), random_filter(depth - 1));
    // Nine times in ten the last two names are left out. Otherwise all nine are open, so about one
    // leaf in 45 names "small" or "none".
    const size_t c = pick(std::size(columns) - (pick(10) ? 2 : 0));
    switch (shape) {
      case 0: return cmp(columns[c], Op(pick(6)), literal_for(c));
      case 1: {
        std::optional<ScanBound> low, high;
        // Each bound is present two times in three, and the two are drawn independently, so open,
        // empty and reversed ranges occur.
        if (pick(3)) low = ScanBound{literal_for(c), bool(pick(2))};
        if (pick(3)) high = ScanBound{literal_for(c), bool(pick(2))};
        return range(columns[c], std::move(low), std::move(high));
      }
      case 2: {
        std::vector<V> values;
        const size_t n = pick(4);
        const V first = literal_for(c);
        for (size_t i = 0; i < n; ++i) {
          V v = literal_for(c);
          // A value of another kind than the first is mostly replaced by the first, which keeps
          // lists uniform. One time in four it stays, to produce mixed lists. n can be 0, which
          // gives an empty list.
          values.push_back(v.kind() == first.kind() || pick(4) == 0 ? std::move(v) : first);
        }
        return ScanFilter::In{columns[c], std::move(values)};
      }
      default: return ScanFilter::IsNull{columns[c], bool(pick(2))};
    }
  };

  size_t applicable = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t rows = 1 + pick(40);
    auto maybe = [&]() { return pick(6) != 0; };
    std::vector<std::optional<int64_t>> i;
    std::vector<std::optional<uint64_t>> u;
    std::vector<std::optional<double>> f;
    std::vector<std::optional<bool>> b;
    std::vector<std::optional<std::string>> s, dict_entries;
    std::vector<std::optional<int32_t>> keys;
    std::vector<std::optional<int32_t>> small;
    for (const char* e : strings) dict_entries.emplace_back(e);
    // The entries are the seven strings, then a null under key 7 and a second "a" under key 8, so
    // random keys reach both special cases.
    dict_entries.emplace_back(std::nullopt);
    dict_entries.emplace_back("a");  // a repeated entry
    for (size_t r = 0; r < rows; ++r) {
      i.push_back(maybe() ? std::optional(ints[pick(std::size(ints))]) : std::nullopt);
      u.push_back(maybe() ? std::optional(uints[pick(std::size(uints))]) : std::nullopt);
      f.push_back(maybe() ? std::optional(floats[pick(std::size(floats))]) : std::nullopt);
      b.push_back(maybe() ? std::optional(bool(pick(2))) : std::nullopt);
      s.push_back(maybe() ? std::optional(std::string(strings[pick(std::size(strings))])) : std::nullopt);
      keys.push_back(maybe() ? std::optional(int32_t(pick(dict_entries.size()))) : std::nullopt);
      small.push_back(int32_t(r));
    }
    arrow::LargeStringBuilder large;
    for (const auto& v : s) ASSERT_TRUE((v ? large.Append(*v) : large.AppendNull()).ok());
    std::shared_ptr<arrow::Array> large_array;
    ASSERT_TRUE(large.Finish(&large_array).ok());
    const ScanBatch batch = batch_of({{"I", column_of<arrow::Int64Builder>(i)},
                                      {"u", column_of<arrow::UInt64Builder>(u)},
                                      {"f", column_of<arrow::DoubleBuilder>(f)},
                                      {"b", column_of<arrow::BooleanBuilder>(b)},
                                      {"s", column_of<arrow::StringBuilder>(s)},
                                      {"ls", large_array},
                                      {"d", dictionary_of(keys, dict_entries)},
                                      {"small", column_of<arrow::Int32Builder>(small)}});
    for (int k = 0; k < 20; ++k) {
      const ScanFilter filter = random_filter(2);
      const auto want = naive(batch, filter);
      const auto got = select(batch, filter);
      // Whether the filter applies is compared first; rows are compared only where both evaluators
      // give an answer.
      ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " filter " << k;
      if (!want) continue;
      ++applicable;
      std::vector<uint32_t> expected;
      for (uint32_t r = 0; r < want->size(); ++r)
        if ((*want)[r]) expected.push_back(r);
      ASSERT_EQ(*got, expected) << "round " << round << " filter " << k;
    }
  }
  // 300 rounds of 20 filters make 6000 in all, so more than a quarter of them must have been
  // compared row for row.
  EXPECT_GT(applicable, 1500u);  // the comparison is not vacuous
}

TEST(ScanFilterEval, OutputHoldsTheSelectedRows) {
  auto field = arrow::field("x", arrow::int64(), true, arrow::key_value_metadata({"k"}, {"v"}));
  auto schema = arrow::schema({field}, arrow::key_value_metadata({"table"}, {"meta"}));
  auto values = column_of<arrow::Int64Builder>(std::vector<std::optional<int64_t>>{5, 6, 7, 8});
  ScanBatch b = project_scan_batch(arrow::RecordBatch::Make(schema, 4, {values}), 40);
  EXPECT_EQ(b.base_row, 40u);
  // A null filter passes the batch on, and the result can be filtered again. Each step moves the
  // batch into the next, so the earlier variables must not be read afterwards.
  auto filtered = filter_scan_batch(std::move(b), nullptr);
  ASSERT_TRUE(filtered.ok());
  ScanBatch batch = std::move(filtered).value();
  const ScanFilter f = cmp("x", Op::NotEq, V::from_int(6));
  auto selected = filter_scan_batch(std::move(batch), &f);
  ASSERT_TRUE(selected.ok());
  auto out = scan_output_schema(std::move(selected).value());
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ((*out)->num_rows(), 3);
  EXPECT_EQ((*out)->column(0)->ToString(), column_of<arrow::Int64Builder>(std::vector<std::optional<int64_t>>{5, 7, 8})->ToString());
  // The table's own metadata is dropped from the output schema while the metadata of the field is
  // kept.
  EXPECT_EQ((*out)->schema()->metadata(), nullptr);
  EXPECT_TRUE((*out)->schema()->field(0)->metadata()->Equals(*field->metadata()));

  // A default batch, which never went through project_scan_batch, has to give an error rather than
  // an empty table.
  auto none = scan_output_schema(ScanBatch{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidData);
}

// One prepared filter read by many batches of different kinds: long IN lists,
// dense ones (tested by a bitmap, edges included) and sparse ones, select the
// same rows as a naive membership test, with nulls never selected.
TEST(ScanFilterEval, PreparedInListsServeEveryBatch) {
  std::mt19937_64 rng(7);
  struct Case {
    std::vector<int64_t> keys;
  };
  std::vector<Case> cases;
  Case dense;  // every third value of [1000, 31000): bitmap
  for (int64_t k = 1000; k < 31000; k += 3) dense.keys.push_back(k);
  cases.push_back(dense);
  Case sparse;  // spread far apart, extremes included: no bitmap
  for (int i = 0; i < 2000; ++i) sparse.keys.push_back(int64_t(rng() % 2000000000000) - 1000000000000);
  // The distance between the two extremes does not fit into an int64_t, so a list's span cannot be
  // taken by plain signed subtraction.
  sparse.keys.push_back(INT64_MIN);
  sparse.keys.push_back(INT64_MAX);
  cases.push_back(sparse);
  Case negative_dense;  // crosses zero, given out of order
  for (int64_t k = 500; k >= -500; k -= 2) negative_dense.keys.push_back(k);
  cases.push_back(negative_dense);

  for (const Case& c : cases) {
    std::vector<V> values;
    for (int64_t k : c.keys) values.push_back(V::from_int(k));
    const ScanFilter filter = ScanFilter::In{"k", values};
    // Prepared once, outside the loop over rounds: the same object must answer four integer
    // batches and then two of other types without carrying anything over. It is built from the
    // filter's address, so filter is declared first.
    const PreparedScanFilter prepared(&filter);
    const std::set<int64_t> wanted(c.keys.begin(), c.keys.end());
    for (int round = 0; round < 4; ++round) {
      std::vector<std::optional<int64_t>> cells;
      for (int i = 0; i < 3000; ++i) {
        const uint64_t r = rng();
        if (r % 17 == 0) cells.push_back(std::nullopt);
        else if (r % 3 == 0) cells.push_back(c.keys[(r >> 8) % c.keys.size()] + int64_t(r >> 60) % 3 - 1);
        else if (r % 29 == 0) cells.push_back(r % 2 ? INT64_MIN : INT64_MAX);
        else cells.push_back(int64_t(rng() % 40000) - 5000);
      }
      std::vector<uint32_t> expect;
      for (uint32_t i = 0; i < cells.size(); ++i)
        if (cells[i] && wanted.count(*cells[i])) expect.push_back(i);
      const ScanBatch b = batch_of({{"k", column_of<arrow::Int64Builder>(cells)}});
      auto got = filter_scan_batch(b, prepared);
      ASSERT_TRUE(got.ok());
      const RowSelection& s = got.value().selection;
      // An answer of "all" is turned into an empty list, so it fails wherever rows are expected.
      // The unprepared filter on the next line must select the same rows.
      EXPECT_EQ(s.all ? std::vector<uint32_t>{} : s.rows, expect);
      EXPECT_EQ(*select(b, filter), expect);
    }
    // A float column and a text column: the integer list does not suit them.
    const ScanBatch floats = batch_of({{"k", column_of<arrow::DoubleBuilder, double>({1000.0, 1.5})}});
    // 1000.0 equals a key of the first list in value, yet lists do not mix integers with floats,
    // so the filter must not apply.
    EXPECT_FALSE(filter_scan_batch(floats, prepared).applicable());
    const ScanBatch texts = batch_of({{"k", column_of<arrow::StringBuilder, std::string>({"1000"})}});
    EXPECT_FALSE(filter_scan_batch(texts, prepared).applicable());
  }
  // UInt64 columns take only an unsigned list; the same prepared list serves
  // both an Int64 and a UInt64 batch.
  const ScanFilter unsigned_list = ScanFilter::In{"k", {V::from_uint(5), V::from_uint(UINT64_MAX), V::from_uint(7)}};
  const PreparedScanFilter prepared(&unsigned_list);
  const ScanBatch u = batch_of({{"k", column_of<arrow::UInt64Builder, uint64_t>({5, 6, UINT64_MAX, 7, std::nullopt})}});
  auto got = filter_scan_batch(u, prepared);
  ASSERT_TRUE(got.ok());
  // Rows 0, 2 and 3 hold 5, UINT64_MAX and 7; 6 is not in the list and row 4 is null.
  EXPECT_EQ(got.value().selection.rows, (std::vector<uint32_t>{0, 2, 3}));
  const ScanBatch i = batch_of({{"k", column_of<arrow::Int64Builder, int64_t>({5, 6, 7})}});
  EXPECT_FALSE(filter_scan_batch(i, prepared).applicable());  // UINT64_MAX does not suit Int64
  const ScanFilter signed_list = ScanFilter::In{"k", {V::from_int(5), V::from_int(7)}};
  // A comparison would accept a non-negative signed literal on an unsigned column, but a list does
  // not, although 5 and 7 are both stored in u.
  const PreparedScanFilter signed_prepared(&signed_list);
  auto from_unsigned = filter_scan_batch(u, signed_prepared);
  EXPECT_FALSE(from_unsigned.applicable());  // as the unprepared filter answers
  EXPECT_EQ(select(u, signed_list).has_value(), from_unsigned.applicable());
}

}  // namespace
}  // namespace zarn::storage
