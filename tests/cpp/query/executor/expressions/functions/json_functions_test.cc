/*
 * Checks the JSON functions in three groups: reading values by path, changing documents, and
 * building JSON from cells. Multi-row cases go through eval, which compares plain and
 * dictionary-encoded input, while constant expressions go through one, which returns the bare
 * value of the first row. A last test calls the scanner that finds the end of a JSON value
 * directly, on truncated and out-of-range input.
 */
#include <gtest/gtest.h>

#include "../expression_test_util.h"
#include "query/executor/expressions/functions/json_functions.h"

namespace zarn::query {
namespace {

class JsonFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second key holds quotes and a comma that would add a member if written unescaped, and
    // the third holds control characters, which JSON forbids in raw form inside strings.
    std::tie(plain, dict) = testing::plain_and_dictionary({
        {"doc", testing::texts({R"({"a": {"b": [10, 20, "x"]}, "q": "say \"hi\""})", "[5,6]", std::nullopt})},
        {"k", testing::texts({"plain", "a\",\"b\":\"injected", "ctl\n\x01"})},
    });
  }
  std::string eval(const std::string& sql) {
    auto e = testing::parse_expr(sql);
    std::string a = testing::eval_text(*plain, e), b = testing::eval_text(*dict, e);
    EXPECT_EQ(a, b) << sql;
    return a;
  }
  // The value of one expression with a constant answer.
  std::string one(const std::string& sql) {
    auto r = evaluate_expr(*plain, testing::parse_expr(sql));
    if (!r.ok()) return "error: " + r.error().message;
    // A text result may be dictionary-encoded, and the casts below need a plain array. Anything
    // that is not Int64 is read as text, so this helper suits only expressions with those two
    // result types.
    auto v = decode_dictionary(*r);
    const auto& a = **v;
    if (a.IsNull(0)) return "NULL";
    if (a.type_id() == arrow::Type::INT64) return std::to_string(static_cast<const arrow::Int64Array&>(a).Value(0));
    return std::string(static_cast<const arrow::StringArray&>(a).GetView(0));
  }
  std::shared_ptr<arrow::RecordBatch> plain, dict;
};

TEST_F(JsonFunctions, ReadersAndShapes) {
  struct Case { const char* sql; const char* want; };
  const Case cases[] = {
      {R"(GET_JSON_OBJECT('{"a":{"b":"x"}}', '$.a.b'))", "x"},
      {R"(GET_JSON_OBJECT('{"a":{"b":"x"}}', '$.a'))", R"({"b":"x"})"},
      {R"(GET_JSON_OBJECT('{"b":1,"a":[1,2]}', '$.'))", R"({"a":[1,2],"b":1})"},
      {R"(GET_JSON_OBJECT('{"a":[1,2]}', '$.a.0'))", "NULL"},
      {R"(GET_JSON_OBJECT('{"a":null}', '$.a'))", "NULL"},
      {R"(GET_JSON_OBJECT('not json', '$.a'))", "NULL"},
      {R"(JSON_EXTRACT('{"a": {"b": [10, 20, "x"]}}', '$.a.b[1]'))", "20"},
      {R"(JSON_EXTRACT('{"a": {"b": [10, 20, "x"]}}', '$.a.b[2]'))", "x"},
      {R"(JSON_EXTRACT('{"a": {"b": [10, 20, "x"]}}', '$.a.b[3]'))", "NULL"},
      {R"(JSON_EXTRACT('{"a": {"b": [10, 20, "x"]}}', '$.a'))", R"({"b": [10, 20, "x"]})"},
      {R"(JSON_VALUE(' {"a":1} ', '$'))", R"({"a":1})"},
      {R"(JSON_EXTRACT('[5,6]', '$[1]'))", "6"},
      {R"(JSON_EXTRACT('{"a\u0062": 7}', '$.ab'))", "7"},
      {R"(JSON_EXTRACT('{"q\"": 8}', '$.q"'))", "8"},
      {R"(JSON_EXTRACT('{"a": "x\"y"}', '$.a'))", R"(x\"y)"},
      {R"(JSON_EXTRACT('{"a', '$.a'))", "NULL"},
      {R"(JSON_EXTRACT('{"a" 1', '$.a'))", "NULL"},
      {R"(JSON_EXTRACT('{"a":', '$.a.b'))", "NULL"},
      {R"(JSON_EXTRACT('{"a\', '$.a'))", "NULL"},
      {"JSON_ARRAY_LENGTH('[1, [2, 3], {\"a\": [4]}]')", "3"},
      {"JSON_ARRAY_LENGTH('[]')", "0"},
      {"JSON_ARRAY_LENGTH('[1,')", "1"},
      {R"(JSON_ARRAY_LENGTH('{"a":[1,2,3]}', '$.a'))", "3"},
      {"JSON_TYPE('1.5')", "REAL"},
      {"JSON_TYPE('1e5')", "INTEGER"},
      {"JSON_TYPE(' \"s\" ')", "STRING"},
      {"JSON_TYPE('hello')", "NULL"},
      {"JSON_TYPE(NULL)", "NULL"},
      {"JSON_VALID('{')", "0"},
      {"JSON_VALID('{}')", "1"},
      {"JSON_VALID('-2.5')", "1"},
      {"JSON_VALID(NULL)", "0"},
      {"JSON_OBJECT('a')", "error: JSON_OBJECT requires even number of arguments (key-value pairs)"},
      {"JSON_EXTRACT('x')", "error: JSON_EXTRACT requires 2 arguments (json, path)"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.sql), c.want) << c.sql;
  EXPECT_EQ(eval("JSON_EXTRACT(doc, '$.a.b[1]')"), "string ['20', NULL, NULL]");
  EXPECT_EQ(eval("JSON_EXTRACT(doc, '$.q')"), "string ['say \\\"hi\\\"', NULL, NULL]");
}

TEST_F(JsonFunctions, Modifiers) {
  struct Case { const char* sql; const char* want; };
  // JSON_SET creates missing parents and fills skipped array slots with null: index 5 on a
  // two-element array adds three nulls first. JSON_INSERT leaves existing values alone, and
  // JSON_REPLACE ignores missing ones. A text value is stored as a string even when it looks like
  // JSON. Index 100000000 is refused because that many nulls at about 5 bytes each would take some
  // 500 MB, above the limit.
  const Case cases[] = {
      {R"(JSON_SET('{"a":1}', '$.b.c', 2))", R"({"a":1,"b":{"c":2}})"},
      {R"(JSON_SET('{"a":1}', '$.l[2]', 'x'))", R"({"a":1,"l":[null,null,"x"]})"},
      {R"(JSON_SET('{"a":1}', '$.a', '{"b":1}'))", R"({"a":"{\"b\":1}"})"},
      {R"(JSON_INSERT('{"a":1}', '$.a', 5))", R"({"a":1})"},
      {R"(JSON_REPLACE('{"a": 1}', '$.b', 5))", R"({"a": 1})"},
      {R"(JSON_REMOVE('{"a":[1,2,3]}', '$.a[0]'))", R"({"a":[2,3]})"},
      {R"(JSON_SET('{"z":1, "a":2}', '$', 3))", R"({"a":2,"z":1})"},
      {"JSON_INSERT('[1,2]', '$[5]', 9)", "[1,2,null,null,null,9]"},
      {"JSON_INSERT('[1,2]', '$[0]', 9)", "[1,2]"},
      {R"(JSON_SET('{"a":1}', '$.', 1))", "NULL"},
      {R"(JSON_SET('{"a":1', '$.a', 1))", "NULL"},
      {"JSON_SET('[]', '$[9223372036854775807]', 1)", "error: JSON_SET result exceeds the limit of 268435456 bytes"},
      {"JSON_INSERT('[]', '$[100000000]', 1)", "error: JSON_INSERT result exceeds the limit of 268435456 bytes"},
      {"JSON_SET('{}', '$.a', 1, 2)", "error: JSON_SET requires 3 arguments (json, path, value)"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.sql), c.want) << c.sql;
  // A parser that recursed once per bracket could exhaust the stack on 100000 levels, so such
  // nesting must end in NULL.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(one("JSON_SET('" + deep + "', '$[0]', 1)"), "NULL");
  EXPECT_EQ(one("GET_JSON_OBJECT('" + deep + "', '$.a')"), "NULL");
}

// Writers escape keys and texts: no cell can add members or break the text.
TEST_F(JsonFunctions, WritersEscapeKeysAndValues) {
  EXPECT_EQ(one("JSON_ARRAY(1, NULL, 2.0, TRUE, 'a\"b')"), R"([1,null,2,true,"a\"b"])");
  EXPECT_EQ(one("JSON_OBJECT('k', 1, 'n', NULL)"), R"({"k":1,"n":null})");
  EXPECT_EQ(one("JSON_OBJECT()"), "{}");
  EXPECT_EQ(eval("JSON_OBJECT(k, k)"),
            "string ['{\"plain\":\"plain\"}', "
            "'{\"a\\\",\\\"b\\\":\\\"injected\":\"a\\\",\\\"b\\\":\\\"injected\"}', "
            "'{\"ctl\\n\\u0001\":\"ctl\\n\\u0001\"}']");
  // Reading the output back with a parser confirms what the literals above show: each row is valid
  // JSON with exactly one member, whatever its key contains.
  for (int64_t r = 0; r < 3; ++r) {
    auto obj = evaluate_expr(*plain, testing::parse_expr("JSON_OBJECT(k, 1)"));
    ASSERT_TRUE(obj.ok());
    auto parsed = data::JsonDoc::parse(std::string(static_cast<const arrow::StringArray&>(**obj).GetView(r)),
                                       nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << r;
    EXPECT_EQ(parsed.size(), 1u) << r;
  }
}

TEST(JsonScanner, ValueEndNeverPassesTheText) {
  EXPECT_EQ(json_value_end("\"ab", 0), 3u);
  EXPECT_EQ(json_value_end("\"a\\", 0), 3u);
  EXPECT_EQ(json_value_end("[1,[2]", 0), 6u);
  EXPECT_EQ(json_value_end("{\"}\":1}", 0), 7u);
  EXPECT_EQ(json_value_end("12 ", 0), 2u);
  EXPECT_EQ(json_value_end("x", 5), 5u);
}

}  // namespace
}  // namespace zarn::query
