/*
 * Runs the SQL parser's entry points on whole texts and compares statement counts, full error
 * messages and rewritten SQL with tables of expected values. Text goes through the stack() rewrite
 * before it is parsed, so both stages are checked, and so are the helpers that build error
 * windows, spelling hints and comma lists. Messages are compared word for word, so a change in
 * wording, position or window breaks cases in several tests. The nesting tests run on a thread
 * with a chosen stack size, and the last test feeds generated text from a fixed random sequence,
 * where only a crash or a sanitizer report can fail it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <memory>

#include "query/sql_parser/parser.h"
#include "sql_parser_test_util.h"

namespace zarn::sql {
namespace {

using testing::parse_one;
using testing::run_with_stack;

// Semicolons separate statements but are not required: SELECT 1 SELECT 2 gives two. Empty
// statements and comments add nothing, so a text made only of those is a valid list of length 0.
TEST(SqlParserEntry, StatementLists) {
  struct Case { const char* sql; size_t count; };
  const Case cases[] = {
      {"SELECT 1; SELECT 2;;", 2}, {"", 0}, {"SELECT 1 SELECT 2", 2}, {";; -- nothing\n;", 0},
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT", 3},
  };
  for (const auto& c : cases) {
    auto r = parse_statements(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r->size(), c.count) << c.sql;
  }
  // One bad statement fails the whole list, even though the first one parsed. The offset is
  // counted from the start of the full text: "SELECT 1; " is 10 characters, so SELEC stands at pos
  // 10, column 11.
  EXPECT_EQ(parse_statements("SELECT 1; SELEC 2").error().message,
            "Query parse error: Syntax error at 1:11 (pos 10): Expected SQL statement (did you mean SELECT?) "
            "(near: SELECT 1; SELEC 2)");
}

// Unlike a list, a single statement must be present, so empty text and a leading semicolon are
// errors. The spelling hint does not depend on what the parser expected: DELETE t wants From, yet
// the hint offered for t is OR.
TEST(SqlParserEntry, SingleStatementErrors) {
  struct Case { const char* sql; const char* want; };
  const Case cases[] = {
      {"SELECT 1; SELECT 2",
       "Query parse error: Syntax error at 1:11 (pos 10): Unexpected token Select after statement (near: SELECT 1; SELECT 2)"},
      {"SELECT * FROM t WHER a = 1",
       "Query parse error: Syntax error at 1:17 (pos 16): Unexpected token Identifier(\"WHER\") after statement "
       "(did you mean WHERE?) (near: SELECT * FROM t WHER a = 1)"},
      {"", "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (near: )"},
      {";SELECT 1", "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (near: ;SELECT 1)"},
      {"SELEC * FROM t",
       "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (did you mean SELECT?) (near: SELEC * FROM t)"},
      {"SELECTS * FROM t",
       "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (did you mean SELECT?) (near: SELECTS * FROM t)"},
      {"42", "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (near: 42)"},
      {"'text'", "Query parse error: Syntax error at 1:1 (pos 0): Expected SQL statement (near: 'text')"},
      {"DELETE t",
       "Query parse error: Syntax error at 1:8 (pos 7): Expected From, got Identifier(\"t\") (did you mean OR?) (near: DELETE t)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_one(c.sql), c.want) << c.sql;
  // One closing semicolon is part of what a single statement may have; anything after it is
  // reported as an unexpected token.
  EXPECT_TRUE(parse_statement("SELECT 1;").ok());
}

// The window shows up to 16 characters before the position and 16 from it on. At pos 40 that is
// substr(24, 32); at pos 3 only three characters precede it, so it is substr(0, 19). A newline is
// shown as a space, while tabs and carriage returns stay. The position is a byte offset and may
// equal the text length.
TEST(SqlParserEntry, ErrorPositionLineColumnAndWindow) {
  std::string hundred;
  // The letters change at each step, so a window shifted by one character gives a different text
  // and fails the comparison.
  for (int i = 0; i < 100; ++i) hundred.push_back(char('A' + i % 26));
  struct Case { std::string text; size_t pos; std::string want; };
  const Case cases[] = {
      {"abc", 0, "Syntax error at 1:1 (pos 0): m (near: abc)"},
      {"a\nb\ncd", 4, "Syntax error at 3:1 (pos 4): m (near: a b cd)"},
      {hundred, 40, "Syntax error at 1:41 (pos 40): m (near: " + hundred.substr(24, 32) + ")"},
      {hundred, 3, "Syntax error at 1:4 (pos 3): m (near: " + hundred.substr(0, 19) + ")"},
      {"0123456789", 10, "Syntax error at 1:11 (pos 10): m (near: 0123456789)"},
      // Two-byte letters before the error: line, column and window count characters.
      {"éé\tx y", 6, "Syntax error at 1:5 (pos 6): m (near: éé\tx y)"},
      {"a\r\nb", 3, "Syntax error at 2:1 (pos 3): m (near: a\r b)"},
  };
  for (const auto& c : cases) {
    // The parser gets the tokens of an empty text, because syntax_error works from the source text
    // and the position it is handed.
    SqlParser p(c.text, *tokenize(""));
    EXPECT_EQ(p.syntax_error(c.pos, "m").message, "Query parse error: " + c.want) << c.text;
  }
}

// The distance counts insertions, deletions and substitutions of one character. For kitten and
// sitting these are k to s, e to i and an added g, which makes 3.
TEST(SqlParserEntry, KeywordDistanceAndMisspellings) {
  EXPECT_EQ(keyword_edit_distance("SELECT", "SELECT"), 0u);
  EXPECT_EQ(keyword_edit_distance("", "FROM"), 4u);
  EXPECT_EQ(keyword_edit_distance("WHER", "WHERE"), 1u);
  EXPECT_EQ(keyword_edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(keyword_edit_distance("ÉTÉ", "ETE"), 2u);  // counted in characters
  struct Case { const char* word; bool misspelt; };
  // Case is ignored, and an exact keyword such as from counts as a match too. One extra letter is
  // still close enough, so orders matches through ORDER, while users and selection do not.
  const Case cases[] = {{"wher", true}, {"ordr", true}, {"grouup", true}, {"Limits", true}, {"from", true},
                        {"users", false}, {"orders", true}, {"x", false}, {"selection", false}};
  for (const auto& c : cases) EXPECT_EQ(is_misspelt_clause_keyword(c.word), c.misspelt) << c.word;
}

// A comma splits only outside quotes, parentheses and brackets, and the pieces are trimmed. The
// result has one more piece than there are splitting commas, so empty text gives one empty piece
// and not an empty list.
TEST(SqlParserEntry, SplitTopLevelCommas) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_top_level_commas("a, 'b,c', f(d, e), [1,2]"), (V{"a", "'b,c'", "f(d, e)", "[1,2]"}));
  EXPECT_EQ(split_top_level_commas("'it''s, x'"), (V{"'it''s, x'"}));
  // The C++ literal holds a backslash before the second quote. That quote does not end the string,
  // so the first comma is still inside it and only the second one splits.
  EXPECT_EQ(split_top_level_commas("'a\\', b', c"), (V{"'a\\', b'", "c"}));
  EXPECT_EQ(split_top_level_commas(""), (V{""}));
  EXPECT_EQ(split_top_level_commas(") , x, "), (V{") , x,"}));  // below depth 0 nothing splits
  EXPECT_EQ(split_top_level_commas("x, "), (V{"x", ""}));
  // Trimming also removes the no-break space and the ideographic space, not just ASCII blanks.
  EXPECT_EQ(split_top_level_commas("\u00a0a\u3000,b "), (V{"a", "b"}));
}

// The first argument is the row count, and the values follow row by row, so rows times columns
// values are needed. In the first case 2 rows and 2 names take 4 values. A column holding a number
// with a fraction or exponent is cast to DOUBLE in every row, so 1 is cast because 2.5 shares its
// column. Text around the call is kept.
TEST(SqlParserEntry, StackRewrite) {
  struct Case { const char* sql; const char* want; };
  const Case cases[] = {
      {"SELECT stack(2, 'a', 1, 'b', 2.5) AS (name, score) FROM t",
       "SELECT 'a' AS name, CAST(1 AS DOUBLE) AS score UNION ALL SELECT 'b' AS name, CAST(2.5 AS DOUBLE) AS score FROM t"},
      {"SELECT stack(2, 1, 2) AS (a)", "SELECT 1 AS a UNION ALL SELECT 2 AS a"},
      {"x select STACK ( 1 , f(a, b), 'x,y' )  as(p, q) y", "x SELECT f(a, b) AS p, 'x,y' AS q y"},
      {"SELECT stack(1, 1e3, nan) AS (a, b)", "SELECT CAST(1e3 AS DOUBLE) AS a, nan AS b"},
      {"SELECTstack(1, 2) AS (a)", "SELECTstack(1, 2) AS (a)"},
      {"no st4ck here", "no st4ck here"},
      {"SELECT stack(2, 1, 2, 3) AS (a)", "Query parse error: STACK expected 2 values for 2 rows and 1 columns, got 3"},
      {"SELECT stack(0, 1) AS (a)", "Query parse error: STACK expected 0 values for 0 rows and 1 columns, got 1"},
      {"SELECT stack(99999999999999999999, 1) AS (a)", "Query parse error: STACK row count must be positive"},
  };
  for (const auto& c : cases) {
    auto r = rewrite_stack_queries(c.sql);
    // The want column holds either the rewritten SQL or the error message, whichever the case
    // produces.
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.want) << c.sql;
  }
  // The rewritten text is what the parser reads.
  auto stmt = parse_statement("SELECT stack(2, 1, 2) AS (a)");
  ASSERT_TRUE(stmt.ok());
  // Two rows become two SELECTs joined by UNION ALL, so the one SELECT written here parses as a
  // union.
  EXPECT_TRUE(stmt->is<UnionStatement>());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The nesting limit is reached long before a worker's stack runs out (the
// sanitizer's frames are several times larger).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStack = 8 << 20;
#else
constexpr size_t kWorkerStack = 1 << 20;
#endif

// Deep nesting fails with a syntax error instead of exhausting the stack,
// while long flat chains parse.
TEST(SqlParserEntry, NestingLimit) {
  // The entries recurse through different grammar rules, such as parentheses, NOT, subqueries,
  // EXPLAIN, WITH and window clauses. A rule that recursed without counting its depth would get
  // past the limit and use up the stack. The repeat counts start at 3000, far above the 200
  // allowed.
  const std::string too_deep[] = {
      "SELECT " + repeat("(", 5000) + "1" + repeat(")", 5000),
      "SELECT " + repeat("NOT ", 100000) + "1",
      "SELECT " + repeat("- ", 100000) + "1",
      "SELECT * FROM t WHERE " + repeat("EXISTS (SELECT 1 FROM t WHERE ", 3000) + "1" + repeat(")", 3000),
      "SELECT * FROM " + repeat("(SELECT * FROM ", 3000) + "t" + repeat(") s", 3000),
      repeat("EXPLAIN ", 5000) + "SELECT 1",
      repeat("WITH a AS (", 3000) + "SELECT 1" + repeat(") SELECT 1", 3000),
      "SELECT " + repeat("f(", 5000) + "1" + repeat(")", 5000),
      "SELECT * FROM t WHERE x IN " + repeat("(SELECT x FROM t WHERE x IN ", 3000) + "(1)" + repeat(")", 3000),
      "SELECT * FROM t JOIN " + repeat("(SELECT * FROM t JOIN ", 3000) + "t ON 1" + repeat(") s ON 1", 3000),
      "SELECT " + repeat("f() OVER (ORDER BY (", 3000) + "1" + repeat("))", 3000),
      repeat("INSERT INTO t WITH a AS (SELECT 1) ", 3000) + "SELECT 1",
  };
  run_with_stack(kWorkerStack, [&] {
    for (const auto& sql : too_deep) {
      auto r = parse_statement(sql);
      // A failed ASSERT leaves only the lambda, skipping the remaining entries and the checks
      // after the loop. The text is cut because some entries run to hundreds of kilobytes.
      ASSERT_FALSE(r.ok()) << sql.substr(0, 40);
      // Failing is not enough: the message must name the nesting limit, so an entry rejected for
      // some other syntax error does not pass.
      EXPECT_NE(r.error().message.find("Nesting too deep (more than 200 levels)"), std::string::npos)
          << r.error().message.substr(0, 200);
    }
    // 150 levels stay under the limit of 200 and must still parse on the same stack.
    EXPECT_TRUE(parse_statement("SELECT " + repeat("(", 150) + "1" + repeat(")", 150)).ok());
    EXPECT_TRUE(parse_statement("SELECT " + repeat("NOT ", 150) + "TRUE").ok());
  });

  // Up to the link limit a chain parses and its tree, as deep as the chain,
  // is destroyed without deep recursion even on a small stack.
  run_with_stack(kWorkerStack, [] {
    // 19999 links sit one below the limit of 20000. The result is a temporary, so its tree is also
    // destroyed on this thread.
    EXPECT_TRUE(parse_statement("SELECT * FROM t WHERE a = 0" + repeat(" OR a = 1", 19999)).ok());
    EXPECT_TRUE(parse_statement("SELECT 1" + repeat(" UNION ALL SELECT 1", 19999)).ok());
    auto r = parse_statement("SELECT 1" + repeat(" + 1", 20001));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("Expression too long (more than 20000 chained operators)"), std::string::npos)
        << r.error().message.substr(0, 200);
  });

  std::string chain = "SELECT * FROM t WHERE a0 = 0";
  // Odd numbers add AND and even ones OR. AND binds tighter, so the result is 2500 AND groups
  // joined by 2499 ORs.
  for (int i = 1; i < 5000; ++i) chain += (i % 2 ? " AND a" : " OR a") + std::to_string(i) + " = " + std::to_string(i);
  // The sum adds 5000 left-nested additions, which gives the tree its greatest depth.
  chain += " AND " + repeat("x + ", 5000) + "1 > 0";
  auto r = parse_statement(chain);
  ASSERT_TRUE(r.ok()) << r.error().message.substr(0, 200);
  SqlStatement copy = *r;  // deep copies and destroys a 5000-deep tree
  // Comparing sizes keeps a failure report to two numbers instead of two very long texts.
  EXPECT_EQ(debug_text(copy).size(), debug_text(*r).size());
}

// Deterministic token soup and truncations of valid statements: every parse
// ends with a statement list or an error, never reading outside the text.
TEST(SqlParserEntry, ArbitraryInputNeverOverreads) {
  const char* words[] = {"SELECT", "FROM", "WHERE", "(", ")", ",", "a", "t", "1", "'s'", "*", "+", "-", "=", "AND",
                         "OR", "NOT", "IN", "LIKE", "BETWEEN", "CASE", "WHEN", "THEN", "END", "OVER", "ORDER", "BY",
                         "ROWS", "UNBOUNDED", "PRECEDING", "JOIN", "ON", "LATERAL", "VIEW", "explode", "AS", "GROUP",
                         "INSERT", "INTO", "VALUES", "DEFAULT", "CREATE", "TABLE", "INT", "CHECK", "[", "]", ";",
                         "WITH", "UNION", "COUNT", "DISTINCT", "CAST", "LIMIT", "COPY", "TO", "PRAGMA", "SET",
                         "stack", "$v", "GROUPING", "SETS", "EXISTS", "FTS", "INDEX"};
  const char* seeds[] = {
      "SELECT a, COUNT(*) FROM t WHERE b > 1 GROUP BY a HAVING COUNT(*) > 2 ORDER BY a DESC LIMIT 5",
      "SELECT SUM(x) OVER (PARTITION BY g ORDER BY t ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
      "CREATE TABLE t (a INT NOT NULL DEFAULT 1 + 2, b TEXT CHECK (b <> ''), c INT REFERENCES p (id))",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (DEFAULT, [1, 2]) ON CONFLICT (a) DO UPDATE SET b = 'y'",
      "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r",
      "SELECT stack(2, 1, 2.5, 3, 4) AS (a, b) FROM t LATERAL VIEW explode(x) e AS y",
      "COPY t FROM 'in.csv' (HEADER, DELIMITER '|'); PRAGMA table_info(t); SET VARIABLE v = -1",
  };
  // The starting value must not be zero, since shifts and XORs would then return zero forever. It
  // is fixed, so each run sees the same inputs.
  uint64_t state = 0x2545F4914F6CDD1DULL;
  // The state is shared by reference across both loops below, so adding or removing one call
  // changes the inputs that follow.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto parse_exact = [](const std::string& text) {
    // The heap block ends where the text ends, with no terminating zero. A std::string has one,
    // which would hide a read one byte past the end from the address sanitizer.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    (void)parse_statements(std::string_view(exact.get(), text.size()));
    (void)parse_statement(std::string_view(exact.get(), text.size()));
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Between 0 and 15 words, so empty text is among the inputs.
    const size_t n = next() % 16;
    for (size_t i = 0; i < n; ++i) {
      text += words[next() % std::size(words)];
      text += ' ';
    }
    parse_exact(text);
  }
  for (const char* seed : seeds) {
    const std::string s = seed;
    // The bound is inclusive, so the prefixes run from empty text to the complete seed.
    for (size_t cut = 0; cut <= s.size(); ++cut) parse_exact(s.substr(0, cut));
    for (int flip = 0; flip < 200; ++flip) {
      std::string t = s;
      // Replaces one byte of a fresh copy with the first character of a random word, for example
      // an opening parenthesis or a lone quote, so changes do not pile up between rounds.
      t[next() % t.size()] = words[next() % std::size(words)][0];
      parse_exact(t);
    }
  }
}

}  // namespace
}  // namespace zarn::sql
