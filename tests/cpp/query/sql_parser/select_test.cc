/*
 * Pins down how SELECT texts are parsed: the items of the select list, the clauses after FROM,
 * table sources with their joins and lateral views, derived tables and ORDER BY keys. A text
 * reaches parse_statement through parse_item or parse_one, which turn a tree or an error into one
 * string, or through select_of, which hands back the statement so that single fields can be read.
 * The tests share no state and need no order. Because strings are compared exactly, a new field in
 * the debug text or a reworded message changes the expected rows too.
 */
#include <gtest/gtest.h>

#include "sql_parser_test_util.h"

namespace zarn::sql {
namespace {

using testing::parse_item;
using testing::parse_one;

// One table row: a text and the string expected back for it. `want` is a tree's debug text or an
// error message, with nothing to tell which, since parse_item and parse_one return both as a plain
// string. In SelectItems `sql` is a bare select item; in the other tables it is a full statement.
// The pointers refer to string literals, so a row owns nothing.
struct Case {
  const char* sql;
  const char* want;
};

// The SELECT of a statement text, or the error message in `error`.
std::optional<SelectStatement> select_of(std::string_view sql, std::string* error = nullptr) {
  auto r = parse_statement(sql);
  if (!r.ok()) {
    if (error) *error = r.error().message;
    return std::nullopt;
  }
  // Copies the statement out, because `r` owns the tree and goes away on return. as<> gives a null
  // pointer when the root is another kind of statement, such as a union, and such a text counts as
  // a failure here even though it parsed.
  if (const auto* s = r->as<SelectStatement>()) return *s;
  if (error) *error = "not a plain SELECT";
  return std::nullopt;
}

// Each row is parsed as "SELECT " plus the item, so an error position is the offset in the item
// plus 7. In "LEFT s" the s sits at offset 5, which gives pos 12 and column 13, as columns count
// from 1. The near text takes up to 16 characters before the position and up to 16 from it on.
TEST(SqlParserSelect, SelectItems) {
  // The shape of an item decides its node. A bare column, or an aggregate over one column, has a
  // node of its own; with an operator or a computed argument it becomes an Expression, and the
  // aggregate inside turns into a Function with DISTINCT folded into its name, as in
  // COUNT_DISTINCT. One window call combined with constants stays a WindowFunction and the
  // arithmetic around it goes into `wrapper`; with two window calls the item is an Expression
  // instead.
  const Case cases[] = {
      {"a b", "ColumnAlias { column: \"a\", alias: \"b\" }"},
      {"a count", "ColumnAlias { column: \"a\", alias: \"count\" }"},
      {"a AS Order", "ColumnAlias { column: \"a\", alias: \"order\" }"},
      {"a AS", "Query parse error: Expected alias after AS"},
      {"t.a", "Column(\"t.a\")"},
      {"t.*", "All"},
      {"* EXCLUDE (a, t.b)", "AllExclude([\"a\", \"t.b\"])"},
      {"* REPLACE (a + 1 AS a, upper(b) AS b)",
       "AllReplace([(BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Int64(1)) }, \"a\"), "
       "(Function { name: \"upper\", args: [Column(\"b\")] }, \"b\")])"},
      {"* REPLACE (a + 1 a)", "Query parse error: Syntax error at 1:25 (pos 24): Expected As, got Identifier(\"a\") (did you mean AS?) (near:  REPLACE (a + 1 a))"},
      {"COLUMNS('^sales_.*')", "Columns(\"^sales_.*\")"},
      {"COLUMNS(x)", "Query parse error: Syntax error at 1:16 (pos 15): COLUMNS requires a string literal pattern (near: SELECT COLUMNS(x))"},
      {"COUNT(DISTINCT a) n", "Aggregate { func: Count, column: Some(\"a\"), distinct: true, alias: Some(\"n\") }"},
      {"COUNT(DISTINCT a + 1)", "Expression { expr: Function { name: \"COUNT_DISTINCT\", args: [BinaryOp { left: Column(\"a\"), op: Add, "
                                "right: Literal(Int64(1)) }] }, alias: None }"},
      {"SUM(a * b) AS s", "Expression { expr: Function { name: \"SUM\", args: [BinaryOp { left: Column(\"a\"), op: Mul, "
                          "right: Column(\"b\") }] }, alias: Some(\"s\") }"},
      {"SUM(x) * 2 AS twice", "Expression { expr: BinaryOp { left: Function { name: \"SUM\", args: [Column(\"x\")] }, "
                              "op: Mul, right: Literal(Int64(2)) }, alias: Some(\"twice\") }"},
      {"COUNT(*) - COUNT(DISTINCT a)", "Expression { expr: BinaryOp { left: Function { name: \"COUNT\", args: [] }, op: Sub, "
                                       "right: Function { name: \"COUNT_DISTINCT\", args: [Column(\"a\")] } }, alias: None }"},
      {"SUM(a * b) / 2", "Expression { expr: BinaryOp { left: Function { name: \"SUM\", args: [BinaryOp { left: Column(\"a\"), "
                         "op: Mul, right: Column(\"b\") }] }, op: Div, right: Literal(Int64(2)) }, alias: None }"},
      {"AVG(DISTINCT a)", "Aggregate { func: Avg, column: Some(\"a\"), distinct: true, alias: None }"},
      {"AVG(DISTINCT a + 1)", "Expression { expr: Function { name: \"AVG_DISTINCT\", args: [BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Int64(1)) }] }, alias: None }"},
      {"COUNT(DISTINCT *)", "Query parse error: Syntax error at 1:23 (pos 22): COUNT(DISTINCT *) is not supported (near:  COUNT(DISTINCT *))"},
      {"MAX(a + 1) OVER ()", "Query parse error: Complex aggregate arguments in window functions are not supported"},
      {"SUM(x) OVER (PARTITION BY g) AS s", "WindowFunction { name: \"SUM\", args: [\"x\"], partition_by: [\"g\"], order_by: [], "
                                            "alias: Some(\"s\"), wrapper: None, frame: None }"},
      {"SUM(x) OVER () * 100 - 1",
       "WindowFunction { name: \"SUM\", args: [\"x\"], partition_by: [], order_by: [], alias: None, wrapper: Some(BinaryOp { "
       "left: BinaryOp { left: Window { name: \"SUM\", args: [Column(\"x\")], partition_by: [], order_by: [], frame: None }, "
       "op: Mul, right: Literal(Int64(100)) }, op: Sub, right: Literal(Int64(1)) }), frame: None }"},
      {"COUNT(*) OVER () - COUNT(*) OVER ()",
       "Expression { expr: BinaryOp { left: Window { name: \"COUNT\", args: [], partition_by: [], order_by: [], frame: None }, "
       "op: Sub, right: Window { name: \"COUNT\", args: [], partition_by: [], order_by: [], frame: None } }, alias: None }"},
      {"lag(v, 1) OVER (ORDER BY t) prev", "WindowFunction { name: \"LAG\", args: [\"v\", \"Int64(1)\"], partition_by: [], "
                                           "order_by: [OrderByClause { column: \"t\", descending: false, nulls_first: None, expr: None }], "
                                           "alias: Some(\"prev\"), wrapper: None, frame: None }"},
      {"(rank() OVER (ORDER BY t)) + 1",
       "WindowFunction { name: \"RANK\", args: [], partition_by: [], order_by: [OrderByClause { column: \"t\", descending: false, "
       "nulls_first: None, expr: None }], alias: None, wrapper: Some(BinaryOp { left: Paren(Window { name: \"RANK\", args: [], "
       "partition_by: [], order_by: [OrderByClause { column: \"t\", descending: false, nulls_first: None, expr: None }], frame: None }), "
       "op: Add, right: Literal(Int64(1)) }), frame: None }"},
      {"a + b * c", "Expression { expr: BinaryOp { left: Column(\"a\"), op: Add, right: BinaryOp { left: Column(\"b\"), op: Mul, "
                    "right: Column(\"c\") } }, alias: None }"},
      {"f(x) + 1 AS y", "Expression { expr: BinaryOp { left: Function { name: \"f\", args: [Column(\"x\")] }, op: Add, "
                        "right: Literal(Int64(1)) }, alias: Some(\"y\") }"},
      {"LEFT(s, 2)", "Expression { expr: Function { name: \"LEFT\", args: [Column(\"s\"), Literal(Int64(2))] }, alias: None }"},
      {"LEFT s", "Query parse error: Syntax error at 1:13 (pos 12): Expected '(' after function name (near: SELECT LEFT s)"},
      {"-x n", "Expression { expr: UnaryOp { op: Minus, expr: Column(\"x\") }, alias: Some(\"n\") }"},
      {"NOT TRUE", "Expression { expr: UnaryOp { op: Not, expr: Literal(Bool(true)) }, alias: None }"},
      // An expression item ends at its alias, with or without AS.
      {"CAST(x AS INTEGER) AS n", "Expression { expr: Cast { expr: Column(\"x\"), data_type: Int32 }, alias: Some(\"n\") }"},
      {"CAST(x AS TEXT) t", "Expression { expr: Cast { expr: Column(\"x\"), data_type: String }, alias: Some(\"t\") }"},
  };
  // EXPECT lets the later rows run after a mismatch, and the streamed text names the row, since
  // failures of the table share one source line.
  for (const auto& c : cases) EXPECT_EQ(parse_item(c.sql), c.want) << c.sql;

  // A predicate over a column is an item only in parentheses: after a bare
  // column, IN is read as its alias and the subquery's parenthesis then
  // ends the statement.
  auto in_item = select_of("SELECT (i IN (SELECT k FROM u)) AS m FROM t");
  ASSERT_TRUE(in_item);
  const auto* in_expr = in_item->columns.at(0).as<SelectColumn::Expression>();
  ASSERT_TRUE(in_expr);
  EXPECT_EQ(in_expr->alias, "m");
  // The parentheses survive as a Paren node, so the IN test sits one level below the item's
  // expression.
  EXPECT_TRUE(in_expr->expr.as<SqlExpr::Paren>()->expr->is<SqlExpr::InSubquery>());
  // Just the position is compared: the first 50 characters end right after "(pos 12): ". Offset 12
  // is the parenthesis that follows IN.
  EXPECT_EQ(parse_one("SELECT i IN (SELECT k FROM u) AS m FROM t").substr(0, 50),
            "Query parse error: Syntax error at 1:13 (pos 12): ");

  // COUNT over a literal names the literal; * and () read no column.
  auto s = select_of("SELECT COUNT(*), COUNT(1), COUNT('x'), COUNT(), SUM(*), COUNT(2.0), COUNT(NULL)");
  ASSERT_TRUE(s);
  std::vector<std::string> columns;
  for (const auto& c : s->columns) {
    // Each of the seven calls must give an Aggregate node, even with a literal or no argument at
    // all.
    const auto* a = c.as<SelectColumn::Aggregate>();
    ASSERT_TRUE(a);
    columns.push_back(a->column.value_or("<none>"));
  }
  // Literals are stored in a normalized spelling: 2.0 becomes 2 and NULL becomes null, while 'x'
  // keeps its quotes and so differs from a column x.
  EXPECT_EQ(columns, (std::vector<std::string>{"<none>", "1", "'x'", "<none>", "<none>", "2", "null"}));
}

// Where the select list stops decides which error a text gets. In `SELECT a = 1` the item ends
// after a, so the = at offset 9 is left over after a complete statement. In `SELECT 1 ORDER BY 1`,
// ORDER is taken as the alias of 1, and the BY at offset 15 is what remains. If no first item can
// start, as with FROM or $v, the message asks for a column list.
TEST(SqlParserSelect, SelectListEndings) {
  const Case cases[] = {
      {"SELECT a = 1 FROM t", "Query parse error: Syntax error at 1:10 (pos 9): Unexpected token Eq after statement (near: SELECT a = 1 FROM t)"},
      {"SELECT FROM t", "Query parse error: Syntax error at 1:8 (pos 7): Expected column list after SELECT (near: SELECT FROM t)"},
      {"SELECT 1 ORDER BY 1", "Query parse error: Syntax error at 1:16 (pos 15): Unexpected token By after statement (near: SELECT 1 ORDER BY 1)"},
      {"SELECT $v", "Query parse error: Syntax error at 1:8 (pos 7): Expected column list after SELECT (near: SELECT $v)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_one(c.sql), c.want) << c.sql;
  auto s = select_of("SELECT a, FROM t");  // a trailing comma before FROM is accepted
  ASSERT_TRUE(s);
  // The comma adds no empty item to the list.
  EXPECT_EQ(s->columns.size(), 1u);
}

TEST(SqlParserSelect, ClausesAfterFrom) {
  auto s = select_of("SELECT DISTINCT ON (a, t.b) a FROM t WHERE a > 1 GROUP BY a, lower(b) HAVING COUNT(*) > 1");
  ASSERT_TRUE(s);
  // DISTINCT ON sets the plain distinct flag as well as its own column list.
  EXPECT_TRUE(s->distinct);
  // The comparison is cut after the word columns, 74 characters in, so that it covers the DISTINCT
  // part without the rest of the tree.
  EXPECT_EQ(debug_text(*s).substr(0, 74), "SelectStatement { distinct: true, distinct_on: Some([\"a\", \"t.b\"]), columns");
  // A key is kept twice: as text in group_by, where the function name is upper-cased, and as a
  // tree in group_by_exprs, where lower keeps its spelling. The two lists run in parallel, and a
  // plain column such as a has an empty entry in the second.
  EXPECT_EQ(s->group_by, (std::vector<std::string>{"a", "LOWER(b)"}));
  ASSERT_EQ(s->group_by_exprs.size(), 2u);
  EXPECT_FALSE(s->group_by_exprs[0]);
  EXPECT_EQ(debug_text(*s->group_by_exprs[1]), "Function { name: \"lower\", args: [Column(\"b\")] }");
  // In HAVING the aggregate is an ordinary Function, without arguments for the star, and its name
  // is count in lower case although the text has COUNT. Within a select item's expression the same
  // call is named COUNT.
  EXPECT_EQ(debug_text(*s->having), "BinaryOp { left: Function { name: \"count\", args: [] }, op: Gt, right: Literal(Int64(1)) }");
  EXPECT_FALSE(s->window_row_number_limit);

  // Grouping extras and Hive clauses are read and dropped; SORT BY fills order_by.
  for (const char* sql : {"SELECT a FROM t GROUP BY a WITH ROLLUP", "SELECT a FROM t GROUP BY a, b GROUPING SETS ((a), (b))",
                          "SELECT a FROM t GROUP BY a WITH CUBE DISTRIBUTE BY a, b"}) {
    auto g = select_of(sql);
    ASSERT_TRUE(g) << sql;
    EXPECT_EQ(g->group_by.front(), "a") << sql;
  }
  auto sorted = select_of("SELECT a FROM t DISTRIBUTE BY a SORT BY a DESC");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(debug_text(sorted->order_by.at(0)), "OrderByClause { column: \"a\", descending: true, nulls_first: None, expr: None }");

  // GROUPING is special only once a key has been read. Directly after GROUP BY it is taken as the
  // key itself, so SETS at offset 34 is left over; after a it must be followed by SETS. In ((a)
  // two parentheses open and one closes, so the set list counts as unterminated. A number is
  // refused as a GROUP BY key, while ORDER BY accepts one, as OrderByKeys shows.
  const Case errors[] = {
      {"SELECT a FROM t GROUP BY GROUPING SETS ((a))",
       "Query parse error: Syntax error at 1:35 (pos 34): Unexpected token Identifier(\"SETS\") after statement (did you mean SET?) "
       "(near: OUP BY GROUPING SETS ((a)))"},
      {"SELECT a FROM t GROUP BY a GROUPING x", "Query parse error: Expected SETS after GROUPING"},
      {"SELECT a FROM t GROUP BY a GROUPING SETS ((a)", "Query parse error: Unterminated GROUPING SETS clause"},
      {"SELECT a FROM t GROUP BY 1", "Query parse error: Expected column name or expression in GROUP BY"},
      {"SELECT a FROM t DISTRIBUTE BY 1", "Query parse error: Expected column name"},
  };
  for (const auto& c : errors) EXPECT_EQ(parse_one(c.sql), c.want) << c.sql;
}

// A subquery used as an expression reads its own ORDER BY, LIMIT and OFFSET before its closing
// parenthesis, and the values end up on the inner statement.
TEST(SqlParserSelect, NestedOrderLimitOffset) {
  auto s = select_of("SELECT (SELECT x FROM u ORDER BY x DESC LIMIT 1 OFFSET 2) FROM t");
  ASSERT_TRUE(s);
  const auto* item = s->columns[0].as<SelectColumn::Expression>();
  ASSERT_TRUE(item);
  // ScalarSubquery points straight at a SelectStatement, so no further as<> is needed, unlike the
  // subquery of a FromItem. `sub` refers into `s`, which has to outlive it.
  const auto& sub = *item->expr.as<SqlExpr::ScalarSubquery>()->stmt;
  // Comparing an optional with a value also fails if the optional is empty, so presence needs no
  // check of its own.
  EXPECT_EQ(sub.limit, 1u);
  EXPECT_EQ(sub.offset, 2u);
  EXPECT_EQ(sub.order_by.size(), 1u);
  EXPECT_EQ(parse_one("SELECT (SELECT x FROM u LIMIT y)"), "Query parse error: Expected number after LIMIT");
  EXPECT_EQ(parse_one("SELECT (SELECT x FROM u LIMIT 1 OFFSET z)"), "Query parse error: Expected number after OFFSET");
}

// The expected text joins two fields: the FROM item as Some(...) or None, then the joins in
// brackets. A comma, CROSS JOIN and LATERAL VIEW give a Cross join whose condition is the literal
// true, so a condition is present even where the text has none.
TEST(SqlParserSelect, FromSources) {
  // Some forms are rewritten while they are parsed. Option values become strings, so 2.50 turns
  // into "2.5". In stack(2, 'a', 1, 'b', 2) the four values form 2 rows for the 2 aliases. inline
  // drops the struct's field names and keeps its values as one stack row, and json_tuple makes one
  // GET_JSON_OBJECT per key, with 'a' turned into the path $.a. Without a parenthesis after it,
  // read_csv is a plain table name.
  const Case cases[] = {
      {"SELECT * FROM t x", "Some(Table { table: \"t\", alias: Some(\"x\") }) []"},
      {"SELECT * FROM db.t", "Some(Table { table: \"db.t\", alias: None }) []"},
      {"SELECT * FROM t SORT BY a", "Some(Table { table: \"t\", alias: None }) []"},
      {"SELECT * FROM read_csv", "Some(Table { table: \"read_csv\", alias: None }) []"},
      {"SELECT * FROM read_csv('a.csv', header = true, delimiter = ';', skip = 2, ratio = 2.50, mode = strict) AS f",
       "Some(TableFunction { func: \"READ_CSV\", file: \"a.csv\", options: [(\"header\", \"true\"), (\"delimiter\", \";\"), "
       "(\"skip\", \"2\"), (\"ratio\", \"2.5\"), (\"mode\", \"strict\")], alias: Some(\"f\") }) []"},
      {"SELECT * FROM Read_Json('a.json') j", "Some(TableFunction { func: \"READ_JSON\", file: \"a.json\", options: [], alias: Some(\"j\") }) []"},
      {"SELECT * FROM topk_distance(emb, [0.1, 0.2], 5, 'cosine') k5",
       "Some(TopkDistance { col: \"emb\", query: [0.1, 0.2], k: 5, metric: \"cosine\", alias: Some(\"k5\") }) []"},
      {"SELECT * FROM 'data/x.parquet' WHERE a = 1", "Some(DirectFile { file: \"data/x.parquet\", alias: None }) []"},
      {"SELECT * FROM a, b c", "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Cross, right: Table { table: \"b\", "
                               "alias: Some(\"c\") }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k",
       "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Left, right: Table { table: \"b\", alias: None }, "
       "on: BinaryOp { left: Column(\"a.k\"), op: Eq, right: Column(\"b.k\") } }]"},
      {"SELECT * FROM a LEFT SEMI JOIN b ON x",
       "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Semi, right: Table { table: \"b\", alias: None }, on: Column(\"x\") }]"},
      {"SELECT * FROM a left anti join b where_x ON x",
       "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Anti, right: Table { table: \"b\", alias: Some(\"where_x\") }, "
       "on: Column(\"x\") }]"},
      {"SELECT * FROM a RIGHT JOIN b ON x FULL OUTER JOIN c ON y INNER JOIN d ON z CROSS JOIN e",
       "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Right, right: Table { table: \"b\", alias: None }, on: Column(\"x\") }, "
       "JoinClause { join_type: Full, right: Table { table: \"c\", alias: None }, on: Column(\"y\") }, JoinClause { join_type: Inner, "
       "right: Table { table: \"d\", alias: None }, on: Column(\"z\") }, JoinClause { join_type: Cross, right: Table { table: \"e\", "
       "alias: None }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM a JOIN read_parquet('p.parquet') p ON x",
       "Some(Table { table: \"a\", alias: None }) [JoinClause { join_type: Inner, right: TableFunction { func: \"READ_PARQUET\", "
       "file: \"p.parquet\", options: [], alias: Some(\"p\") }, on: Column(\"x\") }]"},
      {"SELECT * LATERAL VIEW explode(x) e AS v", "None [JoinClause { join_type: Cross, right: LateralExplode { expr: Column(\"x\"), "
                                                  "table_alias: \"e\", column_alias: \"v\", outer: false }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM t LATERAL VIEW OUTER posexplode(tags) t AS pos, tag",
       "Some(Table { table: \"t\", alias: None }) [JoinClause { join_type: Cross, right: LateralPosExplode { expr: Column(\"tags\"), "
       "table_alias: \"t\", position_alias: \"pos\", column_alias: \"tag\", outer: true }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM t LATERAL VIEW stack(2, 'a', 1, 'b', 2) s AS k, v",
       "Some(Table { table: \"t\", alias: None }) [JoinClause { join_type: Cross, right: LateralStack { rows: 2, values: "
       "[Literal(String(\"a\")), Literal(Int64(1)), Literal(String(\"b\")), Literal(Int64(2))], table_alias: \"s\", "
       "column_aliases: [\"k\", \"v\"] }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM t LATERAL VIEW inline(array(named_struct('a', 1, 'b', x))) t AS p, q",
       "Some(Table { table: \"t\", alias: None }) [JoinClause { join_type: Cross, right: LateralStack { rows: 1, values: "
       "[Literal(Int64(1)), Column(\"x\")], table_alias: \"t\", column_aliases: [\"p\", \"q\"] }, on: Literal(Bool(true)) }]"},
      {"SELECT * FROM t LATERAL VIEW json_tuple(doc, 'a', 'b') t AS a, b",
       "Some(Table { table: \"t\", alias: None }) [JoinClause { join_type: Cross, right: LateralStack { rows: 1, values: "
       "[Function { name: \"GET_JSON_OBJECT\", args: [Column(\"doc\"), Literal(String(\"$.a\"))] }, Function { name: \"GET_JSON_OBJECT\", "
       "args: [Column(\"doc\"), Literal(String(\"$.b\"))] }], table_alias: \"t\", column_aliases: [\"a\", \"b\"] }, on: Literal(Bool(true)) }]"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto s = select_of(c.sql, &error);
    // ASSERT would leave the test at the first text that does not parse. Recording a failure and
    // going on still runs the later rows, and keeps the empty optional from being dereferenced.
    if (!s) {
      ADD_FAILURE() << c.sql << ": " << error;
      continue;
    }
    // FROM may be absent, as in the row that has LATERAL VIEW right after the star; the view is
    // still found among the joins.
    std::string got = s->from ? "Some(" + debug_text(*s->from) + ")" : "None";
    got += " [";
    for (size_t i = 0; i < s->joins.size(); ++i) got += (i ? ", " : "") + debug_text(s->joins[i]);
    EXPECT_EQ(got + "]", c.want) << c.sql;
  }
}

// Set operations group from the left: the subquery becomes (t UNION ALL u) EXCEPT v, so EXCEPT is
// the root and the ALL flag belongs to the union on its left.
TEST(SqlParserSelect, DerivedTables) {
  auto s = select_of("SELECT a FROM (SELECT a FROM t UNION ALL SELECT a FROM u EXCEPT SELECT a FROM v) AS s");
  ASSERT_TRUE(s);
  // The `stmt` of this subquery is a general statement, so that a union or a WITH fits as well; a
  // further as<> picks the kind.
  const auto* sub = s->from->as<FromItem::Subquery>();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->alias, "s");
  const auto* outer = sub->stmt->as<UnionStatement>();
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->set_op, SetOperation::Except);
  EXPECT_TRUE(outer->left->as<UnionStatement>()->all);

  // A derived table with its own WITH.
  auto with = select_of("SELECT * FROM (WITH x AS (SELECT 1 AS a) SELECT a FROM x) t");
  ASSERT_TRUE(with);
  // The subquery holds the Cte itself, and the SELECT that follows the WITH list is reached
  // through `main`.
  const auto* cte = with->from->as<FromItem::Subquery>()->stmt->as<SqlStatement::Cte>();
  ASSERT_TRUE(cte);
  EXPECT_EQ(cte->name, "x");
  EXPECT_TRUE(cte->main->as<SelectStatement>());

  auto joined = select_of("SELECT * FROM a JOIN (SELECT a FROM t ORDER BY a LIMIT 5) s ON s.a = a.a");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->joins[0].right.as<FromItem::Subquery>()->stmt->as<SelectStatement>()->limit, 5u);

  // Alias rules differ by source. A derived table needs an alias, and in `(SELECT 1) ON x` the
  // keyword ON is not taken for one. AS is refused after a plain table, though table functions and
  // subqueries take it. A LATERAL VIEW needs a table alias ahead of AS. stack(2, 1, 2, 3) s AS x
  // wants 2 rows times 1 alias, so 2 values, and gets 3. If the text ends too early, the position
  // is its length, 22 for `SELECT * FROM a JOIN b`.
  const Case errors[] = {
      {"SELECT a FROM (SELECT a FROM t)", "Query parse error: Derived table in FROM requires an alias"},
      {"SELECT a FROM (SELECT a FROM t LIMIT 5) s",
       "Query parse error: Syntax error at 1:32 (pos 31): Expected RParen, got Limit (near: SELECT a FROM t LIMIT 5) s)"},
      {"SELECT a FROM (VALUES (1)) s", "Query parse error: Syntax error at 1:16 (pos 15): Expected SELECT after FROM ( (near: SELECT a FROM (VALUES (1)) s)"},
      {"SELECT a FROM (SELECT a FROM t UNION VALUES (1)) s",
       "Query parse error: Syntax error at 1:38 (pos 37): Expected SELECT after set operation (near:  a FROM t UNION VALUES (1)) s)"},
      {"SELECT * FROM a JOIN (SELECT 1) ON x", "Query parse error: JOIN subquery requires an alias"},
      {"SELECT * FROM a JOIN (1) s ON x", "Query parse error: Expected SELECT inside JOIN subquery parentheses"},
      {"SELECT * FROM t AS x", "Query parse error: Syntax error at 1:17 (pos 16): Unexpected token As after statement (near: SELECT * FROM t AS x)"},
      {"SELECT * FROM t WHER a = 1",
       "Query parse error: Syntax error at 1:17 (pos 16): Unexpected token Identifier(\"WHER\") after statement (did you mean WHERE?) "
       "(near: SELECT * FROM t WHER a = 1)"},
      {"SELECT * FROM 1", "Query parse error: Expected table name after FROM"},
      // Words that look like misspelt clause keywords are never aliases.
      {"SELECT * FROM t orders", "Query parse error: Syntax error at 1:17 (pos 16): Unexpected token Identifier(\"orders\") after statement "
                                 "(did you mean ORDER?) (near: SELECT * FROM t orders)"},
      {"SELECT * FROM 'x.csv' selct", "Query parse error: Syntax error at 1:23 (pos 22): Unexpected token Identifier(\"selct\") after statement "
                                      "(did you mean SELECT?) (near:  * FROM 'x.csv' selct)"},
      {"SELECT * FROM a JOIN 1", "Query parse error: Expected table name after JOIN"},
      {"SELECT * FROM a JOIN b", "Query parse error: Syntax error at 1:23 (pos 22): Expected On, got Eof (near:  * FROM a JOIN b)"},
      {"SELECT * FROM a LEFT b", "Query parse error: Syntax error at 1:22 (pos 21): Expected Join, got Identifier(\"b\") (did you mean BY?) (near: T * FROM a LEFT b)"},
      {"SELECT * FROM a JOIN topk_distance(v, [1], 2, 'l2') ON x",
       "Query parse error: Syntax error at 1:35 (pos 34): Expected On, got LParen (near: IN topk_distance(v, [1], 2, 'l2')"},
      {"SELECT * FROM read_parquet(path)", "Query parse error: Expected file path string in READ_PARQUET(), got Identifier(\"path\")"},
      {"SELECT * FROM read_csv('a', x = [1])", "Query parse error: Expected option value, got LBracket"},
      {"SELECT * FROM topk_distance(v, 1, 2, 'l2')", "Query parse error: topk_distance: second argument must be an array literal [f1, f2, ...]"},
      {"SELECT * FROM t LATERAL VIEW stack(0, 1) s AS k", "Query parse error: STACK requires a positive row count, got IntLit(0)"},
      {"SELECT * FROM t LATERAL VIEW stack(2, 1, 2, 3) s AS x", "Query parse error: STACK expected 2 values, got 3"},
      {"SELECT * FROM t LATERAL VIEW inline(x) t AS a", "Query parse error: INLINE currently requires ARRAY(NAMED_STRUCT(...))"},
      {"SELECT * FROM t LATERAL VIEW inline(array(named_struct('a', 1, 'b', 2, 'c', 3))) t AS x, y",
       "Query parse error: INLINE struct field/alias count mismatch"},
      {"SELECT * FROM t LATERAL VIEW json_tuple(doc, k) t AS a", "Query parse error: JSON_TUPLE keys must be string literals"},
      {"SELECT * FROM t LATERAL VIEW json_tuple(doc, 'a') t AS a, b", "Query parse error: JSON_TUPLE key/alias count mismatch"},
      {"SELECT * FROM t LATERAL VIEW flatten(x) t AS a", "Query parse error: Unsupported LATERAL VIEW function FLATTEN"},
      {"SELECT * FROM t LATERAL VIEW explode(x) AS a",
       "Query parse error: Syntax error at 1:41 (pos 40): Expected identifier (near: VIEW explode(x) AS a)"},
  };
  for (const auto& c : errors) EXPECT_EQ(parse_one(c.sql), c.want) << c.sql;
}

// The text of a key goes into `column`. For a column, a position such as 2 or an aggregate that is
// enough and `expr` is None; the other keys also carry their tree. In the text LOWER is
// upper-cased, in the tree it is not, and -a falls back to its debug text. nulls_first has three
// states: FIRST gives true, LAST gives false, and neither gives None, which also holds for the
// lone NULLS after t.c.
TEST(SqlParserSelect, OrderByKeys) {
  auto s = select_of("SELECT a FROM t ORDER BY a DESC NULLS FIRST, 2, COUNT(*) DESC, SUM(x) NULLS LAST, count(DISTINCT x), "
                     "COUNT(1), lower(name), (a + b), t.c NULLS, -a ASC");
  ASSERT_TRUE(s);
  const char* want[] = {
      "OrderByClause { column: \"a\", descending: true, nulls_first: Some(true), expr: None }",
      "OrderByClause { column: \"2\", descending: false, nulls_first: None, expr: None }",
      "OrderByClause { column: \"COUNT(*)\", descending: true, nulls_first: None, expr: None }",
      "OrderByClause { column: \"SUM(x)\", descending: false, nulls_first: Some(false), expr: None }",
      "OrderByClause { column: \"COUNT(x)\", descending: false, nulls_first: None, expr: None }",
      "OrderByClause { column: \"COUNT()\", descending: false, nulls_first: None, expr: None }",
      "OrderByClause { column: \"LOWER(name)\", descending: false, nulls_first: None, expr: Some(Function { name: \"lower\", "
      "args: [Column(\"name\")] }) }",
      "OrderByClause { column: \"(a + b)\", descending: false, nulls_first: None, expr: Some(Paren(BinaryOp { left: Column(\"a\"), "
      "op: Add, right: Column(\"b\") })) }",
      "OrderByClause { column: \"t.c\", descending: false, nulls_first: None, expr: None }",
      "OrderByClause { column: \"UnaryOp { op: Minus, expr: Column(\\\"a\\\") }\", descending: false, nulls_first: None, "
      "expr: Some(UnaryOp { op: Minus, expr: Column(\"a\") }) }",
  };
  // Ties the number of keys to the number of rows before either is indexed, so a key added to one
  // side alone stops the test here.
  ASSERT_EQ(s->order_by.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(debug_text(s->order_by[i]), want[i]);

  // A key that starts with a plain column ends there: in `a + 1` the + at offset 27 is left over,
  // while (a + b) above is read whole. A string literal cannot be a key. For the unclosed COUNT(
  // the position is that of the opening parenthesis, offset 30, not the end of the text at 31.
  const Case errors[] = {
      {"SELECT a FROM t ORDER BY 'x'", "Query parse error: Syntax error at 1:26 (pos 25): Unexpected token StringLit(\"x\") after statement "
                                       "(near: FROM t ORDER BY 'x')"},
      {"SELECT a FROM t ORDER BY a + 1", "Query parse error: Syntax error at 1:28 (pos 27): Unexpected token Plus after statement "
                                         "(near: OM t ORDER BY a + 1)"},
      {"SELECT a FROM t ORDER BY COUNT(", "Query parse error: Syntax error at 1:31 (pos 30): Unclosed parenthesis in ORDER BY aggregate "
                                          "(near: t ORDER BY COUNT()"},
  };
  for (const auto& c : errors) EXPECT_EQ(parse_one(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace zarn::sql
