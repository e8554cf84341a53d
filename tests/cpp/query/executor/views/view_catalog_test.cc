// The view file read view by view, written back whole, and view expansion
// with its cycle guard, over trees as deep as the parser builds.
#include <gtest/gtest.h>

#include "query/executor/views/view_catalog.h"
#include "query/executor/views/view_expansion.h"
#include "query/sql_json/tree_json.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/sql_parser_test_util.h"
#include "support/scratch_dir.h"

#include <fstream>

namespace zarn::query {
namespace {

// Exercises stored views from file text to rewritten query. The helpers parse SQL and turn it into
// the JSON a view is stored as; parse_view_catalog reads such text into readable views, broken
// views and a possible file error, view_catalog_text writes it back, and current_view_catalog does
// the reading from a directory. The expansion tests then put catalog views in place of names in
// parsed statements. Expected JSON comes from the same serializer, so the tests do not pin its
// layout by hand.
sql::SelectStatement select_of(const std::string& text) {
  auto r = sql::parse_statement(text);
  EXPECT_TRUE(r.ok()) << text;
  return std::move(*r->as<sql::SelectStatement>());
}

std::string json_of(const std::string& text) { return sql::json::select_statement_to_json(select_of(text)); }

// Tells expansion that no name is a table, so an unreadable view file cannot be excused by a table
// of that name.
const TableExists kNoTables = [](std::string_view) { return false; };

// Joins the members in the order given, neither escaping names nor checking values, which lets the
// cases build repeated names and damaged views. For example {{"a", "[]"}, {"b", "1"}} gives
// {"views":{"a":[],"b":1}}.
std::string file_of(std::vector<std::pair<std::string, std::string>> members) {
  std::string s = "{\"views\":{";
  for (size_t i = 0; i < members.size(); ++i)
    s += (i ? "," : "") + ("\"" + members[i].first + "\":") + members[i].second;
  return s + "}}";
}

TEST(ViewCatalog, ReadsViewByView) {
  const std::string good = json_of("SELECT k FROM t WHERE k > 1");
  std::string with_drop = json_of("SELECT k FROM (SELECT k FROM t) s");
  // Swaps the statement inside the subquery for a union of Commit and DropTable, stopping just
  // before the alias. The result is well-formed JSON that a reader checking syntax alone would
  // accept as a view.
  with_drop.replace(with_drop.find("{\"Select\""), with_drop.find(",\"alias\":\"s\"") - with_drop.find("{\"Select\""),
                    R"({"Union":{"left":"Commit","right":{"DropTable":{"table":"t","if_exists":false}},"all":true,"set_op":"Union","order_by":[]}})");
  struct Case {
    std::string text;
    std::vector<std::string> views;   // readable, lower-cased
    std::vector<std::string> broken;  // as stored
    bool file_error;
  };
  // A bad value that is complete in itself breaks its own view and leaves its neighbours readable.
  // Text that ends early, repeats "views", lacks it or goes on after the closing brace sets
  // file_error instead.
  const Case cases[] = {
      {file_of({{"Good", good}, {"bad", with_drop}}), {"good"}, {"bad"}, false},
      {file_of({{"a", "{\"distinct\":\"no\"}"}, {"b", good}}), {"b"}, {"a"}, false},
      {file_of({{"a", "{\"x\":\"\xff\"}"}, {"b", good}}), {"b"}, {"a"}, false},
      {file_of({{"a", "{\"distinct\":1}"}, {"a", good}}), {"a"}, {}, false},  // the later member wins
      {file_of({{"a", good}, {"a", "[]"}}), {}, {"a"}, false},
      {file_of({{"a", good}}).substr(0, 60), {}, {}, true},
      {file_of({{"a", good}, {"b", "{\"distinct\":"}}), {"a"}, {}, true},  // views before the damage stay usable
      {"{\"views\":{},\"views\":{}}", {}, {}, true},
      {"{\"other\":1}", {}, {}, true},
      {"[{}]", {}, {}, false},
      {"{\"views\":{}} x", {}, {}, true},
  };
  for (const Case& c : cases) {
    ViewCatalog catalog = parse_view_catalog(c.text);
    std::vector<std::string> views, broken;
    for (const auto& [name, stmt] : catalog.views) views.push_back(name);
    for (const auto& [name, b] : catalog.broken) broken.push_back(name);
    std::sort(views.begin(), views.end());
    EXPECT_EQ(views, c.views) << c.text;
    EXPECT_EQ(broken, c.broken) << c.text;
    EXPECT_EQ(catalog.file_error.has_value(), c.file_error) << c.text;
  }
  ViewCatalog first = parse_view_catalog(cases[0].text);
  EXPECT_NE(first.broken.at("bad").reason.find("a DropTable statement stands where only a query may"),
            std::string::npos);
}

TEST(ViewCatalog, WritesSortedAndKeepsBrokenViewsAsTheyWere) {
  const std::string good = json_of("SELECT k FROM t");
  // The spaces around the colon are not what the serializer writes, so they show that a broken
  // view's text is kept as it was read and not rebuilt.
  const std::string bad = "{\"distinct\" : \"no\"}";
  ViewCatalog catalog = parse_view_catalog(file_of({{"zeta", good}, {"b", bad}}));
  catalog.views.emplace("alpha", select_of("SELECT 1"));
  const std::string text = view_catalog_text(catalog);
  // Readable and broken views are sorted together by name: b stands between alpha and zeta.
  EXPECT_EQ(text, file_of({{"alpha", json_of("SELECT 1")}, {"b", bad}, {"zeta", good}}));
  ViewCatalog again = parse_view_catalog(text);
  EXPECT_EQ(view_catalog_text(again), text);
  // erase has to reach broken views too, or a damaged view could not be dropped.
  again.erase("b");
  EXPECT_TRUE(again.broken.empty());
}

// The catalog statements read is parsed once per text, yet follows every
// change of the file: one of the same length written in place too, which a
// check of the file's size and times could miss.
TEST(ViewCatalog, StatementsReadTheFileAsItStandsNow) {
  testing::ScratchDir dir;
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // read sees the whole new text.
  const auto write = [&](const std::string& text) { std::ofstream(dir / std::string(kViewFileName)) << text; };
  const auto view_text = [](const ViewCatalog& c) {
    return c.views.empty() ? std::string() : sql::json::select_statement_to_json(c.views.begin()->second);
  };
  // A directory without a view file is an ordinary state and gives an empty catalog, not an error.
  ASSERT_TRUE(current_view_catalog(dir.path()).ok());
  EXPECT_FALSE((*current_view_catalog(dir.path()))->has_views());
  write(file_of({{"v", json_of("SELECT 1")}}));
  auto first = current_view_catalog(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(view_text(**first), json_of("SELECT 1"));
  auto again = current_view_catalog(dir.path());
  ASSERT_TRUE(again.ok());
  // Both results are still held, so equal addresses mean one shared catalog and not a reused
  // allocation.
  EXPECT_EQ(first->get(), again->get());
  write(file_of({{"v", json_of("SELECT 2")}}));
  auto changed = current_view_catalog(dir.path());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(view_text(**changed), json_of("SELECT 2"));
  // The first 14 characters reach the start of v's value, so a cut at 20 falls inside it. The call
  // itself still succeeds; the damage is reported through file_error in the catalog.
  write(file_of({{"v", json_of("SELECT 2")}}).substr(0, 20));
  auto damaged = current_view_catalog(dir.path());
  ASSERT_TRUE(damaged.ok());
  EXPECT_TRUE((*damaged)->file_error.has_value());
  std::filesystem::remove(dir / std::string(kViewFileName));
  EXPECT_FALSE((*current_view_catalog(dir.path()))->has_views());
}

TEST(ViewExpansion, ReplacesReferencesAndRefusesCycles) {
  ViewCatalog catalog;
  catalog.views.emplace("sales", select_of("SELECT k FROM t WHERE k > 1"));
  catalog.views.emplace("a", select_of("SELECT k FROM b"));
  catalog.views.emplace("b", select_of("SELECT k FROM a"));
  // Answers the rewritten statement as JSON, or the error message when expansion fails, so one
  // string check serves both outcomes.
  auto expand = [&](const std::string& sql) -> std::string {
    auto r = sql::parse_statement(sql);
    EXPECT_TRUE(r.ok()) << sql;
    Status st = expand_views_in_statement(*r, catalog, kNoTables);
    return st.ok() ? sql::json::sql_statement_to_json(*r) : st.error().message;
  };
  const std::string sales = json_of("SELECT k FROM t WHERE k > 1");
  // Even a quoted name finds its view regardless of case, while the alias keeps the spelling of
  // the query so that references to it still resolve.
  EXPECT_NE(expand("SELECT * FROM \"SALES\"").find("{\"Subquery\":{\"stmt\":{\"Select\":" + sales + "},\"alias\":\"SALES\"}}"),
            std::string::npos);
  EXPECT_NE(expand("SELECT * FROM Sales s").find("\"alias\":\"s\""), std::string::npos);
  EXPECT_NE(expand("SELECT * FROM t WHERE k IN (SELECT k FROM sales)").find(sales), std::string::npos);
  EXPECT_NE(expand("INSERT INTO u SELECT * FROM sales").find(sales), std::string::npos);
  // Expansion goes from a to b and back to a, where it must stop with an error.
  EXPECT_EQ(expand("SELECT * FROM a"), "View 'a' refers to itself");

  std::vector<sql::SqlStatement> none;
  EXPECT_TRUE(rewrite_statements(none, catalog, kNoTables).ok());
  EXPECT_TRUE(none.empty());
  std::vector<sql::SqlStatement> three;
  for (const char* sql : {"SELECT k FROM sales", "COMMIT", "SELECT k FROM t"}) three.push_back(*sql::parse_statement(sql));
  ASSERT_TRUE(rewrite_statements(three, catalog, kNoTables).ok());
  ASSERT_EQ(three.size(), 3u);
  // Each statement keeps its place: the view reference becomes a subquery, COMMIT passes through,
  // and t, which is no view, stays a table.
  EXPECT_TRUE(three[0].as<sql::SelectStatement>()->from->as<sql::FromItem::Subquery>());
  EXPECT_TRUE(three[1].is<sql::SqlStatement::Commit>());
  EXPECT_TRUE(three[2].as<sql::SelectStatement>()->from->as<sql::FromItem::Table>());

  // A chain of distinct views longer than the limit.
  ViewCatalog chain;
  // v39 names v40, which does not exist, so the chain has no cycle and the depth limit of 32 has
  // to end it.
  for (int i = 0; i < 40; ++i) chain.views.emplace("v" + std::to_string(i), select_of("SELECT k FROM v" + std::to_string(i + 1)));
  auto r = sql::parse_statement("SELECT * FROM v0");
  ASSERT_TRUE(r.ok());
  Status st = expand_views_in_statement(*r, chain, kNoTables);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("Views nest more than 32 levels deep"), std::string::npos);

  // A broken view, and an unreadable file for names that are no tables.
  ViewCatalog broken = parse_view_catalog(file_of({{"Bad", "[]"}}));
  auto b = sql::parse_statement("SELECT * FROM bad");
  ASSERT_TRUE(b.ok());
  st = expand_views_in_statement(*b, broken, kNoTables);
  ASSERT_FALSE(st.ok());
  // The view is stored as "Bad" but found as bad, and the reason it could not be read reaches the
  // user of the view.
  EXPECT_NE(st.error().message.find("View 'bad' cannot be used: invalid length 0"), std::string::npos)
      << st.error().message;
  ViewCatalog unreadable = parse_view_catalog("{");
  auto u = sql::parse_statement("SELECT * FROM x");
  ASSERT_TRUE(u.ok());
  // With the file unreadable, x might be a view that was lost, so the statement is refused unless
  // x is known to be a table, as in the next call.
  EXPECT_FALSE(expand_views_in_statement(*u, unreadable, kNoTables).ok());
  EXPECT_TRUE(expand_views_in_statement(*u, unreadable, [](std::string_view) { return true; }).ok());
}

TEST(ViewExpansion, LongChainsOfTheParserNeedNoDeepStack) {
  std::string ors = "SELECT * FROM t WHERE k IN (SELECT k FROM v) OR a = 0";
  for (int i = 0; i < 19990; ++i) ors += " OR a = 1";
  std::string unions = "SELECT k FROM v";
  for (int i = 0; i < 19990; ++i) unions += " UNION ALL SELECT k FROM v";
  ViewCatalog catalog;
  catalog.views.emplace("v", select_of("SELECT k FROM t"));
  // A stack of 1 << 20 bytes leaves about 52 bytes for each of the 19990 links, too little for one
  // call per link. Parsing, expansion and the destruction of the trees all happen inside, so none
  // of them may recurse along the chain.
  sql::testing::run_with_stack(1 << 20, [&] {
    for (const std::string& sql : {ors, unions}) {
      auto r = sql::parse_statement(sql);
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(expand_views_in_statement(*r, catalog, kNoTables).ok());
      ASSERT_TRUE(r->is<sql::UnionStatement>() || r->is<sql::SelectStatement>());
    }
    // The checks made before a view is stored walk such trees too.
    sql::SelectStatement deep = select_of(ors);
    // The long OR chain has to end in an error at the limit, not in an exhausted stack.
    Status st = check_tree_depth(deep, 125);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "the query nests more than 125 levels deep");
    // The shape check sets no such limit: a subquery of 19991 united queries passes.
    EXPECT_TRUE(check_query_shape(select_of("SELECT * FROM (" + unions + ") s")).ok());
  });
}

}  // namespace
}  // namespace zarn::query
