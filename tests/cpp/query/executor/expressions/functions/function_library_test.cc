/*
 * Runs the scalar function library through tables of SQL expressions paired with the exact text of
 * their result. The fixture keeps one three-row batch in plain and dictionary-encoded form, and
 * its eval helper fails the test when the two disagree. The tables cover conditionals, numbers,
 * text and regular expressions, including result types, null handling and error messages.
 * Functions that the parser treats as keywords are called through hand-built expression nodes. The
 * last test changes the text size limit and has to put it back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "../expression_test_util.h"
#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {
namespace {

using testing::eval_text;
using testing::parse_expr;

class FunctionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nulls sit in different rows, so that two-column calls such as LEAST(i, f) meet a null on
    // either side. The texts hold characters of more than one byte, which separates character
    // counts from byte counts. The first value of m is the smallest Int64, whose negation does not
    // fit.
    std::tie(plain, dict) = testing::plain_and_dictionary({
        {"i", testing::int64s({1, -7, std::nullopt})},
        {"f", testing::float64s({2.5, std::nullopt, -0.5})},
        {"s", testing::texts({"héllo", std::nullopt, " Straße "})},
        {"m", testing::int64s({std::numeric_limits<int64_t>::min(), 10, 3})},
    });
  }
  std::string eval(const std::string& sql) {
    auto e = parse_expr(sql);
    std::string a = eval_text(*plain, e), b = eval_text(*dict, e);
    EXPECT_EQ(a, b) << "plain and dictionary-encoded answers differ for " << sql;
    return a;
  }
  std::shared_ptr<arrow::RecordBatch> plain, dict;
};

struct Case {
  const char* sql;
  const char* want;
};

// A null condition takes the else branch, as in row 3 of i > 0, and so does an integer condition
// such as IF(1, ...). COALESCE and IF widen integers to double when the types are mixed, whereas
// IFNULL rejects the mix. GREATEST and LEAST skip nulls: LEAST(i, f) in row 2 has just -7 to
// choose from.
TEST_F(FunctionTable, ConditionalAndNull) {
  // GROUP_CONCAT used as a scalar joins the non-null texts of the whole batch and repeats the
  // result on every row. Its default separator is a bare comma: the blank after it in the expected
  // text is the leading blank of ' Straße ', which is also why LISTAGG with ' | ' shows two
  // blanks.
  const Case cases[] = {
      {"IF(i > 0, 'pos', 'neg')", "string ['pos', 'neg', 'neg']"},
      {"IF(i > 0, 1, 2.5)", "double [1, 2.5, 2.5]"},
      {"IF(1, 'a', 'b')", "string ['b', 'b', 'b']"},
      {"IF(i > 0, 'big', 0)", "string ['big', NULL, NULL]"},
      {"IFNULL(i, 0)", "int64 [1, -7, 0]"},
      {"nvl(s, 'none')", "string ['héllo', 'none', ' Straße ']"},
      {"ISNULL(NULL, 'x')", "string ['x', 'x', 'x']"},
      {"IFNULL(i, 0.5)", "error: IFNULL/NVL argument types must match"},
      {"NVL2(i, 1, 2)", "int64 [1, 1, 2]"},
      {"NVL2(i, 'x', 2)", "string ['x', 'x', NULL]"},
      {"NULLIF(i, 1)", "int64 [NULL, -7, NULL]"},
      {"NULLIF(5, NULL)", "int64 [5, 5, 5]"},
      {"NULLIF(5, 'x')", "error: NULLIF type mismatch"},
      {"COALESCE(NULL, 3, 'x')", "string ['3', '3', '3']"},
      {"COALESCE(i, 2.5)", "double [1, -7, 2.5]"},
      {"COALESCE(f, i)", "double [2.5, -7, -0.5]"},
      {"COALESCE(s, 'z')", "string ['héllo', 'z', ' Straße ']"},
      {"DECODE(i, 1, 'one', -7, 'minus seven', 'other')", "string ['one', 'minus seven', 'other']"},
      {"DECODE(i, 1, 10)", "string [NULL, NULL, NULL]"},
      {"DECODE(i, 1, 'one', nope)", "string ['one', NULL, NULL]"},
      {"GREATEST(1, 2.5, NULL)", "double [2.5, 2.5, 2.5]"},
      {"LEAST(i, f)", "double [1, -7, -0.5]"},
      {"GREATEST(NULL, 'a')", "double [NULL, NULL, NULL]"},
      {"GROUP_CONCAT(s)", "string ['héllo, Straße ', 'héllo, Straße ', 'héllo, Straße ']"},
      {"LISTAGG(s, ' | ')", "string ['héllo |  Straße ', 'héllo |  Straße ', 'héllo |  Straße ']"},
      {"GROUP_CONCAT(i)", "error: GROUP_CONCAT requires string"},
      {"IFNULL(i)", "error: IFNULL requires exactly 2 arguments"},
      {"COALESCE()", "error: COALESCE requires at least one argument"},
      {"foo(1)", "error: Unsupported function: foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

// Integer overflow is an error, not a wrapped value: ABS, negation and division by -1 all turn
// -2^63 into 2^63, one above the Int64 maximum. MOD(m, -1) must still give 0, although the plain
// C++ remainder is undefined for that pair. MOD takes the sign of the dividend, so MOD(i, 3) is -1
// for -7 and MOD(7, -3) is 1.
TEST_F(FunctionTable, Numeric) {
  // ROUND moves halves away from zero (2.5 to 3, -0.5 to -1), and negative digits round to tens
  // and hundreds for doubles but leave an integer such as 15 alone. SQRT of an integer stays an
  // integer and drops the fraction, so 17 gives 4. LOG takes the base first.
  const Case cases[] = {
      {"ABS(i)", "int64 [1, 7, NULL]"},
      {"ABS(m)", "error: ABS: integer overflow"},
      {"ABS(i * 10)", "int64 [10, 70, NULL]"},
      {"ABS(f)", "double [2.5, NULL, 0.5]"},
      {"ABS(s)", "error: ABS requires numeric argument"},
      {"SQRT(17)", "int64 [4, 4, 4]"},
      {"SQRT(i)", "int64 [1, NULL, NULL]"},
      {"FLOOR(f)", "double [2, NULL, -1]"},
      {"ceiling(f)", "double [3, NULL, -0]"},
      {"CEILING(7)", "int64 [7, 7, 7]"},
      {"floor('a')", "error: FLOOR requires numeric argument"},
      {"ceiling()", "error: CEILING requires 1 argument"},
      {"ROUND(f)", "double [3, NULL, -1]"},
      {"ROUND(0.125, 2)", "double [0.13, 0.13, 0.13]"},
      {"ROUND(1234.5, -2)", "double [1200, 1200, 1200]"},
      {"ROUND(15, -1)", "int64 [15, 15, 15]"},
      {"TRUNC(1.99)", "double [1, 1, 1]"},
      {"TRUNC(3.789, 1)", "double [3.7, 3.7, 3.7]"},
      {"SIGN(i)", "int64 [1, -1, NULL]"},
      {"SIGN(s)", "int64 [NULL, NULL, NULL]"},
      {"LN(0)", "double [NaN, NaN, NaN]"},
      {"LOG(10, 100)", "double [2, 2, 2]"},
      {"LOG(-2, 8)", "double [NULL, NULL, NULL]"},
      {"LOG2(8)", "double [3, 3, 3]"},
      {"POWER(2, 10)", "double [1024, 1024, 1024]"},
      {"POW(2, NULL)", "double [NULL, NULL, NULL]"},
      {"POWER('a', 2)", "double [NULL, NULL, NULL]"},
      {"MOD(m, -1)", "int64 [0, 0, 0]"},
      {"MOD(i, 3)", "int64 [1, -1, NULL]"},
      {"MOD(7, -3)", "int64 [1, 1, 1]"},
      {"MOD(10, 0)", "int64 [NULL, NULL, NULL]"},
      {"MOD(10.5, 3)", "error: MOD requires integer arguments"},
      {"PI()", "double [3.141592653589793, 3.141592653589793, 3.141592653589793]"},
      {"E(5)", "double [2.718281828459045, 2.718281828459045, 2.718281828459045]"},
      {"m / -1", "error: overflow"},
      {"-m", "error: overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
  // The values are random, so only their range and variety can be checked.
  auto rand = evaluate_expr(*plain, parse_expr("RAND()"));
  ASSERT_TRUE(rand.ok());
  const auto& r = static_cast<const arrow::DoubleArray&>(**rand);
  EXPECT_EQ(r.null_count(), 0);
  for (int64_t i = 0; i < r.length(); ++i) EXPECT_TRUE(r.Value(i) >= 0 && r.Value(i) <= 1);
  // Different neighbours show that RAND draws anew for each row, unlike a constant expression.
  EXPECT_NE(r.Value(0), r.Value(1));
}

// LENGTH, SUBSTR, LEFT, RIGHT and INSTR count characters, but LOCATE counts bytes: 'b' in 'éb' is
// at 2 for INSTR and at 3 for LOCATE, as é takes two bytes in UTF-8. SUBSTR treats a start below 1
// as 1, so -2 returns all of 'hello'. LPAD also shortens: 'abcdef' to length 3 is 'abc'. Case
// mapping follows Unicode, which can lengthen a text (ß becomes SS).
TEST_F(FunctionTable, Text) {
  // CHAR keeps the low 32 bits of its argument, so 4294967361, which is 2^32 + 65, gives 'A'.
  // CHR(55296) is a surrogate code point, not a character, and gives NULL. CONCAT skips nulls
  // rather than becoming null, hence 'n=-7' in row 2. CONCAT_WS spreads an array from SPLIT into
  // separate items. REPLACE scans left to right without overlap: 'aaa' with 'aa' to 'b' is 'ba'.
  const Case cases[] = {
      {"LENGTH(s)", "int64 [5, NULL, 8]"},
      {"LEN(42)", "error: LENGTH requires string argument"},
      {"UPPER(s)", "string ['HÉLLO', NULL, ' STRASSE ']"},
      {"LOWER('ΣΑΣ')", "string ['σας', 'σας', 'σας']"},
      {"UPPER(NULL)", "string [NULL, NULL, NULL]"},
      {"UCASE(5)", "error: UCASE requires string argument"},
      {"INITCAP('hello wORLD-foo o''neil 2ND')", "string ['Hello World-Foo O'Neil 2nd', 'Hello World-Foo O'Neil 2nd', "
                                                 "'Hello World-Foo O'Neil 2nd']"},
      {"TRIM(s)", "string ['héllo', NULL, 'Straße']"},
      {"LTRIM(s)", "string ['héllo', NULL, 'Straße ']"},
      {"RTRIM(s)", "string ['héllo', NULL, ' Straße']"},
      {"TRIM(NULL)", "error: TRIM requires string argument"},
      {"TRIM('a', 'b')", "error: TRIM requires exactly 1 argument"},
      {"REVERSE('abç')", "string ['çba', 'çba', 'çba']"},
      {"ASCII('é')", "int64 [233, 233, 233]"},
      {"ASCII('')", "int64 [0, 0, 0]"},
      {"CHR(65)", "string ['A', 'A', 'A']"},
      {"CHAR(4294967361)", "string ['A', 'A', 'A']"},
      {"CHR(55296)", "string [NULL, NULL, NULL]"},
      {"CHR('a')", "error: CHR requires int argument"},
      {"SPACE(2)", "string ['  ', '  ', '  ']"},
      {"SPACE(-3)", "string ['', '', '']"},
      {"REPEAT('ab', 3)", "string ['ababab', 'ababab', 'ababab']"},
      {"REPEAT('ab', -1)", "string ['', '', '']"},
      {"REPEAT(5, 2)", "error: REPEAT type error"},
      {"MD5('abc')", "string ['900150983cd24fb0d6963f7d28e17f72', '900150983cd24fb0d6963f7d28e17f72', "
                     "'900150983cd24fb0d6963f7d28e17f72']"},
      {"MD5(123) = MD5('123')", "bool [true, true, true]"},
      {"SUBSTR(s, 2, 3)", "string ['éll', NULL, 'Str']"},
      {"SUBSTR('hello', -2)", "string ['hello', 'hello', 'hello']"},
      {"SUBSTR('hello', 9)", "string ['', '', '']"},
      {"SUBSTR('hello', 2, 'x')", "string ['ello', 'ello', 'ello']"},
      {"SUBSTR(s, i, 2)", "string ['hé', NULL, NULL]"},
      {"SUBSTR(s, 1, 0)", "string ['', NULL, '']"},
      {"SUBSTR(s, 1, -1)", "string ['', NULL, '']"},
      {"SUBSTR(s, 6)", "string ['', NULL, 'ße ']"},
      {"SUBSTR(5, 1)", "error: SUBSTR type mismatch"},
      {"MID(5, 1)", "error: SUBSTR requires string and integer arguments"},
      {"INSTR('éb', 'b')", "int64 [2, 2, 2]"},
      {"INSTR('abc', '')", "int64 [1, 1, 1]"},
      {"LOCATE('b', 'éb')", "int64 [3, 3, 3]"},
      {"LOCATE('l', 'hello', 4)", "int64 [4, 4, 4]"},
      {"LOCATE('', '')", "int64 [0, 0, 0]"},
      {"LPAD('abc', 6, 'xy')", "string ['xyxabc', 'xyxabc', 'xyxabc']"},
      {"RPAD('abc', 6, 'xy')", "string ['abcxyx', 'abcxyx', 'abcxyx']"},
      {"LPAD('abcdef', 3, 'x')", "string ['abc', 'abc', 'abc']"},
      {"LPAD('abc', 5, '')", "string ['abc', 'abc', 'abc']"},
      {"LPAD('abc', 5, NULL)", "error: LPAD type error"},
      {"REPLACE('aaa', 'aa', 'b')", "string ['ba', 'ba', 'ba']"},
      {"REPLACE('abc', '', '-')", "string ['-a-b-c-', '-a-b-c-', '-a-b-c-']"},
      {"REPLACE(s, 'l', 'L')", "string ['héLLo', NULL, ' Straße ']"},
      {"CONCAT('n=', i, s)", "string ['n=1héllo', 'n=-7', 'n= Straße ']"},
      {"CONCAT('x', 1.5)", "string ['x', 'x', 'x']"},
      {"CONCAT_WS('-', 'a', NULL, 'b')", "string ['a-b', 'a-b', 'a-b']"},
      {"CONCAT_WS('-', SPLIT('x,y', ','), 'z')", "string ['x-y-z', 'x-y-z', 'x-y-z']"},
      {"CONCAT_WS('-', 'a', nope)", "string ['a', 'a', 'a']"},
      {"SPLIT('a,b', ',')[1]", "string ['b', 'b', 'b']"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
  // Names the parser reads as keywords, called directly.
  struct Call { const char* name; std::vector<const char*> args; const char* want; };
  // A negative count gives an empty text and a count beyond the length gives the whole text. In
  // row 3 the outer blanks count as characters, so LEFT with 2 returns ' S'.
  const Call calls[] = {
      {"LEFT", {"s", "2"}, "string ['hé', NULL, ' S']"},
      {"LEFT", {"s", "-1"}, "string ['', NULL, '']"},
      {"RIGHT", {"'hi'", "5"}, "string ['hi', 'hi', 'hi']"},
      {"RIGHT", {"s", "3"}, "string ['llo', NULL, 'ße ']"},
      {"RIGHT", {"1", "3"}, "error: RIGHT type error"},
      {"TRUNCATE", {"'a'"}, "error: TRUNCATE requires numeric"},
      {"TRUNCATE", {"-3.789"}, "double [-3, -3, -3]"},
  };
  for (const auto& c : calls) {
    std::vector<sql::SqlExpr> args;
    for (const char* a : c.args) args.push_back(parse_expr(a));
    // Building the node directly hands the name to the evaluator without going through the parser;
    // only the arguments are parsed.
    sql::SqlExpr e(sql::SqlExpr::Function{c.name, args});
    EXPECT_EQ(eval_text(*plain, e), c.want) << c.name;
    EXPECT_EQ(eval_text(*dict, e), c.want) << c.name;
  }
}

// Patterns match anywhere unless anchored. A pattern that does not compile gives NULL in
// REGEXP_LIKE but leaves the subject unchanged in REGEXP_REPLACE. Back-references such as (a)\1
// count as not compiling. The doubled backslashes are C++ escapes, so the SQL text holds one.
TEST_F(FunctionTable, RegularExpressions) {
  // In a replacement, $$ is a literal dollar sign and a group that does not exist expands to
  // nothing. $9x reads 9x as one group name, so the x vanishes too and just a dollar sign and a
  // backslash remain. REGEXP_EXTRACT returns the whole match by default, and NULL for a group that
  // is out of range or took no part in the match, like (x)? on 'abc'.
  const Case cases[] = {
      {"REGEXP_LIKE('abc', 'b')", "bool [true, true, true]"},
      {"REGEXP_LIKE('abc', '^b')", "bool [false, false, false]"},
      {"REGEXP_LIKE('ABC', '(?i)abc')", "bool [true, true, true]"},
      {"REGEXP_LIKE('abc', '(')", "bool [NULL, NULL, NULL]"},
      {"REGEXP_LIKE('aa', '(a)\\1')", "bool [NULL, NULL, NULL]"},
      {"REGEXP_LIKE(s, 'l+')", "bool [true, NULL, false]"},
      {"REGEXP_LIKE(s, s)", "bool [true, NULL, true]"},
      {"REGEXP_LIKE(5, 'a')", "error: REGEXP_LIKE requires string arguments"},
      {"REGEXP_LIKE('a')", "error: REGEXP_LIKE requires 2 arguments"},
      {"REGEXP_REPLACE('a1b22', '[0-9]+', '#')", "string ['a#b#', 'a#b#', 'a#b#']"},
      {"REGEXP_REPLACE('john smith', '(\\w+) (\\w+)', '$2, $1')", "string ['smith, john', 'smith, john', 'smith, john']"},
      {"REGEXP_REPLACE('a', 'a', '$$\\${1}$9x')", "string ['$\\', '$\\', '$\\']"},
      {"REGEXP_REPLACE('abc', '(', 'x')", "string ['abc', 'abc', 'abc']"},
      {"REGEXP_REPLACE(s, 'l', NULL)", "error: REGEXP_REPLACE type error"},
      {"REGEXP_EXTRACT('key=val', '(\\w+)=(\\w+)')", "string ['key=val', 'key=val', 'key=val']"},
      {"REGEXP_EXTRACT('key=val', '(\\w+)=(\\w+)', 2)", "string ['val', 'val', 'val']"},
      {"REGEXP_EXTRACT('key=val', '(\\w+)=(\\w+)', 3)", "string [NULL, NULL, NULL]"},
      {"REGEXP_EXTRACT('abc', '(x)?b', 1)", "string [NULL, NULL, NULL]"},
      {"REGEXP_EXTRACT('abc', 'b', 'z')", "string ['b', 'b', 'b']"},
      {"REGEXP_EXTRACT(s, '[a-z]+')", "string ['h', NULL, 'tra']"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

// Results beyond the per-value limit are refused with an error instead of
// exhausting memory.
TEST_F(FunctionTable, HugeTextResultsAreRefused) {
  // With the largest Int64 as count, the byte size of REPEAT('ab', ...) exceeds 64-bit signed
  // range, so the size check has to hold without wrapping. The RPAD case asks for 300000000
  // characters, already more than 268435456 even at one byte each.
  for (const char* sql : {"REPEAT('ab', 9223372036854775807)", "SPACE(9223372036854775807)",
                          "LPAD('a', 9223372036854775807, 'xy')", "RPAD('a', 300000000, 'é')"}) {
    std::string got = eval(sql);
    // Only the common tail of the message is compared, since the front names the function and the
    // size.
    EXPECT_TRUE(got.find("exceeds the limit of 268435456 bytes") != std::string::npos) << sql << ": " << got;
  }
  // A limit of 4 shows that the bound is inclusive: three copies need 6 bytes and are refused, two
  // need exactly 4 and pass.
  set_max_text_value_bytes(4);
  EXPECT_EQ(eval("REPEAT('ab', 3)"), "error: REPEAT result of 6 bytes exceeds the limit of 4 bytes");
  EXPECT_EQ(eval("REPEAT('ab', 2)"), "string ['abab', 'abab', 'abab']");
  // The setting outlasts this test, so the 256 MiB default must be restored or later tests would
  // fail on ordinary texts. The checks above are EXPECTs, which do not return early and so cannot
  // skip this line.
  set_max_text_value_bytes(size_t(256) << 20);
}

}  // namespace
}  // namespace zarn::query
