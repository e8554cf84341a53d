// ColumnData: the typed column vector of the storage layer (pending rows,
// decoded chunks, the input of every reader and kernel), and its plain byte
// layout inside a table file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

class ColumnData {
 public:
  // Bit of row i at data[i / 8], bit i % 8 (least significant first).
  // data holds at least ceil(len / 8) bytes.
  struct Bool {
    std::vector<uint8_t> data;
    uint64_t len = 0;
    bool operator==(const Bool&) const = default;
  };
  struct Int64 {
    std::vector<int64_t> values;
    bool operator==(const Int64&) const = default;
  };
  struct Float64 {
    std::vector<double> values;
    bool operator==(const Float64&) const = default;
  };
  // Row i is data[offsets[i] .. offsets[i + 1]]; offsets start at 0, never
  // decrease, and end at most at data.size(). String rows hold UTF-8 text.
  template <bool Utf8>
  struct ByteRows {
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> data;
    bool operator==(const ByteRows&) const = default;
  };
  using String = ByteRows<true>;
  using Binary = ByteRows<false>;
  // Code 0 is null; code k names entry k - 1, dict_data[dict_offsets[k - 1] ..
  // dict_offsets[k]].
  struct StringDict {
    std::vector<uint32_t> indices;
    std::vector<uint64_t> dict_offsets;
    std::vector<uint8_t> dict_data;
    bool operator==(const StringDict&) const = default;

    uint64_t entry_count() const { return dict_offsets.empty() ? 0 : dict_offsets.size() - 1; }
    // Code k's bytes, or nothing for code 0, a code past the offsets, or
    // offsets out of order or outside the data. A code equal to the offset
    // count names the bytes from the last offset to the end of the data.
    std::optional<std::string_view> entry(uint32_t code) const;
  };
  // Vectors of dim elements of ElementBytes each (float32 or float16), row after row.
  template <uint32_t ElementBytes>
  struct FloatVectors {
    static constexpr uint32_t kElementBytes = ElementBytes;
    std::vector<uint8_t> data;
    uint32_t dim = 0;
    bool operator==(const FloatVectors&) const = default;
  };
  using FixedList = FloatVectors<4>;
  using Float16List = FloatVectors<2>;
  // Encoded vectors of vector_row_byte_width(codec, dim) bytes each.
  struct QuantizedList {
    std::vector<uint8_t> data;
    uint32_t dim = 0;
    VectorCodec codec = VectorCodec::BFloat16;
    bool operator==(const QuantizedList&) const = default;
  };

  enum class Kind : uint8_t {
    Bool, Int64, Float64, String, Binary, StringDict, FixedList, Float16List, QuantizedList,
  };
  using Variant = std::variant<Bool, Int64, Float64, String, Binary, StringDict, FixedList,
                               Float16List, QuantizedList>;

  ColumnData() : v_(Int64{}) {}
  template <class K>
    requires std::is_constructible_v<Variant, K&&> && (!std::is_same_v<std::decay_t<K>, ColumnData>)
  ColumnData(K&& kind) : v_(std::forward<K>(kind)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class K> bool is() const { return std::holds_alternative<K>(v_); }
  template <class K> K* get_if() { return std::get_if<K>(&v_); }
  template <class K> const K* get_if() const { return std::get_if<K>(&v_); }
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  bool operator==(const ColumnData&) const = default;

  // An empty column of the storage code's kind.
  static ColumnData new_empty(StorageTypeCode code);
  // n default rows of the code's kind; vector codes give an empty column and
  // code 14 gives n empty String rows.
  static ColumnData new_zeroed(StorageTypeCode code, uint64_t n);

  uint64_t len() const;
  // The dimension of a vector kind (0 while unknown); 0 for other kinds.
  uint32_t vector_dim() const;

  // Appends one default row (false, 0, 0.0, empty text, code 0, zero vector).
  // Vector kinds with dim 0 are left unchanged.
  void push_null();
  // A vector column learns its dimension from its first non-NULL row, so the
  // NULL rows before it took no bytes: puts default rows in front until the
  // column holds `rows` rows. Other kinds, and vectors still without a
  // dimension, are left unchanged.
  void fill_leading_nulls(uint64_t rows);
  // Int64 appends the values, Float64 their nearest doubles; other kinds ignore them.
  void extend_numbers(std::span<const int64_t> values);
  // String appends the texts, StringDict first becomes a String; other
  // kinds ignore them.
  void extend_strings(std::span<const std::string> values);
  // Appends the other column's rows; other kinds, and vectors of another
  // dimension or codec, leave this column unchanged.
  void append(const ColumnData& other);
  // Rows [start, end), both clamped to the row count.
  ColumnData slice(uint64_t start, uint64_t end) const;
  // The rows at the positions, in order; a position past the end gives a default row.
  ColumnData take(std::span<const uint64_t> positions) const;
  // Resets each row whose bit is set (bits past the bitmap are clear).
  // StringDict and vector kinds are left unchanged.
  void clear_masked_rows(std::span<const uint8_t> bitmap);
  // The dictionary form of a String column (codes by first appearance), or
  // nothing for other kinds.
  std::optional<ColumnData> build_string_dict() const;
  // A StringDict becomes a String (null and unknown codes give empty rows);
  // other kinds are returned unchanged.
  ColumnData string_dict_to_string() &&;
  // The rows of a dictionary as plain text, as string_dict_to_string gives
  // them, without copying the dictionary first.
  static String dict_rows_as_text(const StringDict& d);
  // A row's text for String and StringDict columns when it exists, lies
  // inside the data and is valid UTF-8.
  std::optional<std::string_view> str_at(uint64_t row) const;

  // Writes the plain layout of this column's kind.
  Status write_plain(ByteCursor& out) const;

  struct Decoded;
  // Reads the plain layout of a storage code; reports the bytes consumed.
  static Result<Decoded> from_bytes_typed(Bytes bytes, StorageTypeCode code);

 private:
  Variant v_;
};

struct ColumnData::Decoded {
  ColumnData column;
  uint64_t consumed = 0;
};

inline ColumnData clone_column_data(const ColumnData& c) { return c; }

// Appends the encoding of one float32 vector (raw little-endian bytes) to a
// QuantizedList column; the first vector of a column of dim 0 sets its dim.
Status quantize_vector_value(ColumnData& column, Bytes float32_bytes);

// Byte length of the plain layout at the start of bytes, without decoding it.
Result<uint64_t> skip_bytes_typed(Bytes bytes, StorageTypeCode code);

// Stored 32-bit offsets widened to the in-memory 64-bit form.
std::vector<uint64_t> widen_offsets(const uint8_t* p, uint64_t count);

}  // namespace zarn::storage
