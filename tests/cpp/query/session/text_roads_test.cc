// The session's text roads, the route table's rows walked where the session
// starts a read: the table lists them, each answers what the general road
// answers and records its name, its family's switch sends the text to the
// general road, and each caller takes only the answers it can hand on.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/core/open_storage_cache.h"
#include "query/session/fast_roads.h"
#include "query/session/session.h"
#include "storage/engine/storage_engine.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Runs short queries over one four-row table and checks both the values and the road that gave
// them. The fixture builds the table, flushes it to its file and indexes it; run() then executes a
// text with the route trace armed and boils either kind of answer down to the k values and a route
// name. One test compares each routed run with a second run under the switch turned off. Another
// calls text_road directly, to see which kind of answer a caller gets. The switch is session
// state, so a test that turns it off must turn it on again.
TEST(TextRoads, TheTableListsTheLookupsBeforeTheBatchRoads) {
  std::vector<std::string_view> names;
  for (const TextRoadRow& row : text_roads()) {
    names.push_back(row.name);
    EXPECT_EQ(row.family, "python") << row.name;
    EXPECT_EQ(row.stage, RouteStage::Text) << row.name;
  }
  // The comparison covers order and length, so a row added, dropped or moved in the table fails
  // here until this list follows.
  EXPECT_EQ(names, (std::vector<std::string_view>{"python_id_lookup", "python_key_lookup", "python_head_rows",
                                                  "python_string_filter_scan", "python_numeric_range_scan",
                                                  "python_string_filter_aggregates"}));
}

class TextRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are picked to tell rows apart: k runs 1 to 4, code is ten times k, and 'a' stands
    // in rows 1 and 3, so a filter on it must skip row 2.
    for (const char* sql : {"CREATE TABLE t (k BIGINT, code BIGINT, name TEXT)",
                            "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'a'), (4, 40, 'c')"})
      ASSERT_TRUE(s_.execute(sql).ok()) << sql;
    // The lookups read rows the table file holds alone.
    ASSERT_TRUE(s_.table_rows(s_.selected_table_path(), "t").flush().ok());
    ASSERT_TRUE(s_.execute("CREATE INDEX t_code ON t (code)").ok());
  }
  // The body runs before s_ and dir_ are destroyed, so the directory still exists to be walked.
  // Storage state is dropped by path, one table file at a time.
  ~TextRoadsTest() override {
    for (const auto& p : fs::recursive_directory_iterator(dir_.path()))
      if (p.path().extension() == ".zarn") {
        evict_table_storage(p.path());
        storage::forget_table(p.path());
      }
  }

  // The values of column `k` in the answer, whichever kind it is, and the
  // route the trace names.
  std::pair<std::vector<int64_t>, std::string> run(const std::string& sql) {
    // Arming comes before the query and taking after it; a query that names no route gives the
    // empty string.
    arm_route_trace();
    auto r = s_.execute(sql, {.fast_roads = FastRoads::All, .stored_rows = true});
    std::string route = take_route_trace().route.value_or("");
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    std::vector<int64_t> k;
    if (!r.ok()) return {k, route};
    if (r->stored) {
      for (const storage::Row& row : r->stored->rows)
        for (const auto& [name, value] : row)
          if (name == "k") k.push_back(*data::exact_int64(value));
      return {k, route};
    }
    auto batch = *execution_result_to_batch(r->result);
    // The cast is unchecked, so a query passed to run() must give k as a 64-bit integer. A batch
    // without a k column gives a null pointer, which the loop condition turns into an empty list.
    auto column = std::static_pointer_cast<arrow::Int64Array>(batch->GetColumnByName("k"));
    for (int64_t i = 0; column && i < column->length(); ++i) k.push_back(column->Value(i));
    return {k, route};
  }

  void set_python_routes(const char* value) {
    ASSERT_TRUE(s_.execute(std::string("SET VARIABLE zarn_python_routes = '") + value + "'").ok());
  }

  // dir_ must stay declared before s_: the session is built from its path and is destroyed first.
  ScratchDir dir_;
  Session s_{dir_.path()};
};

TEST_F(TextRoadsTest, EachRowAnswersAsTheGeneralRoadAndItsSwitchSendsThere) {
  struct Case {
    std::string_view row;
    std::string sql;
    std::vector<int64_t> k;
  };
  // Worked on the four rows: OFFSET 1 skips k = 1 and leaves 2, 3; k > 1 matches 2, 3, 4 and the
  // limit cuts the 4; the sum over 'a' is 1 + 3 = 4.
  const Case cases[] = {
      {"python_id_lookup", "SELECT k, name FROM t WHERE _id = 2", {2}},
      {"python_key_lookup", "SELECT k, name FROM t WHERE code = 30", {3}},
      {"python_head_rows", "SELECT * FROM t LIMIT 2 OFFSET 1", {2, 3}},
      {"python_string_filter_scan", "SELECT k FROM t WHERE name = 'a'", {1, 3}},
      {"python_numeric_range_scan", "SELECT * FROM t WHERE k > 1 LIMIT 2", {2, 3}},
      {"python_string_filter_aggregates", "SELECT SUM(k) AS k FROM t WHERE name = 'a'", {4}},
  };
  for (const Case& c : cases) {
    auto [routed, route] = run(c.sql);
    EXPECT_EQ(route, c.row) << c.sql;
    EXPECT_EQ(routed, c.k) << c.sql;
    // Off for the general run alone. Left off, the next case's routed run would no longer report
    // its row's name.
    set_python_routes("off");
    auto [general, general_route] = run(c.sql);
    set_python_routes("on");
    EXPECT_FALSE(general_route.starts_with("python_")) << c.sql << ": " << general_route;
    EXPECT_EQ(general, c.k) << c.sql;
  }
}

TEST_F(TextRoadsTest, EachCallerTakesOnlyTheAnswersItCanHandOn) {
  enum Kind { None, Rows, Batch };
  struct Case {
    TextCaller caller;
    std::string sql;
    Kind answer;
  };
  const Case cases[] = {
      // Several ids: in id order for the row mode, left to the executor's table order otherwise.
      {TextCaller::RowMode, "SELECT k FROM t WHERE _id IN (3, 1)", Rows},
      {TextCaller::Execute, "SELECT k FROM t WHERE _id IN (3, 1)", None},
      {TextCaller::Execute, "SELECT k FROM t WHERE _id = 3", Rows},
      {TextCaller::RowMode, "SELECT k FROM t WHERE code = 30", None},
      {TextCaller::Batches, "SELECT k FROM t WHERE _id = 3", None},
      {TextCaller::Batches, "SELECT k FROM t", Batch},
      {TextCaller::RowMode, "SELECT k FROM t", None},
      {TextCaller::Heads, "SELECT * FROM t LIMIT 2", Batch},
      {TextCaller::Heads, "SELECT k FROM t LIMIT 2", None},
      {TextCaller::Heads, "SELECT * FROM t WHERE name = 'a'", None},
  };
  for (const Case& c : cases) {
    const QuerySignature signature = compute_query_signature(c.sql);
    std::optional<TextAnswer> answer = s_.text_road(c.sql, signature, c.caller);
    // An answer without rows counts as a batch, so the rows pointer is tested first.
    const Kind got = !answer ? None : answer->rows ? Rows : Batch;
    EXPECT_EQ(got, c.answer) << c.sql << " (caller " << int(c.caller) << ")";
  }
  // The table above checks the kind of answer alone; this call looks at the order of the rows.
  std::optional<TextAnswer> ids = s_.text_road("SELECT k FROM t WHERE _id IN (3, 1)",
                                               compute_query_signature("SELECT k FROM t WHERE _id IN (3, 1)"),
                                               TextCaller::RowMode);
  ASSERT_TRUE(ids && ids->rows);
  std::vector<int64_t> k;
  for (const storage::Row& row : ids->rows->rows)
    for (const auto& [name, value] : row)
      if (name == "k") k.push_back(*data::exact_int64(value));
  EXPECT_EQ(k, (std::vector<int64_t>{1, 3}));  // in id order, not as the text lists them
}

}  // namespace
}  // namespace zarn::query
