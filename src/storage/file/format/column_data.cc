/*
 * Holds one column's rows in memory as a variant over storage kinds and converts them to and from
 * the plain chunk layout. Type codes select the kind on creation and decoding; after that each
 * operation visits the variant and branches on the held type. Rows without a value are stored as
 * defaults: zero, false, empty bytes, dictionary code 0 or an encoded zero vector. Byte rows are
 * delimited by rows + 1 offsets, while vector rows are counted by dividing the data size by a
 * width derived from dim, so dim must be set before vector rows can exist. write_plain,
 * from_bytes_typed and skip_bytes_typed must agree on the layout byte for byte.
 */
#include "storage/file/format/column_data.h"

#include <algorithm>
#include <cstring>
#include <cassert>
#include <limits>
#include <unordered_map>

#include "compute/vector_quantization.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// True for the two kinds that share the ByteRows offsets-and-data layout, so one branch in each
// visitor serves both.
template <class T>
constexpr bool is_byte_rows = std::is_same_v<T, ColumnData::String> || std::is_same_v<T, ColumnData::Binary>;

// Bit i of an LSB-first bitmap; bytes past the end read as zero.
bool bit_at(std::span<const uint8_t> bits, uint64_t i) {
  // Bit 10, for instance, is bit 2 of byte 1. The size test comes first, so a bitmap shorter than
  // the column reads as unset for the remaining rows.
  return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
}
// Writes in place and does not grow the bitmap, so callers size bits to cover i first. Other bits
// of the byte keep their value.
void set_bit(std::vector<uint8_t>& bits, uint64_t i, bool on) {
  if (on) bits[i / 8] |= uint8_t(1u << (i % 8));
  else bits[i / 8] &= uint8_t(~(1u << (i % 8)));
}
// Rounds up without adding to bits first, so a count near the 64-bit limit read from a chunk
// cannot wrap to a small size. 8 bits give 1 byte, 9 give 2.
uint64_t bitmap_bytes(uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Appends bits [from, from + count) of src after the first dst.len bits.
void append_bits(ColumnData::Bool& dst, std::span<const uint8_t> src, uint64_t from, uint64_t count) {
  // Bytes can be copied whole only if both the destination end and the source start fall on a byte
  // boundary; otherwise each bit changes its position within a byte.
  if (dst.len % 8 == 0 && from % 8 == 0) {
    // Whole bytes; a source shorter than its bit count gives zero bytes.
    dst.data.resize(dst.len / 8);
    uint64_t nbytes = bitmap_bytes(count);
    for (uint64_t k = 0; k < nbytes; ++k) {
      uint64_t s = from / 8 + k;
      dst.data.push_back(s < src.size() ? src[s] : 0);
    }
    // Clear the bits past the end, which the source may carry.
    if (count % 8) dst.data.back() &= uint8_t((1u << (count % 8)) - 1);
  } else {
    // Sized for old and new bits together before any are set: 3 bits plus 7 more need 2 bytes.
    // Each new bit is then written as on or off, so leftover bits past the old end do not show
    // through.
    dst.data.resize(bitmap_bytes(dst.len + count));
    for (uint64_t k = 0; k < count; ++k) set_bit(dst.data, dst.len + k, bit_at(src, from + k));
  }
  // Moved last, because both branches above use the old length as the write position.
  dst.len += count;
}

// Stored width of one vector of a QuantizedList; 0 when dim is 0. The dim and
// codec were validated when the column was filled.
uint64_t quantized_width(const ColumnData::QuantizedList& q) {
  if (q.dim == 0) return 0;
  auto w = vector_row_byte_width(static_cast<uint8_t>(q.codec), q.dim);
  // The assert catches a bad dimension in debug builds; with asserts off the width becomes 0,
  // which callers treat as a column without rows.
  assert(w.ok() && "validated vector dimension");
  return w.ok() ? *w : 0;
}

// Bytes of one row for any vector kind. The dimension is widened before multiplying so that the
// product is not computed in 32 bits. A result of 0 means no rows can be counted, so callers test
// it before dividing.
template <class V>
uint64_t vector_row_bytes(const V& v) {
  if constexpr (std::is_same_v<V, ColumnData::QuantizedList>) return quantized_width(v);
  else return uint64_t{v.dim} * V::kElementBytes;
}

// Appends one default vector: zero bytes, or for a QuantizedList the codec's
// encoding of the all-zero vector. Columns of dim 0 hold no rows and stay as they are.
template <class V>
void append_zero_vector(V& v) {
  // A row of dimension 0 would take no bytes and could not be counted. fill_leading_nulls adds
  // such rows later, once the dimension is known.
  if (v.dim == 0) return;
  if constexpr (std::is_same_v<V, ColumnData::QuantizedList>) {
    std::vector<float> zeros(v.dim, 0.0f);
    Status st = compute::encode_vector_payload(v.codec, zeros, v.data);
    assert(st.ok() && "a zero vector of a validated dimension always encodes");
    (void)st;
  } else {
    v.data.resize(v.data.size() + vector_row_bytes(v), 0);
  }
}

// n rows need n + 1 offsets, so both an empty offset list and a lone leading 0 mean no rows.
template <bool U>
uint64_t byte_rows(const ColumnData::ByteRows<U>& s) {
  return s.offsets.empty() ? 0 : s.offsets.size() - 1;
}

// A column with no offsets gets the leading 0, so that appended rows count.
template <bool U>
void ensure_first_offset(ColumnData::ByteRows<U>& s) {
  if (s.offsets.empty()) s.offsets.push_back(0);
}

// Drops data bytes past the last offset (in no row), so that appended bytes
// start where the last row ends.
template <bool U>
void trim_to_last_offset(ColumnData::ByteRows<U>& s) {
  ensure_first_offset(s);
  s.data.resize(s.offsets.back());
}

// The new row's end is the data size after the insert, which is right only because stray bytes
// past the last offset are trimmed first. The bytes must not view s.data itself, since the insert
// may reallocate it.
template <bool U>
void push_row(ColumnData::ByteRows<U>& s, std::string_view bytes) {
  trim_to_last_offset(s);
  s.data.insert(s.data.end(), bytes.begin(), bytes.end());
  s.offsets.push_back(s.data.size());
}

// Checks nothing: the caller makes sure that row + 1 is a valid offset index and that the two
// offsets are ordered and inside the data.
template <bool U>
std::string_view row_bytes(const ColumnData::ByteRows<U>& s, uint64_t row) {
  return {reinterpret_cast<const char*>(s.data.data()) + s.offsets[row],
          s.offsets[row + 1] - s.offsets[row]};
}

}  // namespace

// Codes start at 1, with 0 standing for no value. With offsets {0, 3, 5} and 5 data bytes, code 1
// is bytes [0, 3) and code 2 is [3, 5). A code equal to the offset count has no following offset,
// so its text runs to the end of the data.
std::optional<std::string_view> ColumnData::StringDict::entry(uint32_t code) const {
  if (code == 0 || code > dict_offsets.size()) return std::nullopt;
  uint64_t start = dict_offsets[code - 1];
  uint64_t end = code == dict_offsets.size() ? dict_data.size() : dict_offsets[code];
  // Decoding a StringDict chunk does not check the order of its offsets, so each lookup tests its
  // own pair. Without this, a start beyond the end would wrap the length to a huge value.
  if (start > end || end > dict_data.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(dict_data.data()) + start, end - start);
}

// Byte-row and dictionary kinds start with the single offset 0, the form the append paths build
// on. Vector kinds start with dim 0 and take their dimension from the first rows stored. Codes
// without a case of their own become Int64.
ColumnData ColumnData::new_empty(StorageTypeCode code) {
  switch (code) {
    case 1: return Bool{};
    case 10: case 11: return Float64{};
    case 12: return String{{0}, {}};
    case 13: case 19: return Binary{{0}, {}};
    case 14: return StringDict{{}, {0}, {}};
    case 17: return FixedList{};
    case 18: return Float16List{};
    default:
      // Quantized codes are the codec number plus 18; from_bytes_typed and quantized_data_length
      // use the same shift, so the three must change together.
      if (is_quantized_code(code)) return QuantizedList{{}, 0, static_cast<VectorCodec>(code - 18)};
      return Int64{};
  }
}

// Makes n default rows. Byte rows get n + 1 zero offsets, that is n empty rows without data. Code
// 14 gives plain String rows for n > 0 but an empty StringDict for n = 0, so callers cannot infer
// the kind from the code alone. Vector codes give no rows at all, since no dimension is known
// here.
ColumnData ColumnData::new_zeroed(StorageTypeCode code, uint64_t n) {
  if (n == 0) return new_empty(code);
  switch (code) {
    case 1: return Bool{std::vector<uint8_t>(bitmap_bytes(n)), n};
    case 10: case 11: return Float64{std::vector<double>(n)};
    case 12: case 14: return String{std::vector<uint64_t>(n + 1), {}};
    case 13: case 19: return Binary{std::vector<uint64_t>(n + 1), {}};
    default:
      if (code == 17 || code == 18 || is_quantized_code(code)) return new_empty(code);
      return Int64{std::vector<int64_t>(n)};
  }
}

// Returns 0 both for kinds that are not vectors and for a vector column whose dimension is not set
// yet.
uint32_t ColumnData::vector_dim() const {
  if (const auto* f = get_if<FixedList>()) return f->dim;
  if (const auto* h = get_if<Float16List>()) return h->dim;
  if (const auto* q = get_if<QuantizedList>()) return q->dim;
  return 0;
}

uint64_t ColumnData::len() const {
  return std::visit(
      [](const auto& c) -> uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) return c.len;
        else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) return c.values.size();
        else if constexpr (is_byte_rows<T>) return byte_rows(c);
        else if constexpr (std::is_same_v<T, StringDict>) return c.indices.size();
        else {
          // Division drops an incomplete trailing vector from the count, and the zero test covers
          // columns whose dimension is still unset.
          uint64_t w = vector_row_bytes(c);
          return w ? c.data.size() / w : 0;
        }
      },
      v_);
}

// Only the two numeric kinds take the values; any other kind is left unchanged. Conversion to
// double is exact up to 2^53 in magnitude and rounds beyond that.
void ColumnData::extend_numbers(std::span<const int64_t> values) {
  if (auto* c = get_if<Int64>()) c->values.insert(c->values.end(), values.begin(), values.end());
  if (auto* c = get_if<Float64>())
    for (int64_t v : values) c->values.push_back(static_cast<double>(v));
}

void ColumnData::extend_strings(std::span<const std::string> values) {
  // A text column read in its dictionary form takes new texts as plain
  // rows: ignoring them would leave the rows' cells empty (read as NULL).
  if (is<StringDict>()) *this = std::move(*this).string_dict_to_string();
  auto* c = get_if<String>();
  if (!c) return;
  // Sized once: a large batch would otherwise regrow (and copy) both
  // buffers many times over.
  trim_to_last_offset(*c);
  // Summed over the whole batch so that the reserves below cover the data and one offset per text.
  // The push_row calls then append without reallocating, and their own trims change nothing.
  size_t bytes = 0;
  for (const auto& s : values) bytes += s.size();
  c->data.reserve(c->data.size() + bytes);
  c->offsets.reserve(c->offsets.size() + values.size());
  for (const auto& s : values) push_row(*c, s);
}

// Adds the other column's rows after this one's. A different kind, vector dimension or codec
// leaves the rows unchanged and reports nothing, so a caller that needs to know must compare len
// before and after.
void ColumnData::append(const ColumnData& other) {
  if (kind() != other.kind()) return;
  // Inserting a vector's own range into itself is undefined once it reallocates, so self-append
  // works from a copy. The recursive call sees two distinct objects and does not come back here.
  if (&other == this) {  // the rows must be read before they grow
    ColumnData copy = other;
    append(copy);
    return;
  }
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Valid because the kinds were compared above; std::get throws if the alternatives differ.
        const T& o = std::get<T>(other.v_);
        if constexpr (std::is_same_v<T, Bool>) {
          append_bits(c, o.data, 0, o.len);
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          c.values.insert(c.values.end(), o.values.begin(), o.values.end());
        } else if constexpr (is_byte_rows<T>) {
          if (o.offsets.size() < 2) return;
          trim_to_last_offset(c);
          // The other column's first offset need not be 0. If this column ends at 3 and the other
          // has offsets {5, 7, 9}, the base is 3 - 5, which wraps as unsigned and wraps back when
          // added, giving 5 and 7. Only bytes 5 to 9 of the other data are copied.
          uint64_t base = c.offsets.back() - o.offsets.front();
          for (size_t i = 1; i < o.offsets.size(); ++i) c.offsets.push_back(o.offsets[i] + base);
          c.data.insert(c.data.end(), o.data.begin() + o.offsets.front(), o.data.begin() + o.offsets.back());
        } else if constexpr (std::is_same_v<T, StringDict>) {
          if (c.dict_offsets.empty()) c.dict_offsets.push_back(0);
          // Dictionaries are joined without merging equal texts, so one text may end up under two
          // codes. The other side's codes shift by the entry count here: with offsets {0, 1} there
          // is 1 entry, and its code 2 becomes 3. Code 0 stays 0, as it means no value in both.
          uint64_t entries = c.dict_offsets.size() - 1;
          uint64_t base = c.dict_offsets.back();
          for (size_t i = 1; i < o.dict_offsets.size(); ++i) c.dict_offsets.push_back(o.dict_offsets[i] + base);
          // Cuts data past the last offset, so that the appended texts begin exactly at the base
          // their offsets were shifted by.
          c.dict_data.resize(base);
          c.dict_data.insert(c.dict_data.end(), o.dict_data.begin(), o.dict_data.end());
          for (uint32_t code : o.indices) c.indices.push_back(code ? code + uint32_t(entries) : 0);
        } else {
          // Vectors: rows of another shape would misalign every later row.
          if constexpr (std::is_same_v<T, QuantizedList>)
            if (c.codec != o.codec) return;
          // A column that has no dimension yet adopts the other's; its data is cleared because
          // without a dimension it holds no countable rows.
          if (c.dim == 0) {
            c.dim = o.dim;
            c.data.clear();
          }
          if (c.dim != o.dim) return;
          uint64_t w = vector_row_bytes(o);
          // Both sides are rounded down to whole vectors. A partial vector left at the end of
          // either would shift the start of each row appended after it.
          uint64_t whole = w ? o.data.size() / w * w : 0;
          c.data.resize(w ? c.data.size() / w * w : 0);
          c.data.insert(c.data.end(), o.data.begin(), o.data.begin() + whole);
        }
      },
      v_);
}

// Appends one default row. Whether the row counts as NULL is not recorded here except in a
// StringDict, where code 0 says so. A vector column with dim 0 does not grow.
void ColumnData::push_null() {
  std::visit(
      [](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) {
          // A new byte is needed when the length reaches a multiple of 8. The bit is cleared
          // explicitly because an existing last byte may carry stray bits past the end.
          if (c.len / 8 >= c.data.size()) c.data.push_back(0);
          set_bit(c.data, c.len, false);
          ++c.len;
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          c.values.push_back(0);
        } else if constexpr (is_byte_rows<T>) {
          push_row(c, {});
        } else if constexpr (std::is_same_v<T, StringDict>) {
          c.indices.push_back(0);
        } else {
          append_zero_vector(c);
        }
      },
      v_);
}

// Makes up for vector rows that push_null could not store before the dimension was known. With 1
// vector held and 3 rows wanted, 2 zero vectors go in front and the held one becomes the last row.
// Other kinds, and vectors still without a dimension, are unchanged.
void ColumnData::fill_leading_nulls(uint64_t rows) {
  const uint64_t have = len();
  if (have >= rows) return;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (requires { v.dim; }) {
          if (v.dim == 0) return;
          V front;
          front.dim = v.dim;
          if constexpr (std::is_same_v<V, QuantizedList>) front.codec = v.codec;
          for (uint64_t i = have; i < rows; ++i) append_zero_vector(front);
          front.data.insert(front.data.end(), v.data.begin(), v.data.end());
          v = std::move(front);
        }
      },
      v_);
}

// Copies rows [start, end) after clamping both to the row count. With 5 rows, start 8 and end 3
// become 5 and 5, an empty slice of the same kind rather than an error.
ColumnData ColumnData::slice(uint64_t start, uint64_t end) const {
  uint64_t n = len();
  uint64_t s = std::min(start, n);
  uint64_t e = std::max(s, std::min(end, n));
  return std::visit(
      [&](const auto& c) -> ColumnData {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) {
          Bool out;
          append_bits(out, c.data, s, e - s);
          return out;
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          return T{{c.values.begin() + s, c.values.begin() + e}};
        } else if constexpr (is_byte_rows<T>) {
          T out{{0}, {}};
          // Leaves before the offsets are read, since a column without rows may have no offsets at
          // all.
          if (e == s) return out;
          // Offsets are rebased to start at 0. Rows 1 to 3 of offsets {0, 2, 5, 9} give b = 2,
          // data bytes [2, 9) and new offsets {0, 3, 7}.
          uint64_t b = c.offsets[s];
          out.data.assign(c.data.begin() + b, c.data.begin() + c.offsets[e]);
          out.offsets.resize(e - s + 1);
          for (uint64_t i = s + 1; i <= e; ++i) out.offsets[i - s] = c.offsets[i] - b;
          return out;
        } else if constexpr (std::is_same_v<T, StringDict>) {
          // The whole dictionary is kept, including entries no row of the slice uses, so the codes
          // stay valid as they are.
          return StringDict{{c.indices.begin() + s, c.indices.begin() + e}, c.dict_offsets, c.dict_data};
        } else {
          // Every field but the rows; copying the whole column first made a
          // cut of a long column into row groups quadratic.
          T out;
          out.dim = c.dim;
          if constexpr (std::is_same_v<T, QuantizedList>) out.codec = c.codec;
          uint64_t w = vector_row_bytes(c);
          out.data.assign(c.data.begin() + s * w, c.data.begin() + e * w);
          return out;
        }
      },
      v_);
}

// Builds a column from the given row positions in their order; repeats are allowed. A position
// past the end gives a default row, so the result has one row per position, except that a vector
// column with dim 0 yields none.
ColumnData ColumnData::take(std::span<const uint64_t> positions) const {
  uint64_t n = len();
  return std::visit(
      [&](const auto& c) -> ColumnData {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) {
          Bool out{std::vector<uint8_t>(bitmap_bytes(positions.size())), positions.size()};
          for (size_t i = 0; i < positions.size(); ++i)
            if (positions[i] < n && bit_at(c.data, positions[i])) set_bit(out.data, i, true);
          return out;
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          T out;
          out.values.reserve(positions.size());
          for (uint64_t p : positions) out.values.push_back(p < n ? c.values[p] : 0);
          return out;
        } else if constexpr (is_byte_rows<T>) {
          T out{{0}, {}};
          out.offsets.reserve(positions.size() + 1);
          // An estimate from the mean row size, not a limit: push_row still grows the buffer if
          // the chosen rows are longer. The test on n avoids dividing by zero.
          if (n) out.data.reserve(positions.size() * (c.data.size() / n));
          for (uint64_t p : positions) push_row(out, p < n ? row_bytes(c, p) : std::string_view());
          return out;
        } else if constexpr (std::is_same_v<T, StringDict>) {
          StringDict out{{}, c.dict_offsets, c.dict_data};
          out.indices.reserve(positions.size());
          for (uint64_t p : positions) out.indices.push_back(p < n ? c.indices[p] : 0);
          return out;
        } else {
          // Copying brings dim, and the codec where there is one, so that append_zero_vector works
          // on the result; the rows are then dropped.
          T out = c;
          out.data.clear();
          uint64_t w = vector_row_bytes(c);
          out.data.reserve(positions.size() * w);
          for (uint64_t p : positions) {
            if (p < n) out.data.insert(out.data.end(), c.data.begin() + p * w, c.data.begin() + (p + 1) * w);
            else append_zero_vector(out);
          }
          return out;
        }
      },
      v_);
}

// Resets the rows whose bit is set to the default without changing the row count. StringDict and
// vector columns have no branch here and keep their contents.
void ColumnData::clear_masked_rows(std::span<const uint8_t> bitmap) {
  uint64_t n = len();
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) {
          for (uint64_t i = 0; i < n; ++i)
            if (bit_at(bitmap, i)) set_bit(c.data, i, false);
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          for (uint64_t i = 0; i < n; ++i)
            if (bit_at(bitmap, i)) c.values[i] = 0;
        } else if constexpr (is_byte_rows<T>) {
          // Emptying a row moves the start of each later one, so the column is rebuilt rather than
          // edited in place. Pushing into a separate column also keeps the views of the old data
          // valid until the final move.
          T out{{0}, {}};
          out.data.reserve(c.data.size());
          out.offsets.reserve(c.offsets.size());
          for (uint64_t i = 0; i < n; ++i) push_row(out, bit_at(bitmap, i) ? std::string_view() : row_bytes(c, i));
          if (n) c = std::move(out);
        }
      },
      v_);
}

// Gives each distinct text a code in order of first appearance. Rows "b", "a", "b" become codes 1,
// 2, 1 with data "ba" and offsets {0, 1, 2}. An empty text gets a code of its own, not 0. Any kind
// other than String yields nothing.
std::optional<ColumnData> ColumnData::build_string_dict() const {
  const String* s = get_if<String>();
  if (!s) return std::nullopt;
  uint64_t n = byte_rows(*s);
  StringDict out{{}, {0}, {}};
  out.indices.reserve(n);
  // The keys view this column's data, which is not modified while the map lives, so no text is
  // copied just for lookup.
  std::unordered_map<std::string_view, uint32_t> codes;
  // Guesses one distinct text per four rows, kept within 16 and 16384: 1000 rows reserve 250, a
  // million rows the maximum. The map can still grow past it.
  codes.reserve(std::min<uint64_t>(std::max<uint64_t>(n / 4, 16), 16384));
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view bytes = row_bytes(*s, i);
    // The size is read before the insertion, so the first text gets code 1. For a text already
    // present the proposed code is discarded.
    auto [it, added] = codes.try_emplace(bytes, uint32_t(codes.size() + 1));
    if (added) {
      out.dict_data.insert(out.dict_data.end(), bytes.begin(), bytes.end());
      out.dict_offsets.push_back(out.dict_data.size());
    }
    out.indices.push_back(it->second);
  }
  return ColumnData(std::move(out));
}

// Consumes the column: other kinds are moved through unchanged, and a dictionary is expanded to
// one text per row. Code 0 becomes an empty text, so the NULL mark it carried is not kept.
ColumnData ColumnData::string_dict_to_string() && {
  const StringDict* d = get_if<StringDict>();
  if (!d) return std::move(*this);
  return dict_rows_as_text(*d);
}

ColumnData::String ColumnData::dict_rows_as_text(const StringDict& d) {
  // The rows' texts first, so that the bytes are laid out in one buffer of
  // their whole size rather than grown row by row.
  std::vector<std::string_view> texts;
  texts.reserve(d.indices.size());
  uint64_t bytes = 0;
  for (uint32_t code : d.indices) {
    // Stricter than entry, which also accepts a code equal to the offset count. With offsets {0,
    // 1, 3} only codes 1 and 2 name texts here, and code 3 gives an empty row.
    auto e = code < d.dict_offsets.size() ? d.entry(code) : std::nullopt;
    texts.push_back(e.value_or(std::string_view()));
    bytes += texts.back().size();
  }
  String out{{0}, {}};
  out.offsets.resize(texts.size() + 1);
  out.data.resize(bytes);
  uint64_t at = 0;
  for (size_t r = 0; r < texts.size(); ++r) {
    // Empty texts are skipped because a default string_view has a null pointer, which memcpy may
    // not be given even for zero bytes.
    if (!texts[r].empty()) std::memcpy(out.data.data() + at, texts[r].data(), texts[r].size());
    at += texts[r].size();
    out.offsets[r + 1] = at;
  }
  return out;
}

// Reads one text from either form, or nothing for a row past the end, code 0, another kind or
// bytes that are not valid UTF-8. The view points into this column and lasts only until its data
// changes.
std::optional<std::string_view> ColumnData::str_at(uint64_t row) const {
  std::optional<std::string_view> text;
  if (const String* s = get_if<String>()) {
    // row_bytes does not check its offsets, so their order and end are tested first; the order of
    // these tests matters, since the row must be in range before its offsets are read.
    if (row < byte_rows(*s) && s->offsets[row] <= s->offsets[row + 1] && s->offsets[row + 1] <= s->data.size())
      text = row_bytes(*s, row);
  } else if (const StringDict* d = get_if<StringDict>()) {
    if (row < d->indices.size()) text = d->entry(d->indices[row]);
  }
  if (text && !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// ---- Plain layout --------------------------------------------------------

Status ColumnData::write_plain(ByteCursor& out) const {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Bool>) {
          uint64_t nb = bitmap_bytes(c.len);
          out.write_u64(c.len);
          // The bitmap may be shorter than the row count needs. The missing bytes are written as
          // zeros, which is how bit_at reads them, so the chunk has the size its bit count
          // promises.
          uint64_t have = std::min<uint64_t>(nb, c.data.size());
          out.write(c.data.data(), have);
          out.write_zeros(nb - have);
        } else if constexpr (std::is_same_v<T, Int64> || std::is_same_v<T, Float64>) {
          out.write_u64(c.values.size());
          out.write(c.values.data(), c.values.size() * 8);
        } else if constexpr (is_byte_rows<T> || std::is_same_v<T, StringDict>) {
          // Names the offsets and data of both kinds alike so that one path writes them. The size
          // limit is tested before anything is written, so that failure leaves the output as it
          // was.
          const auto& offsets = [&]() -> const std::vector<uint64_t>& {
            if constexpr (is_byte_rows<T>) return c.offsets;
            else return c.dict_offsets;
          }();
          const auto& data = [&]() -> const std::vector<uint8_t>& {
            if constexpr (is_byte_rows<T>) return c.data;
            else return c.dict_data;
          }();
          // Offsets are stored in 32 bits.
          if (data.size() > std::numeric_limits<uint32_t>::max())
            return invalid_input("column chunk data of 4 GiB or more cannot be stored");
          if constexpr (is_byte_rows<T>) {
            // Texts "a" and "bc" are written as u64 2, u32 offsets 0, 1, 3, u64 3 and 3 data
            // bytes, 31 bytes in all. The offset count is not stored, as it follows from the rows.
            out.write_u64(byte_rows(c));
            if (offsets.empty()) out.write_u32(0);  // the layout always holds rows + 1 offsets
          } else {
            // A dictionary's offset count is independent of its rows, so unlike plain byte rows it
            // is stored, and the codes come before the offsets.
            out.write_u64(c.indices.size());
            out.write_u64(offsets.size());
            out.write(c.indices.data(), c.indices.size() * 4);
          }
          for (uint64_t o : offsets) out.write_u32(static_cast<uint32_t>(o));
          out.write_u64(data.size());
          out.write(data.data(), data.size());
        } else {
          // Reports an unsupported dimension as an error before writing, where quantized_width
          // would only assert. Dimension 0 is let through because it is written as zero rows.
          if constexpr (std::is_same_v<T, QuantizedList>)
            if (c.dim) ZARN_TRY(vector_row_byte_width(static_cast<uint8_t>(c.codec), c.dim));
          uint64_t w = vector_row_bytes(c);
          uint64_t rows = w ? c.data.size() / w : 0;
          out.write_u64(rows);
          out.write_u32(c.dim);
          // Whole rows only, so that the reader consumes exactly what was written.
          out.write(c.data.data(), rows * w);
        }
        return ok_status();
      },
      v_);
}

// Reads count little-endian 32-bit offsets from p, which need not be aligned. The caller must
// already have checked that 4 * count bytes are there.
std::vector<uint64_t> widen_offsets(const uint8_t* p, uint64_t count) {
  std::vector<uint64_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = load_le<uint32_t>(p + 4 * i);
  return out;
}

namespace {

// Bytes of n stored quantized vectors. A column without rows is written with
// dim 0, for which some codecs have no width; it holds no data either way.
Result<uint64_t> quantized_data_length(uint64_t n, StorageTypeCode code, uint32_t dim, std::string_view name) {
  // Answers before asking for the width, since the codec may reject dimension 0.
  if (n == 0) return uint64_t{0};
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(code - 18, dim));
  uint64_t size;
  if (!mul_fits(n, width, size)) return invalid_data("{}: data length overflow", name);
  return size;
}

constexpr std::string_view kEofU64 = "ColumnData::from_bytes_typed: unexpected EOF reading u64";

// Offsets that never decrease and end inside the data; anything else would
// make row reads leave the data.
bool offsets_in_order(const std::vector<uint64_t>& offsets, uint64_t data_len) {
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return offsets.empty() || offsets.back() <= data_len;
}

// Decodes rows, offsets, length and data for String and Binary. Expects at least 8 bytes, which
// from_bytes_typed has checked. The returned position is the number of bytes used, so a chunk may
// be followed by other data.
template <class T>
Result<ColumnData::Decoded> read_byte_rows(Bytes b, std::string_view name) {
  uint64_t n = load_le<uint64_t>(b.data());
  uint64_t rest = b.size() - 8;
  // Equivalent to 4 * (n + 1) > rest, but without a product that could overflow. With 11 bytes
  // left, rest / 4 is 2: n = 1 needs 8 and passes, n = 2 needs 12 and fails. A huge n is thus
  // refused before any allocation.
  if (n >= rest / 4) return invalid_data("{} offsets truncated", name);  // needs 4 (n + 1)
  uint64_t pos = 8 + 4 * (n + 1);
  if (b.size() - pos < 8) return invalid_data(kEofU64);
  uint64_t len = load_le<uint64_t>(b.data() + pos);
  pos += 8;
  if (len > b.size() - pos) return invalid_data("{} data truncated", name);
  T out{widen_offsets(b.data() + 8, n + 1), {b.begin() + pos, b.begin() + pos + len}};
  // Checked before the column is handed out, because row_bytes, slice and append later trust these
  // offsets.
  if (!offsets_in_order(out.offsets, len)) return invalid_data("{} offsets out of order", name);
  return ColumnData::Decoded{std::move(out), pos + len};
}

template <class T>
Result<ColumnData::Decoded> read_float_vectors(Bytes b, std::string_view name) {
  if (b.size() < 12) return invalid_data("{}: dim truncated", name);
  uint64_t n = load_le<uint64_t>(b.data());
  T out;
  out.dim = load_le<uint32_t>(b.data() + 8);
  uint64_t size;
  // The header is 12 bytes, a u64 count and a u32 dimension. mul_fits rejects a wrapped product,
  // which could otherwise look small enough to pass the size test.
  if (!mul_fits(n, uint64_t{out.dim} * T::kElementBytes, size) || size > b.size() - 12)
    return invalid_data("{}: data truncated", name);
  out.data.assign(b.begin() + 12, b.begin() + 12 + size);
  return ColumnData::Decoded{std::move(out), 12 + size};
}

}  // namespace

// Decodes one plain chunk and returns the column with the number of bytes used. Counts come from
// the input, so the cases compare them with the bytes left, mostly by division to avoid overflow,
// before allocating or copying.
Result<ColumnData::Decoded> ColumnData::from_bytes_typed(Bytes b, StorageTypeCode code) {
  if (b.size() < 8) return invalid_data(kEofU64);
  const uint64_t n = load_le<uint64_t>(b.data());
  const uint64_t rest = b.size() - 8;
  switch (code) {
    case 0: {
      // Value bytes are not read; a short remainder is accepted, but the row
      // count may not exceed the bytes present, so that it cannot force a
      // huge allocation.
      if (n > rest / 8 && n > b.size()) return invalid_data("Int64 column data truncated");
      // The rows come out as zeros. With 20 bytes after the count, n = 2 uses 16 of them, while n
      // = 3 does not fit and uses all 20.
      return Decoded{Int64{std::vector<int64_t>(n)}, 8 + std::min(rest, n <= rest / 8 ? 8 * n : rest)};
    }
    case 1: {
      uint64_t nb = bitmap_bytes(n);
      if (nb > rest) return invalid_data("Bool column data truncated");
      return Decoded{Bool{{b.begin() + 8, b.begin() + 8 + nb}, n}, 8 + nb};
    }
    case 10:
    case 11: {
      if (n > rest / 8) return invalid_data("Float64 column data truncated");
      Float64 out{std::vector<double>(n)};
      copy_bytes(out.values.data(), b.data() + 8, 8 * n);
      return Decoded{std::move(out), 8 + 8 * n};
    }
    case 12: return read_byte_rows<String>(b, "String");
    case 13:
    case 19: return read_byte_rows<Binary>(b, "Binary");
    case 14: {
      if (b.size() < 16) return invalid_data(kEofU64);
      uint64_t m = load_le<uint64_t>(b.data() + 8);
      uint64_t pos = 16;
      // Each count is tested against what remains after the part before it, so pos never passes
      // the end and the subtractions cannot wrap.
      if (n > (b.size() - pos) / 4) return invalid_data("StringDict indices truncated");
      const uint8_t* codes = b.data() + pos;
      pos += 4 * n;
      if (m > (b.size() - pos) / 4) return invalid_data("StringDict dict_offsets truncated");
      const uint8_t* offsets = b.data() + pos;
      pos += 4 * m;
      if (b.size() - pos < 8) return invalid_data(kEofU64);
      uint64_t len = load_le<uint64_t>(b.data() + pos);
      pos += 8;
      if (len > b.size() - pos) return invalid_data("StringDict dict_data truncated");
      StringDict out{std::vector<uint32_t>(n), widen_offsets(offsets, m),
                     {b.begin() + pos, b.begin() + pos + len}};
      copy_bytes(out.indices.data(), codes, 4 * n);
      return Decoded{std::move(out), pos + len};
    }
    case 17: return read_float_vectors<FixedList>(b, "FixedList");
    case 18: return read_float_vectors<Float16List>(b, "Float16List");
    default: break;
  }
  // The codec comes from the type code, not from the chunk, so a chunk must be read with the code
  // it was written under.
  if (is_quantized_code(code)) {
    if (b.size() < 12) return invalid_data("QuantizedList: dim truncated");
    QuantizedList out{{}, load_le<uint32_t>(b.data() + 8), static_cast<VectorCodec>(code - 18)};
    ZARN_ASSIGN_OR_RETURN(uint64_t size, quantized_data_length(n, code, out.dim, "QuantizedList"));
    if (size > b.size() - 12) return invalid_data("QuantizedList: data truncated");
    out.data.assign(b.begin() + 12, b.begin() + 12 + size);
    return Decoded{std::move(out), 12 + size};
  }
  if (n > rest / 8) return invalid_data("Int64 column data truncated");
  Int64 out{std::vector<int64_t>(n)};
  copy_bytes(out.values.data(), b.data() + 8, 8 * n);
  return Decoded{std::move(out), 8 + 8 * n};
}

// Encodes one float32 vector as the next row of a quantized column. The first vector fixes the
// dimension and later ones must match it. A column of another kind is left alone and reported as
// ok, so callers need not test the kind first.
Status quantize_vector_value(ColumnData& column, Bytes float32_bytes) {
  auto* q = column.get_if<ColumnData::QuantizedList>();
  if (!q) return ok_status();
  if (float32_bytes.empty() || float32_bytes.size() % 4)
    return invalid_input("quantized vector requires non-empty float32 bytes");
  uint64_t count = float32_bytes.size() / 4;
  if ((q->dim != 0 && q->dim != count) || count > std::numeric_limits<uint32_t>::max())
    return invalid_input("quantized vector dimension mismatch: expected {}, got {}", q->dim, count);
  // The input bytes may not be aligned for float, so they are copied into a float vector instead
  // of being read through a cast pointer.
  std::vector<float> values(count);
  copy_bytes(values.data(), float32_bytes.data(), float32_bytes.size());
  ZARN_TRY(compute::encode_vector_payload(q->codec, values, q->data));
  // Set only once a vector is stored, so that a rejected first vector leaves the column open.
  q->dim = static_cast<uint32_t>(count);
  return ok_status();
}

// Finds a plain chunk's length from its counts without building the column. It checks that the
// chunk fits in b but not its contents, so offsets that from_bytes_typed would refuse can pass
// here.
Result<uint64_t> skip_bytes_typed(Bytes b, StorageTypeCode code) {
  constexpr std::string_view kEof = "skip_bytes_typed: unexpected EOF reading u64";
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Counts come from the input, so a sum or product may overflow. Saturating to the maximum makes
  // it fail the later size comparisons, where a wrapped value might pass.
  auto saturating = [](uint64_t a, uint64_t x, uint64_t y) {  // a + x * y, saturated
    uint64_t p, s;
    return mul_fits(x, y, p) && add_fits(a, p, s) ? s : kMax;
  };
  if (b.size() < 8) return invalid_data(kEof);
  const uint64_t n = load_le<uint64_t>(b.data());
  uint64_t length;
  if (code == 1) {
    length = 8 + bitmap_bytes(n);
  } else if (code == 12 || code == 13 || code == 19 || code == 14) {
    uint64_t m = 0;
    if (code == 14) {
      if (b.size() < 16) return invalid_data(kEof);
      m = load_le<uint64_t>(b.data() + 8);
    }
    uint64_t rows = code == 14 ? n : 0, offsets = code == 14 ? m : n;
    // a = end of the data length field: 4n + 20, or 4(n + m) + 24.
    uint64_t a = code == 14 ? saturating(saturating(24, rows, 4), offsets, 4) : saturating(20, offsets, 4);
    // Must precede the read below, which takes the u64 just before a. For texts "a" and "bc", n =
    // 2 gives a = 28, the length is read at byte 20, and 28 + 3 = 31 matches what write_plain
    // produces.
    if (a > b.size()) return invalid_data(kEof);
    length = saturating(a, load_le<uint64_t>(b.data() + a - 8), 1);
  } else if (code == 17 || code == 18) {
    if (b.size() < 12) return invalid_data(code == 17 ? "skip FixedList: dim truncated" : "skip Float16List: dim truncated");
    uint64_t row = uint64_t{load_le<uint32_t>(b.data() + 8)} * (code == 17 ? 4 : 2);
    length = saturating(12, n, row);
  } else if (is_quantized_code(code)) {
    if (b.size() < 12) return invalid_data("skip QuantizedList: dim truncated");
    ZARN_ASSIGN_OR_RETURN(uint64_t size,
                          quantized_data_length(n, code, load_le<uint32_t>(b.data() + 8), "skip QuantizedList"));
    // quantized_data_length only guards its own product; adding the 12 header bytes could still
    // wrap.
    if (size > kMax - 12) return invalid_data("skip QuantizedList: position overflow");
    length = 12 + size;
  } else {
    length = saturating(8, n, 8);
  }
  // The single bounds check for each layout above, saturated lengths included. A chunk that ends
  // exactly at the end of b is accepted.
  if (length > b.size()) return invalid_data("skip_bytes_typed: would skip past EOF ({} > {})", length, b.size());
  return length;
}

}  // namespace zarn::storage
