/*
 * Evaluates SQL array and vector functions over a small batch and compares the printed type and
 * values, or the error text, with a literal. The fixture holds the same four rows twice, plain and
 * dictionary-encoded, and its eval helper demands one answer from both. Arrays travel as a single
 * text with NUL bytes between the elements, while vectors arrive as packed float bytes, fixed-size
 * lists or bracketed text. An expected string that is not an error lists one result per row, in
 * row order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../expression_test_util.h"
#include "common/memory.h"

namespace zarn::query {
namespace {

// Stores each vector as its raw 4-byte floats in host byte order, with no header, so two floats
// become an 8-byte cell and the dimension follows from the cell size. A nullopt becomes a null
// cell, which differs from an empty vector (a zero-byte cell).
std::shared_ptr<arrow::Array> packed(const std::vector<std::optional<std::vector<float>>>& rows) {
  arrow::BinaryBuilder b;
  for (const auto& r : rows) {
    if (!r) { (void)b.AppendNull(); continue; }
    std::string bytes(r->size() * 4, '\0');
    std::memcpy(bytes.data(), r->data(), bytes.size());
    (void)b.Append(bytes);
  }
  return b.Finish().ValueOrDie();
}

// Cuts the flat values into consecutive lists, so eight floats with size 2 give four rows. No row
// is null here, unlike in packed().
std::shared_ptr<arrow::Array> fixed_list(const std::vector<float>& flat, int size) {
  arrow::FloatBuilder fb;
  (void)fb.AppendValues(flat);
  return arrow::FixedSizeListArray::FromArrays(fb.Finish().ValueOrDie(), size).ValueOrDie();
}

class ArrayVectorFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The columns form one batch, so they need equal lengths. The array texts pass an explicit
    // length of 7 because a plain C string would end at the first NUL and leave just 'a'. Row 4 of
    // v has three dimensions where its other vectors have two.
    std::tie(plain, dict) = testing::plain_and_dictionary({
        {"arr", testing::texts({std::string("a\0b\0c\0d", 7), "", std::nullopt, std::string("b\0a\0B\0a", 7)})},
        {"v", packed({std::vector<float>{3, 4}, std::vector<float>{1, 0.5f}, std::nullopt, std::vector<float>{1, 0, 0}})},
        {"fl", fixed_list({3, 4, 1, 0.5f, 0, 0, 6, 8}, 2)},
        {"vt", testing::texts({"[3, 4]", "[1,x]", std::nullopt, " [0,0] "})},
        {"i", testing::int64s({1, 2, 3, 4})},
    });
  }
  std::string eval(const std::string& sql) {
    auto e = testing::parse_expr(sql);
    std::string a = testing::eval_text(*plain, e), b = testing::eval_text(*dict, e);
    // Failures come back as "error: ..." text, so this also requires both encodings to fail with
    // the same message.
    EXPECT_EQ(a, b) << sql;
    // Array texts are shown with | for their NUL separators.
    std::replace(a.begin(), a.end(), '\0', '|');
    return a;
  }
  std::shared_ptr<arrow::RecordBatch> plain, dict;
};

TEST_F(ArrayVectorFunctions, Arrays) {
  struct Case { const char* sql; const char* want; };
  // SLICE counts from 1: start 2 and length 2 on a, b, c, d gives b, c, and start -2 counts from
  // the end and gives c, d. Start 0 or a negative length yields an empty array, not NULL.
  // SORT_ARRAY orders by byte value, so 'B' comes before 'a'.
  const Case cases[] = {
      {"ARRAY('a', NULL, 'b')", "string ['a|b', 'a|b', 'a|b', 'a|b']"},
      {"ARRAY(1, 'x', 2.5)", "string ['x', 'x', 'x', 'x']"},
      {"ARRAY()", "string ['', '', '', '']"},
      {"SIZE(arr)", "int64 [4, 0, NULL, 4]"},
      {"SIZE(STR_TO_MAP('a:1,b:2'))", "int64 [1, 1, 1, 1]"},
      {"SIZE(i)", "error: SIZE requires an array or map value"},
      {"SLICE(arr, 2, 2)", "string ['b|c', '', NULL, 'a|B']"},
      {"SLICE(arr, -2, 5)", "string ['c|d', '', NULL, 'B|a']"},
      {"SLICE(arr, 0, 2)", "string ['', '', NULL, '']"},
      {"SLICE(arr, 1, -1)", "string ['', '', NULL, '']"},
      {"SLICE(arr, -10, 1)", "string ['a', '', NULL, 'b']"},
      {"SLICE(arr, 1, 'x')", "error: SLICE requires array, integer, integer"},
      {"SORT_ARRAY(arr)", "string ['a|b|c|d', '', NULL, 'B|a|a|b']"},
      {"STR_TO_MAP('x', ',', ':', ';')", "error: STR_TO_MAP requires 1-3 arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
  struct Index { const char* index; const char* want; };
  // Indexing counts from 0, unlike SLICE, so index 1 picks 'b' from a, b, c, d. An index past the
  // end or below zero gives NULL, while a NULL or text index acts like 0.
  const Index indexes[] = {{"1", "string ['b', NULL, NULL, 'a']"}, {"3", "string ['d', NULL, NULL, 'a']"},
                           {"4", "string [NULL, NULL, NULL, NULL]"}, {"-1", "string [NULL, NULL, NULL, NULL]"},
                           {"NULL", "string ['a', '', NULL, 'b']"}, {"'x'", "string ['a', '', NULL, 'b']"}};
  for (const auto& c : indexes) {
    // The index node is built by hand from two parsed operands, so these cases do not depend on
    // how the parser reads brackets.
    sql::SqlExpr e(sql::SqlExpr::ArrayIndex{testing::parse_expr("arr"), testing::parse_expr(c.index)});
    EXPECT_EQ(testing::eval_text(*plain, e), c.want) << c.index;
    EXPECT_EQ(testing::eval_text(*dict, e), c.want) << c.index;
  }
  sql::SqlExpr bad(sql::SqlExpr::ArrayIndex{testing::parse_expr("i"), testing::parse_expr("0")});
  EXPECT_EQ(testing::eval_text(*plain, bad), "error: Array index requires array expression");
}

// A dimension mismatch is a per-row NULL for packed vectors, as in row 4 of v against '[0,0]', but
// an error for a fixed-size list, whose dimension belongs to the column type. Likewise a malformed
// text cell such as '[1,x]' gives NULL in its row, while a malformed query literal fails the whole
// call.
TEST_F(ArrayVectorFunctions, Vectors) {
  struct Case { const char* sql; const char* want; };
  // When the second argument is a column, its first row serves as the query for every row:
  // L2_DISTANCE(v, vt) compares [1,0.5] with [3,4] and gives sqrt(4 + 12.25) = 4.0311. Distances
  // carry single precision, hence 1.1180340051651 where VECTOR_NORM has 1.118033988749895. A zero
  // vector has cosine similarity 0 and so distance 1, which avoids a division by zero.
  const Case cases[] = {
      {"VECTOR_DIM(v)", "int64 [2, 2, NULL, 3]"},
      {"ARRAY_LENGTH(fl)", "int64 [2, 2, 2, 2]"},
      {"VECTOR_DIM(vt)", "error: VECTOR_DIM requires a binary or fixed-size list vector column"},
      {"VECTOR_NORM(v)", "double [5, 1.118033988749895, NULL, 1]"},
      {"L2_NORM(fl)", "double [5, 1.118033988749895, 0, 10]"},
      {"VECTOR_TO_STRING(v)", "string ['[3,4]', '[1,0.5]', NULL, '[1,0,0]']"},
      {"L2_DISTANCE(v, '[0,0]')", "double [5, 1.1180340051651, NULL, NULL]"},
      {"L2_SQUARED_DISTANCE(fl, [0, 0])", "double [25, 1.25, 0, 100]"},
      {"L1_DISTANCE(v, '[0,0]')", "double [7, 1.5, NULL, NULL]"},
      {"LINF_DISTANCE(v, '[0,0]')", "double [4, 1, NULL, NULL]"},
      {"DOT_PRODUCT(vt, '[1,1]')", "double [7, NULL, NULL, 0]"},
      {"NEGATIVE_INNER_PRODUCT(vt, '[1,1]')", "double [-7, NULL, NULL, -0]"},
      {"COSINE_SIMILARITY(fl, '[0,0]')", "double [0, 0, 0, 0]"},
      {"COSINE_DISTANCE(fl, '[0,0]')", "double [1, 1, 1, 1]"},
      {"COSINE_DISTANCE(fl, '[3,4]')", "double [0, 0.10557276010513306, 1, 0]"},
      {"COSINE_DISTANCE(fl, '[-3,-4]')", "double [2, 1.8944272994995117, 1, 2]"},
      {"L2_DISTANCE(fl, '[1,2,3]')", "error: array_distance: FixedSizeList dim 2 != query dim 3"},
      {"L2_DISTANCE(v, 'abc')", "error: Vector literal must be a JSON array string like '[1.0,2.0]'"},
      {"L2_DISTANCE(v, '[1, x]')", "error: Invalid float in vector literal: x"},
      {"L2_DISTANCE(v)", "error: Vector distance function requires exactly 2 arguments, got 1"},
      {"L2_DISTANCE(i, '[1]')", "error: array_distance: first argument must be a Binary (vector), FixedSizeList, or String column"},
      {"L2_DISTANCE(v, i)", "error: Cannot extract query vector from argument"},
      {"L2_DISTANCE(v, vt)", "double [0, 4.031128883361816, NULL, NULL]"},
      {"COSINE(v, '[1]')", "error: Unsupported function: COSINE"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace zarn::query
