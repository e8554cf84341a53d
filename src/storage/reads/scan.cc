#include "storage/reads/scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/ascii.h"
#include "common/arrow_support.h"
#include "common/memory.h"

namespace zarn::storage {

namespace {

using Rows = std::vector<uint32_t>;
using Int128 = __int128;

// ---------------------------------------------------------------------------
// Columns a filter can read.

enum class ColumnKind : uint8_t { Int64, UInt64, Float64, Boolean, Utf8, LargeUtf8, DictUtf8 };

struct Column {
  ColumnKind kind;
  const arrow::Array* array = nullptr;
  // Dictionary strings: the keys and the dictionary's values.
  const int32_t* keys = nullptr;
  const arrow::StringArray* dictionary = nullptr;

  // A dictionary row with a null key, a key outside the dictionary or a null
  // entry has no value, like a null slot.
  bool is_null(uint32_t r) const {
    if (array->IsNull(r)) return true;
    if (kind != ColumnKind::DictUtf8) return false;
    const int32_t k = keys[r];
    return k < 0 || k >= dictionary->length() || dictionary->IsNull(k);
  }
  // Integer-valued columns: Int64, and Boolean as 0 / 1.
  int64_t int_value(uint32_t r) const {
    if (kind == ColumnKind::Boolean) return static_cast<const arrow::BooleanArray*>(array)->Value(r) ? 1 : 0;
    return static_cast<const arrow::Int64Array*>(array)->Value(r);
  }
  uint64_t uint_value(uint32_t r) const { return static_cast<const arrow::UInt64Array*>(array)->Value(r); }
  double float_value(uint32_t r) const { return static_cast<const arrow::DoubleArray*>(array)->Value(r); }
  // Only for a row that is not null.
  std::string_view string_value(uint32_t r) const {
    switch (kind) {
      case ColumnKind::Utf8: return static_cast<const arrow::StringArray*>(array)->GetView(r);
      case ColumnKind::LargeUtf8: return static_cast<const arrow::LargeStringArray*>(array)->GetView(r);
      default: return dictionary->GetView(keys[r]);
    }
  }
  bool is_string() const {
    return kind == ColumnKind::Utf8 || kind == ColumnKind::LargeUtf8 || kind == ColumnKind::DictUtf8;
  }
};


std::optional<Column> bind_column(const ScanBatch& batch, std::string_view reference) {
  const std::string_view name = bare_column_ref(reference);
  for (const auto& [field, array] : batch.columns) {
    if (!iequals_ascii(field->name(), name)) continue;
    Column c{ColumnKind::Int64, array.get()};
    switch (array->type_id()) {
      case arrow::Type::INT64: c.kind = ColumnKind::Int64; return c;
      case arrow::Type::UINT64: c.kind = ColumnKind::UInt64; return c;
      case arrow::Type::DOUBLE: c.kind = ColumnKind::Float64; return c;
      case arrow::Type::BOOL: c.kind = ColumnKind::Boolean; return c;
      case arrow::Type::STRING: c.kind = ColumnKind::Utf8; return c;
      case arrow::Type::LARGE_STRING: c.kind = ColumnKind::LargeUtf8; return c;
      case arrow::Type::DICTIONARY: {
        const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
        if (dict.indices()->type_id() != arrow::Type::INT32 || dict.dictionary()->type_id() != arrow::Type::STRING)
          return std::nullopt;
        c.kind = ColumnKind::DictUtf8;
        c.keys = static_cast<const arrow::Int32Array&>(*dict.indices()).raw_values();
        c.dictionary = static_cast<const arrow::StringArray*>(dict.dictionary().get());
        return c;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Exact numeric comparison.

enum class Ord : uint8_t { Less, Equal, Greater, Unordered };

template <class A, class B>
Ord order(A a, B b) {
  return a < b ? Ord::Less : (b < a ? Ord::Greater : Ord::Equal);
}

constexpr double kTwo63 = 9223372036854775808.0;

// An integer against a float, without rounding either.
Ord order_int_float(int64_t v, double d) {
  if (std::isnan(d)) return Ord::Unordered;
  if (d >= kTwo63) return Ord::Less;
  if (d < -kTwo63) return Ord::Greater;
  const double whole = std::floor(d);
  const auto w = static_cast<int64_t>(whole);
  if (v != w) return order(v, w);
  return d == whole ? Ord::Equal : Ord::Less;
}

Ord mirror(Ord o) {
  if (o == Ord::Less) return Ord::Greater;
  if (o == Ord::Greater) return Ord::Less;
  return o;
}

// A bound side holds for a value ordered `o` against it.
bool low_holds(Ord o, bool inclusive) { return o == Ord::Greater || (inclusive && o == Ord::Equal); }
bool high_holds(Ord o, bool inclusive) { return o == Ord::Less || (inclusive && o == Ord::Equal); }

// ---------------------------------------------------------------------------
// Bound tests of one leaf.

// Integer-valued columns (Int64, UInt64, Boolean): an inclusive interval of
// values, with at most one value cut out.
struct IntervalTest {
  Int128 lo, hi;
  std::optional<Int128> except;
};

// Float64 columns: each side against a float or (exactly) an integer.
struct FloatSide {
  bool present = false;
  bool is_int = false;
  double d = 0;
  int64_t i = 0;
  bool inclusive = true;

  Ord order_of(double v) const {
    if (std::isnan(v)) return Ord::Unordered;
    if (is_int) return mirror(order_int_float(i, v));
    if (std::isnan(d)) return Ord::Unordered;
    return order(v, d);
  }
};
struct FloatTest {
  FloatSide low, high;
  std::optional<FloatSide> except;  // NotEq
};

struct StringTest {
  std::optional<std::string_view> low, high;  // both set to one literal for Eq
  bool low_inclusive = true, high_inclusive = true;
  std::optional<std::string_view> except;  // NotEq
};

// IN lists, shared by every batch of a prepared scan.
struct IntSet {
  std::vector<Int128> values;  // sorted
  // Dense lists: bit v - base set for each value v, so a row costs one load.
  Int128 base = 0;
  std::vector<uint64_t> bits;
  bool contains(Int128 v) const {
    if (!bits.empty()) {
      if (v < base) return false;
      const Int128 at = v - base;
      if (at >= Int128(bits.size()) * 64) return false;
      return (bits[size_t(at >> 6)] >> (uint64_t(at) & 63)) & 1;
    }
    return std::binary_search(values.begin(), values.end(), v);
  }
};
struct IntSetTest { std::shared_ptr<const IntSet> set; };
struct FloatSetTest { std::shared_ptr<const std::vector<double>> values; };            // sorted, no NaN
struct StringSetTest { std::shared_ptr<const std::vector<std::string_view>> values; };  // sorted
struct DictKeysTest { std::vector<int32_t> keys; };     // sorted, unique
struct NullTest { bool negated; };
struct NoRow {};

using Test = std::variant<IntervalTest, FloatTest, StringTest, IntSetTest, FloatSetTest, StringSetTest, DictKeysTest,
                          NullTest, NoRow>;

struct Leaf {
  Column column;
  Test test;
};

bool is_integer_valued(ColumnKind k) {
  return k == ColumnKind::Int64 || k == ColumnKind::UInt64 || k == ColumnKind::Boolean;
}

// The value range of an integer-valued column.
std::pair<Int128, Int128> value_range(ColumnKind k) {
  if (k == ColumnKind::Boolean) return {0, 1};
  if (k == ColumnKind::UInt64) return {0, Int128(std::numeric_limits<uint64_t>::max())};
  return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// Beyond every 64-bit value: an open or unsatisfiable bound.
constexpr Int128 kFar = Int128(1) << 100;

// A literal that can bound an integer-valued column (the kinds the filter
// contract admits): Int64 takes Int, UInt up to 2^63 - 1 and Float; UInt64
// takes UInt and non-negative Int; Boolean takes Bool.
bool suits_integer_column(ColumnKind k, const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return k == ColumnKind::Int64 || (k == ColumnKind::UInt64 && v.as_int() >= 0);
    case ScanValue::Kind::UInt:
      return k == ColumnKind::UInt64 ||
             (k == ColumnKind::Int64 && v.as_uint() <= uint64_t(std::numeric_limits<int64_t>::max()));
    case ScanValue::Kind::Float: return k == ColumnKind::Int64;
    case ScanValue::Kind::Bool: return k == ColumnKind::Boolean;
    case ScanValue::Kind::String: return false;
  }
  return false;
}

// The exact integer of a literal suiting an integer-valued column, when it has one.
std::optional<Int128> exact_integer(const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return Int128(v.as_int());
    case ScanValue::Kind::UInt: return Int128(v.as_uint());
    case ScanValue::Kind::Bool: return Int128(v.as_bool() ? 1 : 0);
    case ScanValue::Kind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 0x1p100) return std::nullopt;
      return Int128(d);
    }
    default: return std::nullopt;
  }
}

// The least integer a value may take to pass a low bound (v > L or v >= L),
// or the greatest to pass a high bound: a fraction rounds inwards, a NaN
// admits nothing.
Int128 integer_bound(const ScanValue& v, bool inclusive, bool is_low) {
  if (v.kind() == ScanValue::Kind::Float) {
    const double d = v.as_float();
    if (std::isnan(d)) return is_low ? kFar : -kFar;
    if (d >= 0x1p100) return kFar;
    if (d <= -0x1p100) return -kFar;
    const Int128 down = Int128(std::floor(d)), up = Int128(std::ceil(d));
    if (is_low) return inclusive ? up : down + 1;
    return inclusive ? down : up - 1;
  }
  const Int128 x = *exact_integer(v);
  if (is_low) return inclusive ? x : x + 1;
  return inclusive ? x : x - 1;
}

FloatSide float_side(const ScanValue& v, bool inclusive) {
  FloatSide s;
  s.present = true;
  s.inclusive = inclusive;
  if (v.kind() == ScanValue::Kind::Int) {
    s.is_int = true;
    s.i = v.as_int();
  } else {
    s.d = v.as_float();
  }
  return s;
}

bool suits_float_column(const ScanValue& v) {
  return v.kind() == ScanValue::Kind::Int || v.kind() == ScanValue::Kind::Float;
}

// The interval test of optional low / high bounds on an integer-valued column.
IntervalTest interval(ColumnKind k, const ScanBound* low, const ScanBound* high) {
  auto [lo, hi] = value_range(k);
  if (low) lo = std::max(lo, integer_bound(low->value, low->inclusive, true));
  if (high) hi = std::min(hi, integer_bound(high->value, high->inclusive, false));
  return IntervalTest{lo, hi, std::nullopt};
}

// Every dictionary key whose entry holds one of `values`, sorted. A value
// the dictionary repeats under several keys selects all of them.
std::vector<int32_t> dictionary_keys(const Column& c, const std::vector<std::string_view>& sorted_values) {
  std::vector<int32_t> keys;
  const auto& dict = *c.dictionary;
  for (int64_t k = 0; k < dict.length(); ++k)
    if (!dict.IsNull(k) && std::binary_search(sorted_values.begin(), sorted_values.end(), dict.GetView(k)))
      keys.push_back(int32_t(k));
  return keys;
}

std::optional<Test> bind_compare(const Column& c, const ScanFilter::Compare& f) {
  const ScanValue& v = f.value;
  if (is_integer_valued(c.kind)) {
    if (!suits_integer_column(c.kind, v)) return std::nullopt;
    if (f.op == ScanOperator::NotEq) {
      if (v.kind() == ScanValue::Kind::Float && std::isnan(v.as_float())) return Test(NoRow{});
      auto [lo, hi] = value_range(c.kind);
      return Test(IntervalTest{lo, hi, exact_integer(v)});
    }
    const ScanBound b{v, f.op != ScanOperator::Lt && f.op != ScanOperator::Gt};
    const bool has_low = f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge;
    const bool has_high = f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le;
    return Test(interval(c.kind, has_low ? &b : nullptr, has_high ? &b : nullptr));
  }
  if (c.kind == ColumnKind::Float64) {
    if (!suits_float_column(v)) return std::nullopt;
    const bool inclusive = f.op != ScanOperator::Lt && f.op != ScanOperator::Gt;
    FloatTest t;
    if (f.op == ScanOperator::NotEq) t.except = float_side(v, false);
    if (f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge) t.low = float_side(v, inclusive);
    if (f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le) t.high = float_side(v, inclusive);
    return Test(std::move(t));
  }
  if (v.kind() != ScanValue::Kind::String) return std::nullopt;
  const std::string_view s = v.as_string();
  if (c.kind == ColumnKind::DictUtf8 && f.op == ScanOperator::Eq) return Test(DictKeysTest{dictionary_keys(c, {s})});
  StringTest t;
  t.low_inclusive = t.high_inclusive = f.op != ScanOperator::Lt && f.op != ScanOperator::Gt;
  if (f.op == ScanOperator::NotEq) t.except = s;
  if (f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge) t.low = s;
  if (f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le) t.high = s;
  return Test(t);
}

std::optional<Test> bind_range(const Column& c, const ScanFilter::Range& f) {
  const ScanBound* low = f.low ? &*f.low : nullptr;
  const ScanBound* high = f.high ? &*f.high : nullptr;
  for (const ScanBound* b : {low, high}) {
    if (!b) continue;
    const bool suits = is_integer_valued(c.kind)       ? suits_integer_column(c.kind, b->value)
                       : c.kind == ColumnKind::Float64 ? suits_float_column(b->value)
                                                       : b->value.kind() == ScanValue::Kind::String;
    if (!suits) return std::nullopt;
  }
  if (is_integer_valued(c.kind)) return Test(interval(c.kind, low, high));
  if (c.kind == ColumnKind::Float64) {
    FloatTest t;
    if (low) t.low = float_side(low->value, low->inclusive);
    if (high) t.high = float_side(high->value, high->inclusive);
    return Test(t);
  }
  StringTest t;
  if (low) {
    t.low = low->value.as_string();
    t.low_inclusive = low->inclusive;
  }
  if (high) {
    t.high = high->value.as_string();
    t.high_inclusive = high->inclusive;
  }
  return Test(t);
}

// An IN list in the forms its column kinds test it with, built once per scan.
struct InLists {
  // The exact integers when no value is a float or a text; which integer
  // kinds take the whole list (no UInt beyond Int64's range on an Int64
  // column, only UInt on a UInt64 one, only Bool on a Boolean one).
  std::shared_ptr<const IntSet> ints;
  bool int64_ok = false, uint64_ok = false, bool_ok = false;
  std::shared_ptr<const std::vector<double>> floats;            // when every value is a float
  std::shared_ptr<const std::vector<std::string_view>> strings;  // when every value is a text
};

// Lists denser than one value in this many are tested by a bitmap.
constexpr Int128 kBitmapSpread = 64;

InLists prepare_in(const ScanFilter::In& f) {
  InLists out;
  auto all_of_kind = [&](ScanValue::Kind kind) {
    return std::all_of(f.values.begin(), f.values.end(), [&](const ScanValue& v) { return v.kind() == kind; });
  };
  const bool integral = std::none_of(f.values.begin(), f.values.end(), [](const ScanValue& v) {
    return v.kind() == ScanValue::Kind::Float || v.kind() == ScanValue::Kind::String;
  });
  if (integral) {
    auto set = std::make_shared<IntSet>();
    out.int64_ok = out.uint64_ok = out.bool_ok = true;
    for (const ScanValue& v : f.values) {
      out.int64_ok = out.int64_ok && suits_integer_column(ColumnKind::Int64, v);
      out.uint64_ok = out.uint64_ok && v.kind() == ScanValue::Kind::UInt;
      out.bool_ok = out.bool_ok && v.kind() == ScanValue::Kind::Bool;
      set->values.push_back(*exact_integer(v));
    }
    if (!std::is_sorted(set->values.begin(), set->values.end())) std::sort(set->values.begin(), set->values.end());
    if (!set->values.empty()) {
      const Int128 span = set->values.back() - set->values.front() + 1;
      if (span <= kBitmapSpread * Int128(set->values.size()) && span <= Int128(1) << 32) {
        set->base = set->values.front();
        set->bits.assign(size_t((span + 63) >> 6), 0);
        for (Int128 v : set->values) {
          const auto at = uint64_t(v - set->base);
          set->bits[at >> 6] |= uint64_t(1) << (at & 63);
        }
      }
    }
    out.ints = std::move(set);
  }
  if (all_of_kind(ScanValue::Kind::Float)) {
    auto floats = std::make_shared<std::vector<double>>();
    for (const ScanValue& v : f.values)
      if (!std::isnan(v.as_float())) floats->push_back(v.as_float());
    std::sort(floats->begin(), floats->end());
    out.floats = std::move(floats);
  }
  if (all_of_kind(ScanValue::Kind::String)) {
    auto strings = std::make_shared<std::vector<std::string_view>>();
    for (const ScanValue& v : f.values) strings->push_back(v.as_string());
    if (!std::is_sorted(strings->begin(), strings->end())) std::sort(strings->begin(), strings->end());
    out.strings = std::move(strings);
  }
  return out;
}

std::optional<Test> bind_in(const Column& c, const ScanFilter::In& f, const InLists& lists) {
  if (f.values.empty()) return Test(NoRow{});
  switch (c.kind) {
    case ColumnKind::Int64:
    case ColumnKind::UInt64:
    case ColumnKind::Boolean: {
      const bool ok = c.kind == ColumnKind::Int64 ? lists.int64_ok
                      : c.kind == ColumnKind::UInt64 ? lists.uint64_ok
                                                     : lists.bool_ok;
      if (!lists.ints || !ok) return std::nullopt;
      return Test(IntSetTest{lists.ints});
    }
    case ColumnKind::Float64:
      if (!lists.floats) return std::nullopt;
      return Test(FloatSetTest{lists.floats});
    default:
      if (!lists.strings) return std::nullopt;
      if (c.kind == ColumnKind::DictUtf8) return Test(DictKeysTest{dictionary_keys(c, *lists.strings)});
      return Test(StringSetTest{lists.strings});
  }
}

}  // namespace

struct PreparedScanFilter::Lists {
  std::vector<std::pair<const ScanFilter::In*, InLists>> in;

  const InLists& of(const ScanFilter::In* leaf) const {
    for (const auto& [at, lists] : in)
      if (at == leaf) return lists;
    static const InLists none;
    return none;
  }
};

namespace {

// Binds one leaf, or nothing when it cannot be read from this batch.
std::optional<Leaf> bind_leaf(const ScanBatch& batch, const ScanFilter& f, const PreparedScanFilter::Lists& lists) {
  auto with_column = [&](const std::string& name, auto bind) -> std::optional<Leaf> {
    auto column = bind_column(batch, name);
    if (!column) return std::nullopt;
    std::optional<Test> test = bind(*column);
    if (!test) return std::nullopt;
    return Leaf{*column, std::move(*test)};
  };
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    if (c->op > ScanOperator::Ge) return std::nullopt;
    return with_column(c->column, [&](const Column& col) { return bind_compare(col, *c); });
  }
  if (const auto* r = f.as<ScanFilter::Range>())
    return with_column(r->column, [&](const Column& col) { return bind_range(col, *r); });
  if (const auto* in = f.as<ScanFilter::In>())
    return with_column(in->column, [&](const Column& col) { return bind_in(col, *in, lists.of(in)); });
  if (const auto* n = f.as<ScanFilter::IsNull>())
    return with_column(n->column, [&](const Column&) { return std::optional<Test>(NullTest{n->negated}); });
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Evaluation over candidate rows.

// Every row of a batch read as a list of candidates without one being
// built: the filter's first test walks the rows themselves (the list of all
// rows cost a fill, a write and a read per row before any test ran).
struct AllRows {
  struct Iterator {
    uint32_t r;
    uint32_t operator*() const { return r; }
    Iterator& operator++() {
      ++r;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return r != other.r; }
  };
  uint32_t n = 0;
  Iterator begin() const { return {0}; }
  Iterator end() const { return {n}; }
  size_t size() const { return n; }
};

// Every row is written and the count advanced only on a pass: no branch on
// the outcome, which a selective test would mispredict row after row.
// `In` is a Rows list or AllRows. Lists up to a row group's size are
// written into this thread's scratch list, kept from batch to batch, and
// only the passes copied out: a fresh list of the whole batch cost a fill
// (and its pages' faults) each time, more than a selective test. Longer
// lists are not kept past their call.
constexpr size_t kScratchRows = size_t{1} << 17;

// This thread's one scratch list, at least `rows` long (rows <= kScratchRows).
// One for every test: a thread_local inside the template would be one per
// test kind, each kept as long.
uint32_t* scratch_rows(size_t rows) {
  thread_local Rows scratch;
  if (scratch.size() < rows) scratch.resize(rows);
  return scratch.data();
}

template <class In, class Pass>
Rows keep_if(const In& in, Pass pass) {
  const bool in_scratch = in.size() <= kScratchRows;
  Rows whole;
  if (!in_scratch) whole.resize(in.size());
  uint32_t* out = in_scratch ? scratch_rows(in.size()) : whole.data();
  size_t kept = 0;
  for (uint32_t r : in) {
    out[kept] = r;
    kept += pass(r) ? 1 : 0;
  }
  if (in_scratch) return Rows(out, out + kept);
  whole.resize(kept);
  return whole;
}

// The rows of a dictionary column whose key `pass` marks; `pass` has one
// more place than the dictionary has entries, left unmarked, which a key
// outside the dictionary reads. A NULL row never passes.
template <class In>
Rows keep_marked_keys(const Column& c, const std::vector<uint8_t>& pass, const In& in) {
  const auto outside = static_cast<uint32_t>(pass.size() - 1);
  const int32_t* keys = c.keys;
  const uint8_t* marked = pass.data();
  auto place = [&](uint32_t r) {
    const auto k = static_cast<uint32_t>(keys[r]);  // a negative key lands past the entries
    return k < outside ? k : outside;
  };
  if (c.array->null_count() == 0) return keep_if(in, [&](uint32_t r) { return marked[place(r)] != 0; });
  return keep_if(in, [&](uint32_t r) { return (marked[place(r)] != 0) & !c.array->IsNull(r); });
}

template <class In>
Rows eval_interval(const Column& c, const IntervalTest& t, const In& in) {
  if (t.lo > t.hi) return {};
  if (c.kind == ColumnKind::UInt64) {
    const auto lo = uint64_t(t.lo), hi = uint64_t(t.hi);
    const bool cut = t.except && *t.except >= 0 && *t.except <= Int128(std::numeric_limits<uint64_t>::max());
    const uint64_t except = cut ? uint64_t(*t.except) : 0;
    return keep_if(in, [&](uint32_t r) {
      if (c.is_null(r)) return false;
      const uint64_t v = c.uint_value(r);
      return v >= lo && v <= hi && !(cut && v == except);
    });
  }
  const auto lo = int64_t(t.lo), hi = int64_t(t.hi);
  const bool cut = t.except && *t.except >= std::numeric_limits<int64_t>::min() &&
                   *t.except <= std::numeric_limits<int64_t>::max();
  const int64_t except = cut ? int64_t(*t.except) : 0;
  if (c.kind == ColumnKind::Int64 && c.array->null_count() == 0) {
    // No NULLs: the values tested where they lie, without a test per row of
    // the validity or the column's kind.
    const int64_t* values = static_cast<const arrow::Int64Array*>(c.array)->raw_values();
    return keep_if(in, [&](uint32_t r) {
      const int64_t v = values[r];
      return v >= lo && v <= hi && !(cut && v == except);
    });
  }
  return keep_if(in, [&](uint32_t r) {
    if (c.is_null(r)) return false;
    const int64_t v = c.int_value(r);
    return v >= lo && v <= hi && !(cut && v == except);
  });
}

template <class In>
Rows eval_float(const Column& c, const FloatTest& t, const In& in) {
  auto plain_side = [](const FloatSide& s) { return !s.present || (!s.is_int && !std::isnan(s.d)); };
  if (c.array->null_count() == 0 && !t.except && (t.low.present || t.high.present) && plain_side(t.low) &&
      plain_side(t.high)) {
    // No NULLs and bounds that are numbers: plain comparisons, which a NaN
    // value fails as the orders above have it, on the values where they lie.
    const double* values = static_cast<const arrow::DoubleArray*>(c.array)->raw_values();
    const double lo = t.low.present ? t.low.d : -std::numeric_limits<double>::infinity();
    const double hi = t.high.present ? t.high.d : std::numeric_limits<double>::infinity();
    const bool lo_in = !t.low.present || t.low.inclusive, hi_in = !t.high.present || t.high.inclusive;
    auto keep = [&](auto low_test, auto high_test) {
      return keep_if(in, [&](uint32_t r) { return low_test(values[r]) && high_test(values[r]); });
    };
    auto ge = [&](double v) { return v >= lo; };
    auto gt = [&](double v) { return v > lo; };
    auto le = [&](double v) { return v <= hi; };
    auto lt = [&](double v) { return v < hi; };
    if (lo_in) return hi_in ? keep(ge, le) : keep(ge, lt);
    return hi_in ? keep(gt, le) : keep(gt, lt);
  }
  return keep_if(in, [&](uint32_t r) {
    if (c.is_null(r)) return false;
    const double v = c.float_value(r);
    if (t.low.present && !low_holds(t.low.order_of(v), t.low.inclusive)) return false;
    if (t.high.present && !high_holds(t.high.order_of(v), t.high.inclusive)) return false;
    if (t.except) {
      const Ord o = t.except->order_of(v);
      if (o != Ord::Less && o != Ord::Greater) return false;
    }
    return true;
  });
}

// A text's first eight bytes as a big-endian number, zeros past its end:
// a smaller number orders the text first byte for byte; equal numbers leave
// the order to the whole texts.
uint64_t leading_bytes(std::string_view v) {
  uint64_t x = 0;
  if (v.size() >= 8) {
    std::memcpy(&x, v.data(), 8);  // one load, no call
  } else {
    for (size_t i = 0; i < v.size(); ++i) x |= uint64_t(uint8_t(v[i])) << (8 * i);
  }
  return __builtin_bswap64(x);
}

// A text bound with its leading bytes: most values (dates against a date
// range among them) are ordered by one comparison of numbers, without a
// comparison of bytes.
struct TextBound {
  std::string_view text;
  uint64_t lead = 0;
  explicit TextBound(std::string_view t) : text(t), lead(leading_bytes(t)) {}
  Ord order_of(std::string_view v) const {
    const uint64_t x = leading_bytes(v);
    if (x != lead) return x < lead ? Ord::Less : Ord::Greater;
    return order(v, text);
  }
};

template <class In>
Rows eval_string(const Column& c, const StringTest& t, const In& in) {
  const std::optional<TextBound> low = t.low ? std::optional<TextBound>(*t.low) : std::nullopt;
  const std::optional<TextBound> high = t.high ? std::optional<TextBound>(*t.high) : std::nullopt;
  auto holds = [&](std::string_view v) {
    if (low && !low_holds(low->order_of(v), t.low_inclusive)) return false;
    if (high && !high_holds(high->order_of(v), t.high_inclusive)) return false;
    return !(t.except && v == *t.except);
  };
  if (c.kind == ColumnKind::DictUtf8 && uint64_t(c.dictionary->length()) <= in.size()) {
    // Each dictionary entry tested once, the rows by their key; a NULL entry
    // or a key outside the dictionary passes nothing, as is_null says.
    const int64_t entries = c.dictionary->length();
    std::vector<uint8_t> pass(static_cast<size_t>(entries) + 1, 0);
    if (c.dictionary->null_count() == 0) {
      for (int64_t k = 0; k < entries; ++k) pass[static_cast<size_t>(k)] = holds(c.dictionary->GetView(k));
    } else {
      for (int64_t k = 0; k < entries; ++k)
        pass[static_cast<size_t>(k)] = !c.dictionary->IsNull(k) && holds(c.dictionary->GetView(k));
    }
    return keep_marked_keys(c, pass, in);
  }
  return keep_if(in, [&](uint32_t r) { return !c.is_null(r) && holds(c.string_value(r)); });
}

template <class In>
Rows eval_leaf(const Leaf& leaf, const In& in) {
  const Column& c = leaf.column;
  return std::visit(
      [&](const auto& t) -> Rows {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, IntervalTest>) {
          return eval_interval(c, t, in);
        } else if constexpr (std::is_same_v<T, FloatTest>) {
          return eval_float(c, t, in);
        } else if constexpr (std::is_same_v<T, StringTest>) {
          return eval_string(c, t, in);
        } else if constexpr (std::is_same_v<T, IntSetTest>) {
          const IntSet& set = *t.set;
          if (c.kind == ColumnKind::Int64 && c.array->null_count() == 0) {
            const int64_t* values = static_cast<const arrow::Int64Array*>(c.array)->raw_values();
            if (!set.bits.empty() && set.base >= std::numeric_limits<int64_t>::min() &&
                set.base <= std::numeric_limits<int64_t>::max()) {
              // The bitmap in 64-bit arithmetic: the wrapped difference of a
              // value below the base or past the span lands past the bitmap
              // or on an unset bit (a set bit at `at` holds the one 64-bit
              // value congruent to base + at), so no Int128 per row.
              const auto base = uint64_t(int64_t(set.base));
              const uint64_t places = uint64_t(set.bits.size()) * 64;
              const uint64_t* bits = set.bits.data();
              return keep_if(in, [&](uint32_t r) {
                const uint64_t at = uint64_t(values[r]) - base;
                return at < places && ((bits[at >> 6] >> (at & 63)) & 1) != 0;
              });
            }
            return keep_if(in, [&](uint32_t r) { return set.contains(Int128(values[r])); });
          }
          return keep_if(in, [&](uint32_t r) {
            if (c.is_null(r)) return false;
            const Int128 v = c.kind == ColumnKind::UInt64 ? Int128(c.uint_value(r)) : Int128(c.int_value(r));
            return set.contains(v);
          });
        } else if constexpr (std::is_same_v<T, FloatSetTest>) {
          return keep_if(in, [&](uint32_t r) {
            if (c.is_null(r)) return false;
            const double v = c.float_value(r);
            return !std::isnan(v) && std::binary_search(t.values->begin(), t.values->end(), v);
          });
        } else if constexpr (std::is_same_v<T, StringSetTest>) {
          return keep_if(in, [&](uint32_t r) {
            return !c.is_null(r) && std::binary_search(t.values->begin(), t.values->end(), c.string_value(r));
          });
        } else if constexpr (std::is_same_v<T, DictKeysTest>) {
          const int64_t entries = c.dictionary->length();
          if (uint64_t(entries) <= in.size()) {
            // The keys marked once, each row tested by its key; the marked
            // keys are non-NULL entries, so a row passes only through one.
            std::vector<uint8_t> pass(static_cast<size_t>(entries) + 1, 0);
            for (int32_t k : t.keys) pass[static_cast<size_t>(k)] = 1;
            return keep_marked_keys(c, pass, in);
          }
          return keep_if(in, [&](uint32_t r) {
            return !c.is_null(r) && std::binary_search(t.keys.begin(), t.keys.end(), c.keys[r]);
          });
        } else if constexpr (std::is_same_v<T, NullTest>) {
          return keep_if(in, [&](uint32_t r) { return c.is_null(r) != t.negated; });
        } else {
          return Rows{};
        }
      },
      leaf.test);
}

// The filter with chains of one kind gathered into one node, so that the
// evaluation recurses only where AND and OR alternate.
struct Node {
  enum class Kind : uint8_t { Leaf, And, Or } kind;
  size_t leaf = 0;
  std::vector<Node> children;
};

// The operands of a chain of `Kind` nodes, left to right, found without
// recursion.
template <class Kind>
std::vector<const ScanFilter*> chain_operands(const ScanFilter& root) {
  std::vector<const ScanFilter*> out, stack{&root};
  while (!stack.empty()) {
    const ScanFilter* f = stack.back();
    stack.pop_back();
    if (const auto* k = f->as<Kind>()) {
      stack.push_back(k->right.get());
      stack.push_back(k->left.get());
    } else {
      out.push_back(f);
    }
  }
  return out;
}

// Two tests of one column ANDed, as one test: a range written as two
// comparisons (d >= x AND d < y) then takes one pass over the rows (and
// over a dictionary's entries) instead of two. None where they do not
// combine (a NotEq, or two bounds on one side).
std::optional<Test> both_bounds(const Test& a, const Test& b) {
  if (const auto* x = std::get_if<IntervalTest>(&a)) {
    const auto* y = std::get_if<IntervalTest>(&b);
    if (!y || x->except || y->except) return std::nullopt;
    return Test(IntervalTest{std::max(x->lo, y->lo), std::min(x->hi, y->hi), std::nullopt});
  }
  if (const auto* x = std::get_if<StringTest>(&a)) {
    const auto* y = std::get_if<StringTest>(&b);
    if (!y || x->except || y->except || (x->low && y->low) || (x->high && y->high)) return std::nullopt;
    StringTest t;
    t.low = x->low ? x->low : y->low;
    t.low_inclusive = x->low ? x->low_inclusive : y->low_inclusive;
    t.high = x->high ? x->high : y->high;
    t.high_inclusive = x->high ? x->high_inclusive : y->high_inclusive;
    return Test(t);
  }
  if (const auto* x = std::get_if<FloatTest>(&a)) {
    const auto* y = std::get_if<FloatTest>(&b);
    if (!y || x->except || y->except || (x->low.present && y->low.present) || (x->high.present && y->high.present))
      return std::nullopt;
    return Test(FloatTest{x->low.present ? x->low : y->low, x->high.present ? x->high : y->high, std::nullopt});
  }
  return std::nullopt;
}

// An AND node with the tests of one column that combine (both_bounds)
// made one; a single operand left stands for the node.
Node merged_bounds(Node node, std::vector<Leaf>& leaves) {
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (node.children[i].kind != Node::Kind::Leaf) continue;
    for (size_t j = i + 1; j < node.children.size();) {
      Leaf& first = leaves[node.children[i].leaf];
      const Node& other = node.children[j];
      std::optional<Test> merged;
      if (other.kind == Node::Kind::Leaf && leaves[other.leaf].column.array == first.column.array)
        merged = both_bounds(first.test, leaves[other.leaf].test);
      if (!merged) {
        ++j;
        continue;
      }
      first.test = std::move(*merged);
      node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  if (node.children.size() == 1) return std::move(node.children.front());
  return node;
}

std::optional<Node> bind_tree(const ScanBatch& batch, const ScanFilter& f, const PreparedScanFilter::Lists& lists,
                              std::vector<Leaf>& leaves) {
  const bool is_and = f.as<ScanFilter::And>() != nullptr;
  if (is_and || f.as<ScanFilter::Or>()) {
    Node node{is_and ? Node::Kind::And : Node::Kind::Or, 0, {}};
    const auto operands = is_and ? chain_operands<ScanFilter::And>(f) : chain_operands<ScanFilter::Or>(f);
    for (const ScanFilter* operand : operands) {
      if (!operand) return std::nullopt;
      auto child = bind_tree(batch, *operand, lists, leaves);
      if (!child) return std::nullopt;
      node.children.push_back(std::move(*child));
    }
    if (!is_and) return node;
    return merged_bounds(std::move(node), leaves);
  }
  auto leaf = bind_leaf(batch, f, lists);
  if (!leaf) return std::nullopt;
  leaves.push_back(std::move(*leaf));
  return Node{Node::Kind::Leaf, leaves.size() - 1, {}};
}

Rows eval_node(const Node& node, const std::vector<Leaf>& leaves, Rows candidates, size_t row_count) {
  switch (node.kind) {
    case Node::Kind::Leaf:
      return eval_leaf(leaves[node.leaf], candidates);
    case Node::Kind::And:
      for (const Node& child : node.children) {
        if (candidates.empty()) break;
        candidates = eval_node(child, leaves, std::move(candidates), row_count);
      }
      return candidates;
    case Node::Kind::Or: {
      // Each operand sees only the rows the earlier ones rejected.
      std::vector<uint8_t> passed(row_count, 0);
      Rows rest = candidates;
      for (const Node& child : node.children) {
        if (rest.empty()) break;
        const Rows hits = eval_node(child, leaves, rest, row_count);
        for (uint32_t r : hits) passed[r] = 1;
        Rows remaining;
        std::set_difference(rest.begin(), rest.end(), hits.begin(), hits.end(), std::back_inserter(remaining));
        rest = std::move(remaining);
      }
      return keep_if(candidates, [&](uint32_t r) { return passed[r] != 0; });
    }
  }
  return {};
}

}  // namespace

ScanBatch project_scan_batch(std::shared_ptr<arrow::RecordBatch> batch, uint64_t base_row) {
  ScanBatch out;
  const auto& schema = batch->schema();
  for (int i = 0; i < batch->num_columns(); ++i) out.columns.emplace_back(schema->field(i), batch->column(i));
  out.row_count = uint64_t(batch->num_rows());
  out.selection = RowSelection{true, {}};
  out.base_row = base_row;
  return out;
}

PreparedScanFilter::PreparedScanFilter(const ScanFilter* filter) : filter_(filter) {
  if (!filter) return;
  auto lists = std::make_shared<Lists>();
  std::vector<const ScanFilter*> stack{filter};
  while (!stack.empty()) {
    const ScanFilter* f = stack.back();
    stack.pop_back();
    if (!f) continue;
    if (const auto* a = f->as<ScanFilter::And>()) {
      stack.push_back(a->left.get());
      stack.push_back(a->right.get());
    } else if (const auto* o = f->as<ScanFilter::Or>()) {
      stack.push_back(o->left.get());
      stack.push_back(o->right.get());
    } else if (const auto* in = f->as<ScanFilter::In>()) {
      lists->in.emplace_back(in, prepare_in(*in));
    }
  }
  lists_ = std::move(lists);
}

PreparedScanFilter::~PreparedScanFilter() = default;

FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const ScanFilter* filter) {
  if (!filter || batch.row_count == 0) return batch;
  return filter_scan_batch(std::move(batch), PreparedScanFilter(filter));
}

namespace {

// Whether the batch's columns can be read by row numbers of 32 bits.
bool selectable(const ScanBatch& batch) {
  // Selections hold 32-bit row numbers.
  if (batch.row_count > std::numeric_limits<uint32_t>::max()) return false;
  for (const auto& [field, array] : batch.columns)
    if (uint64_t(array->length()) < batch.row_count) return false;
  return true;
}

// The rows of `candidates` (none: every row of the batch) that pass `tree`.
Rows evaluate(const Node& tree, const std::vector<Leaf>& leaves, const ScanBatch& batch,
              const std::vector<uint32_t>* candidates) {
  if (candidates) return eval_node(tree, leaves, *candidates, batch.row_count);
  const AllRows all{static_cast<uint32_t>(batch.row_count)};
  if (tree.kind == Node::Kind::Leaf) return eval_leaf(leaves[tree.leaf], all);
  if (tree.kind == Node::Kind::And && !tree.children.empty() && tree.children.front().kind == Node::Kind::Leaf) {
    // The first test over the rows themselves, the others over its passes,
    // in the order eval_node takes them.
    Rows selected = eval_leaf(leaves[tree.children.front().leaf], all);
    for (size_t i = 1; i < tree.children.size() && !selected.empty(); ++i)
      selected = eval_node(tree.children[i], leaves, std::move(selected), batch.row_count);
    return selected;
  }
  Rows every(batch.row_count);
  for (uint32_t r = 0; r < every.size(); ++r) every[r] = r;
  return eval_node(tree, leaves, std::move(every), batch.row_count);
}

void set_selection(ScanBatch& batch, Rows selected) {
  if (selected.size() == batch.row_count) batch.selection = RowSelection{true, {}};
  else batch.selection = RowSelection{false, std::move(selected)};
}

}  // namespace

FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const PreparedScanFilter& prepared) {
  const ScanFilter* filter = prepared.filter();
  if (!filter || batch.row_count == 0) return batch;
  if (!selectable(batch)) return not_applicable;
  std::vector<Leaf> leaves;
  auto tree = bind_tree(batch, *filter, *prepared.lists(), leaves);
  if (!tree) return not_applicable;
  set_selection(batch, evaluate(*tree, leaves, batch, nullptr));
  return batch;
}

std::vector<const ScanFilter*> filter_conjuncts(const ScanFilter& filter) {
  return chain_operands<ScanFilter::And>(filter);
}

FastPath<ScanBatch> narrow_scan_batch(ScanBatch batch, const PreparedScanFilter& prepared,
                                      std::span<const ScanFilter* const> conjuncts) {
  if (conjuncts.empty() || batch.row_count == 0) return batch;
  if (!batch.selection.all && batch.selection.rows.empty()) return batch;
  if (!selectable(batch)) return not_applicable;
  std::vector<Leaf> leaves;
  Node node{Node::Kind::And, 0, {}};
  for (const ScanFilter* conjunct : conjuncts) {
    if (!conjunct) return not_applicable;
    auto child = bind_tree(batch, *conjunct, *prepared.lists(), leaves);
    if (!child) return not_applicable;
    node.children.push_back(std::move(*child));
  }
  const Node tree = merged_bounds(std::move(node), leaves);
  set_selection(batch, evaluate(tree, leaves, batch, batch.selection.all ? nullptr : &batch.selection.rows));
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> scan_output_schema(ScanBatch batch) {
  if (batch.columns.empty()) return invalid_data("a record batch needs at least one column to give its row count");
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [field, array] : batch.columns) {
    fields.push_back(std::make_shared<arrow::Field>(field->name(), field->type(), field->nullable(), field->metadata()));
    arrays.push_back(std::move(array));
  }
  int64_t rows = arrays.front()->length();
  if (!batch.selection.all) {
    ZARN_TRY(ensure_arrow_compute());
    arrow::UInt32Builder builder(memory::arrow_pool());
    ZARN_TRY_ARROW(builder.AppendValues(batch.selection.rows));
    std::shared_ptr<arrow::Array> indices;
    ZARN_TRY_ARROW(builder.Finish(&indices));
    arrow::compute::ExecContext ctx(memory::arrow_pool());
    for (auto& array : arrays) {
      auto taken = arrow::compute::Take(array, indices, arrow::compute::TakeOptions::BoundsCheck(), &ctx);
      if (!taken.ok()) return arrow_invalid_data(taken.status());
      array = taken->make_array();
    }
    rows = int64_t(batch.selection.rows.size());
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  ZARN_TRY_ARROW(out->Validate());
  return out;
}

}  // namespace zarn::storage
