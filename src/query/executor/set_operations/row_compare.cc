/*
 * Orders two rows of the same Arrow array for code that needs a total answer for every pair.
 * Control enters at compare_array_rows, which settles NULLs first. compare_present then picks a
 * typed comparison from the array's type id, and three_way turns `<` into the three results.
 * Dictionary arrays loop back to the entry point with positions in their dictionary. Nothing is
 * kept between calls.
 */
#include "query/executor/set_operations/row_compare.h"

#include <arrow/api.h>

#include <cmath>
#include <string_view>

namespace zarn::query {

namespace {

// Needs only `<` on T, and two values that neither precede the other count as equal. That is why
// floats go through compare_floats first.
template <class T>
Ordering three_way(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

// NaN is unordered under `<`, so three_way alone would call it equal to 1 and to 2 while 1 is less
// than 2, which breaks a sort. One NaN therefore goes last, and two are equal.
Ordering compare_floats(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? Ordering::Equal : (na ? Ordering::Greater : Ordering::Less);
  return three_way(a, b);
}

template <class ArrayType>
Ordering compare_numbers(const arrow::Array& array, int64_t i, int64_t j) {
  const auto& a = static_cast<const ArrayType&>(array);
  return three_way(a.Value(i), a.Value(j));
}

// std::string_view compares chars as unsigned bytes, so a byte of 0xC3 comes after 'z' (0x7A).
template <class ArrayType>
Ordering compare_bytes(const arrow::Array& array, int64_t i, int64_t j) {
  const auto& a = static_cast<const ArrayType&>(array);
  std::string_view x = a.GetView(i), y = a.GetView(j);
  return three_way(x, y);
}

// Both values are present.
Ordering compare_present(const arrow::Array& array, int64_t i, int64_t j) {
  using T = arrow::Type;
  switch (array.type_id()) {
    case T::BOOL: return compare_numbers<arrow::BooleanArray>(array, i, j);
    case T::INT8: return compare_numbers<arrow::Int8Array>(array, i, j);
    case T::INT16: return compare_numbers<arrow::Int16Array>(array, i, j);
    case T::INT32: return compare_numbers<arrow::Int32Array>(array, i, j);
    case T::INT64: return compare_numbers<arrow::Int64Array>(array, i, j);
    case T::UINT8: return compare_numbers<arrow::UInt8Array>(array, i, j);
    case T::UINT16: return compare_numbers<arrow::UInt16Array>(array, i, j);
    case T::UINT32: return compare_numbers<arrow::UInt32Array>(array, i, j);
    case T::UINT64: return compare_numbers<arrow::UInt64Array>(array, i, j);
    case T::DATE32: return compare_numbers<arrow::Date32Array>(array, i, j);
    case T::DATE64: return compare_numbers<arrow::Date64Array>(array, i, j);
    case T::TIME32: return compare_numbers<arrow::Time32Array>(array, i, j);
    case T::TIME64: return compare_numbers<arrow::Time64Array>(array, i, j);
    case T::TIMESTAMP: return compare_numbers<arrow::TimestampArray>(array, i, j);
    case T::DURATION: return compare_numbers<arrow::DurationArray>(array, i, j);
    case T::FLOAT: {
      const auto& a = static_cast<const arrow::FloatArray&>(array);
      return compare_floats(a.Value(i), a.Value(j));
    }
    case T::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(array);
      return compare_floats(a.Value(i), a.Value(j));
    }
    case T::STRING: return compare_bytes<arrow::StringArray>(array, i, j);
    case T::LARGE_STRING: return compare_bytes<arrow::LargeStringArray>(array, i, j);
    case T::BINARY: return compare_bytes<arrow::BinaryArray>(array, i, j);
    case T::LARGE_BINARY: return compare_bytes<arrow::LargeBinaryArray>(array, i, j);
    case T::FIXED_SIZE_BINARY: return compare_bytes<arrow::FixedSizeBinaryArray>(array, i, j);
    // The two values share the column's scale, so comparing the unscaled integers is enough: at
    // scale 2, 1.50 and 10.00 compare as 150 and 1000.
    case T::DECIMAL128: {
      const auto& a = static_cast<const arrow::Decimal128Array&>(array);
      return three_way(arrow::Decimal128(a.GetValue(i)), arrow::Decimal128(a.GetValue(j)));
    }
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(array);
      // Keys are only positions. With the dictionary ["b", "a"], key 0 against key 1 gives
      // Greater, because "b" follows "a".
      const int64_t ki = d.GetValueIndex(i), kj = d.GetValueIndex(j);
      const auto& values = *d.dictionary();
      // A key outside the dictionary stands for nothing: it orders as NULL.
      const bool oi = ki < 0 || ki >= values.length(), oj = kj < 0 || kj >= values.length();
      if (oi || oj) return oi == oj ? Ordering::Equal : (oi ? Ordering::Greater : Ordering::Less);
      // Goes through the NULL check again, since an entry of the dictionary can itself be NULL.
      return compare_array_rows(values, ki, kj);
    }
    default: {
      auto a = array.GetScalar(i), b = array.GetScalar(j);
      if (!a.ok() || !b.ok()) return Ordering::Equal;
      return three_way((*a)->ToString(), (*b)->ToString());
    }
  }
}

}  // namespace

Ordering compare_array_rows(const arrow::Array& array, int64_t i, int64_t j) {
  const bool ni = array.IsNull(i), nj = array.IsNull(j);
  if (ni || nj) return ni == nj ? Ordering::Equal : (ni ? Ordering::Greater : Ordering::Less);
  return compare_present(array, i, j);
}

}  // namespace zarn::query
