/*
 * Checks how stored vectors become Arrow fixed-size lists of floats. The first tests feed
 * hand-made float, half-float and codec bytes to the converters and compare the values; another
 * covers the bitmap filter that drops flagged entries. The last goes through a whole table: it
 * adds a vector column, appends, deletes a row and reads back with read_rows_to_arrow.
 * expect_vector_form holds the list type the converters share, and floats_of flattens a result for
 * comparison.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "compute/vector_quantization.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_writes.h"
#include "storage/table/vector_output.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

// Reads the child array straight through, ignoring row boundaries and any slice offset: two rows
// of three give six floats in row order.
std::vector<float> floats_of(const arrow::Array& a) {
  const auto& list = static_cast<const arrow::FixedSizeListArray&>(a);
  const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
  std::vector<float> out;
  for (int64_t i = 0; i < values.length(); ++i) out.push_back(values.Value(i));
  return out;
}

void expect_vector_form(const arrow::Array& a, int64_t rows, int32_t d) {
  // This must be fatal, because the cast below is valid only for a fixed-size list type.
  ASSERT_EQ(a.type_id(), arrow::Type::FIXED_SIZE_LIST);
  const auto& type = static_cast<const arrow::FixedSizeListType&>(*a.type());
  EXPECT_EQ(type.list_size(), d);
  EXPECT_EQ(type.value_field()->name(), "item");
  EXPECT_FALSE(type.value_field()->nullable());
  EXPECT_EQ(type.value_type()->id(), arrow::Type::FLOAT);
  EXPECT_EQ(a.length(), rows);
  EXPECT_EQ(a.null_count(), 0);
}

TEST(TableStorageVectors, FloatsAndHalfFloatsBecomeRowsOfTheDimension) {
  // Seven values at dimension 3 make two whole rows; the seventh value is dropped.
  auto seven = vector_values_to_arrow({1, 2, 3, 4, 5, 6, 7}, 3);
  expect_vector_form(*seven, 2, 3);
  EXPECT_EQ(floats_of(*seven), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Dimension 0 must give no rows, even though values were passed, and must not divide by zero.
  expect_vector_form(*vector_values_to_arrow({1, 2}, 0), 0, 0);

  // 0x3C00 = 1, 0x0001 = 2^-24, 0xFC00 = -inf, 0x7E01 = NaN; a trailing odd byte.
  std::vector<uint8_t> halves = {0x00, 0x3C, 0x01, 0x00, 0x00, 0xFC, 0x01, 0x7E, 0x00, 0x00, 0x00, 0x80, 0x55};
  // Thirteen bytes hold six half floats, low byte first, which make two rows of three; the last
  // byte has no partner and is ignored.
  auto h = f16_vectors_to_arrow(halves, 3);
  expect_vector_form(*h, 2, 3);
  const std::vector<float> v = floats_of(*h);
  EXPECT_EQ(v[0], 1.0f);
  // The smallest half-float subnormal must survive and not be flushed to zero.
  EXPECT_EQ(v[1], std::ldexp(1.0f, -24));
  EXPECT_EQ(v[2], -INFINITY);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[4], 0.0f);
  // Negative zero compares equal to 0.0f, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(v[5]));
}

TEST(TableStorageVectors, HalfBitsTruncate) {
  struct Case {
    float x;
    uint16_t bits;
  };
  // 65520 would round to infinity under round-to-nearest; truncation keeps 65504, the largest
  // finite half, 0x7BFF. 1e6 lies beyond the exponent range and becomes infinity, while 1e-8 is
  // below the smallest subnormal and becomes 0.
  for (const Case& c : {Case{1.0f, 0x3C00}, Case{65520.0f, 0x7BFF}, Case{1e6f, 0x7C00}, Case{-1e6f, 0xFC00},
                        Case{1e-8f, 0x0000}, Case{NAN, 0x7E00}, Case{-NAN, 0xFE00}})
    EXPECT_EQ(compute::f32_to_f16_truncate(c.x), c.bits) << c.x;
}

TEST(TableStorageVectors, CodecPayloadsDecodeWholeRowsOnly) {
  std::vector<uint8_t> payloads;
  ASSERT_TRUE(compute::encode_vector_payload(VectorCodec::Int8, std::vector<float>{1, -1}, payloads).ok());
  ASSERT_TRUE(compute::encode_vector_payload(VectorCodec::Int8, std::vector<float>{0.5f, 0}, payloads).ok());
  payloads.push_back(7);  // a partial payload is ignored
  auto decoded = decode_vectors_to_arrow(payloads, 2, VectorCodec::Int8);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  expect_vector_form(**decoded, 2, 2);
  const std::vector<float> v = floats_of(**decoded);
  // Int8 encoding loses precision, so the values are compared within a tolerance.
  EXPECT_NEAR(v[0], 1, 0.01);
  EXPECT_NEAR(v[1], -1, 0.01);
  EXPECT_NEAR(v[2], 0.5, 0.01);
  // A width the codec cannot give is an error, not a crash.
  EXPECT_FALSE(decode_vectors_to_arrow(payloads, 2, static_cast<VectorCodec>(99)).ok());
}

TEST(TableStorageVectors, FlaggedEntriesAreRemoved) {
  // Entry i is tested at bit start + i. 0x0C is binary 00001100, so from bit 0 it removes 12 and
  // 13. From bit 2 with k = 1 only the first entry is tested: 10 goes, while 11 stays although bit
  // 3 is set.
  const std::vector<uint64_t> list = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  // Bits 2 and 3 of byte 0, bit 8 (past the one-byte bitmap) stays clear.
  EXPECT_EQ(remove_flagged_entries(list, std::vector<uint8_t>{0x0C}, 0, 10),
            (std::vector<uint64_t>{10, 11, 14, 15, 16, 17, 18, 19}));
  // Starting at bit 2; only the first k entries are considered.
  EXPECT_EQ(remove_flagged_entries(list, std::vector<uint8_t>{0x0C}, 2, 1), (std::vector<uint64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // An empty bitmap flags nothing, so the list comes back unchanged.
  EXPECT_EQ(remove_flagged_entries(list, {}, 0, 10), list);
}

TEST(TableStorageVectors, MergedReadsGiveVectorColumnsAsFloatLists) {
  testing::ScratchDir dir;
  auto s = open_or_create_table_storage(dir / "v.zarn", Durability::Fast);
  ASSERT_TRUE(s.ok());
  std::vector<ValueRow> rows = {{{"v", data::Value::fixed_list_of(std::vector<float>{1, 2})}},
                                {{"v", data::Value::fixed_list_of(std::vector<float>{3, 4})}}};
  // A lambda, so that the schema is read at the time of the call, after the column has been added.
  auto code = [&] { return (*s)->file_object().read_schema()->columns.at(0).second; };
  // A vector column must exist before vectors go into it.
  ASSERT_TRUE((*s)->add_column("v", DataType::Float32Vector).ok());
  ASSERT_EQ(code(), type_code::kFloat32Vector);
  ASSERT_TRUE(append_rows(**s, rows).ok());
  EXPECT_EQ(mark_rows_deleted(**s, std::vector<uint64_t>{1}), 1u);
  auto batch = read_rows_to_arrow(**s, std::vector<std::string>{"v"}, 0, std::nullopt);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  ASSERT_EQ((*batch)->num_rows(), 1);
  EXPECT_EQ((*batch)->column(0)->type_id(), arrow::Type::FIXED_SIZE_LIST);
  // floats_of reads the whole child array, so the deleted row's 1 and 2 must be gone from the
  // values and not merely sliced off.
  EXPECT_EQ(floats_of(*(*batch)->column(0)), (std::vector<float>{3, 4}));
}

}  // namespace
}  // namespace zarn::storage
