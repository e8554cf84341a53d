/*
 * Parses single SQL expressions and compares the debug text of the resulting tree, or the error
 * message, with tables of expected strings. That pins operator precedence, the node chosen for
 * each predicate or call, and the rewrites made when a compact node does not fit. Later tests walk
 * parsed trees to collect column names, window calls and AND/OR operands, and the last one checks
 * how copies share data. Expected strings contain the full debug form, so a new field in a node or
 * in SelectStatement changes many of them at once.
 */
#include <gtest/gtest.h>

#include <roaring/roaring64map.hh>

#include "query/sql_parser/expr_text.h"
#include "query/sql_parser/where_clause.h"
#include "sql_parser_test_util.h"

namespace zarn::sql {
namespace {

using testing::parse_expression;

// The want text takes one of three forms: the debug text of the tree, the error message, or
// "trailing" and a token name when the expression ended before the input did.
struct Case {
  const char* sql;
  const char* want;
};

// Takes a half-open pointer range, so tables of different lengths share one loop. EXPECT lets the
// later cases run after a mismatch, and the SQL is added to the report because all cases fail on
// the same source line.
void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(parse_expression(c->sql), c->want) << c->sql;
}

// From loosest to tightest the order is OR, AND, NOT, comparison, addition, multiplication, unary
// minus. Operators of one level group to the left, so 1 - 2 - 3 is (1 - 2) - 3 and 2 * 3 % 4 is (2
// * 3) % 4.
TEST(SqlParserExpr, PrecedenceAndAssociativity) {
  // Comparisons do not chain: a = b = c stops after a = b and leaves the second Eq as the trailing
  // token. A minus before a number stays a UnaryOp around the literal, and a leading plus is
  // rejected.
  const Case cases[] = {
      {"a OR b AND c", "BinaryOp { left: Column(\"a\"), op: Or, right: BinaryOp { left: Column(\"b\"), op: And, right: Column(\"c\") } }"},
      {"a AND b OR c", "BinaryOp { left: BinaryOp { left: Column(\"a\"), op: And, right: Column(\"b\") }, op: Or, right: Column(\"c\") }"},
      {"NOT a = 1 AND b = 2",
       "BinaryOp { left: UnaryOp { op: Not, expr: BinaryOp { left: Column(\"a\"), op: Eq, right: Literal(Int64(1)) } }, "
       "op: And, right: BinaryOp { left: Column(\"b\"), op: Eq, right: Literal(Int64(2)) } }"},
      {"-a * b", "BinaryOp { left: UnaryOp { op: Minus, expr: Column(\"a\") }, op: Mul, right: Column(\"b\") }"},
      {"1 - 2 - 3", "BinaryOp { left: BinaryOp { left: Literal(Int64(1)), op: Sub, right: Literal(Int64(2)) }, op: Sub, right: Literal(Int64(3)) }"},
      {"2 * 3 % 4", "BinaryOp { left: BinaryOp { left: Literal(Int64(2)), op: Mul, right: Literal(Int64(3)) }, op: Mod, right: Literal(Int64(4)) }"},
      {"- - 1", "UnaryOp { op: Minus, expr: UnaryOp { op: Minus, expr: Literal(Int64(1)) } }"},
      {"NOT NOT x", "UnaryOp { op: Not, expr: UnaryOp { op: Not, expr: Column(\"x\") } }"},
      {"a + 1 > b * 2", "BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Int64(1)) }, op: Gt, "
                        "right: BinaryOp { left: Column(\"b\"), op: Mul, right: Literal(Int64(2)) } }"},
      {"a <> b", "BinaryOp { left: Column(\"a\"), op: NotEq, right: Column(\"b\") }"},
      {"a <= 1 OR a >= 2 OR a < 3", "BinaryOp { left: BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Le, right: Literal(Int64(1)) }, op: Or, "
                                    "right: BinaryOp { left: Column(\"a\"), op: Ge, right: Literal(Int64(2)) } }, op: Or, "
                                    "right: BinaryOp { left: Column(\"a\"), op: Lt, right: Literal(Int64(3)) } }"},
      {"a = b = c", "trailing Eq"},
      {"+5", "Query parse error: Unexpected token in expression: Plus"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// The operands of an AND or OR chain in the order written, however the
// chain nests and whatever parentheses it holds; other operators stay whole.
TEST(SqlParserExpr, ChainOperands) {
  struct ChainCase {
    const char* sql;
    BinaryOperator op;
    std::vector<std::string> want;
  };
  // The first case has three ANDs at different depths and yields four operands, with the double
  // parentheses around d = 4 gone. An expression whose top operator is a plain comparison is its
  // own single operand.
  const ChainCase cases[] = {
      {"a = 1 AND (b = 2 AND c = 3) AND ((d = 4))", BinaryOperator::And, {"a = 1", "b = 2", "c = 3", "d = 4"}},
      {"a = 1 AND (b = 2 OR c = 3)", BinaryOperator::And, {"a = 1", "b = 2 OR c = 3"}},
      {"(a = 1 OR b = 2) OR c = 3 AND d = 4", BinaryOperator::Or, {"a = 1", "b = 2", "c = 3 AND d = 4"}},
      {"(a = 1)", BinaryOperator::And, {"a = 1"}},
  };
  for (const auto& c : cases) {
    auto e = parse_where_clause(c.sql);
    ASSERT_TRUE(e.ok()) << c.sql;
    std::vector<std::string> got, want;
    // The operands are pointers, not copies, so the parsed expression e has to outlive this loop.
    for (const SqlExpr* x : chain_operands(*e, c.op)) got.push_back(debug_text(*x));
    // The expected side parses each operand on its own, so both sides are compared as trees and
    // spacing in the table does not matter. The parsed temporary lives until the end of this
    // statement, which covers the call to debug_text.
    for (const auto& w : c.want) want.push_back(debug_text(without_parens(*parse_where_clause(w))));
    EXPECT_EQ(got, want) << c.sql;
  }
}

// A plain column on the left gives a compact node that stores the column name. Other left sides
// are spelled out: BETWEEN becomes two comparisons, IN becomes equalities joined by OR, and IS
// NULL and REGEXP become function calls. Only LIKE insists on a column. When BETWEEN or IN is
// spelled out, the left expression is repeated in each comparison.
TEST(SqlParserExpr, Predicates) {
  // An In node holds literal values only, so one non-literal entry, as in a IN (1, b), turns the
  // whole list into comparisons. A minus is folded into a list literal, which lets
  // -9223372036854775808 fit although its positive form exceeds Int64. NOT BETWEEN 1 AND 2 turns
  // into < 1 OR > 2. The first AND after BETWEEN belongs to it, and a second one is logical. An
  // empty list stays an empty In for a column but becomes the literal false for 1 IN ().
  const Case cases[] = {
      {"x NOT LIKE 'a%'", "Like { column: \"x\", pattern: \"a%\", negated: true }"},
      {"NOT x LIKE 'a%'", "UnaryOp { op: Not, expr: Like { column: \"x\", pattern: \"a%\", negated: false } }"},
      {"t.x LIKE \"a%\"", "Like { column: \"t.x\", pattern: \"a%\", negated: false }"},
      {"x NOT IN (1, 2)", "In { column: \"x\", values: [Int64(1), Int64(2)], negated: true }"},
      {"x IN (1, 2,)", "In { column: \"x\", values: [Int64(1), Int64(2)], negated: false }"},
      {"x IN ()", "In { column: \"x\", values: [], negated: false }"},
      {"x IN (NULL, TRUE, 'a', 2.5)", "In { column: \"x\", values: [Null, Bool(true), String(\"a\"), Float64(2.5)], negated: false }"},
      {"x IN (-1, 2, -2.5)", "In { column: \"x\", values: [Int64(-1), Int64(2), Float64(-2.5)], negated: false }"},
      {"x NOT IN (-9223372036854775808)", "In { column: \"x\", values: [Int64(-9223372036854775808)], negated: true }"},
      {"x IN (- y)", "Paren(BinaryOp { left: Column(\"x\"), op: Eq, right: UnaryOp { op: Minus, expr: Column(\"y\") } })"},
      {"x IN (SELECT id FROM t)", "InSubquery { column: \"x\", stmt: SelectStatement { distinct: false, distinct_on: None, "
                                  "columns: [Column(\"id\")], from: Some(Table { table: \"t\", alias: None }), joins: [], "
                                  "where_clause: None, group_by: [], group_by_exprs: [], having: None, order_by: [], "
                                  "limit: None, offset: None, window_row_number_limit: None }, negated: false, left: None }"},
      {"x BETWEEN 1 AND 5 AND y = 2", "BinaryOp { left: Between { column: \"x\", low: Literal(Int64(1)), high: Literal(Int64(5)), negated: false }, "
                                      "op: And, right: BinaryOp { left: Column(\"y\"), op: Eq, right: Literal(Int64(2)) } }"},
      {"a + b NOT BETWEEN 1 AND 2",
       "BinaryOp { left: BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Add, right: Column(\"b\") }, op: Lt, right: Literal(Int64(1)) }, "
       "op: Or, right: BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Add, right: Column(\"b\") }, op: Gt, right: Literal(Int64(2)) } }"},
      {"1 BETWEEN a AND b", "BinaryOp { left: BinaryOp { left: Literal(Int64(1)), op: Ge, right: Column(\"a\") }, op: And, "
                            "right: BinaryOp { left: Literal(Int64(1)), op: Le, right: Column(\"b\") } }"},
      {"x IS NOT NULL", "IsNull { column: \"x\", negated: true }"},
      {"x IS NULL", "IsNull { column: \"x\", negated: false }"},
      {"x RLIKE '^a'", "Regexp { column: \"x\", pattern: \"^a\", negated: false }"},
      {"a + b NOT REGEXP 'x'", "UnaryOp { op: Not, expr: Function { name: \"REGEXP_LIKE\", args: [BinaryOp { left: Column(\"a\"), "
                               "op: Add, right: Column(\"b\") }, Literal(String(\"x\"))] } }"},
      {"a + b LIKE 'x'", "Query parse error: LIKE requires column on left side"},
      {"1 IN (SELECT 1)", "InSubquery { column: \"\", stmt: SelectStatement { distinct: false, distinct_on: None, "
                          "columns: [Expression { expr: Literal(Int64(1)), alias: None }], from: None, joins: [], "
                          "where_clause: None, group_by: [], group_by_exprs: [], having: None, order_by: [], "
                          "limit: None, offset: None, window_row_number_limit: None }, negated: false, "
                          "left: Some(Literal(Int64(1))) }"},
      {"a + 1 NOT IN (2, b)", "UnaryOp { op: Not, expr: Paren(BinaryOp { left: BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Add, "
                              "right: Literal(Int64(1)) }, op: Eq, right: Literal(Int64(2)) }, op: Or, right: BinaryOp { left: "
                              "BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Int64(1)) }, op: Eq, right: Column(\"b\") } }) }"},
      {"1 IN ()", "Literal(Bool(false))"},
      {"a IN (1, b)", "Paren(BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Eq, right: Literal(Int64(1)) }, op: Or, "
                      "right: BinaryOp { left: Column(\"a\"), op: Eq, right: Column(\"b\") } })"},
      {"a + 1 IS NOT NULL", "Function { name: \"IS NOT NULL\", args: [BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Int64(1)) }] }"},
      {"1 NOT IS NULL", "Function { name: \"IS NOT NULL\", args: [Literal(Int64(1))] }"},
      {"x LIKE 1", "Query parse error: LIKE pattern must be a string literal"},
      {"x REGEXP 1", "Query parse error: REGEXP pattern must be a string literal"},
      {"x NOT = 1", "Query parse error: Syntax error at 1:7 (pos 6): Expected LIKE/IN/BETWEEN/REGEXP after NOT (near: x NOT = 1)"},
      {"x BETWEEN 1 OR 2", "Query parse error: Syntax error at 1:13 (pos 12): Expected And, got Or (near: x BETWEEN 1 OR 2)"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Parentheses stay in the tree as Paren nodes, one per pair, except around a SELECT, which becomes
// a ScalarSubquery directly. A CASE with an operand has no node of its own: each WHEN value is
// rewritten to an equality with the operand, so CASE x WHEN 1 tests x = 1.
TEST(SqlParserExpr, PrimaryForms) {
  // Array literals store floating-point numbers, so 1 is shown as 1.0. They accept a leading plus,
  // which a general expression does not, and the commas between elements are optional. A CAST type
  // is a single name, so DECIMAL(10,2) fails at its parenthesis. That error is at pos 17, and the
  // 16 characters shown before it start at offset 1, which is why the window begins with AST.
  const Case cases[] = {
      {"'it''s \"q\"'", "Literal(String(\"it's \\\"q\\\"\"))"},
      {"1e20", "Literal(Float64(1e20))"},
      {"0.5", "Literal(Float64(0.5))"},
      {"3.0", "Literal(Float64(3.0))"},
      {"0.00001", "Literal(Float64(1e-5))"},
      {"NULL", "Literal(Null)"},
      {"db.t.x", "Column(\"db.t.x\")"},
      {"t.", "Query parse error: Expected identifier after '.'"},
      {"$rate", "Variable(\"rate\")"},
      {"((a))", "Paren(Paren(Column(\"a\")))"},
      {"(SELECT max(a) FROM t)", "ScalarSubquery { stmt: SelectStatement { distinct: false, distinct_on: None, columns: "
                                 "[Aggregate { func: Max, column: Some(\"a\"), distinct: false, alias: None }], from: Some(Table "
                                 "{ table: \"t\", alias: None }), joins: [], where_clause: None, group_by: [], group_by_exprs: [], "
                                 "having: None, order_by: [], limit: None, offset: None, window_row_number_limit: None } }"},
      {"NOT EXISTS (SELECT 1)", "UnaryOp { op: Not, expr: ExistsSubquery { stmt: SelectStatement { distinct: false, distinct_on: None, "
                                "columns: [Expression { expr: Literal(Int64(1)), alias: None }], from: None, joins: [], where_clause: None, "
                                "group_by: [], group_by_exprs: [], having: None, order_by: [], limit: None, offset: None, "
                                "window_row_number_limit: None } } }"},
      {"EXISTS (1)", "Query parse error: EXISTS requires a SELECT subquery"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "Case { when_then: [(BinaryOp { left: Column(\"x\"), op: Eq, right: Literal(Int64(1)) }, "
                                              "Literal(String(\"a\")))], else_expr: Some(Literal(String(\"b\"))) }"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 END", "Case { when_then: [(Column(\"a\"), Literal(Int64(1))), (Column(\"b\"), Literal(Int64(2)))], "
                                               "else_expr: None }"},
      {"CASE x END", "Case { when_then: [], else_expr: None }"},
      {"CASE WHEN a 1 END", "Query parse error: Syntax error at 1:13 (pos 12): Expected Then, got IntLit(1) (near: CASE WHEN a 1 END)"},
      {"CAST(x AS bigint)", "Cast { expr: Column(\"x\"), data_type: Int64 }"},
      {"CAST(x AS varchar2)", "Query parse error: Unknown type name 'varchar2' in CAST()"},
      {"CAST(x AS float4) + CAST(y AS tq3_vector)", "BinaryOp { left: Cast { expr: Column(\"x\"), data_type: Float32 }, op: Add, "
                                                    "right: Cast { expr: Column(\"y\"), data_type: TurboQuant3Vector } }"},
      {"CAST(x AS DECIMAL(10,2))", "Query parse error: Syntax error at 1:18 (pos 17): Expected RParen, got LParen (near: AST(x AS DECIMAL(10,2)))"},
      {"CAST(x AS 1)", "Query parse error: Expected type name after AS in CAST(), got IntLit(1)"},
      {"[1, -2.5, +3]", "ArrayLiteral([1.0, -2.5, 3.0])"},
      {"[]", "ArrayLiteral([])"},
      {"[1 2]", "ArrayLiteral([1.0, 2.0])"},
      {"[1, 'a']", "Query parse error: Array literal must contain numbers, got StringLit(\"a\")"},
      {"[1,", "Query parse error: Syntax error at 1:4 (pos 3): Expected RBracket, got Eof (near: [1,)"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Names of special forms are matched without regard to case, and their arguments are checked when
// parsed, so a wrong kind of argument is a parse error. DISTINCT leaves no flag on the call but
// changes its name, as in COUNT_DISTINCT, and is limited to five aggregates.
TEST(SqlParserExpr, CallsAndSpecialForms) {
  // COUNT(*) is a count call with no arguments, which tells it apart from COUNT(x). The bare word
  // count needs a parenthesis after it, and quoting makes it a column. An index may follow a call,
  // even twice, but not a column: s.x[1] leaves the bracket unread. OVER turns an ordinary call
  // into a Window node with its name in upper case, so topk_distance, which has its own node type,
  // cannot take it.
  const Case cases[] = {
      {"COUNT(*)", "Function { name: \"count\", args: [] }"},
      {"COUNT(x)", "Function { name: \"count\", args: [Column(\"x\")] }"},
      {"count(DISTINCT x)", "Function { name: \"COUNT_DISTINCT\", args: [Column(\"x\")] }"},
      {"SUM(DISTINCT x)", "Function { name: \"SUM_DISTINCT\", args: [Column(\"x\")] }"},
      {"UPPER(DISTINCT x)", "Query parse error: DISTINCT is only supported for COUNT, SUM, AVG, MIN and MAX"},
      {"count", "Query parse error: Syntax error at 1:6 (pos 5): Expected LParen, got Eof (near: count)"},
      {"\"count\"", "Column(\"count\")"},
      {"upper(s)", "Function { name: \"upper\", args: [Column(\"s\")] }"},
      {"LEFT(s, 3)", "Query parse error: Unexpected token in expression: Left"},
      {"if(a > 1, 'x', 'y')", "Function { name: \"if\", args: [BinaryOp { left: Column(\"a\"), op: Gt, right: Literal(Int64(1)) }, "
                              "Literal(String(\"x\")), Literal(String(\"y\"))] }"},
      {"REPLACE(s, 'a', 'b')", "Function { name: \"replace\", args: [Column(\"s\"), Literal(String(\"a\")), Literal(String(\"b\"))] }"},
      {"split(s, ',')[1][2]", "ArrayIndex { array: ArrayIndex { array: Function { name: \"split\", args: [Column(\"s\"), "
                              "Literal(String(\",\"))] }, index: Literal(Int64(1)) }, index: Literal(Int64(2)) }"},
      {"s.x[1]", "trailing LBracket"},
      {"MaTcH('x y')", "FtsMatch { query: \"x y\", fuzzy: false }"},
      {"fuzzy_match('x')", "FtsMatch { query: \"x\", fuzzy: true }"},
      {"MATCH(x)", "Query parse error: MATCH() requires a string literal, got Identifier(\"x\")"},
      {"FTS_SCORE()", "FtsScore { query: None }"},
      {"fts_score('q')", "FtsScore { query: Some(\"q\") }"},
      {"FTS_SCORE(1)", "Query parse error: FTS_SCORE() accepts no argument or one string literal, got IntLit(1)"},
      {"TOPK_DISTANCE(v, [1,2], 5, 'l2')", "TopkDistance { col: \"v\", query: [1.0, 2.0], k: 5, metric: \"l2\" }"},
      {"topk_distance(v, 1, 5, 'l2')", "Query parse error: topk_distance: second argument must be an array literal [f1, f2, ...]"},
      {"topk_distance(v, [1], k, 'l2')", "Query parse error: topk_distance: third argument must be integer k, got Identifier(\"k\")"},
      {"topk_distance(v, [1], 3, l2)", "Query parse error: topk_distance: fourth argument must be a metric string, got Identifier(\"l2\")"},
      {"EXPLODE_RENAME(arr, 'a', 'b')", "ExplodeRename { inner: Column(\"arr\"), names: [\"a\", \"b\"] }"},
      {"EXPLODE_RENAME(arr, 'a')", "Query parse error: explode_rename: requires at least 2 column name arguments"},
      {"explode_rename(arr, a, 'b')", "Query parse error: explode_rename: column names must be string literals, got Identifier(\"a\")"},
      {"row_number() OVER (ORDER BY t)", "Window { name: \"ROW_NUMBER\", args: [], partition_by: [], order_by: [OrderByClause { "
                                         "column: \"t\", descending: false, nulls_first: None, expr: None }], frame: None }"},
      {"sum(x) OVER ()", "Window { name: \"SUM\", args: [Column(\"x\")], partition_by: [], order_by: [], frame: None }"},
      {"topk_distance(v, [1], 3, 'l2') OVER ()", "Query parse error: OVER must follow a function call"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Without BETWEEN a frame has one written bound, which becomes the start, and the end is filled in
// as the current row. PARTITION BY takes column names only, so both lower(g) and 1 are rejected.
TEST(SqlParserExpr, WindowFrames) {
  // A missing offset counts as 0, so rows preceding gives Preceding(0), and a negative offset is
  // kept, as in Following(-1). An unknown word after UNBOUNDED or after a number is reported in
  // lower case, while other tokens appear in their debug form.
  const Case cases[] = {
      {"SUM(x) OVER (PARTITION BY g ORDER BY t ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)",
       "Window { name: \"SUM\", args: [Column(\"x\")], partition_by: [\"g\"], order_by: [OrderByClause { column: \"t\", "
       "descending: false, nulls_first: None, expr: None }], frame: Some(WindowFrame { rows: true, start: Preceding(2), end: CurrentRow }) }"},
      {"f() OVER (RANGE UNBOUNDED PRECEDING)",
       "Window { name: \"F\", args: [], partition_by: [], order_by: [], frame: Some(WindowFrame { rows: false, start: UnboundedPreceding, end: CurrentRow }) }"},
      {"f() OVER (rows preceding)",
       "Window { name: \"F\", args: [], partition_by: [], order_by: [], frame: Some(WindowFrame { rows: true, start: Preceding(0), end: CurrentRow }) }"},
      {"f() OVER (ROWS -1 FOLLOWING)",
       "Window { name: \"F\", args: [], partition_by: [], order_by: [], frame: Some(WindowFrame { rows: true, start: Following(-1), end: CurrentRow }) }"},
      {"f() OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
       "Window { name: \"F\", args: [], partition_by: [], order_by: [], frame: Some(WindowFrame { rows: true, start: UnboundedPreceding, "
       "end: UnboundedFollowing }) }"},
      {"f() OVER (ROWS BETWEEN 1 PRECEDING 2 FOLLOWING)",
       "Query parse error: Syntax error at 1:36 (pos 35): Expected And, got IntLit(2) (near: EEN 1 PRECEDING 2 FOLLOWING))"},
      {"f() OVER (ROWS CURRENT ROWS)", "Query parse error: Expected ROW after CURRENT, got Identifier(\"ROWS\")"},
      {"f() OVER (ROWS UNBOUNDED FOO)", "Query parse error: Expected PRECEDING or FOLLOWING after UNBOUNDED, got foo"},
      {"f() OVER (ROWS UNBOUNDED 1)", "Query parse error: Expected PRECEDING or FOLLOWING after UNBOUNDED, got IntLit(1)"},
      {"f() OVER (ROWS 3 BEHIND)", "Query parse error: Expected PRECEDING or FOLLOWING in window frame bound, got behind"},
      {"f() OVER (ROWS 3)", "Query parse error: Expected PRECEDING or FOLLOWING in window frame bound, got RParen"},
      {"f() OVER (ROWS - x)", "Query parse error: Expected a number after '-' in window frame bound, got Identifier(\"x\")"},
      {"f() OVER (PARTITION BY lower(g))", "Query parse error: Syntax error at 1:29 (pos 28): Expected RParen, got LParen (near: RTITION BY lower(g)))"},
      {"f() OVER w", "Query parse error: Syntax error at 1:10 (pos 9): Expected LParen, got Identifier(\"w\") (did you mean OR?) (near: f() OVER w)"},
      {"f() OVER (PARTITION BY 1)", "Query parse error: Expected column name"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// The text is neither SQL nor pure debug output. Arithmetic signs and parentheses are written as
// in SQL and function names in upper case, while literals keep their typed form, such as Int64(1).
TEST(SqlParserExpr, ExpressionText) {
  // Comparison and logical operators are printed as a question mark, so a >= 1 AND b reads a ?
  // Int64(1) ? b, and the text alone does not tell the two operators apart. A unary minus falls
  // back to the debug text.
  const Case cases[] = {
      {"a + 1", "a + Int64(1)"},
      {"a >= 1 AND b", "a ? Int64(1) ? b"},
      {"upper(t.x)", "UPPER(t.x)"},
      {"CAST(x AS bigint)", "CAST(x AS Int64)"},
      {"(a)", "(a)"},
      {"count(*)", "COUNT()"},
      {"f('it''s', 2.0, NULL)", "F(String(\"it's\"), Float64(2.0), Null)"},
      {"-a", "UnaryOp { op: Minus, expr: Column(\"a\") }"},
      {"a * (b + 1)", "a * (b + Int64(1))"},
  };
  for (const auto& c : cases) {
    const std::string sql = c.sql;
    auto tokens = tokenize(sql);
    // The token list is moved into the parser, so tokens must not be read after this line.
    SqlParser p(sql, std::move(tokens).value());
    // Parsing stops where the expression ends, and leftover tokens go unnoticed here, so each case
    // must be one complete expression.
    auto e = parse_expr(p);
    ASSERT_TRUE(e.ok()) << sql;
    EXPECT_EQ(expr_text(*e), c.want) << sql;
  }
}

// Callers must pass text that parses as a plain SELECT. The statement is returned as a copy
// because the parse result ends with this function.
SelectStatement select_of(std::string_view sql) {
  auto r = parse_statement(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
  return *r->as<SelectStatement>();
}

TEST(SqlParserExpr, ColumnWalkers) {
  using V = std::vector<std::string>;
  // A missing value differs from an empty list: it is the answer for SELECT * and also for a lone
  // COUNT(*), where no column is named.
  struct Case { const char* sql; std::optional<V> want; };
  // The _id column follows its own rule: it is listed when selected by name or when FTS_SCORE() is
  // used, but not when it only appears in GROUP BY or PARTITION BY. A star inside a subquery does
  // not make the result nullopt; only the columns named there are added.
  const Case required[] = {
      {"SELECT * FROM t", std::nullopt},
      {"SELECT a, COUNT(*) FROM t WHERE b > 1 ORDER BY c", V{"a", "b", "c"}},
      {"SELECT _id, a FROM t", V{"_id", "a"}},
      {"SELECT COUNT(*) FROM t", std::nullopt},
      {"SELECT COUNT(1), SUM(t.x) FROM t GROUP BY g, _id, lower(h) HAVING SUM(y) > 1", V{"g", "h", "x", "y"}},
      {"SELECT x FROM t JOIN u ON t.k = u.k LATERAL VIEW explode(tags) e AS tag", V{"k", "tags", "x"}},
      {"SELECT row_number() OVER (PARTITION BY p ORDER BY o), FTS_SCORE() FROM t", V{"_id", "o", "p"}},
      {"SELECT sum(v) OVER (PARTITION BY _id) FROM t", V{"v"}},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.x = 1)", V{"a", "k", "x"}},
      // Bare outer references inside subqueries are read as well.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE k = b)", V{"a", "b", "k"}},
      {"SELECT a FROM t WHERE a IN (SELECT x FROM u WHERE y = c)", V{"a", "c", "x", "y"}},
      // ... in every clause of a subquery and of those nested in it.
      {"SELECT a FROM t WHERE (SELECT MAX(u.x) + t.b FROM u WHERE u.k = t.k) > 1", V{"a", "b", "k", "x"}},
      {"SELECT a FROM t WHERE EXISTS (SELECT g FROM u GROUP BY g HAVING COUNT(*) > t.n ORDER BY o)",
       V{"a", "g", "n", "o"}},
      {"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.k IN (SELECT m FROM w WHERE w.z = t.deep))",
       V{"a", "deep", "k", "m", "z"}},
      {"SELECT a FROM t WHERE EXISTS (SELECT * FROM (SELECT p FROM u) d JOIN w ON d.p = w.q + t.r)",
       V{"a", "p", "q", "r"}},
      {"SELECT DISTINCT ON (d) a FROM t", V{"a", "d"}},
  };
  for (const auto& c : required) EXPECT_EQ(required_select_columns(select_of(c.sql)), c.want) << c.sql;

  // Here t.a and the bare a merge into one entry, and the BETWEEN bounds y and z count as columns
  // like its left side.
  EXPECT_EQ(where_clause_columns(select_of("SELECT * FROM t WHERE t.a + u.b > a AND x BETWEEN y AND z")), (V{"a", "b", "x", "y", "z"}));
  // With no WHERE clause this walker returns an empty list, not a missing value.
  EXPECT_EQ(where_clause_columns(select_of("SELECT * FROM t")), V{});

  // One unrestricted star is enough even with other columns beside it, while EXCLUDE stops it from
  // counting as plain.
  EXPECT_TRUE(select_is_plain_star(select_of("SELECT *, a FROM t").columns));
  EXPECT_FALSE(select_is_plain_star(select_of("SELECT * EXCLUDE (a) FROM t").columns));
  EXPECT_FALSE(select_is_plain_star(select_of("SELECT a FROM t").columns));
}

TEST(SqlParserExpr, WindowFinders) {
  // Multiplication binds tighter than addition, so the tree is the CASE plus the product of sum
  // and lag, with the rank window hidden in the WHEN condition.
  auto tokens = tokenize("CASE WHEN rank() OVER (ORDER BY a) > 1 THEN 0 END + sum(x) OVER (PARTITION BY g) * lag(y, 1) OVER ()");
  // Parsing works from the tokens alone, so the source text can be left empty as long as no error
  // has to quote it.
  SqlParser p("", std::move(tokens).value());
  auto e = parse_expr(p);
  ASSERT_TRUE(e.ok());
  // The total comes back through this variable, so it has to start at zero.
  size_t count = 0;
  count_window_calls(*e, count);
  // The three are rank, sum and lag, so this count does look inside CASE.
  EXPECT_EQ(count, 3u);
  auto spec = first_window_spec(*e);
  // The result can be empty when an expression has no window call, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->name, "RANK");  // the first in the walk, inside the CASE
  // Argument texts skip CASE: the first window outside it is SUM(x).
  EXPECT_EQ(window_argument_texts(*e), (std::vector<std::string>{"x"}));
}

// Copying an expression duplicates its nodes, but a resolved full-text result holds its row ids
// through a shared pointer to a const set. Copies can share that set because it cannot be changed
// through them.
TEST(SqlParserExpr, CopiesAreDeepExceptFullTextResults) {
  // The first argument is the number of ids that follow. The call is variadic, so the casts are
  // needed to pass each id as a 64-bit value.
  auto ids = std::make_shared<const RowIdSet>(RowIdSet::bitmapOf(3, uint64_t(1), uint64_t(5), uint64_t(9)));
  std::vector<SqlExpr> args;
  args.push_back(SqlExpr::FtsResolved{ids});
  args.push_back(SqlExpr::Column{"a"});
  // Moving args matters for the count checked below: a copied vector would keep its own reference
  // to the set and raise the count to 4.
  SqlExpr original = SqlExpr::Function{"f", std::move(args)};
  SqlExpr copy = original;
  // If copying cloned the set, the count would stay at 2.
  EXPECT_EQ(ids.use_count(), 3);  // the local, the original and the copy share the set
  // Changes the copy only; the check after it shows that the original still holds column a, so the
  // argument vectors are separate.
  copy.as<SqlExpr::Function>()->args[1] = SqlExpr::Column{"b"};
  EXPECT_EQ(debug_text(original), "Function { name: \"f\", args: [FtsResolved { doc_ids: RowIdSet { len: 3 } }, Column(\"a\")] }");
  // Comparing shared pointers compares addresses, so this requires the very same set and not just
  // equal ids.
  EXPECT_EQ(copy.as<SqlExpr::Function>()->args[0].as<SqlExpr::FtsResolved>()->doc_ids, ids);
}

}  // namespace
}  // namespace zarn::sql
