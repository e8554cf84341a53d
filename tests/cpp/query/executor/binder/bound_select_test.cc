// A SELECT bound over its table: the WHERE's conjuncts split into those a
// scan filter answers exactly and the rest, what the gates read of the
// statement's shape, the columns it names resolved against the table, and
// the binding of a text from its signature.
#include <gtest/gtest.h>

#include <algorithm>

#include "query/executor/binder/bound_select.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/parser.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
    for (const char* sql : {"CREATE TABLE t (n BIGINT, f DOUBLE, s TEXT, b BOOLEAN)",
                            "INSERT INTO t VALUES (1, 1.5, 'a', true), (2, 2.5, 'b', false)"}) {
      auto r = execute_in_context(ctx, sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }
    auto opened = get_or_open_table_storage(dir_ / "t.zarn");
    ASSERT_TRUE(opened.ok());
    table_ = BoundTable{*opened, dir_ / "t.zarn", {"t", "x"}, dir_.path(), dir_ / "t.zarn"};
  }
  void TearDown() override { evict_table_storage(dir_ / "t.zarn"); }

  sql::SelectStatement parse(const std::string& text) {
    auto parsed = sql::parse_statements(text);
    EXPECT_TRUE(parsed.ok()) << text;
    const auto* select = parsed.ok() && parsed->size() == 1 ? (*parsed)[0].as<sql::SelectStatement>() : nullptr;
    EXPECT_NE(select, nullptr) << text;
    return select ? *select : sql::SelectStatement{};
  }

  // Each conjunct in order, "P" pushed or "R" residual; the split keeps
  // the statement's own conjuncts, in their order.
  static std::string split_of(const BoundSelect& b, const sql::SelectStatement& stmt) {
    std::string out;
    size_t p = 0, r = 0;
    for (const sql::SqlExpr* c : conjuncts_of(*stmt.where_clause)) {
      if (p < b.pushed.size() && b.pushed[p] == c) {
        out += 'P';
        ++p;
      } else if (r < b.residual.size() && b.residual[r] == c) {
        out += 'R';
        ++r;
      } else {
        out += '?';
      }
    }
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
  BoundTable table_;
};

TEST_F(Binding, ConjunctsSplitByWhetherAScanFilterAnswersThemExactly) {
  struct Case {
    std::string where;
    std::string split;  // per conjunct: P pushed, R residual
    size_t subqueries;
  };
  const Case cases[] = {
      {"n > 1", "P", 0},
      {"n > 1 AND s = 'a' AND n IS NOT NULL", "PPP", 0},
      {"(n > 1 AND s = 'a') AND f <= 2.0", "PPP", 0},
      {"n > 1 OR s = 'a'", "P", 0},
      {"n BETWEEN 1 AND 3 AND s IN ('a', 'b')", "PP", 0},
      {"t.n = 1 AND x.s = 'a'", "PP", 0},  // the table's name and its alias
      {"u.n = 1", "R", 0},                   // another table's column
      {"missing = 1 AND n = 1", "RP", 0},
      {"n > 1.5", "R", 0},          // a fraction against an integer column
      {"s = 1 AND n = 'a'", "RR", 0},  // literals of another kind
      {"n + 1 > 2 AND f > 1", "RP", 0},
      {"b AND NOT b", "PP", 0},
      {"n IN (SELECT n FROM t) AND n > 0", "RP", 1},
      {"n > 0 OR n IN (SELECT n FROM t)", "R", 1},
      {"EXISTS (SELECT 1 FROM t) AND s = 'a' AND n IN (SELECT n FROM t)", "RPR", 2},
  };
  for (const Case& c : cases) {
    const sql::SelectStatement stmt = parse("SELECT * FROM t x WHERE " + c.where);
    const BoundSelect b = bind_select(stmt, table_);
    EXPECT_TRUE(b.filtered) << c.where;
    EXPECT_EQ(split_of(b, stmt), c.split) << c.where;
    EXPECT_EQ(b.subquery_conjuncts, c.subqueries) << c.where;
    EXPECT_EQ(b.pushed.size() + b.residual.size(), c.split.size()) << c.where;
  }
}

TEST_F(Binding, ShapeReadOnceFromTheTree) {
  const sql::SelectStatement grouped = parse("SELECT s, SUM(n) FROM t GROUP BY s ORDER BY s LIMIT 3 OFFSET 1");
  const BoundSelect g = bind_select(grouped, table_);
  EXPECT_FALSE(g.filtered);
  EXPECT_TRUE(g.aggregates);
  EXPECT_EQ(g.items, 2u);
  EXPECT_EQ(g.group_keys, 1u);
  EXPECT_EQ(g.order_keys, 1u);
  EXPECT_EQ(g.limit, 3u);
  EXPECT_EQ(g.offset, 1u);
  EXPECT_FALSE(g.windowed);

  const sql::SelectStatement distinct_on = parse("SELECT DISTINCT ON (s) s, n FROM t ORDER BY s, n DESC");
  const BoundSelect d = bind_select(distinct_on, table_);
  EXPECT_EQ(d.distinct_on_keys, 1u);
  EXPECT_FALSE(d.distinct_on_aggregates);
  EXPECT_EQ(d.order_keys, 2u);

  const sql::SelectStatement windowed = parse("SELECT n, ROW_NUMBER() OVER (PARTITION BY s ORDER BY n) FROM t");
  const BoundSelect w = bind_select(windowed, table_);
  EXPECT_TRUE(w.windowed);
  EXPECT_FALSE(w.aggregates);

  // The columns the general road reads, "_id" among them; none for `*`.
  const BoundSelect listed = bind_select(parse("SELECT n FROM t WHERE s = 'a'"), table_);
  ASSERT_TRUE(listed.read_columns);
  EXPECT_NE(std::find(listed.read_columns->begin(), listed.read_columns->end(), "s"), listed.read_columns->end());
  EXPECT_FALSE(bind_select(parse("SELECT * FROM t"), table_).read_columns);
}

TEST_F(Binding, TextsBoundFromTheirSignature) {
  struct Case {
    std::string sql;
    bool before_parse;
    bool filtered;
    std::optional<std::vector<std::string>> columns;
    std::optional<uint64_t> limit, offset;
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"SELECT COUNT(*) FROM t", true, false, std::nullopt, std::nullopt, std::nullopt},
      {"SELECT n, s FROM t WHERE _id = 4", true, true, Names{"n", "s"}, std::nullopt, std::nullopt},
      {"SELECT * FROM t WHERE _id IN (1, 2)", true, true, std::nullopt, std::nullopt, std::nullopt},
      {"SELECT * FROM t LIMIT 5 OFFSET 2", true, false, std::nullopt, 5u, 2u},
      {"SELECT n FROM t WHERE s = 'a' LIMIT 7", true, true, Names{"n"}, 7u, 0u},
      {"SELECT * FROM t WHERE s LIKE 'a%'", true, true, std::nullopt, std::nullopt, std::nullopt},
      {"SELECT n FROM t JOIN u ON t.n = u.n", false, false, std::nullopt, std::nullopt, std::nullopt},
      {"SELECT s, COUNT(*) FROM t GROUP BY s", false, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const QuerySignature sig = compute_query_signature(c.sql);
    EXPECT_EQ(bound_before_parse(sig), c.before_parse) << c.sql;
    if (!c.before_parse) continue;
    const BoundSelect b = bind_text(sig, std::nullopt, table_);
    EXPECT_EQ(b.signature, &sig) << c.sql;
    EXPECT_EQ(b.filtered, c.filtered) << c.sql;
    EXPECT_EQ(b.read_columns, c.columns) << c.sql;
    EXPECT_EQ(b.limit, c.limit) << c.sql;
    EXPECT_EQ(b.offset, c.offset) << c.sql;
  }
  // A generic text comparing one column with an integer carries its
  // equality; its columns are the ones read.
  const std::string keyed = "SELECT s FROM t WHERE n = 2";
  const QuerySignature generic = compute_query_signature(keyed);
  ASSERT_TRUE(generic.is<QuerySignature::Generic>());
  std::optional<IntegerEquality> eq = integer_equality_of(keyed);
  ASSERT_TRUE(eq);
  const BoundSelect k = bind_text(generic, eq, table_);
  ASSERT_TRUE(k.key);
  EXPECT_EQ(k.key->column, "n");
  EXPECT_EQ(k.key->value, 2);
  EXPECT_TRUE(k.filtered);
  EXPECT_EQ(k.read_columns, (Names{"s"}));
}

// The columns a statement names, resolved against a table whose names
// differ only by case or need quotes, and with a column that does not read
// as plain values: each bound name as the table stores it, with its place.
class ColumnBinding : public Binding {
 protected:
  void SetUp() override {
    Binding::SetUp();
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "w.zarn", .session = session_};
    for (const char* sql : {R"(CREATE TABLE w ("Key" TEXT, key BIGINT, "my v" DOUBLE, doc FLOAT32_VECTOR))",
                            R"(INSERT INTO w VALUES ('a', 1, 1.5, '[1,0,0,0]'))"}) {
      auto r = execute_in_context(ctx, sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }
    auto opened = get_or_open_table_storage(dir_ / "w.zarn");
    ASSERT_TRUE(opened.ok());
    wide_ = BoundTable{*opened, dir_ / "w.zarn", {"w", "y"}, dir_.path(), dir_ / "w.zarn"};
  }
  void TearDown() override {
    evict_table_storage(dir_ / "w.zarn");
    Binding::TearDown();
  }

  // "name:kind[index]" per bound column, in order (S stored, I row id, U unknown).
  static std::string bound_of(const std::vector<BoundColumn>& columns) {
    std::string out;
    for (const BoundColumn& c : columns) {
      if (!out.empty()) out += ' ';
      out += c.name + ':';
      out += c.kind == BoundColumn::Kind::stored ? 'S' : c.kind == BoundColumn::Kind::row_id ? 'I' : 'U';
      if (c.index) out += std::to_string(*c.index);
    }
    return out;
  }

  BoundTable wide_;
};

TEST_F(ColumnBinding, NamedColumnsBoundOnceWithTheirPlaces) {
  struct Case {
    std::string sql;
    std::string bound;
  };
  const Case cases[] = {
      // The read columns (sorted, the row id last) first, then the other names.
      // Quotes and the table's names (its own and its alias) come off; case counts.
      {R"(SELECT "Key", y."my v" FROM w y WHERE w.key > 1)", "Key:S0 key:S1 my v:S2 _id:I"},
      // An output alias among the order keys is no column of the table.
      {R"(SELECT key AS total FROM w ORDER BY total)", "key:S1 total:U _id:I"},
      {R"(SELECT missing FROM w)", "missing:U _id:I"},
      // `*`: every column in the table's order, then the row id.
      {R"(SELECT * FROM w)", "Key:S0 key:S1 my v:S2 doc:S3 _id:I"},
      {R"(SELECT * FROM w WHERE key = 1 ORDER BY "Key")", "Key:S0 key:S1 my v:S2 doc:S3 _id:I"},
      // Group keys and aggregate arguments; the row id named by the WHERE.
      {R"(SELECT "Key", SUM("my v") FROM w WHERE _id > 0 GROUP BY "Key")", "Key:S0 _id:I my v:S2"},
      // A conjunct left to the evaluator adds no name of its own.
      {R"(SELECT key FROM w WHERE doc IS NULL)", "doc:S3 key:S1 _id:I"},
  };
  for (const Case& c : cases) {
    const BoundSelect b = bind_select(parse(c.sql), wide_);
    EXPECT_EQ(bound_of(b.columns), c.bound) << c.sql;
    EXPECT_FALSE(b.all_columns) << c.sql << ": the table's other columns are resolved only when asked";
  }
}

TEST_F(ColumnBinding, LookupAnswersAsTheTablesOwnLookup) {
  const storage::TableStorage& table = *wide_.storage;
  for (const char* sql : {R"(SELECT "Key", key FROM w WHERE key = 1)", "SELECT * FROM w", "SELECT doc FROM w"}) {
    const BoundSelect b = bind_select(parse(sql), wide_);
    // Names bound, names the statement does not name, and spellings the
    // table's lookup does not take apart (quotes, a prefix, another case).
    for (const char* name : {"Key", "key", "KEY", "my v", R"("my v")", "w.key", "doc", "_id", "missing", ""}) {
      const BoundColumn c = b.column(name);
      EXPECT_EQ(c.type, table.has_column(name)) << sql << " / " << name;
      EXPECT_EQ(c.plain, reads_as_plain_value(table, name)) << sql << " / " << name;
      EXPECT_EQ(c.index.has_value(), c.kind == BoundColumn::Kind::stored) << sql << " / " << name;
      if (c.kind == BoundColumn::Kind::stored) EXPECT_EQ(table.column_schema()[*c.index].first, name);
    }
    EXPECT_EQ(b.column("_id").kind, BoundColumn::Kind::row_id);
    EXPECT_EQ(b.column("missing").kind, BoundColumn::Kind::unknown);
    EXPECT_EQ(bound_of(b.table_columns()), "Key:S0 key:S1 my v:S2 doc:S3");
    // A vector column reads back as stored bytes on some roads.
    EXPECT_FALSE(b.reads_plain_values()) << sql;
  }
  EXPECT_TRUE(bind_select(parse("SELECT n FROM t"), table_).reads_plain_values());
}

TEST_F(ColumnBinding, SpellingsUpToCaseAndEveryColumnWithTheRowId) {
  const BoundSelect w = bind_select(parse(R"(SELECT "Key" FROM w)"), wide_);
  const std::pair<const char*, size_t> spellings[] = {
      {"Key", 2}, {"key", 2}, {"KEY", 2}, {"my v", 1}, {"MY V", 1}, {"doc", 1}, {"_id", 0}, {"missing", 0}, {"", 0},
  };
  for (const auto& [name, count] : spellings) EXPECT_EQ(w.spellings(name), count) << name;
  EXPECT_EQ(w.column_names_with_id(), wide_.storage->column_names_with_id());
  EXPECT_EQ(bind_text(compute_query_signature("SELECT * FROM w LIMIT 3"), std::nullopt, wide_).column_names_with_id(),
            (std::vector<std::string>{"_id", "Key", "key", "my v", "doc"}));
}

// A text column named by one spelling: the qualifier one of the FROM item's
// names, the column spelled exactly, no other column sharing it up to case.
TEST_F(ColumnBinding, PlainTextColumnOfTheBoundTable) {
  struct Case {
    const BoundTable* table;
    std::string ref;
    std::optional<std::string> column;
  };
  const Case cases[] = {
      {&table_, "s", "s"},
      {&table_, "t.s", "s"},
      {&table_, "x.s", "s"},  // the alias
      {&table_, R"("s")", "s"},
      {&table_, "u.s", std::nullopt},  // another table's name
      {&table_, "S", std::nullopt},    // the table would take it, the evaluator not
      {&table_, "n", std::nullopt},    // not text
      {&table_, "missing", std::nullopt},
      {&table_, "_id", std::nullopt},
      {&wide_, "Key", std::nullopt},  // text, but "key" shares its spelling
      {&wide_, "y.doc", std::nullopt},
  };
  for (const Case& c : cases) {
    const BoundSelect b = bind_select(parse("SELECT * FROM " + c.table->names[0]), *c.table);
    EXPECT_EQ(plain_text_column(b, c.ref), c.column) << c.ref;
  }
}

TEST_F(ColumnBinding, TextsBindTheNamesTheySpell) {
  struct Case {
    std::string sql;
    std::string bound;
  };
  const Case cases[] = {
      {"SELECT key FROM w WHERE _id = 4", "key:S1 _id:I"},
      {"SELECT * FROM w WHERE _id IN (1, 2)", "_id:I"},
      {"SELECT * FROM w LIMIT 3", ""},  // `*` is left to table_columns()
      {"SELECT key FROM w WHERE doc = 'a'", "key:S1 doc:S3"},
  };
  for (const Case& c : cases) {
    const QuerySignature sig = compute_query_signature(c.sql);
    ASSERT_TRUE(bound_before_parse(sig)) << c.sql;
    const BoundSelect b = bind_text(sig, std::nullopt, wide_);
    EXPECT_EQ(bound_of(b.columns), c.bound) << c.sql;
    EXPECT_EQ(b.column("my v").index, 2u) << c.sql;
  }
  const std::string keyed = "SELECT doc FROM w WHERE key = 2";
  const BoundSelect k = bind_text(compute_query_signature(keyed), integer_equality_of(keyed), wide_);
  EXPECT_EQ(bound_of(k.columns), "doc:S3 key:S1");
}

}  // namespace
}  // namespace zarn::query
