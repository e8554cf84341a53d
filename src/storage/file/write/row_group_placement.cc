// Row groups placed in the table file (row_group_writer.h): whole-file
// writes through a temporary file renamed into place, appends past the end
// of the file with the header moved to the new footer last (the last small
// groups folded into the appended ones), the table file's write sinks, and
// the layout of the open file as the object keeps it.
#include "storage/file/write/row_group_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <numeric>
#include <optional>

#include "common/files/fs.h"
#include "common/tasks/parallel.h"
#include "storage/durability/change_counter.h"
#include "storage/file/format/column_stats.h"
#include "storage/file/io/file_access.h"
#include "storage/file/on_demand_storage.h"
#include "storage/durability/table_lock.h"
#include "common/files/fs_faults.h"
#include "storage/file/write/row_bitmaps.h"

namespace zarn::storage {

using row_bitmaps::any_bit;
using row_bitmaps::bit_at;
using row_bitmaps::gather_bits;
using row_bitmaps::slice_bits;

namespace {

constexpr size_t kWholeFileBuffer = 256 * 1024;
constexpr uint32_t kMinAppendGroupRows = 1024;
// Small groups at the end of the file fold this many at a time.
constexpr uint64_t kFoldWidth = 4;

// The most bytes one write call hands the kernel. A longer call lets the
// page cache take the file's new pages in larger blocks, and on a virtual
// machine whose host takes back free memory such blocks are likely ones it
// took back and must fault in again. 512 MB of vectors written in calls of
// 16 KiB, 64 KiB, 128 KiB, 256 KiB and 5 MB, six runs each after memory sat
// free for two seconds: 0.19, 0.16, 0.27, 0.54 and 0.99 s in the kernel on
// average, and 64 KiB calls were never slow (5 MB calls always were).
constexpr size_t kMostBytesPerWrite = 64 * 1024;

Status pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const size_t size = std::min(bytes.size(), kMostBytesPerWrite);
    const ssize_t n = zarn::fs::pwrite(fd, bytes.data(), size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write table file", errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return ok_status();
}

uint64_t live_rows_of(const std::vector<RowGroupMeta>& groups) {
  uint64_t live = 0;
  for (const auto& g : groups) live += g.row_count > g.deleted_count ? g.row_count - g.deleted_count : 0;
  return live;
}

void note_table_change(const OnDemandStorage& t) {
  if (!mark_deferred_write(t.path())) bump_table_epoch(t.path());
}

// Drops what readers may hold of the old file: the map, cached pages and
// decoded groups, column locations.
void forget_old_file(OnDemandStorage& t) {
  invalidate_mmap(*t.edit_mmap());
  t.invalidate_read_caches();
  t.edit_column_locations()->clear();
}

void set_file_synced(OnDemandStorage& t, bool synced) {
  if (synced) {
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kTableFile));
  } else {
    t.needs_sync_fetch_or(sync_bit::kTableFile);
  }
}

// Bits [0, count) of `bits` placed after the first `at` bits of `out`.
void append_bits(std::vector<uint8_t>& out, uint64_t at, std::span<const uint8_t> bits, uint64_t count) {
  out.resize(bitmap_bytes(at + count), 0);
  for (uint64_t i = 0; i < count; ++i) {
    if (bit_at(bits, i)) out[(at + i) / 8] |= uint8_t(1u << ((at + i) % 8));
  }
}

bool all_bits(std::span<const uint8_t> bits, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (!bit_at(bits, i)) return false;
  }
  return true;
}

// The rows of an append with the rows of small groups at the end of the file
// in front of them; those groups are replaced by the new ones.
struct FoldedRows {
  size_t first_group = 0;
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<std::vector<uint8_t>> null_bitmaps;
  std::vector<uint8_t> deleted;
  // Per column, the leading rows that are NULL without values (a group
  // written before the column existed, or whose vectors were all NULL and
  // so have no dimension): they get default values once a part brings
  // values, or stay without when none does.
  std::vector<uint64_t> valueless;

  explicit FoldedRows(size_t first, size_t column_count)
      : first_group(first), columns(column_count), null_bitmaps(column_count), valueless(column_count, 0) {}

  // False when a column does not take the part's rows (another kind, or
  // vectors of another shape).
  bool add(std::span<const uint64_t> part_ids, std::span<const ColumnData> part_columns,
           std::span<const std::vector<uint8_t>> part_nulls, std::span<const uint8_t> part_deleted) {
    const uint64_t at = ids.size();
    const uint64_t n = part_ids.size();
    if (part_columns.size() != columns.size()) return false;
    // Reads by id search a group's ids in order: a part must follow the rows before it.
    if (at > 0 && n > 0 && part_ids.front() <= ids.back()) return false;
    for (size_t j = 0; j < columns.size(); ++j) {
      const ColumnData& part = part_columns[j];
      const std::span<const uint8_t> part_null = j < part_nulls.size() ? part_nulls[j] : std::span<const uint8_t>();
      ColumnData& column = columns[j];
      if (n > 0 && part.len() == 0) {
        if (!all_bits(part_null, n)) return false;
        if (at == 0) column = part;
        if (valueless[j] == at) {
          valueless[j] += n;
        } else {
          for (uint64_t i = 0; i < n; ++i) column.push_null();
        }
      } else if (at > 0 && valueless[j] == at) {
        ColumnData filled = part.slice(0, 0);
        for (uint64_t i = 0; i < at; ++i) filled.push_null();
        filled.append(part);
        column = std::move(filled);
        valueless[j] = 0;
      } else if (at == 0) {
        column = part;
      } else {
        if (column.kind() != part.kind()) return false;
        column.append(part);
      }
      if (valueless[j] != at + n && column.len() != at + n) return false;
      append_bits(null_bitmaps[j], at, part_null, n);
    }
    append_bits(deleted, at, part_deleted, n);
    ids.insert(ids.end(), part_ids.begin(), part_ids.end());
    return true;
  }
};

// The size class of a group: c with kFoldWidth^c <= rows < kFoldWidth^(c + 1).
int size_class(uint64_t rows) {
  int c = 0;
  for (; rows >= kFoldWidth; rows /= kFoldWidth) ++c;
  return c;
}

// Every append writes the whole footer anew, so appends of a few rows, each
// adding a directory entry, would make each append dearer than the last (and
// leave ever larger dead footers behind). Instead, when the groups at the end
// of the file hold kFoldWidth - 1 groups of the new rows' size class, they
// are folded into the new group, which then moves up a class and may fold
// again, as long as the fold stays below `group_rows`: a row is written again
// at most log4(group_rows) times and the file ends in a few small groups per
// class. Only appends of fewer than kMinAppendGroupRows rows fold. A group
// that cannot be read or joined (a column kind or vector shape the others do
// not share) ends the fold after it. None when nothing is folded: the new
// rows make groups of their own.
std::optional<FoldedRows> fold_small_tail_groups(OnDemandStorage& t, const FileFooter& footer,
                                                 const RowsToWrite& rows, uint64_t group_rows) {
  const uint64_t n = rows.ids.size();
  const size_t column_count = footer.schema.columns.size();
  // Appends of many rows add few directory entries for the rows they bring.
  if (n == 0 || n >= std::min<uint64_t>(group_rows, kMinAppendGroupRows) || rows.columns.size() != column_count)
    return std::nullopt;
  size_t first = footer.row_groups.size();
  uint64_t folded = n;
  for (;;) {
    const int size = size_class(folded);
    size_t start = first;
    uint64_t joining = 0;
    while (start > 0) {
      const uint64_t count = footer.row_groups[start - 1].row_count;
      if (count == 0 || size_class(count) != size) break;
      joining += count;
      --start;
    }
    if (first - start < kFoldWidth - 1 || folded + joining >= group_rows) break;
    folded += joining;
    first = start;
  }
  if (first == footer.row_groups.size()) return std::nullopt;
  std::vector<ColumnData> parts;
  std::vector<std::vector<uint8_t>> nulls;
  const uint64_t from = rows.first_row;
  for (size_t j = 0; j < column_count; ++j) {
    parts.push_back(rows.columns[j].slice(from, from + n));
    nulls.push_back(j < rows.null_bitmaps.size() ? slice_bits(rows.null_bitmaps[j], from, from + n)
                                                 : std::vector<uint8_t>());
  }
  const std::vector<uint8_t> deleted = slice_bits(rows.deleted, from, from + n);

  while (first < footer.row_groups.size()) {
    FoldedRows out(first, column_count);
    size_t failed = footer.row_groups.size();
    for (size_t gi = first; gi < footer.row_groups.size() && failed == footer.row_groups.size(); ++gi) {
      const RowGroupMeta& g = footer.row_groups[gi];
      std::vector<uint8_t> block(g.size);
      {
        auto file = t.read_file();
        if (!file->has_value() || !(*file)->is_open()) return std::nullopt;
        auto got = pread_full((*file)->fd(), block, g.offset);
        if (!got.ok() || *got != block.size()) return std::nullopt;
      }
      auto decoded = decode_row_group_block(block, g.first_id, g.row_count, footer.schema.columns);
      if (!decoded.ok() || !out.add(decoded->ids, decoded->columns, decoded->null_bitmaps, decoded->deleted))
        failed = gi;
    }
    if (failed == footer.row_groups.size()) {
      if (!out.add(rows.ids, parts, nulls, deleted)) return std::nullopt;
      return out;
    }
    first = failed + 1;
  }
  return std::nullopt;
}

// The rows a whole-file write takes: live rows only, ordered by `_id`.
WholeTableRows snapshot_live_rows(OnDemandStorage& t) {
  WholeTableRows out;
  out.header = t.header_snapshot();
  // The order every reader of several row parts takes them in.
  auto view = t.read_rows(row_field::kWholeRows);
  const auto& schema = view.schema();
  const auto& ids = view.ids();
  const auto& columns = view.columns();
  const auto& bitmaps = view.null_bitmaps();
  const auto& deleted = view.deleted();
  out.schema = schema;
  const uint64_t n = ids.size();
  std::vector<uint64_t> positions;
  const bool has_deletes = any_bit(deleted);
  if (has_deletes) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!bit_at(deleted, i)) positions.push_back(i);
    }
  } else {
    positions.resize(n);
    std::iota(positions.begin(), positions.end(), uint64_t{0});
  }
  const bool ordered = std::adjacent_find(positions.begin(), positions.end(), [&](uint64_t a, uint64_t b) {
                         return ids[a] >= ids[b];
                       }) == positions.end();
  if (!ordered) {
    std::sort(positions.begin(), positions.end(), [&](uint64_t a, uint64_t b) { return ids[a] < ids[b]; });
  }
  const size_t column_count = std::min(columns.size(), schema.columns.size());
  if (!has_deletes && ordered) {
    out.ids = ids;
    // Columns copied side by side: a large table's copy is the bulk of it.
    out.columns.resize(column_count);
    parallel::for_each(column_count, [&](size_t j) { out.columns[j] = columns[j]; });
    for (size_t j = 0; j < column_count; ++j) {
      out.null_bitmaps.push_back(j < bitmaps.size() ? slice_bits(bitmaps[j], 0, n) : std::vector<uint8_t>());
    }
    return out;
  }
  out.ids.reserve(positions.size());
  for (uint64_t p : positions) out.ids.push_back(ids[p]);
  for (size_t j = 0; j < column_count; ++j) {
    out.columns.push_back(columns[j].take(positions));
    out.null_bitmaps.push_back(j < bitmaps.size() ? gather_bits(bitmaps[j], positions) : std::vector<uint8_t>());
  }
  return out;
}

Status sync_unless_fast(const OnDemandStorage& t, int fd) {
  if (t.durability() == Durability::Fast) return ok_status();
  return fs::sync_fd(fd, t.path());
}

}  // namespace

FileSink::FileSink(int fd, uint64_t start, size_t buffer_bytes)
    : fd_(fd), flushed_(start), capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

Status FileSink::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) ZARN_TRY(flush());
  if (bytes.size() >= capacity_) {
    ZARN_TRY(pwrite_all(fd_, bytes, flushed_));
    flushed_ += bytes.size();
    return ok_status();
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return ok_status();
}

Status FileSink::flush() {
  ZARN_TRY(pwrite_all(fd_, buffer_, flushed_));
  flushed_ += buffer_.size();
  buffer_.clear();
  return ok_status();
}

Result<FileLayout> read_open_layout(OnDemandStorage& t) {
  auto file = t.read_file();
  if (!file->has_value() || !(*file)->is_open()) return not_connected("File not open");
  MmapSlot slot;
  auto layout = read_file_layout(slot, (*file)->fd());
  invalidate_mmap(slot);
  return layout;
}

namespace {

// Whether the object's open file is the one behind `fd`.
bool holds_file_at_path(OnDemandStorage& t, int fd) {
  struct stat at_path {}, held {};
  auto file = t.read_file();
  if (!file->has_value() || !(*file)->is_open()) return false;
  if (::fstat(fd, &at_path) != 0 || ::fstat((*file)->fd(), &held) != 0) return false;
  return at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

// The open file's header and length when its footer is the one the object
// keeps: the header on disk points where the object's does (every change
// writes a new footer and moves the header to it) and the kept footer passes
// the checks of an open against it.
struct KeptLayout {
  FileHeader header;
  uint64_t length = 0;
  SharedFooter footer;
};
std::optional<KeptLayout> kept_layout(OnDemandStorage& t) {
  std::array<uint8_t, kHeaderSize> bytes{};
  struct stat st {};
  {
    auto file = t.read_file();
    if (!file->has_value() || !(*file)->is_open()) return std::nullopt;
    const int fd = (*file)->fd();
    auto got = pread_full(fd, bytes, 0);
    if (!got.ok() || *got != bytes.size() || ::fstat(fd, &st) != 0) return std::nullopt;
  }
  auto on_disk = FileHeader::from_bytes(bytes);
  if (!on_disk.ok() || on_disk->version != kFormatVersion || on_disk->footer_offset == 0) return std::nullopt;
  const FileHeader kept = t.header_snapshot();
  if (on_disk->footer_offset != kept.footer_offset || on_disk->footer_offset != t.footer_offset() ||
      on_disk->row_group_count != kept.row_group_count || on_disk->column_count != kept.column_count)
    return std::nullopt;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  SharedFooter footer = t.footer_snapshot();
  if (!footer || !validate_file_layout(*on_disk, *footer, length).ok()) return std::nullopt;
  return KeptLayout{*on_disk, length, std::move(footer)};
}

}  // namespace

Result<FileLayout> current_layout(OnDemandStorage& t) {
  auto kept = kept_layout(t);
  if (!kept) return read_open_layout(t);
  FileLayout layout;
  layout.footer = *kept->footer;  // a copy: the writers change it
  layout.header = kept->header;
  layout.live_rows = kept->header.row_count;
  layout.file_length = kept->length;
  return layout;
}

Result<uint64_t> stored_live_rows(OnDemandStorage& t) {
  if (auto kept = kept_layout(t)) return kept->header.row_count;
  ZARN_ASSIGN_OR_RETURN(FileLayout layout, read_open_layout(t));
  return layout.live_rows;
}

Status AppendBuffer::write(std::span<const uint8_t> bytes) {
  return write_owned(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Status AppendBuffer::write_owned(std::vector<uint8_t> bytes) {
  size_ += bytes.size();
  if (!bytes.empty()) chunks_.push_back({std::move(bytes), {}});
  return ok_status();
}

Status AppendBuffer::write_borrowed(std::span<const uint8_t> bytes) {
  size_ += bytes.size();
  if (!bytes.empty()) chunks_.push_back({{}, bytes});
  return ok_status();
}

namespace {

// Writes the appended bytes [from, to) at their place after `appended.start()`.
Status pwrite_appended(int fd, const AppendBuffer& appended, uint64_t from, uint64_t to) {
  uint64_t at = 0;
  for (const AppendBuffer::Chunk& held : appended.chunks()) {
    const std::span<const uint8_t> chunk = held.bytes();
    const uint64_t begin = std::max(from, at), end = std::min(to, at + chunk.size());
    if (begin < end) ZARN_TRY(pwrite_all(fd, chunk.subspan(begin - at, end - begin), appended.start() + begin));
    at += chunk.size();
  }
  return ok_status();
}

}  // namespace

Status commit_appended_footer(OnDemandStorage& t, AppendBuffer appended, FileFooter footer, FileHeader header) {
  // The header, footer offset and footer are published one by one.
  RowMoves::Scope moving(t.row_moves);
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> footer_bytes, footer.encode());
  const uint64_t footer_offset = appended.position();
  const uint64_t footer_size = footer_bytes.size();
  ZARN_TRY(appended.write_owned(std::move(footer_bytes)));
  ZARN_TRY(appended.write(footer_trailer(footer_size)));
  ZARN_ASSIGN_OR_RETURN(OpenFile out, OpenFile::open(t.path(), O_RDWR, 0666));
  // The bytes continue the file the footer was read from; a file put in its
  // place since then would get them at offsets that mean nothing to it.
  if (!holds_file_at_path(t, out.fd())) return other_error("table file {} was replaced since it was read", t.path());
  const uint64_t total = appended.size();
  const uint64_t body = total - kFooterMagic.size();
  Status written = pwrite_appended(out.fd(), appended, body, total);
  if (written.ok()) written = pwrite_appended(out.fd(), appended, 0, body);
  // Everything the new header will reach is on disk before the header moves.
  if (written.ok()) written = sync_unless_fast(t, out.fd());
  if (!written.ok()) {
    (void)!zarn::fs::ftruncate(out.fd(), static_cast<off_t>(appended.start()));
    return written;
  }

  // The header as the file holds it now, to put back if the new one fails.
  std::vector<uint8_t> previous(header.to_bytes().size());
  const bool kept_previous =
      ::pread(out.fd(), previous.data(), previous.size(), 0) == static_cast<ssize_t>(previous.size());
  header.version = kFormatVersion;
  header.footer_offset = footer_offset;
  header.row_count = live_rows_of(footer.row_groups);
  header.row_group_count = static_cast<uint32_t>(footer.row_groups.size());
  header.column_count = static_cast<uint32_t>(footer.schema.columns.size());
  Status moved = pwrite_all(out.fd(), header.to_bytes(), 0);
  if (moved.ok()) moved = sync_unless_fast(t, out.fd());
  if (!moved.ok()) {
    // A torn or unsynced header may already name the new rows, which the
    // caller is told were not stored: the old header goes back, and the
    // appended bytes with it.
    if (kept_previous && pwrite_all(out.fd(), previous, 0).ok() && sync_unless_fast(t, out.fd()).ok())
      (void)!zarn::fs::ftruncate(out.fd(), static_cast<off_t>(appended.start()));
    return moved;
  }

  t.set_header(header);
  t.set_footer_offset(footer_offset);
  t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  forget_old_file(t);
  set_file_synced(t, t.durability() != Durability::Fast);
  note_table_change(t);
  return ok_status();
}

namespace {
Status write_table_from_rows_locked(OnDemandStorage& t, WholeTableRows rows);
}  // namespace

Status write_table_from_memory(OnDemandStorage& t) {
  RowMoves::Scope moving(t.row_moves);
  auto file_mutex = table_file_mutex(t.path());
  return write_table_from_rows_locked(t, snapshot_live_rows(t));
}

Status write_table_from_rows(OnDemandStorage& t, WholeTableRows rows) {
  RowMoves::Scope moving(t.row_moves);
  auto file_mutex = table_file_mutex(t.path());
  return write_table_from_rows_locked(t, std::move(rows));
}

namespace {

Status write_table_from_rows_locked(OnDemandStorage& t, WholeTableRows rows) {
  const uint64_t n = rows.ids.size();
  const uint32_t group_rows = choose_row_group_size(rows.schema, rows.columns, n);

  GroupWriter w;
  w.codec = t.compression();
  w.implicit_ids_allowed = is_temporary_table_path(t.path());
  w.choose_dictionary = true;
  w.zone_maps = true;
  for (const auto& column : rows.schema.columns) w.codes.push_back(column.second);

  const std::string tmp = unique_temp_path(t.path());
  ZARN_ASSIGN_OR_RETURN(OpenFile out, OpenFile::open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666));
  std::vector<ColumnStatsEntry> stats;
  auto written = [&]() -> Result<std::pair<FileHeader, FileFooter>> {
    FileSink sink(out.fd(), kHeaderSize, kWholeFileBuffer);
    // The statistics side file's entries are folded while the groups are
    // encoded and written.
    Status groups_written = ok_status();
    parallel::for_each(2, [&](size_t k) {
      if (k == 0) {
        groups_written = write_row_groups(w, {rows.ids, rows.columns, rows.null_bitmaps, {}, 0}, group_rows, sink);
      } else {
        stats = column_stats_entries(rows.schema, rows.columns, rows.null_bitmaps);
      }
    });
    ZARN_TRY(std::move(groups_written));
    if (n == 0) {
      const auto empty = empty_row_group_header(static_cast<uint32_t>(rows.schema.columns.size()));
      w.row_groups.push_back(RowGroupMeta{sink.position(), kRowGroupHeaderSize, 0, 0, 0, 0});
      ZARN_TRY(sink.write(empty));
    }
    FileFooter footer;
    footer.schema = rows.schema;
    for (size_t j = 0; j < w.codes.size(); ++j) footer.schema.columns[j].second = w.codes[j];
    footer.row_groups = w.row_groups;
    footer.zone_maps = std::move(w.zone_map_lists);
    if (n > 0) footer.chunk_index = std::move(w.chunk_index);
    ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> footer_bytes, footer.encode());
    FileHeader header = rows.header;
    header.footer_offset = sink.position();
    ZARN_TRY(sink.write(footer_bytes));
    ZARN_TRY(sink.flush());
    header.version = kFormatVersion;
    header.row_count = n;
    header.column_count = static_cast<uint32_t>(footer.schema.columns.size());
    header.row_group_count = static_cast<uint32_t>(footer.row_groups.size());
    header.row_group_size = group_rows;
    header.reserved = {0, 0, 0};
    ZARN_TRY(pwrite_all(out.fd(), header.to_bytes(), 0));
    ZARN_TRY(sync_unless_fast(t, out.fd()));
    // The statistics of the old rows must not outlive them; the old file
    // stays in place when they cannot be removed.
    ZARN_TRY(remove_stats_sidecar(t.path()));
    return std::make_pair(header, std::move(footer));
  }();
  Result<OpenFile> reader = written.ok() ? OpenFile::open_read_only(tmp) : Result<OpenFile>(written.error());
  if (reader.ok() && zarn::fs::rename(tmp.c_str(), t.path().c_str()) != 0) reader = os_error("rename " + tmp, errno);
  if (!reader.ok()) {
    ::unlink(tmp.c_str());
    return std::move(reader).error();
  }
  out.reset();
  Status dir_synced = t.durability() == Durability::Fast ? ok_status() : fs::sync_parent_dir(t.path());
  write_stats_sidecar(t.path(), std::move(stats));

  auto& [header, footer] = *written;
  const uint64_t max_id = n ? rows.ids.back() : 0;
  t.set_file(std::move(reader).value());
  t.edit_aux_file()->reset();
  t.set_header(header);
  t.set_footer_offset(header.footer_offset);
  t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  forget_old_file(t);
  {
    auto held = t.write_rows(row_field::kRowData);
    held.deleted() = std::vector<uint8_t>(bitmap_bytes(n), 0);
    held.null_bitmaps() = std::move(rows.null_bitmaps);
    held.columns() = std::move(rows.columns);
    held.ids() = std::move(rows.ids);
    held.id_to_row() = std::nullopt;
  }
  t.set_active_count(n);
  t.set_loaded_rows(n);
  t.set_fully_loaded(true);
  if (n && t.next_id() <= max_id) t.set_next_id(max_id + 1);
  set_file_synced(t, t.durability() != Durability::Fast);
  note_table_change(t);
  return dir_synced;
}

}  // namespace

Status write_row_group_to_disk(OnDemandStorage& t, std::span<const uint64_t> ids,
                               std::span<const ColumnData> columns,
                               std::span<const std::vector<uint8_t>> null_bitmaps, bool with_deletions,
                               uint64_t first_row) {
  auto file_mutex = table_file_mutex(t.path());
  FileHeader header = *t.read_header();
  if (header.version != kFormatVersion || header.footer_offset == 0) {
    return invalid_data("write_row_group_to_disk requires V4 format file");
  }
  const uint64_t group_rows = std::max(header.row_group_size, kMinAppendGroupRows);
  ZARN_ASSIGN_OR_RETURN(FileLayout layout, current_layout(t));
  FileFooter footer = std::move(layout.footer);
  {
    auto schema = t.read_schema();
    for (size_t i = 0; i < schema->columns.size(); ++i) {
      const auto& [name, code] = schema->columns[i];
      if (footer.schema.column_index(name)) continue;
      const size_t pos = footer.schema.add_column(name, code);
      if (i < schema->column_meta.size()) footer.schema.column_meta[pos] = schema->column_meta[i];
    }
  }
  std::vector<uint8_t> deleted;
  if (with_deletions) deleted = t.deleted_snapshot();

  GroupWriter w;
  w.codec = t.compression();
  w.implicit_ids_allowed = is_temporary_table_path(t.path());
  // Appended groups carry value ranges too: a table built by many stores
  // keeps its range pruning and its proofs that a WHERE holds everywhere.
  w.zone_maps = true;
  for (const auto& column : footer.schema.columns) w.codes.push_back(column.second);
  const size_t written_columns = std::min(columns.size(), footer.schema.columns.size());

  // Statistics describe whole-file writes only; stale ones must go first.
  ZARN_TRY(remove_stats_sidecar(t.path()));
  // New bytes start at the current end: the old footer and anything a failed
  // append left behind stay untouched until the header no longer reaches them.
  AppendBuffer sink(layout.file_length);
  RowsToWrite rows{ids, columns.first(written_columns), null_bitmaps, deleted, first_row};
  const std::optional<FoldedRows> folded = fold_small_tail_groups(t, footer, rows, group_rows);
  if (folded) {
    // The folded groups' bytes stay where they are, unreached.
    footer.row_groups.resize(folded->first_group);
    if (footer.chunk_index.size() > folded->first_group) footer.chunk_index.resize(folded->first_group);
    if (footer.zone_maps.size() > folded->first_group) footer.zone_maps.resize(folded->first_group);
    rows = {folded->ids, folded->columns, folded->null_bitmaps, folded->deleted, 0};
  }
  ZARN_TRY(write_row_groups(w, rows, group_rows, sink));
  if (ids.empty() && footer.row_groups.empty()) {
    w.row_groups.push_back(RowGroupMeta{sink.position(), kRowGroupHeaderSize, 0, 0, 0, 0});
    ZARN_TRY(sink.write(empty_row_group_header(static_cast<uint32_t>(footer.schema.columns.size()))));
  } else if (!w.chunk_index.empty()) {
    // Chunk-index list i belongs to group i: groups written without one get
    // an empty list so the new lists line up with their groups.
    footer.chunk_index.resize(footer.row_groups.size());
    for (auto& list : w.chunk_index) footer.chunk_index.push_back(std::move(list));
  }
  if (!w.zone_map_lists.empty()) {
    // Zone-map list i belongs to group i, as the chunk index's lists do.
    footer.zone_maps.resize(footer.row_groups.size());
    for (auto& list : w.zone_map_lists) footer.zone_maps.push_back(std::move(list));
  }
  footer.row_groups.insert(footer.row_groups.end(), w.row_groups.begin(), w.row_groups.end());
  ZARN_TRY(commit_appended_footer(t, std::move(sink), std::move(footer), header));
  t.loaded_rows_fetch_add(ids.size());
  return ok_status();
}

}  // namespace zarn::storage
