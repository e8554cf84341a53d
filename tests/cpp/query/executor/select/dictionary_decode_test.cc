#include <gtest/gtest.h>

#include <arrow/api.h>

#include "common/memory.h"
#include "query/executor/select/projection.h"

namespace zarn::query {
namespace {

// Decoded texts are those of their keys (a NULL key or one outside the
// dictionary gives NULL), and they live in the engine's own allocator,
// whose pages the next query reuses, not in Arrow's default one.
TEST(DictionaryDecode, TextsOfTheKeysInTheEnginesMemory) {
  arrow::StringBuilder entries;
  ASSERT_TRUE(entries.AppendValues({"1-URGENT", "2-HIGH", "3-MEDIUM"}).ok());
  std::shared_ptr<arrow::Array> dictionary;
  ASSERT_TRUE(entries.Finish(&dictionary).ok());
  constexpr int64_t kRows = 100'000;
  arrow::Int32Builder keys;
  for (int64_t r = 0; r < kRows; ++r) {
    const arrow::Status st = r % 7 == 5 ? keys.AppendNull() : keys.Append(r % 11 == 4 ? 9 : int32_t(r % 3));
    ASSERT_TRUE(st.ok());
  }
  std::shared_ptr<arrow::Array> indices;
  ASSERT_TRUE(keys.Finish(&indices).ok());
  auto coded = std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()), indices,
                                                        dictionary);

  const int64_t before = memory::arrow_pool()->total_bytes_allocated();
  const auto decoded = decode_dictionary_column(coded);
  ASSERT_EQ(decoded->type_id(), arrow::Type::STRING);
  const auto& texts = static_cast<const arrow::StringArray&>(*decoded);
  ASSERT_EQ(texts.length(), kRows);
  int64_t bytes = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    if (r % 7 == 5 || r % 11 == 4) {
      ASSERT_TRUE(texts.IsNull(r)) << r;
      continue;
    }
    ASSERT_EQ(texts.GetView(r), static_cast<const arrow::StringArray&>(*dictionary).GetView(r % 3)) << r;
    bytes += texts.value_length(r);
  }
  EXPECT_GE(memory::arrow_pool()->total_bytes_allocated() - before, bytes);
}

}  // namespace
}  // namespace zarn::query
