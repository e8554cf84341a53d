/*
 * Turns numbers into the form in which an index files them, so that a row's key and a probe's key
 * meet although their number kinds differ. A column type maps to a domain, and a probe is
 * converted to the one key of that domain equal to it, if there is one. One-column keys take this
 * path; parts of composite keys get a common form that needs no column type. Integers pass through
 * 128 bits, which hold the signed and unsigned 64-bit ranges together.
 */
#include "storage/index/index_domains.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zarn::storage {

namespace {

using Kind = IndexKey::Kind;
using Int128 = __int128;

constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

KeyDomain key_domain_of(DataType t) {
  switch (t) {
    case DataType::Bool: return KeyDomain::Bool;
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::Timestamp: case DataType::Date: return KeyDomain::Signed;
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64:
      return KeyDomain::Unsigned;
    case DataType::Float32: case DataType::Float64: return KeyDomain::Float;
    case DataType::String: case DataType::Json: return KeyDomain::String;
    case DataType::Binary: case DataType::Blob: return KeyDomain::Bytes;
    default: return KeyDomain::Other;
  }
}

// Unsigned gives Int because the kind check in domain_equality_key compares it with key_region,
// which folds UInt into Int as well.
Kind key_domain_kind(KeyDomain d) {
  switch (d) {
    case KeyDomain::Bool: return Kind::Bool;
    case KeyDomain::Signed: case KeyDomain::Unsigned: return Kind::Int;
    case KeyDomain::Float: return Kind::Float;
    case KeyDomain::String: return Kind::String;
    case KeyDomain::Bytes: return Kind::Bytes;
    case KeyDomain::Other: break;
  }
  return Kind::Null;
}

bool is_integer_domain(KeyDomain d) { return d == KeyDomain::Signed || d == KeyDomain::Unsigned; }

// Any domain but Signed gets the unsigned limits, so callers check is_integer_domain first.
std::pair<Int128, Int128> integer_domain_limits(KeyDomain d) {
  if (d == KeyDomain::Signed) return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  return {0, std::numeric_limits<uint64_t>::max()};
}

// The casts do not check the range: v must already lie within integer_domain_limits.
IndexKey integer_domain_key(Int128 v, KeyDomain d) {
  return d == KeyDomain::Signed ? IndexKey::integer(static_cast<int64_t>(v))
                                : IndexKey::unsigned_integer(static_cast<uint64_t>(v));
}

bool is_number_key(Kind k) { return k == Kind::Int || k == Kind::UInt || k == Kind::Float; }

Kind key_region(Kind k) { return k == Kind::UInt ? Kind::Int : k; }

Int128 integer_of(const IndexKey& k) { return k.kind() == Kind::Int ? Int128{k.as_int()} : Int128{k.as_uint()}; }

std::partial_ordering cmp_integer_double(Int128 v, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // These two bounds also take the infinities and keep the cast to 128 bits below in range; v
  // itself comes from a 64-bit key.
  if (d >= kTwo64) return std::partial_ordering::less;
  if (d < -kTwo64) return std::partial_ordering::greater;
  double t = std::trunc(d);
  Int128 ti = static_cast<Int128>(t);
  if (v != ti) return v < ti ? std::partial_ordering::less : std::partial_ordering::greater;
  // The whole parts are equal here, so the fraction decides: 3 against 3.5 compares 0 with 0.5 and
  // is less, -3 against -3.5 compares 0 with -0.5 and is greater.
  return 0.0 <=> (d - t);
}

FastPath<std::optional<IndexKey>> domain_equality_key(const IndexKey& probe, KeyDomain d) {
  using Opt = std::optional<IndexKey>;
  if (probe.kind() == Kind::Null || d == KeyDomain::Other) return Opt(probe);
  if (probe.kind() == Kind::Float && std::isnan(probe.as_float())) return Opt();  // NaN equals nothing
  if (is_number_key(probe.kind()) && is_integer_domain(d)) {
    Int128 v;
    if (probe.kind() == Kind::Float) {
      double f = probe.as_float();
      if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) >= kTwo64) return Opt();
      v = static_cast<Int128>(f);
    } else {
      v = integer_of(probe);
    }
    auto [lo, hi] = integer_domain_limits(d);
    // The limits are those of the 64-bit domain, not of the column's width: -1 on an unsigned
    // column gives none, while 300 on an Int8 column still gives Int 300.
    if (v < lo || v > hi) return Opt();
    return Opt(integer_domain_key(v, d));
  }
  if (is_number_key(probe.kind()) && d == KeyDomain::Float) {
    if (probe.kind() == Kind::Float) return Opt(probe);
    Int128 v = integer_of(probe);
    double f = static_cast<double>(v);
    // The conversion may round: 2^53 + 1 becomes 2^53, which the exact comparison tells apart, so
    // no float key equals the probe.
    if (cmp_integer_double(v, f) != 0) return Opt();
    return Opt(IndexKey::floating(f));
  }
  if (key_region(probe.kind()) != key_domain_kind(d)) return not_applicable;
  return Opt(probe);
}

IndexKey column_key(const IndexKey& key, DataType type) {
  if (!is_number_key(key.kind())) return key;
  auto filed = domain_equality_key(key, key_domain_of(type));
  // A number without an equal in the domain, such as 2.5 in an integer column, keeps its own key,
  // so the row is still indexed.
  if (filed.ok() && filed.value()) return *filed.value();
  return key;
}

IndexKey canonical_number(const IndexKey& key) {
  if (!is_number_key(key.kind())) return key;
  Int128 v;
  if (key.kind() == Kind::Float) {
    double f = key.as_float();
    // Only whole floats from -2^63 up to but not including 2^64 fit one of the two integer kinds;
    // others stay floats.
    if (!std::isfinite(f) || std::trunc(f) != f || f < -kTwo64 / 2 || f >= kTwo64) return key;
    v = static_cast<Int128>(f);
  } else {
    v = integer_of(key);
  }
  // Float 3.0 and UInt 3 both end as Int 3, and 2^63 as UInt, being one above the Int range.
  if (v <= std::numeric_limits<int64_t>::max()) return IndexKey::integer(static_cast<int64_t>(v));
  return IndexKey::unsigned_integer(static_cast<uint64_t>(v));
}

std::optional<IndexKey> index_row_key(const std::vector<std::string>& columns, DataType first_type,
                                      const RowValues& values) {
  std::optional<IndexKey> key = build_index_key(columns, values);
  // A column missing from the values gives no key at all.
  if (!key) return key;
  if (key->kind() != Kind::Composite) return column_key(*key, first_type);
  std::vector<IndexKey> parts;
  parts.reserve(key->as_composite().parts.size());
  for (const IndexKey& part : key->as_composite().parts) parts.push_back(canonical_number(part));
  return IndexKey::composite(key->as_composite().format, std::move(parts));
}

}  // namespace zarn::storage
