/*
 * Turns one in-memory column into an Arrow array plus its field, and offers small helpers for
 * single cells, strings and file metadata. column_data_to_arrow finds the null bitmap that
 * matters, then dispatches on the column's variant to a converter. The converters map output
 * positions to stored rows, fill a buffer or builder, and attach validity, flipping the stored
 * "bit set means null" into Arrow's "bit set means valid". Text takes one of several Arrow forms
 * depending on its size, nulls and repetition, so the resulting type is known only once the array
 * exists.
 */
#include "storage/file/read/arrow_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <arrow/api.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "compute/vector_quantization.h"
#include "storage/file/read/arrow_io_support.h"
#include "storage/file/blob/blob.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BufferPtr = std::shared_ptr<arrow::Buffer>;
using Text = std::optional<std::string_view>;

// Arrow offsets of Utf8 and Binary arrays are 32-bit.
constexpr uint64_t kMaxUtf8Bytes = std::numeric_limits<int32_t>::max();
// The dictionary form is tried for columns of at least this many rows, and
// given up once a sample of the rows shows this many distinct values.
constexpr uint64_t kDictionaryMinRows = 100;
// Also sets the sampling step in sample_has_many_values, so it acts both as the row target and as
// the limit of distinct values.
constexpr uint64_t kDictionarySample = 1000;

// A view into data, not a copy, with no bounds check: callers must pass start <= end <=
// data.size() and keep the vector unchanged while the view is in use.
std::string_view as_text(const std::vector<uint8_t>& data, uint64_t start, uint64_t end) {
  return {reinterpret_cast<const char*>(data.data()) + start, end - start};
}

// The output rows of one column: the selected in-memory rows, or the rows
// 0 .. count - 1 when every row is selected.
struct RowPicks {
  // Null means every row. The selection is borrowed from the ArrowConversion, and its row numbers
  // may lie past the column's end, so converters test each one before reading.
  const std::vector<uint64_t>* selection;
  uint64_t count;

  // Maps an output position to a stored row: with the selection {7, 2}, at(0) is 7 and at(1) is 2.
  uint64_t at(uint64_t k) const { return selection ? (*selection)[k] : k; }
};

// all_rows_count matters only without a selection. Otherwise the selection's own size counts, so
// its order and repeats carry over to the output.
RowPicks picks(const ArrowConversion& ctx, uint64_t all_rows_count) {
  return ctx.selection ? RowPicks{ctx.selection, ctx.selection->size()} : RowPicks{nullptr, all_rows_count};
}

// The column's null bitmap when it marks some row; otherwise every row is valid.
const std::vector<uint8_t>* marked_nulls(const ArrowConversion& ctx, size_t position) {
  if (position >= ctx.null_bitmaps.size()) return nullptr;
  const std::vector<uint8_t>& bits = ctx.null_bitmaps[position];
  // An all-zero bitmap is reported as null, which spares building a validity buffer and lets
  // strings_to_arrow reach its plain and dictionary forms.
  return std::any_of(bits.begin(), bits.end(), [](uint8_t b) { return b != 0; }) ? &bits : nullptr;
}

// A missing bitmap, or a row past its end, reads as not null. Row 10, for example, is bit 2 of
// byte 1.
bool bit_set(const std::vector<uint8_t>* bits, uint64_t row) {
  return bits && row / 8 < bits->size() && ((*bits)[row / 8] >> (row % 8)) & 1;
}

// The Arrow validity of the picked rows: the complement of the null bitmap
// (rows past it valid), or none when no null bit is set.
Result<BufferPtr> validity_of(const std::vector<uint8_t>* nulls, const RowPicks& rows) {
  if (!nulls) return BufferPtr();
  const uint64_t bytes = bitmap_bytes(rows.count);
  ZARN_ASSIGN_OR_RETURN(BufferPtr buf, allocate_arrow_buffer(bytes));
  uint8_t* out = buf->mutable_data();
  if (!rows.selection) {
    // The bitmap may be shorter or longer than the output needs, so only the bytes both have are
    // inverted.
    const uint64_t copied = std::min<uint64_t>(bytes, nulls->size());
    for (uint64_t i = 0; i < copied; ++i) out[i] = static_cast<uint8_t>(~(*nulls)[i]);
    std::memset(out + copied, 0xFF, bytes - copied);
    // Clears the bits after the last row, which the inversion and the 0xFF fill left set. With 10
    // rows, 10 % 8 = 2 gives the mask 0b11, keeping two bits of the second byte.
    if (rows.count % 8) out[bytes - 1] &= static_cast<uint8_t>((1u << (rows.count % 8)) - 1);
  } else {
    // Selected rows land at new bit positions, so whole bytes can't be inverted. The buffer must
    // be zeroed first because the loop only ever sets bits.
    std::memset(out, 0, bytes);
    for (uint64_t k = 0; k < rows.count; ++k)
      if (!bit_set(nulls, rows.at(k))) out[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return buf;
}

ArrayPtr make_array(std::shared_ptr<arrow::DataType> type, uint64_t length, BufferPtr validity, BufferPtr values) {
  // With a bitmap, Arrow counts the nulls itself when asked; without one there are none.
  const int64_t null_count = validity ? arrow::kUnknownNullCount : 0;
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), static_cast<int64_t>(length),
                                                 {std::move(validity), std::move(values)}, null_count));
}

// Int64, Timestamp, Date32 and Float64 arrays: every stored value copied in
// one block, or the picked rows with 0 past the column.
template <class Out, class In>
Result<ArrayPtr> numbers_to_arrow(std::shared_ptr<arrow::DataType> type, const std::vector<In>& values,
                                  const RowPicks& rows, const std::vector<uint8_t>* nulls) {
  ZARN_ASSIGN_OR_RETURN(BufferPtr buf, allocate_arrow_buffer(rows.count * sizeof(Out)));
  Out* out = reinterpret_cast<Out*>(buf->mutable_data());
  // The block copy needs equal types, which rules out Date32's narrowing from 64 bits, and equal
  // lengths, so that it never reads past the stored values.
  if (!rows.selection && std::is_same_v<Out, In> && rows.count == values.size()) {
    if (rows.count) std::memcpy(out, values.data(), rows.count * sizeof(Out));
  } else {
    // Date32 keeps the low 32 bits of the stored value.
    for (uint64_t k = 0; k < rows.count; ++k) {
      const uint64_t r = rows.at(k);
      // The 0 for a row past the column is an ordinary value: it becomes null only if the bitmap
      // marks that row.
      out[k] = r < values.size() ? static_cast<Out>(values[r]) : Out{};
    }
  }
  ZARN_ASSIGN_OR_RETURN(BufferPtr validity, validity_of(nulls, rows));
  return make_array(std::move(type), rows.count, std::move(validity), std::move(buf));
}

Result<ArrayPtr> bools_to_arrow(const ColumnData::Bool& c, const ArrowConversion& ctx,
                                const std::vector<uint8_t>* nulls) {
  // The row count comes from c.len because packed bytes can't tell it: two bytes could hold
  // anything from 9 to 16 rows.
  const RowPicks rows = picks(ctx, c.len);
  arrow::BooleanBuilder builder(memory::arrow_pool());
  // The unchecked appends below do not grow the builder, so room for every row must be reserved
  // first.
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(rows.count)));
  for (uint64_t k = 0; k < rows.count; ++k) {
    const uint64_t r = rows.at(k);
    // A selected row past the column becomes null here, unlike in numbers_to_arrow, where it
    // becomes 0.
    if (r >= c.len || bit_set(nulls, r)) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(r / 8 < c.data.size() && (c.data[r / 8] >> (r % 8)) & 1);
    }
  }
  return finish_arrow_builder(builder);
}

// A Utf8 (or LargeUtf8, Binary, LargeBinary) array of the rows' texts, an
// absent text being null.
template <class Builder, class RowText>
Result<ArrayPtr> texts_to_arrow(uint64_t count, RowText&& text) {
  Builder builder(memory::arrow_pool());
  // This reserves slots for rows, not room for their bytes. It covers the unchecked null append,
  // while Append grows the byte buffer itself and can fail.
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(count)));
  for (uint64_t k = 0; k < count; ++k) {
    if (Text t = text(k)) {
      ZARN_TRY_ARROW(builder.Append(t->data(), static_cast<int64_t>(t->size())));
    } else {
      builder.UnsafeAppendNull();
    }
  }
  return finish_arrow_builder(builder);
}

template <class RowText>
Result<ArrayPtr> utf8_to_arrow(bool large, uint64_t count, RowText&& text) {
  // The large form has 64-bit offsets for text beyond kMaxUtf8Bytes. Callers must decide before
  // the first append, since the builder's type is fixed from then on.
  if (large) return texts_to_arrow<arrow::LargeStringBuilder>(count, text);
  return texts_to_arrow<arrow::StringBuilder>(count, text);
}

// n rows are stored as n + 1 offsets. An empty vector also counts as zero rows, which keeps the
// subtraction from wrapping.
uint64_t byte_row_count(const std::vector<uint64_t>& offsets) { return offsets.empty() ? 0 : offsets.size() - 1; }

// Rows 0 .. n - 1 keyed by their raw bytes, codes by first appearance; text
// that is not UTF-8 enters the dictionary as the empty string.
Result<ArrayPtr> dictionary_strings_to_arrow(const ColumnData::String& c, uint64_t n) {
  ZARN_ASSIGN_OR_RETURN(BufferPtr codes_buf, allocate_arrow_buffer(n * sizeof(uint32_t)));
  uint32_t* codes = reinterpret_cast<uint32_t*>(codes_buf->mutable_data());
  // The keys are views into c.data, so no text is copied for the lookup.
  std::unordered_map<std::string_view, uint32_t> code_of;
  arrow::StringBuilder values(memory::arrow_pool());
  for (uint64_t r = 0; r < n; ++r) {
    std::string_view raw = as_text(c.data, c.offsets[r], c.offsets[r + 1]);
    // The next code is the map's size before the insertion, which equals the text's position in
    // values. The rows "a", "b", "a" get the codes 0, 1, 0 and the dictionary "a", "b".
    auto [it, fresh] = code_of.try_emplace(raw, static_cast<uint32_t>(code_of.size()));
    // Each new key must append exactly one entry, even for invalid text, or later codes would
    // point at the wrong value. Two different invalid texts thus yield two empty entries.
    if (fresh) ZARN_TRY_ARROW(values.Append(is_valid_utf8(raw) ? raw : std::string_view()));
    codes[r] = it->second;
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr dictionary, finish_arrow_builder(values));
  // No validity is attached: strings_to_arrow comes here only when no null is marked.
  ArrayPtr indices = make_array(arrow::uint32(), n, nullptr, std::move(codes_buf));
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::uint32(), arrow::utf8()), indices,
                                                 dictionary);
  if (!dict.ok()) return arrow_invalid_data(dict.status());
  return std::move(dict).ValueUnsafe();
}

// Stored offsets narrowed to 32 bits and the bytes as they are.
Result<ArrayPtr> plain_utf8_to_arrow(const ColumnData::String& c, uint64_t n) {
  ZARN_ASSIGN_OR_RETURN(BufferPtr offsets_buf, allocate_arrow_buffer((n + 1) * sizeof(int32_t)));
  int32_t* offsets = reinterpret_cast<int32_t*>(offsets_buf->mutable_data());
  // Arrow expects one offset even for zero rows, and c.offsets may be empty then, so the 0 is
  // written without reading it.
  if (n == 0) {
    offsets[0] = 0;
  } else {
    // The narrowing relies on strings_to_arrow, which has already sent columns ending past
    // kMaxUtf8Bytes to the large form.
    for (uint64_t i = 0; i <= n; ++i) offsets[i] = static_cast<int32_t>(c.offsets[i]);
  }
  const uint64_t end = n == 0 ? 0 : c.offsets[n];
  ZARN_ASSIGN_OR_RETURN(BufferPtr data_buf, allocate_arrow_buffer(end));
  // Bytes are copied from the start of the column, not from the first row's offset, so the stored
  // offsets hold without shifting.
  if (end) std::memcpy(data_buf->mutable_data(), c.data.data(), end);
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(n),
                                                 {nullptr, std::move(offsets_buf), std::move(data_buf)}, 0));
}

bool sample_has_many_values(const ColumnData::String& c, uint64_t n) {
  // Spreads the sample over the column: 5000 rows give step 5 and 1000 looks. Between 1000 and
  // 1999 rows the step is 1, so every row may be visited.
  const uint64_t step = n > kDictionarySample ? n / kDictionarySample : 1;
  std::unordered_set<std::string_view> seen;
  for (uint64_t r = 0; r < n && seen.size() < kDictionarySample; r += step)
    seen.insert(as_text(c.data, c.offsets[r], c.offsets[r + 1]));
  // Columns of fewer than 1000 rows can't reach the limit, so they go on to the dictionary form.
  return seen.size() >= kDictionarySample;
}

Result<ArrayPtr> strings_to_arrow(const ColumnData::String& c, const ArrowConversion& ctx,
                                  const std::vector<uint8_t>* nulls) {
  const uint64_t len = byte_row_count(c.offsets);
  // Used where the output can hold nulls: rows past the column, marked rows and text that is not
  // UTF-8 all become null.
  auto checked_text = [&](uint64_t r) -> Text {
    if (r >= len || bit_set(nulls, r)) return std::nullopt;
    std::string_view t = as_text(c.data, c.offsets[r], c.offsets[r + 1]);
    return is_valid_utf8(t) ? Text(t) : std::nullopt;
  };
  // Used where no null is marked: text that is not UTF-8 becomes the empty string. It has no range
  // check, so r must be below len.
  auto lossy_text = [&](uint64_t r) -> Text {
    std::string_view t = as_text(c.data, c.offsets[r], c.offsets[r + 1]);
    return is_valid_utf8(t) ? t : std::string_view();
  };
  // Judged by the whole column's bytes, not the picked ones: a few short rows selected from a huge
  // column still come out as LargeUtf8.
  const bool large_buffer = c.data.size() > kMaxUtf8Bytes;
  if (ctx.selection) {
    const std::vector<uint64_t>& sel = *ctx.selection;
    return utf8_to_arrow(large_buffer, sel.size(), [&](uint64_t k) { return checked_text(sel[k]); });
  }
  // row_count may exceed the stored offsets; the smaller of the two keeps the reads of offsets[r +
  // 1] in range.
  const uint64_t n = std::min(ctx.row_count, len);
  if (nulls) return utf8_to_arrow(large_buffer, n, checked_text);
  const uint64_t end = n == 0 ? 0 : c.offsets[n];
  // Only the bytes up to row n matter here, so bytes stored after it don't force the large form.
  // This test must precede the dictionary and plain forms, which use 32-bit offsets.
  if (end > kMaxUtf8Bytes) return utf8_to_arrow(true, n, lossy_text);
  if (ctx.dictionary_strings && n >= kDictionaryMinRows) {
    if (sample_has_many_values(c, n)) return utf8_to_arrow(false, n, lossy_text);
    return dictionary_strings_to_arrow(c, n);
  }
  return plain_utf8_to_arrow(c, n);
}

Result<ArrayPtr> binary_to_arrow(const ColumnData::Binary& c, const ArrowConversion& ctx,
                                 const std::vector<uint8_t>* nulls, bool blob) {
  const uint64_t len = byte_row_count(c.offsets);
  const RowPicks rows = picks(ctx, len);
  auto cell = [&](uint64_t k) -> Text {
    const uint64_t r = rows.at(k);
    if (r >= len || bit_set(nulls, r)) return std::nullopt;
    return as_text(c.data, c.offsets[r], c.offsets[r + 1]);
  };
  // The cells are views into the column, copied once by the builder. Its offsets are 32-bit, so an
  // append that would outgrow them returns an error.
  if (!blob) return texts_to_arrow<arrow::BinaryBuilder>(rows.count, cell);
  // A Blob cell holds a descriptor; the array holds the payload it names.
  arrow::LargeBinaryBuilder builder(memory::arrow_pool());
  ZARN_TRY_ARROW(builder.Reserve(static_cast<int64_t>(rows.count)));
  for (uint64_t k = 0; k < rows.count; ++k) {
    Text t = cell(k);
    if (!t) {
      builder.UnsafeAppendNull();
      continue;
    }
    // Payloads are read one row at a time and copied into the builder, so just one is held beside
    // the output. A failed read ends the whole conversion.
    ZARN_ASSIGN_OR_RETURN(BlobBytes payload,
                          blob_read(ctx.table_path, BlobView(reinterpret_cast<const uint8_t*>(t->data()), t->size())));
    ZARN_TRY_ARROW(builder.Append(payload.data(), static_cast<int64_t>(payload.size())));
  }
  return finish_arrow_builder(builder);
}

Result<ArrayPtr> string_dict_to_arrow(const ColumnData::StringDict& c, const ArrowConversion& ctx,
                                      const std::vector<uint8_t>* nulls) {
  const RowPicks rows = picks(ctx, ctx.row_count);
  // Every entry starts absent, so each continue in the loop below leaves its row null.
  std::vector<Text> texts(rows.count);
  uint64_t total = 0;
  bool overflow = false;
  for (uint64_t k = 0; k < rows.count; ++k) {
    const uint64_t r = rows.at(k);
    if (r >= c.indices.size() || bit_set(nulls, r)) continue;
    const uint32_t code = c.indices[r];
    // Codes count from 1, and 0 means null. With dict_offsets {0, 3, 5}, code 2 covers bytes 3 to
    // 5, while code 3 has no end offset and gives null.
    if (code == 0 || code >= c.dict_offsets.size()) continue;
    const uint64_t start = c.dict_offsets[code - 1];
    const uint64_t end = c.dict_offsets[code];
    if (start > end || end > c.dict_data.size()) continue;
    std::string_view t = as_text(c.dict_data, start, end);
    if (!is_valid_utf8(t)) continue;
    texts[k] = t;
    // The array repeats the text for each row, so each use counts: a 3-byte entry used by 1000
    // rows adds 3000. A sum that wraps is remembered and also selects the large form.
    overflow |= __builtin_add_overflow(total, t.size(), &total);
  }
  return utf8_to_arrow(overflow || total > kMaxUtf8Bytes, rows.count, [&](uint64_t k) { return texts[k]; });
}

// Expects values to hold rows * dim floats, row after row. Nulls exist only at the list level: a
// null row still takes up dim floats in the flat child array.
Result<ArrayPtr> list_of_floats(BufferPtr values, uint64_t rows, uint32_t dim, BufferPtr validity) {
  auto item = arrow::field("item", arrow::float32(), false);
  auto type = arrow::fixed_size_list(item, static_cast<int32_t>(dim));
  ArrayPtr flat = make_array(arrow::float32(), rows * dim, nullptr, std::move(values));
  const int64_t null_count = validity ? arrow::kUnknownNullCount : 0;
  return ArrayPtr(std::make_shared<arrow::FixedSizeListArray>(type, static_cast<int64_t>(rows), flat,
                                                              std::move(validity), null_count));
}

// Float32 and Float16 vectors; rows whose bytes lie past the column read as zeros.
template <class Vectors>
Result<ArrayPtr> float_vectors_to_arrow(const Vectors& c, const ArrowConversion& ctx,
                                        const std::vector<uint8_t>* nulls) {
  const uint64_t d = c.dim;
  const uint64_t width = Vectors::kElementBytes * d;
  // Only complete vectors count: 30 bytes of Float32 with dim 3 have width 12 and give 2 rows. A
  // dim of 0 yields none instead of dividing by zero.
  const uint64_t stored = width ? c.data.size() / width : 0;
  // Without a selection the output ends at the last stored vector, so the zero fill below is
  // reached only by selected rows.
  const RowPicks rows = picks(ctx, std::min(ctx.row_count, stored));
  ZARN_ASSIGN_OR_RETURN(BufferPtr buf, allocate_arrow_buffer(rows.count * d * sizeof(float)));
  float* out = reinterpret_cast<float*>(buf->mutable_data());
  for (uint64_t k = 0; k < rows.count; ++k) {
    const uint64_t r = rows.at(k);
    float* slot = out + k * d;
    if (r >= stored) {
      std::fill(slot, slot + d, 0.0f);
    } else if constexpr (Vectors::kElementBytes == 4) {
      std::memcpy(slot, c.data.data() + r * width, width);
    } else {
      // Float16 elements take two bytes each and are widened one by one, so the output is float32
      // for both kinds.
      const uint8_t* src = c.data.data() + r * width;
      for (uint64_t i = 0; i < d; ++i) slot[i] = compute::f16_to_f32(load_le<uint16_t>(src + 2 * i));
    }
  }
  ZARN_ASSIGN_OR_RETURN(BufferPtr validity, validity_of(nulls, rows));
  return list_of_floats(std::move(buf), rows.count, c.dim, std::move(validity));
}

Result<ArrayPtr> quantized_to_arrow(const ColumnData::QuantizedList& c, const ArrowConversion& ctx,
                                    const std::vector<uint8_t>* nulls) {
  const uint64_t d = c.dim;
  // Unlike the float vectors, the count is not cut to the stored rows: missing ones appear as zero
  // vectors.
  const RowPicks rows = picks(ctx, ctx.row_count);
  ZARN_ASSIGN_OR_RETURN(BufferPtr buf, allocate_arrow_buffer(rows.count * d * sizeof(float)));
  float* out = reinterpret_cast<float*>(buf->mutable_data());
  // Filled up front because rows without stored data are skipped below, as is the whole decoding
  // step for a column without data.
  std::fill(out, out + rows.count * d, 0.0f);
  // A column without data may carry dim 0, for which some codecs have no width.
  if (d > 0 && !c.data.empty()) {
    // Bytes per row depend on the codec as well as on dim, so the stored row count can't be
    // computed from dim alone.
    ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(static_cast<uint8_t>(c.codec), d));
    const uint64_t stored = c.data.size() / width;
    for (uint64_t k = 0; k < rows.count; ++k) {
      const uint64_t r = rows.at(k);
      if (r >= stored) continue;
      ZARN_TRY(compute::decode_vector_payload(c.codec, std::span(c.data.data() + r * width, width), d,
                                              std::span(out + k * d, d)));
    }
  }
  ZARN_ASSIGN_OR_RETURN(BufferPtr validity, validity_of(nulls, rows));
  return list_of_floats(std::move(buf), rows.count, c.dim, std::move(validity));
}

Result<ArrayPtr> int64_column_to_arrow(const ColumnData::Int64& c, StorageTypeCode code, const ArrowConversion& ctx,
                                       const std::vector<uint8_t>* nulls) {
  const RowPicks rows = picks(ctx, c.values.size());
  // Dates are kept as 64-bit values in memory but Arrow's date32 is 32 bits wide; the other codes
  // keep their width and differ only in the Arrow type.
  if (code == type_code::kDate) return numbers_to_arrow<int32_t>(arrow::date32(), c.values, rows, nulls);
  return numbers_to_arrow<int64_t>(integer_cells_arrow_type(code), c.values, rows, nulls);
}

}  // namespace

// position must be a valid index into the schema, which is not checked here. It may lie past the
// in-memory columns or the null bitmaps.
Result<ArrowColumn> column_data_to_arrow(const ArrowConversion& ctx, size_t position) {
  const auto& [name, code] = ctx.schema->columns[position];
  const std::vector<uint8_t>* nulls = marked_nulls(ctx, position);
  Result<ArrayPtr> array = [&]() -> Result<ArrayPtr> {
    // A schema column without in-memory data comes out as int64 zeros with no nulls, whatever its
    // type code, so that it still has a value for every output row.
    if (position >= ctx.columns.size()) {
      const RowPicks rows = picks(ctx, ctx.row_count);
      return numbers_to_arrow<int64_t>(arrow::int64(), std::vector<int64_t>{}, rows, nullptr);
    }
    return std::visit(
        [&](const auto& c) -> Result<ArrayPtr> {
          using K = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<K, ColumnData::Bool>) {
            return bools_to_arrow(c, ctx, nulls);
          } else if constexpr (std::is_same_v<K, ColumnData::Int64>) {
            return int64_column_to_arrow(c, code, ctx, nulls);
          } else if constexpr (std::is_same_v<K, ColumnData::Float64>) {
            return numbers_to_arrow<double>(arrow::float64(), c.values, picks(ctx, c.values.size()), nulls);
          } else if constexpr (std::is_same_v<K, ColumnData::String>) {
            return strings_to_arrow(c, ctx, nulls);
          } else if constexpr (std::is_same_v<K, ColumnData::Binary>) {
            // Blob and plain binary columns share one variant type; only the schema's type code
            // tells descriptors from ordinary bytes.
            return binary_to_arrow(c, ctx, nulls, code == type_code::kBlob);
          } else if constexpr (std::is_same_v<K, ColumnData::StringDict>) {
            return string_dict_to_arrow(c, ctx, nulls);
          } else if constexpr (std::is_same_v<K, ColumnData::QuantizedList>) {
            return quantized_to_arrow(c, ctx, nulls);
          } else {
            // The remaining variants are the float vectors. A type added to the variant would land
            // here too, and must offer dim, data and kElementBytes to compile.
            return float_vectors_to_arrow(c, ctx, nulls);
          }
        },
        ctx.columns[position].variant());
  }();
  if (!array.ok()) return std::move(array).error();
  // The type is read from the finished array, since a string column may have become utf8,
  // large_utf8 or a dictionary. The field is nullable even when no null occurs.
  auto field = arrow::field(name, (*array)->type(), true);
  return ArrowColumn{std::move(field), std::move(array).value()};
}

// Null bitmaps are not consulted: a null cell is compared by its stored number. A missing column
// or row, or a column that is neither Int64 nor Float64, never matches.
bool numeric_cell_matches(std::span<const ColumnData> columns, size_t position, uint64_t row, std::string_view op,
                          double constant) {
  if (position >= columns.size()) return false;
  std::optional<double> value;
  if (const auto* ints = columns[position].get_if<ColumnData::Int64>()) {
    if (row < ints->values.size()) value = static_cast<double>(ints->values[row]);
  } else if (const auto* floats = columns[position].get_if<ColumnData::Float64>()) {
    if (row < floats->values.size()) value = floats->values[row];
  }
  if (!value) return false;
  if (op == "<") return *value < constant;
  if (op == ">") return *value > constant;
  if (op == "<=") return *value <= constant;
  if (op == ">=") return *value >= constant;
  // The tolerance is absolute, about 2.2e-16, so 0.1 + 0.2 equals 0.3 here. From magnitude 1 up,
  // neighbouring doubles lie at least that far apart, and only identical values match.
  if (op == "=") return std::fabs(*value - constant) < std::numeric_limits<double>::epsilon();
  // An operator outside these five matches no row.
  return false;
}

// A single 0 offset and no bytes is the layout of zero rows, so the first row appended needs to
// add just its end offset.
ColumnData empty_string_column() { return ColumnData::String{{0}, {}}; }

// Copies the bytes, so the value outlives the span. Bytes that are not UTF-8 give an empty string,
// not a null or an error.
data::Value cell_bytes_to_string_value(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return data::Value::string(is_valid_utf8(text) ? std::string(text) : std::string());
}

std::optional<std::string_view> string_dict_entry(const StringDict& chunk, uint64_t code) {
  return chunk.entry(code);
}

std::pair<uint64_t, uint64_t> file_size_and_mtime(const struct stat& metadata) {
  const uint64_t size = metadata.st_size > 0 ? static_cast<uint64_t>(metadata.st_size) : 0;
  const struct timespec& t = metadata.st_mtim;
  // A time before 1970 is reported as 0, as the cast to unsigned would turn it into a huge number.
  // Otherwise the result is in nanoseconds: 2 s and 5 ns give 2000000005.
  if (t.tv_sec < 0) return {size, 0};
  return {size, static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec)};
}

}  // namespace zarn::storage
