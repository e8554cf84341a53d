// The index predicates of a WHERE clause and the composite index choices.
#include <gtest/gtest.h>

#include "query/executor/planner/index_predicates.h"
#include "query/sql_parser/parser.h"

namespace zarn::query::planner {
namespace {

// Returns a copy of the WHERE expression, because the parsed statement that owns it is a local and
// is gone when the function returns.
sql::SqlExpr where_of(const std::string& condition) {
  auto stmt = sql::parse_statement("SELECT * FROM t WHERE " + condition);
  EXPECT_TRUE(stmt.ok()) << condition;
  return *stmt->as<sql::SelectStatement>()->where_clause;
}

// "a=Int64(1)" style summary of the collected predicates.
std::string summary(const std::vector<ColumnPredicate>& preds) {
  std::string out;
  for (const auto& p : preds) {
    if (!out.empty()) out += " ";
    out += p.column;
    // Each bound form gets its own mark, so a wrong operator shows up in the compared string. The
    // last branch prints just the number of values: "a in#3" says that three were collected, not
    // which ones.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, IndexPredicate::Eq>) out += "=" + v.value.debug();
          else if constexpr (std::is_same_v<T, IndexPredicate::Lt>) out += "<" + v.value.debug();
          else if constexpr (std::is_same_v<T, IndexPredicate::Lte>) out += "<=" + v.value.debug();
          else if constexpr (std::is_same_v<T, IndexPredicate::Gt>) out += ">" + v.value.debug();
          else if constexpr (std::is_same_v<T, IndexPredicate::Gte>) out += ">=" + v.value.debug();
          else if constexpr (std::is_same_v<T, IndexPredicate::Range>)
            out += "[" + v.low.debug() + "," + v.high.debug() + "]";
          else out += " in#" + std::to_string(v.values.size());
        },
        p.predicate.v);
  }
  return out;
}

// The summaries are compared as text, so the order of the predicates counts as well as column,
// operator and value. Nested AND groups are flattened from left to right, and an OR group below an
// AND is dropped without losing its neighbour: a = 1 AND (b = 2 OR c = 3) still yields a = 1.
TEST(IndexPredicates, CollectsTheAndChainOnly) {
  struct Case {
    const char* where;
    const char* expected;
  };
  const Case cases[] = {
      {"a = 1", "a=Int64(1)"},
      {"5 < b", "b>Int64(5)"},  // mirrored
      {"5 >= b AND c <= 'x'", "b<=Int64(5) c<=String(\"x\")"},
      {"t.a = 1 AND (b > 2 AND c < 3)", "a=Int64(1) b>Int64(2) c<Int64(3)"},
      {"a BETWEEN 1 AND 9", "a[Int64(1),Int64(9)]"},
      {"a IN (1, 2, 3)", "a in#3"},
      {"_id = 4 AND a = 1", "a=Int64(1)"},     // _id is never an index column
      {"a <> 1 AND b != 2", ""},              // inequality skipped
      {"a NOT IN (1) AND b NOT BETWEEN 1 AND 2", ""},
      {"a = 1 OR b = 2", ""},                 // OR contributes nothing
      {"NOT a = 1", ""},
      {"a = b", ""},
      {"a = 1 AND (b = 2 OR c = 3)", "a=Int64(1)"},
  };
  for (const auto& c : cases) {
    std::vector<ColumnPredicate> preds;
    collect_index_predicates(where_of(c.where), preds);
    EXPECT_EQ(summary(preds), c.expected) << c.where;
  }
}

TEST(IndexPredicates, OrAndIndexedHits) {
  EXPECT_TRUE(expr_contains_or(where_of("a = 1 OR b = 2")));
  EXPECT_TRUE(expr_contains_or(where_of("a = 1 AND (b = 2 OR c = 3)")));
  EXPECT_FALSE(expr_contains_or(where_of("a = 1 AND b = 2")));

  const std::set<std::string> indexed{"a"};
  struct Case {
    const char* where;
    bool hit;
  };
  // Naming an indexed column is not enough: NOT IN, <> and LIKE on a are misses. So is a = 1 OR b
  // = 1, because rows that match through b alone could not be found by an index on a.
  const Case cases[] = {
      {"a = 1", true},        {"1 = a", true},          {"b = 1 AND a > 3", true},
      {"a IN (1)", true},     {"a NOT IN (1)", false},  {"a BETWEEN 1 AND 2", true},
      {"a <> 1", false},      {"b = 1", false},         {"a = 1 OR b = 1", false},
      {"a LIKE 'x%'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(predicate_hits_indexed_column(where_of(c.where), indexed), c.hit) << c.where;
  EXPECT_FALSE(predicate_hits_indexed_column(where_of("a = 1"), {}));
}

TEST(IndexPredicates, LongAndChainsDoNotRecurse) {
  std::string where = "a = 0";
  // The loop adds the terms 1 to 19999 to the initial a = 0, which makes the 20000 predicates
  // expected below. At that length one stack frame per AND could exhaust the stack.
  for (int i = 1; i < 20000; ++i) where += " AND a = " + std::to_string(i);
  std::vector<ColumnPredicate> preds;
  collect_index_predicates(where_of(where), preds);
  EXPECT_EQ(preds.size(), 20000u);
  EXPECT_FALSE(expr_contains_or(where_of(where)));
}

// The first name goes into column in either case, and columns is filled just for two names or
// more. At least one name is required, since front() is undefined on an empty vector.
storage::IndexDef def(std::string name, std::vector<std::string> columns, storage::IndexKind kind = storage::IndexKind::BTree) {
  storage::IndexDef d;
  d.name = std::move(name);
  d.column = columns.front();
  d.columns = columns.size() > 1 ? columns : std::vector<std::string>{};
  d.kind = kind;
  return d;
}

TEST(IndexPredicates, CompositeChoices) {
  const auto ab = def("ab", {"a", "b"});
  const auto abc = def("abc", {"a", "b", "c"});
  const auto single = def("s", {"a"});
  const auto hash_bc = def("hbc", {"b", "c"}, storage::IndexKind::Hash);
  // The order matters: the tie cases below expect the later entry, so abc has to come after ab.
  // The pointers refer to the locals above, which live until the end of the test.
  const std::vector<const storage::IndexDef*> defs{&single, &ab, &abc, &hash_bc};

  // Prefix by equalities: abc matches two columns as ab does, and the later wins the tie.
  std::map<std::string, data::Value> eq{{"a", data::Value::int64(1)}, {"b", data::Value::int64(2)}};
  auto prefix = best_composite_prefix_index(defs, eq);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(prefix->matched, 2u);
  EXPECT_FALSE(best_composite_prefix_index(defs, {{"c", data::Value::int64(1)}}));

  struct Case {
    std::vector<std::string> eq, range;
    std::vector<std::string> columns;  // empty: none
    // Number of leading index columns bound by equality; range_flag tells whether the column after
    // them is bound by a range. With an equality on a and a range on b, abc gives k = 1 and a set
    // flag.
    size_t k;
    bool range_flag;
  };
  const Case cases[] = {
      {{"a", "b"}, {}, {"a", "b", "c"}, 2, false},       // equal k, no range flag: the later index
      {{"a", "b"}, {"c"}, {"a", "b", "c"}, 2, true},     // equal k: the range flag wins
      {{"a"}, {"b"}, {"a", "b", "c"}, 1, true},          // full tie: the later index
      {{"b"}, {}, {}, 0, false},                         // hash index serves whole keys only
      {{"b", "c"}, {}, {"b", "c"}, 2, false},            // ... and does serve them
  };
  for (const auto& c : cases) {
    auto choice = pick_best_composite_index(defs, c.eq, c.range);
    if (c.columns.empty()) {
      EXPECT_FALSE(choice);
      continue;
    }
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->columns, c.columns);
    EXPECT_EQ(choice->k, c.k);
    EXPECT_EQ(choice->range, c.range_flag);
  }
}

TEST(IndexPredicates, ValueAsI64) {
  using data::Value;
  EXPECT_EQ(value_as_i64(Value::int8(-3)), -3);
  EXPECT_EQ(value_as_i64(Value::uint32(7)), 7);
  // INT64_MAX is the largest unsigned value that converts. One more has no int64 form, so the
  // result is empty instead of a wrapped negative number.
  EXPECT_EQ(value_as_i64(Value::uint64(uint64_t(INT64_MAX))), INT64_MAX);
  EXPECT_FALSE(value_as_i64(Value::uint64(uint64_t(INT64_MAX) + 1)));
  EXPECT_EQ(value_as_i64(Value::timestamp(-5)), -5);
  EXPECT_EQ(value_as_i64(Value::date(-2)), -2);
  EXPECT_FALSE(value_as_i64(Value::float64(1.0)));
  EXPECT_FALSE(value_as_i64(Value::string("1")));
}

}  // namespace
}  // namespace zarn::query::planner
