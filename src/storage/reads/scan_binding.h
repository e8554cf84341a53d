// A ScanFilter bound to the columns of one scan batch, as the batch
// filter (scan.cc) evaluates it: the columns a filter can read, exact
// comparisons of integers and floats, the test each leaf runs over its
// column's rows, and the filter's tree with AND and OR chains gathered.
// Binding declines (none) where a leaf names a column the batch lacks, a
// column of a kind the filter cannot read, or a literal that does not suit
// its column; the batch filter is then not applicable.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/api.h>

#include "storage/reads/scan.h"

namespace zarn::storage::scan_binding {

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

// ---------------------------------------------------------------------------
// Exact numeric comparison.

enum class Ord : uint8_t { Less, Equal, Greater, Unordered };

template <class A, class B>
Ord order(A a, B b) {
  return a < b ? Ord::Less : (b < a ? Ord::Greater : Ord::Equal);
}

constexpr double kTwo63 = 9223372036854775808.0;

// An integer against a float, without rounding either.
inline Ord order_int_float(int64_t v, double d) {
  if (std::isnan(d)) return Ord::Unordered;
  if (d >= kTwo63) return Ord::Less;
  if (d < -kTwo63) return Ord::Greater;
  const double whole = std::floor(d);
  const auto w = static_cast<int64_t>(whole);
  if (v != w) return order(v, w);
  return d == whole ? Ord::Equal : Ord::Less;
}

inline Ord mirror(Ord o) {
  if (o == Ord::Less) return Ord::Greater;
  if (o == Ord::Greater) return Ord::Less;
  return o;
}

// A bound side holds for a value ordered `o` against it.
inline bool low_holds(Ord o, bool inclusive) { return o == Ord::Greater || (inclusive && o == Ord::Equal); }
inline bool high_holds(Ord o, bool inclusive) { return o == Ord::Less || (inclusive && o == Ord::Equal); }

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

// The filter with chains of one kind gathered into one node, so that the
// evaluation recurses only where AND and OR alternate.
struct Node {
  enum class Kind : uint8_t { Leaf, And, Or } kind;
  size_t leaf = 0;
  std::vector<Node> children;
};

// Binds the filter over the batch's columns, its leaves appended to
// `leaves`; an AND's tests of one column that combine made one test.
std::optional<Node> bind_tree(const ScanBatch& batch, const ScanFilter& f, const PreparedScanFilter::Lists& lists,
                              std::vector<Leaf>& leaves);

// An AND node with the tests of one column that combine made one; a single
// operand left stands for the node.
Node merged_bounds(Node node, std::vector<Leaf>& leaves);

}  // namespace zarn::storage::scan_binding
