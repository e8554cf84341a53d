/*
 * Rebuilds a table's file by copying every kept row into a temporary file and renaming it over the
 * old one. rewrite_streaming gathers rows from the stored row groups, then the pending-row log,
 * then memory, and passes each through RowSink, which lays pending cell updates over the stored
 * values and writes a group whenever the builders fill. RewriteFile::commit finishes the footer
 * and header and does the rename, after which install_rewritten_file resets the in-memory table to
 * point at the new file. The log is retired only after that, so a crash in between can leave rows
 * in both places. Both the next rewrite and drop_folded_pending_log, run on open, recognise such
 * rows by id and let the file's copy win.
 */
#include "storage/file/write/rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/files/fs.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/format/column_stats.h"
#include "storage/file/write/pending_patches.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/durability/table_lock.h"
#include "common/files/fs_faults.h"

namespace zarn::storage {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

// Loops because a write may take only part of the buffer: each pass drops the n bytes accepted and
// continues with the rest. A call interrupted by a signal is repeated, and other failures are
// returned with the path.
Status write_all(int fd, std::span<const uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = zarn::fs::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

// Bits are numbered from the low end of each byte: i = 10 sets mask 4 in byte 1. The bitmap grows
// only as far as the highest bit set, so it may be shorter than the number of rows; bit_at reads
// the missing tail as 0.
void set_bit(std::vector<uint8_t>& bits, uint64_t i) {
  if (bits.size() <= i / 8) bits.resize(i / 8 + 1, 0);
  bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

bool bit_at(std::span<const uint8_t> bits, uint64_t i) {
  return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
}

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, v);
}

// Copies one stored vector row of `width` bytes, the builder taking the
// source's dimension when it has none yet.
template <class V>
void append_vector_row(V& builder, const V& source, uint64_t row, uint64_t width) {
  if (builder.dim == 0) builder.dim = source.dim;
  const uint64_t start = row * width;
  // The row occupies bytes start to start + width of the source. With width 12, row 2 needs bytes
  // 24 to 35, so a source of only 30 bytes gives 12 zero bytes instead of a read past its end.
  if (builder.dim != source.dim || width == 0 || start + width > source.data.size()) {
    builder.data.insert(builder.data.end(), width ? width : 0, 0);
    return;
  }
  builder.data.insert(builder.data.end(), source.data.begin() + static_cast<ptrdiff_t>(start),
                      source.data.begin() + static_cast<ptrdiff_t>(start + width));
}

// The storage code of a pending-row log column.
StorageTypeCode code_of_log_column(const ColumnData& c) { return type_code_of_kind(c); }

// Where a kept row's output values come from, beyond the stored row groups.
struct RowSource {
  const ColumnData* column = nullptr;  // null: default value
  uint64_t row = 0;
  bool is_null = false;
};

// The rows a rewrite adds to the output: one row at a time into the builders,
// with the pending cell updates applied, writing a group when it is full.
class RowSink {
 public:
  RowSink(RowGroupBuilders& w, RewriteFile& out, const ColumnList& columns, uint64_t group_rows,
          const DeltaStore::Updates& updates)
      : w_(w), out_(out), columns_(columns), group_rows_(group_rows), updates_(updates) {}

  // Adds one row to every builder, so all columns stay as long as the id list. source_of(j) is
  // asked for column j only when no pending update has filled that cell, and the column it points
  // to must stay alive until the call returns. The caller must already have dropped deleted and
  // duplicate rows, as nothing here checks for them.
  template <class SourceOf>
  Status add(uint64_t id, const SourceOf& source_of) {
    // A group's ids ascend (reads search them): a row older than the last
    // one taken, such as a log row written before a later group, starts a
    // group of its own.
    if (!w_.ids.empty() && id < w_.ids.back()) ZARN_TRY(flush_row_group_builders(w_, out_));
    // Read after the possible flush above, because the null bitmaps are indexed by position within
    // the current group, not within the file.
    const uint64_t at = w_.ids.size();
    const auto pending = updates_.find(id);
    for (size_t j = 0; j < columns_.size(); ++j) {
      ColumnData& b = w_.builders[j];
      if (pending != updates_.end()) {
        auto u = pending->second.find(columns_[j].first);
        if (u != pending->second.end()) {
          // A null still pushes a placeholder into the builder to keep the columns aligned; the
          // bitmap bit is what marks the cell as null.
          if (u->second.value.is_null()) {
            b.push_null();
            set_bit(w_.null_bitmaps[j], at);
            continue;
          }
          if (apply_pending_value(b, u->second.value)) continue;
          // The builder does not take the value as it is: the row is copied
          // as stored and the update stays pending over it.
          untaken_[id].insert_or_assign(u->first, u->second);
        }
      }
      const RowSource s = source_of(j);
      if (!s.column) {
        // A row written before its column existed reads NULL in it.
        b.push_null();
        set_bit(w_.null_bitmaps[j], at);
        continue;
      }
      append_stored_value(b, *s.column, s.row, s.is_null);
      if (s.is_null) set_bit(w_.null_bitmaps[j], at);
    }
    w_.ids.push_back(id);
    // Tracks the largest id over all groups, not just the last one, since a log row may carry a
    // smaller id than a row already copied. It stays empty when no row is kept.
    max_id_ = max_id_ ? std::max(*max_id_, id) : id;
    if (w_.ids.size() >= group_rows_) return flush_row_group_builders(w_, out_);
    return ok_status();
  }

  std::optional<uint64_t> max_id() const { return max_id_; }
  const DeltaStore::Updates& untaken() const { return untaken_; }

 private:
  RowGroupBuilders& w_;
  RewriteFile& out_;
  const ColumnList& columns_;
  uint64_t group_rows_;
  const DeltaStore::Updates& updates_;
  DeltaStore::Updates untaken_;
  std::optional<uint64_t> max_id_;
};

// The in-memory rows that are in no row group: the last ones of `ids` and
// of the in-memory columns.
uint64_t memory_only_rows(OnDemandStorage& t) {
  uint64_t column_rows = 0;
  for (const ColumnData& c : *t.read_columns()) column_rows = std::max(column_rows, c.len());
  return std::min(pending_row_count(t), column_rows);
}

// The ids the file's row groups store (deleted rows included) that are at
// least `least`.
Result<std::unordered_set<uint64_t>> stored_ids_from(MmapSlot& slot, int fd, const FileFooter& footer,
                                                     uint64_t least) {
  std::unordered_set<uint64_t> out;
  std::vector<uint8_t> block;
  for (const RowGroupMeta& g : footer.row_groups) {
    // A group's ids ascend, so last_id decides whether it can matter. With least = 500, a group
    // ending at 499 is skipped unread, while one covering 450 to 700 is read and gives only its
    // ids from 500 up.
    if (g.row_count == 0 || g.last_id < least) continue;
    block.resize(g.size);
    ZARN_TRY(read_at(slot, fd, block.data(), block.size(), g.offset));
    // The column list is empty because only the ids are wanted here.
    ZARN_ASSIGN_OR_RETURN(DecodedRowGroup rows, decode_row_group_block(block, g.first_id, g.row_count, {}));
    for (uint64_t id : rows.ids) {
      if (id >= least) out.insert(id);
    }
  }
  return out;
}

}  // namespace

// Removes from the log the rows that the table file already stores, which is the state left when a
// rewrite renamed its file but did not get to retire the log. Rows the file marks as deleted count
// as stored too, so their log copies cannot bring them back. With no log, an empty log or no
// shared id, the log is left as it is.
Status drop_folded_pending_log(const std::string& table_path) {
  if (!has_delta_file(table_path)) return ok_status();
  const std::string log = delta_file_path(table_path);
  // Every open comes here: the index walk gives the smallest logged id, and
  // only row groups reaching that far are read.
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  const std::optional<uint64_t> least = index.least_id;
  if (!least) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open_read_only(table_path));
  MmapSlot slot;
  auto layout = read_file_layout(slot, file.fd());
  // A layout error is carried in the result rather than returned at once, so that the local
  // mapping is released on both paths before either error is reported.
  Result<std::unordered_set<uint64_t>> stored =
      layout.ok() ? stored_ids_from(slot, file.fd(), layout->footer, *least)
                  : Result<std::unordered_set<uint64_t>>(std::move(layout).error());
  invalidate_mmap(slot);
  if (!stored.ok()) return std::move(stored).error();
  if (stored->empty()) return ok_status();
  return drop_delta_rows(table_path, [&](uint64_t id) { return stored->contains(id); });
}

// Dictionary columns get plain string builders: each group's rows are gathered as strings, and a
// dictionary source has to be turned into strings before it is appended, since append_stored_value
// copies a value only between equal kinds.
std::vector<ColumnData> fresh_column_buffers(const ColumnList& columns) {
  std::vector<ColumnData> out;
  out.reserve(columns.size());
  for (const auto& [name, code] : columns) {
    out.push_back(ColumnData::new_empty(code == type_code::kStringDict ? type_code::kString : code));
  }
  return out;
}

std::vector<ColumnStatsAccumulator> new_stats_accumulators(const ColumnList& columns) {
  std::vector<ColumnStatsAccumulator> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(ColumnStatsAccumulator::for_code(c.second));
  return out;
}

// A vector builder emptied between groups has no dimension until its first
// row; a default row needs one, so it takes the source's.
void take_dimension(ColumnData& builder, const ColumnData& source) {
  std::visit(
      [&](auto& b) {
        using K = std::decay_t<decltype(b)>;
        if constexpr (requires { b.dim; }) {
          const K* s = source.get_if<K>();
          if (b.dim != 0 || !s) return;
          if constexpr (std::is_same_v<K, ColumnData::QuantizedList>) {
            // A dimension is only taken together with a matching codec. Otherwise the builder
            // stays without one, and append_stored_value can still switch an empty builder to the
            // source's codec.
            if (b.codec != s->codec) return;
          }
          b.dim = s->dim;
        }
      },
      builder.variant());
}

// Appends exactly one row whatever the input: a null, a row past the end of the source or a source
// of another kind becomes a placeholder. It does not touch the null bitmap, which is the caller's
// to set.
void append_stored_value(ColumnData& builder, const ColumnData& source, uint64_t row, bool is_null) {
  // Must come before the null check, because a null row is also a default row: if the first row of
  // a group is null, the vector builder needs its dimension already.
  take_dimension(builder, source);
  if (is_null || row >= source.len() || builder.kind() != source.kind()) {
    builder.push_null();
    return;
  }
  std::visit(
      [&](auto& b) {
        using K = std::decay_t<decltype(b)>;
        const K& s = *source.get_if<K>();
        if constexpr (std::is_same_v<K, ColumnData::Bool>) {
          // Bools are packed eight to a byte, so a new byte is needed whenever len reaches a
          // multiple of 8. At len 8, data holds one byte, 1 <= 8 / 8 is true, and byte 1 is added
          // before its bit is set.
          if (b.data.size() <= b.len / 8) b.data.push_back(0);
          if (bit_at(s.data, row)) b.data[b.len / 8] |= static_cast<uint8_t>(1u << (b.len % 8));
          ++b.len;
        } else if constexpr (std::is_same_v<K, ColumnData::Int64> || std::is_same_v<K, ColumnData::Float64>) {
          b.values.push_back(s.values[row]);
        } else if constexpr (std::is_same_v<K, ColumnData::String> || std::is_same_v<K, ColumnData::Binary>) {
          // Offsets hold one entry more than there are rows, starting at 0: "ab" and "c" give 0,
          // 2, 3. Row i is the bytes between entries i and i + 1.
          if (b.offsets.empty()) b.offsets.push_back(0);
          // Offsets that run backwards or past the data copy nothing. The end offset is pushed all
          // the same, so such a row becomes an empty value and later rows keep their positions.
          if (row + 1 < s.offsets.size() && s.offsets[row] <= s.offsets[row + 1] &&
              s.offsets[row + 1] <= s.data.size()) {
            b.data.insert(b.data.end(), s.data.begin() + static_cast<ptrdiff_t>(s.offsets[row]),
                          s.data.begin() + static_cast<ptrdiff_t>(s.offsets[row + 1]));
          }
          b.offsets.push_back(b.data.size());
        } else if constexpr (std::is_same_v<K, ColumnData::StringDict>) {
          b.indices.push_back(0);
        } else if constexpr (std::is_same_v<K, ColumnData::QuantizedList>) {
          // The dimension is still 0 here if take_dimension met a different codec. An empty
          // builder then adopts the source's codec, and append_vector_row takes the dimension; a
          // builder that already has a dimension keeps its codec, and a row in another codec
          // becomes a default one.
          if (b.dim == 0) b.codec = s.codec;
          // The pair was checked when the column was made; a row without a
          // width is left at its default rather than failing the rewrite.
          auto width = vector_row_byte_width(static_cast<uint8_t>(s.codec), s.dim);
          if (!width.ok() || b.codec != s.codec) {
            builder.push_null();
            return;
          }
          append_vector_row(b, s, row, width.value());
        } else {
          append_vector_row(b, s, row, uint64_t{s.dim} * K::kElementBytes);
        }
      },
      builder.variant());
}

// Returns true after adding exactly one row, or false with the builder untouched, which lets
// RowSink::add append the stored value in its place. No conversion is made between kinds apart
// from timestamps and dates, so an Int64 value for a Float64 column is refused. Vector columns
// have no branch and are refused for every value.
bool apply_pending_value(ColumnData& builder, const data::Value& value) {
  using data::ValueKind;
  if (auto* b = builder.get_if<ColumnData::Bool>(); b && value.kind() == ValueKind::Bool) {
    if (b->data.size() <= b->len / 8) b->data.push_back(0);
    if (value.as_bool()) b->data[b->len / 8] |= static_cast<uint8_t>(1u << (b->len % 8));
    ++b->len;
    return true;
  }
  if (auto* b = builder.get_if<ColumnData::Int64>(); b) {
    // Timestamps and dates are stored as their integers.
    if (value.kind() == ValueKind::Int64) b->values.push_back(value.as_int64());
    else if (value.kind() == ValueKind::Timestamp) b->values.push_back(value.as_timestamp());
    else if (value.kind() == ValueKind::Date) b->values.push_back(value.as_date());
    else return false;
    return true;
  }
  if (auto* b = builder.get_if<ColumnData::Float64>(); b && value.kind() == ValueKind::Float64) {
    b->values.push_back(value.as_float64());
    return true;
  }
  if (auto* b = builder.get_if<ColumnData::String>(); b && value.kind() == ValueKind::String) {
    if (b->offsets.empty()) b->offsets.push_back(0);
    const std::string& s = value.as_string();
    b->data.insert(b->data.end(), s.begin(), s.end());
    b->offsets.push_back(b->data.size());
    return true;
  }
  if (auto* b = builder.get_if<ColumnData::Binary>(); b && value.kind() == ValueKind::Binary) {
    if (b->offsets.empty()) b->offsets.push_back(0);
    const auto& bytes = value.as_bytes();
    b->data.insert(b->data.end(), bytes.begin(), bytes.end());
    b->offsets.push_back(b->data.size());
    return true;
  }
  return false;
}

Status write_rewrite_stats(const std::string& path, const ColumnList& columns,
                           const std::vector<ColumnStatsAccumulator>& stats) {
  std::vector<ColumnStatsEntry> entries;
  for (size_t j = 0; j < columns.size(); ++j) {
    // A column without an accumulator gets an empty one, so there is one entry for each column, in
    // schema order. Min and max are written as 0 when no range was gathered; a reader has to look
    // at the non-null count before using them.
    const ColumnStatsAccumulator s = j < stats.size() ? stats[j] : ColumnStatsAccumulator{};
    const bool ranged = s.non_null != 0 && s.has_range;
    entries.push_back(ColumnStatsEntry{columns[j].first, s.non_null, s.sum, ranged ? s.min : 0.0,
                                       ranged ? s.max : 0.0, s.integer_like});
  }
  const std::vector<uint8_t> bytes = encode_stats_sidecar(entries);
  const std::string stats_path = stats_sidecar_path(path);
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(stats_path, O_WRONLY | O_CREAT | O_TRUNC));
  ZARN_TRY(write_all(f.fd(), bytes, stats_path));
  mark_stats_sidecar_unstamped(path);
  return ok_status();
}

bool same_column_list(const ColumnList& a, const ColumnList& b) { return a == b; }

bool same_vector_derivations(const std::vector<VectorDerivation>& a, const std::vector<VectorDerivation>& b) {
  return a == b;
}

// The sink starts behind the space for the header, which stays unwritten until commit fills it in
// at offset 0. The descriptor is read from file_ because the parameter has already been moved
// from.
RewriteFile::RewriteFile(std::string temp_path, OpenFile file)
    : temp_path_(std::move(temp_path)), file_(std::move(file)), sink_(file_.fd(), kHeaderSize, kWriteBuffer) {}

// The temporary path must be on the same filesystem as the table, since commit moves it into place
// with a rename.
Result<RewriteFile> RewriteFile::create(std::string temp_path) {
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC));
  return RewriteFile(std::move(temp_path), std::move(f));
}

// Writes what is left in the builders, then the footer, then the header, and only then replaces
// the table file. An error before the rename leaves the file at table_path as it was. The returned
// header and footer are the ones written, ready for install_rewritten_file.
Result<std::pair<FileHeader, FileFooter>> RewriteFile::commit(RowGroupBuilders& groups, TableSchema schema,
                                                          FileHeader base, const std::string& table_path, bool sync) {
  ZARN_TRY(flush_row_group_builders(groups, *this));
  // Reached when no row was kept: one block is still written from the empty builders.
  if (groups.row_groups.empty()) ZARN_TRY(write_row_group_block(groups, *this));
  // The schema takes the type codes recorded while the groups were written, so that the footer
  // describes the columns as stored even where that differs from the code the rewrite started
  // with.
  for (size_t j = 0; j < schema.columns.size() && j < groups.recorded_codes.size(); ++j) {
    schema.columns[j].second = groups.recorded_codes[j];
  }
  FileFooter footer;
  footer.schema = std::move(schema);
  footer.row_groups = groups.row_groups;
  footer.zone_maps = groups.zone_maps;
  footer.chunk_index = groups.chunk_index;
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> footer_bytes, footer.encode());
  // Taken before the footer is written, because the header must point at its first byte.
  const uint64_t footer_offset = sink_.position();
  ZARN_TRY(write(footer_bytes));
  ZARN_TRY(sink_.flush());

  // Fields not set below carry over from the old file's header. The header goes last, as the row
  // count, group count and footer offset are known only now.
  FileHeader header = base;
  header.row_count = groups.rows_written;
  header.version = kFormatVersion;
  header.column_count = static_cast<uint32_t>(footer.schema.columns.size());
  header.footer_offset = footer_offset;
  header.row_group_count = static_cast<uint32_t>(footer.row_groups.size());
  header.reserved = {};
  const auto head = header.to_bytes();
  if (zarn::fs::pwrite(file_.fd(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    return os_error("write " + temp_path_, errno);
  }
  // The contents are synced before the rename; otherwise a power loss could leave the table's name
  // on a file whose data never reached the disk. The directory sync after the rename makes the new
  // name itself durable. Without sync, neither is guaranteed.
  if (sync) ZARN_TRY(fs::sync_fd(file_.fd(), temp_path_));
  file_.reset();
  if (zarn::fs::rename(temp_path_.c_str(), table_path.c_str()) != 0) return os_error("rename " + temp_path_, errno);
  if (sync) ZARN_TRY(fs::sync_parent_dir(table_path));
  return std::make_pair(header, std::move(footer));
}

RowGroupBuilders rewrite_builders(const TableSchema& schema, uint8_t codec, bool temporary_table) {
  RowGroupBuilders w;
  // A codec other than LZ4 or Zstd falls back to storing blocks uncompressed.
  w.codec = codec == block_codec::kLz4 || codec == block_codec::kZstd ? codec : block_codec::kNone;
  w.temporary_table = temporary_table;
  w.builders = fresh_column_buffers(schema.columns);
  w.null_bitmaps.resize(schema.columns.size());
  for (const auto& c : schema.columns) w.schema_codes.push_back(c.second);
  w.stats = new_stats_accumulators(schema.columns);
  return w;
}

// Call only after the rename, as it reopens t.path() and expects the new file there. The in-memory
// rows are emptied and the table is marked not fully loaded, so any row found only in memory must
// already be in the new file. If the reopen fails, the table is left without a file.
Status install_rewritten_file(OnDemandStorage& t, const FileHeader& header, FileFooter footer, uint64_t rows,
                              std::optional<uint64_t> max_kept_id) {
  const size_t n = footer.schema.columns.size();
  t.set_column_locations({});
  {
    // Ids, columns, bitmaps and the id index are reset under one guard, so that a reader cannot
    // see ids whose columns are already gone.
    auto held = t.write_rows(row_field::kRowData);
    held.ids().clear();
    held.deleted().clear();
    held.columns() = fresh_column_buffers(footer.schema.columns);
    held.null_bitmaps() = std::vector<std::vector<uint8_t>>(n);
    held.id_to_row() = std::nullopt;
  }
  // The mapping still shows the replaced file, which stays readable after the rename; kept, it
  // would serve old bytes at the new footer's offsets.
  invalidate_mmap(*t.edit_mmap());
  t.invalidate_read_caches();
  t.set_active_count(rows);
  t.set_loaded_rows(rows);
  t.set_fully_loaded(false);
  if (max_kept_id) {
    // The counter is only ever raised. If the largest kept id is 41 and the counter stands at 40,
    // it becomes 42; if it stands at 50, it is left alone. At UINT64_MAX the value is held instead
    // of wrapping to 0. A failed exchange reloads current, so the loop also ends when another
    // thread has moved the counter far enough.
    const uint64_t next = *max_kept_id == UINT64_MAX ? UINT64_MAX : *max_kept_id + 1;
    uint64_t current = t.next_id();
    while (current < next && !t.next_id_compare_exchange_weak(current, next)) {
    }
  }
  // The schema is copied out before the footer is moved on the next line.
  t.write_rows(row_field::kSchema).schema() = footer.schema;
  t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  t.set_header(header);
  t.set_footer_offset(header.footer_offset);
  t.set_aux_file(std::nullopt);
  auto reopened = OpenFile::open_read_only(t.path());
  if (!reopened.ok()) {
    t.set_file(std::nullopt);
    return std::move(reopened).error();
  }
  t.set_file(std::move(reopened).value());
  if (t.durability() != Durability::Fast) {
    ZARN_TRY(sync_file(t));
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kTableFile));
  } else {
    t.needs_sync_fetch_or(sync_bit::kTableFile);
  }
  return ok_status();
}

// Copies the file's rows, then the log's, then those only in memory, and commits the result. Until
// the commit, output goes to the temporary file alone and the log and in-memory rows stay where
// they are, so an error during the copy does not lose them. With purge set, stored rows marked
// deleted only in the in-memory bitmap are left out too.
Status rewrite_streaming(OnDemandStorage& t, bool purge) {
  (void)replay_pending_patches(t.path());
  auto file_mutex = table_file_mutex(t.path());
  RowMoves::Scope moving(t.row_moves);

  FileHeader base;
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) {
      return invalid_data("streaming V4 rewrite requires a V4 base file");
    }
    base = *h;
  }
  // Groups hold at least 1024 rows: a header value of 100 gives 1024, while 65536 is used as it
  // is.
  const uint64_t group_rows = std::max<uint64_t>(base.row_group_size, 1024);
  const bool had_log = has_delta_file(t.path());
  ZARN_ASSIGN_OR_RETURN(std::optional<PendingRows> log, load_delta_file(t.path()));
  // A rewrite that crashed between its rename and the removal of the log
  // left rows in both: the file's copy wins. Ids grow, so only file ids at
  // or above the log's smallest can repeat a log row.
  std::optional<uint64_t> least_log_id;
  if (log && !log->ids.empty()) least_log_id = *std::min_element(log->ids.begin(), log->ids.end());
  std::unordered_set<uint64_t> stored_log_ids;

  RowIdSet deleted_ids;
  DeltaStore::Updates updates;
  {
    // Both sets are copied under one guard, so the deletions and updates applied to the whole
    // rewrite belong to the same moment.
    auto store = t.read_delta_store();
    deleted_ids = store->deleted();
    updates = store->updates();
  }
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return invalid_data("V4 footer missing");

  // The footer's columns come first, and columns known only to memory or the log are added after
  // them. The copy below depends on this order, since it uses column j of the output as column j
  // of a stored group whenever j < stored_columns.
  TableSchema schema = footer->schema;
  {
    auto memory_schema = t.read_schema();
    for (const auto& [name, code] : memory_schema->columns) schema.add_column(name, code);
  }
  if (log) {
    for (const auto& [name, column] : log->columns) schema.add_column(name, code_of_log_column(column));
  }
  const size_t stored_columns = footer->schema.columns.size();
  const ColumnList& columns = schema.columns;

  RowGroupBuilders w = rewrite_builders(schema, t.compression(), is_temporary_table_path(t.path()));
  ZARN_ASSIGN_OR_RETURN(RewriteFile out, RewriteFile::create(unique_temp_path(t.path())));
  RowSink sink(w, out, columns, group_rows, updates);

  {
    // The file and mapping guards last for this block only and must be gone before
    // install_rewritten_file, which takes the mapping for editing and replaces the file.
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open");
    auto slot = t.edit_mmap();
    // Purging leaves out rows marked in the in-memory bitmap; it is held for
    // the whole copy so that it cannot change under the rewrite.
    std::optional<RwLocked<std::vector<uint8_t>>::ReadGuard> marked;
    std::optional<RwLocked<std::optional<std::unordered_map<uint64_t, uint64_t>>>::ReadGuard> index;
    if (purge) {
      marked.emplace(t.read_deleted());
      index.emplace(t.read_id_to_row());
    }
    std::vector<uint8_t> block;
    for (const RowGroupMeta& g : footer->row_groups) {
      if (g.row_count == 0) continue;
      block.resize(g.size);
      ZARN_TRY(read_at(*slot, (*file)->fd(), block.data(), block.size(), g.offset));
      ZARN_ASSIGN_OR_RETURN(DecodedRowGroup rows,
                            decode_row_group_block(block, g.first_id, g.row_count, footer->schema.columns));
      for (uint64_t i = 0; i < rows.ids.size(); ++i) {
        const uint64_t id = rows.ids[i];
        // Noted before the deletion check on purpose: a row deleted in the file must still block
        // its log copy, or the second loop would add the deleted row back.
        if (least_log_id && id >= *least_log_id) stored_log_ids.insert(id);
        if (bit_at(rows.deleted, i) || deleted_ids.contains(id)) continue;
        if (purge && (*index)->has_value()) {
          // The bitmap is indexed by in-memory row position, so the id is first looked up in the
          // index. Without an index, or for an id it lacks, the row is kept.
          auto at = (**index)->find(id);
          if (at != (**index)->end() && bit_at(**marked, at->second)) continue;
        }
        ZARN_TRY(sink.add(id, [&](size_t j) {
          if (j >= stored_columns) return RowSource{};
          return RowSource{&rows.columns[j], i, bit_at(rows.null_bitmaps[j], i)};
        }));
      }
    }
  }

  if (log) {
    for (uint64_t i = 0; i < log->ids.size(); ++i) {
      const uint64_t id = log->ids[i];
      if (deleted_ids.contains(id) || stored_log_ids.contains(id)) continue;
      ZARN_TRY(sink.add(id, [&](size_t j) {
        auto c = log->columns.find(columns[j].first);
        if (c == log->columns.end() || c->second.len() <= i) return RowSource{};
        return RowSource{&c->second, i, log->is_absent(columns[j].first, i)};
      }));
    }
  }

  // Rows appended but in neither the file nor the log would be lost with
  // the in-memory buffers the install empties: they go into the new file.
  const uint64_t pending = memory_only_rows(t);
  if (pending > 0) {
    const TableSchema memory_schema = t.schema_snapshot();
    auto view = t.read_rows(row_field::kIds | row_field::kColumns | row_field::kNullBitmaps | row_field::kDeleted);
    const auto& ids = view.ids();
    const auto& memory = view.columns();
    const auto& nulls = view.null_bitmaps();
    const auto& marked = view.deleted();
    std::vector<std::optional<ColumnData>> plain(memory.size());
    for (size_t c = 0; c < memory.size(); ++c) {
      // A copy is converted, leaving the table's own column unchanged. The builders for dictionary
      // columns hold plain strings, and a dictionary source would be appended as a null.
      if (memory[c].is<ColumnData::StringDict>()) plain[c] = ColumnData(memory[c]).string_dict_to_string();
    }
    std::vector<std::optional<size_t>> position(columns.size());
    // In-memory columns are matched by name, because their order may differ from that of the
    // merged output schema.
    for (size_t j = 0; j < columns.size(); ++j) position[j] = memory_schema.column_index(columns[j].first);
    const uint64_t first_id_at = ids.size() - pending;
    for (uint64_t k = 0; k < pending; ++k) {
      const uint64_t at = first_id_at + k;
      const uint64_t id = ids[at];
      // The in-memory mark is checked here even without purge: these rows are in no row group, and
      // the install clears the bitmap, so copying a marked row would make it live again.
      if (bit_at(marked, at) || deleted_ids.contains(id)) continue;
      ZARN_TRY(sink.add(id, [&](size_t j) {
        const auto c = position[j];
        if (!c || *c >= memory.size()) return RowSource{};
        const ColumnData& column = plain[*c] ? *plain[*c] : memory[*c];
        // Pending rows are the last ones of the ids and of each column, but the two may differ in
        // length, so each is counted from its own end. With 10 ids, 3 pending and a column of 3
        // rows, k = 0 is id position 7 and column row 0.
        const uint64_t row = column.len() - pending + k;
        const bool is_null = *c < nulls.size() && bit_at(nulls[*c], row);
        return RowSource{&column, row, is_null};
      }));
    }
  }

  const bool sync = t.durability() != Durability::Fast;
  ZARN_ASSIGN_OR_RETURN(auto written, out.commit(w, schema, base, t.path(), sync));
  ZARN_TRY(install_rewritten_file(t, written.first, written.second, w.rows_written, sink.max_id()));

  // The log goes only now that the new file holds its rows; retiring it before the rename would
  // lose them in a crash.
  if (had_log) {
    retire_pending_log(t);
  } else {
    t.set_delta_file(std::nullopt);
  }
  ZARN_TRY(write_rewrite_stats(t.path(), written.second.schema.columns, w.stats));
  // Updates the builders refused were not written into the new file, so they are handed back to
  // stay pending over the stored values.
  return keep_untaken_updates(t, sink.untaken());
}

}  // namespace zarn::storage
