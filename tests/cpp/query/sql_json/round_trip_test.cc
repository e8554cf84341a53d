// Every statement of the parser's own test tables goes to JSON and back to an
// equal tree (equal debug text), and is written again byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <roaring/roaring64map.hh>

#include "query/executor/core/tree_walk.h"
#include "query/sql_json/tree_json.h"
#include "query/sql_parser/parser.h"

namespace zarn::sql::json {
namespace {

namespace fs = std::filesystem;

// The string literals of a C++ source, adjacent literals joined: plain
// literals with their escapes undone, and raw literals R"(...)".
std::vector<std::string> string_literals(const std::string& src) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;  // `current` holds a literal that the next one may continue
  size_t i = 0;
  auto flush = [&] {
    if (open) out.push_back(current);
    current.clear();
    open = false;
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == 'R' && src.compare(i, 3, "R\"(") == 0) {
      size_t end = src.find(")\"", i + 3);
      if (end == std::string::npos) break;
      current += src.substr(i + 3, end - i - 3);
      open = true;
      i = end + 2;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < src.size() && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < src.size()) {
          char e = src[++i];
          current += e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
        } else {
          current += src[i];
        }
        ++i;
      }
      ++i;
      open = true;
      continue;
    }
    if (c == '\'') {  // a character literal
      size_t end = i + 1;
      while (end < src.size() && src[end] != '\'') end += src[end] == '\\' ? 2 : 1;
      i = end + 1;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) flush();
    ++i;
  }
  flush();
  return out;
}

std::vector<std::string> parser_test_texts() {
  std::vector<std::string> texts;
  // The build names sources relative to its own directory, where the test
  // program lives.
  fs::path here(__FILE__);
  if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path() / here;
  fs::path dir = here.parent_path().parent_path() / "sql_parser";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".cc") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    for (auto& s : string_literals(ss.str())) texts.push_back(std::move(s));
  }
  return texts;
}

// The text parsed as one expression and held as the WHERE of a SELECT.
Result<std::vector<SqlStatement>> as_where_clause(const std::string& sql) {
  auto tokens = tokenize(sql);
  if (!tokens.ok()) return std::move(tokens).error();
  SqlParser p{sql, std::move(tokens).value()};
  auto e = parse_expr(p);
  if (!e.ok()) return std::move(e).error();
  if (!p.at(TokenKind::Eof)) return invalid_input("trailing text");
  SelectStatement s;
  s.where_clause.emplace(std::move(e).value());
  std::vector<SqlStatement> out;
  out.emplace_back(std::move(s));
  return out;
}

TEST(SqlJsonRoundTrip, EveryStatementOfTheParserTests) {
  std::vector<std::string> texts = parser_test_texts();
  ASSERT_GT(texts.size(), 300u) << "the parser's test sources were not found";
  std::set<size_t> kinds, exprs;
  size_t statements = 0;
  for (const std::string& sql : texts) {
    // Expression and select-item tables hold texts that stand after SELECT
    // or WHERE, or alone as an expression: every reading that parses counts.
    std::vector<SqlStatement> all;
    for (auto parsed : {parse_statements(sql), parse_statements("SELECT " + sql),
                        parse_statements("SELECT * FROM t WHERE " + sql), as_where_clause(sql)})
      if (parsed.ok())
        for (auto& one : *parsed) all.push_back(std::move(one));
    for (SqlStatement& stmt : all) {
      ++statements;
      kinds.insert(stmt.kind.index());
      std::string text = sql_statement_to_json(stmt);
      auto back = sql_statement_from_json(text);
      ASSERT_TRUE(back.ok()) << sql << "\n" << back.error().message << "\n" << text.substr(0, 400);
      EXPECT_EQ(debug_text(*back), debug_text(stmt)) << sql;
      EXPECT_EQ(sql_statement_to_json(*back), text) << sql;
      ASSERT_TRUE(query::walk_tree(query::TreeNode(&stmt), 0, [&](query::TreeNode n, size_t, int) -> Status {
                    if (auto** e = std::get_if<SqlExpr*>(&n)) exprs.insert((*e)->node.index());
                    return ok_status();
                  }).ok());
    }
  }
  EXPECT_GT(statements, 400u);
  EXPECT_EQ(kinds.size(), 44u);
  // All 26 expression kinds but the two full-text results, which only a
  // running statement fills in (they have their own test).
  std::string missing;
  for (size_t i = 0; i < std::variant_size_v<SqlExpr::Node>; ++i)
    if (!exprs.count(i) && i != 14 && i != 16) missing += std::to_string(i) + " ";
  EXPECT_EQ(missing, "");
}

TEST(SqlJsonRoundTrip, FullTextResultsAreWrittenEmpty) {
  for (const char* name : {"FtsResolved", "FtsScoreResolved"}) {
    SqlExpr e = std::string(name) == "FtsResolved"
                    ? SqlExpr(SqlExpr::FtsResolved{std::make_shared<const RowIdSet>()})
                    : SqlExpr(SqlExpr::FtsScoreResolved{std::make_shared<const ScoreMap>(ScoreMap{{1, 0.5f}})});
    JsonWriter w;
    serialize_sql_expr_json(e, w);
    EXPECT_EQ(w.text(), "{\"" + std::string(name) + "\":{}}");
    for (std::string text : {w.text(), "{\"" + std::string(name) + "\":{\"doc_ids\":[1,2],\"scores\":{}}}",
                             "{\"" + std::string(name) + "\":[]}"}) {
      JsonReader r(text);
      auto back = deserialize_sql_expr_json(r);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(back->node.index(), e.node.index());
    }
    std::string one = "{\"" + std::string(name) + "\":[1]}";
    JsonReader r(one);
    EXPECT_FALSE(deserialize_sql_expr_json(r).ok());
  }
}

}  // namespace
}  // namespace zarn::sql::json
