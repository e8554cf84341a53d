// Answers about a table's columns, kept in the table's derived state (one
// set per stamp of the table, see table_state.h) by column name. Each kind
// holds at most 128 answers per table; a new column beyond that first
// removes one arbitrary answer.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/table/table_state.h"

namespace zarn::storage {

enum class ColumnAnswer : uint8_t {
  // Whether a column holds a NULL (TableStorage::column_has_nulls_cached).
  HasNulls,
  // The direct column reads sampled the column and found too many distinct
  // strings for dictionary output.
  TooManyStrings,
  // Whether a plain text column lies in ascending byte order through the
  // table file (the NOT LIKE counts of a prefix).
  SortedText,
  // Whether a float column holds a NaN among the live rows of the table
  // file, as a top-k walk over every row found it (a descending top-k then
  // passes over row groups by their zone maps, which do not show NaN).
  FloatNaN,
};

class ColumnAnswers {
 public:
  static constexpr size_t kCapacity = 128;

  std::optional<bool> lookup(ColumnAnswer kind, std::string_view column) const;
  void store(ColumnAnswer kind, std::string_view column, bool value);
  size_t size(ColumnAnswer kind) const;

 private:
  mutable std::mutex lock_;
  std::array<std::unordered_map<std::string, bool>, 4> answers_;
};

}  // namespace zarn::storage
