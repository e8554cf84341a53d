// Views over dictionary chunk payloads, read in place from mapped bytes:
// scans and lookups use them without copying dictionaries or decoding codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

// A dictionary string payload: n codes of `width` bytes, m u32 offsets and
// the entry data. Entry k spans offsets k .. k + 1; code c >= 1 names entry
// c - 1; code 0 names nothing.
struct StringDict {
  Bytes codes;
  Bytes offsets;
  Bytes data;
  uint64_t rows = 0;          // n
  uint64_t offset_count = 0;  // m
  uint8_t width = 4;
  uint64_t length = 0;        // bytes of the payload

  // compact: the chunk form with a code width byte (1, 2 or 4) after the
  // counts; otherwise the plain form with 4-byte codes.
  static Result<StringDict> decode(Bytes payload, bool compact);

  // A StringDict column: codes widened to 32 bits, offsets to 64, data copied.
  ColumnData to_column_data() const;
  std::optional<uint32_t> code_at(uint64_t row) const;
  uint64_t offset(uint64_t k) const { return load_le<uint32_t>(offsets.data() + 4 * k); }
  // Entry bytes of code c, or nothing for code 0, c >= m or a range out of
  // order or outside the data.
  std::optional<std::string_view> entry(uint64_t code) const;
  // The code of the first entry equal to value byte for byte.
  std::optional<uint32_t> find_code(std::string_view value) const;
};

// A dictionary float payload: n codes of `width` bytes and d f64 entries.
struct FloatDict {
  Bytes codes;
  Bytes values;
  uint64_t rows = 0;
  uint32_t entries = 0;
  uint8_t width = 1;
  uint64_t length = 0;

  static Result<FloatDict> decode(Bytes payload);
  // A Float64 column; a code past the dictionary gives 0.0.
  ColumnData to_column_data() const;

  uint32_t code_at(uint64_t row) const {
    const uint8_t* p = codes.data() + row * width;
    return width == 1 ? p[0] : load_le<uint16_t>(p);
  }
  double value(uint32_t code) const { return load_le<double>(values.data() + 8 * uint64_t{code}); }
};

}  // namespace zarn::storage
