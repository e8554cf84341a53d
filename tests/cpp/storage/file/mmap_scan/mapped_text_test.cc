#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "storage/file/format/byte_io.h"
#include "storage/file/io/file_access.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/mapped_text.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {
namespace {

// A plain text chunk as the writer lays it out: encoding byte 0, the row
// count, the 32-bit offsets, the data length and the data.
std::vector<uint8_t> text_chunk(const std::vector<uint32_t>& offsets, const std::string& data,
                                std::optional<uint64_t> rows = std::nullopt, uint8_t encoding = 0) {
  std::vector<uint8_t> out{encoding};
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(rows.value_or(offsets.size() - 1), 8);
  for (uint32_t o : offsets) put(o, 4);
  put(data.size(), 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The chunk placed `shift` bytes into a fresh anonymous mapping, as a table
// file's bytes are: the mapping is unmapped when the last holder lets go.
struct Mapped {
  std::shared_ptr<const MappedFile> map;
  Bytes chunk;
};
Mapped map_chunk(const std::vector<uint8_t>& chunk, size_t shift) {
  const size_t length = shift + chunk.size() + 64;
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(at, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(at);
  std::memcpy(bytes + shift, chunk.data(), chunk.size());
  return {std::make_shared<const MappedFile>(bytes, length), Bytes(bytes + shift, chunk.size())};
}

// The copying decoder's array of the same chunk, or its error.
Result<std::shared_ptr<arrow::Array>> copied_array(Bytes chunk, const std::vector<uint8_t>& nulls, uint64_t rows) {
  const uint64_t stored = load_le<uint64_t>(chunk.data() + 1);
  ZARN_ASSIGN_OR_RETURN(ColumnData column, decode_chunk(chunk, type_code::kString, true, rows,
                                                        rows < stored ? std::optional<uint64_t>(rows) : std::nullopt));
  std::vector<uint8_t> flags(rows, 0);
  for (uint64_t r = 0; r < rows; ++r) flags[r] = bit_at(nulls, r) ? 1 : 0;
  const std::vector<std::pair<std::string, StorageTypeCode>> schema = {{"s", type_code::kString}};
  const std::vector<ColumnData> columns = {std::move(column)};
  const std::vector<std::vector<uint8_t>> null_flags = {flags};
  ZARN_ASSIGN_OR_RETURN(ArrowColumn out,
                        mmap_column_to_arrow(MmapConversion{schema, columns, null_flags, rows, false, "/nowhere"}, 0, 0));
  return out.array;
}

bool inside(const std::shared_ptr<arrow::Buffer>& buffer, const MappedFile& map) {
  const auto bytes = map.bytes();
  return buffer->data() >= bytes.data() && buffer->data() + buffer->size() <= bytes.data() + bytes.size();
}

// Every chunk either comes out as the copying decoder's array, with its
// text in the mapping, or is left to that decoder (which then gives the
// same rows, or its invalid-data error for a damaged chunk).
TEST(MappedText, SameRowsAsTheCopyingDecoderOrLeftToIt) {
  const std::string mixed = "ab\xC3\xA9" "\xE6\x97\xA5" "" "z";  // "ab", "é", "日", "", "z"
  const std::vector<uint32_t> mixed_at = {0, 2, 4, 7, 7, 8};
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> nulls;  // stored NULL bitmap, a set bit is NULL
    uint64_t rows;
    bool mapped;                 // else left to the copying decoder
    bool copy_fails = false;     // which then answers invalid data
    bool valid_utf8 = true;
  };
  const std::vector<Case> cases = {
      {"multi-byte and empty texts", text_chunk(mixed_at, mixed), {}, 5, true},
      {"NULLs among them", text_chunk(mixed_at, mixed), {0b01001}, 5, true},
      {"every row NULL", text_chunk({0, 0, 0}, ""), {0b11}, 2, true},
      {"first offset past 0", text_chunk({3, 4, 4, 7}, "xyzabcd"), {}, 3, true},
      {"first offset past 0 with a NULL", text_chunk({3, 4, 4, 7}, "xyzabcd"), {0b010}, 3, true},
      {"first rows of the chunk", text_chunk(mixed_at, mixed), {0b10000}, 3, true},
      {"nine rows, a NULL in the second byte", text_chunk({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "abcdefghi"), {0, 1}, 9,
       true},
      {"invalid UTF-8 without NULLs passes as stored", text_chunk({0, 2, 3}, "a\xFF" "b"), {}, 2, true, false, false},
      {"invalid UTF-8 among NULLs", text_chunk({0, 2, 3}, "a\xFF" "b"), {0b10}, 2, false},
      {"a row starting inside a character", text_chunk({0, 1, 2}, "\xC3\xA9"), {0b1}, 2, false},
      {"dictionary encoding byte", text_chunk({0, 1}, "a", std::nullopt, 4), {}, 1, false},
      {"fewer stored rows", text_chunk({0, 1}, "a", 1), {}, 2, false},
      {"offsets that fall", text_chunk({0, 3, 2, 4}, "abcd"), {}, 3, false, true},
      {"offsets past the data", text_chunk({0, 1, 9}, "ab"), {}, 2, false, true},
      {"offsets that fall past the rows read", text_chunk({0, 1, 2, 1}, "ab"), {}, 2, false},
  };
  for (const Case& c : cases) {
    for (size_t shift : {0, 1, 3}) {  // the offsets on a 4-byte boundary at +3
      SCOPED_TRACE(std::string(c.name) + " at +" + std::to_string(shift));
      Mapped m = map_chunk(c.chunk, shift);
      auto got = mapped_text_array(m.chunk, c.nulls, c.rows, m.map);
      ASSERT_FALSE(got.is_error());
      auto copied = copied_array(m.chunk, c.nulls, c.rows);
      if (!c.mapped) {
        EXPECT_FALSE(got.applicable());
        EXPECT_EQ(copied.ok(), !c.copy_fails);
        if (!copied.ok()) {
          EXPECT_EQ(copied.error().kind, ErrorKind::InvalidData);
        }
        continue;
      }
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(copied.ok()) << copied.error().message;
      const auto& array = got.value();
      ASSERT_TRUE(c.valid_utf8 ? array->ValidateFull().ok() : array->Validate().ok());
      EXPECT_TRUE(array->Equals(*copied.value())) << array->ToString() << " vs " << copied.value()->ToString();
      EXPECT_EQ(array->null_count(), copied.value()->null_count());
      EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(array)->value_offset(0), 0);
      EXPECT_TRUE(inside(array->data()->buffers[2], *m.map));
      const bool first_is_zero = load_le<uint32_t>(m.chunk.data() + 9) == 0;
      EXPECT_EQ(inside(array->data()->buffers[1], *m.map), shift == 3 && first_is_zero);
    }
  }
}

// The array keeps the mapping: dropping every other holder leaves the
// bytes mapped until Arrow lets the array go.
TEST(MappedText, ArrayHoldsTheMapping) {
  Mapped m = map_chunk(text_chunk({0, 5, 11}, "helloworld!"), 3);
  std::weak_ptr<const MappedFile> watch = m.map;
  auto got = mapped_text_array(m.chunk, {}, 2, m.map);
  ASSERT_TRUE(got.ok());
  auto array = std::static_pointer_cast<arrow::StringArray>(std::move(got).value());
  m.map.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(array->GetString(1), "world!");
  array.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zarn::storage
