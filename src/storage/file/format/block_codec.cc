/*
 * Packs row-group bodies with LZ4 or Zstandard and restores them. Packing reports the codec it
 * really used, which can differ from the one asked for, and that byte is what must be handed back
 * to restore the body. Each compressor falls back to a plain copy when it fails or gains nothing.
 * The decoders treat stored lengths as claims: LZ4 checks its prefix against the block size before
 * allocating, and Zstandard grows its buffer as output arrives.
 */
#include "storage/file/format/block_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <lz4.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace zarn::storage {

namespace {

constexpr int kZstdLevel = 1;

// One LZ4 input byte expands to at most 255 output bytes (a length
// extension byte), so a prefix promising more than this is a lie.
uint64_t lz4_max_output(uint64_t compressed_len) { return compressed_len * 255 + 64; }

Error lz4_error(std::string_view what) { return invalid_data("LZ4 decompress failed: {}", what); }
Error zstd_error(ZSTD_ErrorCode code) {
  return invalid_data("Zstd decompress failed: {}", ZSTD_getErrorString(code));
}

CompressedBlock stored_plain(std::span<const uint8_t> body) {
  return {std::vector<uint8_t>(body.begin(), body.end()), block_codec::kNone};
}

CompressedBlock compress_lz4(std::span<const uint8_t> body) {
  // Checked before the casts to int below, which this limit keeps in range.
  if (body.size() > LZ4_MAX_INPUT_SIZE) return stored_plain(body);
  const int src_len = static_cast<int>(body.size());
  std::vector<uint8_t> out(4 + static_cast<size_t>(LZ4_compressBound(src_len)));
  const uint32_t len = static_cast<uint32_t>(body.size());
  std::memcpy(out.data(), &len, 4);
  int n = LZ4_compress_default(reinterpret_cast<const char*>(body.data()),
                               reinterpret_cast<char*>(out.data() + 4), src_len,
                               static_cast<int>(out.size() - 4));
  // The 4-byte prefix counts against the gain: a 1000-byte body that compresses to 996 bytes would
  // occupy 1000, so it is stored plain.
  if (n <= 0 || 4 + static_cast<uint64_t>(n) >= body.size()) return stored_plain(body);
  out.resize(4 + static_cast<size_t>(n));
  return {std::move(out), block_codec::kLz4};
}

CompressedBlock compress_zstd(std::span<const uint8_t> body) {
  // A frame the reader would refuse to decode is not worth writing.
  if (body.size() > kMaxBlockBodyBytes) return stored_plain(body);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return stored_plain(body);
  std::vector<uint8_t> out(ZSTD_compressBound(body.size()));
  size_t n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), body.data(), body.size(),
                               kZstdLevel);
  // On success n is the frame's size. A frame as long as the body is dropped too, since decoding
  // it would cost time and save no space.
  if (ZSTD_isError(n) || n >= body.size()) return stored_plain(body);
  out.resize(n);
  return {std::move(out), block_codec::kZstd};
}

Result<BlockBody> decompress_lz4(std::span<const uint8_t> stored) {
  if (stored.size() < 4) return lz4_error("input shorter than its 4-byte length prefix");
  uint32_t len;
  std::memcpy(&len, stored.data(), 4);
  const auto block = stored.subspan(4);
  // For a 10-byte block the bound is 10 * 255 + 64 = 2614, so a prefix of 3000 is refused before
  // any buffer is allocated.
  if (len > LZ4_MAX_INPUT_SIZE || len > lz4_max_output(block.size())) {
    return lz4_error(zarn::format("length prefix {} is more than {} compressed bytes can hold",
                                  len, block.size()));
  }
  // At least one byte, so that the decoder gets a real destination pointer even when the prefix is
  // 0; the resize at the end restores the exact length.
  std::vector<uint8_t> out(std::max<size_t>(len, 1));
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                              static_cast<int>(len));
  if (n < 0) return lz4_error("malformed block");
  // LZ4_decompress_safe accepts a block that decodes to less than the capacity, so a short result
  // has to be caught here.
  if (static_cast<uint32_t>(n) != len) {
    return lz4_error(zarn::format("decoded {} bytes, expected {}", n, len));
  }
  out.resize(len);
  return BlockBody::owned(std::move(out));
}

// Decodes through a growing buffer so that a frame's claimed size never
// drives the allocation; only bytes actually produced do, up to the limit.
Result<BlockBody> decompress_zstd(std::span<const uint8_t> stored) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return zstd_error(ZSTD_error_memory_allocation);
  // The first guess is four times the input, held between 64 KiB and the body limit: 100,000
  // stored bytes start with a 400,000-byte buffer.
  std::vector<uint8_t> out(std::min<uint64_t>(
      kMaxBlockBodyBytes, std::max<uint64_t>(uint64_t{64} << 10, stored.size() * 4)));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t produced = 0;
  for (;;) {
    // Rebuilt each round because the resize below can move the buffer; starting at `produced`
    // appends after the output so far.
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(ret)) return zstd_error(ZSTD_getErrorCode(ret));
    const bool progressed = ob.pos != produced || in.pos != in_before;
    produced = ob.pos;
    // A return of 0 means a frame is decoded and flushed. Input left after it sends the loop round
    // again, where it must decode as a further frame or fail.
    if (ret == 0 && in.pos == in.size) break;
    // Tested before the cut-short case: with the output full, the decoder may still hold data to
    // flush although all input is consumed. The buffer doubles, the last step stopping at the
    // limit, and a full buffer at the limit is an error.
    if (produced == out.size()) {
      if (out.size() >= kMaxBlockBodyBytes) return zstd_error(ZSTD_error_dstSize_tooSmall);
      out.resize(std::min<uint64_t>(kMaxBlockBodyBytes, uint64_t{out.size()} * 2));
    } else if (in.pos == in.size || !progressed) {
      return zstd_error(ZSTD_error_srcSize_wrong);  // the frame is cut short
    }
  }
  out.resize(produced);
  return BlockBody::owned(std::move(out));
}

}  // namespace

// A body of exactly the limit passes, in line with compress_zstd and the largest buffer
// decompress_zstd allows.
Status check_block_body_size(uint64_t body_bytes) {
  if (body_bytes > kMaxBlockBodyBytes) {
    return invalid_input("row-group body of {} bytes exceeds the block limit of {} bytes",
                         body_bytes, kMaxBlockBodyBytes);
  }
  return ok_status();
}

CompressedBlock compress_block(std::span<const uint8_t> body, uint8_t codec) {
  if (body.size() < kMinCompressibleBody) return stored_plain(body);
  switch (codec) {
    case block_codec::kLz4: return compress_lz4(body);
    case block_codec::kZstd: return compress_zstd(body);
    default: return stored_plain(body);
  }
}

BlockBody BlockBody::view(std::span<const uint8_t> bytes) {
  BlockBody b;
  b.view_ = bytes;
  return b;
}

// The flag, not a stored span, selects the buffer, so bytes() follows the vector when the object
// is moved, and an empty owned body still counts as owned.
BlockBody BlockBody::owned(std::vector<uint8_t> bytes) {
  BlockBody b;
  b.is_owned_ = true;
  b.owned_ = std::move(bytes);
  return b;
}

Result<BlockBody> decompress_block(uint8_t codec, std::span<const uint8_t> stored) {
  switch (codec) {
    case block_codec::kNone: return BlockBody::view(stored);
    case block_codec::kLz4: return decompress_lz4(stored);
    case block_codec::kZstd: return decompress_zstd(stored);
    default: return invalid_data("Unknown compression flag: {}", codec);
  }
}

}  // namespace zarn::storage
