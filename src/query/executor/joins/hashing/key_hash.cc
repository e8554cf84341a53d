/*
 * Prepares join key columns so that cells of different Arrow types can be hashed and compared by
 * value. KeyCells::make converts a column once, choosing a domain and a store for it: 64-bit
 * words, 128-bit integers, doubles, or the array itself. hash() and equal() then read that store,
 * and both rely on make having given equal values the same stored form. The hashes are built from
 * two seeded functions that share one process-wide seed. The single-cell helpers and the distinct
 * estimate are built on the same class.
 */
#include "query/executor/joins/hashing/key_hash.h"

#include <algorithm>

#include <arrow/api.h>
#include <sys/random.h>

#include <bit>
#include <cmath>
#include <functional>
#include <type_traits>

#include "common/hash_mix.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/joins/join_output.h"

namespace zarn::query::joins {

namespace {

uint64_t process_seed() {
  // The static is initialised once, even when threads race to it, so the whole process hashes with
  // one seed. If the system delivers fewer than eight bytes a fixed constant takes over, and
  // setting the low bit keeps the seed from being zero.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) s = 0x243F6A8885A308D3ULL;
    return s | 1;
  }();
  return seed;
}

// Tags keep the hashes of the domains apart (and NULL apart from all).
constexpr uint64_t kNullTag = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kBinaryTag = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kBoolTag = 0x165667B19E3779F9ULL;
constexpr uint64_t kWideTag = 0x27D4EB2F165667C5ULL;
constexpr uint64_t kNanTag = 0x85EBCA77C2B2AE63ULL;

uint64_t int128_hash(__int128 v) {
  const auto low = static_cast<uint64_t>(v);
  // A value that fits 64 signed bits must hash exactly as its word does, so that a column stored
  // as words and one stored as 128-bit values agree. Only wider values mix in the high half: 2^64
  // + 5 has the low word 5 but does not hash as plain 5.
  if (v == static_cast<__int128>(static_cast<int64_t>(low))) return seeded_word_hash(low);
  return seeded_word_hash(low ^ mix64(static_cast<uint64_t>(v >> 64) ^ kWideTag));
}

// A float that is a whole number within reach of 128 bits is that integer.
bool whole_number(double d, __int128* out) {
  // NaN and infinities are turned away first, and the bound keeps the cast below within the range
  // of __int128, outside which it is undefined. -0.0 passes and becomes integer 0.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 0x1p126) return false;
  *out = static_cast<__int128>(d);
  return true;
}

int64_t timestamp_factor(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1'000'000'000;
    case arrow::TimeUnit::MILLI: return 1'000'000;
    case arrow::TimeUnit::MICRO: return 1'000;
    default: return 1;
  }
}

// The view points into the array's own buffer, so it is valid only while the array lives.
template <class T>
std::string_view bytes_view(const arrow::Array& a, int64_t r) {
  auto v = static_cast<const T&>(a).GetView(r);
  return {v.data(), v.size()};
}

std::string_view cell_bytes(const arrow::Array& a, int64_t r) {
  switch (a.type_id()) {
    case arrow::Type::STRING: return bytes_view<arrow::StringArray>(a, r);
    case arrow::Type::LARGE_STRING: return bytes_view<arrow::LargeStringArray>(a, r);
    case arrow::Type::BINARY: return bytes_view<arrow::BinaryArray>(a, r);
    case arrow::Type::LARGE_BINARY: return bytes_view<arrow::LargeBinaryArray>(a, r);
    case arrow::Type::FIXED_SIZE_BINARY: return bytes_view<arrow::FixedSizeBinaryArray>(a, r);
    default: return {};
  }
}

// A failed read becomes a null pointer; hash() then gives 0 and equal() gives false.
std::shared_ptr<arrow::Scalar> scalar_at(const arrow::Array& a, int64_t r) {
  auto s = a.GetScalar(r);
  return s.ok() ? *s : nullptr;
}

}  // namespace

uint64_t seeded_word_hash(uint64_t word) { return mix64(word ^ process_seed()) ^ mix64(process_seed() + word); }

uint64_t seeded_bytes_hash(std::string_view bytes) {
  return mix64(std::hash<std::string_view>{}(bytes) ^ process_seed()) + bytes.size();
}

// Fails only when the dictionary cannot be decoded; a type without a case of its own lands in
// KeyDomain::Other. The word stored under a NULL row has no meaning, so callers must test is_null
// before they read word().
Result<KeyCells> KeyCells::make(const std::shared_ptr<arrow::Array>& input) {
  KeyCells k;
  ZARN_ASSIGN_OR_RETURN(k.array_, decode_dictionary(input));
  const arrow::Array& a = *k.array_;
  k.length_ = a.length();
  const auto n = static_cast<size_t>(k.length_);
  using T = arrow::Type;
  const auto id = a.type_id();
  // Integers that fit 64 bits are kept as words (the common case, 8 bytes a
  // row); wider values (UInt64 above 2^63, far timestamps in nanoseconds)
  // switch the column to 128-bit values.
  auto owned = [&]() -> memory::ScratchVector<uint64_t>& {
    k.owned_words_ = std::make_shared<memory::ScratchVector<uint64_t>>();
    k.owned_words_->resize(n);
    return *k.owned_words_;
  };
  // Starts with 64-bit words and gives them up at the first value that does not fit. The column
  // then ends with words_ null and int_only_ false, which is how int_value knows to read ints_.
  auto fill = [&](auto get) {
    memory::ScratchVector<uint64_t>& words = owned();
    for (size_t r = 0; r < n; ++r) {
      if (!a.IsValid(static_cast<int64_t>(r))) continue;
      const __int128 v = get(static_cast<int64_t>(r));
      // The round trip through int64_t detects a value that is too wide. With UInt64 cells 5 and
      // 2^63, the second comes back as -2^63, so row 0 is widened from its word and the rows from
      // 1 on are read again from the array.
      if (v != static_cast<__int128>(static_cast<int64_t>(v))) {
        k.ints_.resize(n);
        for (size_t q = 0; q < r; ++q) k.ints_[q] = static_cast<int64_t>(words[q]);
        for (size_t q = r; q < n; ++q)
          if (a.IsValid(static_cast<int64_t>(q))) k.ints_[q] = get(static_cast<int64_t>(q));
        k.owned_words_.reset();
        return;
      }
      words[r] = static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    k.words_ = words.data();
    k.int_only_ = true;
  };
  // The pointer argument only carries the array type and is never dereferenced.
  auto typed = [&](auto* tag) {
    using A = std::remove_pointer_t<decltype(tag)>;
    const auto& t = static_cast<const A&>(a);
    using V = typename A::value_type;
    if constexpr (std::is_same_v<V, int64_t>) {
      // The values are the words: read in place, not copied.
      k.words_ = reinterpret_cast<const uint64_t*>(t.raw_values());
      k.int_only_ = true;
    } else if constexpr (!std::is_same_v<V, uint64_t>) {
      // Every value fits a word: copied straight, side by side.
      memory::ScratchVector<uint64_t>& words = owned();
      const V* values = t.raw_values();
      // NULL rows are copied too, since converting their leftover integers does no harm. Signed
      // values are sign-extended and unsigned ones are not: Int32 -1 gets the same word as Int64
      // -1, while UInt32 4294967295 stays positive.
      parallel::for_range(n, 1 << 16, [&](size_t from, size_t to) {
        for (size_t r = from; r < to; ++r) words[r] = static_cast<uint64_t>(static_cast<int64_t>(values[r]));
      });
      k.words_ = words.data();
      k.int_only_ = true;
    } else {
      // UInt64 is the one integer type whose values can exceed a signed word, so it takes the
      // checked path.
      fill([&](int64_t r) { return __int128(t.Value(r)); });
    }
  };
  switch (id) {
    case T::INT8: typed(static_cast<arrow::Int8Array*>(nullptr)); break;
    case T::INT16: typed(static_cast<arrow::Int16Array*>(nullptr)); break;
    case T::INT32: typed(static_cast<arrow::Int32Array*>(nullptr)); break;
    case T::INT64: typed(static_cast<arrow::Int64Array*>(nullptr)); break;
    case T::UINT8: typed(static_cast<arrow::UInt8Array*>(nullptr)); break;
    case T::UINT16: typed(static_cast<arrow::UInt16Array*>(nullptr)); break;
    case T::UINT32: typed(static_cast<arrow::UInt32Array*>(nullptr)); break;
    case T::UINT64: typed(static_cast<arrow::UInt64Array*>(nullptr)); break;
    case T::DATE32: {
      k.domain_ = KeyDomain::Date;
      const auto& t = static_cast<const arrow::Date32Array&>(a);
      // Days become milliseconds to match Date64: day 1 is stored as 86400000. Even the largest
      // 32-bit day count fits a word after this.
      fill([&](int64_t r) { return __int128(t.Value(r)) * 86'400'000; });
      break;
    }
    case T::DATE64: {
      k.domain_ = KeyDomain::Date;
      const auto& t = static_cast<const arrow::Date64Array&>(a);
      fill([&](int64_t r) { return __int128(t.Value(r)); });
      break;
    }
    case T::TIMESTAMP: {
      k.domain_ = KeyDomain::Timestamp;
      const int64_t f = timestamp_factor(static_cast<const arrow::TimestampType&>(*a.type()).unit());
      const auto& t = static_cast<const arrow::TimestampArray&>(a);
      // The product is formed in 128 bits because 64 can overflow: 10^10 seconds is 10^19
      // nanoseconds, above the signed limit of about 9.22 * 10^18. Such a column moves to ints_.
      fill([&](int64_t r) { return __int128(t.Value(r)) * f; });
      break;
    }
    case T::FLOAT:
    case T::DOUBLE: {
      k.domain_ = KeyDomain::Number;
      // Float columns fill ints_ and floats_ side by side, with is_float_ telling which one holds
      // the row. They never set words_, so they take no part in the integer word path.
      k.ints_.resize(n);
      k.floats_.resize(n);
      k.is_float_.resize(n);
      for (size_t r = 0; r < n; ++r) {
        if (!a.IsValid(static_cast<int64_t>(r))) continue;
        double d = id == T::FLOAT ? double(static_cast<const arrow::FloatArray&>(a).Value(static_cast<int64_t>(r)))
                                  : static_cast<const arrow::DoubleArray&>(a).Value(static_cast<int64_t>(r));
        __int128 whole;
        // 7.0 is stored as integer 7 and can meet an Int32 7, while 7.5 keeps its double.
        // Comparing as integers is exact: Int64 2^53 + 1 does not match the double 2^53.
        if (whole_number(d, &whole)) {
          k.ints_[r] = whole;
        } else {
          k.is_float_[r] = 1;
          k.floats_[r] = d;
        }
      }
      break;
    }
    case T::STRING: case T::LARGE_STRING: k.domain_ = KeyDomain::Text; break;
    case T::BINARY: case T::LARGE_BINARY: case T::FIXED_SIZE_BINARY: k.domain_ = KeyDomain::Binary; break;
    case T::BOOL: k.domain_ = KeyDomain::Boolean; break;
    default: k.domain_ = KeyDomain::Other; break;
  }
  // The integer cases above leave the domain at Other, so it is set here. This must come before
  // may_hold_null_, which is true for every column still marked Other.
  if (arrow::is_integer(id)) k.domain_ = KeyDomain::Number;
  // Other kinds (the null type, unions) may be NULL without a validity
  // bitmap: they are asked cell by cell.
  k.may_hold_null_ = k.domain_ == KeyDomain::Other || a.null_count() != 0;
  return k;
}

bool KeyCells::cell_is_null(int64_t row) const { return !array_->IsValid(row); }

// Valid only for a non-null cell of a number, date or timestamp column that is not flagged in
// is_float_; elsewhere ints_ may be empty or hold no value for the row.
__int128 KeyCells::int_value(int64_t r) const {
  return words_ ? __int128(static_cast<int64_t>(words_[r])) : ints_[static_cast<size_t>(r)];
}

std::optional<int64_t> KeyCells::whole_value(int64_t r) const {
  if (is_null(r)) return std::nullopt;
  if (domain_ != KeyDomain::Number && domain_ != KeyDomain::Date && domain_ != KeyDomain::Timestamp)
    return std::nullopt;
  if (!is_float_.empty() && is_float_[static_cast<size_t>(r)]) return std::nullopt;
  const __int128 v = int_value(r);
  if (v != static_cast<__int128>(static_cast<int64_t>(v))) return std::nullopt;
  return static_cast<int64_t>(v);
}

uint64_t KeyCells::hash(int64_t r) const {
  // NULL is handled before any store is read, because the slot of a NULL row holds no meaningful
  // value.
  if (is_null(r)) return seeded_word_hash(kNullTag) ^ kNullTag;
  switch (domain_) {
    case KeyDomain::Number:
      // All NaN bit patterns share one hash, though equal() never matches them. Other doubles can
      // be hashed by their bits, since the equal pair with different bits, 0.0 and -0.0, was
      // already stored as integer 0.
      if (!is_float_.empty() && is_float_[r])
        return std::isnan(floats_[r]) ? seeded_word_hash(kNanTag) : seeded_word_hash(std::bit_cast<uint64_t>(floats_[r]));
      return int128_hash(int_value(r));
    case KeyDomain::Date:
    // Dates and timestamps carry no tag, so a date stored as 0 hashes like the number 0. That
    // costs a collision at most, because equal() compares the domains first.
    case KeyDomain::Timestamp: return int128_hash(int_value(r));
    case KeyDomain::Text: return seeded_bytes_hash(cell_bytes(*array_, r));
    case KeyDomain::Binary: return seeded_bytes_hash(cell_bytes(*array_, r)) ^ kBinaryTag;
    case KeyDomain::Boolean:
      return seeded_word_hash(static_cast<const arrow::BooleanArray&>(*array_).Value(r) ? 1 : 0) ^ kBoolTag;
    case KeyDomain::Other: {
      auto s = scalar_at(*array_, r);
      return s ? seeded_word_hash(s->hash()) : 0;
    }
  }
  return 0;
}

bool KeyCells::equal(int64_t r, const KeyCells& o, int64_t s) const {
  if (is_null(r) || o.is_null(s) || domain_ != o.domain_) return false;
  switch (domain_) {
    case KeyDomain::Number: {
      const bool fa = !is_float_.empty() && is_float_[r], fb = !o.is_float_.empty() && o.is_float_[s];
      if (fa != fb) return false;  // a whole float became an integer, so mixed means unequal
      if (fa) return floats_[r] == o.floats_[s];  // NaN is unequal to itself
      return int_value(r) == o.int_value(s);
    }
    case KeyDomain::Date:
    case KeyDomain::Timestamp: return int_value(r) == o.int_value(s);
    case KeyDomain::Text:
    case KeyDomain::Binary: return cell_bytes(*array_, r) == cell_bytes(*o.array_, s);
    case KeyDomain::Boolean:
      return static_cast<const arrow::BooleanArray&>(*array_).Value(r) ==
             static_cast<const arrow::BooleanArray&>(*o.array_).Value(s);
    case KeyDomain::Other: {
      // Cells of this domain match only when their types are identical: a decimal of precision 10
      // never equals one of precision 12, even for the same amount.
      if (!array_->type()->Equals(*o.array_->type())) return false;
      auto x = scalar_at(*array_, r), y = scalar_at(*o.array_, s);
      return x && y && x->Equals(*y);
    }
  }
  return false;
}

bool comparable_key_domains(KeyDomain a, KeyDomain b) { return a == b; }

uint64_t hash_array_value(const std::shared_ptr<arrow::Array>& array, int64_t row) {
  // Slicing first means that one row is converted rather than the whole column, and the wanted
  // cell becomes row 0. A failed conversion yields 0.
  auto k = KeyCells::make(array->Slice(row, 1));
  return k.ok() ? k->hash(0) : 0;
}

bool join_keys_equal(const std::shared_ptr<arrow::Array>& a, int64_t row_a, const std::shared_ptr<arrow::Array>& b,
                     int64_t row_b) {
  auto x = KeyCells::make(a->Slice(row_a, 1));
  auto y = KeyCells::make(b->Slice(row_b, 1));
  // A cell that cannot be prepared counts as unequal instead of raising an error.
  return x.ok() && y.ok() && x->equal(0, *y, 0);
}

double estimated_distinct_keys(const std::shared_ptr<arrow::Array>& array) {
  const int64_t n = array->length();
  if (n == 0) return 1;
  // Below 16384 rows the stride is 1 and the whole column is read. For 1000000 rows it is 122,
  // which samples 8197 rows.
  const int64_t stride = std::max<int64_t>(1, n / 8192);
  std::shared_ptr<arrow::Array> sample = array;
  if (stride > 1) {
    std::vector<uint32_t> rows;
    // Row numbers are 32-bit here, so in a longer column the rows past that range are not sampled.
    for (int64_t r = 0; r < n && r < UINT32_MAX; r += stride) rows.push_back(static_cast<uint32_t>(r));
    auto taken = take_rows(array, rows);
    if (!taken.ok()) return 1;
    sample = std::move(*taken);
  }
  auto cells = KeyCells::make(sample);
  if (!cells.ok()) return 1;
  std::vector<uint64_t> hashes;
  for (int64_t r = 0; r < cells->length(); ++r)
    if (!cells->is_null(r)) hashes.push_back(cells->hash(r));
  if (hashes.empty()) return 1;
  // Sorting brings equal hashes together so that unique can count them. Distinct keys whose hashes
  // collide count as one, and so do all NaNs.
  std::sort(hashes.begin(), hashes.end());
  const auto distinct = static_cast<double>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  const double share = distinct / static_cast<double>(cells->length());
  // A sample with many repeats is taken to have met nearly all keys, so its count stands: 500
  // distinct of 8197 returns 500. With 8000 of 8197 the share is about 0.976, and 1000000 rows
  // give an estimate near 976000. NULLs count in the divisor, so a column with many of them is not
  // scaled up.
  if (stride == 1 || share < 0.9) return distinct;
  return share * static_cast<double>(n);
}

}  // namespace zarn::query::joins
