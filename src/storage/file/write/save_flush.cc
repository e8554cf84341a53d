/*
 * Moves rows waiting in memory into the pending-row log, measures how much of the table file is
 * dead, and syncs the files marked in the object's needs-sync bits. The log path first checks that
 * the log can carry the rows, then appends them, and cuts them from memory after the append has
 * succeeded. A false result from it means that nothing was moved and the rows still need another
 * way to disk. The dead-space test compares the bytes the footer reaches with the file length, and
 * trusts the kept footer only after matching it with the file at the path.
 */
#include "storage/file/write/save_flush.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "common/files/fs.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/io/file_access.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// A row past the end of the bitmap reads as unset, so short or empty bitmaps mean no nulls and no
// deletions.
bool bit_set(const std::vector<uint8_t>& bitmap, uint64_t i) {
  return i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8)) & 1;
}

// Copies the live rows of one column into the record group its type code
// uses. False when the rows cannot be carried by the log: the record has no
// null information, and no group for binary or vector data.
bool add_to_record(PendingColumns& out, const std::string& name, StorageTypeCode code, const ColumnData& column,
                   const std::vector<uint8_t>& nulls, const std::vector<uint64_t>& rows) {
  // Nulls are looked up for the listed rows alone, so a null in a deleted row does not keep the
  // others out of the log.
  for (uint64_t r : rows) {
    if (bit_set(nulls, r)) return false;
  }
  const std::optional<PendingGroup> group = pending_group_of(code);
  // The taken rows are a separate column, so their values can be moved out below while the table's
  // own column stays whole if a later column refuses.
  ColumnData live = column.take(rows);
  if (group == PendingGroup::Int && live.is<ColumnData::Int64>()) {
    out.ints[name] = std::move(live.get_if<ColumnData::Int64>()->values);
    return true;
  }
  if (group == PendingGroup::Float && live.is<ColumnData::Float64>()) {
    out.floats[name] = std::move(live.get_if<ColumnData::Float64>()->values);
    return true;
  }
  if (group == PendingGroup::String && (live.is<ColumnData::String>() || live.is<ColumnData::StringDict>())) {
    ColumnData text = std::move(live).string_dict_to_string();
    auto& values = out.strings[name];
    for (uint64_t i = 0; i < rows.size(); ++i) values.emplace_back(text.str_at(i).value_or(std::string_view()));
    return true;
  }
  if (group == PendingGroup::Bool && live.is<ColumnData::Bool>()) {
    auto& values = out.bools[name];
    const auto& bits = live.get_if<ColumnData::Bool>()->data;
    // Unpacks the bits into one value per row, the layout the record's flags use.
    for (uint64_t i = 0; i < rows.size(); ++i) values.push_back(bit_set(bits, i) ? 1 : 0);
    return true;
  }
  // Data that fits no group: plain numbers and flags are left out of the
  // record, anything else has to go to the table file.
  return column.is<ColumnData::Bool>() || column.is<ColumnData::Int64>() || column.is<ColumnData::Float64>();
}

// Bits past the kept rows in the last byte are cleared too, or rows added later would inherit old
// null or deleted marks. With keep 10, two bytes stay and the second is masked with 3, leaving
// rows 8 and 9.
void cut_bitmap(std::vector<uint8_t>& bitmap, uint64_t keep) {
  if (bitmap.size() > bitmap_bytes(keep)) bitmap.resize(bitmap_bytes(keep));
  if (keep % 8 != 0 && bitmap.size() == bitmap_bytes(keep)) {
    bitmap.back() &= static_cast<uint8_t>((1u << (keep % 8)) - 1);
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Opens the file for appending and fully syncs it.
Status sync_path(const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(path, O_WRONLY | O_APPEND, 0666));
  return fs::sync_fd(f.fd(), path);
}

void clear_bit(OnDemandStorage& t, uint8_t bit) { t.needs_sync_fetch_and(static_cast<uint8_t>(~bit)); }

// The bytes of the object's file that its header reaches (header, row
// groups, footer to the end) and the file's length; none when no footer is
// kept or the file is not open.
std::optional<std::pair<uint64_t, uint64_t>> reached_and_length(OnDemandStorage& t) {
  uint64_t reached = kHeaderSize;
  {
    const SharedFooter footer = t.footer_snapshot();
    if (!footer) return std::nullopt;
    for (const RowGroupMeta& g : footer->row_groups) reached += g.size;
  }
  struct stat st {};
  {
    auto file = t.read_file();
    if (!file->has_value() || !(*file)->is_open() || ::fstat((*file)->fd(), &st) != 0) return std::nullopt;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const uint64_t footer_offset = t.footer_offset();
  // An offset past the end would make the subtraction below wrap around.
  if (footer_offset == 0 || footer_offset > length) return std::nullopt;
  // With a header and groups of 300 bytes in all, a footer at 900 and a length of 1000, the file
  // reaches 400 bytes.
  return std::make_pair(reached + (length - footer_offset), length);
}

}  // namespace

// Device and inode show whether the path still names the open file, which a replacement by rename
// changes. The footer offset and group count read back from offset 0 then show whether the header
// was moved in place since the object took its copy.
bool describes_current_file(OnDemandStorage& t) {
  struct stat held {}, at_path {};
  std::array<uint8_t, kHeaderSize> bytes{};
  {
    auto file = t.read_file();
    if (!file->has_value() || !(*file)->is_open() || ::fstat((*file)->fd(), &held) != 0) return false;
    auto got = pread_full((*file)->fd(), bytes, 0);
    if (!got.ok() || *got != bytes.size()) return false;
  }
  if (::stat(t.path().c_str(), &at_path) != 0 || at_path.st_dev != held.st_dev || at_path.st_ino != held.st_ino) {
    return false;
  }
  auto on_disk = FileHeader::from_bytes(bytes);
  const FileHeader kept = t.header_snapshot();
  return on_disk.ok() && on_disk->footer_offset == t.footer_offset() && on_disk->footer_offset == kept.footer_offset &&
         on_disk->row_group_count == kept.row_group_count;
}

Result<bool> save_pending_rows_to_log(OnDemandStorage& t, uint64_t pending) {
  if (pending == 0 || t.is_memory() || t.footer_offset() == 0) return false;
  uint64_t stored = 0;
  TableSchema file_schema;
  {
    const SharedFooter footer = t.footer_snapshot();
    if (!footer) return false;
    for (const RowGroupMeta& g : footer->row_groups) stored += g.row_count;
    file_schema = footer->schema;
  }
  if (stored == 0) return false;

  RowMoves::Scope moving(t.row_moves);
  std::vector<uint64_t> ids_snapshot;
  uint64_t skip;
  {
    auto ids = t.read_ids();
    if (ids->size() < pending) return false;
    // The pending rows are the last ones in memory: with 100 ids and 3 pending, skip is 97 and
    // rows 97 to 99 are moved.
    skip = ids->size() - pending;
    ids_snapshot.assign(ids->begin() + static_cast<ptrdiff_t>(skip), ids->end());
  }
  const bool fully_loaded = t.fully_loaded();
  std::vector<uint64_t> live;
  {
    auto deleted = t.read_deleted();
    if (fully_loaded) {
      if (skip < stored) return false;
      // Stored rows deleted in memory have to reach the file's deletion
      // vectors, which only a persist writes.
      for (uint64_t i = 0; i < bitmap_bytes(std::min(skip, stored)); ++i) {
        if (i < deleted->size() && (*deleted)[i] != 0) return false;
      }
    }
    // Collects row positions, not ids. Pending rows already deleted are left out of the record and
    // vanish with the truncation.
    for (uint64_t i = 0; i < pending; ++i) {
      if (!bit_set(*deleted, skip + i)) live.push_back(skip + i);
    }
  }

  PendingColumns record;
  {
    auto view = t.read_rows(row_field::kSchema | row_field::kColumns | row_field::kNullBitmaps);
    const auto& schema = view.schema();
    const auto& columns = view.columns();
    const auto& nulls = view.null_bitmaps();
    // A record built on a schema that differs from the file's footer, in name, type or order,
    // would not fit the stored columns.
    if (schema.columns != file_schema.columns || columns.size() < schema.columns.size()) return false;
    static const std::vector<uint8_t> kNoNulls;
    for (size_t c = 0; c < schema.columns.size(); ++c) {
      const auto& [name, code] = schema.columns[c];
      const auto& column_nulls = c < nulls.size() ? nulls[c] : kNoNulls;
      if (!add_to_record(record, name, code, columns[c], column_nulls, live)) return false;
    }
  }
  if (!live.empty()) {
    std::vector<uint64_t> live_ids;
    live_ids.reserve(live.size());
    for (uint64_t row : live) live_ids.push_back(ids_snapshot[row - skip]);
    // The append comes before the truncation, so on an error the rows are still in memory.
    ZARN_TRY(DeltaFile::append(t, live_ids, record));
  }
  truncate_memory_rows(t, skip);
  // The moved rows are counted by the log now, not among the rows in memory.
  const uint64_t moved = std::min<uint64_t>(live.size(), t.active_count());
  t.active_count_fetch_sub(moved);
  if (!t.read_delta_store()->updates().empty()) ZARN_TRY(save_delta_store(t));
  return true;
}

bool mostly_dead(OnDemandStorage& t) {
  if (t.is_memory() || t.footer_offset() == 0) return false;
  const auto sizes = reached_and_length(t);
  if (!sizes) return false;
  const auto [reached, length] = *sizes;
  const uint64_t dead = length > reached ? length - reached : 0;
  // Dead bytes must outweigh the reached ones as well as meet the minimum: 100 bytes with 40
  // reached leave 60 dead, which passes the first test. The check that reads the header back runs
  // last, when the sizes already qualify.
  return dead > reached && dead >= kCompactMinDeadBytes && describes_current_file(t);
}

void truncate_memory_rows(OnDemandStorage& t, uint64_t keep) {
  {
    auto rows = t.write_rows(row_field::kAll);
    if (rows.ids().size() > keep) rows.ids().resize(keep);
    for (ColumnData& c : rows.columns()) {
      if (c.len() > keep) c = c.slice(0, keep);
    }
    for (auto& bitmap : rows.null_bitmaps()) cut_bitmap(bitmap, keep);
    cut_bitmap(rows.deleted(), keep);
    // The id lookup may still point at rows that were cut, so it is dropped.
    rows.id_to_row().reset();
  }
  t.set_unflushed_rows(0);
}

// Each mark is cleared after its sync succeeds, so a failure returns with that mark still set and
// a later call tries again. A marked file that does not exist counts as done.
Status sync_marked_files(OnDemandStorage& t) {
  if (t.durability() != Durability::Fast) {
    auto wal = t.edit_wal_writer();
    if (*wal) ZARN_TRY((*wal)->sync());
  }
  if (t.is_memory()) {
    clear_bit(t, sync_bit::kTableFile | sync_bit::kPendingRows | sync_bit::kCellUpdates);
    return ok_status();
  }
  if (t.needs_sync() & sync_bit::kTableFile) {
    if (exists(t.path())) {
      auto file = t.read_file();
      if (file->has_value()) {
        ZARN_TRY(fs::sync_fd((*file)->fd(), t.path()));
      } else {
        ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open_read_only(t.path()));
        ZARN_TRY(fs::sync_fd(f.fd(), t.path()));
      }
    }
    clear_bit(t, sync_bit::kTableFile);
  }
  if (t.needs_sync() & sync_bit::kPendingRows) {
    const std::string log = delta_file_path(t.path());
    if (exists(log)) {
      auto held = t.read_delta_file();
      if (held->has_value()) {
        ZARN_TRY(fs::sync_fd((*held)->fd(), log));
      } else {
        ZARN_TRY(sync_path(log));
      }
    }
    clear_bit(t, sync_bit::kPendingRows);
  }
  if (t.needs_sync() & sync_bit::kCellUpdates) {
    const std::string store = DeltaStore::path_for(t.path());
    if (exists(store)) ZARN_TRY(sync_path(store));
    clear_bit(t, sync_bit::kCellUpdates);
  }
  return ok_status();
}

}  // namespace zarn::storage
