#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file/format/column_types.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/dictionary_text_filter.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {
namespace {

// A dictionary text chunk as the writer lays it out: encoding byte 4, the
// row count, the offset count, the code width, the codes, the 32-bit
// offsets, the data length and the data. `data` may run past the last
// offset (a damaged or foreign chunk).
std::vector<uint8_t> dictionary_chunk(const std::vector<uint32_t>& codes, uint8_t width,
                                      const std::vector<uint32_t>& offsets, const std::string& data) {
  std::vector<uint8_t> out{4};
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(codes.size(), 8);
  put(offsets.size(), 8);
  out.push_back(width);
  for (uint32_t c : codes) put(c, width);
  for (uint32_t o : offsets) put(o, 4);
  put(data.size(), 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The rows the decoded column passes (each form a read gives: dictionary
// array or plain text), tested value by value; none when it does not decode.
std::optional<std::vector<uint32_t>> decoded_rows(const std::vector<uint8_t>& chunk, const std::vector<uint8_t>& nulls,
                                                  uint64_t rows, bool keep_dictionaries,
                                                  const std::vector<const ScanFilter*>& tests) {
  auto column = decode_chunk(chunk, type_code::kStringDict, true, rows, std::nullopt);
  if (!column.ok()) return std::nullopt;
  std::vector<uint8_t> flags(rows, 0);
  for (uint64_t r = 0; r < rows; ++r) flags[r] = r / 8 < nulls.size() && ((nulls[r / 8] >> (r % 8)) & 1);
  const std::vector<std::pair<std::string, StorageTypeCode>> schema = {{"d", type_code::kStringDict}};
  const std::vector<ColumnData> columns = {std::move(column).value()};
  const std::vector<std::vector<uint8_t>> null_flags = {flags};
  auto converted = mmap_column_to_arrow(
      MmapConversion{schema, columns, null_flags, rows, false, "/nowhere", keep_dictionaries}, 0, 0);
  if (!converted.ok()) return std::nullopt;
  auto passes = [&](std::string_view value) {
    for (const ScanFilter* t : tests) {
      if (const auto* in = t->as<ScanFilter::In>()) {
        bool one = false;
        for (const ScanValue& v : in->values) one = one || value == v.as_string();
        if (!one) return false;
        continue;
      }
      const auto& c = *t->as<ScanFilter::Compare>();
      const int o = value.compare(c.value.as_string());
      const bool holds[] = {o == 0, o != 0, o < 0, o <= 0, o > 0, o >= 0};
      if (!holds[static_cast<int>(c.op)]) return false;
    }
    return true;
  };
  const std::shared_ptr<arrow::Array> array = converted->array;
  std::vector<uint32_t> out;
  for (uint64_t r = 0; r < rows; ++r) {
    if (array->IsNull(static_cast<int64_t>(r))) continue;
    std::string_view value;
    if (array->type_id() == arrow::Type::DICTIONARY) {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
      const auto& indices = static_cast<const arrow::Int32Array&>(*dict.indices());
      value = static_cast<const arrow::StringArray&>(*dict.dictionary()).GetView(indices.Value(r));
    } else {
      value = static_cast<const arrow::StringArray&>(*array).GetView(r);
    }
    if (passes(value)) out.push_back(static_cast<uint32_t>(r));
  }
  return out;
}

ScanFilter compare(ScanOperator op, std::string text) {
  return ScanFilter(ScanFilter::Compare{"d", op, ScanValue::from_string(std::move(text))});
}

ScanFilter in_list(const std::vector<std::string>& texts) {
  std::vector<ScanValue> values;
  for (const auto& t : texts) values.push_back(ScanValue::from_string(t));
  return ScanFilter(ScanFilter::In{"d", std::move(values)});
}

// Each chunk form is answered on its codes exactly as the decoded column
// answers, or left to the decoder: codes of every width, code 0 and codes
// past the entries (the empty text when not NULL), NULL rows, an empty
// entry, bounds equal to entries, between them and past them all, and
// bytes past the last entry or entries that are not UTF-8 (left alone).
TEST(DictionaryTextFilter, AnswersAsTheDecodedColumnOrLeavesIt) {
  const std::string dates = "1996-01-011995-12-311996-04-01" "" "1996-03-31";
  const std::vector<uint32_t> at = {0, 10, 20, 30, 30, 40};  // 5 entries, the fourth empty
  const std::vector<uint32_t> codes = {1, 2, 3, 4, 5, 0, 6, 9, 5, 1, 3, 2, 4};
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> nulls;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"byte codes", dictionary_chunk(codes, 1, at, dates), {}, true},
      {"two-byte codes", dictionary_chunk(codes, 2, at, dates), {}, true},
      {"four-byte codes", dictionary_chunk(codes, 4, at, dates), {}, true},
      {"NULL rows", dictionary_chunk(codes, 2, at, dates), {0x21, 0x10}, true},
      {"no entries", dictionary_chunk({0, 0, 1}, 1, {0}, ""), {0x02}, true},
      {"bytes past the last entry", dictionary_chunk(codes, 1, at, dates + "x"), {}, false},
      {"offsets out of order", dictionary_chunk(codes, 1, {0, 10, 5, 30, 30, 40}, dates), {}, false},
      {"not UTF-8", dictionary_chunk(codes, 1, {0, 10, 20, 30, 31, 41}, "1996-01-011995-12-311996-04-01\xff" "1996-03-31"),
       {}, false},
  };
  const std::vector<std::vector<ScanFilter>> filters = [] {
    std::vector<std::vector<ScanFilter>> out;
    auto add = [&](std::vector<std::pair<ScanOperator, std::string>> parts) {
      std::vector<ScanFilter> f;
      for (auto& [op, text] : parts) f.push_back(compare(op, text));
      out.push_back(std::move(f));
    };
    add({{ScanOperator::Ge, "1996-01-01"}, {ScanOperator::Lt, "1996-04-01"}});  // bounds equal to entries
    add({{ScanOperator::Gt, "1995-12-31"}, {ScanOperator::Le, "1996-03-31"}});
    add({{ScanOperator::Ge, "1996-01"}, {ScanOperator::Lt, "1996-03-31 "}});  // between entries
    add({{ScanOperator::Lt, "1996"}});                                          // the empty text passes
    add({{ScanOperator::Gt, ""}});
    add({{ScanOperator::Eq, ""}});
    add({{ScanOperator::NotEq, "1996-04-01"}});
    add({{ScanOperator::Eq, "1995-12-31"}});
    add({{ScanOperator::Lt, "0"}, {ScanOperator::Gt, ""}});                     // no row
    add({{ScanOperator::Gt, "2000"}});                                          // past every entry
    // IN lists: entries, the empty text, a text no entry holds, no text at
    // all, and beside a bound.
    auto add_in = [&](std::vector<std::string> texts, std::optional<std::pair<ScanOperator, std::string>> bound) {
      std::vector<ScanFilter> f;
      f.push_back(in_list(texts));
      if (bound) f.push_back(compare(bound->first, bound->second));
      out.push_back(std::move(f));
    };
    add_in({"1996-01-01", "1996-03-31"}, std::nullopt);
    add_in({"", "1995-12-31"}, std::nullopt);
    add_in({"1997-01-01"}, std::nullopt);
    add_in({}, std::nullopt);
    add_in({"1996-04-01", "1996-01-01", "1995-12-31"}, std::pair{ScanOperator::Lt, "1996-02"});
    return out;
  }();
  for (const Case& c : cases) {
    const uint64_t rows = load_le<uint64_t>(c.chunk.data() + 1);
    for (const std::vector<ScanFilter>& filter : filters) {
      std::vector<const ScanFilter*> tests;
      for (const ScanFilter& f : filter) tests.push_back(&f);
      const auto got = dictionary_chunk_rows(c.chunk, c.nulls, rows, tests, nullptr);
      ASSERT_FALSE(got.is_error()) << c.name;
      ASSERT_EQ(got.ok(), c.answered) << c.name;
      if (!got.ok()) continue;
      for (bool keep : {false, true}) {
        const auto want = decoded_rows(c.chunk, c.nulls, rows, keep, tests);
        ASSERT_TRUE(want.has_value()) << c.name;
        EXPECT_EQ(got.value(), *want) << c.name << " keep_dictionaries=" << keep;
      }
      // Among chosen rows (every third, from the second): the passing ones of them.
      std::vector<uint32_t> chosen, want_chosen;
      for (uint32_t r = 1; r < rows; r += 3) chosen.push_back(r);
      for (uint32_t r : got.value())
        if (r % 3 == 1) want_chosen.push_back(r);
      const auto among = dictionary_chunk_rows(c.chunk, c.nulls, rows, tests, nullptr, &chosen);
      ASSERT_TRUE(among.ok()) << c.name;
      EXPECT_EQ(among.value(), want_chosen) << c.name;
    }
  }
}

// Fewer codes than rows, or another chunk form, or a test that is not a
// text comparison: left to the decoder.
TEST(DictionaryTextFilter, DeclinesWhatItCannotAnswer) {
  const auto chunk = dictionary_chunk({1, 2, 1}, 1, {0, 1, 2}, "ab");
  const ScanFilter text = compare(ScanOperator::Eq, "a");
  const ScanFilter number(ScanFilter::Compare{"d", ScanOperator::Eq, ScanValue::from_int(1)});
  const ScanFilter null_test(ScanFilter::IsNull{"d", false});
  const ScanFilter numbers_in(ScanFilter::In{"d", {ScanValue::from_string("a"), ScanValue::from_int(1)}});
  const std::vector<const ScanFilter*> texts = {&text};
  EXPECT_TRUE(dictionary_chunk_rows(chunk, {}, 3, texts, nullptr).ok());
  EXPECT_FALSE(dictionary_chunk_rows(chunk, {}, 4, texts, nullptr).applicable());
  std::vector<uint8_t> plain = chunk;
  plain[0] = 0;
  EXPECT_FALSE(dictionary_chunk_rows(plain, {}, 3, texts, nullptr).applicable());
  for (const ScanFilter* other : {&number, &null_test, &numbers_in}) {
    const std::vector<const ScanFilter*> tests = {&text, other};
    EXPECT_FALSE(dictionary_chunk_rows(chunk, {}, 3, tests, nullptr).applicable());
  }
}

}  // namespace
}  // namespace zarn::storage
