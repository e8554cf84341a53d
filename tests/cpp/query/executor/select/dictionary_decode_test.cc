/*
 * Runs decode_dictionary_column over int32-keyed text dictionaries and compares the plain string
 * column it returns with texts looked up row by row from the same keys and entries. One test
 * decodes a long column whose NULL and stray keys follow from the row number, and also measures
 * how much the engine's pool handed out meanwhile. The other goes through a table of small cases,
 * slicing keys and entries before they are joined, and validates the resulting array as a whole
 * besides its rows.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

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
    // The NULL test comes first, so row 26, which meets both conditions, gets a NULL key. Row 4
    // gets key 9, past the three entries, and row 3 gets key 0.
    const arrow::Status st = r % 7 == 5 ? keys.AppendNull() : keys.Append(r % 11 == 4 ? 9 : int32_t(r % 3));
    ASSERT_TRUE(st.ok());
  }
  std::shared_ptr<arrow::Array> indices;
  ASSERT_TRUE(keys.Finish(&indices).ok());
  // The constructor does not check keys against the dictionary, unlike
  // DictionaryArray::FromArrays, which would refuse key 9.
  auto coded = std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()), indices,
                                                        dictionary);

  // Read after the inputs are built, so that the difference below covers the decoding alone. The
  // total is cumulative and does not fall when memory is freed.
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
  // A lower bound: the sum counts text bytes, while the decoder also needs room for offsets and
  // validity bits.
  EXPECT_GE(memory::arrow_pool()->total_bytes_allocated() - before, bytes);
}

// Every row as the dictionary names it, whatever the arrays' forms: slices
// of the keys and of the entries, NULL entries, negative keys and keys past
// the entries, empty texts, no NULL at all, no row at all.
TEST(DictionaryDecode, RowsOfSlicedArraysNullEntriesAndStrayKeys) {
  using Keys = std::vector<std::optional<int32_t>>;
  using Texts = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    Texts entries;
    Keys keys;
    // For "sliced entries" an offset of 1 on both sides leaves the entries NULL, "m", "nn" and the
    // keys 1, 2, 3, -2, which decode to "m", "nn", NULL, NULL. Keys count from the start of the
    // sliced entries.
    int64_t entry_offset, key_offset;  // slices taken before decoding
  };
  const std::vector<Case> cases = {
      {"plain", {"a", "bb", ""}, {0, 1, 2, 2, 0}, 0, 0},
      {"null key", {"a", "bb"}, {1, std::nullopt, 0}, 0, 0},
      {"null entry", {"a", std::nullopt, "ccc"}, {1, 2, 0, 1}, 0, 0},
      {"stray keys", {"x", "yy"}, {-1, 2, 1, 7, 0}, 0, 0},
      {"sliced keys", {"p", "qq", "rrr"}, {2, 0, std::nullopt, 1, 2, 0, 1}, 0, 3},
      {"sliced entries", {"skipped", std::nullopt, "m", "nn"}, {0, 1, 2, 3, -2}, 1, 1},
      {"empty texts only", {"", ""}, {1, 0, 1}, 0, 0},
      {"no rows", {"a"}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    arrow::StringBuilder entry_builder;
    for (const auto& e : c.entries) ASSERT_TRUE((e ? entry_builder.Append(*e) : entry_builder.AppendNull()).ok());
    std::shared_ptr<arrow::Array> entries;
    ASSERT_TRUE(entry_builder.Finish(&entries).ok());
    entries = entries->Slice(c.entry_offset);
    arrow::Int32Builder key_builder;
    for (const auto& k : c.keys) ASSERT_TRUE((k ? key_builder.Append(*k) : key_builder.AppendNull()).ok());
    std::shared_ptr<arrow::Array> keys;
    ASSERT_TRUE(key_builder.Finish(&keys).ok());
    // Arrow aborts on a slice that starts past the end, hence the clamp to the length.
    keys = keys->Slice(std::min<int64_t>(c.key_offset, keys->length()));
    auto coded = std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()), keys,
                                                          entries);
    const auto decoded = decode_dictionary_column(coded);
    ASSERT_EQ(decoded->type_id(), arrow::Type::STRING) << c.name;
    ASSERT_TRUE(decoded->ValidateFull().ok()) << c.name;
    const auto& texts = static_cast<const arrow::StringArray&>(*decoded);
    const auto& entry_texts = static_cast<const arrow::StringArray&>(*entries);
    ASSERT_EQ(texts.length(), keys->length()) << c.name;
    int64_t nulls = 0;
    for (int64_t r = 0; r < keys->length(); ++r) {
      const auto& key = static_cast<const arrow::Int32Array&>(*keys);
      // The bounds are tested before the entry's validity is read, because a stray key would index
      // outside the entries.
      const bool named = key.IsValid(r) && key.Value(r) >= 0 && key.Value(r) < entry_texts.length() &&
                         entry_texts.IsValid(key.Value(r));
      ASSERT_EQ(texts.IsNull(r), !named) << c.name << " row " << r;
      nulls += named ? 0 : 1;
      if (named) {
        ASSERT_EQ(texts.GetView(r), entry_texts.GetView(key.Value(r))) << c.name << " row " << r;
      }
    }
    // An array carries its NULL count apart from the validity bits, so matching rows alone do not
    // prove it.
    EXPECT_EQ(texts.null_count(), nulls) << c.name;
  }
}

}  // namespace
}  // namespace zarn::query
