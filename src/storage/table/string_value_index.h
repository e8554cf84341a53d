// The per-column index of a table's string values: each distinct value to
// the `_id` of the first live, non-null row holding it, built once per
// column and kept in the table storage's read cache until the caches are
// cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace zarn::storage {

class TableStorage;

struct StringValueIndex {
  std::unordered_map<std::string, uint64_t> first_ids;
};

// The column's index, from the cache or built and cached. Not applicable
// while pending cell updates or rows of the pending-row log exist, and for
// columns that are missing or not string columns. A failed read of the
// column or its ids is an error and nothing is cached.
FastPath<std::shared_ptr<const StringValueIndex>> string_value_index(TableStorage& storage, std::string_view column);

}  // namespace zarn::storage
