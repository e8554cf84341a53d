// The secondary indexes of one table: their definitions, the contents loaded
// so far, and the operations that create, drop, find, load and rebuild them.
// A manager holds no lock: its users hold the mutex of its cache entry
// (index_cache.h) for as long as they use it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "storage/file/log/row_log_append.h"
#include "storage/index/index_data.h"

namespace zarn::storage {

// Calls `visit` with the id and the values of every live row of a table; a
// column the table does not have is absent from the values. A failure of
// `visit` ends the walk with that failure.
using IndexRowVisitor = std::function<Status(uint64_t row_id, const RowValues& values)>;
using TableRowReader =
    std::function<Status(const std::vector<std::string>& columns, const IndexRowVisitor& visit)>;

// The table's open-write mark on disk (index_stale_marker.h).
class IndexWriteMark;

struct IndexManager {
  // An empty manager (nothing is read or created on disk). The table name
  // becomes part of file names, so it must pass the path-name check.
  static Result<IndexManager> make_new(std::string table, const std::filesystem::path& database_dir);

  std::string table;  // the table file's stem
  std::filesystem::path database_dir;
  std::filesystem::path index_dir;  // database_dir / "indexes"
  std::unordered_map<std::string, IndexDef> defs;
  std::unordered_map<std::string, IndexData> loaded;  // filled lazily
  // For each column, the indexes whose columns hold it, in the order added.
  std::unordered_map<std::string, std::vector<std::string>> column_indexes;
  bool in_memory = false;  // nothing is read from or written to disk
  bool dirty = false;      // `defs` changed since the catalog was written
  // Where rebuilds read the table's rows; empty when none is available.
  TableRowReader row_reader;
  // A write of this process is between its begin and its finish, or one
  // stopped in between: the contents may lag the rows. Inside a write, saves
  // append the changed keys to the index logs.
  bool write_open = false;
  std::shared_ptr<IndexWriteMark> write_mark;  // opened on first use
  // The table's counter and its file's status when both marks were last
  // seen clear (indexes_behind): while both stand, no write can have set a
  // mark and left the rows past the contents, since a write changes the
  // table file before its counter moves.
  struct TableState {
    uint64_t epoch = 0;
    LogStamp file;  // the table file's identity, size and time
    bool operator==(const TableState&) const = default;
  };
  std::optional<TableState> marks_clear_at;

  std::filesystem::path table_path() const;
};

Status create_index(IndexManager& manager, const std::string& name, const std::vector<std::string>& columns,
                    IndexKind kind, bool unique, DataType data_type);
Status drop_index(IndexManager& manager, const std::string& name);
std::vector<const IndexDef*> list_table_indexes(const IndexManager& manager);
const IndexDef* find_index(const IndexManager& manager, const std::string& name);

// The index's contents, read from its file on first use. A file that cannot
// be decoded is an invalid-data error (the index stays unloaded); a missing
// file means the contents were lost or marked stale, so the index is rebuilt
// from the table's rows. The pointer is valid while the manager's mutex is
// held and the index is not dropped.
Result<IndexData*> ensure_index_loaded(IndexManager& manager, const std::string& name);

// Refills the index from every row of the table (through `row_reader`) and
// marks it dirty. A unique index over rows that share a key fails with the
// duplicate-key error and keeps its previous contents.
Status rebuild_index(IndexManager& manager, const std::string& name);

// Forgets the index's contents and deletes its file, so that its next use
// rebuilds it from the table. Used when a change could not be applied to the
// index: a stale index is rebuilt, never left missing keys.
Status mark_index_stale(IndexManager& manager, const std::string& name);

// Whether a single-column index covers the column (composite indexes do not
// count); with `for_range`, only an ordered index counts.
bool has_index_on_column(const IndexManager& manager, const std::string& column);
bool has_usable_index_on_column(const IndexManager& manager, const std::string& column, bool for_range);

// The duplicate-key error of a unique index, naming its first column.
Error duplicate_key_error(const IndexData& index);

}  // namespace zarn::storage
