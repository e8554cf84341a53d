/*
 * Turns the ids and columns of a row group into one block and back, and gathers what the footer
 * records about it. Buffered rows go through flush_row_group_builders, which updates the
 * statistics, has write_row_group_block choose column forms, encode and write, and then empties
 * the builders. Encoder and decoder must agree on the body order: ids unless implicit, deletion
 * bitmap, then a null bitmap and a chunk per column. The first group with rows fixes the column
 * codes that later groups follow.
 */
#include "storage/file/format/row_group.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"

namespace zarn::storage {

namespace {

// The first `rows` bits of a bitmap, zero-padded; bits past it cleared.
void append_bitmap(ByteCursor& out, std::span<const uint8_t> bitmap, uint64_t rows) {
  const uint64_t n = bitmap_bytes(rows);
  const uint64_t have = std::min<uint64_t>(n, bitmap.size());
  const size_t start = out.position();
  if (have > 0) out.write(bitmap.data(), have);
  out.write_zeros(n - have);
  // Only a last byte taken from the input can carry stray bits. With 10 rows n is 2 and the mask
  // is 3, so bits 2 to 7 of the second byte are cleared; rewriting that byte leaves the cursor at
  // the bitmap's end again.
  if (have == n && rows % 8) {
    out.set_position(start + n - 1);
    out.write_u8(bitmap[n - 1] & uint8_t((1u << (rows % 8)) - 1));
  }
}

uint32_t count_bits(std::span<const uint8_t> bitmap, uint64_t rows) {
  uint64_t n = 0;
  // Rows past the end of a short bitmap count as clear, which agrees with the zero padding of
  // append_bitmap.
  for (uint64_t i = 0; i < rows && i / 8 < bitmap.size(); ++i) n += (bitmap[i / 8] >> (i % 8)) & 1;
  return static_cast<uint32_t>(n);
}

std::vector<uint8_t> all_null_bitmap(uint64_t rows) {
  std::vector<uint8_t> b(bitmap_bytes(rows), 0xFF);
  // With 10 rows the last byte becomes 0x03. Zero rows give an empty vector, and the remainder
  // test then keeps back() from being called on it.
  if (rows % 8) b.back() = uint8_t((1u << (rows % 8)) - 1);
  return b;
}

}  // namespace

std::array<uint8_t, kRowGroupHeaderSize> RowGroupHeader::to_bytes() const {
  // Fields are copied to fixed offsets, so padding in the struct never reaches the file. The last
  // byte, 31, stays zero.
  std::array<uint8_t, kRowGroupHeaderSize> b{};
  std::memcpy(b.data(), kRowGroupMagic.data(), 4);
  std::memcpy(b.data() + 4, &row_count, 4);
  std::memcpy(b.data() + 8, &column_count, 4);
  std::memcpy(b.data() + 12, &min_id, 8);
  std::memcpy(b.data() + 20, &max_id, 8);
  b[28] = codec;
  b[29] = encoded;
  b[30] = implicit_ids;
  return b;
}

Result<RowGroupHeader> RowGroupHeader::from_bytes(std::span<const uint8_t> block) {
  if (block.size() < kRowGroupHeaderSize) return invalid_data("RG header truncated");
  if (std::memcmp(block.data(), kRowGroupMagic.data(), 4) != 0) {
    return invalid_data("RG header magic mismatch");
  }
  // The fields are taken as stored; only the length and the magic are checked here.
  RowGroupHeader h;
  h.row_count = load_le<uint32_t>(block.data() + 4);
  h.column_count = load_le<uint32_t>(block.data() + 8);
  h.min_id = load_le<uint64_t>(block.data() + 12);
  h.max_id = load_le<uint64_t>(block.data() + 20);
  h.codec = block[28];
  h.encoded = block[29];
  h.implicit_ids = block[30];
  return h;
}

bool ids_are_implicit(std::span<const uint64_t> ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    uint64_t expected;
    if (__builtin_add_overflow(ids[0], uint64_t{i}, &expected)) {
      expected = std::numeric_limits<uint64_t>::max();
    }
    if (ids[i] != expected) return false;
  }
  return true;
}

namespace {

// The bytes a column's values take in memory: about what its chunk takes.
uint64_t column_bytes(const ColumnData& column) {
  // The result only sizes the reservation in encode_row_group_block, so a wrong estimate costs
  // memory or a reallocation but never changes the block.
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ColumnData::Int64> || std::is_same_v<V, ColumnData::Float64>) {
          return 8 * v.values.size();
        } else if constexpr (std::is_same_v<V, ColumnData::String> || std::is_same_v<V, ColumnData::Binary>) {
          return 8 * v.offsets.size() + v.data.size();
        } else if constexpr (std::is_same_v<V, ColumnData::StringDict>) {
          return 4 * v.indices.size() + 8 * v.dict_offsets.size() + v.dict_data.size();
        } else {
          return v.data.size();
        }
      },
      column.variant());
}

}  // namespace

// Builds the body first and the header last, because the codec is known only after compression has
// been tried. The chunk index holds offsets into the uncompressed body, counted from the end of
// the header. With borrowing, the result points into the caller's columns, which must stay alive
// and unchanged until write_encoded_block has run.
Result<EncodedRowGroup> encode_row_group_block(const RowGroupRows& rows, uint64_t offset,
                                               uint8_t codec, bool implicit_ids_allowed, bool borrow_vectors) {
  const uint64_t r = rows.ids.size();
  const uint64_t c = rows.column_count();
  if (r > std::numeric_limits<uint32_t>::max() || c > std::numeric_limits<uint32_t>::max()) {
    return invalid_input("row group of {} rows and {} columns exceeds its header fields", r, c);
  }
  RowGroupHeader h;
  h.row_count = static_cast<uint32_t>(r);
  h.column_count = static_cast<uint32_t>(c);
  EncodedRowGroup out;
  out.meta.offset = offset;
  // An empty group is a bare header without bitmaps or chunks, and its id range keeps the
  // defaults.
  if (r == 0) {
    auto head = h.to_bytes();
    out.block.assign(head.begin(), head.end());
    out.meta.size = kRowGroupHeaderSize;
    return out;
  }
  // The ids need not be sorted, so both ends are searched for.
  auto [min_it, max_it] = std::minmax_element(rows.ids.begin(), rows.ids.end());
  h.min_id = *min_it;
  h.max_id = *max_it;
  h.implicit_ids = implicit_ids_allowed && ids_are_implicit(rows.ids) ? 1 : 0;

  // The block is built in one buffer whose first bytes the header takes
  // once the body is known: a body stored plain is never copied again.
  // Vectors it borrows stay out of the buffer; `borrowed_bytes` of them lie
  // in front of its end.
  const bool borrowing = borrow_vectors && codec == block_codec::kNone;
  uint64_t borrowed_bytes = 0;
  std::vector<uint8_t> storage;
  // Each of the c + 1 bitmaps is given r bytes, about eight times its need, which leaves room for
  // chunk headers. With 1000 rows, 3 columns and explicit ids this starts at 32 + 8000 + 4000 =
  // 12032.
  uint64_t expected = kRowGroupHeaderSize + (h.implicit_ids ? 0 : 8 * r) + r * (c + 1);
  for (size_t j = 0; j < c; ++j) {
    const ColumnData& column = rows.column(j);
    if (borrowing && column.is<ColumnData::FixedList>()) continue;
    const uint64_t held = column.len();
    // A column longer than the group adds only the group's share.
    expected += held > r ? column_bytes(column) / held * r + 16 : column_bytes(column);
  }
  storage.reserve(expected);
  // Leaves a gap for the header, which is copied in once the codec is settled. The cursor starts
  // behind it, so buffer positions are body offsets plus the header size.
  storage.resize(kRowGroupHeaderSize);
  ByteCursor body(std::move(storage), kRowGroupHeaderSize);
  // Ids are stored as little-endian u64, the host's own layout: one copy.
  if (!h.implicit_ids) body.write(rows.ids.data(), rows.ids.size() * sizeof(uint64_t));
  append_bitmap(body, rows.deleted, r);
  out.chunk_index.reserve(c);
  for (size_t j = 0; j < c; ++j) {
    // The offset counts borrowed bytes although the buffer lacks them, since they lie in the
    // written body. Two rows with explicit ids take 16 bytes and a deletion byte, so the first
    // column is at 17.
    const uint64_t at = body.position() - kRowGroupHeaderSize + borrowed_bytes;
    if (at > std::numeric_limits<uint32_t>::max()) {
      return invalid_input("row-group body exceeds the 32-bit range of its chunk index");
    }
    out.chunk_index.push_back(static_cast<uint32_t>(at));
    // A column without a null bitmap gets an all-zero one, which means no NULLs; the decoder
    // expects a bitmap for each column present.
    append_bitmap(body, j < rows.null_bitmaps.size() ? std::span<const uint8_t>(rows.null_bitmaps[j])
                                                     : std::span<const uint8_t>(),
                  r);
    const ColumnData& column = rows.column(j);
    const uint64_t start = rows.column_start(j);
    if (borrowing) {
      // The head goes into the buffer and the vector bytes stay with the caller. A column that
      // yields no span goes on to the copying paths below.
      if (auto vectors = write_float32_rows_head(column, start, r, body)) {
        // The position is the one in the buffer, without earlier borrowed bytes, because
        // write_encoded_block cuts the buffer there.
        out.borrowed.push_back({body.position(), *vectors});
        borrowed_bytes += vectors->size();
        continue;
      }
    }
    // The column can be encoded whole only when it holds exactly the group's rows.
    if (start == 0 && column.len() == r) {
      ZARN_TRY(write_column_encoded(column, body));
    } else if (!write_float32_rows_encoded(column, start, r, body)) {
      // Vectors are written from where they lie; other kinds from a copy.
      ZARN_TRY(write_column_encoded(column.slice(start, start + r), body));
    }
  }

  std::vector<uint8_t> block = body.take_buffer();
  const std::span<const uint8_t> payload = std::span<const uint8_t>(block).subspan(kRowGroupHeaderSize);
  out.body_size = payload.size() + borrowed_bytes;
  std::optional<CompressedBlock> packed;
  if (codec != block_codec::kNone) {
    packed = compress_block(payload, codec);
    // A block that comes back with codec none was not compressed, so the plain buffer is used and
    // the header must say so, or a reader would try to unpack it.
    if (packed->codec == block_codec::kNone) packed.reset();
  }
  h.codec = packed ? packed->codec : block_codec::kNone;
  auto head = h.to_bytes();
  if (packed) {
    out.block.reserve(kRowGroupHeaderSize + packed->stored.size());
    out.block.assign(head.begin(), head.end());
    out.block.insert(out.block.end(), packed->stored.begin(), packed->stored.end());
  } else {
    std::memcpy(block.data(), head.data(), kRowGroupHeaderSize);
    out.block = std::move(block);
  }
  // The size is what the block takes in the file, borrowed vectors included, while body_size above
  // is the length before compression.
  out.meta = {offset, out.block.size() + borrowed_bytes, h.min_id, h.max_id, h.row_count,
              count_bits(rows.deleted, r)};
  return out;
}

// Writes the buffer and the borrowed spans interleaved, in body order. It moves the block out of
// g, so each encoded group can be written only once.
Status write_encoded_block(EncodedRowGroup& g, BlockSink& sink) {
  if (g.borrowed.empty()) return sink.write_owned(std::move(g.block));
  // The bytes in front of the first borrowed span go as they are; those
  // after it (the columns behind a vector column, often none) are copied.
  const size_t first = g.borrowed.front().at;
  // The tail is copied before resize drops it, since the front part is handed to the sink by move.
  const std::vector<uint8_t> rest(g.block.begin() + static_cast<std::ptrdiff_t>(first), g.block.end());
  g.block.resize(first);
  ZARN_TRY(sink.write_owned(std::move(g.block)));
  const std::span<const uint8_t> after(rest);
  size_t from = 0;
  for (const EncodedRowGroup::Borrowed& span : g.borrowed) {
    // Spans are in ascending buffer order, as the encoder adds them. For a 100-byte block with
    // spans at 40 and 70, the writes are block bytes 0..40, the first span, bytes 40..70, the
    // second span and bytes 70..100.
    const size_t at = span.at - first;
    if (at > from) ZARN_TRY(sink.write(after.subspan(from, at - from)));
    ZARN_TRY(sink.write_borrowed(span.bytes));
    from = at;
  }
  if (from < after.size()) ZARN_TRY(sink.write(after.subspan(from)));
  return ok_status();
}

// Gives entries to integer, float and string columns that hold values; other kinds get none. NULLs
// are not looked up, so whatever value fills a NULL slot also counts and can only widen the range.
std::vector<ZoneMapEntry> row_group_zone_map(std::span<const ColumnData* const> columns, uint64_t rows) {
  std::vector<ZoneMapEntry> entries;
  // Entries store the column position in 16 bits, so columns past 65535 get no entry.
  for (size_t j = 0; j < columns.size() && j <= std::numeric_limits<uint16_t>::max(); ++j) {
    const auto col = static_cast<uint16_t>(j);
    if (const auto* ints = columns[j]->get_if<ColumnData::Int64>()) {
      const size_t n = std::min<uint64_t>(rows, ints->values.size());
      if (n == 0) continue;
      auto [lo, hi] = std::minmax_element(ints->values.begin(), ints->values.begin() + n);
      entries.push_back(ZoneMapEntry::of_ints(col, *lo, *hi));
    } else if (const auto* floats = columns[j]->get_if<ColumnData::Float64>()) {
      const size_t n = std::min<uint64_t>(rows, floats->values.size());
      if (n == 0) continue;
      // The bounds start inverted. A group whose values are all NaN keeps them as min = infinity
      // and max = -infinity, so a range with finite bounds excludes it.
      double lo = std::numeric_limits<double>::infinity();
      double hi = -lo;
      for (size_t i = 0; i < n; ++i) {
        const double v = floats->values[i];
        if (v < lo) lo = v;  // NaN compares false and never replaces either
        if (v > hi) hi = v;
      }
      entries.push_back(ZoneMapEntry::of_floats(col, lo, hi));
    } else if (const auto* strings = columns[j]->get_if<ColumnData::String>()) {
      const uint64_t n = std::min<uint64_t>(rows, columns[j]->len());
      if (n == 0) continue;
      // A string entry holds byte lengths as integers, not text: "a" and "abcd" give 1 and 4. Code
      // that reads the entry must not compare it with string values.
      int64_t shortest = std::numeric_limits<int64_t>::max();
      int64_t longest = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const auto len = static_cast<int64_t>(strings->offsets[i + 1] - strings->offsets[i]);
        shortest = std::min(shortest, len);
        longest = std::max(longest, len);
      }
      entries.push_back(ZoneMapEntry::of_ints(col, shortest, longest));
    }
  }
  return entries;
}

std::vector<ZoneMapEntry> row_group_zone_map(std::span<const ColumnData> columns, uint64_t rows) {
  std::vector<const ColumnData*> refs;
  refs.reserve(columns.size());
  for (const ColumnData& c : columns) refs.push_back(&c);
  return row_group_zone_map(std::span<const ColumnData* const>(refs), rows);
}

// Answers by the form in memory, which is coarser than the schema: a column held as Int64 answers
// kInt64 whatever type its schema declares. Prefer the schema code where there is one.
StorageTypeCode type_code_of_kind(const ColumnData& column) {
  using K = ColumnData::Kind;
  switch (column.kind()) {
    case K::Bool: return type_code::kBool;
    case K::Int64: return type_code::kInt64;
    case K::Float64: return type_code::kFloat64;
    case K::String: return type_code::kString;
    case K::Binary: return type_code::kBinary;
    case K::StringDict: return type_code::kStringDict;
    case K::FixedList: return type_code::kFloat32Vector;
    case K::Float16List: return type_code::kFloat16Vector;
    case K::QuantizedList: {
      const auto codec = static_cast<uint8_t>(column.get_if<ColumnData::QuantizedList>()->codec);
      if (codec == 0) return type_code::kFloat32Vector;
      if (codec == 1) return type_code::kFloat16Vector;
      return static_cast<StorageTypeCode>(codec + 18);  // codes 20..26 hold codecs 2..8
    }
  }
  return type_code::kInt64;
}

namespace {

// The size estimates stop at the maximum instead of wrapping, so an overflow cannot make a form
// look small.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

constexpr uint64_t kMinDictionaryRows = 1000;

}  // namespace

std::optional<ColumnData> maybe_dictionary_encode(const ColumnData& column) {
  const auto* s = column.get_if<ColumnData::String>();
  // The offsets have one entry more than the rows, so 999 strings are turned away and 1000 are
  // tried.
  if (!s || s->offsets.size() <= kMinDictionaryRows) return std::nullopt;
  auto dict = column.build_string_dict();
  if (!dict) return std::nullopt;
  const auto& d = *dict->get_if<ColumnData::StringDict>();
  const uint64_t dict_bytes = sat_add(
      sat_add(sat_add(sat_mul(4, d.indices.size()), sat_mul(4, d.dict_offsets.size())),
              d.dict_data.size()),
      8);
  const uint64_t plain_bytes = sat_add(s->data.size(), sat_mul(4, s->offsets.size()));
  // The dictionary must save more than a tenth. For 10000 strings of 10 bytes with 100 distinct
  // values and 101 dictionary offsets, it takes 40000 + 404 + 1000 + 8 = 41412 bytes against
  // 140004 plain. The limit is 126003, so it is used.
  if (dict_bytes < sat_mul(plain_bytes, 9) / 10) return dict;
  return std::nullopt;
}

ColumnStatsAccumulator ColumnStatsAccumulator::for_code(StorageTypeCode code) {
  ColumnStatsAccumulator a;
  const bool dated = code == type_code::kTimestamp || code == type_code::kDate;
  // Both tests rely on the numeric order of the type codes, so a code placed between these bounds
  // joins the group without any change here.
  a.integer_like = (code >= type_code::kBool && code <= type_code::kUInt64) || dated;
  a.has_range = (code >= type_code::kBool && code <= type_code::kFloat64) || dated;
  return a;
}

namespace {

bool bit_set(const std::vector<uint8_t>* bitmap, uint64_t i) {
  // A missing or short bitmap reads as clear, so its rows count as not NULL.
  return bitmap && i / 8 < bitmap->size() && (((*bitmap)[i / 8] >> (i % 8)) & 1);
}

void update_stats(ColumnStatsAccumulator& a, const ColumnData& builder,
                  const std::vector<uint8_t>* nulls, uint64_t rows) {
  // A bitmap without a set bit spares the count by row below.
  const bool any_null =
      nulls && std::any_of(nulls->begin(), nulls->end(), [](uint8_t b) { return b != 0; });
  auto non_null_rows = [&] {
    uint64_t n = 0;
    for (uint64_t i = 0; i < rows; ++i) n += bit_set(nulls, i) ? 0 : 1;
    return n;
  };
  if (!a.has_range) {
    a.non_null += any_null ? non_null_rows() : rows;
    return;
  }
  // minNum/maxNum: a NaN joins the sum but never the range.
  auto add = [&](double v) {
    // For 2, NaN and 5 the range is 2 to 5, the count 3 and the sum NaN.
    ++a.non_null;
    a.sum += v;
    a.min = std::fmin(a.min, v);
    a.max = std::fmax(a.max, v);
  };
  if (const auto* b = builder.get_if<ColumnData::Bool>()) {
    for (uint64_t i = 0; i < std::min(rows, b->len); ++i) {
      // A true counts as 1, so the sum of a Bool column is its number of true values.
      if (!bit_set(nulls, i)) add(bit_set(&b->data, i) ? 1.0 : 0.0);
    }
  } else if (const auto* v = builder.get_if<ColumnData::Int64>()) {
    for (uint64_t i = 0; i < std::min<uint64_t>(rows, v->values.size()); ++i) {
      if (!bit_set(nulls, i)) add(static_cast<double>(v->values[i]));
    }
  } else if (const auto* f = builder.get_if<ColumnData::Float64>()) {
    for (uint64_t i = 0; i < std::min<uint64_t>(rows, f->values.size()); ++i) {
      if (!bit_set(nulls, i)) add(f->values[i]);
    }
  } else {
    // A column whose code has a range but whose builder is of another kind adds only to the count.
    a.non_null += non_null_rows();
  }
}

}  // namespace

Status write_row_group_block(RowGroupBuilders& w, BlockSink& sink) {
  // The position must be read before the write moves it, as the directory entry needs the start of
  // the block.
  const uint64_t offset = sink.position();
  const uint64_t r = w.ids.size();
  // This path leaves first_group set and records no codes, so the next group that has rows still
  // makes that choice.
  if (r == 0) {
    ZARN_ASSIGN_OR_RETURN(auto g, encode_row_group_block({w.ids, w.builders, {}}, offset,
                                                         w.codec, false));
    ZARN_TRY(sink.write(g.block));
    w.row_groups.push_back(g.meta);
    return ok_status();
  }
  std::vector<ColumnData> forms;
  forms.reserve(w.builders.size());
  for (size_t j = 0; j < w.builders.size(); ++j) {
    // The form is a separate slice, so replacing it with a dictionary leaves the builder as it was
    // for the zone map below.
    ColumnData form = w.builders[j].slice(0, r);
    if (w.first_group) {
      const StorageTypeCode schema_code =
          j < w.schema_codes.size() ? w.schema_codes[j] : type_code_of_kind(form);
      if (auto dict = maybe_dictionary_encode(form)) {
        form = std::move(*dict);
        w.recorded_codes.push_back(type_code::kStringDict);
      } else if (schema_code == type_code::kStringDict && form.is<ColumnData::String>()) {
        // Recorded as dictionary, a plain chunk would be read with the
        // dictionary's layout; record what was written.
        w.recorded_codes.push_back(type_code::kString);
      } else {
        w.recorded_codes.push_back(schema_code);
      }
    } else if (j < w.recorded_codes.size() && w.recorded_codes[j] == type_code::kStringDict) {
      if (auto dict = form.build_string_dict()) form = std::move(*dict);
    }
    forms.push_back(std::move(form));
  }
  // The codes were appended in the loop above. Were the flag still set on another call, each
  // column would be recorded twice.
  w.first_group = false;
  ZARN_ASSIGN_OR_RETURN(auto g, encode_row_group_block({w.ids, forms, w.null_bitmaps}, offset,
                                                       w.codec, w.temporary_table));
  ZARN_TRY(sink.write(g.block));
  // The footer lists grow only after the write succeeded, so a failed write leaves no entry for
  // its block.
  w.row_groups.push_back(g.meta);
  w.chunk_index.push_back(std::move(g.chunk_index));
  // The builders are used rather than the forms, since a dictionary column gets no zone-map entry
  // and its string lengths would be lost.
  w.zone_maps.push_back(row_group_zone_map(w.builders, r));
  return ok_status();
}

Status flush_row_group_builders(RowGroupBuilders& w, BlockSink& sink) {
  const uint64_t r = w.ids.size();
  if (r == 0) return ok_status();
  // The statistics have to be taken while the builders still hold the rows.
  for (size_t j = 0; j < w.builders.size() && j < w.stats.size(); ++j) {
    update_stats(w.stats[j], w.builders[j], j < w.null_bitmaps.size() ? &w.null_bitmaps[j] : nullptr,
                 r);
  }
  ZARN_TRY(write_row_group_block(w, sink));
  // These steps run only after a successful write; on an error the buffered rows stay in place.
  w.ids.clear();
  w.rows_written += r;
  // Each builder restarts in the kind it already had. The bitmaps are emptied one by one, so the
  // list keeps one per column.
  for (auto& b : w.builders) b = ColumnData::new_empty(type_code_of_kind(b));
  for (auto& bitmap : w.null_bitmaps) bitmap.clear();
  return ok_status();
}

// Reads sections in the encoder's order with pos as the only cursor. The row count and the first
// id come from the caller, not from the block's header, and the columns must be listed in stored
// order.
Result<DecodedRowGroup> decode_row_group_block(
    std::span<const uint8_t> block, uint64_t first_id, uint32_t row_count,
    std::span<const std::pair<std::string, StorageTypeCode>> columns) {
  DecodedRowGroup out;
  if (row_count == 0) return out;
  ZARN_ASSIGN_OR_RETURN(RowGroupHeader h, RowGroupHeader::from_bytes(block));
  ZARN_ASSIGN_OR_RETURN(BlockBody stored, decompress_block(h.codec, block.subspan(kRowGroupHeaderSize)));
  // The body is a view of what stored holds, so stored must live until the last column is decoded.
  const Bytes body = stored.bytes();
  const uint64_t r = row_count;
  const uint64_t dv_bytes = bitmap_bytes(r);
  uint64_t pos = 0;
  if (h.implicit_ids) {
    // The deletion vector bounds the row count by the bytes present before
    // any id is materialized.
    if (body.size() < dv_bytes) return invalid_data("RG deletion vector truncated");
    out.ids.resize(r);
    // With first_id 100 and three rows the ids are 100, 101 and 102.
    for (uint64_t i = 0; i < r; ++i) out.ids[i] = first_id + i;
  } else {
    // The check comes before resize, so a row count too large for the body fails without a large
    // allocation.
    if (body.size() / 8 < r) return invalid_data("RG ID section truncated");
    out.ids.resize(r);
    std::memcpy(out.ids.data(), body.data(), 8 * r);
    pos = 8 * r;
  }
  // The subtraction cannot wrap, because pos is at most the body size here; the loop below relies
  // on the same rule.
  if (body.size() - pos < dv_bytes) return invalid_data("RG deletion vector truncated");
  out.deleted.assign(body.begin() + pos, body.begin() + pos + dv_bytes);
  pos += dv_bytes;

  out.columns.reserve(columns.size());
  out.null_bitmaps.reserve(columns.size());
  bool ended = false;
  for (const auto& [name, code] : columns) {
    // A column starts with its null bitmap, so fewer bytes than that mean it is absent. The flag
    // stays set, which makes all columns after it absent too.
    ended = ended || body.size() - pos < dv_bytes;
    if (ended) {  // written before this column existed
      // The column is empty although the group has rows, so its null bitmap must be consulted
      // before its values. A dictionary type becomes String, the form that decoded dictionary
      // columns also take.
      out.columns.push_back(
          ColumnData::new_empty(code == type_code::kStringDict ? type_code::kString : code));
      out.null_bitmaps.push_back(all_null_bitmap(r));
      continue;
    }
    out.null_bitmaps.emplace_back(body.begin() + pos, body.begin() + pos + dv_bytes);
    pos += dv_bytes;
    // Chunk lengths are not stored in the body, so the view runs to the body's end and the decoder
    // reports how much it used.
    const Bytes chunk = body.subspan(pos);
    // Every compact encoding starts with its u64 row count. A group's chunk
    // never holds more rows than the group, and a count taken on trust could
    // expand a few bytes into gigabytes.
    if (h.encoded && chunk.size() >= 9 && chunk[0] != uint8_t(ChunkEncoding::Plain) &&
        load_le<uint64_t>(chunk.data() + 1) > r) {
      return invalid_data("RG column chunk holds more rows than the group");
    }
    ZARN_ASSIGN_OR_RETURN(auto decoded, h.encoded ? read_column_encoded(chunk, code)
                                                   : ColumnData::from_bytes_typed(chunk, code));
    // This must precede the advance of pos; a position past the end would make the next
    // remaining-bytes subtraction wrap to a huge number.
    if (decoded.consumed > chunk.size()) return invalid_data("RG column chunk overruns the body");
    pos += decoded.consumed;
    out.columns.push_back(std::move(decoded.column).string_dict_to_string());
  }
  return out;
}

}  // namespace zarn::storage
