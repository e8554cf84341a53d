/*
 * Turns stored rows into in-memory rows. A file with a footer is decoded group by group into a
 * private DecodedTable, and only a complete result is swapped into the table object under one
 * write hold. A file without a footer is read column by column instead. After the swap the id
 * counter and row counts are set, the rows are put in id order, and pending cell updates are
 * applied last. Log records join the same rows by appending, where a column with no values for the
 * new rows is padded with nulls.
 */
#include "storage/file/write/whole_decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "storage/file/write/cell_overlay.h"
#include "storage/file/mmap_scan/block_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

// Used both for the columns being filled and for the schema installed with them, so the two agree
// on the kind.
StorageTypeCode decoded_kind_code(StorageTypeCode code) {
  return code == type_code::kStringDict ? type_code::kString : code;
}

// Sets bits `from` up to but not including `to`, growing the bitmap if it is too short and leaving
// an empty range alone. From 6 to 10 the bitmap needs two bytes: bits 6 and 7 of byte 0 and bits 0
// and 1 of byte 1 are set.
void set_bits(std::vector<uint8_t>& bitmap, uint64_t from, uint64_t to) {
  if (to > from && bitmap.size() < (to + 7) / 8) bitmap.resize((to + 7) / 8, 0);
  for (uint64_t i = from; i < to; ++i) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// Moves the counter up to `candidate` and never down. The loop retries while other writers change
// the counter, and ends once it has reached the candidate or passed it.
void raise_next_id(OnDemandStorage& t, uint64_t candidate) {
  uint64_t current = t.next_id();
  while (candidate > current && !t.next_id_compare_exchange_weak(current, candidate)) {
  }
}

// The decoded rows of every group, concatenated in group order.
struct DecodedTable {
  // Position i in the ids, the columns and both kinds of bitmap means the same row. A vector
  // column of unknown width is the exception and may be shorter.
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<std::vector<uint8_t>> nulls;
  std::vector<uint8_t> deleted;
  uint64_t rows = 0;
};

// Appends each group's rows to the running result. Any error drops the whole result, so the caller
// never installs part of a file.
Result<DecodedTable> decode_groups(MmapSlot& slot, int fd, const FileFooter& footer, uint64_t file_length) {
  DecodedTable out;
  uint64_t total = 0;
  for (const RowGroupMeta& m : footer.row_groups) total += m.row_count;
  // Row counts are bounded by the file's bytes before anything is reserved.
  out.ids.reserve(std::min(total, file_length));
  for (const auto& [name, code] : footer.schema.columns) out.columns.push_back(ColumnData::new_empty(decoded_kind_code(code)));
  out.nulls.resize(footer.schema.columns.size());
  for (const RowGroupMeta& m : footer.row_groups) {
    if (m.row_count == 0) continue;
    uint64_t end;
    // The sum is checked for overflow before it is compared with the file length. Both tests come
    // before the buffer is allocated, so a damaged size cannot ask for more bytes than the file
    // has.
    if (!add_fits(m.offset, m.size, end) || end > file_length) return invalid_data("RG extends past EOF");
    std::vector<uint8_t> block(m.size);
    ZARN_TRY(read_at(slot, fd, block.data(), block.size(), m.offset));
    ZARN_ASSIGN_OR_RETURN(DecodedRowGroup g, decode_row_group_block(block, m.first_id, m.row_count,
                                                                    footer.schema.columns));
    // Groups need not hold a multiple of eight rows, so bitmaps are joined by bit and not by byte.
    // After a first group of 10 rows, the next group's bits start at bit 2 of byte 1.
    const uint64_t start = out.rows;
    const uint64_t r = m.row_count;
    out.ids.insert(out.ids.end(), g.ids.begin(), g.ids.end());
    copy_bits(out.deleted, start, g.deleted, r);
    for (size_t c = 0; c < out.columns.size(); ++c) {
      // The length before and after shows whether the append took every value. A shortfall means
      // the group's column is of another kind, and going on would shift all later rows of this
      // column.
      const uint64_t before = out.columns[c].len();
      out.columns[c].append(g.columns[c]);
      if (out.columns[c].len() != before + g.columns[c].len()) {
        return invalid_data("RG column {} decodes to another kind than earlier groups", c);
      }
      copy_bits(out.nulls[c], start, g.null_bitmaps[c], r);
      // A group written before the column existed holds none of its rows.
      pad_with_nulls(out.columns[c], out.nulls[c], start + r);
    }
    out.rows += r;
  }
  return out;
}

// A file whose header counts rows but has no footer: each column read whole
// from its location entry.
Status decode_without_footer(OnDemandStorage& t) {
  // The code below fills only columns and null bitmaps, so the ids have to be loaded separately,
  // before the row hold is taken.
  ZARN_TRY(ensure_ids_loaded(t));
  const uint64_t rows = t.read_header()->row_count;
  const TableSchema schema = t.schema_snapshot();
  const std::vector<ColumnLocation> locations = t.column_locations_snapshot();
  auto file = t.read_file();
  if (!file->has_value()) return not_connected("File not open");
  auto slot = t.edit_mmap();
  auto held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  auto& columns = held.columns();
  auto& nulls = held.null_bitmaps();
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    const StorageTypeCode code = schema.columns[c].second;
    ColumnData data;
    std::vector<uint8_t> bitmap;
    // Entries 0 and 2 of a location are the file offsets of the values and of the null bitmap;
    // entry 3 is the bitmap's length in bytes, zero when there is none.
    if (c < locations.size()) {
      ZARN_ASSIGN_OR_RETURN(data, read_variable_column_range(*slot, (*file)->fd(), locations[c][0], code, 0, rows));
      if (locations[c][3] != 0) {
        bitmap.resize(locations[c][3]);
        ZARN_TRY(read_at(*slot, (*file)->fd(), bitmap.data(), bitmap.size(), locations[c][2]));
      }
    } else {
      data = ColumnData::new_zeroed(code, rows);
    }
    // Columns are visited in schema order, so when position c does not exist yet, push_back lands
    // exactly there.
    if (c < columns.size()) {
      columns[c] = std::move(data);
    } else {
      columns.push_back(std::move(data));
    }
    if (nulls.size() <= c) nulls.resize(c + 1);
    if (!bitmap.empty()) nulls[c] = std::move(bitmap);
  }
  return ok_status();
}

}  // namespace

void pad_with_nulls(ColumnData& column, std::vector<uint8_t>& nulls, uint64_t rows) {
  const uint64_t from = column.len();
  while (column.len() < rows) {
    // A column that cannot grow keeps its length after push_null. Without this check the loop
    // would never end.
    const uint64_t before = column.len();
    column.push_null();
    if (column.len() == before) break;
  }
  // The range stops at the length actually reached, not at `rows`, so a column that stayed short
  // gets no bits for cells it does not hold. Padding 3 rows to 5 sets bits 3 and 4.
  set_bits(nulls, from, column.len());
}

namespace {

// A bit past the end of the bitmap reads as unset, so bitmaps may be shorter than the rows.
bool bit_of(const std::vector<uint8_t>& bitmap, uint64_t i) {
  return i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8)) & 1;
}

// `order[i]` is the old position of the row that moves to i. With order {2, 0, 1} and only bit 2
// set, the result has only bit 0 set. An empty bitmap stays empty.
std::vector<uint8_t> permuted_bits(const std::vector<uint8_t>& bitmap, std::span<const uint64_t> order) {
  if (bitmap.empty()) return bitmap;
  std::vector<uint8_t> out(std::max<size_t>(bitmap.size(), (order.size() + 7) / 8), 0);
  for (uint64_t i = 0; i < order.size(); ++i) {
    if (bit_of(bitmap, order[i])) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

}  // namespace

// Computes one permutation from the ids and applies it to ids, cells, null bits and deleted bits
// under a single write hold. Ids {5, 2, 9} give the order {1, 0, 2}.
void order_memory_rows_by_id(OnDemandStorage& t) {
  auto held = t.write_rows(row_field::kRowData);
  auto& ids = held.ids();
  if (std::is_sorted(ids.begin(), ids.end())) return;
  const uint64_t n = ids.size();
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  // The sort must be stable, since rows with equal ids have to keep their order.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return ids[a] < ids[b]; });
  std::vector<uint64_t> sorted(n);
  for (uint64_t i = 0; i < n; ++i) sorted[i] = ids[order[i]];
  ids = std::move(sorted);
  // A column shorter than the rows (a vector column of unknown width) holds
  // no cell to move.
  for (ColumnData& c : held.columns()) {
    if (c.len() == n) c = c.take(order);
  }
  for (auto& bitmap : held.null_bitmaps()) bitmap = permuted_bits(bitmap, order);
  held.deleted() = permuted_bits(held.deleted(), order);
  // The index maps ids to the old positions, so it is dropped.
  held.id_to_row() = std::nullopt;
}

// Everything that can fail on the footer path happens before the rows are touched; from the swap
// on there are no error returns.
Status read_file_into_memory(OnDemandStorage& t) {
  const FileHeader header = t.header_snapshot();
  if (header.row_count == 0) return ok_status();
  // The stored rows join memory and memory becomes where they are read.
  RowMoves::Scope moving(t.row_moves);
  if (header.footer_offset == 0) return decode_without_footer(t);
  // The snapshot was taken before the move scope began, so the offset is read again from the
  // header and checked again.
  const uint64_t footer_offset = t.read_header()->footer_offset;
  if (footer_offset == 0) return invalid_data("V4 file has no footer");
  FileFooter footer;
  DecodedTable decoded;
  {
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open for V4 read");
    const int fd = (*file)->fd();
    auto slot = t.edit_mmap();
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error("fstat", errno);
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // Must come before the subtraction below, which would wrap around for an offset past the end
    // of the file.
    if (footer_offset > length) return invalid_data("V4 file has no footer");
    std::vector<uint8_t> footer_bytes(length - footer_offset);
    ZARN_TRY(read_at(*slot, fd, footer_bytes.data(), footer_bytes.size(), footer_offset));
    ZARN_ASSIGN_OR_RETURN(footer, FileFooter::parse(footer_bytes));
    ZARN_ASSIGN_OR_RETURN(decoded, decode_groups(*slot, fd, footer, length));
  }
  TableSchema schema = footer.schema;
  for (auto& [name, code] : schema.columns) code = decoded_kind_code(code);

  uint64_t largest_last = 0, deleted_rows = 0;
  for (const RowGroupMeta& m : footer.row_groups) {
    largest_last = std::max(largest_last, m.last_id);
    deleted_rows += m.deleted_count;
  }
  // The next id follows the largest last id of the groups: last ids 40 and 25 give 41. If every
  // group records 0, the decoded ids decide, and with no ids at all it is 1.
  uint64_t next = 1;
  if (largest_last != 0) {
    next = largest_last + 1;
  } else if (!decoded.ids.empty()) {
    next = *std::max_element(decoded.ids.begin(), decoded.ids.end()) + 1;
  }
  const uint64_t total = decoded.rows;
  // Makes the deleted bitmap cover every row, so 10 rows have at least 2 bytes.
  decoded.deleted.resize(std::max<size_t>(decoded.deleted.size(), (total + 7) / 8), 0);
  {
    // All parts are replaced under one hold, so no reader pairs new ids with old cells. The id
    // index goes too, as it describes the former rows.
    auto held = t.write_rows(row_field::kAll);
    held.schema() = std::move(schema);
    held.ids() = std::move(decoded.ids);
    held.columns() = std::move(decoded.columns);
    held.null_bitmaps() = std::move(decoded.nulls);
    held.deleted() = std::move(decoded.deleted);
    held.id_to_row() = std::nullopt;
  }
  // Rows still in the log own ids as well, so the counter must pass them. The largest 64-bit id is
  // kept as it is, because adding 1 would wrap to 0.
  if (has_delta_file(t.path())) {
    auto logged = delta_meta_max_id(delta_file_path(t.path()));
    if (logged.ok()) next = std::max(next, *logged == std::numeric_limits<uint64_t>::max() ? *logged : *logged + 1);
  }
  raise_next_id(t, next);
  // Deleted rows stay in memory but are not active: 100 rows with 7 deleted give 93. The clamp
  // keeps a deleted count above the total from wrapping below zero.
  t.set_active_count(total - std::min(total, deleted_rows));
  t.set_loaded_rows(total);
  t.set_fully_loaded(true);
  // Ordering comes before the cell updates, so these meet rows already in their final positions.
  order_memory_rows_by_id(t);
  apply_delta_store(t);
  return ok_status();
}

void apply_delta_rows(OnDemandStorage& t, std::span<const uint64_t> ids, const PendingColumns& record,
                      const std::map<std::string, std::vector<std::string>>& binaries) {
  if (ids.empty()) return;
  // The counter moves past these ids before the rows appear, so it does not hand them out again
  // meanwhile.
  for (uint64_t id : ids) raise_next_id(t, id == std::numeric_limits<uint64_t>::max() ? id : id + 1);
  const uint64_t k = ids.size();
  {
    // Every part of the rows at once, so that no reader sees ids without
    // their cells.
    auto rows = t.write_rows(row_field::kAll);
    auto& schema = rows.schema();
    auto& held = rows.ids();
    auto& columns = rows.columns();
    auto& nulls = rows.null_bitmaps();
    auto& deleted = rows.deleted();
    auto& index = rows.id_to_row();
    const uint64_t n = held.size();
    for (const auto& [name, v] : record.ints) schema.add_column(name, type_code::kInt64);
    for (const auto& [name, v] : record.floats) schema.add_column(name, type_code::kFloat64);
    for (const auto& [name, v] : record.strings) schema.add_column(name, type_code::kString);
    for (const auto& [name, v] : binaries) schema.add_column(name, type_code::kBinary);
    for (const auto& [name, v] : record.bools) schema.add_column(name, type_code::kBool);
    if (nulls.size() < schema.columns.size()) nulls.resize(schema.columns.size());
    // A column new to the schema first gets a cell for each of the n earlier rows, all marked
    // null, so that the values appended below line up with the new ids. With n = 10 that is a
    // two-byte bitmap with bits 0 to 9 set.
    while (columns.size() < schema.columns.size()) {
      const size_t c = columns.size();
      columns.push_back(ColumnData::new_zeroed(schema.columns[c].second, n));
      nulls[c].assign((n + 7) / 8, 0);
      set_bits(nulls[c], 0, n);
    }
    // The lookup result is used unchecked: each name passed here was given to the schema above.
    auto column_of = [&](const std::string& name) -> ColumnData& { return columns[*schema.column_index(name)]; };
    for (const auto& [name, values] : record.ints) column_of(name).extend_numbers(values);
    for (const auto& [name, values] : record.floats) {
      // If the table holds this name in another kind, nothing is appended and the padding below
      // makes the new cells null.
      if (auto* f = column_of(name).get_if<ColumnData::Float64>()) f->values.insert(f->values.end(), values.begin(), values.end());
    }
    for (const auto& [name, values] : record.strings) column_of(name).extend_strings(values);
    for (const auto& [name, values] : binaries) {
      if (auto* b = column_of(name).get_if<ColumnData::Binary>()) {
        // Offsets carry a leading 0, so that value i lies between offsets i and i + 1. An empty
        // column may not have it yet.
        if (b->offsets.empty()) b->offsets.push_back(0);
        for (const std::string& v : values) {
          b->data.insert(b->data.end(), v.begin(), v.end());
          b->offsets.push_back(b->data.size());
        }
      }
    }
    for (const auto& [name, values] : record.bools) {
      if (auto* b = column_of(name).get_if<ColumnData::Bool>()) {
        for (uint8_t v : values) {
          // A new byte is added just when the length reaches a multiple of eight: with 8 values in
          // 1 byte, the ninth needs a second byte.
          if (b->data.size() * 8 <= b->len) b->data.push_back(0);
          if (v) b->data[b->len / 8] |= static_cast<uint8_t>(1u << (b->len % 8));
          ++b->len;
        }
      }
    }
    held.insert(held.end(), ids.begin(), ids.end());
    // Columns the record does not carry get null rows.
    for (size_t c = 0; c < columns.size(); ++c) pad_with_nulls(columns[c], nulls[c], n + k);
    if (deleted.size() < (n + k + 7) / 8) deleted.resize((n + k + 7) / 8, 0);
    // Only an index already built is extended. New row j sits at n + j, and a repeated id then
    // points to its latest row.
    if (index.has_value()) {
      for (uint64_t j = 0; j < k; ++j) (*index)[ids[j]] = n + j;
    }
    {
      // The header changes while the rows are still held, so its counts match them once they
      // become visible.
      auto header = t.edit_header();
      header->row_count = n + k;
      header->column_count = static_cast<uint32_t>(schema.columns.size());
    }
  }
  t.active_count_fetch_add(k);
}

}  // namespace zarn::storage
