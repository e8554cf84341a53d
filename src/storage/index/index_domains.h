// The key space of an indexed column's type, so that keys are filed and
// probed in the column's own kind: an Int64 column asked for 3.0 or for the
// unsigned 3 probes the key Int 3, and nothing for 2.5.
#pragma once

#include <compare>
#include <optional>
#include <utility>

#include "common/result.h"
#include "storage/index/index_keys.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

enum class KeyDomain : uint8_t { Other, Bool, Signed, Unsigned, Float, String, Bytes };

KeyDomain key_domain_of(DataType type);
// The key kind of the domain's values (Int for both integer domains; Null
// for Other).
IndexKey::Kind key_domain_kind(KeyDomain d);
bool is_integer_domain(KeyDomain d);
// Least and greatest value of an integer domain.
std::pair<__int128, __int128> integer_domain_limits(KeyDomain d);
IndexKey integer_domain_key(__int128 v, KeyDomain d);

bool is_number_key(IndexKey::Kind k);
// Int and UInt share one region of the key order.
IndexKey::Kind key_region(IndexKey::Kind k);
__int128 integer_of(const IndexKey& k);
// Exact comparison of an integer with a double; NaN is unordered.
std::partial_ordering cmp_integer_double(__int128 v, double d);

// The key that equals `probe` in the domain. Not applicable: the probe is of
// another kind of value than the column (text against numbers); none: no
// value of the column equals it (2.5 or NaN on an integer column).
FastPath<std::optional<IndexKey>> domain_equality_key(const IndexKey& probe, KeyDomain d);

// The key a value of a column of `type` is filed under: a number that holds
// exactly a value of the column's kind is filed in that kind; anything else
// as given.
IndexKey column_key(const IndexKey& key, DataType type);

// One form for every number of a composite key part, whose column type the
// index does not record: whole numbers as Int (UInt above the Int range),
// other floats as given. Equal numbers then make equal keys.
IndexKey canonical_number(const IndexKey& key);

// The key of a row or probe for the index: one-column keys in the column's
// kind, composite parts in canonical form.
std::optional<IndexKey> index_row_key(const std::vector<std::string>& columns, DataType first_type,
                                      const RowValues& values);

}  // namespace zarn::storage
