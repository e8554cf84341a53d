/*
 * Checks how blob payloads become cells and come back. A store call turns a payload into a framed
 * cell that holds the bytes themselves, an offset into a shared pack file or the name of an object
 * file, and the read calls follow that cell back, whole with a checksum or as an unchecked range.
 * The fixture gives each of its tests a scratch directory and the paths of the files behind the
 * cells, so tests can inspect, damage or remove them between store and read. The later tests build
 * row groups in memory to look up null bits by row position, and check single binary cells and the
 * settings a table object passes on.
 */
#include "storage/file/blob/blob.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/file/format/block_codec.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/header.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/column_data.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

namespace stdfs = std::filesystem;

// Byte i is ((i + salt) * 131 + 7) / 8 cut to 8 bits: 0, 17, 33 for i = 0, 1, 2. The salt shifts
// the sequence, so salt 1 starts at 17. Payloads of equal size then differ in content, which
// matters where files are named by content. The checksums and the object name written out in the
// tests depend on this formula.
BlobBytes pattern(size_t n, uint64_t salt = 0) {
  BlobBytes out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((((i + salt) * 131 + 7) >> 3) & 0xff);
  return out;
}

BlobBytes bytes_of(std::string_view s) { return BlobBytes(s.begin(), s.end()); }

// There is no bounds check: start + count must not exceed the size.
BlobBytes sub(const BlobBytes& b, size_t start, size_t count) {
  return BlobBytes(b.begin() + start, b.begin() + start + count);
}

// Sorted because directory iteration has no defined order. The iterator throws when the directory
// does not exist.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Truncates first, so writing a shorter payload leaves no tail of the old one; the length mismatch
// test needs that.
void write_file(const stdfs::path& path, const BlobBytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

BlobBytes read_file(const stdfs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return BlobBytes(std::istreambuf_iterator<char>(f), {});
}

class BlobTest : public ::testing::Test {
 protected:
  // These paths spell out the on-disk layout by hand instead of asking the storage code, so a
  // moved pack or object directory shows up as a failure.
  stdfs::path table_path() const { return dir_ / "t.zarn"; }
  stdfs::path blob_dir() const { return dir_ / "t.zarn.blobs"; }
  stdfs::path pack() const { return blob_dir() / "packed.blob"; }
  stdfs::path objects() const { return blob_dir() / "objects"; }
  BlobTable table(bool durable = false) const { return BlobTable{table_path(), false, durable}; }

  // A failed store is reported here and yields an empty cell, which is not a descriptor, so a
  // later decode of it gives nothing.
  BlobBytes store(const BlobBytes& payload, bool durable = false) {
    auto r = blob_store_value(table(durable), payload);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : BlobBytes{};
  }

  // Each call makes its own context, so no state passes from one read to the next when a test
  // changes the files in between.
  Result<BlobBytes> read_range(const BlobBytes& cell, uint64_t start, std::optional<uint64_t> count) {
    BlobReadContext context(table_path());
    return blob_read_by_descriptor(cell, context, BlobRange{start, count});
  }

  // Fits InvalidData errors alone; tests that expect NotFound or UnexpectedEof compare the kind
  // themselves. The ASSERT leaves this helper, not the calling test.
  void expect_error(const Result<BlobBytes>& r, std::string_view message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, message);
  }

  zarn::testing::ScratchDir dir_;
};

TEST_F(BlobTest, DescriptorLayoutIsFixed) {
  const BlobBytes cell = BlobDescriptor::encode(BlobMode::Inline, 3, 0x352441c2, bytes_of("abc"));
  // Bytes 0-3 are the mark, 4 the version, 5 the mode, 6-13 the payload length, 14-17 the CRC-32
  // and 18-21 the locator length, all numbers little-endian. The locator follows from byte 22; for
  // an inline cell it is the payload itself.
  const BlobBytes expected = {'Z', 'B', 'L', 'B', 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xc2, 0x41,
                              0x24, 0x35, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(cell, expected);
  auto d = BlobDescriptor::decode(cell);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, 0);
  EXPECT_EQ(d->length, 3u);
  EXPECT_EQ(d->checksum, 0x352441c2u);
  EXPECT_EQ(d->locator_length(), 3u);

  // Cells without the frame are raw payloads.
  BlobBytes bad_version = cell;
  bad_version[4] = 2;
  BlobBytes long_locator = cell;
  // Claims four locator bytes where three follow. The recorded length has to match the rest of the
  // cell, or the cell counts as raw. The 21-byte cut in the list below ends one byte short of the
  // fixed part.
  long_locator[18] = 4;
  for (const BlobBytes& raw : {BlobBytes{}, bytes_of("0123456789"), bad_version, long_locator, sub(cell, 0, 21)}) {
    EXPECT_FALSE(BlobDescriptor::parse(raw));
  }
  // A mode above 3 has the frame but is no descriptor for summaries.
  BlobBytes mode7 = cell;
  // parse checks the frame and decode also checks the mode, so a cell with an unknown mode passes
  // the first and fails the second.
  mode7[5] = 7;
  EXPECT_TRUE(BlobDescriptor::parse(mode7));
  EXPECT_FALSE(BlobDescriptor::decode(mode7));
}

// Size thresholds: up to 64 KiB inline, up to 4 MiB packed, beyond that a
// file of its own; each reads back whole and is checked.
TEST_F(BlobTest, ThresholdsPickTheStorageMode) {
  struct Case {
    size_t size;
    BlobMode mode;
  };
  // Each limit is tried at its last size and one byte above: 65536 and 65537, 4194304 and 4194305.
  const Case cases[] = {{0, BlobMode::Inline},       {65536, BlobMode::Inline},
                        {65537, BlobMode::Packed},   {4194304, BlobMode::Packed},
                        {4194305, BlobMode::Dedicated}};
  // Runs before anything else is stored, while the blob directory can still be absent.
  store(pattern(65536));
  EXPECT_FALSE(stdfs::exists(blob_dir())) << "inline payloads touch no file";
  for (bool durable : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "size " << c.size << " durable " << durable);
      // A new packed payload must start where the pack ends now, or at 0 when there is no pack
      // yet. In the first round 65537 bytes go to offset 0 and the next 4194304 to offset 65537.
      const uint64_t pack_before = stdfs::exists(pack()) ? stdfs::file_size(pack()) : 0;
      // The flag doubles as the salt, 0 or 1, so the durable round has new content and cannot
      // simply find the large object of the first round.
      const BlobBytes payload = pattern(c.size, durable);
      const BlobBytes cell = store(payload, durable);
      auto d = BlobDescriptor::decode(cell);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->mode, static_cast<uint8_t>(c.mode));
      EXPECT_EQ(d->length, c.size);
      EXPECT_EQ(d->checksum, crc32_of(payload));
      if (c.mode == BlobMode::Packed) {
        // The locator of a packed cell is the 8-byte offset in the pack; the length comes from the
        // descriptor.
        ASSERT_EQ(d->locator.size(), 8u);
        EXPECT_EQ(load_le<uint64_t>(d->locator.data()), pack_before);
        EXPECT_EQ(stdfs::file_size(pack()), pack_before + c.size);
      }
      auto back = blob_read(table_path(), cell);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_TRUE(*back == payload);
    }
  }
  // A table named relative to the working directory, with synced writes.
  zarn::testing::WorkingDirectory here(dir_.path());
  // One packed and one dedicated size. The name "r.zarn" has an empty parent path, which the
  // synced writes have to cope with when they work on its directory.
  for (size_t size : {70000, 4194305}) {
    const BlobBytes payload = pattern(size, 3);
    auto cell = blob_store_value(BlobTable{"r.zarn", false, true}, payload);
    ASSERT_TRUE(cell.ok()) << cell.error().message;
    EXPECT_TRUE(*blob_read("r.zarn", *cell) == payload);
  }
}

TEST_F(BlobTest, LargePayloadIsNamedByItsContentAndStoredOnce) {
  const BlobBytes payload = pattern(4194305);
  const BlobBytes first = store(payload);
  const BlobBytes second = store(payload);
  // Even the cells are equal: the name follows from the content, so the second store arrives at
  // the same object.
  EXPECT_EQ(first, second);
  auto d = BlobDescriptor::decode(first);
  ASSERT_TRUE(d);
  const std::string name(d->locator.begin(), d->locator.end());
  // The parts are 32 hex digits, the CRC-32 in 8 hex digits and the decimal length. Spelling the
  // name out pins the scheme: a changed scheme would store known content again under another name.
  EXPECT_EQ(name, "5f6361595758684529f30ed2403b8b00-74c9e361-4194305.blob");
  // No temporary file is left beside the object.
  EXPECT_EQ(names_in(objects()), std::vector<std::string>{name});
  EXPECT_EQ(read_file(objects() / name), payload);
}

TEST_F(BlobTest, BatchStoresInOrderWithConsecutivePackOffsets) {
  store(pattern(70000, 9));  // the pack does not start empty
  const uint64_t pack_start = stdfs::file_size(pack());
  // In order: inline, packed, dedicated, packed, dedicated. The two large payloads are equal on
  // purpose, and the packed ones are split by a large one.
  const std::vector<BlobBytes> payloads = {pattern(10), pattern(70000, 1), pattern(4194305), pattern(100000, 2),
                                           pattern(4194305)};
  // The views point into payloads, which must stay alive and unchanged while they are used.
  std::vector<BlobView> views(payloads.begin(), payloads.end());
  auto cells = blob_store_values(table(true), views);
  ASSERT_TRUE(cells.ok()) << cells.error().message;
  ASSERT_EQ(cells->size(), payloads.size());

  std::vector<uint8_t> modes;
  for (const BlobBytes& cell : *cells) modes.push_back(BlobDescriptor::decode(cell)->mode);
  EXPECT_EQ(modes, (std::vector<uint8_t>{0, 1, 2, 1, 2}));
  EXPECT_EQ(load_le<uint64_t>(BlobDescriptor::decode((*cells)[1])->locator.data()), pack_start);
  // pack_start is 70000, so the packed cells lie at 70000 and 140000. The inline and the large
  // payload between them take no room in the pack.
  EXPECT_EQ(load_le<uint64_t>(BlobDescriptor::decode((*cells)[3])->locator.data()), pack_start + 70000);

  // Equal large payloads of a batch get names of the batch's time and
  // successive counter values: "{time:32}-{counter:16}-{crc:8}-{length}.blob".
  const auto d2 = BlobDescriptor::decode((*cells)[2]), d4 = BlobDescriptor::decode((*cells)[4]);
  const std::string n2(d2->locator.begin(), d2->locator.end()), n4(d4->locator.begin(), d4->locator.end());
  for (const std::string& n : {n2, n4}) {
    // 32 + 1 + 16 + 1 + 8 + 1 + 7 + 5 = 71 characters. The part shared by both names starts at 32
    // + 1 + 16 = 49.
    ASSERT_EQ(n.size(), 71u) << n;
    EXPECT_EQ(n.substr(49), "-74c9e361-4194305.blob") << n;
    EXPECT_EQ(n[32], '-') << n;
    EXPECT_EQ(n.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << n;
  }
  EXPECT_EQ(n2.substr(0, 32), n4.substr(0, 32));
  EXPECT_EQ(std::stoull(n4.substr(33, 16), nullptr, 16), std::stoull(n2.substr(33, 16), nullptr, 16) + 1);
  // Two files for equal content: a batch does not merge duplicates, unlike two single stores of
  // one payload.
  EXPECT_EQ(names_in(objects()).size(), 2u);

  // One context serves all five reads, across the pack and both object files.
  BlobReadContext context(table_path());
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto back = blob_read_by_descriptor((*cells)[i], context, std::nullopt);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(*back == payloads[i]) << i;
  }
}

TEST_F(BlobTest, InMemoryTableKeepsEveryPayloadInline) {
  zarn::testing::WorkingDirectory here(dir_.path());  // where a stray relative write would land
  // Both flags are set: being in memory has to win over being durable. The name would also work as
  // a relative path, which is why the empty directory check below can catch a stray write.
  const BlobTable memory{"zarndb_memory:db/t", true, true};
  const BlobBytes big = pattern(4194305);
  auto one = blob_store_value(memory, big);
  ASSERT_TRUE(one.ok());
  // On a table with files these two sizes would go to an object file and to the pack.
  std::vector<BlobView> views = {big, BlobView(big).first(70000)};
  auto batch = blob_store_values(memory, views);
  ASSERT_TRUE(batch.ok());
  for (const BlobBytes& cell : {*one, (*batch)[0], (*batch)[1]}) {
    EXPECT_EQ(BlobDescriptor::decode(cell)->mode, 0);
  }
  EXPECT_TRUE(*blob_read(memory.table_path, *one) == big);
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Beyond the 32-bit locator length a payload cannot be kept inline. The
  // region is reserved, not readable: the refusal must come before any byte
  // is touched.
  const size_t too_big = (size_t{1} << 32) + 1;
  void* region = ::mmap(nullptr, too_big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const BlobView huge(static_cast<const uint8_t*>(region), too_big);
  auto refused = blob_store_value(memory, huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  // The batch call has to refuse the same view, also without reading it.
  EXPECT_FALSE(blob_store_values(memory, std::span(&huge, 1)).ok());
  ::munmap(region, too_big);
}

// Ranges clip at the payload's end; a start at or past it is empty.
TEST_F(BlobTest, RangedReadsOfEveryCellKind) {
  const BlobBytes payload = pattern(4194305);
  // Has no frame, so a read treats the cell's own bytes as the payload.
  const BlobBytes raw = bytes_of("0123456789");
  const BlobBytes inline_cell = store(sub(payload, 0, 100));
  const BlobBytes packed_cell = store(sub(payload, 0, 70000));
  const BlobBytes dedicated_cell = store(payload);
  // The largest start and count, to catch sums that wrap: 4 + kMax would come out as 3.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t start;
    std::optional<uint64_t> count;
  };
  for (const auto& [cell, length] : std::vector<std::pair<BlobBytes, size_t>>{
           {raw, 10}, {inline_cell, 100}, {packed_cell, 70000}, {dedicated_cell, payload.size()}}) {
    const BlobBytes whole = cell == raw ? raw : sub(payload, 0, length);
    // For length 100 these give 3 bytes, the last 2, the last 10 of the 50 asked for, 96 bytes
    // from offset 4, and then four empty results. With the 10-byte raw cell, length - 10 is 0 and
    // the range covers everything.
    for (const Case& c : {Case{4, 3}, Case{length - 2, std::nullopt}, Case{length - 10, 50}, Case{4, kMax},
                          Case{0, 0}, Case{length, std::nullopt}, Case{length + 10, 1}, Case{kMax, kMax}}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " start " << c.start);
      auto r = read_range(cell, c.start, c.count);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const uint64_t begin = std::min<uint64_t>(c.start, length);
      // The count is clipped to what is left before it is added, so the expected end cannot wrap
      // even for kMax.
      const uint64_t end = c.count ? begin + std::min(*c.count, length - begin) : length;
      EXPECT_TRUE(*r == sub(whole, begin, end - begin));
    }
  }

  // A start at the end answers without opening any file, even when the
  // blob files are gone.
  stdfs::remove_all(blob_dir());
  EXPECT_TRUE(read_range(packed_cell, 70000, std::nullopt)->empty());
  // One byte from the start does need the pack, and its absence is reported as NotFound.
  EXPECT_EQ(read_range(packed_cell, 0, 1).error().kind, ErrorKind::NotFound);

  // Several cells at once share one context; absent cells stay absent.
  const std::vector<std::optional<BlobView>> cells = {BlobView(raw), std::nullopt, BlobView(inline_cell)};
  // One start per cell and a shared count of 5. Starts 8 of 10 and 98 of 100 both leave 2 bytes;
  // the start of the absent cell has no effect.
  const std::vector<uint64_t> starts = {8, 0, 98};
  BlobReadContext context(table_path());
  auto many = read_blobs_by_descriptors(cells, starts, 5, context);
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], bytes_of("89"));
  EXPECT_FALSE((*many)[1]);
  EXPECT_EQ((*many)[2], sub(payload, 98, 2));
  // One start for three cells is refused as a whole.
  EXPECT_FALSE(read_blobs_by_descriptors(cells, std::vector<uint64_t>{1}, std::nullopt, context).ok());
}

// Damaged payloads fail whole reads; ranges are not checked.
TEST_F(BlobTest, DamagedPayloadsFailWholeReads) {
  const BlobBytes packed_payload = pattern(70000);
  const BlobBytes packed_cell = store(packed_payload);
  BlobBytes pack_bytes = read_file(pack());
  // The payload is the first in the pack, so byte 500 of the file is byte 500 of the payload.
  pack_bytes[500] ^= 0x40;
  write_file(pack(), pack_bytes);
  expect_error(blob_read(table_path(), packed_cell), "Blob checksum mismatch");
  auto range = read_range(packed_cell, 500, 1);
  ASSERT_TRUE(range.ok());
  // The range hands back the damaged byte as it is, since a checksum over the whole payload cannot
  // judge a part of it.
  EXPECT_EQ((*range)[0], packed_payload[500] ^ 0x40);

  const BlobBytes big = pattern(4194305);
  const BlobBytes dedicated_cell = store(big);
  const auto d = BlobDescriptor::decode(dedicated_cell);
  const stdfs::path object = objects() / std::string(d->locator.begin(), d->locator.end());
  BlobBytes flipped = big;
  // The size stays the same, so it takes the checksum to notice this flip.
  flipped[4000000] ^= 1;
  write_file(object, flipped);
  expect_error(blob_read(table_path(), dedicated_cell), "Blob checksum mismatch");
  // 1000 bytes would fail the checksum too; the message shows that the length is compared first.
  write_file(object, sub(big, 0, 1000));
  expect_error(blob_read(table_path(), dedicated_cell), "Blob length mismatch");

  BlobBytes inline_cell = store(bytes_of("hello"));
  // An inline payload is the tail of its cell, so the last byte of the cell is the last letter of
  // "hello".
  inline_cell.back() = 'O';
  expect_error(blob_read(table_path(), inline_cell), "Blob checksum mismatch");
}

TEST_F(BlobTest, TruncatedPackGivesErrorsNotCrashes) {
  const BlobBytes payload = pattern(70000);
  const BlobBytes cell = store(payload);
  // The pack now ends at 30000, inside the payload. Bytes 29990 to 30010 cross that end and fail;
  // bytes 100 to 110 lie before it and still read well.
  stdfs::resize_file(pack(), 30000);
  auto whole = blob_read(table_path(), cell);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_FALSE(read_range(cell, 29990, 20).ok());
  EXPECT_EQ(*read_range(cell, 100, 10), sub(payload, 100, 10));
}

// Descriptors a writer never makes: each fails with an error (or reads as
// raw bytes), never touches memory it should not, never allocates by a
// stored length.
TEST_F(BlobTest, MalformedDescriptorsAreRefused) {
  store(pattern(70000));  // a pack to read from
  // As an offset this is 2^64 - 1; adding the length 5 wraps to 4, which would look like a place
  // inside the pack.
  const uint8_t kU64Max[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t kOffset10[8] = {10, 0, 0, 0, 0, 0, 0, 0};
  // A length of 2^62 that no pack can satisfy. The ranged read asks for its last 5 bytes, at pack
  // offset 10 + 2^62 - 5, so even a small result lies far past the end.
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  struct Case {
    BlobBytes cell;
    std::string whole_error;  // empty: any error
    std::optional<uint64_t> range_start;
    std::string range_error;
  };
  // Every range start is below the recorded length, so the empty answer for starts at the end
  // cannot hide the error. The inline case records 100 bytes but carries 5, and its range starts
  // at 50, behind them.
  const Case cases[] = {
      {BlobDescriptor::encode(BlobMode::Packed, 5, 0, bytes_of("1234567")), "Invalid packed blob descriptor", 1,
       "Invalid packed blob descriptor"},
      {BlobDescriptor::encode(BlobMode::Packed, 5, 0, kU64Max), "Invalid packed blob descriptor", 1,
       "Invalid packed blob descriptor"},
      {BlobDescriptor::encode(BlobMode::Packed, kHuge, 0, kOffset10), "", kHuge - 5, ""},
      {BlobDescriptor::encode(BlobMode::Inline, 100, 0, bytes_of("short")), "Blob length mismatch", 50, ""},
      {BlobDescriptor::encode(BlobMode::External, 100, 0, bytes_of("s3://b/k")),
       "External blob URI descriptors are not materialized locally", 1,
       "External blob URI descriptors are not materialized locally"},
      {BlobDescriptor::encode(static_cast<BlobMode>(9), 100, 0, {}), "Unknown blob descriptor mode", 1,
       "Unknown blob descriptor mode"},
  };
  for (const Case& c : cases) {
    // Uses parse, not decode, because decode gives nothing for mode 9.
    SCOPED_TRACE(BlobDescriptor::parse(c.cell)->mode);
    auto whole = blob_read(table_path(), c.cell);
    ASSERT_FALSE(whole.ok());
    if (!c.whole_error.empty()) expect_error(whole, c.whole_error);
    auto ranged = read_range(c.cell, *c.range_start, std::nullopt);
    ASSERT_FALSE(ranged.ok());
    if (!c.range_error.empty()) expect_error(ranged, c.range_error);
  }
  // A range starting at the recorded length is empty for every mode.
  for (const Case& c : cases) {
    // The start is compared with the recorded length before mode and locator are looked at, so
    // even the unknown mode answers empty.
    EXPECT_TRUE(read_range(c.cell, BlobDescriptor::parse(c.cell)->length, 3)->empty());
  }
}

// Object ids are file names of the writers' own shapes only: nothing that
// could leave the "objects" directory or name another file.
TEST_F(BlobTest, CraftedObjectIdsAreRefused) {
  const BlobBytes secret = pattern(4194305);
  store(secret);
  // Real files with the right length and checksum lie where the crafted ids lead: "../" from
  // objects reaches the first, "../../" the second. If such an id were followed, the read would
  // succeed, so the error must come from the check of the name.
  write_file(blob_dir() / "secret.blob", secret);
  write_file(dir_.path() / "secret.blob", secret);
  // 32 lowercase hex digits, a valid first part. The ids built on it are wrong in one later place.
  const std::string md5(32, 'a');
  // Besides paths, the list has near misses of a valid name: uppercase hex, a 7-digit checksum, a
  // cut or missing extension, an empty group, a hex length, one group too many, and a 21-digit
  // length, longer than any 64-bit number.
  const std::string bad_ids[] = {
      "../secret.blob",
      "../../secret.blob",
      (dir_.path() / "secret.blob").string(),
      "../packed.blob",
      "..",
      "",
      "secret.blob",
      md5 + "-00000000-4194305.blob/../../secret.blob",
      md5 + "/../../secret.blob",
      std::string(32, 'A') + "-00000000-4194305.blob",
      md5 + "-0000000-4194305.blob",
      md5 + "-00000000-4194305.blo",
      md5 + "-00000000-4194305",
      md5 + "-00000000--4194305.blob",
      md5 + "-00000000-0x10.blob",
      md5 + "-0000000000000000-00000000-00000000-1.blob",
      md5 + "-00000000-123456789012345678901.blob",
      std::string("\xff\xfe", 2) + "-00000000-1.blob",
      md5 + "-00000000-1.blob" + std::string(1, '\0') + "x",
  };
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    // Built from pointer and size, so the id with a zero byte keeps its tail. Cut at that byte it
    // would have a valid shape.
    const BlobBytes cell = BlobDescriptor::encode(BlobMode::Dedicated, secret.size(), crc32_of(secret),
                                                  BlobView(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    expect_error(blob_read(table_path(), cell), "Invalid dedicated blob object id");
    expect_error(read_range(cell, 0, 16), "Invalid dedicated blob object id");
  }
}

// Deterministic damage to stored cells: truncations and bit flips read as
// raw bytes or fail with an error, never crash or over-read.
TEST_F(BlobTest, DamagedCellsNeverCrash) {
  const std::vector<BlobBytes> cells = {store(bytes_of("hello")), store(pattern(70000)), store(pattern(4194305))};
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(20261213);
  for (const BlobBytes& cell : cells) {
    for (size_t n = 0; n < cell.size(); ++n) {
      const BlobBytes cut = sub(cell, 0, n);
      auto r = blob_read(table_path(), cut);
      // A cut that no longer parses has to come back unchanged as a raw payload. Should one still
      // parse, getting through the read is enough.
      if (!BlobDescriptor::parse(cut)) {
        EXPECT_TRUE(r.ok() && *r == cut);
      }
      (void)read_range(cut, n / 2, 7);
    }
    for (int i = 0; i < 300; ++i) {
      // Each round flips one bit of a fresh copy, so damage does not add up. The results are
      // ignored because a flip may leave a readable cell, a raw one or an error.
      BlobBytes damaged = cell;
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      (void)blob_read(table_path(), damaged);
      (void)read_range(damaged, rng() % 80000, rng() % 2 ? std::optional<uint64_t>(rng() % 100) : std::nullopt);
    }
  }
}

// --- null bits of stored Blob cells -------------------------------------------

std::vector<uint8_t> bitmap_of(uint64_t rows, std::initializer_list<uint64_t> set) {
  // Row i is bit i % 8 of byte i / 8, lowest bit first: row 9 sets bit 1 of byte 1, value 2. Each
  // row in the set must be below rows, as nothing checks the index.
  std::vector<uint8_t> out(bitmap_bytes(rows));
  for (uint64_t i : set) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

// Builds a String or Binary column of n cells, prefix plus i % 7. Offsets has n + 1 entries
// starting with 0, so cell i runs from entry i to entry i + 1: prefix "s" gives 0, 2, 4. With n =
// 0 just the leading 0 remains.
template <class Rows>
ColumnData byte_rows(uint64_t n, const std::string& prefix) {
  Rows rows;
  rows.offsets.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string item = prefix + std::to_string(i % 7);
    rows.data.insert(rows.data.end(), item.begin(), item.end());
    rows.offsets.push_back(rows.data.size());
  }
  return ColumnData(std::move(rows));
}

ColumnData ints(uint64_t n) {
  ColumnData::Int64 v;
  for (uint64_t i = 0; i < n; ++i) v.values.push_back(static_cast<int64_t>(i * 3));
  return ColumnData(std::move(v));
}

// A table file image: a header-sized gap, then row groups in file order.
struct StoredGroups {
  // The gap keeps group offsets true to a file: each meta counts from the start of this image, not
  // from the first group.
  BlobBytes file = BlobBytes(kHeaderSize);
  std::vector<RowGroupMeta> metas;

  void add_encoded(std::vector<uint64_t> ids, std::vector<ColumnData> columns,
                   std::vector<std::vector<uint8_t>> nulls, uint8_t codec) {
    // The block is encoded for the current end of the image, so it must be appended before another
    // group is encoded.
    auto g = encode_row_group_block(RowGroupRows{ids, columns, nulls}, file.size(), codec, true);
    ASSERT_TRUE(g.ok()) << g.error().message;
    file.insert(file.end(), g->block.begin(), g->block.end());
    metas.push_back(g->meta);
  }

  // A group of plain (not encoded) chunks, as older writers stored them.
  void add_plain(std::vector<uint64_t> ids, std::vector<ColumnData> columns,
                 std::vector<std::vector<uint8_t>> nulls) {
    // The body is 8 bytes per id, the deletion bitmap, then for each column its null bitmap and
    // its plain values. Readers find a column by walking that order, so the writes below must keep
    // it.
    RowGroupHeader h;
    h.row_count = static_cast<uint32_t>(ids.size());
    h.column_count = static_cast<uint32_t>(columns.size());
    // The first and last id serve as minimum and maximum: ids must be ascending and not empty.
    h.min_id = ids.front();
    h.max_id = ids.back();
    h.encoded = 0;
    ByteCursor body;
    for (uint64_t id : ids) body.write_u64(id);
    // All zero: no row is deleted.
    body.write_zeros(bitmap_bytes(ids.size()));
    for (size_t j = 0; j < columns.size(); ++j) {
      // Each column needs a bitmap of its own here, even one without set bits, whereas add_encoded
      // is also called with empty entries.
      body.write(nulls[j]);
      ASSERT_TRUE(columns[j].write_plain(body).ok());
    }
    const auto head = h.to_bytes();
    // Taken before the header is appended, so that the size below covers header and body together.
    const uint64_t offset = file.size();
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), body.buffer().begin(), body.buffer().end());
    metas.push_back({offset, file.size() - offset, ids.front(), ids.back(), h.row_count, 0});
  }
};

// The lookups pass column 2, the Blob column; String before it is 1.
const std::vector<StorageTypeCode> kBlobSchema = {type_code::kInt64, type_code::kString, type_code::kBlob};

// Positions count rows through the groups in file order, whatever their ids: 0-9 are in the first
// group, 10-209 in the second and 210-218 in the third.
TEST(BlobNullBits, ReadFromTheGroupHoldingTheRow) {
  StoredGroups g;
  // 10 rows, implicit ids; the String column's null at row 2 must not leak.
  g.add_encoded({1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                {ints(10), byte_rows<ColumnData::String>(10, "s"), byte_rows<ColumnData::Binary>(10, "b")},
                {{}, bitmap_of(10, {2}), bitmap_of(10, {1, 9})}, block_codec::kNone);
  // 200 compressed rows written before the Blob column existed.
  std::vector<uint64_t> ids(200);
  // The ids are 100, 102 up to 498. The gaps keep them from being a plain run, and none of them
  // matches its row position.
  for (uint64_t i = 0; i < 200; ++i) ids[i] = 100 + 2 * i;
  g.add_encoded(ids, {ints(200), byte_rows<ColumnData::String>(200, "text ")}, {}, block_codec::kZstd);
  g.add_plain({900, 901, 902, 903, 904, 905, 906, 907, 908},
              {ints(9), byte_rows<ColumnData::String>(9, "p"), byte_rows<ColumnData::Binary>(9, "q")},
              {bitmap_of(9, {0, 1, 2, 3, 4, 5, 6, 7, 8}), bitmap_of(9, {}), bitmap_of(9, {0, 8})});
  // Makes sure the second group really was stored compressed; otherwise the lookup in a compressed
  // group would go untested.
  ASSERT_NE(RowGroupHeader::from_bytes(BlobView(g.file).subspan(g.metas[1].offset))->codec, block_codec::kNone);

  // Position 9 is row 9 of the first group, null. 10 and 209 are the ends of the group without a
  // Blob column and answer false, not null. 210 and 218 are rows 0 and 8 of the third group. 219
  // lies past the last row and has no answer.
  const std::pair<uint64_t, std::optional<bool>> cases[] = {
      {0, false},   {1, true},    {2, false}, {9, true},  {10, false},       {209, false},
      {210, true},  {211, false}, {218, true}, {219, std::nullopt}, {uint64_t{1} << 40, std::nullopt},
  };
  for (const auto& [position, expected] : cases) {
    auto r = blob_null_in_row_groups(g.file, g.metas, position, kBlobSchema, 2);
    ASSERT_TRUE(r.ok()) << position << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << position;
  }
}

TEST(BlobNullBits, DamagedGroupsGiveErrors) {
  StoredGroups g;
  g.add_plain({1, 2, 3, 4, 5, 6, 7, 8, 9},
              {ints(9), byte_rows<ColumnData::String>(9, "p"), byte_rows<ColumnData::Binary>(9, "q")},
              {bitmap_of(9, {}), bitmap_of(9, {}), bitmap_of(9, {4})});
  const RowGroupMeta whole = g.metas[0];
  const uint64_t body_start = whole.offset + kRowGroupHeaderSize;
  // Body offsets: ids 0..72, deletion vector 72..74, Int64 bitmap 74..76.
  const std::pair<uint64_t, std::string> cuts[] = {
      {10, "Blob null read truncated row group"},
      {75, "Blob null read truncated null bitmap"},
      {80, ""},  // inside the Int64 chunk: the chunk reader's own error
  };
  for (const auto& [body_len, message] : cuts) {
    SCOPED_TRACE(body_len);
    RowGroupMeta cut = whole;
    // The meta and the file view shrink together, so the group still fits the file and the checks
    // inside the group have to find the cut.
    cut.size = kRowGroupHeaderSize + body_len;
    const BlobView file = BlobView(g.file).first(body_start + body_len);
    auto r = blob_null_in_row_groups(file, std::span(&cut, 1), 4, kBlobSchema, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
  // Here the meta keeps its full size and the file loses its last byte, so the group itself no
  // longer fits.
  auto past_eof = blob_null_in_row_groups(BlobView(g.file).first(g.file.size() - 1), g.metas, 4, kBlobSchema, 2);
  ASSERT_FALSE(past_eof.ok());
  EXPECT_EQ(past_eof.error().message, "Blob null read RG extends past EOF");
  RowGroupMeta wrapping = whole;
  // Offset 2^64 - 9 plus the group's size wraps to a small number, which a plain sum compared with
  // the file size would accept.
  wrapping.offset = std::numeric_limits<uint64_t>::max() - 8;
  EXPECT_EQ(blob_null_in_row_groups(g.file, std::span(&wrapping, 1), 4, kBlobSchema, 2).error().message,
            "Blob null read RG extends past EOF");

  // Deterministic damage anywhere in the group: an answer or an error.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    BlobBytes damaged = g.file;
    // Falls anywhere from the group's header to its last byte; the lookup then asks for one of the
    // nine existing rows.
    const uint64_t at = whole.offset + rng() % whole.size;
    damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    (void)blob_null_in_row_groups(damaged, g.metas, rng() % 9, kBlobSchema, 2);
  }
}

TEST(BlobCells, BinaryCellAtChecksItsOffsets) {
  // Seven offsets make six cells over 7 bytes of data. Row 2 is bytes 3 to 7, row 3 would run from
  // 7 back to 5, and row 5 would end at 99. Row 6 has a start but no end.
  ColumnData::Binary rows{{0, 3, 3, 7, 5, 6, 99}, bytes_of("abcdefg")};
  const ColumnData column(rows);
  const std::pair<uint64_t, std::optional<BlobBytes>> cases[] = {
      {0, bytes_of("abc")}, {1, BlobBytes{}},  {2, bytes_of("defg")},
      {3, std::nullopt},  // offsets out of order
      {4, bytes_of("f")},   {5, std::nullopt},  // beyond the data
      {6, std::nullopt},    {uint64_t{1} << 63, std::nullopt},
  };
  // An empty cell (row 1) is a value and differs from no answer. Bad neighbours do no harm: row 4
  // reads "f" right after the reversed row 3.
  for (const auto& [row, expected] : cases) EXPECT_EQ(binary_cell_at(column, row), expected) << row;
  EXPECT_FALSE(binary_cell_at(ColumnData(ColumnData::Binary{}), 0));
  // A String column is refused although byte_rows fills it the same way as a Binary one.
  EXPECT_FALSE(binary_cell_at(byte_rows<ColumnData::String>(3, "s"), 0));
}

TEST(BlobCells, TableObjectDecidesModeAndSyncs) {
  // One object serves all cases, so each new durability has to show in the next blob_table_of. The
  // path is just passed on; no table is opened.
  OnDemandStorage storage;
  storage.set_path("/data/t.zarn");
  const std::pair<Durability, bool> cases[] = {
      {Durability::Fast, false}, {Durability::Safe, true}, {Durability::Max, true}};
  for (const auto& [durability, durable] : cases) {
    storage.set_durability(durability);
    const BlobTable t = blob_table_of(storage);
    EXPECT_EQ(t.table_path, "/data/t.zarn");
    EXPECT_FALSE(t.is_memory);
    EXPECT_EQ(t.durable, durable);
  }
  storage.set_is_memory(true);
  EXPECT_TRUE(blob_table_of(storage).is_memory);
}

}  // namespace
}  // namespace zarn::storage
