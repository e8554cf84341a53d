#include "storage/file/write/persist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/files/fs.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/format/row_group.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/rewrite.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/on_demand_storage.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

bool has_footer(const FileHeader& h) { return h.version == kFormatVersion && h.footer_offset != 0; }

// Whether the in-memory rows are all the rows of the table, so that writing
// them as a whole new file loses nothing.
Result<bool> memory_holds_every_row(OnDemandStorage& t) {
  if (t.fully_loaded()) return true;
  ZARN_ASSIGN_OR_RETURN(const uint64_t live, stored_live_rows(t));
  return live == 0;
}

// Memory holds exactly the file's rows, none new, with the file's columns,
// and at most half of them are newly deleted: marking them in the file's
// deletion vectors is cheaper than writing the file anew.
bool deletions_fit_in_place(OnDemandStorage& t) {
  const uint64_t stored = t.loaded_rows();
  if (t.unflushed_rows() != 0 || stored == 0 || t.read_ids()->size() != stored) return false;
  // A column added or dropped since the file was written needs a new footer.
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return false;
  const auto& stored_columns = (*footer)->schema.columns;
  auto schema = t.read_schema();
  const auto& columns = schema->columns;
  if (!std::equal(stored_columns.begin(), stored_columns.end(), columns.begin(), columns.end(),
                  [](const auto& a, const auto& b) { return a.first == b.first; }))
    return false;
  auto deleted = t.read_deleted();
  uint64_t count = 0;
  for (uint64_t i = 0; i < stored && i / 8 < deleted->size(); ++i) count += ((*deleted)[i / 8] >> (i % 8)) & 1;
  return count > 0 && count * 2 <= stored;
}

Status save_pending_cell_updates(OnDemandStorage& t) {
  return t.has_pending_delta_store() ? save_delta_store(t) : ok_status();
}

// Memory holds every row: pending cell updates are folded into the rows, the
// whole file is written anew, and the log starts empty. The store keeps only
// the updates the rows could not take as they are (vectors, dates,
// timestamps), which reads lay over the new file as over the old.
Status rewrite_whole_file(OnDemandStorage& t) {
  t.set_unflushed_rows(0);
  DeltaStore::Updates kept;
  if (t.has_pending_delta_store()) kept = apply_delta_store(t);
  ZARN_TRY(write_table_from_memory(t));
  // The file holds the folded updates now; a store of them left behind would
  // be laid over the rewritten rows at the next open, so its failed write is
  // the save's failure.
  Status settled = keep_untaken_updates(t, kept);
  reset_wal(t);
  return settled;
}

// Memory holds only rows that are not in the file yet: all of them go into
// new row groups (soft-deleted ones marked in the deletion vectors). On
// failure they stay in memory, still counted as unflushed, for the next try.
Status append_memory_rows(OnDemandStorage& t) {
  const std::vector<uint64_t> ids = t.row_ids();
  const std::vector<ColumnData> columns = t.columns_snapshot();
  const std::vector<std::vector<uint8_t>> null_bitmaps = t.null_bitmaps_snapshot();
  ZARN_TRY(write_row_group_to_disk(t, ids, columns, null_bitmaps, /*with_deletions=*/true, 0));
  t.set_unflushed_rows(0);
  {
    auto rows = t.write_rows(row_field::kAll);
    rows.ids().clear();
    // Vector columns keep their dimension: the rows that fixed it left
    // memory, and a later NULL vector row needs it to take its place.
    std::vector<ColumnData> emptied = empty_column_buffers(rows.schema().columns);
    for (size_t c = 0; c < emptied.size() && c < rows.columns().size(); ++c) {
      if (rows.columns()[c].vector_dim()) emptied[c] = rows.columns()[c].slice(0, 0);
    }
    rows.columns() = std::move(emptied);
    rows.null_bitmaps() = std::vector<std::vector<uint8_t>>(rows.schema().columns.size());
    rows.deleted().clear();
    rows.id_to_row().reset();
  }
  return save_pending_cell_updates(t);
}

}  // namespace

Status persist(OnDemandStorage& t) {
  if (t.is_memory()) {
    t.set_unflushed_rows(0);
    return ok_status();
  }
  RowMoves::Scope moving(t.row_moves);
  ZARN_ASSIGN_OR_RETURN(const bool whole, memory_holds_every_row(t));
  if (whole && deletions_fit_in_place(t)) {
    ZARN_TRY(save_pending_cell_updates(t));
    return save_deletion_vectors(t);
  }
  if (whole) return rewrite_whole_file(t);
  if (!has_footer(*t.read_header())) {
    return invalid_data("write_row_group_to_disk requires V4 format file");
  }
  // Rows held in memory, not ids alone: a positional reader may have loaded
  // the stored rows' ids into the list.
  if (pending_row_count(t) > 0) return append_memory_rows(t);
  ZARN_TRY(save_pending_cell_updates(t));
  return update_footer_schema(t);
}

Status save_deletion_vectors(OnDemandStorage& t) {
  uint64_t footer_offset = 0;
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) {
      return invalid_data("save_deletion_vectors requires V4 format file");
    }
    footer_offset = h->footer_offset;
  }
  struct stat st {};
  if (::stat(t.path().c_str(), &st) != 0) return os_error("stat " + t.path(), errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);
  FileFooter footer;
  bool compressed = false;
  {
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open");
    auto slot = t.edit_mmap();
    if (footer_offset > file_length) return invalid_data("Corrupt Zarn file: invalid footer offset");
    std::vector<uint8_t> bytes(file_length - footer_offset);
    ZARN_TRY(read_at(*slot, (*file)->fd(), bytes.data(), bytes.size(), footer_offset));
    ZARN_ASSIGN_OR_RETURN(footer, FileFooter::parse(bytes));
    ZARN_ASSIGN_OR_RETURN(std::span<const uint8_t> mapped, mapped_bytes(*slot, (*file)->fd()));
    for (const RowGroupMeta& g : footer.row_groups) {
      if (g.row_count == 0 || g.offset > mapped.size() || g.size < kRowGroupHeaderSize ||
          mapped.size() - g.offset < kRowGroupHeaderSize) {
        continue;
      }
      compressed = compressed || mapped[g.offset + 28] != block_codec::kNone;
    }
  }
  if (compressed) {
    // A compressed group has no fixed place for its vector: the file is
    // written anew without the deleted rows.
    build_id_position_index(t);
    return rewrite_streaming(t, true);
  }

  std::vector<DeletionVectorWrite> vectors;
  {
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open");
    const int fd = (*file)->fd();
    auto deleted = t.read_deleted();
    uint64_t cursor = 0;
    for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
      RowGroupMeta& g = footer.row_groups[gi];
      const uint64_t r = g.row_count;
      if (r == 0) continue;
      std::array<uint8_t, kRowGroupHeaderSize> head{};
      ZARN_ASSIGN_OR_RETURN(size_t got, pread_full(fd, head, g.offset));
      if (got != head.size()) return invalid_data("RG header truncated");
      const uint64_t at = deletion_vector_offset(g, head[30] == 1);
      std::vector<uint8_t> dv = slice_bitmap(*deleted, cursor, cursor + r);
      // The in-memory bitmap may not cover rows the file already marks
      // deleted (after an open it starts out all clear): those stay deleted.
      std::vector<uint8_t> stored(dv.size());
      ZARN_ASSIGN_OR_RETURN(size_t stored_got, pread_full(fd, stored, at));
      if (stored_got != stored.size()) return invalid_data("RG deletion vector truncated");
      for (size_t b = 0; b < dv.size(); ++b) dv[b] |= stored[b];
      if (r % 8 != 0) dv.back() &= static_cast<uint8_t>((1u << (r % 8)) - 1);
      g.deleted_count = deleted_rows_in_vector(dv);
      vectors.push_back(DeletionVectorWrite{static_cast<uint32_t>(gi), at, std::move(dv)});
      cursor += r;
    }
  }
  return write_deletion_vectors(t, vectors, std::move(footer));
}

Status append_memory_rows_to_file(OnDemandStorage& t) {
  if (t.is_memory()) return persist(t);
  RowMoves::Scope moving(t.row_moves);
  if (!has_footer(*t.read_header())) return invalid_data("write_row_group_to_disk requires V4 format file");
  if (pending_row_count(t) == 0) return ok_status();
  return append_memory_rows(t);
}

Status rewrite_all_rows(OnDemandStorage& t) {
  t.set_unflushed_rows(0);
  if (!t.is_memory()) {
    RowMoves::Scope moving(t.row_moves);
    ZARN_ASSIGN_OR_RETURN(const bool whole, memory_holds_every_row(t));
    ZARN_ASSIGN_OR_RETURN(const uint64_t logged, delta_file_row_count_checked(t.path()));
    if (whole && logged == 0) {
      ZARN_TRY(rewrite_whole_file(t));
    } else {
      ZARN_TRY(rewrite_streaming(t, /*purge=*/true));
      reset_wal(t);
    }
    retire_pending_log(t);
  }
  return ok_status();
}

Status update_footer_schema(OnDemandStorage& t) {
  auto file_mutex = table_file_mutex(t.path());
  const FileHeader header = *t.read_header();
  if (!has_footer(header)) return invalid_data("update_v4_footer_schema requires V4 format file");
  ZARN_ASSIGN_OR_RETURN(FileLayout layout, current_layout(t));
  FileFooter footer = std::move(layout.footer);
  TableSchema schema = t.schema_snapshot();
  // A string column's stored code says how its plain chunks are laid out
  // (code 14 chunks written plain would be misread), so it stays as written.
  auto is_string_code = [](StorageTypeCode c) { return c == type_code::kString || c == type_code::kStringDict; };
  for (size_t i = 0; i < schema.columns.size() && i < footer.schema.columns.size(); ++i) {
    const StorageTypeCode stored = footer.schema.columns[i].second;
    if (is_string_code(stored) && is_string_code(schema.columns[i].second)) schema.columns[i].second = stored;
  }
  footer.schema = std::move(schema);
  return commit_appended_footer(t, AppendBuffer(layout.file_length), std::move(footer), header);
}

void reset_wal(OnDemandStorage& t) {
  {
    auto writer = t.edit_wal_writer();
    if (*writer) {
      writer->reset();
      auto fresh = recreate_wal_file(wal_path(t.path()), t.next_id());
      if (fresh.ok()) *writer = std::move(fresh).value();
    }
  }
  t.edit_wal_pending()->clear();
}

Status sync_file(OnDemandStorage& t) {
  auto file = t.read_file();
  if (file->has_value() && (*file)->is_open()) return fs::sync_fd((*file)->fd(), t.path());
  ZARN_ASSIGN_OR_RETURN(OpenFile appender, OpenFile::open(t.path(), O_WRONLY | O_APPEND, 0666));
  return fs::sync_fd(appender.fd(), t.path());
}

}  // namespace zarn::storage
