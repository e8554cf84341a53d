// The texts of string columns of the live rows stored in a table file, read
// from the mapped row groups without building Arrow arrays: the full-text
// back-fill's read of the rows the file holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_data.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

struct StoredTexts {
  // The live rows in file order (deletion vectors honoured), as the general
  // read gives the stored rows.
  std::vector<uint64_t> ids;
  // Per requested column, one text per id; a NULL cell, and a row of a group
  // written before the column existed, give the empty text. The views point
  // into `owners`.
  std::vector<std::vector<std::string_view>> texts;
  std::vector<ColumnData> owners;
};

// The named columns' texts of every live stored row. Pending cell updates
// and soft deletes are not applied, and rows held in memory or in the
// pending-row log are not included: the caller merges them. Row groups are
// decoded side by side. Not applicable when the file has no version-4
// footer, or when a name is not a column of the file's schema stored as text
// (plain or dictionary). Errors: not connected "File not open for mmap
// read"; the row-group, decoder and offset errors of the mapped column read.
FastPath<StoredTexts> mmap_read_texts(OnDemandStorage& t, std::span<const std::string> names);

}  // namespace zarn::storage
