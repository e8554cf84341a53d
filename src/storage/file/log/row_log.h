// The pending-row log: rows stored by the fast write paths wait in
// "<table>.delta", one appended record per batch, until they are folded into
// the table file. "<table>.delta.meta" holds the log's largest `_id`, so an
// open restores the id counter without reading the log.
//
// Record layout (little-endian): u64 row count K, K u64 ids, then four
// column groups in the order integer (i64), float (f64), string (u32 length
// and bytes per row), boolean (u8); each group is a u32 column count and per
// column a u16 name length, the name and K values. No null information.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// The log of a table: its extension extended by ".delta" (t.zarn ->
// t.zarn.delta; a path without an extension gets "..delta").
std::string delta_file_path(const std::string& table_path);
// The companion of a side file: its extension extended by ".meta".
std::string meta_path(const std::string& side_path);

bool has_delta_file(const std::string& table_path);
bool has_wal_file(const std::string& table_path);

// The columns of one record, by group; every vector holds one value per id.
struct PendingColumns {
  std::map<std::string, std::vector<int64_t>> ints;
  std::map<std::string, std::vector<double>> floats;
  std::map<std::string, std::vector<std::string>> strings;
  std::map<std::string, std::vector<uint8_t>> bools;
};

// Which record group a storage type code uses, if any (binary, blob and
// vector columns have none).
enum class PendingGroup : uint8_t { Int, Float, String, Bool };
std::optional<PendingGroup> pending_group_of(StorageTypeCode code);

// The log as an append found and left it: `before` is none when there was
// no log. Taken from the descriptor written through when the table's object
// held one (it is the log at the path while the object is current under the
// table's exclusive lock), else the first by path.
struct AppendedLogStats {
  std::optional<struct stat> before;
  std::optional<struct stat> after;  // none when it could not be had
};

struct DeltaFile {
  // Appends one record under the `delta_file` lock; no ids writes nothing.
  // A failed write cuts the log back to where the record began, so the log
  // never ends in a torn record that would hide later records. Under
  // durability "max" the log is fully synced; otherwise needs_sync bit 1 is
  // set. The companion is rewritten with this record's largest id. With
  // `stats`, a successful append of ids reports the log before and after.
  static Status append(OnDemandStorage& t, std::span<const uint64_t> ids, const PendingColumns& columns,
                       AppendedLogStats* stats = nullptr);
};

// Record start offsets with their row counts, the offset after the last
// complete record (the valid end) and the smallest id. Cached per path by
// size and mtime.
struct DeltaRecordIndex {
  std::vector<std::pair<uint64_t, uint64_t>> records;
  uint64_t valid_end = 0;
  // The smallest id over the complete records, found by the same walk.
  std::optional<uint64_t> least_id;
};
Result<DeltaRecordIndex> delta_file_record_index(const std::string& log_path);

// Rows waiting in the table's complete records (0 without a log). Cached per
// path, and a grown log is counted on from the end of the last record the
// last count took (a record then mid-append is counted once it is whole).
uint64_t delta_file_row_count(const std::string& table_path);
// As delta_file_row_count, with the error of a log that exists but cannot
// be read (a count of 0 there would take a save down a road that drops the
// log's rows and their pending deletes).
Result<uint64_t> delta_file_row_count_checked(const std::string& table_path);

// Every row of the log's complete records: the ids and one column per name,
// created by the kind of the group the name first appears in (later values
// of another group are skipped). Every column holds one value per id: rows
// of records that do not carry the column (written before it existed, or
// skipped values) hold a default value and are flagged in `absent`, which
// such rows read as NULL. None when there is no log or no complete record.
struct PendingRows {
  std::vector<uint64_t> ids;
  std::map<std::string, ColumnData> columns;
  // Per column with such rows, one byte per id: 1 = the record lacked it.
  std::map<std::string, std::vector<uint8_t>> absent;

  bool is_absent(const std::string& column, uint64_t row) const {
    auto it = absent.find(column);
    return it != absent.end() && row < it->second.size() && it->second[row];
  }
};
Result<std::optional<PendingRows>> load_delta_file(const std::string& table_path);

// As load_delta_file for the rows of the ids alone (in the order asked, an
// id asked twice given twice, ids the log lacks left out), every column of
// the whole log among the columns: the rows are read where they lie,
// through an index of the places of the log's rows kept per path under the
// log's stamp and carried on over the records appended since. None when
// there is no log or none of the ids is in it.
Result<std::optional<PendingRows>> load_delta_rows(const std::string& table_path, std::span<const uint64_t> ids);

// The columns load_delta_file would give, each by the group whose kind it
// takes, from the same index; none when there is no log or no row in it.
Result<std::optional<std::map<std::string, PendingGroup>>> delta_file_columns(const std::string& table_path);

// Calls `fn` with the ids and columns of each complete record, in log
// order; its first error ends the walk and is returned. A name that appears
// in two groups of one record keeps its first group. No log, no call.
using DeltaRecordVisitor = std::function<Status(std::vector<uint64_t>& ids, PendingColumns& columns)>;
Status for_each_delta_record(const std::string& table_path, const DeltaRecordVisitor& fn);

// Keeps the rows of one record for which `keep(id)` holds, in all columns.
void retain_rows(std::vector<uint64_t>& ids, PendingColumns& columns, const std::function<bool(uint64_t)>& keep);

// Rewrites the table's log without the rows whose ids `drop` names (through
// a temporary file and a rename, synced), or removes it when no row remains.
// The companion is rewritten with the largest id kept. A damaged tail is
// left out. Nothing changes when no row is dropped. Only for a log no object
// holds open for appending (an append would land in the replaced file).
Status drop_delta_rows(const std::string& table_path, const std::function<bool(uint64_t)>& drop);

// Removes the table's log and its companion (failures ignored) and forgets
// the path in every process-wide cache of the log.
void remove_delta_files(const std::string& table_path);
// The same after the log was folded into the file: the object's append
// handle is closed first, so that no later append lands in a removed file.
void retire_pending_log(OnDemandStorage& t);

// The ids of each complete record, in record order.
Result<std::vector<std::vector<uint64_t>>> delta_file_record_ids(const std::string& log_path,
                                                                 const DeltaRecordIndex& index);

// The largest id over the log's complete records (0 when there are none).
Result<uint64_t> delta_file_max_id(const std::string& log_path);
// The companion's value; a missing or wrongly sized companion is rebuilt
// from the log.
Result<uint64_t> delta_meta_max_id(const std::string& log_path);
Status write_delta_meta(const std::string& log_path, uint64_t max_id);

// The log's largest id as an open needs it: the companion's value, raised to
// the largest id of the last complete record. A crash between a record and
// its companion leaves the companion behind the log, and ids handed out
// from it would repeat logged ones.
Result<uint64_t> delta_max_id_at_open(const std::string& log_path);

RwLocked<DeltaStore>::ReadGuard delta_store_read(const OnDemandStorage& t);

}  // namespace zarn::storage
