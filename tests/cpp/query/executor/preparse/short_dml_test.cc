// Short DELETE and UPDATE texts rebuilt without the parser: the rebuilt
// statement is the parser's own, and every other text is left to it.
#include <gtest/gtest.h>

#include "query/executor/preparse/short_dml.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

TEST(ShortDml, RebuildsWhatTheParserBuilds) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would give 9007199254740992 and the debug texts would differ. -9223372036854775808 is the
  // lowest int64, and its digits fit that type just together with the sign.
  const char* texts[] = {
      "DELETE FROM t WHERE a = 5",
      "delete from t where a >= -5;;;",
      "  DELETE FROM db.t WHERE a < 2.5  ",
      "DELETE FROM t WHERE a <= 1e3",
      "DELETE FROM t WHERE a > -9223372036854775808",
      "UPDATE t SET k = 9007199254740993 WHERE _id = 3",
      "UPDATE t SET k = -9007199254740993 WHERE x > 9007199254740993",
      "update T set f = 0.5 where a = 1;",
      "UPDATE t SET k = 1.0 WHERE a = 2",
      "UPDATE acc SET bal = bal + 5 WHERE aid = 7",
      "UPDATE acc SET bal = bal + -4999 WHERE aid = 7;",
      "update acc set bal = bal - -2.5 where aid >= -3",
      "UPDATE acc SET bal = other - 9223372036854775807 WHERE aid = 1",
      "UPDATE acc SET bal = bal+-9223372036854775808 WHERE aid = 1",
  };
  for (const char* text : texts) {
    auto rebuilt = rebuild_short_dml(text);
    auto parsed = sql::parse_statement(text);
    ASSERT_TRUE(parsed.ok()) << text;
    ASSERT_TRUE(rebuilt.has_value()) << text;
    EXPECT_EQ(sql::debug_text(*rebuilt), sql::debug_text(*parsed)) << text;
  }
}

// An empty result is no error but the signal to use the full parser. The near misses matter most,
// since a form accepted by mistake would run another statement: a = b + 1 * 2 cut short after the
// 1 would add 1 instead of 2.
TEST(ShortDml, LeavesEveryOtherTextToTheParser) {
  const char* texts[] = {
      "DELETE FROM t WHERE a != 5",  // never read as =
      "DELETE FROM t WHERE a<>5",    // never read as >
      "DELETE FROM t WHERE a = 5 AND b = 6",
      "DELETE FROM t WHERE a BETWEEN 1 AND 5",
      "DELETE FROM t WHERE a IN (1, 2)",
      "DELETE FROM t WHERE NOT a = 1",
      "DELETE FROM t WHERE a = '5'",
      "DELETE FROM t WHERE \"a\" = 5",
      "DELETE FROM t WHERE 5 = a",
      "DELETE FROM t WHERE a = 5 + 1",
      "DELETE FROM t WHERE a = 9223372036854775808",
      "DELETE FROM t",
      "DELETE FROM t WHERE a = 1; DELETE FROM t WHERE a = 2",
      "UPDATE t SET name = 'x' WHERE _id = 3",
      "UPDATE t SET _id = 4 WHERE a = 1",
      "UPDATE t SET a = 1, b = 2 WHERE c = 1",
      "UPDATE t SET a = b WHERE c = 1",
      "UPDATE t SET a = b * 2 WHERE c = 1",
      "UPDATE t SET a = b + 1 + 2 WHERE c = 1",
      "UPDATE t SET a = b + 1 * 2 WHERE c = 1",
      "UPDATE t SET a = b + c WHERE c = 1",
      "UPDATE t SET a = 1 + b WHERE c = 1",
      "UPDATE t SET a = \"b\" + 1 WHERE c = 1",
      "UPDATE t SET a = b.c + 1 WHERE c = 1",
      "UPDATE t SET a = b + 9223372036854775808 WHERE c = 1",
      "UPDATE t SET a = 1",
      "UPDATE t SET a = 1 WHERE b != 2",
      "UPDATE t SET a = 1 WHERE b = NULL",
      "INSERT INTO t VALUES (1)",
      "SELECT * FROM t WHERE a = 1",
      "DROP TABLE t",
  };
  for (const char* text : texts) EXPECT_FALSE(rebuild_short_dml(text).has_value()) << text;
  // The bound counts the text trimmed and stripped of trailing ';'.
  auto padded = [](size_t size) {
    // The padding goes between the = and the final 1, so the text stays a valid DELETE of exactly
    // size bytes: the head has 23, so a size of 100 adds 76 spaces and the digit. A size below 24
    // would wrap the unsigned subtraction.
    std::string head = "DELETE FROM t WHERE a =";
    return head + std::string(size - head.size() - 1, ' ') + "1";
  };
  // The five extra characters around the text do not count, so a text of exactly the limit is
  // accepted, while one more space inside it is refused.
  EXPECT_TRUE(rebuild_short_dml("  " + padded(kShortDmlLimit) + ";; ").has_value());
  EXPECT_FALSE(rebuild_short_dml(padded(kShortDmlLimit + 1)).has_value());
}

}  // namespace
}  // namespace zarn::query
