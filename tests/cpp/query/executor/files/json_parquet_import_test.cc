// JSON document shapes and newline-delimited JSON, and the numeric row
// filter of Parquet reads.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>

#include "query/executor/files/json/json_import.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/executor/files/describe_batch.h"

namespace zarn::query::files {
namespace {

// Each expected string holds the name:type pairs in column order, then one group per row led by a
// bar. Columns come in order of first appearance: the first case meets b, then a, then c, so its
// second row, which lacks b, reads y,NULL,true.
TEST(JsonImport, DocumentShapes) {
  // A column's type is settled over all its values: 1 with 2.5 widens to double, a leading null
  // leaves the choice to the later "s", and a nested array is kept as its JSON text. A short data
  // row such as [2] is filled up with NULL.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"b": 1, "a": "x"}, {"a": "y", "c": true}])", "a:string b:int64 c:bool |x,1,NULL|y,NULL,true"},
      {R"([{"v": 1}, {"v": 2.5}])", "v:double |1|2.5"},
      {R"([{"v": null}, {"v": "s"}])", "v:string |NULL|s"},
      {R"([{"v": [1, 2]}])", "v:string |[1,2]"},
      {R"([])", ""},
      {R"({"columns": ["x", "y"], "data": [[1, "a"], [2]]})", "x:int64 y:string |1,a|2,NULL"},
      // Column objects pair cells by row number, whatever their order.
      {R"({"x": {"0": 1, "1": 2}, "y": {"1": "b"}})", "x:int64 y:string |1,NULL|2,b"},
      {R"({"x": {"1": 10, "0": 20}, "y": {"0": "a", "1": "b"}})", "x:int64 y:string |20,a|10,b"},
      {R"({"x": {"0": 1, "2": 3}, "y": {"1": "m"}})", "x:int64 y:string |1,NULL|NULL,m|3,NULL"},
      {R"({"1": {"a": 1}, "0": {"a": 2}})", "a:int64 |2|1"},
      {R"({"a": 1, "b": "x"})", "a:int64 b:string |1,x"},
      {"{\"a\": 1, \"b\": 2}\n{\"a\": 3, \"b\": 4}\n\n{\"a\": 5, \"b\": 6}\n", "a:int64 b:int64 |1,2|3,4|5,6"},
      {"  \n\t ", ""},
  };
  // The ASSERT has to precede describe, because *b may only be read when the parse succeeded.
  for (const auto& [text, expected] : cases) {
    auto b = parse_json_text(text, "t.json");
    ASSERT_TRUE(b.ok()) << text << ": " << b.error().message;
    EXPECT_EQ(describe(*b), expected) << text;
  }
  // The whole message is compared here, so rewording an error in the importer breaks these cases.
  // An object without members fails for want of columns, although the empty array above parses.
  const std::pair<std::string, std::string> failures[] = {
      {"[1, 2]", "Expected array of objects"},
      {"42", "Unsupported top-level JSON type"},
      {"[{}]", "JSON document has no columns"},
  };
  for (const auto& [text, message] : failures) {
    auto b = parse_json_text(text, "t.json");
    ASSERT_FALSE(b.ok()) << text;
    EXPECT_EQ(b.error().message, message);
  }
  // The text breaks off inside its second object, and the error has to carry the source name given
  // as the second argument.
  auto broken = parse_json_text("[{\"a\": 1},\n{\"a\": ", "broken.json");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("broken.json"), std::string::npos);
}

// Every operator over sliced arrays with NULLs and lengths off a byte edge
// answers as the one-value tests, NULL never passing; unsigned values
// against a negative literal all lie above it.
TEST(ParquetRowFilter, MasksEqualTheOneValueTests) {
  using Op = NumericRowFilter::Op;
  arrow::Int64Builder ib;
  arrow::DoubleBuilder db;
  arrow::UInt8Builder ub;
  // The three builders advance together, so source rows 3, 10, 17 and so on are NULL in each.
  // Integers run from -4 to 4 and doubles from -2 to 2 in halves, with NaN where i % 11 is 5. The
  // bytes wrap at 256, so row 7 holds 259 - 256 = 3 and meets the literal 3.
  for (int i = 0; i < 45; ++i) {
    if (i % 7 == 3) {
      ASSERT_TRUE(ib.AppendNull().ok() && db.AppendNull().ok() && ub.AppendNull().ok());
      continue;
    }
    ASSERT_TRUE(ib.Append(i % 9 - 4).ok());
    ASSERT_TRUE(db.Append(i % 11 == 5 ? std::nan("") : (i % 9 - 4) * 0.5).ok());
    ASSERT_TRUE(ub.Append(uint8_t(i * 37)).ok());
  }
  // Nonzero offsets make values and validity bits start inside their buffers, and 38, 33 and 41
  // leave 6, 1 and 1 rows after the last full group of eight. The integers begin on a NULL (source
  // row 3) and the doubles on a NaN (source row 5).
  const auto ints = ib.Finish().ValueOrDie()->Slice(3, 38);
  const auto dbls = db.Finish().ValueOrDie()->Slice(5, 33);
  const auto uints = ub.Finish().ValueOrDie()->Slice(1, 41);
  for (Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
    SCOPED_TRACE(int(op));
    for (int64_t lit : {-2, 0, 3, -1}) {
      const NumericRowFilter f{"x", op, double(lit), lit};
      auto m = evaluate_numeric_row_filter(*ints, f);
      ASSERT_TRUE(m.ok());
      const auto& a = static_cast<const arrow::Int64Array&>(*ints);
      // IsValid comes first since the value slot under a NULL means nothing; the mask must hold a
      // plain false there.
      for (int64_t i = 0; i < a.length(); ++i)
        EXPECT_EQ((*m)->Value(i), a.IsValid(i) && filter_passes_int(f, a.Value(i))) << lit << " " << i;
      auto d = evaluate_numeric_row_filter(*dbls, f);
      ASSERT_TRUE(d.ok());
      const auto& b = static_cast<const arrow::DoubleArray&>(*dbls);
      for (int64_t i = 0; i < b.length(); ++i)
        EXPECT_EQ((*d)->Value(i), b.IsValid(i) && filter_passes_double(f, b.Value(i))) << lit << " " << i;
      auto u = evaluate_numeric_row_filter(*uints, f);
      ASSERT_TRUE(u.ok());
      const auto& c = static_cast<const arrow::UInt8Array&>(*uints);
      for (int64_t i = 0; i < c.length(); ++i) {
        // The expected answer is set by hand for negative literals: read as a byte, -1 would
        // become 255 and end up above almost every value instead of below them all.
        const bool above = lit < 0;
        const bool want = above ? (op == Op::Gt || op == Op::Ge || op == Op::Ne)
                                : filter_passes_int(f, int64_t(c.Value(i)));
        EXPECT_EQ((*u)->Value(i), c.IsValid(i) && want) << lit << " " << i;
      }
    }
  }
}

TEST(ParquetRowFilter, IntegersCompareExactly) {
  using Op = NumericRowFilter::Op;
  arrow::Int64Builder ib;
  // 2^53 + 1 has no exact double; it rounds to 2^53, which is big - 1. Compared as doubles, Eq
  // would pass rows 0 and 1 and give 1100, so the expected 0100 holds only if the integer literal
  // is used.
  const int64_t big = (int64_t(1) << 53) + 1;
  ASSERT_TRUE(ib.AppendValues(std::vector<int64_t>{big - 1, big, big + 1}).ok());
  ASSERT_TRUE(ib.AppendNull().ok());
  auto ints = ib.Finish().ValueOrDie();
  // Writes the mask as one digit per row, so 0100 means that row 1 alone passes. The check is an
  // EXPECT because a fatal ASSERT returns void, which a lambda returning a string cannot do.
  auto mask = [](const arrow::Array& a, NumericRowFilter f) {
    auto m = evaluate_numeric_row_filter(a, f);
    EXPECT_TRUE(m.ok());
    std::string out;
    for (int64_t i = 0; i < (*m)->length(); ++i) out += (*m)->Value(i) ? '1' : '0';
    return out;
  };
  EXPECT_EQ(mask(*ints, {"x", Op::Eq, double(big), big}), "0100");
  EXPECT_EQ(mask(*ints, {"x", Op::Ne, double(big), big}), "1010");
  EXPECT_EQ(mask(*ints, {"x", Op::Ge, double(big), big}), "0110");
  // A fractional literal on integers is the WHERE's to judge.
  EXPECT_EQ(mask(*ints, {"x", Op::Eq, 2.5, std::nullopt}), "1111");

  // Equality has no tolerance: 1.0 + 1e-13 is a different double and fails Eq. NaN fails Eq and Gt
  // but passes Ne, unlike a NULL, which fails Ne as well in the integer masks above.
  arrow::DoubleBuilder db;
  ASSERT_TRUE(db.AppendValues(std::vector<double>{1.0, 1.0 + 1e-13, std::nan("")}).ok());
  auto dbl = db.Finish().ValueOrDie();
  EXPECT_EQ(mask(*dbl, {"x", Op::Eq, 1.0, 1}), "100");
  EXPECT_EQ(mask(*dbl, {"x", Op::Ne, 1.0, 1}), "011");
  EXPECT_EQ(mask(*dbl, {"x", Op::Gt, 0.0, 0}), "110");

  // A column that is not numeric is no error: the filter lets both rows through, as it does for
  // the fractional literal on integers.
  arrow::StringBuilder sb;
  ASSERT_TRUE(sb.AppendValues(std::vector<std::string>{"a", "b"}).ok());
  EXPECT_EQ(mask(*sb.Finish().ValueOrDie(), {"x", Op::Eq, 1.0, 1}), "11");
}

TEST(ParquetImport, MissingAndCorruptFilesFailCleanly) {
  auto missing = read_parquet_file("/nonexistent/x.parquet");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // The file opens with the PAR1 magic but lacks the footer and closing magic that Parquet needs,
  // so looking at the first bytes is not enough to reject it. The kind must be InvalidData, apart
  // from NotFound for an absent path, and the message must name the file.
  const std::string path = ::testing::TempDir() + "/not_parquet.parquet";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("PAR1 this is not a parquet file", f);
  std::fclose(f);
  auto corrupt = read_parquet_file(path);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(corrupt.error().message.find(path), std::string::npos);
}

}  // namespace
}  // namespace zarn::query::files
