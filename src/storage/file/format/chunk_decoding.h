// Readers of column chunks: whole decoding, skipping, decoding of the first
// rows only or of chosen rows, and the bit-packed integer readers the scan kernels use without
// materializing values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

// Rows a run-length or zero-width bit-packed chunk may expand to, which
// few bytes can claim. A row group counts its rows in 32 bits; callers that
// know the group's row count pass it as max_rows, so that a damaged count
// cannot ask for more memory than the group's rows take.
inline constexpr uint64_t kMaxExpandedRows = std::numeric_limits<uint32_t>::max();

// Decodes the chunk starting at its encoding byte; consumed is the chunk's length.
Result<ColumnData::Decoded> read_column_encoded(Bytes chunk, StorageTypeCode code,
                                                uint64_t max_rows = kMaxExpandedRows);

// The chunk's length without decoding it.
Result<uint64_t> skip_column_encoded(Bytes chunk, StorageTypeCode code);

// The first min(k, rows) rows of the chunk; consumed is the chunk's full length.
Result<ColumnData::Decoded> read_column_encoded_partial(Bytes chunk, StorageTypeCode code, uint64_t k,
                                                        uint64_t max_rows = kMaxExpandedRows);

// The rows `rows` (ascending) of a chunk, in order, decoded without the
// rows between them where the encoding allows (bit-packed, run-length and
// dictionary chunks, plain 8-byte, Bool and String layouts; other kinds are
// decoded whole and taken). `encoded`: the chunk begins with its encoding
// byte. Invalid data "RG column chunk holds fewer rows than the group" when
// the chunk holds fewer than `group_rows` rows or a row lies past them, and
// the whole decode's errors for a damaged header; only the rows taken are
// checked further (their string offsets).
Result<ColumnData> read_column_rows(Bytes chunk, StorageTypeCode code, bool encoded, uint64_t group_rows,
                                    std::span<const uint32_t> rows);

// Fills out[0 .. count) with base + each width-bit field of packed (least
// significant bit first, wrapping add). Width 0, or above 64, fills the base;
// fields past the end of packed read as zero bits.
void unpack_bits(Bytes packed, uint64_t count, unsigned width, int64_t base, int64_t* out);

// The header of a BitPack payload (the chunk after its encoding byte).
struct BitPackHeader {
  uint64_t rows = 0;
  unsigned width = 0;
  int64_t base = 0;
  uint64_t packed_bytes = 0;  // follow the header
};
// Nothing when the payload is short, its width is not a 64-bit field width
// or its packed size does not fit in 64 bits.
std::optional<BitPackHeader> parse_bitpack(Bytes payload);
// Whether the payload holds the header's packed bytes.
bool packed_complete(Bytes payload, const BitPackHeader& h);
// parse_bitpack of a payload that holds its packed bytes whole.
std::optional<BitPackHeader> complete_bitpack(Bytes payload);

// base + the field of row in a BitPack payload, or nothing when the payload
// is damaged or the row is past its end.
std::optional<int64_t> bitpack_value_at(Bytes payload, uint64_t row);
// The value of row in an RLE Int64 chunk (its encoding byte first), walking
// its runs without expanding them; nothing when the whole decode of at most
// max_rows rows would refuse the chunk or the row is past its end.
std::optional<int64_t> rle_int64_value_at(Bytes chunk, uint64_t row, uint64_t max_rows);

}  // namespace zarn::storage
