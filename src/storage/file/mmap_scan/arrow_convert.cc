#include "storage/file/mmap_scan/arrow_convert.h"

#include <emmintrin.h>

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "compute/vector_quantization.h"
#include "storage/file/blob/blob.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

constexpr uint64_t kInt32Offsets = uint64_t{1} << 31;
constexpr uint64_t kDictionaryMinRows = 100;
constexpr size_t kDictionarySample = 1000;

// The validity of `rows` rows: NULL where the flag is 1 and for rows the
// decoded column does not hold (at or past `held`). No buffer without nulls.
struct Validity {
  std::shared_ptr<arrow::Buffer> buffer;
  int64_t null_count = 0;
  bool is_null(uint64_t r) const { return buffer && !arrow::bit_util::GetBit(buffer->data(), r); }
};

Result<Validity> make_validity(std::span<const uint8_t> flags, uint64_t rows, uint64_t held) {
  auto flagged = [&](uint64_t r) { return r >= held || (r < flags.size() && flags[r] == 1); };
  Validity v;
  // Flags end early where no NULL follows: count over what they cover.
  const uint64_t covered = std::min<uint64_t>({rows, held, flags.size()});
  v.null_count = static_cast<int64_t>(rows - std::min(rows, held)) +
                 std::count(flags.begin(), flags.begin() + static_cast<ptrdiff_t>(covered), uint8_t{1});
  if (v.null_count == 0) return v;
  ZARN_ASSIGN_OR_RETURN_ARROW(auto bitmap, arrow::AllocateBitmap(rows, memory::arrow_pool()));
  uint8_t* bits = bitmap->mutable_data();
  for (uint64_t r = 0; r < rows; ++r) arrow::bit_util::SetBitTo(bits, r, !flagged(r));
  v.buffer = std::move(bitmap);
  return v;
}

// A buffer of `bytes` zeroed from byte `written` on: the caller fills the
// bytes before it (every byte by default).
Result<std::shared_ptr<arrow::Buffer>> zeroed_buffer(uint64_t bytes, uint64_t written = 0) {
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer,
                        arrow_value(arrow::AllocateBuffer(bytes, memory::arrow_pool())));
  if (bytes > written) std::memset(buffer->mutable_data() + written, 0, bytes - written);
  return buffer;
}

// A buffer of `bytes` whose first `filled` bytes are copied from `from`
// and the rest zeroed: no pass over bytes that are written anyway.
Result<std::shared_ptr<arrow::Buffer>> filled_buffer(const void* from, uint64_t filled, uint64_t bytes) {
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer,
                        arrow_value(arrow::AllocateBuffer(bytes, memory::arrow_pool())));
  copy_bytes(buffer->mutable_data(), from, filled);
  if (bytes > filled) std::memset(buffer->mutable_data() + filled, 0, bytes - filled);
  return buffer;
}

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, uint64_t rows,
                                       const Validity& v, std::shared_ptr<arrow::Buffer> values) {
  return arrow::MakeArray(arrow::ArrayData::Make(type, rows, {v.buffer, std::move(values)}, v.null_count));
}

// Offsets of rows [0, n) that rise and stay inside the data; the converters
// never read outside a column's bytes.
template <bool U>
Status check_offsets(const ColumnData::ByteRows<U>& c, uint64_t n) {
  if (n == 0) return ok_status();
  if (c.offsets.size() < n + 1) return invalid_data("Corrupt Zarn file: column offsets truncated");
  for (uint64_t r = 0; r < n; ++r)
    if (c.offsets[r] > c.offsets[r + 1]) return invalid_data("Corrupt Zarn file: column offsets out of order");
  if (c.offsets[n] > c.data.size()) return invalid_data("Corrupt Zarn file: column offsets past the data");
  return ok_status();
}

template <bool U>
std::string_view cell(const ColumnData::ByteRows<U>& c, uint64_t r) {
  return {reinterpret_cast<const char*>(c.data.data()) + c.offsets[r], c.offsets[r + 1] - c.offsets[r]};
}

template <bool U>
uint64_t held_rows(const ColumnData::ByteRows<U>& c) {
  return c.offsets.empty() ? 0 : c.offsets.size() - 1;
}

Result<std::shared_ptr<arrow::Array>> bool_array(const ColumnData::Bool& c, uint64_t rows, Bytes flags) {
  const uint64_t n = std::min(rows, c.len);
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  ZARN_ASSIGN_OR_RETURN(auto bits, zeroed_buffer(bitmap_bytes(rows)));
  for (uint64_t r = 0; r < n; ++r)
    if (r / 8 < c.data.size() && ((c.data[r / 8] >> (r % 8)) & 1)) arrow::bit_util::SetBit(bits->mutable_data(), r);
  return array_of(arrow::boolean(), rows, v, std::move(bits));
}

Result<std::shared_ptr<arrow::Array>> int_array(const ColumnData::Int64& c, StorageTypeCode code, uint64_t rows,
                                                Bytes flags) {
  const uint64_t n = std::min<uint64_t>(rows, c.values.size());
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  if (code == type_code::kDate) {  // days fit 32 bits; higher bits are dropped
    ZARN_ASSIGN_OR_RETURN(auto days, zeroed_buffer(4 * rows, 4 * n));
    auto* out = reinterpret_cast<int32_t*>(days->mutable_data());
    for (uint64_t r = 0; r < n; ++r) out[r] = static_cast<int32_t>(static_cast<uint32_t>(c.values[r]));
    return array_of(arrow::date32(), rows, v, std::move(days));
  }
  ZARN_ASSIGN_OR_RETURN(auto values, filled_buffer(c.values.data(), 8 * n, 8 * rows));
  return array_of(integer_cells_arrow_type(code), rows, v, std::move(values));
}

Result<std::shared_ptr<arrow::Array>> float_array(const ColumnData::Float64& c, uint64_t rows, Bytes flags) {
  const uint64_t n = std::min<uint64_t>(rows, c.values.size());
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  ZARN_ASSIGN_OR_RETURN(auto values, filled_buffer(c.values.data(), 8 * n, 8 * rows));
  return array_of(arrow::float64(), rows, v, std::move(values));
}

// Rows of a byte column through a builder: NULL where the validity says so
// or `keep` refuses the cell.
template <class Builder, bool U, class Keep>
Result<std::shared_ptr<arrow::Array>> build_cells(const ColumnData::ByteRows<U>& c, uint64_t rows,
                                                  const Validity& v, uint64_t n, Keep keep) {
  Builder builder(memory::arrow_pool());
  ZARN_TRY_ARROW(builder.Reserve(rows));
  for (uint64_t r = 0; r < rows; ++r) {
    if (r >= n || v.is_null(r) || !keep(cell(c, r))) {
      ZARN_TRY_ARROW(builder.AppendNull());
    } else {
      const std::string_view s = cell(c, r);
      ZARN_TRY_ARROW(builder.Append(s.data(), static_cast<int64_t>(s.size())));
    }
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

// A dictionary array when a sample of the rows shows fewer than 1000
// distinct texts; none otherwise.
Result<std::shared_ptr<arrow::Array>> maybe_dictionary(const ColumnData::String& c, uint64_t n) {
  const uint64_t stride = n > kDictionarySample ? n / kDictionarySample : 1;
  std::unordered_set<std::string_view> sample;
  for (uint64_t r = 0; r < n && sample.size() < kDictionarySample; r += stride) sample.insert(cell(c, r));
  if (sample.size() >= kDictionarySample) return std::shared_ptr<arrow::Array>();

  std::unordered_map<std::string_view, int32_t> keys;
  arrow::Int32Builder indices(memory::arrow_pool());
  arrow::StringBuilder values(memory::arrow_pool());
  ZARN_TRY_ARROW(indices.Reserve(n));
  for (uint64_t r = 0; r < n; ++r) {
    const std::string_view s = cell(c, r);
    auto [it, added] = keys.emplace(s, static_cast<int32_t>(keys.size()));
    if (added) ZARN_TRY_ARROW(values.Append(is_valid_utf8(s) ? s : std::string_view()));
    indices.UnsafeAppend(it->second);
  }
  std::shared_ptr<arrow::Array> index_array, value_array;
  ZARN_TRY_ARROW(indices.Finish(&index_array));
  ZARN_TRY_ARROW(values.Finish(&value_array));
  return arrow_value(arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                        index_array, value_array));
}

Result<std::shared_ptr<arrow::Array>> string_array(const ColumnData::String& c, uint64_t rows, Bytes flags,
                                                   bool dictionary_strings) {
  const uint64_t n = std::min(rows, held_rows(c));
  ZARN_TRY(check_offsets(c, n));
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  const bool large = c.data.size() >= kInt32Offsets;
  if (v.null_count > 0) {
    auto valid = [](std::string_view s) { return is_valid_utf8(s); };
    if (large) return build_cells<arrow::LargeStringBuilder>(c, rows, v, n, valid);
    return build_cells<arrow::StringBuilder>(c, rows, v, n, valid);
  }
  if (n > 0 && c.offsets[n] >= kInt32Offsets) return large_utf8_from_offsets(c, 0, n);
  if (dictionary_strings && n >= kDictionaryMinRows) {
    ZARN_ASSIGN_OR_RETURN(auto dictionary, maybe_dictionary(c, n));
    if (dictionary) return dictionary;
  }
  // The stored offsets, rebased to 0 and narrowed; the texts are not re-checked.
  ZARN_ASSIGN_OR_RETURN(auto offsets, zeroed_buffer(4 * (n + 1), 4 * (n + 1)));
  auto* out = reinterpret_cast<int32_t*>(offsets->mutable_data());
  const uint64_t base = n > 0 ? c.offsets[0] : 0;
  for (uint64_t r = 0; r <= n; ++r) out[r] = static_cast<int32_t>(n > 0 ? c.offsets[r] - base : 0);
  const uint64_t bytes = n > 0 ? c.offsets[n] - base : 0;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> data,
                        arrow_value(arrow::AllocateBuffer(bytes, memory::arrow_pool())));
  copy_bytes(data->mutable_data(), c.data.data() + base, bytes);
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), n, {nullptr, std::move(offsets), std::move(data)}, 0));
}

// A dictionary column's rows as an Arrow dictionary array holding exactly
// the texts the plain reading gives: NULL where flagged or not held, the
// empty text for a code that names no text. None when a text is not valid
// UTF-8: the plain reading decides what such rows show.
// The texts of entries 1..k then the empty text, as one string array copied
// with its offsets in one piece: only while the offsets ascend within the
// data (so that each entry is the bytes between two of them) and the bytes
// are ASCII (so that every entry is valid UTF-8); none otherwise.
Result<std::shared_ptr<arrow::Array>> ascii_dictionary_values(const ColumnData::StringDict& d, uint64_t k) {
  const std::vector<uint64_t>& at = d.dict_offsets;
  if (at.size() != k + 1 || at[k] > d.dict_data.size()) return std::shared_ptr<arrow::Array>();
  for (uint64_t e = 0; e < k; ++e)
    if (at[e] > at[e + 1]) return std::shared_ptr<arrow::Array>();
  const uint64_t bytes = at[k] - at[0];
  if (bytes >= kInt32Offsets) return std::shared_ptr<arrow::Array>();
  const uint8_t* text = d.dict_data.data() + at[0];
  // Eight bytes at a time: a byte-wide loop cost a fifth of the whole
  // conversion for a dictionary of dates.
  uint64_t high = 0;
  uint64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    high |= word;
  }
  for (; i < bytes; ++i) high |= text[i];
  if (high & 0x8080808080808080ull) return std::shared_ptr<arrow::Array>();
  ZARN_ASSIGN_OR_RETURN(auto offsets, zeroed_buffer(4 * (k + 2)));
  auto* out = reinterpret_cast<int32_t*>(offsets->mutable_data());
  for (uint64_t e = 0; e <= k; ++e) out[e] = static_cast<int32_t>(at[e] - at[0]);
  out[k + 1] = out[k];
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> data,
                        arrow_value(arrow::AllocateBuffer(static_cast<int64_t>(bytes), memory::arrow_pool())));
  if (bytes) std::memcpy(data->mutable_data(), text, bytes);
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(k + 1),
                                                 {nullptr, std::move(offsets), std::move(data)}, 0));
}

// Each stored code's place in the dictionary array: code c in 1..k is entry
// c - 1, and code 0 or one past the entries is the empty text placed last
// (entry k). As c - 1 in unsigned arithmetic, code 0 wraps past k, so the
// place is min(c - 1, k); four codes at a time, a branch per row cost more
// than the rest of the conversion.
void dictionary_places(const uint32_t* codes, int32_t* out, uint64_t n, uint32_t k) {
  uint64_t r = 0;
  // Unsigned comparison as signed over values with the top bit flipped.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i one = _mm_set1_epi32(1);
  const __m128i last = _mm_set1_epi32(static_cast<int32_t>(k));
  const __m128i last_flipped = _mm_xor_si128(last, flip);
  for (; r + 4 <= n; r += 4) {
    const __m128i place = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + r)), one);
    const __m128i inside = _mm_cmplt_epi32(_mm_xor_si128(place, flip), last_flipped);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r),
                     _mm_or_si128(_mm_and_si128(inside, place), _mm_andnot_si128(inside, last)));
  }
  for (; r < n; ++r) out[r] = static_cast<int32_t>(std::min(codes[r] - 1u, k));
}

Result<std::shared_ptr<arrow::Array>> dictionary_array(const ColumnData::StringDict& d, uint64_t rows, Bytes flags) {
  const uint64_t n = std::min<uint64_t>(rows, d.indices.size());
  const uint64_t k = d.entry_count();
  if (k >= static_cast<uint64_t>(INT32_MAX)) return std::shared_ptr<arrow::Array>();
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> dictionary, ascii_dictionary_values(d, k));
  if (!dictionary) {
    arrow::StringBuilder values(memory::arrow_pool());
    for (uint64_t e = 1; e <= k; ++e) {
      const std::optional<std::string_view> text = d.entry(static_cast<uint32_t>(e));
      if (text && !is_valid_utf8(*text)) return std::shared_ptr<arrow::Array>();
      ZARN_TRY_ARROW(values.Append(text.value_or(std::string_view())));
    }
    ZARN_TRY_ARROW(values.Append(std::string_view()));
    ZARN_TRY_ARROW(values.Finish(&dictionary));
  }
  ZARN_ASSIGN_OR_RETURN(auto indices, zeroed_buffer(4 * rows, 4 * n));
  dictionary_places(d.indices.data(), reinterpret_cast<int32_t*>(indices->mutable_data()), n,
                    static_cast<uint32_t>(k));
  auto index_array = array_of(arrow::int32(), rows, v, std::move(indices));
  // Every index was just placed within the dictionary: no check again.
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::DictionaryArray>(
      arrow::dictionary(arrow::int32(), arrow::utf8()), index_array, dictionary));
}

Result<std::shared_ptr<arrow::Array>> binary_array(const ColumnData::Binary& c, uint64_t rows, Bytes flags) {
  const uint64_t n = std::min(rows, held_rows(c));
  ZARN_TRY(check_offsets(c, n));
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  auto any = [](std::string_view) { return true; };
  if (c.data.size() >= kInt32Offsets) return build_cells<arrow::LargeBinaryBuilder>(c, rows, v, n, any);
  return build_cells<arrow::BinaryBuilder>(c, rows, v, n, any);
}

// Blob cells resolved to the bytes their descriptors name; a cell that is
// no descriptor is its own bytes.
Result<std::shared_ptr<arrow::Array>> blob_array(const ColumnData::Binary& c, uint64_t rows, Bytes flags,
                                                 const std::string& table_path) {
  const uint64_t held = held_rows(c);
  BlobReadContext context(table_path);  // closes the pack file when done
  arrow::LargeBinaryBuilder builder(memory::arrow_pool());
  ZARN_TRY_ARROW(builder.Reserve(rows));
  for (uint64_t r = 0; r < rows; ++r) {
    const bool broken = r >= held || c.offsets[r] > c.offsets[r + 1] || c.offsets[r + 1] > c.data.size();
    if (broken || (r < flags.size() && flags[r] == 1)) {
      ZARN_TRY_ARROW(builder.AppendNull());
      continue;
    }
    const BlobView bytes(c.data.data() + c.offsets[r], c.offsets[r + 1] - c.offsets[r]);
    ZARN_ASSIGN_OR_RETURN(BlobBytes blob, blob_read_by_descriptor(bytes, context, std::nullopt));
    ZARN_TRY_ARROW(builder.Append(blob.data(), static_cast<int64_t>(blob.size())));
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

// Fixed-size lists of float32: `fill(r, out)` writes the d floats of row r
// for the rows the column holds; the other rows are NULL zero vectors.
template <class Fill>
Result<std::shared_ptr<arrow::Array>> vector_array(uint32_t d, uint64_t held, uint64_t rows, Bytes flags,
                                                   Fill fill) {
  const uint64_t n = std::min(rows, held);
  ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, n));
  uint64_t floats = 0;
  if (!mul_fits(rows, d, floats) || floats > (uint64_t{1} << 60)) return invalid_data("vector block length overflow");
  ZARN_ASSIGN_OR_RETURN(auto values, zeroed_buffer(4 * floats));
  auto* out = reinterpret_cast<float*>(values->mutable_data());
  for (uint64_t r = 0; r < n; ++r) ZARN_TRY(fill(r, std::span<float>(out + r * d, d)));
  auto child = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::float32(), static_cast<int64_t>(floats), {nullptr, std::move(values)}, 0));
  // Items are never NULL (a NULL row is NULL as a whole): the form every
  // other read of the table gives vectors, so batches of different reads
  // agree in type.
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), static_cast<int32_t>(d));
  return arrow::MakeArray(arrow::ArrayData::Make(type, rows, {v.buffer}, {child->data()}, v.null_count));
}

Result<std::shared_ptr<arrow::Array>> column_array(const ColumnData& column, StorageTypeCode code,
                                                   const MmapConversion& c, Bytes flags) {
  const uint64_t rows = c.rows;
  return std::visit(
      [&](const auto& v) -> Result<std::shared_ptr<arrow::Array>> {
        using K = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<K, ColumnData::Bool>) {
          return bool_array(v, rows, flags);
        } else if constexpr (std::is_same_v<K, ColumnData::Int64>) {
          return int_array(v, code, rows, flags);
        } else if constexpr (std::is_same_v<K, ColumnData::Float64>) {
          return float_array(v, rows, flags);
        } else if constexpr (std::is_same_v<K, ColumnData::String>) {
          return string_array(v, rows, flags, c.dictionary_strings);
        } else if constexpr (std::is_same_v<K, ColumnData::StringDict>) {
          // Fewer rows than entries (a read of the few rows a filter kept):
          // their texts cost less than the dictionary built for them.
          if (c.keep_dictionaries && v.indices.size() >= v.entry_count()) {
            ZARN_ASSIGN_OR_RETURN(auto kept, dictionary_array(v, rows, flags));
            if (kept) return kept;
          }
          return string_array(ColumnData::dict_rows_as_text(v), rows, flags, c.dictionary_strings);
        } else if constexpr (std::is_same_v<K, ColumnData::Binary>) {
          if (code == type_code::kBlob) return blob_array(v, rows, flags, c.table_path);
          return binary_array(v, rows, flags);
        } else if constexpr (std::is_same_v<K, ColumnData::FixedList>) {
          const uint64_t held = v.dim ? v.data.size() / (4 * uint64_t{v.dim}) : 0;
          return vector_array(v.dim, held, rows, flags, [&](uint64_t r, std::span<float> out) {
            std::memcpy(out.data(), v.data.data() + r * 4 * out.size(), 4 * out.size());
            return ok_status();
          });
        } else if constexpr (std::is_same_v<K, ColumnData::Float16List>) {
          const uint64_t held = v.dim ? v.data.size() / (2 * uint64_t{v.dim}) : 0;
          return vector_array(v.dim, held, rows, flags, [&](uint64_t r, std::span<float> out) {
            const uint8_t* p = v.data.data() + r * 2 * out.size();
            for (size_t i = 0; i < out.size(); ++i) out[i] = compute::f16_to_f32(load_le<uint16_t>(p + 2 * i));
            return ok_status();
          });
        } else {
          ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(static_cast<uint8_t>(v.codec), v.dim));
          const uint64_t held = width ? v.data.size() / width : 0;
          return vector_array(v.dim, held, rows, flags, [&](uint64_t r, std::span<float> out) {
            return compute::decode_vector_payload(v.codec, Bytes(v.data.data() + r * width, width), out.size(), out);
          });
        }
      },
      column.variant());
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> large_utf8_from_offsets(const ColumnData::String& column, uint64_t start,
                                                              uint64_t end) {
  end = std::min(end, held_rows(column));
  start = std::min(start, end);
  ZARN_TRY(check_offsets(column, end));
  arrow::LargeStringBuilder builder(memory::arrow_pool());
  ZARN_TRY_ARROW(builder.Reserve(end - start));
  for (uint64_t r = start; r < end; ++r) {
    const std::string_view s = cell(column, r);
    ZARN_TRY_ARROW(builder.Append(is_valid_utf8(s) ? s : std::string_view()));
  }
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

namespace {

// The decoded 8-byte integers or floats taken over as the array's values
// where they hold exactly its rows in the Arrow layout, and a text column's
// bytes without NULLs taken over under offsets narrowed to 32 bits (a scan's
// texts are otherwise copied once more, the larger part of a text column's
// cost); none otherwise.
Result<std::shared_ptr<arrow::Array>> adopted_array(ColumnData& column, StorageTypeCode code, uint64_t rows,
                                                    Bytes flags, bool dictionary_strings) {
  if (auto* texts = column.get_if<ColumnData::String>();
      texts && held_rows(*texts) == rows && rows > 0 && !(dictionary_strings && rows >= kDictionaryMinRows)) {
    ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, rows));
    const std::vector<uint64_t>& at = texts->offsets;
    if (v.null_count > 0 || at[rows] >= kInt32Offsets) return std::shared_ptr<arrow::Array>();
    if (at[rows] > texts->data.size()) return invalid_data("Corrupt Zarn file: column offsets past the data");
    // Narrowed and checked in one pass.
    ZARN_ASSIGN_OR_RETURN(auto offsets, zeroed_buffer(4 * (rows + 1), 4 * (rows + 1)));
    auto* out = reinterpret_cast<int32_t*>(offsets->mutable_data());
    bool ordered = true;
    out[0] = static_cast<int32_t>(at[0]);
    for (uint64_t r = 1; r <= rows; ++r) {
      ordered &= at[r - 1] <= at[r];
      out[r] = static_cast<int32_t>(at[r]);
    }
    if (!ordered) return invalid_data("Corrupt Zarn file: column offsets out of order");
    auto data = arrow::Buffer::FromVector(std::move(texts->data));
    return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(rows),
                                                   {nullptr, std::move(offsets), std::move(data)}, 0));
  }
  if (auto* ints = column.get_if<ColumnData::Int64>(); ints && code != type_code::kDate && ints->values.size() == rows) {
    ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, rows));
    return array_of(integer_cells_arrow_type(code), rows, v, arrow::Buffer::FromVector(std::move(ints->values)));
  }
  if (auto* floats = column.get_if<ColumnData::Float64>(); floats && floats->values.size() == rows) {
    ZARN_ASSIGN_OR_RETURN(Validity v, make_validity(flags, rows, rows));
    return array_of(arrow::float64(), rows, v, arrow::Buffer::FromVector(std::move(floats->values)));
  }
  return std::shared_ptr<arrow::Array>();
}

}  // namespace

Result<ArrowColumn> mmap_column_to_arrow(const MmapConversion& c, size_t output, size_t schema_column) {
  const auto& [name, code] = c.schema_columns[schema_column];
  if (output < c.adoptable.size()) {
    ZARN_ASSIGN_OR_RETURN(auto adopted, adopted_array(c.adoptable[output], code, c.rows, c.null_flags[output], c.dictionary_strings));
    if (adopted) return ArrowColumn{arrow::field(name, adopted->type(), true), std::move(adopted)};
  }
  ZARN_ASSIGN_OR_RETURN(auto array, column_array(c.columns[output], code, c, c.null_flags[output]));
  return ArrowColumn{arrow::field(name, array->type(), true), std::move(array)};
}

std::shared_ptr<arrow::DataType> integer_cells_arrow_type(StorageTypeCode code) {
  if (code == type_code::kTimestamp) return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (code == type_code::kDate) return arrow::date32();
  if (code == type_code::kUInt64) return arrow::uint64();
  return arrow::int64();
}

std::shared_ptr<arrow::DataType> empty_read_arrow_type(StorageTypeCode code) {
  if (code == type_code::kBool) return arrow::boolean();
  if (is_integer_code(code)) return integer_cells_arrow_type(code);
  if (is_float_code(code)) return arrow::float64();
  return arrow::utf8();
}

}  // namespace zarn::storage
