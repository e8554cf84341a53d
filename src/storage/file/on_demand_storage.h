// OnDemandStorage: the object over one open table file. It holds the file and
// its map, cached header and footer, the schema, the rows not yet written to
// row groups, the `_id` counter, the write-ahead-log writer, the pending cell
// updates and the read caches. Several threads use one object at once, so
// every part sits behind its own lock. The fields are private: callers take
// the views and counters below, which hold a field's lock only for the view's
// span and keep the memory order each counter is used with.
//
// Lock order. A thread takes the locks of a table only in this order, and
// never takes one while it holds a later one:
//   1. the table's cross-process lock (`lock_table_file`; exclusive for
//      every write);
//   2. the path's in-process write lock (`table_write_lock`; exclusive for
//      every write, so writers of one object never run at once);
//   3. the path's file mutex (`table_file_mutex`), while the file is
//      rewritten or appended to;
//   4. the object's own fields, in this order: `file_`, `aux_file_`,
//      `delta_file_`, `mmap_`, then the rows: `schema_`, `ids_`,
//      `columns_`, `null_bitmaps_`, `deleted_`, `id_to_row_` (taken through
//      the row views below); then `column_locations_`, `header_`, `footer_`,
//      `delta_store_`, `wal_writer_`, `wal_pending_`, `page_cache_`,
//      `decoded_cache_` (each taken through its `read_…`/`edit_…` view); the
//      scratch buffers' mutexes last;
//   5. the locks of the TableStorage wrapping the object
//      (storage/table/table_storage.h).
// Readers take no table lock of 1 to 3. Saves that move rows between memory,
// the pending-row log and the row groups take no lock for readers either:
// they bracket the move in `row_moves`, and a reader that puts those places
// together reads again when a move overlapped it (storage/file/row_moves.h). A function that needs a lower-ranked
// field while it holds a higher one drops the higher first, or takes both
// from the start. Debug and TSan builds check the order of 4 and 5 at every
// acquisition (common/tasks/rw_locked.h).
//
// Invariants of the rows held in memory, true whenever no write lock of
// them is held:
//   - `ids_` lists the ids of the rows in memory, each once, in row order;
//     every id is below `next_id`;
//   - `schema_.columns` and `columns_` name the same columns in the same
//     order; every column holds `ids_.size()` rows (vector columns whose
//     dimension is not known yet may hold fewer);
//   - `null_bitmaps_[c]` and `deleted_` have a bit per row; bits past their
//     end read as clear (not null, live);
//   - `id_to_row_`, when present, maps every id of `ids_` to its row and
//     nothing else; a writer that cannot keep it so resets it to none.
// A writer changes them under the table's write lock (2) through one
// `write_rows` view, which takes the write locks of every field it changes
// at once (and of every row field besides the schema when it changes
// `ids_`), so a reader that takes its read locks in the order above — a
// `read_rows` view does — sees them agree.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tasks/rw_locked.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/durability/table_wal.h"
#include "storage/file/io/file_access.h"
#include "storage/file/format/header.h"
#include "storage/file/io/open_file.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/column_data.h"
#include "storage/file/row_moves.h"

namespace zarn::storage {

// The durability level of a table: "fast" keeps no write-ahead log, "safe"
// writes and flushes it, "max" also fully syncs it after every append.
enum class Durability : uint8_t { Fast = 0, Safe = 1, Max = 2 };

// Parses "fast", "safe" or "max" without regard to ASCII letter case.
std::optional<Durability> durability_from_name(std::string_view name);

// Bits of OnDemandStorage::needs_sync(): files written without a sync.
namespace sync_bit {
inline constexpr uint8_t kTableFile = 1;     // the table file
inline constexpr uint8_t kPendingRows = 2;   // "<table>.delta"
inline constexpr uint8_t kCellUpdates = 4;   // "<table>.deltastore"
}  // namespace sync_bit


// Four u64 words per column: data offset, unused, null-bitmap offset and
// null-bitmap length, for files whose columns are located without a footer.
using ColumnLocation = std::array<uint64_t, 4>;

// The fields of the rows held in memory, as a set for the row views of
// OnDemandStorage; listed in the lock order.
using RowFields = uint8_t;
namespace row_field {
inline constexpr RowFields kSchema = 1;
inline constexpr RowFields kIds = 2;
inline constexpr RowFields kColumns = 4;
inline constexpr RowFields kNullBitmaps = 8;
inline constexpr RowFields kDeleted = 16;
inline constexpr RowFields kIdToRow = 32;
// What a writer of `ids` holds with it: every field that must agree.
inline constexpr RowFields kRowData = kIds | kColumns | kNullBitmaps | kDeleted | kIdToRow;
inline constexpr RowFields kAll = kSchema | kRowData;
// What a reader of whole rows takes: their cells, ids and deleted flags.
inline constexpr RowFields kWholeRows = kSchema | kIds | kColumns | kNullBitmaps | kDeleted;
}  // namespace row_field

// Maps each id held in memory to its row; none when not kept.
using IdToRow = std::optional<std::unordered_map<uint64_t, uint64_t>>;

// A decoded row group kept by a reader.
struct DecodedCacheEntry {
  uint64_t row_group = 0;
  std::shared_ptr<const DecodedRowGroup> rows;
};

class OnDemandStorage {
 public:
  // Creates the table file anew (an in-memory table creates no file).
  static Result<std::shared_ptr<OnDemandStorage>> create(const std::string& path, const TableSchema& schema,
                                                         Durability durability);
  // Opens an existing table file by path, recovering what a crash left:
  // whatever `durability` is, and only under the table's exclusive lock
  // (held by this thread or free now; otherwise the next open that has it
  // recovers), the write-ahead log is replayed, a torn pending-row record is
  // cut and delete marks of rows never stored are dropped, so that rows,
  // counts and the next id are taken from what the recovery leaves.
  static Result<std::shared_ptr<OnDemandStorage>> open(const std::string& path, Durability durability);
  // Opens over a file the caller already opened; no write-ahead-log writer
  // is kept.
  static Result<std::shared_ptr<OnDemandStorage>> open_from_file(const std::string& path, Durability durability,
                                                                 OpenFile file);
  // open when the path exists, else create with an empty schema.
  static Result<std::shared_ptr<OnDemandStorage>> open_or_create(const std::string& path, Durability durability);

  // Gives each lock its rank in the order above.
  OnDemandStorage();
  ~OnDemandStorage();
  OnDemandStorage(const OnDemandStorage&) = delete;
  OnDemandStorage& operator=(const OnDemandStorage&) = delete;

  // Empties the page cache and the decoded cache (when it was used). Every
  // writer of the file calls it after changing the file.
  void invalidate_read_caches();

  // True when some in-memory column buffer holds rows.
  bool holds_rows_in_memory() const;
  // True when memory holds the whole table outside the pending-row log (no
  // file footer yet, or the file decoded whole): reads take memory's rows
  // instead of the file's.
  bool rows_live_in_memory() const {
    return footer_offset() == 0 || fully_loaded(std::memory_order_acquire);
  }

  // Bytes held by the in-memory rows.
  uint64_t estimate_memory_bytes() const;

  // Stored rows of the header plus rows waiting in the pending-row log.
  uint64_t total_row_count() const;

  bool has_pending_delta_store() const;

  // The rows of every row group, deleted ones included, when some group has
  // a deleted row; none when none has or the file has no footer.
  Result<std::optional<uint64_t>> deleted_rows_summary();

  // ---- the rows held in memory ------------------------------------------
  // Read them through a view: `read_rows` takes the read locks of the fields
  // asked for, in the lock order; `write_rows` takes their write locks, in
  // the same order, all at once, and a view that changes `ids` holds every
  // other field that must agree with it. Readers of one field alone take the
  // cheap single-field views or the named answers below.

  class RowsRead {
   public:
    RowsRead(const RowsRead&) = delete;
    RowsRead& operator=(const RowsRead&) = delete;
    const TableSchema& schema() const { return **schema_; }
    const std::vector<uint64_t>& ids() const { return **ids_; }
    const std::vector<ColumnData>& columns() const { return **columns_; }
    const std::vector<std::vector<uint8_t>>& null_bitmaps() const { return **null_bitmaps_; }
    const std::vector<uint8_t>& deleted() const { return **deleted_; }
    const IdToRow& id_to_row() const { return **id_to_row_; }

   private:
    friend class OnDemandStorage;
    RowsRead(const OnDemandStorage& t, RowFields fields);
    std::optional<RwLocked<TableSchema>::ReadGuard> schema_;
    std::optional<RwLocked<std::vector<uint64_t>>::ReadGuard> ids_;
    std::optional<RwLocked<std::vector<ColumnData>>::ReadGuard> columns_;
    std::optional<RwLocked<std::vector<std::vector<uint8_t>>>::ReadGuard> null_bitmaps_;
    std::optional<RwLocked<std::vector<uint8_t>>::ReadGuard> deleted_;
    std::optional<RwLocked<IdToRow>::ReadGuard> id_to_row_;
  };

  class RowsWrite {
   public:
    RowsWrite(const RowsWrite&) = delete;
    RowsWrite& operator=(const RowsWrite&) = delete;
    // Debug builds check that the sizes of the fields held still agree.
    ~RowsWrite();
    TableSchema& schema() const { return **schema_; }
    std::vector<uint64_t>& ids() const { return **ids_; }
    std::vector<ColumnData>& columns() const { return **columns_; }
    std::vector<std::vector<uint8_t>>& null_bitmaps() const { return **null_bitmaps_; }
    std::vector<uint8_t>& deleted() const { return **deleted_; }
    IdToRow& id_to_row() const { return **id_to_row_; }

   private:
    friend class OnDemandStorage;
    RowsWrite(OnDemandStorage& t, RowFields fields);
    std::optional<RwLocked<TableSchema>::WriteGuard> schema_;
    std::optional<RwLocked<std::vector<uint64_t>>::WriteGuard> ids_;
    std::optional<RwLocked<std::vector<ColumnData>>::WriteGuard> columns_;
    std::optional<RwLocked<std::vector<std::vector<uint8_t>>>::WriteGuard> null_bitmaps_;
    std::optional<RwLocked<std::vector<uint8_t>>::WriteGuard> deleted_;
    std::optional<RwLocked<IdToRow>::WriteGuard> id_to_row_;
  };

  RowsRead read_rows(RowFields fields) const { return RowsRead(*this, fields); }
  RowsWrite write_rows(RowFields fields) { return RowsWrite(*this, fields); }

  // Single-field read views, for readers that need that field alone.
  auto read_schema() const { return schema_.read(); }
  auto read_ids() const { return ids_.read(); }
  auto read_columns() const { return columns_.read(); }
  auto read_null_bitmaps() const { return null_bitmaps_.read(); }
  auto read_deleted() const { return deleted_.read(); }
  auto read_id_to_row() const { return id_to_row_.read(); }

  // Copies, each taken under its field's read lock.
  TableSchema schema_snapshot() const { return schema_.snapshot(); }
  std::vector<uint64_t> row_ids() const { return ids_.snapshot(); }
  std::vector<ColumnData> columns_snapshot() const { return columns_.snapshot(); }
  std::vector<std::vector<uint8_t>> null_bitmaps_snapshot() const { return null_bitmaps_.snapshot(); }
  std::vector<uint8_t> deleted_snapshot() const { return deleted_.snapshot(); }
  // The number of rows `ids` lists.
  uint64_t held_row_count() const { return ids_.read()->size(); }

  // ---- the file, its map and descriptions, the log, the caches -----------
  // One view per field, each holding that field's lock for its span.

  using Order = std::memory_order;
  static constexpr Order kSeqCst = std::memory_order_seq_cst;

  const std::string& path() const { return path_; }
  bool is_memory() const { return is_memory_; }
  Durability durability() const { return durability_; }
  // For an object built bare, before it is shared: what an open would set.
  void set_path(std::string path) { path_ = std::move(path); }
  void set_is_memory(bool memory) { is_memory_ = memory; }
  void set_durability(Durability durability) { durability_ = durability; }

  auto read_file() const { return file_.read(); }
  auto edit_file() { return file_.write(); }
  void set_file(std::optional<OpenFile> value) { file_.set(std::move(value)); }
  auto read_aux_file() const { return aux_file_.read(); }
  auto edit_aux_file() { return aux_file_.write(); }
  void set_aux_file(std::optional<OpenFile> value) { aux_file_.set(std::move(value)); }
  auto read_delta_file() const { return delta_file_.read(); }
  auto edit_delta_file() { return delta_file_.write(); }
  void set_delta_file(std::optional<OpenFile> value) { delta_file_.set(std::move(value)); }
  auto read_mmap() const { return mmap_.read(); }
  auto edit_mmap() { return mmap_.write(); }
  auto read_header() const { return header_.read(); }
  auto edit_header() { return header_.write(); }
  void set_header(FileHeader value) { header_.set(std::move(value)); }
  FileHeader header_snapshot() const { return header_.snapshot(); }
  auto read_footer() const { return footer_.read(); }
  auto edit_footer() { return footer_.write(); }
  // Every footer a writer publishes moves the generation. A reader that
  // parsed the footer from the file installs it only while no footer was
  // published since it began (install_read_footer): installed later, a
  // footer read before a write would replace the write's own, and the
  // object would lose sight of the rows the write appended.
  void set_footer(SharedFooter value) {
    opened_read_.set(std::nullopt);
    auto held = footer_.write();
    *held = std::move(value);
    footer_generation_.fetch_add(1);
  }
  uint64_t footer_generation() const { return footer_generation_.load(); }
  bool install_read_footer(SharedFooter value, uint64_t generation) {
    auto held = footer_.write();
    if (footer_generation_.load() != generation) return false;
    *held = std::move(value);
    return true;
  }
  SharedFooter footer_snapshot() const { return footer_.snapshot(); }
  // What the open read to check the file (header, footer, the map they were
  // read through) and the footer generation then, kept for the first read of
  // the footer (load_footer_cached), which takes it instead of mapping and
  // parsing the file again when nothing since changed what it describes. Any
  // footer published drops it; it is never the object's footer by itself, so
  // writes that act on whether a footer was read act as before.
  struct OpenedRead {
    FileHeader header;
    SharedFooter footer;
    MmapSlot map;
    uint64_t generation = 0;
  };
  void keep_opened_read(OpenedRead read) { opened_read_.set(std::move(read)); }
  std::optional<OpenedRead> take_opened_read() { return std::exchange(*opened_read_.write(), std::nullopt); }
  auto read_column_locations() const { return column_locations_.read(); }
  auto edit_column_locations() { return column_locations_.write(); }
  void set_column_locations(std::vector<ColumnLocation> value) { column_locations_.set(std::move(value)); }
  std::vector<ColumnLocation> column_locations_snapshot() const { return column_locations_.snapshot(); }
  auto read_delta_store() const { return delta_store_.read(); }
  auto edit_delta_store() { return delta_store_.write(); }
  void set_delta_store(DeltaStore value) { delta_store_.set(std::move(value)); }
  auto read_wal_writer() const { return wal_writer_.read(); }
  auto edit_wal_writer() { return wal_writer_.write(); }
  void set_wal_writer(std::shared_ptr<TableWal> value) { wal_writer_.set(std::move(value)); }
  std::shared_ptr<TableWal> wal_writer_snapshot() const { return wal_writer_.snapshot(); }
  auto read_wal_pending() const { return wal_pending_.read(); }
  auto edit_wal_pending() { return wal_pending_.write(); }
  void set_wal_pending(std::vector<WalRecord> value) { wal_pending_.set(std::move(value)); }
  std::vector<WalRecord> wal_pending_snapshot() const { return wal_pending_.snapshot(); }
  auto read_page_cache() const { return page_cache_.read(); }
  auto edit_page_cache() { return page_cache_.write(); }
  auto read_decoded_cache() const { return decoded_cache_.read(); }
  auto edit_decoded_cache() { return decoded_cache_.write(); }

  uint64_t next_id(Order order = kSeqCst) const { return next_id_.load(order); }
  void set_next_id(uint64_t value, Order order = kSeqCst) { next_id_.store(value, order); }
  uint64_t next_id_fetch_add(uint64_t value, Order order = kSeqCst) { return next_id_.fetch_add(value, order); }
  bool next_id_compare_exchange_weak(uint64_t& expected, uint64_t desired) {
    return next_id_.compare_exchange_weak(expected, desired);
  }
  uint64_t active_count(Order order = kSeqCst) const { return active_count_.load(order); }
  void set_active_count(uint64_t value, Order order = kSeqCst) { active_count_.store(value, order); }
  uint64_t active_count_fetch_add(uint64_t value, Order order = kSeqCst) {
    return active_count_.fetch_add(value, order);
  }
  uint64_t active_count_fetch_sub(uint64_t value, Order order = kSeqCst) {
    return active_count_.fetch_sub(value, order);
  }
  uint64_t unflushed_rows(Order order = kSeqCst) const { return unflushed_rows_.load(order); }
  void set_unflushed_rows(uint64_t value, Order order = kSeqCst) { unflushed_rows_.store(value, order); }
  uint64_t unflushed_rows_fetch_add(uint64_t value, Order order = kSeqCst) {
    return unflushed_rows_.fetch_add(value, order);
  }
  uint64_t loaded_rows(Order order = kSeqCst) const { return loaded_rows_.load(order); }
  void set_loaded_rows(uint64_t value, Order order = kSeqCst) { loaded_rows_.store(value, order); }
  uint64_t loaded_rows_fetch_add(uint64_t value, Order order = kSeqCst) { return loaded_rows_.fetch_add(value, order); }
  uint64_t footer_offset(Order order = kSeqCst) const { return footer_offset_.load(order); }
  void set_footer_offset(uint64_t value, Order order = kSeqCst) { footer_offset_.store(value, order); }
  bool fully_loaded(Order order = kSeqCst) const { return fully_loaded_.load(order); }
  void set_fully_loaded(bool value, Order order = kSeqCst) { fully_loaded_.store(value, order); }
  uint8_t needs_sync(Order order = kSeqCst) const { return needs_sync_.load(order); }
  void set_needs_sync(uint8_t value, Order order = kSeqCst) { needs_sync_.store(value, order); }
  uint8_t needs_sync_fetch_or(uint8_t value, Order order = kSeqCst) { return needs_sync_.fetch_or(value, order); }
  uint8_t needs_sync_fetch_and(uint8_t value, Order order = kSeqCst) { return needs_sync_.fetch_and(value, order); }
  uint8_t compression(Order order = kSeqCst) const { return compression_.load(order); }
  void set_compression(uint8_t value, Order order = kSeqCst) { compression_.store(value, order); }
  bool decoded_cache_used(Order order = kSeqCst) const { return decoded_cache_used_.load(order); }
  void set_decoded_cache_used(bool value, Order order = kSeqCst) { decoded_cache_used_.store(value, order); }

  // Bracketed by every write that moves rows between memory, the pending-row
  // log and the row groups, or puts a new file in place; readers that put
  // those places together read through it.
  RowMoves row_moves;

 private:
  std::string path_;
  RwLocked<std::optional<OpenFile>> file_;
  RwLocked<std::optional<OpenFile>> aux_file_;
  RwLocked<std::optional<OpenFile>> delta_file_;
  RwLocked<MmapSlot> mmap_;
  RwLocked<FileHeader> header_;
  RwLocked<std::vector<ColumnLocation>> column_locations_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<uint64_t> active_count_{0};
  RwLocked<std::shared_ptr<TableWal>> wal_writer_;
  RwLocked<std::vector<WalRecord>> wal_pending_;
  // Set from Python while other threads store rows.
  // Moved by inserts after they release the row locks, and read by saves
  // that hold none of them.
  std::atomic<uint64_t> unflushed_rows_{0};
  std::atomic<uint64_t> loaded_rows_{0};
  std::atomic<uint64_t> footer_offset_{0};
  RwLocked<SharedFooter> footer_;  // null: none cached
  std::atomic<uint64_t> footer_generation_{0};
  RwLocked<std::optional<OpenedRead>> opened_read_;
  RwLocked<DeltaStore> delta_store_;
  RwLocked<PageCache> page_cache_;
  RwLocked<std::vector<DecodedCacheEntry>> decoded_cache_;
  bool is_memory_ = false;
  Durability durability_ = Durability::Fast;
  std::atomic<bool> fully_loaded_{false};
  std::atomic<uint8_t> needs_sync_{0};
  std::atomic<uint8_t> compression_{0};
  std::atomic<bool> decoded_cache_used_{false};
  RwLocked<TableSchema> schema_;
  RwLocked<std::vector<uint64_t>> ids_;
  RwLocked<std::vector<ColumnData>> columns_;
  RwLocked<std::vector<std::vector<uint8_t>>> null_bitmaps_;
  RwLocked<std::vector<uint8_t>> deleted_;
  RwLocked<IdToRow> id_to_row_;

  // `by_path`: the open also sweeps leftovers and, under "safe" and "max",
  // keeps a log writer. Either road settles what a crash left (see open).
  static Result<std::shared_ptr<OnDemandStorage>> open_file(const std::string& path, Durability durability,
                                                            OpenFile file, bool by_path);
};

// The greatest last id among row groups that hold rows.
std::optional<uint64_t> max_stored_id(const std::vector<RowGroupMeta>& row_groups);

// One empty column of each schema column's kind, in schema order.
std::vector<ColumnData> empty_column_buffers(const std::vector<std::pair<std::string, StorageTypeCode>>& columns);

// An empty store of pending cell updates bound to the table path.
DeltaStore empty_delta_store(const std::string& table_path);

// True for paths of tables that live only in memory ("zarndb_memory:...").
bool is_memory_path(const std::string& path);

}  // namespace zarn::storage
