// Table references of WITH definitions: counting, rewriting, pruning the
// body's select list and renaming its columns.
#include "query/executor/cte/cte_references.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

// Checks four rewrites on WITH definitions without opening a table: SQL text is parsed into a
// statement tree, handed to the function under test, and the changed tree or its item count is
// inspected. One function both counts and rewrites references, depending on its optional
// arguments. Column renaming is tested apart from the parser, on an Arrow batch built by hand.
sql::SqlStatement parse(std::string_view text) {
  auto s = sql::parse_statement(text);
  EXPECT_TRUE(s.ok()) << text;
  return *s;
}

TEST(CteReferences, CountsMatchesByAsciiCaseAndRespectsHiding) {
  struct Case {
    const char* sql;
    size_t want;
  };
  // The statement's own WITH c hides the outer one, so the fourth text counts 0. WITH d hides
  // nothing named c: its body and the main FROM give 2.
  const Case cases[] = {
      {"SELECT * FROM C JOIN other ON C.a = other.a", 1},
      {"SELECT * FROM t WHERE a IN (SELECT a FROM c) AND EXISTS (SELECT 1 FROM c)", 2},
      {"SELECT a FROM c UNION SELECT a FROM (SELECT a FROM c) q", 2},
      {"WITH c AS (SELECT 1) SELECT * FROM c", 0},
      {"WITH d AS (SELECT a FROM c) SELECT * FROM d JOIN c ON d.a = c.a", 2},
      {"DELETE FROM t WHERE a IN (SELECT a FROM c)", 1},
  };
  for (const auto& c : cases) {
    auto stmt = parse(c.sql);
    EXPECT_EQ(count_table_references(stmt, "c"), c.want) << c.sql;
  }
  // Only ASCII letters fold: É and é are different names.
  sql::SelectStatement accented;
  // In UTF-8 the two letters differ in their last byte by 0x20 alone, so a fold setting that bit
  // on any byte would wrongly match them.
  accented.from = sql::FromItem(sql::FromItem::Table{"\xc3\x89", std::nullopt});
  sql::SqlStatement stmt(std::move(accented));
  EXPECT_EQ(count_table_references(stmt, "\xc3\xa9"), 0u);
  EXPECT_EQ(count_table_references(stmt, "\xc3\x89"), 1u);
}

TEST(CteReferences, RewrittenItemsKeepTheNameTheyWereWrittenWith) {
  auto stmt = parse("SELECT c.x FROM c WHERE c.x > 1");
  // A replacement name as last argument renames the table; the old name becomes the alias, so c.x
  // still resolves.
  ASSERT_EQ(count_table_references(stmt, "c", nullptr, std::string("__cte_c_1_2")), 1u);
  const auto* from = stmt.as<sql::SelectStatement>()->from->as<sql::FromItem::Table>();
  ASSERT_TRUE(from);
  EXPECT_EQ(from->table, "__cte_c_1_2");
  EXPECT_EQ(from->alias, std::optional<std::string>("c"));

  auto body = parse("SELECT 1 AS x");
  auto inlined = parse("SELECT x FROM c k");
  // Given a body, the reference becomes a subquery instead, and a written alias (k) wins over the
  // table name.
  ASSERT_EQ(count_table_references(inlined, "c", &body), 1u);
  const auto* sub = inlined.as<sql::SelectStatement>()->from->as<sql::FromItem::Subquery>();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->alias, "k");
}

size_t items_of(const sql::SqlStatement& s) { return s.as<sql::SelectStatement>()->columns.size(); }

TEST(CteReferences, PrunesOnlyWhenEveryUseIsQualified) {
  const auto body = parse("SELECT a, b, x + 1 FROM t");
  struct Case {
    const char* main;
    size_t items;
  };
  // The body has three items. With c.a alone used, b goes while a and the unnamed x + 1 stay,
  // hence 2. An unqualified name or a star keeps all three.
  const Case cases[] = {
      {"SELECT c.a FROM c", 2},  // a and the unnamed expression
      {"SELECT k.b FROM c k WHERE k.a > 0", 3},
      {"SELECT a FROM c", 3},
      {"SELECT * FROM c", 3},
      {"SELECT c.* FROM c", 3},
      {"SELECT t.a FROM t", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(prune_cte_body_columns("c", body, parse(c.main))), c.items) << c.main;
  // Dropping b under DISTINCT would change which rows count as duplicates.
  for (const char* unchanged : {"SELECT DISTINCT a, b FROM t", "SELECT *, a FROM t", "SELECT a FROM t"})
    EXPECT_EQ(items_of(prune_cte_body_columns("c", parse(unchanged), parse("SELECT c.a FROM c"))),
              items_of(parse(unchanged)))
        << unchanged;
}

TEST(CteReferences, AliasesRenameLeadingColumns) {
  arrow::Int64Builder b;
  ASSERT_TRUE(b.AppendValues({1, 2}).ok());
  std::shared_ptr<arrow::Array> a;
  ASSERT_TRUE(b.Finish(&a).ok());
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("p", arrow::int64()), arrow::field("q", arrow::int64()),
                     arrow::field("r", arrow::int64())}),
      2, {a, a, a});
  auto two = apply_cte_column_aliases(batch, {"x", "y"});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->schema()->field_names(), (std::vector<std::string>{"x", "y"}));
  // Surplus names are ignored: w finds no third column. With fewer names than columns, as above,
  // the unnamed column r is cut off.
  auto more = apply_cte_column_aliases(two->get()->Slice(0), {"u", "v", "w"});
  ASSERT_TRUE(more.ok());
  EXPECT_EQ((*more)->schema()->field_names(), (std::vector<std::string>{"u", "v"}));
}

}  // namespace
}  // namespace zarn::query
