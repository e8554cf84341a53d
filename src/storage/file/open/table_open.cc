// Creating and opening a table file object: an open first settles what a
// killed writer left (in-place changes, a folded pending-row log, a commit
// over several tables, the write-ahead log, delete marks of rows never
// stored), so it sees every kind of write and sits above them all.
#include "storage/file/on_demand_storage.h"

#include "common/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include "common/files/fs.h"
#include "storage/durability/commit_record.h"
#include "storage/durability/id_reservations.h"
#include "storage/durability/table_lock.h"
#include "storage/file/write/pending_patches.h"
#include "storage/file/io/stale_temp.h"
#include "storage/file/log/row_log.h"
#include "storage/file/open/row_log_recovery.h"
#include "storage/file/log/wal_recovery.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/read/settled_layout.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/write/rewrite.h"

namespace zarn::storage {

namespace {

int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

uint8_t compression_of_flags(uint32_t flags) {
  uint32_t codec = flags & 3;
  return codec == 1 || codec == 2 ? static_cast<uint8_t>(codec) : 0;
}

// The in-memory rows of a fresh object: one empty column and one empty null
// bitmap per schema column.
void reset_memory_rows(OnDemandStorage& t, const TableSchema& schema) {
  auto rows = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  rows.columns() = empty_column_buffers(schema.columns);
  rows.null_bitmaps() = std::vector<std::vector<uint8_t>>(schema.columns.size());
}

// Directories in which this process has opened a table: the sweep of
// leftover temporary files runs once per directory.
bool first_open_in_directory(const std::string& table_path) {
  static auto* mutex = new std::shared_mutex();
  static Lazy<std::set<std::string>> seen;
  std::string dir = std::filesystem::path(table_path).parent_path().string();
  {
    std::shared_lock lock(*mutex);
    if (seen->contains(dir)) return false;
  }
  std::unique_lock lock(*mutex);
  return seen->insert(dir).second;
}

// What an interrupted delete, rewrite or commit left for the next open: a
// staged delete record is written into the file, a pending-row log that a
// rewrite already folded into the file is removed, and the table's share of
// a commit over several tables is finished or dropped. A failure fails the
// open (and leaves them for a later one): the table read without them would
// show deleted rows again, hold the folded rows twice or show a commit
// that its other tables do not.
Status settle_interrupted_changes(const std::string& path) {
  ZARN_TRY(replay_pending_patches(path));
  ZARN_TRY(settle_interrupted_commit(path));
  return drop_folded_pending_log(path);
}

// Delete marks of ids no live row holds. Every count subtracts the marks,
// so such marks make counts fall short of the rows read. They are left by a
// commit killed after it hid its rows behind marks but before the rows were
// stored (ids past the file's that the row log does not reach), and by a
// rewrite killed after it installed the file that leaves the marked rows
// out but before it emptied the store (stored ids whose row the file no
// longer holds live, nor the row log). The marks go, under the table's
// exclusive lock (a commit holds it from its marks to its rows, so no mark
// of a running commit is taken). The object's next id was raised past them
// already and stays so.
Status drop_marks_of_rows_not_held(OnDemandStorage& t, uint64_t file_next_id,
                                   const std::function<bool()>& take_repair_lock) {
  std::vector<uint64_t> marked;
  {
    auto store = t.read_delta_store();
    marked = store->deleted().ids();
  }
  if (marked.empty()) return ok_status();
  const auto past_file = std::upper_bound(marked.begin(), marked.end(), file_next_id - 1);
  std::vector<uint64_t> never_stored(past_file, marked.end());
  std::vector<uint64_t> gone_from_file;
  for (auto it = marked.begin(); it != past_file; ++it) {
    // A mark with a live stored row (or one that cannot be looked at) stays.
    FastPath<std::optional<StoredRow>> found = find_row_by_id(t, *it);
    if (found.is_error()) return std::move(found).error();
    bool stored = !found.applicable() || found.value().has_value();
    if (!found.applicable()) {
      ZARN_ASSIGN_OR_RETURN(std::optional<Row> row, read_stored_row(t, *it));
      stored = row.has_value();
    }
    if (!stored) gone_from_file.push_back(*it);
  }
  if (never_stored.empty() && gone_from_file.empty()) return ok_status();
  const std::string pending_log = delta_file_path(t.path());
  if (path_exists(pending_log)) {
    // Ids up to the log's largest may be rows it holds.
    ZARN_ASSIGN_OR_RETURN(uint64_t logged, delta_max_id_at_open(pending_log));
    never_stored.erase(never_stored.begin(), std::upper_bound(never_stored.begin(), never_stored.end(), logged));
    if (!gone_from_file.empty()) {
      ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(pending_log));
      ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(pending_log, index));
      std::unordered_set<uint64_t> in_log;
      for (const auto& ids : records) in_log.insert(ids.begin(), ids.end());
      std::erase_if(gone_from_file, [&](uint64_t id) { return in_log.contains(id); });
    }
  }
  std::vector<uint64_t> not_held = std::move(never_stored);
  not_held.insert(not_held.end(), gone_from_file.begin(), gone_from_file.end());
  if (not_held.empty() || !take_repair_lock()) return ok_status();
  std::sort(not_held.begin(), not_held.end());
  t.edit_delta_store()->restore_rows(not_held);
  return save_delta_store(t);
}


}  // namespace

Result<std::shared_ptr<OnDemandStorage>> OnDemandStorage::create(const std::string& path, const TableSchema& schema,
                                                                 Durability durability) {
  auto t = std::make_shared<OnDemandStorage>();
  t->path_ = path;
  t->is_memory_ = is_memory_path(path);
  t->durability_ = durability;
  if (!t->is_memory() && durability != Durability::Fast) {
    // The log starts empty with the new table: records left by a table that
    // lived at this path before would be replayed into this one. Its size
    // marker goes too, or it could later match an offset of the new log.
    const std::string log = wal_path(path);
    std::error_code ignored;
    std::filesystem::remove(meta_path(log), ignored);
    ZARN_ASSIGN_OR_RETURN(auto wal, recreate_wal_file(log, 1));
    t->set_wal_writer(std::move(wal));
  }
  const int64_t now = now_unix_seconds();
  FileHeader header;
  header.version = kFormatVersion;
  header.flags = 0;
  header.row_group_size = kDefaultRowGroupSize;
  header.created_at = now;
  header.modified_at = now;
  header.column_count = static_cast<uint32_t>(schema.columns.size());
  t->write_rows(row_field::kSchema).schema() = schema;
  reset_memory_rows(*t, schema);
  t->set_delta_store(empty_delta_store(path));

  if (t->is_memory()) {
    // No file: every row lives in memory from the start.
    header.footer_offset = 0;
    t->set_header(header);
    return t;
  }

  // One empty row group right after the header, then the footer and a
  // second trailer.
  const uint64_t footer_offset = kHeaderSize + kRowGroupHeaderSize;
  FileFooter footer;
  footer.schema = schema;
  footer.row_groups.push_back(RowGroupMeta{kHeaderSize, kRowGroupHeaderSize, 0, 0, 0, 0});
  ZARN_ASSIGN_OR_RETURN(auto footer_bytes, footer.encode());
  header.row_count = 0;
  header.footer_offset = footer_offset;
  header.row_group_count = 1;
  ZARN_ASSIGN_OR_RETURN(auto group, encode_row_group_block(RowGroupRows{}, kHeaderSize, block_codec::kNone, false));

  std::string bytes;
  const auto head = header.to_bytes();
  bytes.append(reinterpret_cast<const char*>(head.data()), head.size());
  bytes.append(reinterpret_cast<const char*>(group.block.data()), group.block.size());
  bytes.append(reinterpret_cast<const char*>(footer_bytes.data()), footer_bytes.size());
  const auto trailer = footer_trailer(footer_bytes.size());
  bytes.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  // Written beside the old file and renamed over it, so a failed write
  // leaves whatever was there intact.
  ZARN_TRY(fs::write_file_atomic(path, bytes, durability != Durability::Fast));

  t->set_header(header);
  t->set_footer_offset(footer_offset);
  t->invalidate_read_caches();
  t->set_active_count(0);
  t->set_loaded_rows(0);
  t->set_fully_loaded(true);
  t->set_next_id(1);

  ZARN_ASSIGN_OR_RETURN(auto file, OpenFile::open_read_only(path));
  if (durability != Durability::Fast) {
    ZARN_TRY(fs::sync_fd(file.fd(), path));
    t->needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kTableFile));
  } else {
    t->needs_sync_fetch_or(sync_bit::kTableFile);
  }
  t->set_file(std::move(file));
  return t;
}

Result<std::shared_ptr<OnDemandStorage>> OnDemandStorage::open(const std::string& path, Durability durability) {
  // Whole-file writes that never reached their rename; another process may
  // be writing them right now, so only old ones go.
  std::filesystem::path tmp(path);
  tmp.replace_extension(".zarn.tmp");
  remove_if_stale(tmp);
  if (first_open_in_directory(path)) remove_stale_temp_files(path);
  remove_if_stale(DeltaStore::path_for(path) + ".tmp");
  ZARN_TRY(settle_interrupted_changes(path));
  ZARN_ASSIGN_OR_RETURN(auto file, OpenFile::open_read_only(path));
  return open_file(path, durability, std::move(file), true);
}

Result<std::shared_ptr<OnDemandStorage>> OnDemandStorage::open_from_file(const std::string& path,
                                                                         Durability durability, OpenFile file) {
  ZARN_TRY(settle_interrupted_changes(path));
  return open_file(path, durability, std::move(file), false);
}

Result<std::shared_ptr<OnDemandStorage>> OnDemandStorage::open_file(const std::string& path, Durability durability,
                                                                    OpenFile file, bool by_path) {
  auto t = std::make_shared<OnDemandStorage>();
  t->path_ = path;
  t->durability_ = durability;
  OpenedRead opened{.header = {}, .footer = {}, .map = {}, .generation = t->footer_generation()};
  ZARN_ASSIGN_OR_RETURN(FileLayout layout, read_file_layout_settled(path, file.fd(), &opened.map));
  opened.header = layout.header;
  opened.footer = std::make_shared<const FileFooter>(std::move(layout.footer));
  const FileFooter& footer = *opened.footer;

  const std::optional<uint64_t> stored_max = max_stored_id(footer.row_groups);
  const uint64_t file_next_id = stored_max ? *stored_max + 1 : 1;
  reset_memory_rows(*t, footer.schema);
  // No row held in memory is deleted: the bitmap starts empty (bits past its
  // end are clear to every reader). One as long as the file's rows would be
  // zeroed page by page at every open, which a first read by id never asks.
  t->write_rows(row_field::kDeleted).deleted().clear();
  t->write_rows(row_field::kSchema).schema() = footer.schema;

  uint64_t next_id = file_next_id;
  std::optional<WalReplay> replay;
  // What a killed writer left is settled here whatever durability this
  // process asked for: readers of every level see the same rows, and the
  // counts and ids below are taken from what the repairs leave.
  // Repairs and the replay of the write-ahead log change the logs a writer
  // appends to: they run only under the table's exclusive lock, held by this
  // thread or had here without waiting. A reader that meets a writer leaves
  // them to the next open that gets the lock (what looks torn may be a
  // record being appended).
  std::optional<TableFileLock> repair_lock;
  bool may_repair = false;
  auto take_repair_lock = [&] {
    if (may_repair) return true;
    may_repair = thread_holds_table_lock(path);
    if (!may_repair) {
      auto taken = lock_table_file(path, /*exclusive=*/true, std::chrono::milliseconds(0));
      if (taken.ok()) {
        repair_lock.emplace(std::move(taken).value());
        may_repair = true;
      }
    }
    return may_repair;
  };
  const std::string log = wal_path(path);
  bool needed = false;
  if (path_exists(log)) {
    ZARN_ASSIGN_OR_RETURN(needed, wal_needs_replay(log));
  }
  // One look at the pending-row log serves the torn-tail test and the ids
  // below: most tables have none.
  const std::string pending_log = delta_file_path(path);
  const bool has_pending_log = path_exists(pending_log);
  if (needed || (has_pending_log && delta_tail_is_torn(path))) take_repair_lock();
  if (needed && may_repair) {
    ZARN_ASSIGN_OR_RETURN(replay, replay_wal(log, file_next_id));
    next_id = std::max(next_id, replay->next_id);
    t->set_wal_pending(std::move(replay->kept));
  }
  // Opens a log that holds records for appending; a missing log, or one a
  // crash left shorter than its header, is started anew.
  if (by_path && durability != Durability::Fast) {
    ZARN_ASSIGN_OR_RETURN(auto wal, create_wal_file(log, file_next_id));
    t->set_wal_writer(std::move(wal));
  }
  if (has_pending_log) {
    // Without the log's highest id the next id could name a logged row.
    ZARN_ASSIGN_OR_RETURN(uint64_t logged, delta_max_id_at_open(pending_log));
    next_id = std::max(next_id, logged == UINT64_MAX ? UINT64_MAX : logged + 1);
  }
  // A store that cannot be read fails the open: carrying on with an empty
  // one would bring deleted rows back and revert updates.
  ZARN_ASSIGN_OR_RETURN(DeltaStore store, DeltaStore::load(path));
  // A commit that failed or was killed before its hidden rows reached disk
  // leaves their delete marks: a row given one of those ids would be born
  // deleted.
  if (!store.deleted().empty() && store.deleted().ids().back() != UINT64_MAX)
    next_id = std::max(next_id, store.deleted().ids().back() + 1);
  t->set_delta_store(std::move(store));
  // Ids a transaction of this process holds for rows it has not stored yet.
  t->set_next_id(std::max(next_id, reserved_id_floor(path)));
  t->set_compression(compression_of_flags(layout.header.flags));

  t->set_file(std::move(file));
  t->set_footer_offset(layout.header.footer_offset);
  t->set_header(layout.header);
  t->set_active_count(layout.live_rows);
  // The footer the first read would parse again; only a map of the whole
  // file as the footer was read from it describes that file.
  if (layout.header.version == kFormatVersion && opened.map.map && opened.map.mapped_length == layout.file_length)
    t->keep_opened_read(std::move(opened));

  if (may_repair) ZARN_TRY(repair_delta_tail(path));
  if (replay) {
    ZARN_TRY(replay_logged_writes(*t, file_next_id, *replay));
    ZARN_TRY(wal_write_size_marker(path));
  }
  uint64_t stored_next_id = file_next_id;
  if (replay) {
    // The replay may have appended rows to the file.
    ZARN_ASSIGN_OR_RETURN(const SharedFooter footer, load_footer_cached(*t));
    if (footer) stored_next_id = std::max(stored_next_id, max_stored_id(footer->row_groups).value_or(0) + 1);
  }
  ZARN_TRY(drop_marks_of_rows_not_held(*t, stored_next_id, take_repair_lock));
  return t;
}

Result<std::shared_ptr<OnDemandStorage>> OnDemandStorage::open_or_create(const std::string& path,
                                                                         Durability durability) {
  if (path_exists(path)) return open(path, durability);
  return create(path, TableSchema{}, durability);
}

}  // namespace zarn::storage
