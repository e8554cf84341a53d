#include "storage/index/index_lookups.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/index/index_domains.h"

namespace zarn::storage {

namespace {

using Kind = IndexKey::Kind;
using Int128 = __int128;

constexpr double kTwo64 = 18446744073709551616.0;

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
  if (is_number_key(part.kind()) && is_number_key(bound.kind())) {
    c = numeric_cmp(part, bound);
  } else if (key_region(part.kind()) == key_region(bound.kind())) {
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

// ---- single-column ranges in the column's own type ----

struct Bound {
  IndexKey key;
  bool inclusive = true;
};

// A range bound in the column's domain, made inclusive for numbers. Not
// applicable: another kind of value; none: the range holds nothing.
FastPath<std::optional<Bound>> range_bound(const IndexKey& probe, KeyDomain d, bool lower, bool inclusive) {
  using Opt = std::optional<Bound>;
  if (probe.kind() == Kind::Null) return Opt();  // a comparison with Null holds for no row
  if (is_number_key(probe.kind()) && is_integer_domain(d)) {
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
    auto [lo, hi] = integer_domain_limits(d);
    if (lower ? v > hi : v < lo) return Opt();
    return Opt(Bound{integer_domain_key(std::clamp(v, lo, hi), d), true});
  }
  if (is_number_key(probe.kind()) && d == KeyDomain::Float) {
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
  if (d != KeyDomain::Other && key_region(probe.kind()) != key_domain_kind(d)) return not_applicable;
  return Opt(Bound{probe, inclusive});
}

// The least key of a region of the order (NaN floats sort after +inf and are
// left out of every range).
IndexKey region_start(Kind k) {
  switch (key_region(k)) {
    case Kind::Bool: return IndexKey::boolean(false);
    case Kind::Int: return IndexKey::integer(std::numeric_limits<int64_t>::min());
    case Kind::Float: return IndexKey::floating(-INFINITY);
    case Kind::String: return IndexKey::string("");
    case Kind::Bytes: return IndexKey::bytes({});
    case Kind::Composite: return IndexKey::composite(0, {});
    default: return IndexKey::null();
  }
}

// A range in the index's key order: the keys of one region between the
// bounds.
struct KeyRange {
  Kind kind = Kind::Null;
  std::optional<Bound> lo, hi;
};

// Hands the row ids of each key of the range, in key order, to
// take(ids), which answers false to stop; answers the key it stopped at
// (the last one taken), or none when it went through the range.
template <class Take>
std::optional<IndexKey> walk_range(const BTreeEntries& entries, const KeyRange& r, Take take) {
  auto it = !r.lo ? entries.lower_bound(region_start(r.kind))
                  : (r.lo->inclusive ? entries.lower_bound(r.lo->key) : entries.upper_bound(r.lo->key));
  std::optional<Bound> end = r.hi;
  if (!end && key_region(r.kind) == Kind::Float) end = Bound{IndexKey::floating(INFINITY), true};
  for (; it != entries.end(); ++it) {
    if (key_region(it->first.kind()) != key_region(r.kind)) break;
    if (end) {
      auto c = index_key_cmp(it->first, end->key);
      if (c > 0 || (c == 0 && !end->inclusive)) break;
    }
    if (!take(it->second)) return it->first;
  }
  return std::nullopt;
}

// The range of a predicate other than Eq and In in the domain. Not
// applicable: a bound of another kind of value; none: the range holds
// nothing.
FastPath<std::optional<KeyRange>> key_range(KeyDomain d, const IndexPredicate& p) {
  using Op = IndexPredicate::Op;
  const IndexKey first = IndexKey::from_value(p.values[0]);
  KeyRange r;
  bool lower = p.op == Op::Between || p.op == Op::Gt || p.op == Op::Ge;
  auto take = [&](const IndexKey& probe, bool is_lower, bool inclusive, std::optional<Bound>& slot) -> FastPath<bool> {
    auto b = range_bound(probe, d, is_lower, inclusive);
    if (!b.applicable()) return not_applicable;
    if (!b.value()) return false;  // empty range
    slot = std::move(*b.value());
    return true;
  };
  FastPath<bool> ok = take(first, lower, p.op != Op::Gt && p.op != Op::Lt, lower ? r.lo : r.hi);
  if (ok.ok() && ok.value() && p.op == Op::Between) {
    ok = take(IndexKey::from_value(p.values[1]), false, true, r.hi);
  }
  if (!ok.applicable()) return not_applicable;
  if (!ok.value()) return std::optional<KeyRange>();
  if (r.lo && r.hi && key_region(r.lo->key.kind()) != key_region(r.hi->key.kind())) return std::optional<KeyRange>();
  r.kind = (r.lo ? r.lo : r.hi)->key.kind();
  return std::optional<KeyRange>(std::move(r));
}

FastPath<RowIds> answer_range(const IndexData& index, KeyDomain d, const IndexPredicate& p) {
  const auto* entries = std::get_if<BTreeEntries>(&index.entries);
  if (!entries) return not_applicable;
  FastPath<std::optional<KeyRange>> range = key_range(d, p);
  if (!range.ok()) return std::move(range).without_value<RowIds>();
  RowIds out;
  if (!range.value()) return out;
  walk_range(*entries, *range.value(), [&](const RowIds& ids) {
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
  });
  return out;
}

FastPath<RowIds> answer_equalities(const IndexData& index, KeyDomain d, const std::vector<data::Value>& values) {
  RowIds out;
  for (const data::Value& v : values) {
    auto key = domain_equality_key(IndexKey::from_value(v), d);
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
  std::optional<IndexKey> key = index_row_key(columns, (*def)->data_type, equalities);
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

namespace {

// Keys of a numeric range counted one by one before the rest is estimated
// from their spread: a selective range is counted exactly, a wide one costs
// no more than this.
constexpr uint64_t kCountedRangeKeys = 4096;

// The single-column index a lookup of the predicate reads: ranges need an
// ordered index; Eq and In prefer a hash index. Null when none fits.
const IndexDef* index_for_predicate(const IndexManager& manager, const std::string& column,
                                    const IndexPredicate& predicate) {
  using Op = IndexPredicate::Op;
  auto listed = manager.column_indexes.find(column);
  if (listed == manager.column_indexes.end()) return nullptr;
  const bool equality = predicate.op == Op::Eq || predicate.op == Op::In;
  const IndexDef* first_any = nullptr;
  for (const std::string& name : listed->second) {
    const IndexDef* def = find_index(manager, name);
    if (!def || def->is_composite()) continue;
    if (!first_any) first_any = def;
    if ((def->kind == IndexKind::Hash) == equality) return def;
  }
  return equality ? first_any : nullptr;
}

double key_number(const IndexKey& key) {
  return key.kind() == Kind::Float ? key.as_float() : static_cast<double>(integer_of(key));
}

// The greatest key of the range (which holds a key), found by search.
IndexKey last_key_of(const BTreeEntries& entries, const KeyRange& r) {
  auto end = entries.end();
  if (r.hi) end = r.hi->inclusive ? entries.upper_bound(r.hi->key) : entries.lower_bound(r.hi->key);
  else if (key_region(r.kind) == Kind::Float) end = entries.upper_bound(IndexKey::floating(INFINITY));
  auto last = std::prev(end);
  while (last != entries.begin() && key_region(last->first.kind()) != key_region(r.kind)) --last;
  return last->first;
}

}  // namespace

FastPath<RowIds> index_range_lookup(IndexManager& manager, const std::string& column,
                                    const IndexPredicate& predicate) {
  using Op = IndexPredicate::Op;
  const IndexDef* chosen = index_for_predicate(manager, column, predicate);
  if (!chosen) return not_applicable;
  const size_t want = predicate.op == Op::Between ? 2 : (predicate.op == Op::In ? 0 : 1);
  if (predicate.op != Op::In && predicate.values.size() != want) {
    return invalid_input("index predicate needs {} value(s), got {}", want, predicate.values.size());
  }
  auto index = ensure_index_loaded(manager, chosen->name);
  if (!index.ok()) return std::move(index).error();
  const KeyDomain d = key_domain_of(chosen->data_type);
  if (predicate.op == Op::Eq || predicate.op == Op::In) return answer_equalities(**index, d, predicate.values);
  return answer_range(**index, d, predicate);
}

FastPath<RangeEstimate> index_range_estimate(IndexManager& manager, const std::string& column,
                                             const IndexPredicate& predicate, uint64_t limit) {
  using Op = IndexPredicate::Op;
  if (predicate.op == Op::Eq || predicate.op == Op::In) return not_applicable;
  if (predicate.values.size() != (predicate.op == Op::Between ? 2u : 1u)) return not_applicable;
  const IndexDef* chosen = index_for_predicate(manager, column, predicate);
  if (!chosen) return not_applicable;
  auto index = ensure_index_loaded(manager, chosen->name);
  if (!index.ok()) return std::move(index).error();
  const auto* entries = std::get_if<BTreeEntries>(&(*index)->entries);
  const uint64_t indexed = (*index)->entry_count;
  if (!entries || indexed == 0) return not_applicable;
  FastPath<std::optional<KeyRange>> range = key_range(key_domain_of(chosen->data_type), predicate);
  if (!range.ok()) return std::move(range).without_value<RangeEstimate>();
  if (!range.value()) return RangeEstimate{0, indexed};
  const KeyRange& r = *range.value();
  const bool numeric = is_number_key(r.kind);
  // A range of half the rows is never the selective one.
  const uint64_t cap = std::min(limit, indexed / 2);
  uint64_t ids = 0, keys = 0;
  std::optional<IndexKey> stop = walk_range(*entries, r, [&](const RowIds& at) {
    ids += at.size();
    ++keys;
    return numeric ? keys < kCountedRangeKeys : ids <= cap;
  });
  if (!stop || !numeric) return RangeEstimate{ids, indexed};
  // Numbers: the ids per unit of key the counted part holds, over the width
  // of the whole range.
  auto start = !r.lo ? entries->lower_bound(region_start(r.kind))
                     : (r.lo->inclusive ? entries->lower_bound(r.lo->key) : entries->upper_bound(r.lo->key));
  const double low = key_number(start->first);
  const double counted = key_number(*stop) - low;
  const double whole = key_number(last_key_of(*entries, r)) - low;
  if (!(counted > 0) || !std::isfinite(whole)) return RangeEstimate{indexed, indexed};
  const double estimate = static_cast<double>(ids) * whole / counted;
  const double rows = std::clamp(estimate, static_cast<double>(ids), static_cast<double>(indexed));
  return RangeEstimate{static_cast<uint64_t>(rows), indexed};
}

}  // namespace zarn::storage
