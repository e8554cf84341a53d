/*
 * Defines the order of index keys, a looser equality across number kinds, and how a key is built
 * from a row's values. The order ranks keys by kind first and by value within a kind, with Int and
 * UInt sharing a rank, so Int 3 and Float 3.0 are different keys to an ordered index. Only the
 * loose equality matches those two.
 */
#include "storage/index/index_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zarn::storage {

namespace {

using Kind = IndexKey::Kind;

bool is_integer(Kind k) { return k == Kind::Int || k == Kind::UInt; }

// Variant rank of the order: Int and UInt share one rank.
int rank(Kind k) { return k == Kind::UInt ? static_cast<int>(Kind::Int) : static_cast<int>(k); }

std::weak_ordering cmp_integers(const IndexKey& a, const IndexKey& b) {
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.as_int() <=> b.as_int();
  // Signs are settled before the casts: Int -1 cast to unsigned would be the greatest value and
  // sort above UInt 5.
  if (a.kind() == Kind::Int && a.as_int() < 0) return std::weak_ordering::less;
  if (b.kind() == Kind::Int && b.as_int() < 0) return std::weak_ordering::greater;
  uint64_t x = a.kind() == Kind::Int ? static_cast<uint64_t>(a.as_int()) : a.as_uint();
  uint64_t y = b.kind() == Kind::Int ? static_cast<uint64_t>(b.as_int()) : b.as_uint();
  return x <=> y;
}

// NaN equals NaN and sorts above every other float, since an ordered map needs a consistent order
// and plain comparison with NaN gives none. 0.0 and -0.0 are equivalent.
std::weak_ordering cmp_floats(double x, double y) {
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? std::weak_ordering::equivalent : (xn ? std::weak_ordering::greater : std::weak_ordering::less);
  if (x < y) return std::weak_ordering::less;
  if (x > y) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering cmp_bytes(const void* a, size_t an, const void* b, size_t bn) {
  int c = std::memcmp(a, b, std::min(an, bn));
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  // When one is a prefix of the other the shorter sorts first: "ab" before "abc".
  return an <=> bn;
}

// Whether an integer key holds exactly the number `f`. Compared as integers,
// not through a double, so 2^53 + 1 does not match 2^53.
bool integer_equals_float(const IndexKey& i, double f) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range is tested before the cast, which is undefined for a float outside the target type;
  // 2^63 itself is already too large for Int.
  if (i.kind() == Kind::Int) return f >= -kTwo63 && f < kTwo63 && static_cast<int64_t>(f) == i.as_int();
  return f >= 0 && f < 2 * kTwo63 && static_cast<uint64_t>(f) == i.as_uint();
}

}  // namespace

std::weak_ordering index_key_cmp(const IndexKey& a, const IndexKey& b) {
  if (rank(a.kind()) != rank(b.kind())) return rank(a.kind()) <=> rank(b.kind());
  switch (a.kind()) {
    case Kind::Null: return std::weak_ordering::equivalent;
    case Kind::Bool: return a.as_bool() <=> b.as_bool();
    case Kind::Int:
    case Kind::UInt: return cmp_integers(a, b);
    case Kind::Float: return cmp_floats(a.as_float(), b.as_float());
    case Kind::String:
      return cmp_bytes(a.as_string().data(), a.as_string().size(), b.as_string().data(), b.as_string().size());
    case Kind::Bytes:
      return cmp_bytes(a.as_bytes().data(), a.as_bytes().size(), b.as_bytes().data(), b.as_bytes().size());
    case Kind::Composite: {
      const auto& x = a.as_composite();
      const auto& y = b.as_composite();
      // Composite keys of different formats never compare equal, whatever their parts.
      if (x.format != y.format) return x.format <=> y.format;
      size_t n = std::min(x.parts.size(), y.parts.size());
      for (size_t i = 0; i < n; ++i) {
        std::weak_ordering c = index_key_cmp(x.parts[i], y.parts[i]);
        if (c != 0) return c;
      }
      // With all shared parts equal, the key with fewer parts sorts first: (1, 2) before (1, 2,
      // 0).
      return x.parts.size() <=> y.parts.size();
    }
  }
  return std::weak_ordering::equivalent;
}

bool index_key_loose_eq(const IndexKey& stored, const IndexKey& probe) {
  Kind s = stored.kind(), p = probe.kind();
  if (is_integer(s) && is_integer(p) && s != p) return cmp_integers(stored, probe) == 0;
  if (is_integer(s) && p == Kind::Float) return integer_equals_float(stored, probe.as_float());
  if (s == Kind::Float && is_integer(p)) return integer_equals_float(probe, stored.as_float());
  // Composite keys come here whole, so the matching across number kinds above is not applied to
  // their parts.
  return stored == probe;
}

// Gives no key as soon as one named column is absent from the values. A single column yields its
// bare value as the key; any other number of columns yields a composite with the parts in the
// order of the list, so rows and probes must name the columns in the same order.
std::optional<IndexKey> build_index_key(const std::vector<std::string>& columns, const RowValues& values) {
  if (columns.size() == 1) {
    auto it = values.find(columns[0]);
    if (it == values.end()) return std::nullopt;
    return IndexKey::from_value(it->second);
  }
  std::vector<IndexKey> parts;
  parts.reserve(columns.size());
  for (const std::string& column : columns) {
    auto it = values.find(column);
    if (it == values.end()) return std::nullopt;
    parts.push_back(IndexKey::from_value(it->second));
  }
  return IndexKey::composite(1, std::move(parts));
}

}  // namespace zarn::storage
