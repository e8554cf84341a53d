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

TEST(JsonImport, DocumentShapes) {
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
  for (const auto& [text, expected] : cases) {
    auto b = parse_json_text(text, "t.json");
    ASSERT_TRUE(b.ok()) << text << ": " << b.error().message;
    EXPECT_EQ(describe(*b), expected) << text;
  }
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
  auto broken = parse_json_text("[{\"a\": 1},\n{\"a\": ", "broken.json");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("broken.json"), std::string::npos);
}

TEST(ParquetRowFilter, IntegersCompareExactly) {
  using Op = NumericRowFilter::Op;
  arrow::Int64Builder ib;
  const int64_t big = (int64_t(1) << 53) + 1;
  ASSERT_TRUE(ib.AppendValues(std::vector<int64_t>{big - 1, big, big + 1}).ok());
  ASSERT_TRUE(ib.AppendNull().ok());
  auto ints = ib.Finish().ValueOrDie();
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

  arrow::DoubleBuilder db;
  ASSERT_TRUE(db.AppendValues(std::vector<double>{1.0, 1.0 + 1e-13, std::nan("")}).ok());
  auto dbl = db.Finish().ValueOrDie();
  EXPECT_EQ(mask(*dbl, {"x", Op::Eq, 1.0, 1}), "100");
  EXPECT_EQ(mask(*dbl, {"x", Op::Ne, 1.0, 1}), "011");
  EXPECT_EQ(mask(*dbl, {"x", Op::Gt, 0.0, 0}), "110");

  arrow::StringBuilder sb;
  ASSERT_TRUE(sb.AppendValues(std::vector<std::string>{"a", "b"}).ok());
  EXPECT_EQ(mask(*sb.Finish().ValueOrDie(), {"x", Op::Eq, 1.0, 1}), "11");
}

TEST(ParquetImport, MissingAndCorruptFilesFailCleanly) {
  auto missing = read_parquet_file("/nonexistent/x.parquet");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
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
