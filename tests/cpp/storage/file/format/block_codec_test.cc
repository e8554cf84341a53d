/*
 * Checks how block bodies are compressed and decoded, and how file bytes are read through a memory
 * mapping or a page cache. Bodies come from small generators with fixed seeds, so a failing case
 * repeats on the next run. The codec tests pass the result of compress_block to decompress_block,
 * or feed the decoder hand-made and damaged bytes and look at the error kind. The file tests write
 * a scratch file of known length and step one MmapSlot or PageCache through it, so their
 * statements depend on order: later expectations rely on what earlier calls mapped or loaded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "storage/file/format/block_codec.h"
#include "storage/file/io/file_access.h"
#include "support/scratch_file.h"

namespace zarn::storage {
namespace {

using zarn::testing::ScratchFile;
using Bytes = std::vector<uint8_t>;

Bytes repeated(size_t n, uint8_t v) { return Bytes(n, v); }

// The standard fixes the output of std::mt19937, so a seed gives the same bytes on every platform.
// Only the low eight bits of each draw are kept.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Compressible but not trivial: short words from a small vocabulary.
Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "row ", "group "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    // The modulus must match the number of entries in words.
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  // The last word can run past n, so the excess is cut and callers get exactly n bytes.
  b.resize(n);
  return b;
}

TEST(BlockCodec, ChoosesStoredCodec) {
  struct Case { const char* name; Bytes body; uint8_t requested; uint8_t stored; };
  // The stored codec may differ from the requested one: the first two rows pin the size threshold
  // between 511 and 512 bytes, and the random rows show the fallback to plain storage.
  const Case cases[] = {
      {"511 bytes stay plain", repeated(511, 7), block_codec::kLz4, block_codec::kNone},
      {"512 bytes compress", repeated(512, 7), block_codec::kLz4, block_codec::kLz4},
      {"random bytes do not shrink", random_bytes(4096, 1), block_codec::kLz4, block_codec::kNone},
      {"zstd", repeated(4096, 7), block_codec::kZstd, block_codec::kZstd},
      {"zstd random", random_bytes(4096, 2), block_codec::kZstd, block_codec::kNone},
      {"none requested", repeated(4096, 7), block_codec::kNone, block_codec::kNone},
      {"unknown codec", repeated(4096, 7), 3, block_codec::kNone},
  };
  for (const auto& c : cases) {
    auto block = compress_block(c.body, c.requested);
    EXPECT_EQ(block.codec, c.stored) << c.name;
    if (block.codec == block_codec::kNone) {
      EXPECT_EQ(block.stored, c.body) << c.name;
    }
  }
  auto lz4 = compress_block(repeated(512, 7), block_codec::kLz4);
  ASSERT_GE(lz4.stored.size(), 4u);
  // An LZ4 body starts with its decoded length, low byte first: 0x00, 0x02, 0, 0 is 2 * 256 = 512.
  EXPECT_EQ(Bytes(lz4.stored.begin(), lz4.stored.begin() + 4), (Bytes{0x00, 0x02, 0, 0}));
  auto zstd = compress_block(repeated(4096, 7), block_codec::kZstd);
  // A Zstandard body has no such length prefix; the frame's own magic number comes first.
  EXPECT_EQ(Bytes(zstd.stored.begin(), zstd.stored.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
}

TEST(BlockCodec, RoundTripsUnderEveryCodec) {
  const Bytes bodies[] = {
      {}, repeated(511, 1), repeated(512, 1), text_like(100000, 3), random_bytes(5000, 4),
      repeated(3 << 20, 0),  // decodes through several buffer growths
  };
  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4, block_codec::kZstd}) {
    for (const auto& body : bodies) {
      auto block = compress_block(body, codec);
      // Decoding uses block.codec, not the requested codec, because short or random bodies fall
      // back to plain storage.
      auto back = decompress_block(block.codec, block.stored);
      ASSERT_TRUE(back.ok()) << int(codec) << " " << body.size() << ": " << back.error().message;
      ASSERT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), body)
          << int(codec) << " " << body.size();
    }
  }
  // Codec 0 hands back the stored bytes without a copy.
  Bytes plain = repeated(100, 9);
  auto view = decompress_block(block_codec::kNone, plain);
  ASSERT_TRUE(view.ok());
  // Equal pointers show that the result borrows the input, so plain has to outlive view.
  EXPECT_EQ(view->bytes().data(), plain.data());
}

// A Zstandard frame of RLE blocks: a few kilobytes that decode to `blocks`
// times 128 KiB.
Bytes zstd_rle_frame(size_t blocks) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no content size; 128 KiB window
  for (size_t i = 0; i < blocks; ++i) {
    // The final block must carry the last flag, so blocks has to be at least 1 for the frame to be
    // complete.
    const uint32_t last = i + 1 == blocks ? 1 : 0;
    // The header packs the last flag in bit 0, the type in bits 1 and 2 and the size from bit 3.
    // For a middle block that is 0x100002, written low byte first as 02 00 10, followed by the one
    // byte to repeat.
    const uint32_t h = (uint32_t{131072} << 3) | (1u << 1) | last;  // RLE block
    f.insert(f.end(), {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), 0x61});
  }
  return f;
}

TEST(BlockCodec, RejectsCorruptOrOversizedBodies) {
  Bytes huge_prefix = {0x00, 0x00, 0x00, 0x40, 0x00};  // claims 1 GiB from one byte
  struct Case { const char* name; uint8_t codec; Bytes stored; std::string prefix; };
  const Case cases[] = {
      {"lz4 shorter than its prefix", 1, {1, 0, 0}, "LZ4 decompress failed: "},
      {"lz4 prefix beyond the input", 1, huge_prefix, "LZ4 decompress failed: "},
      {"lz4 malformed", 1, {0x10, 0, 0, 0, 0xF0, 0x01}, "LZ4 decompress failed: "},
      {"zstd garbage", 2, random_bytes(64, 5), "Zstd decompress failed: "},
      {"zstd empty", 2, {}, "Zstd decompress failed: "},
      {"zstd over the body limit", 2, zstd_rle_frame(kMaxBlockBodyBytes / 131072 + 1),
       "Zstd decompress failed: "},
      {"unknown codec", 3, {1, 2, 3}, "Unknown compression flag: 3"},
  };
  for (const auto& c : cases) {
    auto r = decompress_block(c.codec, c.stored);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    // rfind with position 0 matches only at the start, so the detail after the prefix may vary.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message;
  }
  // The same frame one block shorter fits exactly.
  auto at_limit = decompress_block(2, zstd_rle_frame(kMaxBlockBodyBytes / 131072));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  // The limit is inclusive. The equality also needs kMaxBlockBodyBytes to be a multiple of 131072,
  // since the division above would otherwise round down.
  EXPECT_EQ(at_limit->size(), kMaxBlockBodyBytes);
}

// An oversized length given to this check is InvalidInput, while a stored body that decodes past
// the limit is InvalidData.
TEST(BlockCodec, BodyLimitCheck) {
  EXPECT_TRUE(check_block_body_size(kMaxBlockBodyBytes).ok());
  auto over = check_block_body_size(kMaxBlockBodyBytes + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidInput);
}

// Random truncations and bit flips of real compressed bodies: decoding
// either fails with invalid data or yields some body, never crashes.
TEST(BlockCodec, FuzzedBodiesFailCleanly) {
  std::mt19937 rng(20261213);
  for (uint8_t codec : {block_codec::kLz4, block_codec::kZstd}) {
    auto block = compress_block(text_like(20000, codec), codec);
    // Had the body fallen back to plain storage, the loop would be damaging bytes that are not in
    // this codec's format.
    ASSERT_EQ(block.codec, codec);
    for (int i = 0; i < 400; ++i) {
      // The remainder is at most size - 1, so every cut loses at least one byte and may be empty.
      Bytes cut(block.stored.begin(), block.stored.begin() + rng() % block.stored.size());
      auto r = decompress_block(codec, cut);
      ASSERT_FALSE(r.ok()) << "truncation to " << cut.size();
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);

      Bytes flipped = block.stored;
      // One to four flips, by the iteration number; two can hit the same bit and cancel out.
      for (int k = 0; k < 1 + i % 4; ++k) {
        flipped[rng() % flipped.size()] ^= uint8_t(1u << (rng() % 8));
      }
      auto f = decompress_block(codec, flipped);
      // Success is accepted without comparing bodies, since a flip can leave a well-formed stream
      // that decodes to other bytes.
      if (!f.ok()) {
        EXPECT_EQ(f.error().kind, ErrorKind::InvalidData);
      }
    }
  }
}

TEST(FileAccess, MapsAndRemapsOnGrowth) {
  ScratchFile f;
  MmapSlot slot;
  auto empty = ensure_mmap(slot, f.fd());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), invalid_data("Empty file"));

  const Bytes first = text_like(5000, 1);
  f.append(first);
  auto m1 = ensure_mmap(slot, f.fd());
  ASSERT_TRUE(m1.ok());
  auto again = ensure_mmap(slot, f.fd());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(m1->get(), again->get());  // unchanged file, one mapping

  f.append(repeated(3000, 9));
  auto m2 = ensure_mmap(slot, f.fd());
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ((*m2)->bytes().size(), 8000u);
  // m1 still holds the first mapping, so remapping for the longer file must not unmap or resize
  // it.
  EXPECT_EQ((*m1)->bytes().size(), 5000u);  // the old holder keeps its mapping
  EXPECT_EQ(std::memcmp((*m1)->bytes().data(), first.data(), first.size()), 0);

  invalidate_mmap(slot);
  // A mapped length of 0 marks the slot as unmapped, and the next access maps the file again.
  EXPECT_EQ(slot.mapped_length, 0u);
  auto bytes = mapped_bytes(slot, f.fd());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 8000u);
  EXPECT_EQ(slot.mapped_length, 8000u);
}

TEST(FileAccess, ReadAtStopsAtTheEnd) {
  ScratchFile f;
  const Bytes data = text_like(5000, 2);
  f.append(data);
  MmapSlot slot;
  Bytes out(100);
  ASSERT_TRUE(read_at(slot, f.fd(), out.data(), 100, 4900).ok());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 4900));
  // A read of no bytes exactly at the end is allowed; one byte there is refused below.
  ASSERT_TRUE(read_at(slot, f.fd(), out.data(), 0, 5000).ok());
  struct Case { uint64_t len, offset; };
  // The last case guards against overflow: the largest offset plus 2 wraps to 1, which a plain
  // offset + len comparison would take as inside the file.
  for (const Case& c : {Case{101, 4900}, Case{1, 5000}, Case{2, ~uint64_t{0}}}) {
    auto r = read_at(slot, f.fd(), out.data(), c.len, c.offset);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), unexpected_eof("Read past EOF: offset={}, len={}, file_size={}",
                                        c.offset, c.len, 5000));
  }
}

TEST(FileAccess, PageCacheReadsCachesAndReportsFailures) {
  ScratchFile f;
  const Bytes data = text_like(6000, 3);  // the second page holds 1904 bytes
  f.append(data);
  int loads = 0;
  bool fail = false;
  // The lambda captures fail and loads by reference, so the test can switch failures on and off
  // and count loads through the same loader.
  PageCache::PageLoader load = [&](uint64_t off, std::span<uint8_t> page) -> Result<size_t> {
    ++loads;
    if (fail) return not_connected("file not open");
    return pread_full(f.fd(), page, off);
  };
  PageCache cache;

  // A failed load is an error and leaves nothing behind.
  fail = true;
  Bytes out(200);
  auto failed = cache.read(4000, out, load);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), not_connected("file not open"));
  EXPECT_EQ(cache.page_count(), 0u);
  fail = false;

  // A read across the page boundary loads and keeps both pages.
  loads = 0;
  // Bytes 4000 to 4199 take 96 from the first 4096-byte page and 104 from the second.
  ASSERT_TRUE(cache.read(4000, out, load).ok());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 4000));
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.page_count(), 2u);
  Bytes tail(1904);
  ASSERT_TRUE(cache.read(4096, tail, load).ok());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + 4096));
  EXPECT_EQ(loads, 2);  // served from the cache

  // Bytes past the end of the file are not handed out as zeros.
  Bytes past(10);
  auto eof = cache.read(5995, past, load);
  ASSERT_FALSE(eof.ok());
  // The cache is never told the file size; 6000 follows from the short second page, 4096 + 1904.
  // The read would end at 6005, five bytes too far.
  EXPECT_EQ(eof.error(), unexpected_eof("Read past EOF: offset={}, len={}, file_size={}", 5995,
                                        10, 6000));

  cache.clear();
  EXPECT_EQ(cache.page_count(), 0u);
}

}  // namespace
}  // namespace zarn::storage
