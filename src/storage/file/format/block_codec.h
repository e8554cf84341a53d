// Block compression of row-group bodies: a body is stored as is, as an LZ4
// block behind its u32 length, or as one Zstandard frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace zarn::storage {

// Codec byte of a row group, also the table's compression setting and bits
// 0-1 of the header flags.
namespace block_codec {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kLz4 = 1;
inline constexpr uint8_t kZstd = 2;
}  // namespace block_codec

// Bodies shorter than this are never worth compressing.
inline constexpr uint64_t kMinCompressibleBody = 512;

// The largest body a reader decompresses. Writers keep every row-group body
// at or below it (split groups by size, not only by rows): a larger Zstd body
// could be written but never read back.
inline constexpr uint64_t kMaxBlockBodyBytes = uint64_t{256} << 20;

// Invalid input when a body of this many bytes would exceed kMaxBlockBodyBytes.
Status check_block_body_size(uint64_t body_bytes);

struct CompressedBlock {
  std::vector<uint8_t> stored;
  uint8_t codec = block_codec::kNone;  // the codec actually used
};

// Compresses with the requested codec when that makes the body smaller;
// otherwise (small body, no gain, unknown codec, compressor failure) stores
// the body uncompressed with codec 0. Never fails.
CompressedBlock compress_block(std::span<const uint8_t> body, uint8_t codec);

// A decompressed body: a view of the stored bytes (codec 0, no copy) or an
// owned buffer. A view is valid as long as the stored bytes are.
class BlockBody {
 public:
  static BlockBody view(std::span<const uint8_t> bytes);
  static BlockBody owned(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const {
    return is_owned_ ? std::span<const uint8_t>(owned_) : view_;
  }
  size_t size() const { return bytes().size(); }

 private:
  bool is_owned_ = false;
  std::span<const uint8_t> view_;
  std::vector<uint8_t> owned_;
};

// Restores a body. Invalid data "LZ4 decompress failed: {}", "Zstd
// decompress failed: {}" or "Unknown compression flag: {}". A length read
// from the stored bytes never allocates more than those bytes can decode to.
Result<BlockBody> decompress_block(uint8_t codec, std::span<const uint8_t> stored);

}  // namespace zarn::storage
