/*
 * Serves a row limit by decoding only the start of what is stored. read_columns_limited picks the
 * source: head_rows for the first row group, the mapped reader for what head_rows declines or
 * fails at, in_memory_head for rows held in memory. Within head_rows, deletions are settled before
 * the columns, since they fix how many rows each column must decode; head_column then yields
 * stored values, which are cut to the live rows before conversion to Arrow. An empty optional on
 * this path means that another reader must answer, not that there are no rows.
 */
#include "storage/file/read/limited_reads.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/arrow_support.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/read/page_reads.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// Bits count from the lowest of each byte: bit 10 is bit 2 of byte 1. A bit past the end reads as
// clear, so a short or empty bitmap marks nothing there as null or deleted.
bool bit_set(std::span<const uint8_t> bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(const arrow::FieldVector& fields,
                                                       const arrow::ArrayVector& arrays, uint64_t rows) {
  // Rows without a column to carry them are refused; no columns and zero rows is still a valid
  // empty batch.
  if (fields.empty() && rows > 0) return invalid_data("must either specify a row count or at least one column");
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows), arrays);
  auto valid = batch->Validate();
  if (!valid.ok()) return arrow_invalid_data(valid);
  return batch;
}

// The first n rows of one chunk that starts at body offset `e` (its encoding
// byte), in the column's stored kind, for the conversion every mapped read
// uses (so that a head read gives each column the type and values the other
// reads give it); none when the chunk has no head reader. `flags` holds one
// null flag per row (1 = NULL) and gains the text rows that are not UTF-8.
// With `select` (ascending rows below n) a text column holds those rows
// alone, so that rows passed over are never copied; numbers hold all n.
Result<std::optional<ColumnData>> head_column(const BodySource& body, uint64_t e, StorageTypeCode code,
                                              uint64_t group_rows, uint64_t n, std::vector<uint8_t>& flags,
                                              std::span<const uint64_t> select) {
  using Out = std::optional<ColumnData>;
  ZARN_ASSIGN_OR_RETURN(uint8_t encoding, body.load<uint8_t>(e));
  if (encoding == static_cast<uint8_t>(ChunkEncoding::BitPackInt64) && is_int64_code(code)) {
    ZARN_ASSIGN_OR_RETURN(uint8_t width, body.load<uint8_t>(e + 9));
    ZARN_ASSIGN_OR_RETURN(int64_t base, body.load<int64_t>(e + 10));
    if (width > 64) return Out();
    // Only the bytes that the first n values touch are read: 10 values of width 3 take 30 bits, so
    // 4 bytes. The width check above has to come first, as it bounds this product.
    ZARN_ASSIGN_OR_RETURN(auto packed, body.bytes(e + 18, (n * width + 7) / 8));
    ColumnData::Int64 ints{std::vector<int64_t>(n)};
    unpack_bits(packed, n, width, base, ints.values.data());
    return Out(std::move(ints));
  }
  if (encoding == static_cast<uint8_t>(ChunkEncoding::RleInt64) && is_int64_code(code)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t runs, body.load<uint64_t>(e + 9));
    // Dividing the body size, rather than multiplying the untrusted count, keeps runs * 12 below
    // from wrapping around.
    if (runs > body.size() / 12) return invalid_data("RG chunk extends past row group");
    ZARN_ASSIGN_OR_RETURN(auto list, body.bytes(e + 17, runs * 12));
    ColumnData::Int64 ints;
    ints.values.reserve(n);
    // Each run is 12 bytes, an i64 value and a u32 length. With n = 5 and runs of 3 and 4 rows,
    // the size goes to 3 and then to min(5, 7) = 5, which ends the loop.
    for (uint64_t r = 0; r < runs && ints.values.size() < n; ++r) {
      const int64_t value = load_le<int64_t>(list.data() + 12 * r);
      const uint64_t length = load_le<uint32_t>(list.data() + 12 * r + 8);
      ints.values.resize(std::min<uint64_t>(n, ints.values.size() + length), value);
    }
    // Runs that cover fewer than n rows leave the rest as zeros, so the column still has one value
    // per row.
    ints.values.resize(n, 0);
    return Out(std::move(ints));
  }
  if (encoding == static_cast<uint8_t>(ChunkEncoding::FloatDict) && is_float_code(code)) {
    // u64 rows; u32 entries; u8 code width (1 or 2); the codes; the entries.
    ZARN_ASSIGN_OR_RETURN(uint64_t rows, body.load<uint64_t>(e + 1));
    ZARN_ASSIGN_OR_RETURN(uint32_t entries, body.load<uint32_t>(e + 9));
    ZARN_ASSIGN_OR_RETURN(uint8_t width, body.load<uint8_t>(e + 13));
    // Fewer rows than n would make the code read below run on into the entries, and the upper
    // bound on rows keeps rows * width small enough not to wrap.
    if (entries == 0 || (width != 1 && width != 2) || rows < n || rows > body.size()) return Out();
    ZARN_ASSIGN_OR_RETURN(auto codes, body.bytes(e + 14, n * width));
    // The entries follow the codes of all the chunk's rows, so their place depends on rows and not
    // on n.
    ZARN_ASSIGN_OR_RETURN(auto table, body.bytes(e + 14 + rows * width, 8 * uint64_t{entries}));
    ColumnData::Float64 reals{std::vector<double>(n)};
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t c = width == 1 ? codes[i] : load_le<uint16_t>(codes.data() + 2 * i);
      // A code past the entries reads 0.0, as the whole decode gives it.
      reals.values[i] = c < entries ? load_le<double>(table.data() + 8 * uint64_t{c}) : 0.0;
    }
    return Out(std::move(reals));
  }
  const bool dict_chunk = encoding == static_cast<uint8_t>(ChunkEncoding::StringDict) && code == type_code::kStringDict;
  if (encoding != static_cast<uint8_t>(ChunkEncoding::Plain) && !dict_chunk) return Out();
  const uint64_t payload = e + 1;
  if (code == type_code::kBool) {
    // The payload's first 8 bytes are skipped, here and in the plain number layouts below. The
    // last byte may carry bits of rows past the head, so the length n is passed along with the
    // bytes.
    ZARN_ASSIGN_OR_RETURN(auto bits, body.bytes(payload + 8, (n + 7) / 8));
    return Out(ColumnData::Bool{std::vector<uint8_t>(bits.begin(), bits.end()), n});
  }
  if (is_int64_code(code)) {
    ZARN_ASSIGN_OR_RETURN(auto raw, body.bytes(payload + 8, 8 * n));
    ColumnData::Int64 ints{std::vector<int64_t>(n)};
    copy_bytes(ints.values.data(), raw.data(), raw.size());
    return Out(std::move(ints));
  }
  if (is_float_code(code)) {
    ZARN_ASSIGN_OR_RETURN(auto raw, body.bytes(payload + 8, 8 * n));
    ColumnData::Float64 reals{std::vector<double>(n)};
    copy_bytes(reals.values.data(), raw.data(), raw.size());
    return Out(std::move(reals));
  }
  if (code != type_code::kString && code != type_code::kStringDict) return Out();
  ColumnData::String texts;
  texts.offsets.push_back(0);
  // A text row: empty for an entry outside the data, NULL for bytes that are not UTF-8.
  auto push_text = [&](uint64_t i, Bytes data, uint64_t start, uint64_t end) {
    // A range that is inverted or runs past the data copies nothing, yet the closing offset is
    // still pushed: every visited row must add exactly one offset or later rows would shift.
    if (end >= start && end <= data.size()) {
      const std::string_view text(reinterpret_cast<const char*>(data.data()) + start, end - start);
      if (is_valid_utf8(text)) {
        texts.data.insert(texts.data.end(), data.begin() + start, data.begin() + end);
      } else {
        // The flag is indexed by the row's place in the group, not in the output, because
        // head_rows cuts the flags down to the live rows only afterwards.
        flags[i] = 1;
      }
    }
    texts.offsets.push_back(texts.data.size());
  };
  auto each_row = [&](auto&& visit) {
    // An empty select stands for all n rows, not for none.
    if (select.empty()) {
      for (uint64_t i = 0; i < n; ++i) visit(i);
    } else {
      for (uint64_t i : select) visit(i);
    }
  };
  if (code == type_code::kString) {
    ZARN_ASSIGN_OR_RETURN(auto offsets, body.bytes(payload + 8, 4 * (n + 1)));
    // Offset n is where the head's text ends, so no text of later rows is read: with n = 2 and
    // offsets 0, 3, 8, only 8 bytes are loaded.
    const uint64_t data_len = load_le<uint32_t>(offsets.data() + 4 * n);
    // The text starts after the encoding byte (1), the 8 skipped bytes, group_rows + 1 offsets of
    // 4 bytes and 8 more bytes: 1 + 8 + 4 + 8 = 21, plus 4 * group_rows.
    ZARN_ASSIGN_OR_RETURN(auto data, body.bytes(e + 4 * group_rows + 21, data_len));
    each_row([&](uint64_t i) {
      push_text(i, data, load_le<uint32_t>(offsets.data() + 4 * i), load_le<uint32_t>(offsets.data() + 4 * i + 4));
    });
  } else {
    // The plain layout: u64 rows; u64 offsets d; 4-byte codes. The compact
    // one (a StringDict chunk) adds a code width of 1, 2 or 4 after d. Then
    // d u32 offsets, u64 data length, the data; code k is text k-1..k.
    const bool compact = encoding == static_cast<uint8_t>(ChunkEncoding::StringDict);
    ZARN_ASSIGN_OR_RETURN(uint64_t rows, body.load<uint64_t>(payload));
    ZARN_ASSIGN_OR_RETURN(uint64_t d, body.load<uint64_t>(payload + 8));
    uint8_t width = 4;
    if (compact) {
      ZARN_ASSIGN_OR_RETURN(width, body.load<uint8_t>(payload + 16));
      if (width != 1 && width != 2 && width != 4) return Out();
    }
    const uint64_t codes_at = payload + (compact ? 17 : 16);
    // Both counts are bounded before they are multiplied into positions, so neither width * rows
    // nor 4 * d can wrap.
    if (rows > body.size() / 4 || d > body.size() / 4) return invalid_data("RG chunk extends past row group");
    if (rows < n) return Out();  // the whole decode reports a short chunk
    ZARN_ASSIGN_OR_RETURN(auto codes, body.bytes(codes_at, width * n));
    const uint64_t offsets_at = codes_at + width * rows;
    // The extra 8 bytes are the data length that follows the d offsets, so one read brings both.
    ZARN_ASSIGN_OR_RETURN(auto offsets, body.bytes(offsets_at, 4 * d + 8));
    // The whole dictionary text is loaded however small n is, since a row of the head may refer to
    // any entry.
    ZARN_ASSIGN_OR_RETURN(auto data, body.bytes(offsets_at + 4 * d + 8, load_le<uint64_t>(offsets.data() + 4 * d)));
    each_row([&](uint64_t i) {
      const uint8_t* at = codes.data() + width * i;
      const uint32_t k = width == 1 ? at[0] : width == 2 ? load_le<uint16_t>(at) : load_le<uint32_t>(at);
      // Codes start at 1, and d offsets bound d - 1 texts: with d = 4, codes 1 to 3 are texts.
      // Code 0 and codes from d up give an empty text and leave the row's null flag as it was.
      if (k >= 1 && k < d) {
        push_text(i, data, load_le<uint32_t>(offsets.data() + 4 * (k - 1)), load_le<uint32_t>(offsets.data() + 4 * k));
      } else {
        texts.offsets.push_back(texts.data.size());
      }
    });
  }
  return Out(std::move(texts));
}

// Decodes the head of row group 0, whose body holds the ids (unless implied), the deletion vector
// and then the column chunks. Each chunk is a null bitmap for all r rows followed by its encoding
// byte. The result is empty for a shape this reader does not handle, and an error when a read
// fails or the data contradicts itself.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> head_rows(OnDemandStorage& t,
                                                                    std::span<const size_t> positions,
                                                                    bool include_id, uint64_t limit) {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  SharedFooter footer = t.footer_snapshot();
  if (!footer || footer->row_groups.empty() || limit == 0) return Out();
  const RowGroupMeta& m = footer->row_groups[0];
  const uint64_t r = m.row_count;
  if (r == 0 || m.deleted_count >= r || footer->chunk_index.empty() || footer->chunk_index[0].empty()) return Out();
  const uint64_t live = r - m.deleted_count;
  // A group with too few live rows can only answer when it is the only one: 8 live rows satisfy a
  // limit of 10 only if no second group could add more.
  if (footer->row_groups.size() != 1 && live < limit) return Out();
  if (m.size < kRowGroupHeaderSize) return Out();
  const std::vector<uint32_t>& rcix = footer->chunk_index[0];
  std::array<uint8_t, kRowGroupHeaderSize> head{};
  ZARN_TRY(read_via_page_cache(t, m.offset, head));
  if (head[28] != block_codec::kNone || head[29] == 0) return Out();
  // Chunk index offsets count from the start of the body, after the header.
  PageCacheBody body(t, m.offset + kRowGroupHeaderSize, m.size - kRowGroupHeaderSize);
  // Rows the group marks deleted are decoded with the head and then passed
  // over: the head runs to the row where `limit` live rows are covered.
  uint64_t n = std::min(r, limit);
  std::vector<uint64_t> kept;  // live rows of the head, when some are not
  if (m.deleted_count != 0) {
    // When header byte 30 is 1 the body stores no ids and the deletion vector comes first;
    // otherwise 8 bytes for each of the r rows precede it.
    const uint64_t id_bytes = head[30] == 1 ? 0 : 8 * r;
    const uint64_t wanted = std::min(live, limit);
    // The vector is read a piece at a time: a short head needs its start only.
    constexpr uint64_t kPiece = 4096;
    std::vector<uint8_t> dv;
    // With a limit of 3 and row 1 deleted, the loop keeps rows 0, 2 and 3 and stops at n = 4, so
    // four rows are decoded to yield three.
    for (n = 0; n < r && kept.size() < wanted; ++n) {
      // One piece covers 8 * 4096 = 32768 rows. Each new piece replaces the last, which is why the
      // test below takes the bit's place within the piece.
      if (n % (8 * kPiece) == 0) {
        const uint64_t from = n / 8;
        ZARN_ASSIGN_OR_RETURN(dv, body.bytes(id_bytes + from, std::min(kPiece, bitmap_bytes(r) - from)));
      }
      if (!bit_set(dv, n % (8 * kPiece))) kept.push_back(n);
    }
    if (kept.size() != wanted) return Out();  // counts that disagree with the vector: the mapped read judges
    // From here on an empty kept means that all n rows are live, and a filled one is shorter than
    // n. It cannot be empty for lack of rows, as at least one is wanted.
    if (kept.size() == n) kept.clear();
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  const uint64_t out_rows = kept.empty() ? n : kept.size();
  if (include_id) {
    arrow::Int64Builder ids;
    std::vector<uint8_t> raw;
    if (head[30] != 1) {
      // Ids are read for all n rows, deleted ones included, because append looks them up by the
      // row's place in the group.
      ZARN_ASSIGN_OR_RETURN(raw, body.bytes(0, 8 * n));
    }
    auto append = [&](uint64_t i) {
      (void)ids.Append(head[30] == 1 ? static_cast<int64_t>(m.first_id + i) : load_le<int64_t>(raw.data() + 8 * i));
    };
    if (kept.empty()) {
      for (uint64_t i = 0; i < n; ++i) append(i);
    } else {
      for (uint64_t i : kept) append(i);
    }
    std::shared_ptr<arrow::Array> array;
    if (!ids.Finish(&array).ok()) return Out();
    fields.push_back(arrow::field("_id", arrow::int64(), false));
    arrays.push_back(array);
  }
  std::vector<ColumnData> values;
  std::vector<std::vector<uint8_t>> flags;
  for (size_t p : positions) {
    // The chunk index can be shorter than the schema, so both lengths are checked before the
    // position is used.
    if (p >= rcix.size() || p >= footer->schema.columns.size()) return Out();
    ZARN_ASSIGN_OR_RETURN(auto nulls, body.bytes(rcix[p], (n + 7) / 8));
    std::vector<uint8_t>& column_flags = flags.emplace_back(n);
    for (uint64_t i = 0; i < n; ++i) column_flags[i] = bit_set(nulls, i) ? 1 : 0;
    // The encoding byte lies past the null bitmap of the whole group, hence r and not n. The flags
    // must be filled before this call, which may mark more rows as NULL.
    ZARN_ASSIGN_OR_RETURN(auto column, head_column(body, rcix[p] + bitmap_bytes(r), footer->schema.columns[p].second,
                                                   r, n, column_flags, kept));
    if (!column) return Out();
    if (!kept.empty()) {
      // Text columns already hold only the kept rows while the other kinds hold all n. As kept is
      // shorter than n here, the length tells them apart, and a column is never cut twice.
      if (column->len() != kept.size()) *column = column->take(kept);
      std::vector<uint8_t> live_flags(kept.size());
      // Moves each flag from its place in the group to its place in the output: with rows 0, 2 and
      // 3 kept, output row 1 takes the flag of row 2.
      for (size_t i = 0; i < kept.size(); ++i) live_flags[i] = column_flags[kept[i]];
      column_flags = std::move(live_flags);
    }
    values.push_back(std::move(*column));
  }
  const MmapConversion conversion{footer->schema.columns, values, flags, out_rows, false, t.path()};
  // Values and flags are in the order requested, at k, while the schema entry is at positions[k];
  // mixing the two would give a column another's name and type.
  for (size_t k = 0; k < positions.size(); ++k) {
    ZARN_ASSIGN_OR_RETURN(ArrowColumn column, mmap_column_to_arrow(conversion, k, positions[k]));
    fields.push_back(std::move(column.field));
    arrays.push_back(std::move(column.array));
  }
  ZARN_ASSIGN_OR_RETURN(auto batch, make_batch(fields, arrays, out_rows));
  return Out(std::move(batch));
}

// Collects the positions of the first live rows and converts only those. Everything comes from a
// single view, so ids, columns, null bitmaps and deleted flags are read together.
Result<std::shared_ptr<arrow::RecordBatch>> in_memory_head(OnDemandStorage& t,
                                                           const std::optional<std::vector<std::string>>& names,
                                                           bool include_id, uint64_t limit) {
  auto view = t.read_rows(row_field::kWholeRows);
  const auto& schema = view.schema();
  const auto& ids = view.ids();
  const auto& columns = view.columns();
  const auto& nulls = view.null_bitmaps();
  const auto& deleted = view.deleted();
  std::vector<uint64_t> rows;
  const bool any_deleted = std::any_of(deleted.begin(), deleted.end(), [](uint8_t b) { return b != 0; });
  for (uint64_t p = 0; p < ids.size() && rows.size() < limit; ++p) {
    if (!any_deleted || !bit_set(deleted, p)) rows.push_back(p);
  }
  // With no live row, or a limit of 0, the batch has no columns at all, not even "_id".
  if (rows.empty()) return make_batch({}, {}, 0);
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  if (include_id) {
    arrow::Int64Builder b;
    for (uint64_t p : rows) (void)b.Append(static_cast<int64_t>(ids[p]));
    std::shared_ptr<arrow::Array> array;
    auto st = b.Finish(&array);
    if (!st.ok()) return arrow_invalid_data(st);
    fields.push_back(arrow::field("_id", arrow::int64(), false));
    arrays.push_back(array);
  }
  ArrowConversion ctx;
  ctx.schema = &schema;
  ctx.columns = columns;
  ctx.null_bitmaps = nulls;
  // The conversion gets pointers to rows and the schema, so both must stay alive and unchanged
  // until the last column is converted.
  ctx.selection = &rows;
  ctx.row_count = rows.size();
  ctx.table_path = t.path();
  for (size_t p : schema.positions_of(names)) {
    ZARN_ASSIGN_OR_RETURN(ArrowColumn column, column_data_to_arrow(ctx, p));
    fields.push_back(column.field);
    arrays.push_back(column.array);
  }
  return make_batch(fields, arrays, rows.size());
}

}  // namespace

FastPath<std::shared_ptr<arrow::RecordBatch>> read_head_rows(OnDemandStorage& t, std::span<const size_t> positions,
                                                             bool include_id, uint64_t limit) {
  auto head = head_rows(t, positions, include_id, limit);
  // Keeps three outcomes apart: an error, a head that does not apply, and a batch.
  if (!head.ok()) return std::move(head).error();
  if (!head->has_value()) return not_applicable;
  return std::move(**head);
}

Result<std::shared_ptr<arrow::RecordBatch>> read_columns_limited(OnDemandStorage& t,
                                                                 const std::optional<std::vector<std::string>>& columns,
                                                                 bool include_id, uint64_t limit) {
  // The guard on the columns lives only inside the lambda, so it is released before the readers
  // below run.
  const bool memory_rows = [&] {
    auto held = t.read_columns();
    return std::any_of(held->begin(), held->end(), [](const ColumnData& c) { return c.len() > 0; });
  }();
  if (t.footer_offset() != 0 && !memory_rows) {
    // head_rows does not look at the delta store, so pending changes rule it out and the read goes
    // to the mapped reader.
    if (!t.has_pending_delta_store()) {
      std::optional<std::vector<size_t>> positions;
      {
        const SharedFooter footer = t.footer_snapshot();
        if (footer) positions = footer->schema.positions_of(columns);
      }
      if (positions) {
        // A head read that cannot answer, or fails, leaves the answer to the mapped read.
        auto head = read_head_rows(t, *positions, include_id, limit);
        if (head.ok()) return std::move(head).value();
      }
    }
    auto mapped = mmap_read_columns(t, columns, include_id, limit, false);
    if (mapped.ok()) return std::move(mapped).value();
    // A result that is neither a value nor an error means the mapped reader does not apply, and
    // the rows in memory answer instead. A real error is returned, unlike one from the head read.
    if (mapped.is_error()) return std::move(mapped).error();
  }
  return in_memory_head(t, columns, include_id, limit);
}

}  // namespace zarn::storage
