/*
 * Pins the numeric codes of column types, the vector codec numbers that follow from them, and the
 * byte width of one vector row. Two numberings meet here: 5 is what code_for_data_type gives for
 * Int16 but what declared_column_code gives for Int64, so a code means nothing without knowing
 * which table it came from.
 */
#include <gtest/gtest.h>

#include "storage/file/format/column_types.h"

namespace zarn::storage {
namespace {

TEST(ColumnTypes, CodeTables) {
  EXPECT_EQ(data_type_of_code(0), DataType::String);
  EXPECT_EQ(data_type_of_code(17), DataType::Binary);
  EXPECT_EQ(data_type_of_code(7), DataType::Int64);
  EXPECT_EQ(data_type_of_code(26), DataType::TurboQuant4Vector);
  EXPECT_EQ(code_for_data_type(DataType::UInt64), 12);
  EXPECT_EQ(code_for_data_type(DataType::Int16), 5);
  EXPECT_EQ(code_for_data_type(DataType::Bit1Vector), 23);
  EXPECT_EQ(vector_codec_of_type(17), 0);
  EXPECT_EQ(vector_codec_of_type(18), 1);
  EXPECT_EQ(vector_codec_of_type(19), kNoCodec);
  EXPECT_EQ(vector_codec_of_type(0), kNoCodec);
  // From 20 up the codec is the code less 18, so 20 gives 2 and 26 gives 8. The gap comes from 19,
  // which has no codec.
  for (uint8_t c = 20; c <= 26; ++c) EXPECT_EQ(vector_codec_of_type(c), c - 18);
  EXPECT_EQ(data_type_from_name("TurboQuant3Vector"), DataType::TurboQuant3Vector);
  EXPECT_EQ(data_type_name(DataType::Float16Vector), "Float16Vector");
}

// A declared type keeps its width; the types without one of their own take
// the code every column of that type gets.
TEST(ColumnTypes, DeclaredColumnCodes) {
  const std::pair<DataType, StorageTypeCode> cases[] = {
      {DataType::Int8, 2},     {DataType::Int16, 3},   {DataType::Int32, 4},   {DataType::Int64, 5},
      {DataType::UInt8, 6},    {DataType::UInt16, 7},  {DataType::UInt32, 8},  {DataType::UInt64, 9},
      {DataType::Float32, 10}, {DataType::Float64, 11}, {DataType::String, 12}, {DataType::Decimal, 12},
      {DataType::Bit1Vector, 23},
  };
  for (const auto& [type, code] : cases) EXPECT_EQ(declared_column_code(type), code) << data_type_name(type);
}

TEST(ColumnTypes, VectorRowWidths) {
  // Codec 0 turns 3 dimensions into 12 bytes, 4 for each, and accepts zero dimensions with width
  // 0, which codec 8 refuses below.
  struct Case { uint8_t codec; uint64_t d; uint64_t width; };
  const Case cases[] = {
      {7, 100, 52}, {6, 1, 5}, {5, 9, 6}, {0, 0, 0}, {0, 3, 12}, {1, 3, 6},
      {2, 5, 10}, {3, 10, 14}, {4, 10, 18}, {8, 128, 68},
  };
  for (const auto& c : cases) {
    auto w = vector_row_byte_width(c.codec, c.d);
    ASSERT_TRUE(w.ok()) << int(c.codec) << " " << c.d;
    EXPECT_EQ(*w, c.width) << int(c.codec) << " " << c.d;
  }
  auto tq0 = vector_row_byte_width(8, 0);
  ASSERT_FALSE(tq0.ok());
  EXPECT_EQ(tq0.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(tq0.error().message, "TurboQuant dimension must be greater than zero");
  // Twice this value wraps to 2 in 64 bits, so an unchecked width could look tiny.
  auto big = vector_row_byte_width(6, (uint64_t{1} << 63) + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "TurboQuant dimension is too large");
  // At 4 bytes for each dimension 2^62 makes 2^64, which wraps to 0. This failure is InvalidData,
  // while the zero dimension above is InvalidInput.
  auto ovf = vector_row_byte_width(0, uint64_t{1} << 62);
  ASSERT_FALSE(ovf.ok());
  EXPECT_EQ(ovf.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(ovf.error().message, "vector row width overflow");
}

}  // namespace
}  // namespace zarn::storage
