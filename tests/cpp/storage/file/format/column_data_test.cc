/*
 * Checks the in-memory column type: how rows are added, joined, sliced, picked and cleared for
 * each kind, and how columns turn into the plain byte layout and back. Small builders make columns
 * from ordinary values, and two readers turn them back into bits or texts for comparison. Rules
 * that differ by kind get their own cases, such as vectors that take their dimension from the
 * first row and dictionaries whose code 0 names no entry. The layout tests fix exact bytes and the
 * error for each truncation, and the length-only reader is checked beside the full one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compute/vector_quantization.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {
namespace {

using CD = ColumnData;

std::vector<uint8_t> plain_bytes(const CD& c) {
  ByteCursor out;
  EXPECT_TRUE(c.write_plain(out).ok());
  return out.take_buffer();
}

CD strings(std::vector<std::string> values) {
  CD c = CD::new_empty(12);
  c.extend_strings(values);
  return c;
}

// Codes are one-based: with entries "a" and "b", code 2 is "b" and code 0 names nothing. The codes
// are taken as given, so a test can pass ones without an entry.
CD dict(std::vector<std::string> entries, std::vector<uint32_t> codes) {
  CD::StringDict d{std::move(codes), {0}, {}};
  for (const auto& e : entries) {
    d.dict_data.insert(d.dict_data.end(), e.begin(), e.end());
    d.dict_offsets.push_back(d.dict_data.size());
  }
  return d;
}

CD bools(std::vector<bool> bits) {
  CD::Bool b{std::vector<uint8_t>((bits.size() + 7) / 8), bits.size()};
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) b.data[i / 8] |= uint8_t(1u << (i % 8));
  return b;
}

std::vector<bool> bits_of(const CD& c) {
  const auto& b = std::get<CD::Bool>(c.variant());
  std::vector<bool> out;
  for (uint64_t i = 0; i < b.len; ++i) out.push_back((b.data[i / 8] >> (i % 8)) & 1);
  return out;
}

std::vector<std::string> texts(const CD& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.len(); ++i) out.emplace_back(c.str_at(i).value_or("<none>"));
  return out;
}

std::vector<uint8_t> float_bytes(std::vector<float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

TEST(ColumnData, ConstructorsAndLengths) {
  // zeroed_rows is 0 for the vector kinds: without a dimension a row has no width, so asking for 5
  // zeroed rows yields none. Codes 0 and 200 check that an untyped and an unknown code both fall
  // to Int64.
  struct Case { StorageTypeCode code; CD::Kind kind; uint64_t zeroed_rows; };
  const Case cases[] = {
      {0, CD::Kind::Int64, 5},      {1, CD::Kind::Bool, 5},        {7, CD::Kind::Int64, 5},
      {11, CD::Kind::Float64, 5},   {12, CD::Kind::String, 5},     {13, CD::Kind::Binary, 5},
      {14, CD::Kind::StringDict, 5}, {16, CD::Kind::Int64, 5},     {17, CD::Kind::FixedList, 0},
      {18, CD::Kind::Float16List, 0}, {19, CD::Kind::Binary, 5},   {23, CD::Kind::QuantizedList, 0},
      {200, CD::Kind::Int64, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    CD empty = CD::new_empty(c.code);
    EXPECT_EQ(empty.kind(), c.kind);
    EXPECT_EQ(empty.len(), 0u);
    CD zeroed = CD::new_zeroed(c.code, 5);
    // Code 14 gives String rows: dictionaries are built by the writer.
    EXPECT_EQ(zeroed.kind(), c.code == 14 ? CD::Kind::String : c.kind);
    EXPECT_EQ(zeroed.len(), c.zeroed_rows);
    // With 0 rows the result equals new_empty, for code 14 as well, where it is a dictionary again
    // and not a String.
    EXPECT_EQ(CD::new_zeroed(c.code, 0), empty);
  }
  EXPECT_EQ(CD::new_empty(12), CD(CD::String{{0}, {}}));
  EXPECT_EQ(std::get<CD::QuantizedList>(CD::new_empty(26).variant()).codec, VectorCodec::TurboQuant4);
}

TEST(ColumnData, PushNullAppendsDefaultRows) {
  // Eight bits fill the first byte exactly, so the null row must add a second one.
  CD b = bools(std::vector<bool>(8, true));
  b.push_null();
  EXPECT_EQ(std::get<CD::Bool>(b.variant()).data.size(), 2u);
  EXPECT_EQ(bits_of(b).back(), false);

  CD d = dict({"a"}, {1});
  d.push_null();
  // A null in a dictionary is code 0. It reads as no value, and turns into an empty string once
  // the column is converted.
  EXPECT_EQ(d.str_at(1), std::nullopt);
  EXPECT_EQ(texts(std::move(d).string_dict_to_string()), (std::vector<std::string>{"a", ""}));

  // A String without offsets still gains a row.
  CD s = CD::String{};
  s.push_null();
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.str_at(0), "");

  CD f = CD::FixedList{{}, 3};
  f.push_null();
  // One row of dimension 3 is 3 floats of 4 bytes, all zero. Without a dimension, as below, the
  // push adds no row.
  EXPECT_EQ(std::get<CD::FixedList>(f.variant()).data, std::vector<uint8_t>(12, 0));
  CD no_dim = CD::new_empty(18);
  no_dim.push_null();
  EXPECT_EQ(no_dim.len(), 0u);

  for (StorageTypeCode code = 20; code <= 26; ++code) {
    SCOPED_TRACE(int(code));
    CD q = CD::new_empty(code);
    ASSERT_TRUE(quantize_vector_value(q, float_bytes({0.5f, -1.0f, 2.0f})).ok());
    q.push_null();
    ASSERT_EQ(q.len(), 2u);
    const auto& ql = std::get<CD::QuantizedList>(q.variant());
    uint64_t width = *vector_row_byte_width(static_cast<uint8_t>(ql.codec), 3);
    // Starting from ones shows that the decoder wrote the zeros. The null row is the second, so it
    // is read at an offset of one row width, which depends on the codec.
    std::vector<float> decoded(3, 1.0f);
    ASSERT_TRUE(compute::decode_vector_payload(ql.codec, Bytes(ql.data).subspan(width, width), 3, decoded).ok());
    EXPECT_EQ(decoded, std::vector<float>(3, 0.0f));
  }
}

TEST(ColumnData, QuantizeVectorValueChecksItsInput) {
  CD q = CD::new_empty(21);
  // Six bytes are not a whole number of 4-byte floats. The empty input below gets refused as well.
  auto st = quantize_vector_value(q, std::vector<uint8_t>(6));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error(ErrorKind::InvalidInput, "quantized vector requires non-empty float32 bytes"));
  EXPECT_FALSE(quantize_vector_value(q, {}).ok());
  // A rejected first vector leaves the dimension open.
  EXPECT_FALSE(quantize_vector_value(q, float_bytes({NAN, 1.0f})).ok());
  EXPECT_EQ(std::get<CD::QuantizedList>(q.variant()).dim, 0u);
  ASSERT_TRUE(quantize_vector_value(q, float_bytes({1.0f, 2.0f, 3.0f})).ok());
  st = quantize_vector_value(q, float_bytes({1.0f, 2.0f}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), Error(ErrorKind::InvalidInput, "quantized vector dimension mismatch: expected 3, got 2"));
  EXPECT_EQ(q.len(), 1u);
  // Other kinds ignore it.
  CD i = CD::new_empty(5);
  EXPECT_TRUE(quantize_vector_value(i, float_bytes({1.0f})).ok());
  EXPECT_EQ(i.len(), 0u);
}

TEST(ColumnData, ExtendNumbersAndStrings) {
  CD f = CD::new_empty(11);
  // 2^53 + 1 is the first whole number a double cannot hold. It rounds to 9007199254740992 in the
  // Float64 column and stays exact in the Int64 one.
  const int64_t big = (int64_t{1} << 53) + 1;
  f.extend_numbers(std::vector<int64_t>{big, -3});
  EXPECT_EQ(f, CD(CD::Float64{{9007199254740992.0, -3.0}}));
  CD i = CD::new_empty(5);
  i.extend_numbers(std::vector<int64_t>{big});
  EXPECT_EQ(i, CD(CD::Int64{{big}}));
  CD b = CD::new_empty(13);
  b.extend_strings(std::vector<std::string>{"x"});
  // A Binary column ignores extend_strings and gains no rows.
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(texts(strings({"ab", "", "c"})), (std::vector<std::string>{"ab", "", "c"}));
}

TEST(ColumnData, AppendPerKind) {
  // Dictionaries are concatenated; codes of the appended part are shifted.
  CD d = dict({"a", "b"}, {1, 2});
  // The first dictionary has two entries, so appended code 1 becomes 3. Code 0 must stay 0, or a
  // row without a value would gain one.
  d.append(dict({"x"}, {1, 0}));
  EXPECT_EQ(d, dict({"a", "b", "x"}, {1, 2, 3, 0}));

  CD f = CD::Float64{{1.0}};
  // Columns of another kind are ignored: no conversion takes place and the length stays.
  f.append(CD::Int64{{2}});
  EXPECT_EQ(f, CD(CD::Float64{{1.0}}));

  // Bool: byte-aligned and bit-by-bit joins, stray bits past len cleared.
  std::vector<bool> first = {true, false, true}, eight(8, true), second = {false, true, true, false, true};
  CD b = bools(first);
  b.append(bools(second));
  std::vector<bool> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(bits_of(b), want);
  CD aligned = bools(eight);
  // Three rows with all eight bits set: bits 3 to 7 lie past the length and have to be dropped, or
  // a later append would find them set. The joined byte is therefore 0x07.
  CD stray = CD::Bool{{0xFF}, 3};
  aligned.append(stray);
  EXPECT_EQ(std::get<CD::Bool>(aligned.variant()).data, (std::vector<uint8_t>{0xFF, 0x07}));

  CD s = strings({"ab"});
  s.append(strings({"", "cde"}));
  EXPECT_EQ(texts(s), (std::vector<std::string>{"ab", "", "cde"}));
  CD no_offsets = CD::String{};
  no_offsets.append(strings({"q", "r"}));
  EXPECT_EQ(texts(no_offsets), (std::vector<std::string>{"q", "r"}));

  // Vectors: an empty column takes the dimension; another shape is refused.
  CD v = CD::FixedList{};
  v.append(CD::FixedList{std::vector<uint8_t>(8, 1), 2});
  v.append(CD::FixedList{std::vector<uint8_t>(12, 2), 3});
  EXPECT_EQ(v, CD(CD::FixedList{std::vector<uint8_t>(8, 1), 2}));
  CD q = CD::new_empty(22);
  ASSERT_TRUE(quantize_vector_value(q, float_bytes({1, 2})).ok());
  CD q_other_codec = CD::new_empty(21);
  ASSERT_TRUE(quantize_vector_value(q_other_codec, float_bytes({1, 2})).ok());
  // Both columns have dimension 2, but their codecs differ, so the rows cannot share one buffer
  // and the append is refused.
  q.append(q_other_codec);
  EXPECT_EQ(q.len(), 1u);
  // Appending a column to itself must read the old rows while the same buffers grow.
  q.append(q);
  EXPECT_EQ(q.len(), 2u);
  CD self = strings({"ab", "c"});
  self.append(self);
  EXPECT_EQ(texts(self), (std::vector<std::string>{"ab", "c", "ab", "c"}));
}

TEST(ColumnData, SliceTakeAndMask) {
  CD s = strings({"a", "bb", "", "ccc"});
  EXPECT_EQ(texts(s.slice(1, 3)), (std::vector<std::string>{"bb", ""}));
  // Offsets are rebased to the slice: rows 1 and 2 have offsets 1, 3, 3 in the source and 0, 2, 2
  // here. A range past the end gives an empty column.
  EXPECT_EQ(s.slice(1, 3), CD(CD::String{{0, 2, 2}, {'b', 'b'}}));
  EXPECT_EQ(s.slice(9, 12), CD::new_empty(12));
  EXPECT_EQ(texts(s.take(std::vector<uint64_t>{3, 0, 3})), (std::vector<std::string>{"ccc", "a", "ccc"}));

  std::vector<bool> bits = {true, false, true, true, false, false, true, true, true, false, true};
  CD b = bools(bits);
  // Row 3 is not on a byte boundary, so the bits must be shifted and not copied as bytes.
  EXPECT_EQ(bits_of(b.slice(3, 11)), std::vector<bool>(bits.begin() + 3, bits.end()));
  EXPECT_EQ(bits_of(b.take(std::vector<uint64_t>{10, 1, 0})), (std::vector<bool>{true, false, true}));

  CD d = dict({"x", "y"}, {2, 0, 1});
  // The dictionary is kept whole, entries without rows included, so the codes stay valid as they
  // are.
  EXPECT_EQ(d.slice(1, 3), dict({"x", "y"}, {0, 1}));
  EXPECT_EQ(d.take(std::vector<uint64_t>{0, 0}), dict({"x", "y"}, {2, 2}));

  CD v = CD::Float16List{{1, 2, 3, 4, 5, 6}, 1};
  EXPECT_EQ(v.slice(1, 2), CD(CD::Float16List{{3, 4}, 1}));
  EXPECT_EQ(v.take(std::vector<uint64_t>{2, 0}), CD(CD::Float16List{{5, 6, 1, 2}, 1}));
  CD f = CD::FixedList{{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, 1};
  EXPECT_EQ(f.slice(1, 3), CD(CD::FixedList{{2, 0, 0, 0, 3, 0, 0, 0}, 1}));
  // A slice keeps the codec and width of encoded vectors.
  CD q = CD::QuantizedList{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, VectorCodec::Int8};
  EXPECT_EQ(q.slice(1, 2), CD(CD::QuantizedList{{7, 8, 9, 10, 11, 12}, 2, VectorCodec::Int8}));

  // Bits 0 and 2 mark rows 0 and 2 for clearing. The mask covers 8 rows, and rows past its end,
  // such as 8 and 9 of the Int64 column below, are left alone.
  const std::vector<uint8_t> mask = {0b101};
  CD masked = strings({"a", "bb", "c", "dd"});
  masked.clear_masked_rows(mask);
  EXPECT_EQ(texts(masked), (std::vector<std::string>{"", "bb", "", "dd"}));
  CD ints = CD::Int64{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  ints.clear_masked_rows(mask);
  EXPECT_EQ(ints, CD(CD::Int64{{0, 2, 0, 4, 5, 6, 7, 8, 9, 10}}));
  CD bb = bools({true, true, true});
  bb.clear_masked_rows(mask);
  EXPECT_EQ(bits_of(bb), (std::vector<bool>{false, true, false}));
  CD dm = dict({"x"}, {1, 1});
  dm.clear_masked_rows(mask);
  // A dictionary column comes through unchanged, although the mask marks its first row.
  EXPECT_EQ(dm, dict({"x"}, {1, 1}));
}

TEST(ColumnData, StringDictionaries) {
  CD s = strings({"b", "a", "b", "", "a"});
  CD d = *s.build_string_dict();
  // Entries are in order of first appearance, and repeated strings share a code. The empty string
  // gets an entry of its own, code 3, and is not mixed up with code 0. Other kinds, like Binary,
  // give no dictionary.
  EXPECT_EQ(d, dict({"b", "a", ""}, {1, 2, 1, 3, 2}));
  EXPECT_EQ(std::move(d).string_dict_to_string(), s);
  EXPECT_EQ(*CD::new_empty(12).build_string_dict(), CD::new_empty(14));
  EXPECT_FALSE(CD::new_empty(13).build_string_dict().has_value());

  // str_at: unknown codes, out-of-order offsets and invalid UTF-8 give nothing.
  CD::StringDict raw{{1, 2, 3, 4, 0}, {0, 2, 1, 3}, {'o', 'k', 0xff}};
  CD bad = raw;
  EXPECT_EQ(bad.str_at(0), "ok");
  EXPECT_EQ(bad.str_at(1), std::nullopt);
  EXPECT_EQ(bad.str_at(2), std::nullopt);   // bytes 1..3 hold 0xff
  EXPECT_EQ(bad.str_at(3), "");             // the last offset to the end of the data
  EXPECT_EQ(bad.str_at(4), std::nullopt);
  EXPECT_EQ(bad.str_at(5), std::nullopt);
  // Conversion copies bytes where str_at gives nothing: row 2 keeps its invalid bytes and so still
  // reads as none, while rows with a backwards entry or code 0 become empty strings.
  EXPECT_EQ(texts(std::move(bad).string_dict_to_string()), (std::vector<std::string>{"ok", "", "<none>", "", ""}));
}

// ---- Plain layout ---------------------------------------------------------

TEST(PlainLayout, WritesTheDocumentedBytes) {
  std::vector<uint8_t> want = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
                               2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  // The layout is an 8-byte row count, one 4-byte offset more than there are rows, an 8-byte data
  // length and the data. An empty column therefore still takes 8 + 4 + 8 = 20 bytes, even if its
  // offsets vector has no leading 0.
  EXPECT_EQ(plain_bytes(strings({"ab", ""})), want);
  EXPECT_EQ(plain_bytes(CD::new_empty(12)).size(), 20u);
  EXPECT_EQ(plain_bytes(CD::String{}), plain_bytes(CD::new_empty(12)));
  EXPECT_EQ(plain_bytes(bools(std::vector<bool>(9))).size(), 10u);
  // Vectors write whole rows only; dim 0 writes no rows whatever data holds.
  EXPECT_EQ(plain_bytes(CD::FixedList{{1, 2, 3}, 0}), (std::vector<uint8_t>(12, 0)));
  // Dimension 2 makes a row of 8 bytes, so 10 bytes hold one whole row and the last 2 are not
  // written.
  EXPECT_EQ(plain_bytes(CD::FixedList{std::vector<uint8_t>(10, 7), 2}).size(), 12u + 8u);

  auto empty = CD::from_bytes_typed(plain_bytes(CD::new_empty(12)), 12);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->column, CD::new_empty(12));
  EXPECT_EQ(empty->consumed, 20u);

  // Code 21 (int8 vectors) of dim 4: 8 bytes per row.
  std::vector<uint8_t> q = {2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
  q.resize(12 + 16, 9);
  auto read = CD::from_bytes_typed(q, 21);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->consumed, 28u);
  EXPECT_EQ(read->column.len(), 2u);
  EXPECT_EQ(*skip_bytes_typed(q, 21), 28u);
}

TEST(PlainLayout, UntypedColumnsReadAsZeros) {
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  auto read = CD::from_bytes_typed(bytes, 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->column, CD(CD::Int64{{0, 0, 0}}));
  // The zeros come from the count alone, and all 12 bytes count as consumed. The length-only
  // reader differs: it expects 8 + 3 * 8 = 32 bytes and fails.
  EXPECT_EQ(read->consumed, 12u);
  auto skip = skip_bytes_typed(bytes, 0);
  ASSERT_FALSE(skip.ok());
  EXPECT_EQ(skip.error().message, "skip_bytes_typed: would skip past EOF (32 > 12)");
  // A count far beyond the bytes present is damage, not a request for zeros.
  bytes[7] = 0x10;
  EXPECT_FALSE(CD::from_bytes_typed(bytes, 0).ok());
}

// Every proper prefix of a valid layout fails with the message of the first
// check it does not pass.
TEST(PlainLayout, TruncationMessages) {
  auto u64 = [](uint64_t v) { std::vector<uint8_t> b(8); std::memcpy(b.data(), &v, 8); return b; };
  // Each cut is a prefix length with the message it must give. For the strings "ab" and "c" the
  // offsets end at byte 20, the data length at 28 and the data at 31, so cuts at 19, 27 and 30
  // each fall one byte short of a different part.
  struct Case { StorageTypeCode code; CD column; std::vector<std::pair<size_t, std::string>> cuts; };
  const std::string eof = "ColumnData::from_bytes_typed: unexpected EOF reading u64";
  const Case cases[] = {
      {1, bools(std::vector<bool>(9, true)), {{7, eof}, {9, "Bool column data truncated"}}},
      {5, CD::Int64{{1, 2}}, {{0, eof}, {23, "Int64 column data truncated"}}},
      {11, CD::Float64{{1.5}}, {{15, "Float64 column data truncated"}}},
      {12, strings({"ab", "c"}), {{19, "String offsets truncated"}, {27, eof}, {30, "String data truncated"}}},
      {19, CD::Binary{{0, 1}, {'z'}}, {{15, "Binary offsets truncated"}, {24, "Binary data truncated"}}},
      {14, dict({"ab"}, {1, 1}), {{15, eof}, {23, "StringDict indices truncated"}, {30, "StringDict dict_offsets truncated"},
                                  {33, eof}, {41, "StringDict dict_data truncated"}}},
      {17, CD::FixedList{std::vector<uint8_t>(8, 1), 2}, {{11, "FixedList: dim truncated"}, {19, "FixedList: data truncated"}}},
      {18, CD::Float16List{std::vector<uint8_t>(4, 1), 2}, {{10, "Float16List: dim truncated"}, {15, "Float16List: data truncated"}}},
  };
  for (const auto& c : cases) {
    auto bytes = plain_bytes(c.column);
    SCOPED_TRACE(int(c.code));
    auto whole = CD::from_bytes_typed(bytes, c.code);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->column, c.column);
    EXPECT_EQ(whole->consumed, bytes.size());
    EXPECT_EQ(*skip_bytes_typed(bytes, c.code), bytes.size());
    for (const auto& [cut, message] : c.cuts) {
      auto r = CD::from_bytes_typed(Bytes(bytes).first(cut), c.code);
      ASSERT_FALSE(r.ok()) << cut;
      EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, message)) << cut;
      EXPECT_FALSE(skip_bytes_typed(Bytes(bytes).first(cut), c.code).ok()) << cut;
    }
  }
  // Quantized widths: the width error passes through; a product past 64 bits overflows.
  auto q = u64(uint64_t{1} << 62);
  q.insert(q.end(), {3, 0, 0, 0});
  EXPECT_EQ(CD::from_bytes_typed(q, 22).error().message, "QuantizedList: data length overflow");
  EXPECT_EQ(skip_bytes_typed(q, 22).error().message, "skip QuantizedList: data length overflow");
  auto tq = u64(1);
  tq.insert(tq.end(), {0, 0, 0, 0});
  EXPECT_EQ(CD::from_bytes_typed(tq, 24).error(),
            Error(ErrorKind::InvalidInput, "TurboQuant dimension must be greater than zero"));
  // Offsets that run backwards or past the data are damage.
  auto s = plain_bytes(strings({"ab", "c"}));
  // Byte 12 is the low byte of the second offset. It goes from 2 to 5 while the next offset stays
  // 3, so the offsets run backwards.
  s[12] = 5;
  EXPECT_EQ(CD::from_bytes_typed(s, 12).error().message, "String offsets out of order");
  // Counts whose byte sizes wrap around are truncation, never a small read.
  auto huge = u64(uint64_t{1} << 62);
  // 2^62 items of 4 or 8 bytes come to 0 in 64 bits. The 40 bytes leave room for such a small
  // wrapped read to succeed, so only a check of the product or the count can refuse it.
  huge.resize(40);
  for (StorageTypeCode code : {1, 5, 11, 12, 13, 14})
    EXPECT_FALSE(CD::from_bytes_typed(huge, code).ok()) << int(code);
}

}  // namespace
}  // namespace zarn::storage
