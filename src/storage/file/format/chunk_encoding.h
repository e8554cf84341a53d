// Column chunks: one encoding byte, then the payload. The writer picks a
// compact form only when it is clearly smaller than the plain layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

enum class ChunkEncoding : uint8_t {
  Plain = 0,
  RleInt64 = 1,     // u64 rows; u64 runs r; r x (i64 value, u32 length)
  BitPackInt64 = 2, // u64 rows n; u8 width w; i64 base; ceil(n * w / 8) packed bytes
  RleBool = 3,      // u64 bits; u64 runs r; r x (u8 value, u32 length)
  StringDict = 4,   // u64 rows n; u64 offsets m; u8 code width w; n x w codes; m x u32 offsets; u64 L; L bytes
  FloatDict = 5,    // u64 rows n; u32 entries d; u8 code width w; n x w codes; d x f64
};

// Size of a BitPack payload before its packed area.
inline constexpr uint64_t kBitPackHeader = 17;

// Appends one chunk of the column. Fails only where its plain layout cannot
// be written.
Status write_column_encoded(const ColumnData& column, ByteCursor& out);
// Rows [start, start + rows) of a float32 vector column written from where
// they lie, byte for byte the chunk write_column_encoded gives their slice;
// false (nothing written) for another kind, no dimension or too few rows.
bool write_float32_rows_encoded(const ColumnData& column, uint64_t start, uint64_t rows, ByteCursor& out);
// The same chunk less its vector bytes, which it answers where they lie in
// the column instead of copying them: the chunk is the bytes written
// followed by those. None (nothing written) where the above is false.
std::optional<std::span<const uint8_t>> write_float32_rows_head(const ColumnData& column, uint64_t start,
                                                                uint64_t rows, ByteCursor& out);

// The BitPack payload (without the encoding byte) of the values, or nothing
// when bit packing does not apply or does not pay.
std::optional<std::vector<uint8_t>> bitpack_encode(std::span<const int64_t> values);

}  // namespace zarn::storage
