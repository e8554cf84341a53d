// A statement parsed once with parameter slots: every bind answers the tree
// the text with the literals in place parses to, run after run as the
// values (and their kinds) change, or leaves the text to the parser.
#include "query/session/prepared_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/sql_json/tree_json.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

std::vector<ParameterSlot> slots_of(const std::string& text) {
  std::vector<ParameterSlot> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) continue;
    size_t end = i + 1;
    uint32_t n = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) n = n * 10 + (text[end++] - '0');
    out.push_back({i, end, n});
    i = end - 1;
  }
  return out;
}

std::string substitute(const std::string& text, const std::vector<ParameterSlot>& slots,
                       const std::vector<std::string>& literals) {
  std::string out;
  size_t copied = 0;
  for (const ParameterSlot& s : slots) {
    out += text.substr(copied, s.start - copied) + " " + literals[s.index - 1] + " ";
    copied = s.end;
  }
  return out + text.substr(copied);
}

std::string tree_text(const sql::SqlStatement& s) {
  sql::json::JsonWriter w;
  sql::json::serialize_sql_statement_json(s, w);
  return w.take();
}

struct Case {
  std::string text;
  std::vector<std::vector<std::string>> runs;
  bool applicable;
};

TEST(PreparedStatement, EveryRunAnswersTheParseOfItsText) {
  const std::vector<Case> cases = {
      // Runs of one shape after another, then back: the later runs of a
      // shape reuse its tree and must still carry their own values.
      {"SELECT a, b FROM t WHERE a = $1 AND b > $2",
       {{"42", "'x'"}, {"7", "'it''s'"}, {"-5", "NULL"}, {"-9", "'y'"}, {"1.5", "TRUE"}, {"2.25", "FALSE"},
        {"8", "'x'' OR 1=1 --'"}, {"-0.5", "'z'"}, {"-1.5", "'w'"}},
       true},
      {"INSERT INTO t VALUES ($1, $2, $3)",
       {{"1", "'a'", "NULL"}, {"-2", "'b'", "2.5"}, {"-3", "'c'", "-0.5"}, {"4", "''", "-0.25"}},
       true},
      {"UPDATE t SET b = $2, c = $2 WHERE a = $1 OR a IN ($3, 5)",
       {{"1", "'a'", "2"}, {"3", "'b'", "-4"}, {"6", "'c'", "-7"}},
       true},
      {"DELETE FROM t WHERE a IN ($1, $2) AND b <> $1", {{"1", "2"}, {"-1", "3"}, {"-8", "9"}}, true},
      {"SELECT $1, $1 + 1 AS n, CASE WHEN $2 THEN 'y' ELSE 'n' END", {{"5", "TRUE"}, {"6", "FALSE"}}, true},
      {"SELECT * FROM t WHERE x = $1", {{"CAST('NaN' AS DOUBLE)"}, {"CAST('Infinity' AS DOUBLE)"}}, true},
      // Counts, patterns and file names are not values of the tree.
      {"SELECT * FROM t LIMIT $1", {{"5"}, {"6"}}, false},
      {"SELECT * FROM t WHERE s LIKE $1", {{"'a%'"}, {"'b%'"}}, false},
      // A statement that holds a stand-in's value itself.
      {"SELECT * FROM t WHERE a = 9000000000000000001 OR a = $1", {{"1"}, {"2"}}, false},
  };
  for (const Case& c : cases) {
    const std::vector<ParameterSlot> slots = slots_of(c.text);
    PreparedStatement prepared(c.text, slots);
    for (const std::vector<std::string>& literals : c.runs) {
      const std::string text = substitute(c.text, slots, literals);
      // The first run of a shape is left to the parser.
      FastPath<sql::SqlStatement> bound = prepared.bind(literals, text);
      if (!bound.applicable()) bound = prepared.bind(literals, text);
      ASSERT_FALSE(bound.is_error()) << text;
      EXPECT_EQ(bound.ok(), c.applicable) << text;
      if (!bound.ok()) continue;
      Result<sql::SqlStatement> own = sql::parse_statement(text);
      ASSERT_TRUE(own.ok()) << own.error().message;
      EXPECT_EQ(tree_text(bound.value()), tree_text(*own)) << text;
    }
  }
}

TEST(PreparedStatement, AStatementRunOnceIsLeftToTheParser) {
  const std::string text = "SELECT * FROM t WHERE a = $1 AND b = $2";
  PreparedStatement prepared(text, slots_of(text));
  const std::vector<std::string> first = {"1", "'x'"}, second = {"2", "'y'"};
  EXPECT_FALSE(prepared.bind(first, substitute(text, slots_of(text), first)).applicable());
  EXPECT_TRUE(prepared.bind(second, substitute(text, slots_of(text), second)).ok());
}

TEST(PreparedStatement, TextsThatDoNotParseAreLeftToTheParser) {
  // The parser gives their error: a literal the tokenizer refuses, and a
  // shape whose text does not parse.
  const std::string text = "SELECT * FROM t WHERE a = $1";
  PreparedStatement prepared(text, slots_of(text));
  for (std::string literal : {"'unterminated", "9223372036854775808", "1 1"})
    for (int run = 0; run < 2; ++run)
      EXPECT_FALSE(prepared.bind({literal}, substitute(text, slots_of(text), {literal})).applicable()) << literal;
  const std::string broken = "SELECT FROM WHERE $1";
  PreparedStatement never(broken, slots_of(broken));
  for (int run = 0; run < 2; ++run)
    EXPECT_FALSE(never.bind({"1"}, substitute(broken, slots_of(broken), {"1"})).applicable());
}

}  // namespace
}  // namespace zarn::query
