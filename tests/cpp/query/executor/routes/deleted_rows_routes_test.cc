// The mapped routes over a table file whose row groups hold rows marked
// deleted (and nothing else pending): each stays on its route and answers as
// the general road does, counting the live rows only.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "query/executor/core/execution_result.h"
#include "support/sql_scratch.h"
#include "support/table_file_builder.h"

namespace zarn::query {
namespace {

using storage::ColumnData;
namespace tc = storage::type_code;

// The windows in the statements below are chosen around these sizes. With 120 rows in each of 3
// groups the ids run from 1 to 360 and the second group holds 121 to 240. LIMIT 20 OFFSET 115
// therefore crosses the first group edge, and LIMIT 500 OFFSET 230 runs past the last row.
// Changing a size moves the edges away from those windows.
constexpr uint64_t kGroupRows = 120;
constexpr uint64_t kGroups = 3;

// Each value depends on the id alone, so a test can work out an expected answer without reading
// the file. Id 121, for example, has g 39, v 277, f 10.5 and s "v6".
int64_t g_of(uint64_t id) { return int64_t(id % 41); }
// 37 shares no factor with 1000, so the 360 ids get 360 different values between -200 and 799.
// Ordering by v has no ties, and COUNT(DISTINCT v) equals the number of live rows.
int64_t v_of(uint64_t id) { return int64_t((id * 37) % 1000) - 200; }
// Multiples of 0.5 this small add up exactly in a double, so SUM(f) does not depend on the order
// in which a road adds the rows. The exact comparison of answers relies on this.
double f_of(uint64_t id) { return double((id * 13) % 97) * 0.5; }
std::string s_of(uint64_t id) { return "v" + std::to_string(id % 23); }

// Groups of kGroupRows rows (ids from 1), the rows `deleted` (ids) marked in
// their deletion vectors.
std::vector<uint8_t> table_bytes(const std::set<uint64_t>& deleted) {
  std::vector<testing::TestGroup> groups;
  for (uint64_t g = 0; g < kGroups; ++g) {
    testing::TestGroup group;
    ColumnData::Int64 gs, vs;
    ColumnData::Float64 fs;
    // The offsets start with a 0 before any string is added, so string r lies between offsets r
    // and r + 1, and n strings need n + 1 offsets.
    ColumnData::String ss{{0}, {}};
    for (uint64_t r = 0; r < kGroupRows; ++r) {
      // Ids run on across the groups without a gap: row 0 of the second group is id 121.
      const uint64_t id = 1 + g * kGroupRows + r;
      group.ids.push_back(id);
      gs.values.push_back(g_of(id));
      vs.values.push_back(v_of(id));
      fs.values.push_back(f_of(id));
      const std::string s = s_of(id);
      ss.data.insert(ss.data.end(), s.begin(), s.end());
      // Taken after the bytes are appended, so it marks the end of this string and the start of
      // the next.
      ss.offsets.push_back(ss.data.size());
      // The deletion vector takes the position inside the group, not the id: id 128 is marked as
      // row 7 of the second group.
      if (deleted.contains(id)) group.deleted.push_back(r);
    }
    // The order has to match the schema given below: g, v, f, s.
    group.columns = {ColumnData(std::move(gs)), ColumnData(std::move(vs)), ColumnData(std::move(fs)),
                     ColumnData(std::move(ss))};
    groups.push_back(std::move(group));
  }
  return testing::build_table_file(
      testing::make_schema({{"g", tc::kInt64}, {"v", tc::kInt64}, {"f", tc::kFloat64}, {"s", tc::kString}}),
      groups);
}

// A failure is recorded but does not stop the test; the null returned is handled by `same`,
// `routes_taken` and `first_int`.
std::shared_ptr<arrow::RecordBatch> answer(const testing::SqlScratch& db, const std::string& sql) {
  auto r = db.run(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
  if (!r.ok()) return nullptr;
  auto batch = execution_result_to_batch(std::move(*r));
  EXPECT_TRUE(batch.ok()) << sql;
  return batch.ok() ? *batch : nullptr;
}

// The same names and values (a route may mark a column never NULL where the
// general road does not).
bool same(const std::shared_ptr<arrow::RecordBatch>& a, const std::shared_ptr<arrow::RecordBatch>& b) {
  // A missing answer equals nothing, not even another missing one, so two failing roads do not
  // pass as agreement. The counts are compared first, which keeps the column index valid for both
  // batches.
  if (!a || !b || a->num_columns() != b->num_columns() || a->num_rows() != b->num_rows()) return false;
  for (int c = 0; c < a->num_columns(); ++c)
    if (a->schema()->field(c)->name() != b->schema()->field(c)->name() || !a->column(c)->Equals(*b->column(c)))
      return false;
  return true;
}

// Runs the statement again under EXPLAIN ANALYZE and collects the word after every "Actual Path: "
// in the plan text, in order of appearance. A plan can hold more than one, and a failed run gives
// an empty list.
std::vector<std::string> routes_taken(const testing::SqlScratch& db, const std::string& sql) {
  auto batch = answer(db, "EXPLAIN ANALYZE " + sql);
  if (!batch) return {};
  const std::string plan = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("plan"))->GetString(0);
  std::vector<std::string> out;
  for (size_t at = plan.find("Actual Path: "); at != std::string::npos; at = plan.find("Actual Path: ", at + 1)) {
    // 13 is the length of "Actual Path: ", including its last space.
    const size_t from = at + 13;
    // When no space or newline follows, the length becomes huge and substr stops at the end of the
    // plan.
    out.push_back(plan.substr(from, plan.find_first_of(" \n", from) - from));
  }
  return out;
}

// Returns -1 unless there is exactly one row. The cast is unchecked, so the first column has to be
// Int64.
int64_t first_int(const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!batch || batch->num_rows() != 1) return -1;
  return std::static_pointer_cast<arrow::Int64Array>(batch->column(0))->Value(0);
}

// (route, statement)
const std::vector<std::pair<std::string, std::string>> kCases = {
    {"filtered_aggregate_scan", "SELECT COUNT(*) FROM t WHERE g > 30"},
    {"filtered_aggregate_scan", "SELECT SUM(v), COUNT(*) FROM t WHERE s = 'v7'"},
    {"filtered_aggregate_scan", "SELECT MIN(v), MAX(v), SUM(f), COUNT(*) FROM t WHERE g < 20"},
    {"count_distinct_scan", "SELECT COUNT(DISTINCT v) FROM t"},
    {"mapped_topk", "SELECT g, v FROM t ORDER BY v DESC, g LIMIT 9"},
    {"filtered_topk", "SELECT g, v, f FROM t WHERE g < 10 ORDER BY f DESC, v LIMIT 6"},
    {"mapped_length_topk", "SELECT s FROM t ORDER BY LENGTH(s) DESC, s LIMIT 4"},
    {"like_count", "SELECT COUNT(*) FROM t WHERE s LIKE 'v1%'"},
    {"not_filter_count", "SELECT COUNT(*) FROM t WHERE NOT (g BETWEEN 3 AND 30)"},
    {"like_read", "SELECT g, v FROM t WHERE s LIKE 'v2%'"},
    {"id_range_read", "SELECT g, v FROM t WHERE _id BETWEEN 100 AND 130"},
    {"top_rows_per_partition",
     "SELECT * FROM (SELECT g, v, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC) AS rn FROM t) q WHERE rn <= 2"},
    {"cached_group_by", "SELECT s, COUNT(*), SUM(f) FROM t GROUP BY s"},
    {"fast_fused_group_by", "SELECT s, COUNT(*), SUM(v) FROM t WHERE g > 3 AND f < 40 GROUP BY s"},
    {"fast_numeric_group_by", "SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g"},
    {"fast_numeric_group_by", "SELECT g, COUNT(*), SUM(f), MIN(v), MAX(f) FROM t GROUP BY g"},
    {"fast_numeric_group_by", "SELECT v % 7, COUNT(*), SUM(f) FROM t GROUP BY v % 7"},
    {"fast_numeric_group_by",
     "SELECT CASE WHEN g < 10 THEN 'low' WHEN g <= 30 THEN 'mid' ELSE 'high' END AS b, COUNT(*), AVG(f) FROM t "
     "GROUP BY b ORDER BY b"},
    {"key_limited_group_by", "SELECT g, COUNT(*), SUM(f) FROM t GROUP BY g ORDER BY g LIMIT 5"},
    {"fast_deep_offset", "SELECT g, v FROM t LIMIT 20 OFFSET 115"},
    {"fast_deep_offset", "SELECT * FROM t LIMIT 500 OFFSET 230"},
    // Answered before parsing: no route to name.
    {"", "SELECT * FROM t LIMIT 7 OFFSET 118"},
    {"", "SELECT * FROM t WHERE v BETWEEN 0 AND 300 LIMIT 5 OFFSET 3"},
    {"", "SELECT COUNT(*) FROM t"},
};

struct Deletes {
  const char* name;
  std::set<uint64_t> ids;
};

// The order of the returned list counts: `CountsAreOfTheLiveRows` picks the tenth by its index 2.
// That set holds ids 3, 13 and so on up to 353, 36 in all; the row group set is ids 121 to 240,
// exactly the second group.
std::vector<Deletes> deletes() {
  std::set<uint64_t> tenth, group, all;
  for (uint64_t id = 1; id <= kGroups * kGroupRows; ++id) {
    if (id % 10 == 3) tenth.insert(id);
    if (id > kGroupRows && id <= 2 * kGroupRows) group.insert(id);
    all.insert(id);
  }
  return {{"none", {}}, {"one row", {kGroupRows + 8}}, {"a tenth", tenth}, {"a row group", group}, {"all", all}};
}

TEST(DeletedRowsRoutes, AnswerAsTheGeneralRoadAndStayOnTheirRoutes) {
  for (const Deletes& d : deletes()) {
    // Each set of deletes gets its own database and file, so no answer can come from the rows of
    // the set before.
    testing::SqlScratch db({"t"});
    testing::write_bytes(db.dir() / "t.zarn", table_bytes(d.ids));
    for (const auto& [route, sql] : kCases) {
      const auto routed = answer(db, sql);
      db.ok("SET VARIABLE zarn_all_routes = 'off'");
      const auto general = answer(db, sql);
      // Switched on again before the next case, and before `routes_taken` below, which would
      // otherwise report the general road.
      db.ok("SET VARIABLE zarn_all_routes = 'on'");
      EXPECT_TRUE(same(routed, general)) << d.name << ": " << sql;
      // With every row deleted some routes find nothing to take.
      if (!route.empty() && d.ids.size() < kGroups * kGroupRows) {
        const auto taken = routes_taken(db, sql);
        // The route may stand anywhere among the paths of the plan. Cases with an empty route name
        // have only their answers compared.
        EXPECT_NE(std::find(taken.begin(), taken.end(), route), taken.end()) << d.name << ": " << sql << " " << (taken.empty() ? "" : taken[0]);
      }
    }
  }
}

// The other test would pass if both roads counted deleted rows alike. Here the expected numbers
// come from the value functions, independent of either road.
TEST(DeletedRowsRoutes, CountsAreOfTheLiveRows) {
  const std::set<uint64_t> gone = deletes()[2].ids;
  testing::SqlScratch db({"t"});
  testing::write_bytes(db.dir() / "t.zarn", table_bytes(gone));
  int64_t over_30 = 0, v7 = 0;
  for (uint64_t id = 1; id <= kGroups * kGroupRows; ++id) {
    // Id 33 has g 33 and would count as over 30, but it ends in 3 and is deleted. Likewise id 53
    // holds "v7" and must stay out of the sum, while ids 7 and 30 add 59 and -90.
    if (gone.contains(id)) continue;
    over_30 += g_of(id) > 30;
    if (s_of(id) == "v7") v7 += v_of(id);
  }
  EXPECT_EQ(first_int(answer(db, "SELECT COUNT(*) FROM t WHERE g > 30")), over_30);
  EXPECT_EQ(first_int(answer(db, "SELECT SUM(v) FROM t WHERE s = 'v7'")), v7);
  // Stricter than the check in the other test: the plan must name this one path and no other.
  EXPECT_EQ(routes_taken(db, "SELECT SUM(v) FROM t WHERE s = 'v7'"),
            std::vector<std::string>{"filtered_aggregate_scan"});
}

}  // namespace
}  // namespace zarn::query
