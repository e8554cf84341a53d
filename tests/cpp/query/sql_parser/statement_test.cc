/*
 * Pins down how statements beyond a lone SELECT are parsed: set operations, WITH, the INSERT
 * forms, UPDATE and DELETE, DDL, session commands, COPY, Hive multi-table INSERT and the folding
 * of column defaults. Tables of Case rows mostly go through expect_all, which compares the string
 * from parse_one; where single fields matter, a test calls parse_statement and walks the tree with
 * as<>. select_a_from supplies the text of a nested SELECT, so that longer expectations need not
 * repeat it, and folded wraps a DEFAULT expression in a CREATE TABLE. The tests share constants
 * but no changing state.
 */
#include <gtest/gtest.h>

#include "query/sql_parser/default_fold.h"
#include "sql_parser_test_util.h"

namespace zarn::sql {
namespace {

using testing::parse_one;

// A statement text and the exact result expected for it: the tree's debug text if it parses,
// otherwise the error message. A table may mix the two, so a form that works can stand next to a
// close one that does not. In DefaultFolding `sql` is just the expression after DEFAULT.
struct Case {
  const char* sql;
  const char* want;
};

// Takes a half-open range of rows, as given by std::begin and std::end, so tables of different
// lengths share one loop. A failure is reported from the line below whichever test called, so the
// streamed text is what identifies the row; EXPECT keeps the loop going after it.
void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(parse_one(c->sql), c->want) << c->sql;
}

// The debug text of SELECT a FROM t, as it appears inside other statements.
constexpr const char* kSelectAFromT =
    "SelectStatement { distinct: false, distinct_on: None, columns: [Column(\"a\")], from: Some(Table { table: \"t\", "
    "alias: None }), joins: [], where_clause: None, group_by: [], group_by_exprs: [], having: None, order_by: [], "
    "limit: None, offset: None, window_row_number_limit: None }";

std::string select_a_from(std::string_view table) {
  std::string s = kSelectAFromT;
  // The search includes the quotes: "t" with quotes occurs once in the constant, as the table's
  // name, while a bare t would first match inside SelectStatement. For u the three characters "t"
  // give way to "u". If the constant ever lost that piece, find would return npos and replace
  // would throw std::out_of_range.
  s.replace(s.find("\"t\""), 3, "\"" + std::string(table) + "\"");
  return s;
}

// ORDER BY and LIMIT after the last SELECT belong to the whole union: they sit on the
// UnionStatement, and both sides come out as the bare SELECT that select_a_from describes.
TEST(SqlParserStatement, SetOperationsWithTrailingClauses) {
  auto r = parse_statement("SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY a LIMIT 5");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(debug_text(*r), "Union(UnionStatement { left: Select(" + select_a_from("t") + "), right: Select(" + select_a_from("u") +
                                "), all: true, set_op: Union, order_by: [OrderByClause { column: \"a\", descending: false, "
                                "nulls_first: None, expr: None }], limit: Some(5), offset: None })");

  // Operators are grouped strictly from the left, with no higher rank for INTERSECT. The chain
  // becomes ((1 UNION 2) INTERSECT 3) EXCEPT ALL 4, so the last operator is the root and each step
  // down `left` reaches the one before it.
  auto chain = parse_statement("SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT ALL SELECT 4");
  ASSERT_TRUE(chain.ok());
  const auto& outer = *chain->as<UnionStatement>();
  EXPECT_EQ(outer.set_op, SetOperation::Except);
  EXPECT_TRUE(outer.all);
  EXPECT_EQ(outer.left->as<UnionStatement>()->set_op, SetOperation::Intersect);
  EXPECT_EQ(outer.left->as<UnionStatement>()->left->as<UnionStatement>()->set_op, SetOperation::Union);

  auto limits = parse_statement("SELECT a FROM t LIMIT 10 OFFSET 5");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->as<SelectStatement>()->limit, 10u);
  EXPECT_EQ(limits->as<SelectStatement>()->offset, 5u);
  auto offset_only = parse_statement("SELECT a FROM t OFFSET 5");
  ASSERT_TRUE(offset_only.ok());
  // OFFSET alone is valid and leaves the limit empty instead of giving it a default.
  EXPECT_FALSE(offset_only->as<SelectStatement>()->limit);
  EXPECT_EQ(offset_only->as<SelectStatement>()->offset, 5u);

  // LIMIT has to come before OFFSET: in the third text the statement is complete after OFFSET 5,
  // so the LIMIT at offset 25 is left over. The word DISTINCT is refused after UNION, where ALL or
  // a SELECT may stand.
  const Case errors[] = {
      {"SELECT a FROM t LIMIT x", "Query parse error: Expected number after LIMIT"},
      {"SELECT a FROM t OFFSET y", "Query parse error: Expected number after OFFSET"},
      {"SELECT a FROM t OFFSET 5 LIMIT 10",
       "Query parse error: Syntax error at 1:26 (pos 25): Unexpected token Limit after statement (near: FROM t OFFSET 5 LIMIT 10)"},
      {"SELECT 1 UNION DISTINCT SELECT 2",
       "Query parse error: Syntax error at 1:16 (pos 15): Expected SELECT after set operation (near: SELECT 1 UNION DISTINCT SELECT )"},
  };
  expect_all(std::begin(errors), std::end(errors));
}

// Several CTEs nest instead of forming a list: the `main` of a is the Cte of b, and the `main` of
// b is the final SELECT. RECURSIVE is written once but marks both nodes. Column aliases after a
// name stay with their own CTE.
TEST(SqlParserStatement, With) {
  auto r = parse_statement("WITH RECURSIVE a AS (SELECT a FROM t), b (x, y) AS (SELECT a FROM u) SELECT a FROM t");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(debug_text(*r), "Cte { name: \"a\", column_aliases: [], body: Select(" + select_a_from("t") +
                                "), main: Cte { name: \"b\", column_aliases: [\"x\", \"y\"], body: Select(" + select_a_from("u") +
                                "), main: Select(" + select_a_from("t") + "), recursive: true }, recursive: true }");
  auto plain = parse_statement("WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->as<SqlStatement::Cte>()->recursive);
  // The statement after the CTE list need not be a SELECT; an INSERT with a query becomes `main`
  // in the same way.
  EXPECT_TRUE(plain->as<SqlStatement::Cte>()->main->is<SqlStatement::InsertSelect>());
  EXPECT_EQ(parse_one("WITH c SELECT 1"),
            "Query parse error: Syntax error at 1:8 (pos 7): Expected As, got Select (near: WITH c SELECT 1)");
}

// A row of VALUES takes literals, signed numbers, number arrays and DEFAULT but no expressions, so
// a + 1 fails at a. The right sides after DO UPDATE SET are full expressions, so w = w + 1 works
// there. An array is stored as the bytes of 32-bit floats, low byte first: 1 is 0x3F800000, hence
// 0, 0, 128, 63, and 2 is 0x40000000, hence 0, 0, 0, 64.
TEST(SqlParserStatement, InsertForms) {
  // None and an empty list mean different things. Without a column list `columns` is None, while
  // DEFAULT VALUES gives Some([]) with a single empty row. Likewise `do_update` is None for DO
  // NOTHING and holds the assignments for DO UPDATE. A conflict target in parentheses is required,
  // so `ON CONFLICT DO` stops at DO. In x'' the x is read as a name and refused. INSERT OVERWRITE
  // accepts a query but not VALUES.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'a', NULL), (DEFAULT, -2.5, [1, 2])",
       "Insert { table: \"t\", columns: None, values: [[Value(Int64(1)), Value(String(\"a\")), Value(Null)], [Default, "
       "Value(Float64(-2.5)), Value(Binary([0, 0, 128, 63, 0, 0, 0, 64]))]] }"},
      {"INSERT INTO s.t (a, b) VALUES (TRUE, - 5), ([], x'')",
       "Query parse error: Expected literal value, got Identifier(\"x\")"},
      {"INSERT INTO s.t (a, b) VALUES (TRUE, - 5), ([], 'x')",
       "Insert { table: \"s.t\", columns: Some([\"a\", \"b\"]), values: [[Value(Bool(true)), Value(Int64(-5))], "
       "[Value(Binary([])), Value(String(\"x\"))]] }"},
      {"INSERT INTO t DEFAULT VALUES", "Insert { table: \"t\", columns: Some([]), values: [[]] }"},
      {"INSERT INTO t (a) DEFAULT VALUES",
       "Query parse error: Syntax error at 1:19 (pos 18): INSERT DEFAULT VALUES cannot use a column list (near: SERT INTO t (a) DEFAULT VALUES)"},
      {"INSERT INTO t VALUES ()", "Query parse error: Expected literal value, got RParen"},
      {"INSERT INTO t VALUES (a + 1)", "Query parse error: Expected literal value, got Identifier(\"a\")"},
      {"INSERT INTO t VALUES (-x)", "Query parse error: Expected number after '-', got Identifier(\"x\")"},
      {"INSERT INTO t VALUES ([1, 'a'])", "Query parse error: Expected number in array literal, got StringLit(\"a\")"},
      {"INSERT INTO t (_id, v) VALUES (1, 'x') ON CONFLICT (_id) DO UPDATE SET v = 'y', w = w + 1",
       "InsertOnConflict { table: \"t\", columns: Some([\"_id\", \"v\"]), values: [[Value(Int64(1)), Value(String(\"x\"))]], "
       "conflict_columns: [\"_id\"], do_update: Some([(\"v\", Literal(String(\"y\"))), (\"w\", BinaryOp { left: Column(\"w\"), "
       "op: Add, right: Literal(Int64(1)) })]) }"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO NOTHING",
       "InsertOnConflict { table: \"t\", columns: None, values: [[Value(Int64(1))]], conflict_columns: [\"a\", \"b\"], do_update: None }"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
       "Query parse error: Syntax error at 1:38 (pos 37): Expected LParen, got Identifier(\"DO\") (did you mean OR?) "
       "(near: (1) ON CONFLICT DO NOTHING)"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE (a) DO NOTHING",
       "Query parse error: Syntax error at 1:29 (pos 28): Expected CONFLICT after ON (near: t VALUES (1) ON DUPLICATE (a) DO)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) THEN NOTHING",
       "Query parse error: Syntax error at 1:42 (pos 41): Expected identifier (near: ON CONFLICT (a) THEN NOTHING)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DONE NOTHING",
       "Query parse error: Syntax error at 1:42 (pos 41): Expected DO after conflict target (near: ON CONFLICT (a) DONE NOTHING)"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO SKIP",
       "Query parse error: Syntax error at 1:45 (pos 44): Expected UPDATE or NOTHING after DO (near: CONFLICT (a) DO SKIP)"},
      {"INSERT t VALUES (1)", "Query parse error: Syntax error at 1:8 (pos 7): Expected Into, got Identifier(\"t\") (did you mean OR?) "
                              "(near: INSERT t VALUES (1))"},
      {"INSERT OVERWRITE t VALUES (1)", "Query parse error: INSERT OVERWRITE requires SELECT or WITH query"},
  };
  expect_all(std::begin(cases), std::end(cases));

  auto select = parse_statement("INSERT INTO t (a, b) SELECT x, y FROM u UNION SELECT 1, 2");
  ASSERT_TRUE(select.ok());
  // The union is taken whole as the source; the query does not end after its first SELECT.
  EXPECT_TRUE(select->as<SqlStatement::InsertSelect>()->query->is<UnionStatement>());

  // Partition values keep the type of their literal, so dt stays a string and is not turned into a
  // date. The word TABLE is optional after OVERWRITE, as the lower-case text further down shows,
  // where the query is a WITH.
  auto overwrite = parse_statement("INSERT OVERWRITE TABLE s.t PARTITION (dt = '2024-01-01', h = 3) SELECT a FROM t");
  ASSERT_TRUE(overwrite.ok());
  EXPECT_EQ(debug_text(*overwrite), "InsertOverwrite { table: \"s.t\", partition: [(\"dt\", String(\"2024-01-01\")), (\"h\", Int64(3))], "
                                    "query: Select(" + select_a_from("t") + ") }");
  auto lower = parse_statement("insert overwrite t with c as (select 1) select a from t");
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(lower->as<SqlStatement::InsertOverwrite>()->query->is<SqlStatement::Cte>());
}

TEST(SqlParserStatement, UpdateDeleteExplain) {
  // UPDATE and DELETE parse without a WHERE and then have None as where_clause. In `EXPLAIN
  // analyze` the second word is consumed as the modifier, whatever its case, so no statement is
  // left and the error position is 15, the length of the text. EXPLAIN may wrap another EXPLAIN,
  // and each level has its own analyze flag.
  const Case cases[] = {
      {"UPDATE t SET a = a + 1", "Update { table: \"t\", assignments: [(\"a\", BinaryOp { left: Column(\"a\"), op: Add, "
                                 "right: Literal(Int64(1)) })], where_clause: None }"},
      {"UPDATE s.t SET a = 1, b = 'x' WHERE _id = 3",
       "Update { table: \"s.t\", assignments: [(\"a\", Literal(Int64(1))), (\"b\", Literal(String(\"x\")))], "
       "where_clause: Some(BinaryOp { left: Column(\"_id\"), op: Eq, right: Literal(Int64(3)) }) }"},
      {"DELETE FROM t WHERE a IS NOT NULL", "Delete { table: \"t\", where_clause: Some(IsNull { column: \"a\", negated: true }) }"},
      {"DELETE FROM t", "Delete { table: \"t\", where_clause: None }"},
      {"DELETE t", "Query parse error: Syntax error at 1:8 (pos 7): Expected From, got Identifier(\"t\") (did you mean OR?) (near: DELETE t)"},
      {"UPDATE t a = 1", "Query parse error: Syntax error at 1:10 (pos 9): Expected Set, got Identifier(\"a\") (did you mean AS?) "
                         "(near: UPDATE t a = 1)"},
      {"EXPLAIN analyze", "Query parse error: Syntax error at 1:16 (pos 15): Expected SQL statement (near: EXPLAIN analyze)"},
      {"EXPLAIN EXPLAIN DELETE FROM t", "Explain { stmt: Explain { stmt: Delete { table: \"t\", where_clause: None }, analyze: false }, "
                                        "analyze: false }"},
  };
  expect_all(std::begin(cases), std::end(cases));
  auto analyze = parse_statement("EXPLAIN ANALYZE SELECT a FROM t");
  ASSERT_TRUE(analyze.ok());
  EXPECT_EQ(debug_text(*analyze), "Explain { stmt: Select(" + select_a_from("t") + "), analyze: true }");
}

// Constraints are listed in the order they are written. PRIMARY KEY adds NotNull behind itself
// unless the column already has it: `BIGINT PRIMARY KEY` gives [PrimaryKey, NotNull], while `NOT
// NULL PRIMARY KEY` gives [NotNull, PrimaryKey] with no second entry.
TEST(SqlParserStatement, CreateTable) {
  // Type names are mapped: DECIMAL and NUMERIC become String and lose their precision, TINYINT
  // becomes Int8. CHECK stores the source text between its parentheses, trimmed at both ends with
  // inner parentheses intact, so `( a > 0 AND (a < 10) )` gives `a > 0 AND (a < 10)`. A default
  // that depends on the clock, such as now or CURRENT_DATE, is recorded as a DefaultFunction and
  // not folded to a value. TEMP may stand before or after TABLE, and a table without a column list
  // has zero columns.
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS s.t (id BIGINT PRIMARY KEY, name VARCHAR NOT NULL UNIQUE, score DOUBLE DEFAULT 0.5, "
       "ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
       "CreateTable { table: \"s.t\", columns: [ColumnDef { name: \"id\", data_type: Int64, constraints: [PrimaryKey, NotNull] }, "
       "ColumnDef { name: \"name\", data_type: String, constraints: [NotNull, Unique] }, ColumnDef { name: \"score\", "
       "data_type: Float64, constraints: [Default(Float64(0.5))] }, ColumnDef { name: \"ts\", data_type: Timestamp, "
       "constraints: [DefaultFunction(CurrentTimestamp)] }], if_not_exists: true, temp: false }"},
      {"CREATE TABLE t (id INT NOT NULL PRIMARY KEY)",
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"id\", data_type: Int32, constraints: [NotNull, PrimaryKey] }], "
       "if_not_exists: false, temp: false }"},
      {"CREATE TEMP TABLE t (a TINYINT)", "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Int8, "
                                          "constraints: [] }], if_not_exists: false, temp: true }"},
      {"CREATE TABLE TEMPORARY t (a real)", "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Float32, "
                                            "constraints: [] }], if_not_exists: false, temp: true }"},
      {"CREATE TEMP TABLE temp (a INT)", "CreateTable { table: \"temp\", columns: [ColumnDef { name: \"a\", data_type: Int32, "
                                         "constraints: [] }], if_not_exists: false, temp: true }"},
      {"CREATE TABLE t", "CreateTable { table: \"t\", columns: [], if_not_exists: false, temp: false }"},
      {"CREATE TABLE t (a DECIMAL(10, 2), b NUMERIC(5), c numeric, d f32_vector, e Vector, f ARRAY, g auto_json)",
       "Query parse error: Syntax error at 1:104 (pos 103): Unknown data type: auto_json (near: RAY, g auto_json))"},
      {"CREATE TABLE t (a DECIMAL(10, 2), b NUMERIC(5), c numeric, d f32_vector, e Vector, f ARRAY, g json)",
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: String, constraints: [] }, ColumnDef { name: \"b\", "
       "data_type: String, constraints: [] }, ColumnDef { name: \"c\", data_type: String, constraints: [] }, ColumnDef { name: \"d\", "
       "data_type: Float32Vector, constraints: [] }, ColumnDef { name: \"e\", data_type: Binary, constraints: [] }, ColumnDef { "
       "name: \"f\", data_type: Array, constraints: [] }, ColumnDef { name: \"g\", data_type: Json, constraints: [] }], "
       "if_not_exists: false, temp: false }"},
      {"CREATE TABLE t (a INT CHECK ( a > 0 AND (a < 10) ), b INT REFERENCES parent (id), c INT AUTO_INCREMENT UNIQUE)",
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Int32, constraints: [Check(\"a > 0 AND (a < 10)\")] }, "
       "ColumnDef { name: \"b\", data_type: Int32, constraints: [ForeignKey { ref_table: \"parent\", ref_column: \"id\" }] }, "
       "ColumnDef { name: \"c\", data_type: Int32, constraints: [Autoincrement, Unique] }], if_not_exists: false, temp: false }"},
      {"CREATE TABLE t (a INT CHECK ())", "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Int32, "
                                          "constraints: [Check(\"\")] }], if_not_exists: false, temp: false }"},
      {"CREATE TABLE t (a TIMESTAMP DEFAULT now, b DATE DEFAULT CURRENT_DATE NOT NULL, c TIMESTAMP DEFAULT (now()), "
       "d BIGINT DEFAULT unix_timestamp())",
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Timestamp, constraints: [DefaultFunction(CurrentTimestamp)] }, "
       "ColumnDef { name: \"b\", data_type: Date, constraints: [DefaultFunction(CurrentDate), NotNull] }, ColumnDef { name: \"c\", "
       "data_type: Timestamp, constraints: [DefaultFunction(CurrentTimestamp)] }, ColumnDef { name: \"d\", data_type: Int64, "
       "constraints: [DefaultFunction(UnixTimestamp)] }], if_not_exists: false, temp: false }"},
      {"CREATE TABLE t (a INT DEFAULT 0 PRIMARY KEY, b TEXT DEFAULT NULL UNIQUE)",
       "CreateTable { table: \"t\", columns: [ColumnDef { name: \"a\", data_type: Int32, constraints: [Default(Int64(0)), PrimaryKey, "
       "NotNull] }, ColumnDef { name: \"b\", data_type: String, constraints: [Default(Null), Unique] }], if_not_exists: false, temp: false }"},
  };
  expect_all(std::begin(cases), std::end(cases));
  // AS with a query in place of the column list switches to a different node, CreateTableAs, which
  // still carries the IF NOT EXISTS and TEMP flags.
  auto as = parse_statement("CREATE TEMP TABLE IF NOT EXISTS t AS SELECT a FROM t");
  ASSERT_TRUE(as.ok());
  EXPECT_EQ(debug_text(*as), "CreateTableAs { table: \"t\", query: Select(" + select_a_from("t") + "), if_not_exists: true, temp: true }");

  // An unknown type is reported at the token after its name: INT8 ends at offset 21 and the
  // position is 22. In `PRIMARY KEY (a)` on its own, PRIMARY is taken as a column name and KEY as
  // its type. After CREATE TABLE, temp is a modifier, so a name is still expected at the
  // parenthesis; with TEMP already given, the table itself can be called temp. After DEFAULT 0 the
  // expression goes on, so NOT is taken as the start of NOT LIKE or NOT IN and fails at NULL.
  const Case errors[] = {
      {"CREATE TABLE t (a VARCHAR(10))", "Query parse error: Syntax error at 1:26 (pos 25): Expected RParen, got LParen (near: BLE t (a VARCHAR(10)))"},
      {"CREATE TABLE t (a INT8)", "Query parse error: Syntax error at 1:23 (pos 22): Unknown data type: INT8 (near:  TABLE t (a INT8))"},
      {"CREATE TABLE t (a 1)", "Query parse error: Syntax error at 1:19 (pos 18): Expected data type (near: EATE TABLE t (a 1))"},
      {"CREATE TABLE t (a INT DEFAULT 0 NOT NULL)",
       "Query parse error: Syntax error at 1:37 (pos 36): Expected LIKE/IN/BETWEEN/REGEXP after NOT (near: T DEFAULT 0 NOT NULL))"},
      {"CREATE TABLE t (a INT NOT 1)", "Query parse error: Syntax error at 1:27 (pos 26): Expected NULL after NOT (near: LE t (a INT NOT 1))"},
      {"CREATE TABLE t (a INT PRIMARY)", "Query parse error: Syntax error at 1:30 (pos 29): Expected KEY after PRIMARY (near: t (a INT PRIMARY))"},
      {"CREATE TABLE t (a INT CHECK a)", "Query parse error: Syntax error at 1:29 (pos 28): Expected '(' after CHECK (near:  t (a INT CHECK a))"},
      {"CREATE TABLE t (a INT CHECK (a > 0", "Query parse error: Syntax error at 1:29 (pos 28): Unclosed CHECK expression (near:  t (a INT CHECK (a > 0)"},
      {"CREATE TABLE t (a INT REFERENCES p id)",
       "Query parse error: Syntax error at 1:36 (pos 35): Expected '(' after REFERENCES table (near: NT REFERENCES p id))"},
      {"CREATE TABLE t (a INT REFERENCES p (id, x))",
       "Query parse error: Syntax error at 1:39 (pos 38): Expected ')' after REFERENCES column (near: REFERENCES p (id, x)))"},
      {"CREATE TABLE t (a INT NULL)", "Query parse error: Syntax error at 1:23 (pos 22): Expected RParen, got Null (near:  TABLE t (a INT NULL))"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (a))",
       "Query parse error: Syntax error at 1:36 (pos 35): Unknown data type: KEY (near: NT, PRIMARY KEY (a)))"},
      {"CREATE TABLE t (a INT, UNIQUE (a))", "Query parse error: Syntax error at 1:24 (pos 23): Expected identifier (near: TABLE t (a INT, UNIQUE (a)))"},
      {"CREATE TABLE temp (a INT)", "Query parse error: Syntax error at 1:19 (pos 18): Expected identifier (near: EATE TABLE temp (a INT))"},
      {"CREATE UNIQUE TABLE t (a INT)", "Query parse error: Syntax error at 1:15 (pos 14): Expected INDEX after CREATE UNIQUE (near: CREATE UNIQUE TABLE t (a INT))"},
      {"CREATE SEQUENCE s", "Query parse error: Syntax error at 1:8 (pos 7): Expected TABLE, VIEW, or INDEX after CREATE (near: CREATE SEQUENCE s)"},
  };
  expect_all(std::begin(errors), std::end(errors));
}

// Close statements differ in what they accept. DROP TABLE and DROP INDEX take IF EXISTS, DROP VIEW
// does not, and DROP INDEX also needs ON with the table. ADD works with or without the word
// COLUMN, but nothing is read after its type, so NOT NULL is left over at offset 29. RENAME is for
// a column, so `RENAME TO u` fails at TO.
TEST(SqlParserStatement, OtherDdl) {
  // In the WITH list of CREATE FTS INDEX an unknown option is skipped, and a cache_size that is
  // not a number leaves the default of 10000. lazy_load is set by TRUE as well as by 1, but a
  // quoted 'true' is an error, because a string is not accepted as a value there. Without WITH the
  // two settings are false and 10000. For CREATE INDEX the type after USING is upper-cased, so
  // btree gives BTREE.
  const Case cases[] = {
      {"CREATE UNIQUE INDEX IF NOT EXISTS ix ON t (a, b) USING btree",
       "CreateIndex { name: \"ix\", table: \"t\", columns: [\"a\", \"b\"], unique: true, index_type: Some(\"BTREE\"), if_not_exists: true }"},
      {"CREATE INDEX ix ON t (a)", "CreateIndex { name: \"ix\", table: \"t\", columns: [\"a\"], unique: false, index_type: None, if_not_exists: false }"},
      {"DROP INDEX IF EXISTS ix ON t", "DropIndex { name: \"ix\", table: \"t\", if_exists: true }"},
      {"DROP INDEX ix", "Query parse error: Syntax error at 1:14 (pos 13): Expected On, got Eof (near: DROP INDEX ix)"},
      {"DROP TABLE IF EXISTS s.t", "DropTable { table: \"s.t\", if_exists: true }"},
      {"DROP VIEW v", "DropView { name: \"v\" }"},
      {"DROP VIEW IF EXISTS v", "Query parse error: Syntax error at 1:11 (pos 10): Expected identifier (near: DROP VIEW IF EXISTS v)"},
      {"DROP SCHEMA s", "Query parse error: Syntax error at 1:6 (pos 5): Expected TABLE, VIEW, or INDEX after DROP (near: DROP SCHEMA s)"},
      {"ALTER TABLE t ADD COLUMN c TEXT", "AlterTable { table: \"t\", operation: AddColumn { name: \"c\", data_type: String } }"},
      {"ALTER TABLE s.t ADD c BIGINT NOT NULL", "Query parse error: Syntax error at 1:30 (pos 29): Unexpected token Not after statement (near: .t ADD c BIGINT NOT NULL)"},
      {"ALTER TABLE t DROP c", "AlterTable { table: \"t\", operation: DropColumn { name: \"c\" } }"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "AlterTable { table: \"t\", operation: RenameColumn { old_name: \"a\", new_name: \"b\" } }"},
      {"ALTER TABLE t RENAME TO u", "Query parse error: Syntax error at 1:22 (pos 21): Expected identifier (near:  TABLE t RENAME TO u)"},
      {"ALTER TABLE t SET x", "Query parse error: Syntax error at 1:15 (pos 14): Expected ADD, DROP, or RENAME (near: ALTER TABLE t SET x)"},
      {"TRUNCATE TABLE s.t", "TruncateTable { table: \"s.t\" }"},
      {"TRUNCATE t", "Query parse error: Syntax error at 1:10 (pos 9): Expected Table, got Identifier(\"t\") (did you mean OR?) (near: TRUNCATE t)"},
      {"CREATE FTS INDEX ON docs (title, body) WITH (lazy_load = TRUE, cache_size = 500, other = x)",
       "CreateFtsIndex { table: \"docs\", fields: Some([\"title\", \"body\"]), lazy_load: true, cache_size: 500 }"},
      {"CREATE FTS INDEX ON docs WITH (cache_size = big, lazy_load = 1)",
       "CreateFtsIndex { table: \"docs\", fields: None, lazy_load: true, cache_size: 10000 }"},
      {"CREATE FTS INDEX ON docs", "CreateFtsIndex { table: \"docs\", fields: None, lazy_load: false, cache_size: 10000 }"},
      {"CREATE FTS INDEX ON docs WITH (lazy_load = 'true')", "Query parse error: Expected value in WITH options, got StringLit(\"true\")"},
      {"CREATE FTS ON docs", "Query parse error: Expected INDEX after CREATE FTS, got On"},
      {"DROP FTS INDEX ON docs", "DropFtsIndex { table: \"docs\" }"},
      {"DROP FTS docs", "Query parse error: Expected INDEX after DROP FTS, got Identifier(\"docs\")"},
      {"ALTER FTS INDEX ON docs disable", "AlterFtsIndexDisable { table: \"docs\" }"},
      {"ALTER FTS INDEX ON docs ENABLE", "AlterFtsIndexEnable { table: \"docs\" }"},
      {"ALTER FTS INDEX ON docs PAUSE", "Query parse error: Expected ENABLE or DISABLE after ALTER FTS INDEX ON table, got Identifier(\"PAUSE\")"},
      {"ALTER FTS ON docs", "Query parse error: Expected INDEX after ALTER FTS, got On"},
      {"CREATE VIEW v AS WITH x AS (SELECT 1) SELECT 1",
       "Query parse error: Syntax error at 1:18 (pos 17): Expected SELECT after AS (near: REATE VIEW v AS WITH x AS (SELEC)"},
  };
  expect_all(std::begin(cases), std::end(cases));
  auto view = parse_statement("CREATE VIEW v AS SELECT a FROM t ORDER BY a LIMIT 3");
  ASSERT_TRUE(view.ok());
  // CreateView holds a SelectStatement directly, in line with the last row above, where a view
  // over a WITH is refused. The reference points into `view`, which has to stay alive while it is
  // used.
  const auto& stmt = view->as<SqlStatement::CreateView>()->stmt;
  EXPECT_EQ(stmt.limit, 3u);
  EXPECT_EQ(stmt.order_by.size(), 1u);
}

// Short forms give the same node as long ones: RELEASE sp and RELEASE SAVEPOINT sp, SHOW FTS and
// SHOW FTS INDEXES, DESC and DESCRIBE TABLE. BEGIN takes TRANSACTION as an optional word but
// COMMIT does not, so there it is left over at offset 7.
TEST(SqlParserStatement, SessionAndUtility) {
  const Case cases[] = {
      {"BEGIN", "BeginTransaction { read_only: false }"},
      {"BEGIN TRANSACTION", "BeginTransaction { read_only: false }"},
      {"begin transaction read only", "BeginTransaction { read_only: true }"},
      {"BEGIN READ WRITE", "Query parse error: Syntax error at 1:12 (pos 11): Expected ONLY after READ (near: BEGIN READ WRITE)"},
      {"COMMIT", "Commit"},
      {"COMMIT TRANSACTION", "Query parse error: Syntax error at 1:8 (pos 7): Unexpected token Transaction after statement (near: COMMIT TRANSACTION)"},
      {"ROLLBACK", "Rollback"},
      {"ROLLBACK TO SAVEPOINT sp", "RollbackToSavepoint { name: \"sp\" }"},
      {"ROLLBACK TO sp", "RollbackToSavepoint { name: \"sp\" }"},
      {"SAVEPOINT sp", "Savepoint { name: \"sp\" }"},
      {"RELEASE sp", "ReleaseSavepoint { name: \"sp\" }"},
      {"release savepoint sp", "ReleaseSavepoint { name: \"sp\" }"},
      {"SET VARIABLE x = 'abc'", "SetVariable { name: \"x\", value: String(\"abc\") }"},
      {"SET VARIABLE x = -3", "SetVariable { name: \"x\", value: Int64(-3) }"},
      {"SET VARIABLE v = [0.5, -1]", "SetVariable { name: \"v\", value: Binary([0, 0, 0, 63, 0, 0, 128, 191]) }"},
      {"SET x = 1", "Query parse error: Syntax error at 1:5 (pos 4): Expected VARIABLE after SET (near: SET x = 1)"},
      {"SET VARIABLE x = y", "Query parse error: Expected literal value, got Identifier(\"y\")"},
      {"RESET VARIABLE x", "ResetVariable { name: \"x\" }"},
      {"RESET x", "Query parse error: Syntax error at 1:7 (pos 6): Expected VARIABLE after RESET (near: RESET x)"},
      {"show tables", "ShowTables"},
      {"SHOW DATABASES", "ShowDatabases"},
      {"SHOW COLUMNS FROM t", "ShowColumns { table: \"t\" }"},
      {"SHOW COLUMNS t", "ShowColumns { table: \"t\" }"},
      {"SHOW FTS INDEXES", "ShowFtsIndexes"},
      {"SHOW FTS", "ShowFtsIndexes"},
      {"SHOW INDEXES", "Query parse error: Expected TABLES, DATABASES, COLUMNS, or FTS after SHOW, got Identifier(\"INDEXES\")"},
      {"SHOW COLUMNS FROM s.t", "Query parse error: Syntax error at 1:20 (pos 19): Unexpected token Dot after statement (near: W COLUMNS FROM s.t)"},
      {"DESC t", "Describe { table: \"t\" }"},
      {"describe t", "Describe { table: \"t\" }"},
      {"DESCRIBE TABLE t", "Describe { table: \"t\" }"},
      {"ANALYZE TABLE t", "AnalyzeTable { table: \"t\" }"},
      {"REINDEX t", "Reindex { table: \"t\" }"},
      {"PRAGMA integrity_check", "Pragma { name: \"integrity_check\", arg: None }"},
      {"PRAGMA table_info(t)", "Pragma { name: \"table_info\", arg: Some(\"t\") }"},
      {"PRAGMA table_info = t", "Pragma { name: \"table_info\", arg: Some(\"t\") }"},
      {"PRAGMA cache = 2.0", "Pragma { name: \"cache\", arg: Some(\"2\") }"},
      {"PRAGMA cache = 'x'", "Pragma { name: \"cache\", arg: Some(\"x\") }"},
      {"PRAGMA x = -1", "Query parse error: Syntax error at 1:12 (pos 11): Unexpected token Minus after statement (near: PRAGMA x = -1)"},
      {"PRAGMA table_info('t')", "Query parse error: Syntax error at 1:19 (pos 18): Expected identifier (near: AGMA table_info('t'))"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(SqlParserStatement, Copy) {
  // A Parquet copy with no option list has its own nodes, CopyToParquet and CopyFromParquet; with
  // an option such as COMPRESSION, or in another format, the general CopyExport and CopyImport are
  // used. FORMAT is taken out of the options. The names that remain are lower-cased, their values
  // are text, and a name without a value, such as HEADER, gets "true". A table name has one part
  // here, so s.t is refused.
  const Case cases[] = {
      {"COPY t TO 'out.parquet'", "CopyToParquet { table: \"t\", file_path: \"out.parquet\" }"},
      {"COPY t TO 'out.parquet' (COMPRESSION zstd)",
       "CopyExport { table: \"t\", file_path: \"out.parquet\", format: \"PARQUET\", options: [(\"compression\", \"zstd\")] }"},
      {"COPY t TO 'OUT.CSV'", "CopyExport { table: \"t\", file_path: \"OUT.CSV\", format: \"CSV\", options: [] }"},
      {"COPY t FROM 'in.tsv' (HEADER, DELIMITER '|')",
       "CopyImport { table: \"t\", file_path: \"in.tsv\", format: \"CSV\", options: [(\"header\", \"true\"), (\"delimiter\", \"|\")] }"},
      {"COPY t FROM 'data.bin'", "CopyFromParquet { table: \"t\", file_path: \"data.bin\" }"},
      {"COPY t FROM 'x' (FORMAT json)", "CopyImport { table: \"t\", file_path: \"x\", format: \"JSON\", options: [] }"},
      {"COPY t FROM 'x.ndjson' (header false, skip 2, FORMAT csv, format parquet)",
       "CopyImport { table: \"t\", file_path: \"x.ndjson\", format: \"PARQUET\", options: [(\"header\", \"false\"), (\"skip\", \"2\")] }"},
      {"COPY t TO 'a.jsonl'", "CopyExport { table: \"t\", file_path: \"a.jsonl\", format: \"JSON\", options: [] }"},
      {"COPY t TO 'a.txt' WITH (FORMAT csv, HEADER false)",
       "CopyExport { table: \"t\", file_path: \"a.txt\", format: \"CSV\", options: [(\"header\", \"false\")] }"},
      {"COPY t FROM 'x' (FORMAT 'csv')", "Query parse error: Syntax error at 1:25 (pos 24): Expected identifier (near: ROM 'x' (FORMAT 'csv'))"},
      {"COPY t INTO 'f'", "Query parse error: Expected TO or FROM in COPY statement"},
      {"COPY t WRITE 'f'", "Query parse error: Expected TO or FROM in COPY statement"},
      {"COPY t TO f", "Query parse error: Expected file path string after COPY table TO/FROM"},
      {"COPY s.t TO 'f'", "Query parse error: Expected TO or FROM after COPY table"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// A single FROM at the front serves several INSERT branches. Each branch becomes an
// InsertOverwrite of its own, with its own target, partition and WHERE, and the word TABLE may be
// left out, as in the second one.
TEST(SqlParserStatement, HiveMultiInsert) {
  auto r = parse_statement("FROM src s INSERT OVERWRITE TABLE a SELECT s.x WHERE s.y > 0 "
                           "INSERT OVERWRITE b PARTITION (dt = '2024-01-01') SELECT s.z FROM other");
  // The message is streamed only if the assertion fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& branches = r->as<SqlStatement::HiveMultiInsert>()->inserts;
  ASSERT_EQ(branches.size(), 2u);
  const auto& second = *branches[1].as<SqlStatement::InsertOverwrite>();
  EXPECT_EQ(second.table, "b");
  EXPECT_EQ(second.partition.size(), 1u);
  // The source written once at the front must turn up in each branch's query together with its
  // alias s, so that names like s.x and s.z have a table to refer to.
  for (const auto& branch : branches) {
    const auto& query = *branch.as<SqlStatement::InsertOverwrite>()->query->as<SelectStatement>();
    EXPECT_EQ(debug_text(*query.from), "Table { table: \"src\", alias: Some(\"s\") }");  // FROM other is replaced
  }
  // The WHERE after the first SELECT stays with that branch's query.
  EXPECT_TRUE(branches[0].as<SqlStatement::InsertOverwrite>()->query->as<SelectStatement>()->where_clause);

  // A branch must be an INSERT OVERWRITE with a plain SELECT: INSERT INTO and WITH are refused,
  // each with its own message. The source takes an alias without AS, so in `FROM src AS s` the AS
  // is met where INSERT is expected.
  const Case errors[] = {
      {"FROM src SELECT 1", "Query parse error: Expected INSERT after Hive multi-table FROM"},
      {"FROM src INSERT INTO t SELECT 1", "Query parse error: Hive multi-table INSERT requires OVERWRITE"},
      {"FROM src INSERT OVERWRITE t WITH c AS (SELECT 1) SELECT 1", "Query parse error: Hive multi-table INSERT requires SELECT"},
      {"FROM src AS s INSERT OVERWRITE t SELECT 1", "Query parse error: Expected INSERT after Hive multi-table FROM"},
      // ORDER after a branch SELECT is read as an alias; BY is then left over.
      {"FROM src INSERT OVERWRITE t SELECT a ORDER BY a",
       "Query parse error: Syntax error at 1:44 (pos 43): Unexpected token By after statement (near:  SELECT a ORDER BY a)"},
  };
  expect_all(std::begin(errors), std::end(errors));
}

// The DEFAULT of one INT column: its constraint's debug text, or the error.
std::string folded(std::string_view expr) {
  // The expression is placed in a one-column table because its folding is part of parsing CREATE
  // TABLE. The declared INT is not applied to the result: a cast to DATE in the expression still
  // yields a Date.
  auto r = parse_statement("CREATE TABLE t (c INT DEFAULT " + std::string(expr) + ")");
  if (!r.ok()) return r.error().message;
  // DEFAULT is the sole constraint written in the text, so it is looked up as the first one of the
  // first column; at() throws if either list is empty.
  return debug_text(r->as<SqlStatement::CreateTable>()->columns.at(0).constraints.at(0));
}

// Integers stay integers under + and %, while 7 / 2 gives the float 3.5. Adding 1 to the largest
// 64-bit integer wraps to the smallest. The remainder takes the sign of the left side, so -7 % 2
// is -1. The smallest integer % -1 is expected to be 0, though the plain C++ operation on that
// pair is undefined, so a change there needs care. A zero divisor is an error, for floats too.
TEST(SqlParserStatement, DefaultFolding) {
  // Dates are days since 1970-01-01 and timestamps are microseconds since then. 2024-01-15 is day
  // 19737; times 86400 that is 1705276800 seconds, and 10:30 adds 37800, giving 1705314600. Digits
  // past the microsecond are dropped: .1234567 counts as 123456. An integer cast to either type is
  // taken as the raw count, and for DATE it is cut to 32 bits, so 4294967295 becomes -1. Arguments
  // are looked at before the function name: foo(a) complains about column a, foo(1) about foo.
  const Case cases[] = {
      {"1 + 2", "Default(Int64(3))"},
      {"1 + 2.0", "Default(Float64(3.0))"},
      {"7 / 2", "Default(Float64(3.5))"},
      {"-7 % 2", "Default(Int64(-1))"},
      {"7 % 0", "Query parse error: DEFAULT expression modulo by zero"},
      {"7 / 0.0", "Query parse error: DEFAULT expression division by zero"},
      {"7.5 % 2", "Query parse error: DEFAULT modulo requires integer operands"},
      {"9223372036854775807 + 1", "Default(Int64(-9223372036854775808))"},
      {"(-9223372036854775807 - 1) % -1", "Default(Int64(0))"},
      {"-(-5)", "Default(Int64(5))"},
      {"-'a'", "Query parse error: DEFAULT unary minus requires numeric literal, got String(\"a\")"},
      {"1 = 1", "Query parse error: DEFAULT expression only supports arithmetic operators"},
      {"'x' = 'x'", "Query parse error: DEFAULT binary expression requires numeric operands"},
      {"upper('abc')", "Default(String(\"ABC\"))"},
      {"lcase('ÀB')", "Default(String(\"àb\"))"},
      {"concat('a', 1, 2.5)", "Default(String(\"a12.5\"))"},
      {"concat()", "Default(String(\"\"))"},
      {"abs(-3)", "Default(Int64(3))"},
      {"abs(-2.5)", "Default(Float64(2.5))"},
      {"abs('x')", "Query parse error: ABS() in DEFAULT requires numeric argument"},
      {"abs(1, 2)", "Query parse error: Unsupported function 'abs' in DEFAULT expression"},
      {"UNIX_TIMESTAMP('1970-01-02')", "Default(Int64(86400))"},
      {"UNIX_TIMESTAMP('1970-01-01 00:00:01.9')", "Default(Int64(1))"},
      {"UNIX_TIMESTAMP('2024-01-01 00:00:00')", "Default(Int64(1704067200))"},
      {"UNIX_TIMESTAMP(5)", "Query parse error: UNIX_TIMESTAMP() in DEFAULT requires a string argument"},
      {"UNIX_TIMESTAMP('soon')", "Query parse error: Invalid DEFAULT DATE literal"},
      {"CAST('42' AS INT)", "Default(Int64(42))"},
      {"CAST('-7' AS UTINYINT)", "Default(Int64(-7))"},
      {"CAST(' 42' AS INT)", "Query parse error: Invalid DEFAULT integer cast"},
      {"CAST(2.5 AS INT)", "Query parse error: Invalid DEFAULT integer cast"},
      {"CAST('1e3' AS DOUBLE)", "Default(Float64(1000.0))"},
      {"CAST('x' AS REAL)", "Query parse error: Invalid DEFAULT float cast"},
      {"CAST('yes' AS BOOLEAN)", "Default(Bool(true))"},
      {"CAST(2.5 AS BOOLEAN)", "Default(Bool(false))"},
      {"CAST(3 AS BOOL)", "Default(Bool(true))"},
      {"CAST(3 AS VARCHAR)", "Default(String(\"3\"))"},
      {"CAST(1 AS JSON)", "Query parse error: Unsupported DEFAULT cast target: Json"},
      {"CAST('2024-01-15' AS DATE)", "Default(Date(19737))"},
      {"CAST('2024-01-15T10:00' AS DATE)", "Default(Date(19737))"},
      {"CAST('1969-12-31' AS DATE)", "Default(Date(-1))"},
      {"CAST('2024-01-15 10:30:00' AS TIMESTAMP)", "Default(Timestamp(1705314600000000))"},
      {"CAST('2024-01-15 10:30:00.1234567' AS TIMESTAMP)", "Default(Timestamp(1705314600123456))"},
      {"CAST('2024-01-15' AS TIMESTAMP)", "Default(Timestamp(1705276800000000))"},
      {"CAST(5 AS TIMESTAMP)", "Default(Timestamp(5))"},
      {"CAST(2.5 AS TIMESTAMP)", "Query parse error: Invalid DEFAULT TIMESTAMP cast"},
      {"CAST('2024/01/15' AS DATE)", "Query parse error: Invalid DEFAULT DATE literal"},
      {"CAST('2024-02-30' AS DATE)", "Query parse error: Invalid DEFAULT DATE literal"},
      {"CAST(4294967295 AS DATE)", "Default(Date(-1))"},
      {"CAST(NULL AS DATE)", "Query parse error: Invalid DEFAULT DATE cast"},
      // Dates and timestamps convert by whole days, keeping the instant.
      {"CAST(CAST('2024-01-15' AS DATE) AS TIMESTAMP)", "Default(Timestamp(1705276800000000))"},
      {"CAST(CAST('2024-01-15 10:30:00' AS TIMESTAMP) AS DATE)", "Default(Date(19737))"},
      {"(SELECT 1)", "Query parse error: DEFAULT expression cannot contain subqueries"},
      {"a + 1", "Query parse error: DEFAULT expression cannot reference column 'a'"},
      {"foo(a)", "Query parse error: DEFAULT expression cannot reference column 'a'"},
      {"foo(1)", "Query parse error: Unsupported function 'foo' in DEFAULT expression"},
      {"CASE WHEN TRUE THEN 1 END", "Query parse error: Unsupported DEFAULT expression; only row-independent constant expressions are allowed"},
      {"(NOT TRUE)", "Query parse error: Unsupported DEFAULT expression; only row-independent constant expressions are allowed"},
      {"$v", "Query parse error: Unsupported DEFAULT expression; only row-independent constant expressions are allowed"},
  };
  // expect_all does not fit here, because it would hand the row to parse_one as a whole statement;
  // folded adds the CREATE TABLE around it and picks out the constraint.
  for (const auto& c : cases) EXPECT_EQ(folded(c.sql), c.want) << c.sql;

  // The text functions are called directly from here on, without a statement around them. The
  // epoch date itself is day 0.
  EXPECT_EQ(default_value_date_text("1970-01-01").value(), 0);
  // A day with a stray letter is refused, not read as day 1.
  EXPECT_FALSE(default_value_date_text("2024-01-1x").ok());
  // The instant lies half a second before the epoch, at -0.5; rounding down would give -1 instead
  // of 0.
  EXPECT_EQ(default_unix_timestamp_text("1969-12-31 23:59:59.5").value(), 0);  // truncated toward zero
}

}  // namespace
}  // namespace zarn::sql
