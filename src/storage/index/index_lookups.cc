#include "storage/index/index_lookups.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::storage {

namespace {

using Kind = IndexKey::Kind;
using Int128 = __int128;

constexpr double kTwo64 = 18446744073709551616.0;

bool is_number(Kind k) { return k == Kind::Int || k == Kind::UInt || k == Kind::Float; }
// Int and UInt share one region of the key order.
Kind region(Kind k) { return k == Kind::UInt ? Kind::Int : k; }

Int128 integer_of(const IndexKey& k) {
  return k.kind() == Kind::Int ? Int128{k.as_int()} : Int128{k.as_uint()};
}

// Exact comparison of an integer with a finite or infinite double.
std::partial_ordering cmp_integer_double(Int128 v, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo64) return std::partial_ordering::less;
  if (d < -kTwo64) return std::partial_ordering::greater;
  double t = std::trunc(d);
  Int128 ti = static_cast<Int128>(t);
  if (v != ti) return v < ti ? std::partial_ordering::less : std::partial_ordering::greater;
  return 0.0 <=> (d - t);
}

// Numbers of any numeric kind compared by value; NaN is unordered.
std::partial_ordering numeric_cmp(const IndexKey& a, const IndexKey& b) {
  bool af = a.kind() == Kind::Float, bf = b.kind() == Kind::Float;
  if (af && bf) return a.as_float() <=> b.as_float();
  if (!af && !bf) return integer_of(a) <=> integer_of(b);
  if (bf) return cmp_integer_double(integer_of(a), b.as_float());
  return 0 <=> cmp_integer_double(integer_of(b), a.as_float());
}

// How a stored part lies against a range bound; none when it can never be
// within a range (Null, NaN, or a different kind of value).
std::optional<std::partial_ordering> range_order(const IndexKey& part, const IndexKey& bound) {
  if (part.kind() == Kind::Null || bound.kind() == Kind::Null) return std::nullopt;
  std::partial_ordering c = std::partial_ordering::unordered;
  if (is_number(part.kind()) && is_number(bound.kind())) {
    c = numeric_cmp(part, bound);
  } else if (region(part.kind()) == region(bound.kind())) {
    c = index_key_cmp(part, bound);
  }
  if (c == std::partial_ordering::unordered) return std::nullopt;
  return c;
}

bool within(const IndexKey& part, const IndexKey& low, const IndexKey& high) {
  auto lo = range_order(part, low);
  auto hi = range_order(part, high);
  return lo && hi && *lo >= 0 && *hi <= 0;
}

bool starts_with(const IndexKey& key, const std::vector<IndexKey>& prefix) {
  if (key.kind() != Kind::Composite) return false;
  const auto& c = key.as_composite();
  if (c.format != 1 || c.parts.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!index_key_loose_eq(c.parts[i], prefix[i])) return false;
  }
  return true;
}

// The multi-column index over exactly these columns, or null.
Result<const IndexDef*> find_composite(const IndexManager& manager, const std::vector<std::string>& columns) {
  for (const auto& [name, def] : manager.defs) {
    if (!def.is_composite() || def.columns != columns) continue;
    if (def.key_format != 1) {
      return invalid_data("composite index '{}' uses a legacy key format; rebuild the index", name);
    }
    return &def;
  }
  return static_cast<const IndexDef*>(nullptr);
}

// ---- single-column probes in the column's own type ----

// The key space of a column type.
enum class Domain : uint8_t { Other, Bool, Signed, Unsigned, Float, String, Bytes };

Domain domain_of(DataType t) {
  switch (t) {
    case DataType::Bool: return Domain::Bool;
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::Timestamp: case DataType::Date: return Domain::Signed;
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64:
      return Domain::Unsigned;
    case DataType::Float32: case DataType::Float64: return Domain::Float;
    case DataType::String: case DataType::Json: return Domain::String;
    case DataType::Binary: case DataType::Blob: return Domain::Bytes;
    default: return Domain::Other;
  }
}

Kind domain_kind(Domain d) {
  switch (d) {
    case Domain::Bool: return Kind::Bool;
    case Domain::Signed: case Domain::Unsigned: return Kind::Int;
    case Domain::Float: return Kind::Float;
    case Domain::String: return Kind::String;
    case Domain::Bytes: return Kind::Bytes;
    case Domain::Other: break;
  }
  return Kind::Null;
}

bool is_integer_domain(Domain d) { return d == Domain::Signed || d == Domain::Unsigned; }

std::pair<Int128, Int128> integer_limits(Domain d) {
  if (d == Domain::Signed) return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  return {0, std::numeric_limits<uint64_t>::max()};
}

IndexKey integer_key(Int128 v, Domain d) {
  return d == Domain::Signed ? IndexKey::integer(static_cast<int64_t>(v))
                             : IndexKey::unsigned_integer(static_cast<uint64_t>(v));
}

// The key that equals `probe` in the column's domain. Not applicable: the
// probe is of another kind of value than the column; none: no value of the
// column equals it (2.5 on an integer column).
FastPath<std::optional<IndexKey>> equality_key(const IndexKey& probe, Domain d) {
  using Opt = std::optional<IndexKey>;
  if (probe.kind() == Kind::Null || d == Domain::Other) return Opt(probe);
  if (probe.kind() == Kind::Float && std::isnan(probe.as_float())) return Opt();  // NaN equals nothing
  if (is_number(probe.kind()) && is_integer_domain(d)) {
    Int128 v;
    if (probe.kind() == Kind::Float) {
      double f = probe.as_float();
      if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) >= kTwo64) return Opt();
      v = static_cast<Int128>(f);
    } else {
      v = integer_of(probe);
    }
    auto [lo, hi] = integer_limits(d);
    if (v < lo || v > hi) return Opt();
    return Opt(integer_key(v, d));
  }
  if (is_number(probe.kind()) && d == Domain::Float) {
    if (probe.kind() == Kind::Float) return Opt(probe);
    Int128 v = integer_of(probe);
    double f = static_cast<double>(v);
    if (cmp_integer_double(v, f) != 0) return Opt();
    return Opt(IndexKey::floating(f));
  }
  if (region(probe.kind()) != domain_kind(d)) return not_applicable;
  return Opt(probe);
}

struct Bound {
  IndexKey key;
  bool inclusive = true;
};

// A range bound in the column's domain, made inclusive for numbers. Not
// applicable: another kind of value; none: the range holds nothing.
FastPath<std::optional<Bound>> range_bound(const IndexKey& probe, Domain d, bool lower, bool inclusive) {
  using Opt = std::optional<Bound>;
  if (probe.kind() == Kind::Null) return Opt();  // a comparison with Null holds for no row
  if (is_number(probe.kind()) && is_integer_domain(d)) {
    Int128 v;
    if (probe.kind() == Kind::Float) {
      double f = probe.as_float();
      if (std::isnan(f)) return Opt();
      f = std::clamp(f, -2 * kTwo64, 2 * kTwo64);
      double r = lower ? (inclusive ? std::ceil(f) : std::floor(f) + 1) : (inclusive ? std::floor(f) : std::ceil(f) - 1);
      v = static_cast<Int128>(r);
    } else {
      v = integer_of(probe) + (inclusive ? 0 : (lower ? 1 : -1));
    }
    auto [lo, hi] = integer_limits(d);
    if (lower ? v > hi : v < lo) return Opt();
    return Opt(Bound{integer_key(std::clamp(v, lo, hi), d), true});
  }
  if (is_number(probe.kind()) && d == Domain::Float) {
    const double toward = lower ? INFINITY : -INFINITY;
    double f;
    if (probe.kind() == Kind::Float) {
      f = probe.as_float();
      if (std::isnan(f)) return Opt();
      if (!inclusive) f = std::nextafter(f, toward);
    } else {
      Int128 v = integer_of(probe);
      f = static_cast<double>(v);
      std::partial_ordering c = cmp_integer_double(v, f);  // v against its nearest double
      bool step = lower ? (inclusive ? c > 0 : c >= 0) : (inclusive ? c < 0 : c <= 0);
      if (step) f = std::nextafter(f, toward);
    }
    return Opt(Bound{IndexKey::floating(f), true});
  }
  if (d != Domain::Other && region(probe.kind()) != domain_kind(d)) return not_applicable;
  return Opt(Bound{probe, inclusive});
}

// The least key of a region of the order (NaN floats sort after +inf and are
// left out of every range).
IndexKey region_start(Kind k) {
  switch (region(k)) {
    case Kind::Bool: return IndexKey::boolean(false);
    case Kind::Int: return IndexKey::integer(std::numeric_limits<int64_t>::min());
    case Kind::Float: return IndexKey::floating(-INFINITY);
    case Kind::String: return IndexKey::string("");
    case Kind::Bytes: return IndexKey::bytes({});
    case Kind::Composite: return IndexKey::composite(0, {});
    default: return IndexKey::null();
  }
}

// Row ids of the keys between the bounds, within one region of the order.
RowIds walk_range(const BTreeEntries& entries, Kind kind, const std::optional<Bound>& lo,
                  const std::optional<Bound>& hi) {
  auto it = !lo ? entries.lower_bound(region_start(kind))
                : (lo->inclusive ? entries.lower_bound(lo->key) : entries.upper_bound(lo->key));
  std::optional<Bound> end = hi;
  if (!end && region(kind) == Kind::Float) end = Bound{IndexKey::floating(INFINITY), true};
  RowIds out;
  for (; it != entries.end(); ++it) {
    if (region(it->first.kind()) != region(kind)) break;
    if (end) {
      auto c = index_key_cmp(it->first, end->key);
      if (c > 0 || (c == 0 && !end->inclusive)) break;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

FastPath<RowIds> answer_range(const IndexData& index, Domain d, const IndexPredicate& p) {
  using Op = IndexPredicate::Op;
  const auto* entries = std::get_if<BTreeEntries>(&index.entries);
  if (!entries) return not_applicable;
  const IndexKey first = IndexKey::from_value(p.values.at(0));
  std::optional<Bound> lo, hi;
  bool lower = p.op == Op::Between || p.op == Op::Gt || p.op == Op::Ge;
  auto take = [&](const IndexKey& probe, bool is_lower, bool inclusive, std::optional<Bound>& slot) -> FastPath<bool> {
    auto b = range_bound(probe, d, is_lower, inclusive);
    if (!b.applicable()) return not_applicable;
    if (!b.value()) return false;  // empty range
    slot = std::move(*b.value());
    return true;
  };
  FastPath<bool> ok = take(first, lower, p.op != Op::Gt && p.op != Op::Lt, lower ? lo : hi);
  if (ok.ok() && ok.value() && p.op == Op::Between) {
    ok = take(IndexKey::from_value(p.values.at(1)), false, true, hi);
  }
  if (!ok.applicable()) return not_applicable;
  if (!ok.value()) return RowIds{};
  if (lo && hi && region(lo->key.kind()) != region(hi->key.kind())) return RowIds{};
  return walk_range(*entries, (lo ? lo : hi)->key.kind(), lo, hi);
}

FastPath<RowIds> answer_equalities(const IndexData& index, Domain d, const std::vector<data::Value>& values) {
  RowIds out;
  for (const data::Value& v : values) {
    auto key = equality_key(IndexKey::from_value(v), d);
    if (!key.applicable()) return not_applicable;
    if (!key.value()) continue;
    if (const RowIds* ids = index_btree_lookup(index, *key.value())) out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

}  // namespace

RowIds index_probe_composite(const HashEntries& entries, const std::vector<IndexKey>& prefix) {
  RowIds out;
  for (const auto& [key, ids] : entries) {
    if (starts_with(key, prefix)) out.insert(out.end(), ids.begin(), ids.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

RowIds index_btree_prefix_scan(const BTreeEntries& entries, const std::vector<IndexKey>& prefix,
                               const std::optional<std::pair<IndexKey, IndexKey>>& range) {
  RowIds out;
  for (const auto& [key, ids] : entries) {
    if (!starts_with(key, prefix)) continue;
    if (range) {
      const auto& parts = key.as_composite().parts;
      if (parts.size() <= prefix.size() || !within(parts[prefix.size()], range->first, range->second)) continue;
    }
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

RowIds index_candidates_for_key(const IndexData& index, const std::vector<IndexKey>& parts) {
  if (const auto* tree = std::get_if<BTreeEntries>(&index.entries)) return index_btree_prefix_scan(*tree, parts, {});
  return index_probe_composite(std::get<HashEntries>(index.entries), parts);
}

FastPath<RowIds> index_lookup_composite(IndexManager& manager, const std::vector<std::string>& columns,
                                        const RowValues& equalities) {
  if (columns.size() < 2) return not_applicable;
  for (const std::string& c : columns) {
    if (!equalities.contains(c)) return not_applicable;
  }
  auto def = find_composite(manager, columns);
  if (!def.ok()) return std::move(def).error();
  if (!*def) return not_applicable;
  std::optional<IndexKey> key = build_index_key(columns, equalities);
  if (!key) return invalid_input("incomplete composite key");
  auto index = ensure_index_loaded(manager, (*def)->name);
  if (!index.ok()) return std::move(index).error();
  if (const RowIds* ids = index_btree_lookup(**index, *key)) return *ids;
  // Stored parts may hold the same numbers in another numeric kind.
  return index_candidates_for_key(**index, key->as_composite().parts);
}

FastPath<RowIds> index_prefix_lookup(IndexManager& manager, const std::vector<std::string>& columns,
                                     const RowValues& equalities, const std::optional<IndexPrefixRange>& range) {
  auto def = find_composite(manager, columns);
  if (!def.ok()) return std::move(def).error();
  if (!*def) return not_applicable;
  std::vector<IndexKey> prefix;
  for (const std::string& c : columns) {
    auto it = equalities.find(c);
    if (it == equalities.end()) break;
    prefix.push_back(IndexKey::from_value(it->second));
  }
  if (prefix.empty() || prefix.size() == columns.size()) return not_applicable;
  std::optional<std::pair<IndexKey, IndexKey>> bounds;
  if (range && range->column == columns[prefix.size()]) {
    bounds.emplace(IndexKey::from_value(range->low), IndexKey::from_value(range->high));
  }
  auto index = ensure_index_loaded(manager, (*def)->name);
  if (!index.ok()) return std::move(index).error();
  if (const auto* tree = std::get_if<BTreeEntries>(&(*index)->entries)) {
    return index_btree_prefix_scan(*tree, prefix, bounds);
  }
  if (bounds) return not_applicable;
  return index_probe_composite(std::get<HashEntries>((*index)->entries), prefix);
}

FastPath<RowIds> index_range_lookup(IndexManager& manager, const std::string& column,
                                    const IndexPredicate& predicate) {
  using Op = IndexPredicate::Op;
  auto listed = manager.column_indexes.find(column);
  if (listed == manager.column_indexes.end()) return not_applicable;
  const bool equality = predicate.op == Op::Eq || predicate.op == Op::In;
  const IndexDef* chosen = nullptr;
  const IndexDef* first_any = nullptr;
  for (const std::string& name : listed->second) {
    const IndexDef* def = find_index(manager, name);
    if (!def || def->is_composite()) continue;
    if (!first_any) first_any = def;
    if ((def->kind == IndexKind::Hash) == equality) {
      chosen = def;
      break;
    }
  }
  if (!chosen && equality) chosen = first_any;
  if (!chosen) return not_applicable;
  const size_t want = predicate.op == Op::Between ? 2 : (predicate.op == Op::In ? 0 : 1);
  if (predicate.op != Op::In && predicate.values.size() != want) {
    return invalid_input("index predicate needs {} value(s), got {}", want, predicate.values.size());
  }
  auto index = ensure_index_loaded(manager, chosen->name);
  if (!index.ok()) return std::move(index).error();
  const Domain d = domain_of(chosen->data_type);
  if (equality) return answer_equalities(**index, d, predicate.values);
  return answer_range(**index, d, predicate);
}

}  // namespace zarn::storage
