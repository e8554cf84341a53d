/*
 * Checks reading a range of rows straight from a column block inside a file, without loading the
 * whole column. Generated columns are written in plain form at a fixed distance into a scratch
 * file, read back by first row and row count, and compared with the same slice of the source.
 * Other tests ask for rows past the end, or hand-build blocks whose counts, offsets or type code
 * do not make sense and expect an error.
 */
#include <gtest/gtest.h>

#include "storage/file/mmap_scan/block_reads.h"
#include "storage/file/format/row_group.h"
#include "support/scratch_file.h"

namespace zarn::storage {
namespace {

constexpr uint64_t kBlockAt = 100;  // blocks sit behind unrelated bytes

// Texts repeat and include empty ones: rows 0 to 4 are "row0", "", "row2", "row0", "row1". Each
// row adds only its end offset, since its start is the end of the row before. The dictionary form
// is built from the finished string column.
ColumnData texts(StorageTypeCode code, uint64_t rows) {
  ColumnData c = ColumnData::new_empty(code == type_code::kStringDict ? type_code::kString : code);
  for (uint64_t r = 0; r < rows; ++r) {
    const std::string s = r % 4 == 1 ? "" : "row" + std::to_string(r % 3);
    if (auto* t = c.get_if<ColumnData::String>()) {
      t->data.insert(t->data.end(), s.begin(), s.end());
      t->offsets.push_back(t->data.size());
    } else {
      auto* b = c.get_if<ColumnData::Binary>();
      b->data.insert(b->data.end(), s.begin(), s.end());
      b->offsets.push_back(b->data.size());
    }
  }
  return code == type_code::kStringDict ? *c.build_string_dict() : c;
}

// Gives every kind a pattern that differs between neighbouring rows in most places, so a range
// read from the wrong start shows up. Kinds without a case of their own, such as dates, are stored
// as 64-bit integers.
ColumnData column_of(StorageTypeCode code, uint64_t rows) {
  switch (code) {
    case type_code::kBool: {
      ColumnData::Bool b{std::vector<uint8_t>(bitmap_bytes(rows)), rows};
      // Every third row, from row 1, is false, so the first byte has bits 1, 4 and 7 clear and is
      // 0x6D.
      for (uint64_t r = 0; r < rows; ++r)
        if (r % 3 != 1) b.data[r / 8] |= uint8_t(1u << (r % 8));
      return b;
    }
    case type_code::kFloat64: {
      ColumnData::Float64 f;
      for (uint64_t r = 0; r < rows; ++r) f.values.push_back(r * 1.5 - 4);
      return f;
    }
    case type_code::kString:
    case type_code::kBinary:
    case type_code::kStringDict: return texts(code, rows);
    case type_code::kFloat32Vector: {
      // Two 4-byte floats make 8 bytes a row. The bytes are an arbitrary pattern, as the test
      // compares stored bytes and not float values.
      ColumnData::FixedList v{{}, 2};
      for (uint64_t i = 0; i < rows * 8; ++i) v.data.push_back(uint8_t(i * 7));
      return v;
    }
    default: {
      ColumnData::Int64 n;
      for (uint64_t r = 0; r < rows; ++r) n.values.push_back(int64_t(r * r) - 20);
      return n;
    }
  }
}

// The rows of a column as comparable texts (dictionary codes resolved).
std::vector<std::string> rows_of(const ColumnData& c) {
  std::vector<std::string> out;
  if (auto* d = c.get_if<ColumnData::StringDict>()) {
    // Code 0 stands for NULL and gets its own marker, so it cannot be mistaken for an empty text.
    for (uint32_t code : d->indices) out.push_back(code ? std::string(d->entry(code).value_or("?")) : "<null>");
    return out;
  }
  if (auto* b = c.get_if<ColumnData::Binary>()) {
    for (size_t r = 0; r + 1 < b->offsets.size(); ++r)
      out.emplace_back(b->data.begin() + b->offsets[r], b->data.begin() + b->offsets[r + 1]);
    return out;
  }
  for (uint64_t r = 0; r < c.len(); ++r) out.push_back(std::string(c.str_at(r).value_or("?")));
  return out;
}

// Text kinds are compared row by row because equal rows may come with different dictionaries or
// codes. The other kinds must match as whole columns.
void expect_same(const ColumnData& got, const ColumnData& want) {
  if (want.is<ColumnData::StringDict>() || want.is<ColumnData::String>() || want.is<ColumnData::Binary>()) {
    EXPECT_EQ(rows_of(got), rows_of(want));
  } else {
    EXPECT_EQ(got, want);
  }
}

// Holds one column's block behind kBlockAt zero bytes, with the slot its reads go through. Reads
// must pass kBlockAt as the block's position.
struct BlockFile {
  testing::ScratchFile file;
  MmapSlot slot;
  explicit BlockFile(const ColumnData& column) {
    ByteCursor out;
    out.write_zeros(kBlockAt);
    EXPECT_TRUE(column.write_plain(out).ok());
    file.append(out.take_buffer());
  }
};

TEST(MmapBlockReads, RangesOfEveryKind) {
  const uint64_t rows = 20;
  for (StorageTypeCode code : {type_code::kBool, type_code::kInt64, type_code::kDate, type_code::kFloat64,
                               type_code::kString, type_code::kBinary, type_code::kStringDict,
                               type_code::kFloat32Vector}) {
    SCOPED_TRACE(int(code));
    const ColumnData source = column_of(code, rows);
    BlockFile f(source);
    // The ranges cover the whole block, a few rows inside one bitmap byte, a start in mid-byte
    // that runs to the end, and the last row alone.
    for (auto [first, count] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 20}, {3, 4}, {9, 11}, {19, 1}}) {
      auto got = read_variable_column_range(f.slot, f.file.fd(), kBlockAt, code, first, count);
      ASSERT_TRUE(got.ok()) << got.error().message;
      // The reader takes a row count but slice takes an end row, hence first + count.
      expect_same(*got, source.slice(first, first + count));
    }
  }
}

TEST(MmapBlockReads, PastTheStoredRows) {
  // Text and dictionary reads are cut to the stored rows: starting at the row count gives an empty
  // column, and asking for 10 rows from row 3 of 5 gives two.
  BlockFile strings(column_of(type_code::kString, 5));
  auto empty = read_variable_column_range(strings.slot, strings.file.fd(), kBlockAt, type_code::kString, 5, 3);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->len(), 0u);
  auto cut = read_variable_column_range(strings.slot, strings.file.fd(), kBlockAt, type_code::kString, 3, 10);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(rows_of(*cut), (std::vector<std::string>{"row0", "row1"}));

  BlockFile dict(column_of(type_code::kStringDict, 5));
  auto none = read_variable_column_range(dict.slot, dict.file.fd(), kBlockAt, type_code::kStringDict, 5, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->len(), 0u);

  // Fixed-width rows beyond the file are an error, never zeros.
  BlockFile ints(column_of(type_code::kInt64, 5));
  // Row 4 exists but row 5 would lie past the end of the file, and the read fails as a whole
  // instead of returning the one row.
  auto beyond = read_variable_column_range(ints.slot, ints.file.fd(), kBlockAt, type_code::kInt64, 4, 2);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::UnexpectedEof);
  // At 8 bytes a row, row 2^62 starts 2^65 bytes in, which wraps to 0 in 64 bits. Unchecked
  // arithmetic would land on row 0 and appear to succeed.
  EXPECT_FALSE(read_variable_column_range(ints.slot, ints.file.fd(), kBlockAt, type_code::kInt64, uint64_t{1} << 62, 1)
                   .ok());
}

TEST(MmapBlockReads, DamagedBlocksAreErrors) {
  struct Case {
    const char* name;
    StorageTypeCode code;
    std::vector<uint8_t> block;
  };
  // Builds a block from pairs of value and byte width, lowest byte first.
  auto le = [](std::initializer_list<std::pair<uint64_t, int>> fields) {
    std::vector<uint8_t> b;
    for (auto [v, width] : fields)
      for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  };
  // A string block is an 8-byte row count, one more 4-byte offset than rows, an 8-byte data length
  // and the data. In the backwards case row 0 would run from 3 to 1.
  const std::vector<Case> cases = {
      // A count that claims far more rows than the file holds.
      {"string count", type_code::kString, le({{uint64_t{1} << 60, 8}, {0, 4}, {3, 4}})},
      {"dictionary count", type_code::kStringDict, le({{uint64_t{1} << 61, 8}, {2, 8}, {1, 4}})},
      // Offsets that run backwards.
      {"offsets backwards", type_code::kString, le({{2, 8}, {3, 4}, {1, 4}, {2, 4}, {3, 8}, {0x616263, 3}})},
      // A quantized dimension its codec cannot hold.
      {"quantized dimension", type_code::kTurboQuant4Vector, le({{1, 8}, {0, 4}})},
      {"no block layout", 27, le({{1, 8}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchFile file;
    std::vector<uint8_t> bytes(kBlockAt, 0);
    bytes.insert(bytes.end(), c.block.begin(), c.block.end());
    file.append(bytes);
    MmapSlot slot;
    // Only failure is required here, not a particular error kind. Each case has its own file and
    // slot, so nothing carries over from the one before.
    EXPECT_FALSE(read_variable_column_range(slot, file.fd(), kBlockAt, c.code, 0, 2).ok());
  }
}

}  // namespace
}  // namespace zarn::storage
