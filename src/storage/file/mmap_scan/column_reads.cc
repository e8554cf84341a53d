#include "storage/file/mmap_scan/column_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/mmap_scan/mapped_text.h"
#include "storage/file/mmap_scan/mapped_view.h"

namespace zarn::storage {

namespace {

// Below these sizes a read stays on the calling thread.
constexpr size_t kParallelColumns = 2;
constexpr uint64_t kParallelRows = 50000;

bool run_in_parallel(size_t columns, uint64_t rows) {
  return columns >= kParallelColumns && rows >= kParallelRows;
}

// Runs task(i) for each column, in parallel for large reads, and answers the
// first failure in column order.
Status for_each_column(size_t columns, uint64_t rows, const std::function<Status(size_t)>& task) {
  std::vector<Status> results(columns);
  if (run_in_parallel(columns, rows)) {
    parallel::for_each(columns, [&](size_t i) { results[i] = task(i); });
  } else {
    for (size_t i = 0; i < columns; ++i) {
      results[i] = task(i);
      if (!results[i].ok()) break;
    }
  }
  for (Status& s : results)
    if (!s.ok()) return s;
  return ok_status();
}

// A column's flags are kept only from its first NULL on (rows past their end
// are not NULL), so that a column without NULLs costs no pass per row.
// `before`: the column's rows ahead of the n appended.
void append_flags(std::vector<uint8_t>& flags, uint64_t before, Bytes null_bitmap, uint64_t n) {
  if (!any_bit_among(null_bitmap, n)) return;
  flags.resize(before, 0);
  for (uint64_t r = 0; r < n; ++r) flags.push_back(bit_at(null_bitmap, r) ? 1 : 0);
}

void append_null_rows(std::vector<uint8_t>& flags, uint64_t before, uint64_t n) {
  flags.resize(before, 0);
  flags.insert(flags.end(), n, 1);
}

// Consecutive live rows [begin, end) of a group's body.
struct LiveStretch {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The first n live rows of a body as ascending stretches, and the body rows
// [0, span) that hold them.
struct LiveRows {
  std::vector<LiveStretch> stretches;
  uint64_t span = 0;

  // Whether the rows taken are the body rows [0, span), no deleted row among them.
  bool unbroken() const { return stretches.empty() || (stretches.size() == 1 && stretches[0].begin == 0); }
};

// Walks the set bits of the deletion vector, so a group with few deleted
// rows costs a step per 64 rows and per deleted row. Invalid data when the
// body holds fewer than n live rows.
Result<LiveRows> first_live_rows(const GroupBody& body, uint64_t n) {
  LiveRows out;
  uint64_t taken = 0;
  uint64_t from = 0;
  auto add = [&](uint64_t end) {  // the live rows [from, end)
    if (taken == n || end == from) return;
    const uint64_t take = std::min(end - from, n - taken);
    out.stretches.push_back({from, from + take});
    taken += take;
    out.span = from + take;
  };
  body.for_each_deleted(0, body.rows, [&](uint64_t d) {
    add(d);
    from = d + 1;
  });
  add(body.rows);
  if (taken < n) return invalid_data("RG deletion vector marks more rows than the directory");
  return out;
}

// Moves each stretch's values down behind the ones before it.
template <class T>
void compact_values(std::vector<T>& values, std::span<const LiveStretch> keep) {
  size_t to = 0;
  for (const LiveStretch& s : keep) {
    const size_t n = s.end - s.begin;
    if (s.begin != to) std::memmove(values.data() + to, values.data() + s.begin, n * sizeof(T));
    to += n;
  }
  values.resize(to);
}

// The rows of the stretches (all inside the column's rows), in order, in
// place where the kind allows.
void keep_stretches(ColumnData& column, std::span<const LiveStretch> keep) {
  auto positions = [&] {
    std::vector<uint64_t> at;
    for (const LiveStretch& s : keep)
      for (uint64_t r = s.begin; r < s.end; ++r) at.push_back(r);
    return at;
  };
  bool taken = false;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ColumnData::Int64> || std::is_same_v<T, ColumnData::Float64>) {
          compact_values(c.values, keep);
        } else if constexpr (std::is_same_v<T, ColumnData::StringDict>) {
          compact_values(c.indices, keep);
        } else if constexpr (std::is_same_v<T, ColumnData::String> || std::is_same_v<T, ColumnData::Binary>) {
          // Offsets that do not describe the data are left to the general take.
          for (const LiveStretch& s : keep)
            if (c.offsets[s.begin] > c.offsets[s.end] || c.offsets[s.end] > c.data.size()) return;
          uint64_t rows = 0;
          uint64_t bytes = 0;
          for (const LiveStretch& s : keep) {
            const uint64_t start = c.offsets[s.begin];
            const uint64_t length = c.offsets[s.end] - start;
            if (start != bytes) std::memmove(c.data.data() + bytes, c.data.data() + start, length);
            for (uint64_t r = s.begin; r < s.end; ++r) c.offsets[rows++] = c.offsets[r] - start + bytes;
            bytes += length;
          }
          c.offsets[rows] = bytes;
          c.offsets.resize(rows + 1);
          c.data.resize(bytes);
          taken = true;
          return;
        } else {
          return;  // Bool and vectors: the general take
        }
        taken = true;
      },
      column.variant());
  if (!taken) column = column.take(positions());
}

// A vector column whose chunk set no dimension holds no rows of its own.
bool holds_no_rows(const ColumnData& c) {
  const bool vectors = c.is<ColumnData::FixedList>() || c.is<ColumnData::Float16List>() ||
                       c.is<ColumnData::QuantizedList>();
  return vectors && c.vector_dim() == 0;
}

// The NULL flags of the live rows, kept as append_flags keeps them.
void append_live_flags(std::vector<uint8_t>& flags, uint64_t before, Bytes null_bitmap, const LiveRows& live) {
  if (!any_bit_among(null_bitmap, live.span)) return;
  flags.resize(before, 0);
  for (const LiveStretch& s : live.stretches)
    for (uint64_t r = s.begin; r < s.end; ++r) flags.push_back(bit_at(null_bitmap, r) ? 1 : 0);
}

Status append_live_ids(const GroupBody& body, const LiveRows& live, std::vector<uint64_t>& out) {
  if (live.span == 0) return ok_status();
  if (body.flags.implicit_ids) {
    ZARN_TRY(implicit_id(body.first_id, live.span - 1));  // the last one fits, so all do
    for (const LiveStretch& s : live.stretches)
      for (uint64_t r = s.begin; r < s.end; ++r) out.push_back(body.first_id + r);
    return ok_status();
  }
  const uint8_t* ids = body.bytes().data();  // 8 * rows bytes, checked when the body was opened
  for (const LiveStretch& s : live.stretches)
    for (uint64_t r = s.begin; r < s.end; ++r) out.push_back(load_le<uint64_t>(ids + 8 * r));
  return ok_status();
}

// Uncompressed groups with a chunk index: the columns are read in place and
// only the body rows up to the n-th live row decoded; deleted rows among
// them are then moved out.
Status decode_direct(const OpenedRowGroup& group, std::span<const size_t> columns, uint64_t n, MmapReadRows& out) {
  const GroupBody& body = group.body;
  const std::span<const uint32_t> chunk_index = group.chunk_index;
  const TableSchema& schema = group.footer->schema;
  const uint64_t before = out.rows;
  std::optional<LiveRows> live;
  if (group.any_deleted) {
    ZARN_ASSIGN_OR_RETURN(LiveRows rows, first_live_rows(body, n));
    if (!rows.unbroken()) live = std::move(rows);
  }
  const uint64_t span = live ? live->span : n;
  if (out.want_ids) {
    if (live) {
      ZARN_TRY(append_live_ids(body, *live, out.ids));
    } else {
      ZARN_TRY(body.append_ids(n, out.ids));
    }
  }
  const uint64_t r = body.rows;
  // Text is handed on where it lies only as the whole of a column's rows.
  const bool in_place_text = out.map && before == 0 && !live;
  if (in_place_text) out.mapped.assign(columns.size(), nullptr);
  std::vector<ColumnData> parts(columns.size());
  std::vector<Bytes> bitmaps(columns.size());
  ZARN_TRY(for_each_column(columns.size(), n, [&](size_t k) -> Status {
    const size_t position = columns[k];
    if (position >= chunk_index.size()) return ok_status();
    ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, chunk_index[position]));
    bitmaps[k] = s.null_bitmap;
    if (in_place_text && schema.columns[position].second == type_code::kString) {
      auto mapped = mapped_text_array(s.chunk, s.null_bitmap, n, out.map);
      if (mapped.is_error()) return std::move(mapped).error();
      if (mapped.ok()) {
        out.mapped[k] = std::move(mapped).value();
        return ok_status();
      }
    }
    const auto first_rows = span < r ? std::optional<uint64_t>(span) : std::nullopt;
    ZARN_ASSIGN_OR_RETURN(parts[k], decode_chunk(s.chunk, schema.columns[position].second, true, r, first_rows));
    if (!live || holds_no_rows(parts[k])) return ok_status();
    if (parts[k].len() < span) return invalid_data("RG column chunk holds fewer rows than the group");
    keep_stretches(parts[k], live->stretches);
    return ok_status();
  }));
  for (size_t k = 0; k < columns.size(); ++k) {
    if (in_place_text && out.mapped[k]) continue;
    if (columns[k] >= chunk_index.size()) {  // written before the column existed
      out.columns[k].append_defaults(n);
      append_null_rows(out.null_flags[k], before, n);
      continue;
    }
    ZARN_TRY(out.columns[k].append(std::move(parts[k]), n));
    if (live) {
      append_live_flags(out.null_flags[k], before, bitmaps[k], *live);
    } else {
      append_flags(out.null_flags[k], before, bitmaps[k], n);
    }
  }
  out.rows += n;
  return ok_status();
}

// Every other group: the body is restored and its columns walked in schema
// order, deleted rows passed over.
Status decode_body(const GroupBody& body, const TableSchema& schema, std::span<const size_t> columns, uint64_t n,
                   MmapReadRows& out) {
  const uint64_t r = body.rows;
  const uint64_t before = out.rows;
  std::vector<uint64_t> live;  // the rows taken
  for (uint64_t i = 0; i < r && live.size() < n; ++i) {
    if (body.is_deleted(i)) continue;
    ZARN_ASSIGN_OR_RETURN(uint64_t id, body.id_at(i));
    if (out.want_ids) out.ids.push_back(id);
    live.push_back(i);
  }
  if (live.size() < n) return invalid_data("RG deletion vector marks more rows than the directory");
  // Deleted rows among the rows taken: the columns are decoded whole and gathered.
  const bool has_deleted = !live.empty() && live.back() + 1 != live.size();

  std::vector<bool> filled(columns.size(), false);
  auto wanted = [&](size_t position) { return std::find(columns.begin(), columns.end(), position) != columns.end(); };
  auto visit = [&](size_t position, const ColumnSection& s) -> Status {
    const bool partial = !has_deleted && body.flags.encoded && n < r;
    ZARN_ASSIGN_OR_RETURN(ColumnData decoded,
                          decode_chunk(s.chunk, schema.columns[position].second, body.flags.encoded, r,
                                       partial ? std::optional<uint64_t>(n) : std::nullopt));
    if (has_deleted && decoded.len() < r) return invalid_data("RG column chunk holds fewer rows than the group");
    for (size_t k = 0; k < columns.size(); ++k) {
      if (columns[k] != position) continue;
      if (has_deleted) {
        ZARN_TRY(out.columns[k].append(decoded.take(live), n));
        if (any_bit_among(s.null_bitmap, r)) {
          out.null_flags[k].resize(before, 0);
          for (uint64_t row : live) out.null_flags[k].push_back(bit_at(s.null_bitmap, row) ? 1 : 0);
        }
      } else {
        ZARN_TRY(out.columns[k].append(decoded, n));
        append_flags(out.null_flags[k], before, s.null_bitmap, n);
      }
      filled[k] = true;
    }
    return ok_status();
  };
  ZARN_TRY(for_each_body_column(body, schema, wanted, visit));
  for (size_t k = 0; k < columns.size(); ++k) {
    if (filled[k]) continue;
    out.columns[k].append_defaults(n);
    append_null_rows(out.null_flags[k], before, n);
  }
  out.rows += n;
  return ok_status();
}

// A read without rows: "_id" when asked and the columns' plain Arrow types.
Result<std::shared_ptr<arrow::RecordBatch>> empty_read_batch(const TableSchema& schema, std::span<const size_t> columns,
                                                     bool include_id) {
  arrow::FieldVector fields;
  if (include_id) fields.push_back(arrow::field("_id", arrow::int64(), false));
  for (size_t position : columns) {
    const auto& [name, code] = schema.columns[position];
    fields.push_back(arrow::field(name, empty_read_arrow_type(code)));
  }
  auto batch = arrow::RecordBatch::MakeEmpty(arrow::schema(std::move(fields)), memory::arrow_pool());
  if (!batch.ok()) return arrow_invalid_data(batch.status());
  return *batch;
}

uint64_t live_rows_of(const RowGroupMeta& g) {
  return g.deleted_count > g.row_count ? 0 : g.row_count - g.deleted_count;
}

}  // namespace

bool any_bit_among(Bytes bitmap, uint64_t n) {
  const uint64_t whole = std::min<uint64_t>(n / 8, bitmap.size());
  // Eight bytes a step: a byte at a time cost a pass per column of every
  // group read, most often over a bitmap without a bit set.
  uint64_t any = 0;
  uint64_t i = 0;
  for (; i + 8 <= whole; i += 8) any |= load_le<uint64_t>(bitmap.data() + i);
  for (; i < whole; ++i) any |= bitmap[i];
  if (any != 0) return true;
  for (uint64_t r = whole * 8; r < n; ++r)
    if (bit_at(bitmap, r)) return true;
  return false;
}

Result<OpenedRowGroup> open_row_group(Bytes map, uint64_t group_index, const RowGroupMeta& g,
                                      const FileFooter& footer) {
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  OpenedRowGroup out;
  ZARN_ASSIGN_OR_RETURN(out.body, open_group_body(block, g));
  out.footer = &footer;
  const bool has_index = group_index < footer.chunk_index.size() && !footer.chunk_index[group_index].empty();
  // The directory's deleted count is trusted only together with the deletion
  // vector itself, so that a deleted row is never read as live.
  const Bytes dv = out.body.deletion_vector();
  out.any_deleted = std::any_of(dv.begin(), dv.end(), [](uint8_t b) { return b != 0; });
  out.direct = out.body.flags.codec == block_codec::kNone && out.body.flags.encoded && has_index;
  if (out.direct) out.chunk_index = footer.chunk_index[group_index];
  return out;
}

Status decode_opened_rows(const OpenedRowGroup& group, std::span<const size_t> columns, uint64_t n,
                          MmapReadRows& out) {
  if (group.direct) return decode_direct(group, columns, n, out);
  return decode_body(group.body, group.footer->schema, columns, n, out);
}

Status decode_row_group_rows(Bytes map, uint64_t group_index, const RowGroupMeta& g, const FileFooter& footer,
                             std::span<const size_t> columns, uint64_t n, MmapReadRows& out) {
  ZARN_ASSIGN_OR_RETURN(OpenedRowGroup group, open_row_group(map, group_index, g, footer));
  return decode_opened_rows(group, columns, n, out);
}

Status decode_opened_rows_at(const OpenedRowGroup& group, std::span<const size_t> columns, uint64_t n,
                             std::span<const uint32_t> kept, MmapReadRows& out) {
  const GroupBody& body = group.body;
  const TableSchema& schema = group.footer->schema;
  const uint64_t before = out.rows;
  const uint64_t taken = kept.size();
  if (!kept.empty() && kept.back() >= n) return invalid_input("kept row {} is past the {} rows read", kept.back(), n);
  // Every chunk must hold the rows the whole read would take from it: a
  // read past deleted rows decodes the group's chunks whole.
  const uint64_t needed = group.direct && !group.any_deleted ? n : body.rows;
  // The kept rows' places in the body: past the deleted rows before them.
  std::vector<uint32_t> places;
  std::span<const uint32_t> at = kept;
  if (group.any_deleted) {
    ZARN_ASSIGN_OR_RETURN(LiveRows live, first_live_rows(body, n));
    if (!live.unbroken()) {
      places.reserve(taken);
      size_t s = 0;
      uint64_t ahead = 0;  // live rows in the stretches before s
      for (uint32_t k : kept) {
        while (k - ahead >= live.stretches[s].end - live.stretches[s].begin) {
          ahead += live.stretches[s].end - live.stretches[s].begin;
          ++s;
        }
        places.push_back(static_cast<uint32_t>(live.stretches[s].begin + (k - ahead)));
      }
      at = places;
    }
  }
  if (out.want_ids) {
    out.ids.reserve(out.ids.size() + taken);
    for (uint32_t row : at) {
      ZARN_ASSIGN_OR_RETURN(uint64_t id, body.id_at(row));
      out.ids.push_back(id);
    }
  }
  std::vector<std::optional<ColumnData>> parts(columns.size());
  std::vector<Bytes> bitmaps(columns.size());
  auto gather = [&](size_t k, const ColumnSection& s) -> Status {
    bitmaps[k] = s.null_bitmap;
    ZARN_ASSIGN_OR_RETURN(parts[k], read_column_rows(s.chunk, schema.columns[columns[k]].second, body.flags.encoded,
                                                     needed, at));
    return ok_status();
  };
  if (group.direct) {
    ZARN_TRY(for_each_column(columns.size(), taken, [&](size_t k) -> Status {
      if (columns[k] >= group.chunk_index.size()) return ok_status();
      ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, group.chunk_index[columns[k]]));
      return gather(k, s);
    }));
  } else {
    auto wanted = [&](size_t position) { return std::find(columns.begin(), columns.end(), position) != columns.end(); };
    ZARN_TRY(for_each_body_column(body, schema, wanted, [&](size_t position, const ColumnSection& s) -> Status {
      for (size_t k = 0; k < columns.size(); ++k)
        if (columns[k] == position) ZARN_TRY(gather(k, s));
      return ok_status();
    }));
  }
  for (size_t k = 0; k < columns.size(); ++k) {
    if (!parts[k]) {  // written before the column existed
      out.columns[k].append_defaults(taken);
      append_null_rows(out.null_flags[k], before, taken);
      continue;
    }
    ZARN_TRY(out.columns[k].append(std::move(*parts[k]), taken));
    if (!any_bit_among(bitmaps[k], body.rows)) continue;
    bool any = false;
    for (uint32_t row : at) any = any || bit_at(bitmaps[k], row);
    if (!any) continue;
    out.null_flags[k].resize(before, 0);
    for (uint32_t row : at) out.null_flags[k].push_back(bit_at(bitmaps[k], row) ? 1 : 0);
  }
  out.rows += taken;
  return ok_status();
}

Result<std::shared_ptr<arrow::RecordBatch>> assemble_mmap_batch(
    OnDemandStorage& t, const FileFooter& footer, std::span<const size_t> columns, bool include_id, uint64_t rows,
    std::vector<uint64_t> ids, std::vector<ColumnData> values, std::vector<std::vector<uint8_t>> null_flags,
    bool dictionary_strings, bool keep_dictionaries, std::span<const std::shared_ptr<arrow::Array>> mapped) {
  if (ids.size() != rows && (include_id || !ids.empty())) return invalid_data("mapped read lost its row ids");
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  if (include_id) {
    auto id_buffer = arrow::Buffer::FromVector(std::vector<uint64_t>(ids));
    fields.push_back(arrow::field("_id", arrow::int64(), false));
    arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows, {nullptr, id_buffer}, 0)));
  }
  const MmapConversion conversion{footer.schema.columns, values,  null_flags,        rows,
                                  dictionary_strings,    t.path(), keep_dictionaries, values};
  std::vector<ArrowColumn> converted(columns.size());
  ZARN_TRY(for_each_column(columns.size(), rows, [&](size_t k) -> Status {
    if (k < mapped.size() && mapped[k]) {
      if (static_cast<uint64_t>(mapped[k]->length()) != rows) return invalid_data("mapped read lost its rows");
      converted[k] = ArrowColumn{arrow::field(footer.schema.columns[columns[k]].first, mapped[k]->type(), true),
                                 mapped[k]};
      return ok_status();
    }
    ZARN_ASSIGN_OR_RETURN(converted[k], mmap_column_to_arrow(conversion, k, columns[k]));
    return ok_status();
  }));
  for (ArrowColumn& c : converted) {
    fields.push_back(std::move(c.field));
    arrays.push_back(std::move(c.array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(rows), arrays);
  auto valid = batch->Validate();
  if (!valid.ok()) return arrow_invalid_data(valid);
  if (rows == 0) return batch;
  auto store = t.read_delta_store();
  if (store->empty() || ids.empty()) return batch;
  return apply_delta_to_batch(batch, *store, ids);
}

FastPath<std::shared_ptr<arrow::RecordBatch>> mmap_read_columns(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& names, bool include_id,
    std::optional<uint64_t> limit, bool dictionary_strings) {
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const std::vector<size_t> columns = footer.schema.positions_of(names);

  uint64_t total = 0;
  for (const RowGroupMeta& g : footer.row_groups) total += live_rows_of(g);
  const uint64_t wanted = limit ? std::min(*limit, total) : total;

  if (total == 0) {
    auto empty = empty_read_batch(footer.schema, columns, include_id);
    if (!empty.ok()) return std::move(empty).error();
    return std::move(empty).value();
  }

  MmapReadRows rows;
  for (size_t position : columns) rows.columns.emplace_back(footer.schema.columns[position].second);
  rows.null_flags.resize(columns.size());
  {
    auto locked = MappedTable::lock_or_fail(t, "File not open for mmap read");
    if (!locked.ok()) return std::move(locked).error();
    // The directory's counts are bounded by the file: each row takes a bit.
    rows.ids.reserve(std::min<uint64_t>(wanted, 8 * uint64_t{locked->bytes().size()}));
    for (size_t k = 0; k < footer.row_groups.size() && rows.rows < wanted; ++k) {
      const RowGroupMeta& g = footer.row_groups[k];
      if (g.row_count == 0) continue;
      const uint64_t n = std::min(live_rows_of(g), wanted - rows.rows);
      if (n == 0) continue;
      Status st = decode_row_group_rows(locked->bytes(), k, g, footer, columns, n, rows);
      if (!st.ok()) return std::move(st).error();
    }
  }
  std::vector<ColumnData> values;
  values.reserve(columns.size());
  for (GroupColumn& c : rows.columns) values.push_back(std::move(c).finish());
  auto batch = assemble_mmap_batch(t, footer, columns, include_id, rows.rows, std::move(rows.ids), std::move(values),
                                   std::move(rows.null_flags), dictionary_strings);
  if (!batch.ok()) return std::move(batch).error();
  return std::move(batch).value();
}

Result<ColumnData> pending_column_rows_or_default(const OnDemandStorage& t, size_t column, StorageTypeCode code,
                                                  std::span<const uint64_t> rows) {
  auto columns = t.read_columns();
  if (column >= columns->size() || (*columns)[column].len() == 0) return ColumnData::new_zeroed(code, rows.size());
  const ColumnData& held = (*columns)[column];
  for (uint64_t row : rows)
    if (row >= held.len()) return invalid_input("in-memory row {} is past the column's {} rows", row, held.len());
  return held.take(rows);
}

}  // namespace zarn::storage
