// The secondary indexes of a table kept in step with UPDATE and DELETE: the
// indexed values of the changed rows are read before the change (their old
// keys) and, for updated rows, again after it (their new keys), so that a
// lookup never names a deleted row or a value a row no longer holds. A table
// without indexes costs one cache lookup.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/api/index_reads.h"
#include "storage/api/row_writes.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

class IndexUpkeep {
 public:
  // Whether recording `cells` can move an index key: some cell is of a
  // column an index names. When not, the write needs no upkeep, no stale
  // mark, and the cached index manager stays current
  // (keep_index_manager_through_write).
  static bool changes_keys(const std::filesystem::path& table_path, std::span<const storage::CellUpdate> cells);

  // Reads the old indexed values of the live rows among `ids`; `deleting`
  // says the rows go away rather than change.
  static Result<IndexUpkeep> before(storage::TableStorage& table, const std::filesystem::path& table_path,
                                    std::span<const uint64_t> ids, bool deleting);

  // For an update about to record `cells`: refuses new keys a unique index
  // already holds for another row (nothing changed yet).
  Status check_unique(std::span<const storage::CellUpdate> cells) const;

  // After the change: reads the new values of updated rows and moves their
  // keys; deleted rows' keys are removed. An index that cannot follow is
  // marked stale; the change stands. Answers the first upkeep failure.
  Status after(storage::TableStorage& table);

 private:
  std::filesystem::path path_;
  std::vector<std::string> columns_;
  std::vector<storage::ChangedRow> rows_;
  bool deleting_ = false;
};

}  // namespace zarn::query
