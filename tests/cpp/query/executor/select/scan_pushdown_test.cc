// WHERE trees turned into scan filters, and which of them a table's filtered
// reads may answer in the evaluator's place.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "query/executor/select/scan_pushdown.h"
#include "query/sql_parser/where_clause.h"
#include "storage/file/write/persist.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using storage::ScanFilter;
using storage::ScanValue;

// The leading letter keeps kinds apart that would otherwise print alike, such as Int and UInt.
// Floats go through std::to_string with its six decimals, so -2.5 becomes f-2.500000.
std::string value_text(const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return "i" + std::to_string(v.as_int());
    case ScanValue::Kind::UInt: return "u" + std::to_string(v.as_uint());
    case ScanValue::Kind::Float: return "f" + std::to_string(v.as_float());
    case ScanValue::Kind::String: return "'" + v.as_string() + "'";
    case ScanValue::Kind::Bool: return v.as_bool() ? "true" : "false";
  }
  return "?";
}

// Writes a filter tree as text, recursing into And and Or with parentheses, so that one string
// comparison checks shape, columns and value kinds together. The operator table is indexed by the
// enum's number and must keep its order. A Range needs both bounds set. Whatever passes the
// earlier tests is taken to be an Or, so a new kind of node needs its own branch before that.
std::string filter_text(const ScanFilter& f) {
  static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
  if (auto* c = f.as<ScanFilter::Compare>()) return c->column + ops[int(c->op)] + value_text(c->value);
  if (auto* r = f.as<ScanFilter::Range>())
    return r->column + "[" + value_text(r->low->value) + "," + value_text(r->high->value) + "]";
  if (auto* in = f.as<ScanFilter::In>()) {
    std::string out = in->column + " in(";
    for (const auto& v : in->values) out += value_text(v) + " ";
    return out + ")";
  }
  if (auto* n = f.as<ScanFilter::IsNull>()) return n->column + (n->negated ? " not null" : " null");
  if (auto* a = f.as<ScanFilter::And>()) return "(" + filter_text(*a->left) + " & " + filter_text(*a->right) + ")";
  auto* o = f.as<ScanFilter::Or>();
  return "(" + filter_text(*o->left) + " | " + filter_text(*o->right) + ")";
}

// A parse error comes back as its message, which then shows up in the failed comparison.
std::string converted(std::string_view where) {
  auto e = sql::parse_where_clause(where);
  if (!e.ok()) return e.error().message;
  auto f = where_to_scan_filter(*e);
  return f ? filter_text(*f) : "none";
}

// A literal on the left is turned round, so 5 < X becomes X > 5, and the table qualifier is
// dropped. NULLs leave an IN list because equality with NULL is never true, which can leave the
// list empty. One part that cannot be converted makes the whole tree "none", even beside a
// convertible one under AND.
TEST(ScanPushdown, WhereTreesConvertOrGiveNone) {
  struct Case {
    const char* where;
    const char* want;
  } cases[] = {
      {"x > 5", "x>i5"},
      {"5 < \"t\".\"X\"", "X>i5"},
      {"((x = -2.5))", "x=f-2.500000"},
      {"x <> 'a' AND (y IS NOT NULL OR z IS NULL)", "(x!='a' & (y not null | z null))"},
      {"x IN (1, NULL, 2)", "x in(i1 i2 )"},
      {"x IN (NULL)", "x in()"},
      {"x BETWEEN -3 AND 'z'", "x[i-3,'z']"},
      {"b = true", "b=true"},
      {"x = -9223372036854775807", "x=i-9223372036854775807"},
      // Shapes no scan filter holds.
      {"x NOT IN (1)", "none"},
      {"x NOT BETWEEN 1 AND 2", "none"},
      {"NOT x > 1", "none"},
      {"x = NULL", "none"},
      {"x = y", "none"},
      {"1 = 1", "none"},
      {"x + 1 > 2", "none"},
      {"x > (1)", "none"},
      {"x > -'a'", "none"},
      {"x LIKE 'a%'", "none"},
      {"x > 1 AND y LIKE 'a%'", "none"},
      {"x = 1 OR y IN (SELECT k FROM u)", "none"},
      {"x", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.where), c.want) << c.where;
}

// Eight rows, k from 0 to 7, where row k gets _id k + 1 and f is k / 2. The columns I2 and i2
// differ in case alone, and h is a 32-bit float.
class PushedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    using data::Value;
    auto created = storage::open_or_create_table_storage((dir_ / "t.zarn").string(), storage::Durability::Fast);
    ASSERT_TRUE(created.ok());
    table_ = *created;
    std::vector<storage::ValueRow> rows;
    for (int k = 0; k < 8; ++k)
      rows.push_back({{"i", Value::int64(k)},
                      {"f", Value::float64(k / 2.0)},
                      {"s", Value::string(std::string(1, char('a' + k)))},
                      {"b", Value::boolean(k % 2 == 0)},
                      {"h", Value::float32(float(k))},
                      {"I2", Value::int64(k)},
                      {"i2", Value::int64(k)}});
    ASSERT_TRUE(storage::append_rows(*table_, rows).ok());
    ASSERT_TRUE(storage::flush_delta_log(*table_).ok());
  }

  // The ids the pushed read answers, or "declined".
  std::string pushed(std::string_view where) {
    auto e = sql::parse_where_clause(where);
    if (!e.ok()) return e.error().message;
    // The last argument lists the qualifiers a column may carry: t.i and a.s are accepted, u.i is
    // declined.
    auto r = read_pushed_where(*table_, *e, {"t", "a"});
    // Whether the read applies is asked before its error or value is looked at. An empty string
    // therefore means that the read answered and found no rows, which differs from "declined".
    if (!r.applicable()) return "declined";
    if (r.is_error()) return r.error().message;
    const auto& ids = static_cast<const arrow::Int64Array&>(*r.value()->GetColumnByName("_id"));
    std::string out;
    for (int64_t k = 0; k < ids.length(); ++k) out += std::to_string(ids.Value(k)) + " ";
    return out;
  }

  zarn::testing::ScratchDir dir_;
  // Declared after dir_, so it is destroyed first and this hold on the table is released before
  // the directory object goes.
  std::shared_ptr<storage::TableStorage> table_;
};

// For f BETWEEN 1 AND 1.5 the rows k = 2 and 3 match, giving ids 3 and 4. The number
// 9007199254740993 is 2^53 + 1, which an Int64 column can compare exactly but a double cannot
// represent, so it is answered for i and declined for f. Both 9223372036854775807 + 1 and
// 4611686018427387904 * 2 come to 2^63, one past the largest signed 64-bit value.
TEST_F(PushedReads, AnswerOnlyWhereTheEvaluatorWouldAgree) {
  struct Case {
    const char* where;
    const char* want;
  } cases[] = {
      {"i >= 6", "7 8 "},
      {"t.i < 1 OR a.s = 'h'", "1 8 "},
      {"f BETWEEN 1 AND 1.5", "3 4 "},
      {"f IN (0.5, 3.5)", "2 8 "},
      {"b = false AND s > 'e'", "6 8 "},
      {"_id IN (2, 3, 99)", "2 3 "},
      {"i = 9007199254740993", ""},
      {"f < 9007199254740992", "1 2 3 4 5 6 7 8 "},
      {"i IS NULL", ""},
      // Literals with fractions combined as exact decimals, as the evaluator
      // does: 2.3 - 0.8 is 1.5, not the double 1.4999999999999998.
      {"f BETWEEN 0.1 - 0.1 AND 2.3 - 0.8", "1 2 3 4 "},
      {"f > 0.75 * 2 AND f <= 2.3 - 0.8 + 1", "5 6 "},
      // Integer literals so combined: the evaluator's checked 64-bit value.
      {"i > 1 + 1", "4 5 6 7 8 "},
      {"i <= 2 * 3 - 5", "1 2 "},
      // The evaluator refuses, or answers otherwise: left to it.
      {"i > 2.5", "declined"},
      {"i > 9223372036854775807 + 1", "declined"},
      {"i < 4611686018427387904 * 2", "declined"},
      {"i > 0.5 + 1.5", "declined"},
      {"f > 9007199254740993", "declined"},
      {"f != 1", "declined"},
      {"f IN (1, 2.5)", "declined"},
      {"i IN (1, NULL)", "declined"},
      {"i = '3'", "declined"},
      {"s = 3", "declined"},
      {"h = 1", "declined"},
      {"u.i = 1", "declined"},
      {"I = 1", "declined"},
      {"i2 = 1", "declined"},
      {"_ID = 1", "declined"},
      {"nope = 1", "declined"},
  };
  for (const auto& c : cases) EXPECT_EQ(pushed(c.where), c.want) << c.where;
}

}  // namespace
}  // namespace zarn::query
