// Ordering, matching and building of secondary-index keys (data/index_key.h
// holds the key itself, its record form and its hash).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/index_key.h"
#include "data/value.h"

namespace zarn::storage {

using data::IndexKey;

// The values of one row by column name.
using RowValues = std::unordered_map<std::string, data::Value>;

// The total order of ordered indexes: Null < Bool < integers (Int and UInt in
// one numeric order, so Int 5 and UInt 5 are equivalent) < Float < String <
// Bytes < Composite. Floats compare numerically (-0.0 equivalent to 0.0); NaN
// sorts after every other float and is equivalent to any NaN, so the order
// stays a strict weak order that ordered maps can rely on. Never allocates.
std::weak_ordering index_key_cmp(const IndexKey& a, const IndexKey& b);

// Exact equality of hash indexes and exact lookups (same kind, same payload,
// floats by bit pattern); agrees with IndexKey::hash.
inline bool index_key_eq(const IndexKey& a, const IndexKey& b) { return a == b; }

// Part equality of composite prefix scans: like index_key_eq, except that
// Int, UInt and Float parts holding the same number match (NaN matches
// nothing). Symmetric; never allocates.
bool index_key_loose_eq(const IndexKey& stored, const IndexKey& probe);

// The key of `values` for an index over `columns`: the converted value of the
// one column, or a format-1 Composite with one part per column. None when a
// column has no entry (a Null entry is present and gives a Null part).
std::optional<IndexKey> build_index_key(const std::vector<std::string>& columns, const RowValues& values);

// Comparator of ordered indexes.
struct IndexKeyLess {
  bool operator()(const IndexKey& a, const IndexKey& b) const { return index_key_cmp(a, b) < 0; }
};

}  // namespace zarn::storage
