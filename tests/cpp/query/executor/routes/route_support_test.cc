// The shapes the routes recognise: the `_id` point of a WHERE and the row
// budget of a read in table order.
#include <gtest/gtest.h>

#include "query/executor/routes/route_support.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

// A text that does not parse, or is no SELECT, is reported through EXPECT, since ASSERT cannot be
// used in a function that returns a value. The caller then goes on with an empty statement. The
// result is a copy because the parsed one dies with this call.
sql::SelectStatement select_of(std::string_view sql) {
  auto parsed = sql::parse_statement(sql);
  EXPECT_TRUE(parsed.ok()) << sql;
  const auto* s = parsed.ok() ? parsed->as<sql::SelectStatement>() : nullptr;
  EXPECT_TRUE(s) << sql;
  return s ? *s : sql::SelectStatement{};
}

TEST(RouteSupport, IdPointOfAWhere) {
  // An id of 0 is a point and must stay distinct from nullopt. A point inside an AND still bounds
  // the rows, while one under OR or NOT does not.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"_id = 5", 5},
      {"5 = _id", 5},
      {"((_id = 5))", 5},
      {"\"_id\" = 7", 7},
      {"a > 1 AND (b < 2 AND _id = 9)", 9},
      {"_id = 0", 0},
      {"_id = 5 OR a = 1", std::nullopt},
      {"NOT _id = 5", std::nullopt},
      {"_id = -1", std::nullopt},
      {"_id = 5.0", std::nullopt},
      {"_id = '5'", std::nullopt},
      {"_id > 5", std::nullopt},
      {"t._id = 5", std::nullopt},
      {"_id + 0 = 5", std::nullopt},
  };
  for (const auto& [where, id] : cases) {
    auto s = select_of("SELECT * FROM t WHERE " + std::string(where));
    ASSERT_TRUE(s.where_clause) << where;
    EXPECT_EQ(id_point_of(*s.where_clause), id) << where;
  }
}

TEST(RouteSupport, ScanRowBudgetCountsTableRowsOnly) {
  // OFFSET rows have to be read before they are skipped, so LIMIT 5 OFFSET 10 needs 15. LIMIT 0 is
  // a budget of zero, not the absence of one.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"SELECT * FROM t LIMIT 5", 5},
      {"SELECT a + 1 FROM t WHERE a > 0 LIMIT 5 OFFSET 10", 15},
      {"SELECT * FROM t LIMIT 0", 0},
      {"SELECT * FROM t", std::nullopt},
      {"SELECT * FROM t ORDER BY a LIMIT 5", std::nullopt},
      {"SELECT COUNT(*) FROM t LIMIT 5", std::nullopt},
      {"SELECT DISTINCT a FROM t LIMIT 5", std::nullopt},
      {"SELECT a FROM t GROUP BY a LIMIT 5", std::nullopt},
      {"SELECT a, ROW_NUMBER() OVER (ORDER BY a) FROM t LIMIT 5", std::nullopt},
  };
  for (const auto& [sql, budget] : cases) EXPECT_EQ(scan_row_budget(select_of(sql)), budget) << sql;
}

}  // namespace
}  // namespace zarn::query
