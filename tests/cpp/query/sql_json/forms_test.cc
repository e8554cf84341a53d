// The exact bytes of the JSON forms and the reader's acceptance rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/sql_json/tree_json.h"
#include "query/sql_parser/parser.h"

namespace zarn::sql::json {
namespace {

// Feeds JSON text to the tree's deserializers and compares what the matching serializers write
// back, byte for byte. Most cases are table rows that go through reread(), where Kind picks the
// reader and writer pair and an error of any sort becomes the word "refused". The expected text is
// the canonical form, so a row also shows which spellings are accepted but written differently,
// such as another key order or a left-out optional field. The remaining tests go from SQL to JSON,
// check number and string text directly, and cover nesting depth, error positions and maps of
// views.
enum class Kind { Value, Type, Select, Statement, Expr, From, Item };

// The text read as `kind` and written back, or "refused".
std::string reread(Kind kind, std::string_view text) {
  // The same reader serves the deserializer and then finish(), so finish() judges the text from
  // where the value ended.
  JsonReader r(text);
  JsonWriter w;
  Status st = ok_status();
  // Generic because each deserializer returns a result of its own type. A failed read stores its
  // error in st and skips the writer, so a tree that was not read is never dereferenced.
  auto write = [&](auto&& result, auto&& writer) {
    if (!result.ok()) {
      st = std::move(result).error();
      return;
    }
    writer(*result);
  };
  // Reader and writer in a branch must belong to the same type. There is no default branch: a Kind
  // added without one would write nothing and then depend on finish() alone.
  switch (kind) {
    case Kind::Value: write(deserialize_value_json(r), [&](auto& v) { serialize_value_json(v, w); }); break;
    case Kind::Type: write(deserialize_data_type_json(r), [&](auto& v) { serialize_data_type_json(v, w); }); break;
    case Kind::Select:
      write(deserialize_select_statement_json(r), [&](auto& v) { serialize_select_statement_json(v, w); });
      break;
    case Kind::Statement:
      write(deserialize_sql_statement_json(r), [&](auto& v) { serialize_sql_statement_json(v, w); });
      break;
    case Kind::Expr: write(deserialize_sql_expr_json(r), [&](auto& v) { serialize_sql_expr_json(v, w); }); break;
    case Kind::From: write(deserialize_from_item_json(r), [&](auto& v) { serialize_from_item_json(v, w); }); break;
    case Kind::Item:
      write(deserialize_select_column_json(r), [&](auto& v) { serialize_select_column_json(v, w); });
      break;
  }
  // Asked only after a good read; a value that read well is still refused if finish() reports an
  // error. The error text is dropped here, so a table row cannot tell which rule refused it.
  if (st.ok()) st = r.finish();
  return st.ok() ? w.text() : "refused";
}

// A fresh writer holds this one number and nothing else, so its whole text can be compared.
std::string f64_text(double v) {
  JsonWriter w;
  w.f64(v);
  return w.text();
}

// Kept apart from the double version because the limits for plain notation differ: 0.000001 is
// written plainly as a float but as 1e-6 as a double.
std::string f32_text(float v) {
  JsonWriter w;
  w.f32(v);
  return w.text();
}

// The canonical text of SELECT * FROM t: thirteen keys in the order the writer puts them, with
// null or [] for absent parts. It also serves as input below, where the array form lists its
// values in this same order, so a new field changes several tests.
constexpr const char* kWorkedSelect =
    "{\"distinct\":false,\"distinct_on\":null,\"columns\":[\"All\"],\"from\":{\"Table\":{\"table\":\"t\",\"alias\":"
    "null}},\"joins\":[],\"where_clause\":null,\"group_by\":[],\"group_by_exprs\":[],\"having\":null,\"order_by\":[],"
    "\"limit\":null,\"offset\":null,\"window_row_number_limit\":null}";

TEST(SqlJsonForms, WorkedExamplesAreWrittenByteForByte) {
  auto select = parse_statement("SELECT * FROM t");
  ASSERT_TRUE(select.ok());
  EXPECT_EQ(select_statement_to_json(*select->as<SelectStatement>()), kWorkedSelect);

  auto where = parse_statement("SELECT a FROM t WHERE a > 5");
  ASSERT_TRUE(where.ok());
  JsonWriter w;
  // The parsed text must have a WHERE, since the clause is dereferenced unchecked.
  serialize_sql_expr_json(*where->as<SelectStatement>()->where_clause, w);
  EXPECT_EQ(w.text(), R"({"BinaryOp":{"left":{"Column":"a"},"op":"Gt","right":{"Literal":{"Int64":5}}}})");

  auto cases = parse_statement("SELECT CASE WHEN x IS NULL THEN y END FROM t");
  ASSERT_TRUE(cases.ok());
  JsonWriter c;
  serialize_select_column_json(cases->as<SelectStatement>()->columns[0], c);
  // Searches for the Case part alone, which leaves the text that the select item wraps around it
  // open. A CASE without ELSE must still write else_expr as null.
  EXPECT_NE(c.text().find(R"({"Case":{"when_then":[[{"IsNull":{"column":"x","negated":false}},{"Column":"y"}]],)"
                          R"("else_expr":null}})"),
            std::string::npos)
      << c.text();

  JsonWriter s;
  s.string(std::string("\t\"\\/\x01") + "\xC3\xA9");
  EXPECT_EQ(s.text(), "\"\\t\\\"\\\\/\\u0001\xC3\xA9\"");
}

TEST(SqlJsonForms, Floats) {
  // Whole numbers keep a ".0" so that they still read as floats, and negative zero keeps its sign.
  // Plain notation holds up to 1e15 and down to 0.00001; 1e16 and 0.000001 take an exponent, with
  // a plus sign when positive and no padding zeros. NaN and the infinities have no JSON number and
  // become null.
  const std::pair<double, const char*> f64s[] = {
      {1, "1.0"},         {0.1, "0.1"},       {100, "100.0"},      {-0.0, "-0.0"},  {0, "0.0"},
      {1e15, "1000000000000000.0"},           {1e16, "1e+16"},     {0.00001, "0.00001"},
      {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"}, {1e300, "1e+300"},   {123.45, "123.45"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"}};
  for (auto [v, want] : f64s) EXPECT_EQ(f64_text(v), want) << want;
  EXPECT_EQ(f32_text(0.000001f), "0.000001");
  // The upper limit for floats lies between these two lines: 1e12 is still written out, 1e13 takes
  // an exponent, although a double stays plain at 1e15.
  EXPECT_EQ(f32_text(1e12f), "1000000000000.0");
  EXPECT_EQ(f32_text(1e13f), "1e+13");
  // The digits must be the shortest for a float. Widened to a double first, the same value would
  // print as 0.10000000149011612.
  EXPECT_EQ(f32_text(0.1f), "0.1");
}

struct Case {
  Kind kind;
  const char* text;
  const char* want;  // the text written back, or "refused"
};

// A tagged value is an object with exactly one key, or a bare string when the tag carries nothing.
// "Null" and {"Null":null} are therefore the same value, while {} , two tags, or a bare "Int64"
// without its number are refused.
TEST(SqlJsonForms, ValuesAndTypes) {
  // Integers must fit their type: 127 passes as Int8, 128 does not, and neither 5.0 nor "5" counts
  // as an integer. A Float64 does take the integer 1 and writes 1.0. It refuses 1e999, whereas a
  // Float32 takes 1e39, beyond its range, and writes null. Free JSON under "Json" is looser than
  // the tags around it: its keys come back sorted and a repeated key keeps the last value, so a:1,
  // a:2 gives a:2. A surrogate pair joins into one character; half a pair, broken UTF-8 or a raw
  // tab is refused.
  const Case cases[] = {
      {Kind::Value, R"("Null")", R"("Null")"},
      {Kind::Value, R"({"Bool":true})", R"({"Bool":true})"},
      {Kind::Value, R"({"Int16":-300})", R"({"Int16":-300})"},
      {Kind::Value, R"({"Int32":70000})", R"({"Int32":70000})"},
      {Kind::Value, R"({"UInt16":65535})", R"({"UInt16":65535})"},
      {Kind::Value, R"({"UInt32":4000000000})", R"({"UInt32":4000000000})"},
      {Kind::Value, R"({"Float32":1.5})", R"({"Float32":1.5})"},
      {Kind::Value, R"({"String":"abc"})", R"({"String":"abc"})"},
      {Kind::Value, R"({"Blob":[104,105]})", R"({"Blob":[104,105]})"},
      {Kind::Value, R"({"FixedList":[0,0,128,63]})", R"({"FixedList":[0,0,128,63]})"},
      {Kind::Value, R"({"Json":{"a":[1,2.5,1e16,0.00001]}})", R"({"Json":{"a":[1,2.5,1e+16,0.00001]}})"},
      {Kind::Value, R"({"Timestamp":86400000000})", R"({"Timestamp":86400000000})"},
      {Kind::Value, R"({"Array":[{"Int64":1},"Null"]})", R"({"Array":[{"Int64":1},"Null"]})"},
      {Kind::Value, R"({"Null":null})", R"("Null")"},
      {Kind::Value, R"({"Null":0})", "refused"},
      {Kind::Value, R"("Int64")", "refused"},
      {Kind::Value, R"({"Int8":127})", R"({"Int8":127})"},
      {Kind::Value, R"({"Int8":128})", "refused"},
      {Kind::Value, R"({"UInt8":-1})", "refused"},
      {Kind::Value, R"({"Int64":5.0})", "refused"},
      {Kind::Value, R"({"Int64":"5"})", "refused"},
      {Kind::Value, R"({"Int64":-0})", R"({"Int64":0})"},
      {Kind::Value, R"({"UInt64":18446744073709551615})", R"({"UInt64":18446744073709551615})"},
      {Kind::Value, R"({"UInt64":18446744073709551616})", "refused"},
      {Kind::Value, R"({"Float64":1})", R"({"Float64":1.0})"},
      {Kind::Value, R"({"Float64":null})", "refused"},
      {Kind::Value, R"({"Float64":1e999})", "refused"},
      {Kind::Value, R"({"Float32":0.1})", R"({"Float32":0.1})"},
      {Kind::Value, R"({"Float32":1e39})", R"({"Float32":null})"},
      {Kind::Value, R"({"Binary":[]})", R"({"Binary":[]})"},
      {Kind::Value, R"({"Binary":[256]})", "refused"},
      {Kind::Value, R"({"Binary":"ab"})", "refused"},
      {Kind::Value, R"({"Json":{"b":1,"a":[2.5,-3,"x",null,true]}})", R"({"Json":{"a":[2.5,-3,"x",null,true],"b":1}})"},
      {Kind::Value, R"({"Json":{"a":1,"a":2}})", R"({"Json":{"a":2}})"},
      {Kind::Value, R"({"Json":null})", R"({"Json":null})"},
      {Kind::Value, R"({"Array":[{"Array":["Null"]}]})", R"({"Array":[{"Array":["Null"]}]})"},
      {Kind::Value, R"({"Date":-1})", R"({"Date":-1})"},
      {Kind::Value, R"({"Timestamp":-1})", R"({"Timestamp":-1})"},
      {Kind::Value, R"({"Int64":1,"Int32":2})", "refused"},
      {Kind::Value, R"({})", "refused"},
      {Kind::Value, R"({"String":"\ud83d\ude00 \u00e9"})", "{\"String\":\"\xF0\x9F\x98\x80 \xC3\xA9\"}"},
      {Kind::Value, R"({"String":"\ud83d"})", "refused"},
      {Kind::Value, "{\"String\":\"\xC3\"}", "refused"},
      {Kind::Value, "{\"String\":\"a\tb\"}", "refused"},
      {Kind::Type, R"("Float32Vector")", R"("Float32Vector")"},
      {Kind::Type, R"({"Float32Vector":null})", R"("Float32Vector")"},
      {Kind::Type, R"("float32vector")", "refused"},
      {Kind::Type, R"({"Int8":0})", "refused"},
  };
  // EXPECT lets the loop go on after a mismatch, and the input is printed because the rows have no
  // names.
  for (const Case& c : cases) EXPECT_EQ(reread(c.kind, c.text), c.want) << c.text;
}

// Cuts one pair out of the worked text to make a record that lacks a key. For "joins" it erases
// "joins":[], with the comma. The key must be present and must not be the last one, because the
// cut ends at the comma that follows the value.
std::string worked_select_without(std::string_view key) {
  std::string s = kWorkedSelect;
  // The quotes and the colon belong to the search text, so "distinct" cannot match inside
  // "distinct_on", nor "group_by" inside "group_by_exprs".
  size_t at = s.find("\"" + std::string(key) + "\":");
  size_t end = s.find(',', at) + 1;  // keys of simple values only
  s.erase(at, end - at);
  return s;
}

TEST(SqlJsonForms, Records) {
  // The six keys an object cannot go without. The other seven may be absent and are written back
  // as null.
  const std::string required_only =
      R"({"distinct":false,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[]})";
  // A record may also be an array, its thirteen values matched by position instead of by key.
  const std::string array_form =
      R"([false,null,["All"],{"Table":{"table":"t","alias":null}},[],null,[],[],null,[],null,null,null])";
  // The same array without its last value, twelve in all, which still reads as null for
  // window_row_number_limit. One value fewer, eleven, is refused, though an object may leave out
  // offset as well.
  const std::string array_short =
      R"([false,null,["All"],{"Table":{"table":"t","alias":null}},[],null,[],[],null,[],null,null])";
  // Records skip unknown keys but refuse a known key given twice; a tag object allows no second
  // key at all, so "x" beside "Table" is refused. Names are matched by case: "Gt" passes, "GT"
  // does not. How much an array may leave off its end depends on the record: WindowFunction takes
  // five of its seven values but not four, while Aggregate needs all four. Pairs such as options
  // must have exactly two parts and keep their order and repeats. Numbers in query and
  // ArrayLiteral may be integers and are written as floats, 3 as 3.0.
  const Case cases[] = {
      {Kind::Select, kWorkedSelect, kWorkedSelect},
      {Kind::Select, required_only.c_str(),
       R"({"distinct":false,"distinct_on":null,"columns":[],"from":null,"joins":[],"where_clause":null,"group_by":[],)"
       R"("group_by_exprs":[],"having":null,"order_by":[],"limit":null,"offset":null,"window_row_number_limit":null})"},
      {Kind::Select, array_form.c_str(), kWorkedSelect},
      {Kind::Select, array_short.c_str(), kWorkedSelect},
      {Kind::Select, R"([false,null,["All"],null,[],null,[],[],null,[],null])", "refused"},
      {Kind::Select, (array_form.substr(0, array_form.size() - 1) + ",null]").c_str(), "refused"},
      {Kind::Select, R"({"distinct":0,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[]})",
       "refused"},
      {Kind::Select,
       R"({"distinct":false,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[],"limit":1,"limit":2})",
       "refused"},
      {Kind::Select,
       R"({"distinct":false,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[],"limit":-1})",
       "refused"},
      {Kind::Select,
       " {\n \"order_by\" : [ ] ,\"extra\":{\"x\":[1,{\"y\":null}]},\t\"group_by_exprs\":[null,{\"Column\":\"a\"}],"
       "\"group_by\":[],\"joins\":[],\"columns\":[],\"window_row_number_limit\":[\"rn\",10],\"distinct\":true}\r\n",
       R"({"distinct":true,"distinct_on":null,"columns":[],"from":null,"joins":[],"where_clause":null,"group_by":[],)"
       R"("group_by_exprs":[null,{"Column":"a"}],"having":null,"order_by":[],"limit":null,"offset":null,)"
       R"("window_row_number_limit":["rn",10]})"},
      {Kind::Select,
       R"({"distinct":false,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[],"window_row_number_limit":["rn"]})",
       "refused"},
      {Kind::Select, R"("x")", "refused"},
      {Kind::Select, "null", "refused"},
      {Kind::Select, (std::string(kWorkedSelect) + " x").c_str(), "refused"},
      // Select items, joins, frames.
      {Kind::Item, R"({"All":null})", R"("All")"},
      {Kind::Item, R"("Column")", "refused"},
      {Kind::Item, R"({"Aggregate":{"func":"Count","distinct":false}})",
       R"({"Aggregate":{"func":"Count","column":null,"distinct":false,"alias":null}})"},
      {Kind::Item, R"({"Aggregate":{"func":"count","distinct":false}})", "refused"},
      {Kind::Item, R"({"Aggregate":["Count",null,false]})", "refused"},
      {Kind::Item, R"({"WindowFunction":["rn",[],[],[],null]})",
       R"({"WindowFunction":{"name":"rn","args":[],"partition_by":[],"order_by":[],"alias":null,"wrapper":null,"frame":null}})"},
      {Kind::Item, R"({"WindowFunction":["rn",[],[],[]]})", "refused"},
      {Kind::Item,
       R"({"WindowFunction":["rn",[],[],[{"column":"a","descending":false,"nulls_first":false}],null,null,{"rows":true,"start":{"Preceding":-1},"end":"CurrentRow"}]})",
       R"({"WindowFunction":{"name":"rn","args":[],"partition_by":[],"order_by":[{"column":"a","descending":false,"nulls_first":false,"expr":null}],"alias":null,"wrapper":null,"frame":{"rows":true,"start":{"Preceding":-1},"end":"CurrentRow"}}})"},
      {Kind::Item, R"({"WindowFunction":["rn",[],[],[],null,null,{"rows":true,"start":"Preceding","end":"CurrentRow"}]})",
       "refused"},
      {Kind::Item, R"({"AllReplace":[[{"Column":"a"},"b","c"]]})", "refused"},
      {Kind::Item, R"({"AllExclude":[]})", R"({"AllExclude":[]})"},
      {Kind::Item, R"({"Expression":[{"Column":"a"}]})", "refused"},
      // FROM items.
      {Kind::From, R"({"Table":{"table":"t"}})", R"({"Table":{"table":"t","alias":null}})"},
      {Kind::From, R"({"Table":["t"]})", "refused"},
      {Kind::From, R"("Table")", "refused"},
      {Kind::From, R"({"View":{"table":"t"}})", "refused"},
      {Kind::From, R"({"Table":{"table":"t"},"x":1})", "refused"},
      {Kind::From, R"({"Subquery":{"stmt":"Commit"}})", "refused"},
      {Kind::From, R"({"TopkDistance":{"alias":null,"metric":"l2","k":18446744073709551615,"query":[3,0.5],"col":"v"}})",
       R"({"TopkDistance":{"col":"v","query":[3.0,0.5],"k":18446744073709551615,"metric":"l2","alias":null}})"},
      {Kind::From, R"({"TopkDistance":{"col":"v","query":[null],"k":1,"metric":"l2"}})", "refused"},
      {Kind::From, R"({"TopkDistance":{"col":"v","query":[],"k":5.0,"metric":"l2"}})", "refused"},
      {Kind::From, R"({"TableFunction":{"func":"read_csv","file":"f","options":[["a","1"],["a","2"]]}})",
       R"({"TableFunction":{"func":"read_csv","file":"f","options":[["a","1"],["a","2"]],"alias":null}})"},
      {Kind::From, R"({"TableFunction":{"func":"read_csv","file":"f","options":[["a","1","x"]]}})", "refused"},
      {Kind::From, R"({"TableFunction":{"func":"read_csv","file":"f"}})", "refused"},
      // Expressions.
      {Kind::Expr, R"({"BinaryOp":{"right":{"Column":"b"},"op":{"Gt":null},"left":{"Column":"a"}}})",
       R"({"BinaryOp":{"left":{"Column":"a"},"op":"Gt","right":{"Column":"b"}}})"},
      {Kind::Expr, R"({"BinaryOp":{"left":{"Column":"a"},"op":"GT","right":{"Column":"b"}}})", "refused"},
      {Kind::Expr, R"({"BinaryOp":[{"Column":"a"},"Gt"]})", "refused"},
      {Kind::Expr, R"({"BinaryOp":{"left":null,"op":"Gt","right":{"Column":"b"}}})", "refused"},
      {Kind::Expr, R"({"Like":["a","x%",true]})", R"({"Like":{"column":"a","pattern":"x%","negated":true}})"},
      {Kind::Expr, R"({"Like":{"column":"a","pattern":"x%"}})", "refused"},
      {Kind::Expr, R"({"Like":{"column":"a","pattern":"x%","negated":false,"alias":[1]}})",
       R"({"Like":{"column":"a","pattern":"x%","negated":false}})"},
      {Kind::Expr, R"({"ExistsSubquery":[]})", "refused"},
      {Kind::Expr, R"("Column")", "refused"},
      {Kind::Expr, R"({"column":"a"})", "refused"},
      {Kind::Expr, R"({"Case":{"when_then":[]}})", R"({"Case":{"when_then":[],"else_expr":null}})"},
      {Kind::Expr, R"({"Case":[[]]})", "refused"},
      {Kind::Expr, R"({"Case":[[[{"Column":"a"}]],null]})", "refused"},
      {Kind::Expr, R"({"FtsScore":{}})", R"({"FtsScore":{"query":null}})"},
      {Kind::Expr, R"({"FtsScore":[]})", "refused"},
      {Kind::Expr, R"({"Variable":{"name":"x"}})", "refused"},
      {Kind::Expr, R"({"Paren":{"Column":"a"}})", R"({"Paren":{"Column":"a"}})"},
      {Kind::Expr, R"({"ArrayLiteral":[1,2]})", R"({"ArrayLiteral":[1.0,2.0]})"},
      {Kind::Expr, R"({"ArrayLiteral":["1"]})", "refused"},
      {Kind::Expr, R"({"Cast":{"expr":{"Column":"a"},"data_type":"int64"}})", "refused"},
      {Kind::Expr, R"({"Window":{"name":"f","args":["x"],"partition_by":[],"order_by":[]}})", "refused"},
      {Kind::Expr, R"({"Window":["f",[],[],[]]})", "refused"},
      // Statements.
      {Kind::Statement, R"({"Commit":null})", R"("Commit")"},
      {Kind::Statement, R"({"Commit":1})", "refused"},
      {Kind::Statement, R"("commit")", "refused"},
      {Kind::Statement, R"("Select")", "refused"},
      {Kind::Statement, R"("DropView")", "refused"},
      {Kind::Statement, R"({"Commit":null,"Rollback":null})", "refused"},
      {Kind::Statement, R"({})", "refused"},
      {Kind::Statement, R"({"DropView":{"name":"v","extra":{"a":[{}]}}})", R"({"DropView":{"name":"v"}})"},
      {Kind::Statement, R"({"Pragma":{"name":"p"}})", R"({"Pragma":{"name":"p","arg":null}})"},
      {Kind::Statement, R"({"Cte":["a",[],"Commit","Commit"]})", "refused"},
      {Kind::Statement, R"({"Cte":["a",[],"Commit","Commit",false,1]})", "refused"},
      {Kind::Statement, R"({"CreateView":{"name":"v","stmt":{"Select":{}}}})", "refused"},
      {Kind::Statement, R"({"Union":{"left":"Commit","right":"Commit","all":true,"set_op":"Except","order_by":[]}})",
       R"({"Union":{"left":"Commit","right":"Commit","all":true,"set_op":"Except","order_by":[],"limit":null,"offset":null}})"},
      {Kind::Statement, R"({"Union":{"left":"Commit","right":"Commit","all":true,"set_op":"Except"}})", "refused"},
      {Kind::Statement, R"({"Insert":{"table":"t","values":[[{"Default":null},{"Value":"Null"}],[]]}})",
       R"({"Insert":{"table":"t","columns":null,"values":[["Default",{"Value":"Null"}],[]]}})"},
      {Kind::Statement, R"({"Insert":{"table":"t","values":[["Value"]]}})", "refused"},
      {Kind::Statement, R"({"InsertOnConflict":{"table":"t","values":[],"conflict_columns":[],"do_update":[]}})",
       R"({"InsertOnConflict":{"table":"t","columns":null,"values":[],"conflict_columns":[],"do_update":[]}})"},
      {Kind::Statement, R"({"Delete":["t"]})", "refused"},
      {Kind::Statement, R"({"Delete":["t",null]})", R"({"Delete":{"table":"t","where_clause":null}})"},
      {Kind::Statement, R"({"CreateTableAs":{"table":"t","query":"Commit","if_not_exists":false}})", "refused"},
      {Kind::Statement, R"({"Update":{"table":"t","assignments":[["a"]]}})", "refused"},
      {Kind::Statement,
       R"({"CreateTable":["t",[["a",{"Int64":null},["NotNull",{"NotNull":null},{"DefaultFunction":{"CurrentDate":null}},{"ForeignKey":["u","b"]}]]],false,true]})",
       R"({"CreateTable":{"table":"t","columns":[{"name":"a","data_type":"Int64","constraints":["NotNull","NotNull",{"DefaultFunction":"CurrentDate"},{"ForeignKey":{"ref_table":"u","ref_column":"b"}}]}],"if_not_exists":false,"temp":true}})"},
      {Kind::Statement, R"({"CreateTable":{"table":"t","columns":[{"name":"a","data_type":"Int64","constraints":[{"Check":{}}]}],"if_not_exists":false,"temp":true}})",
       "refused"},
      {Kind::Statement, R"({"AlterTable":{"table":"t","operation":"DropColumn"}})", "refused"},
      {Kind::Statement, R"({"Describe":["t"]})", R"({"Describe":{"table":"t"}})"},
      {Kind::Statement, R"({"Describe":[]})", "refused"},
      {Kind::Statement, R"({"CreateFtsIndex":{"table":"t","lazy_load":true,"cache_size":18446744073709551615}})",
       R"({"CreateFtsIndex":{"table":"t","fields":null,"lazy_load":true,"cache_size":18446744073709551615}})"},
      {Kind::Statement, R"({"CreateFtsIndex":{"table":"t","lazy_load":true,"cache_size":-1}})", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(reread(c.kind, c.text), c.want) << c.text;
  // Shows that the helper did cut the key, so the refusal on the next check comes from the missing
  // joins.
  EXPECT_EQ(worked_select_without("joins").find("joins"), std::string::npos);
  // An empty list is not assumed for a missing one: joins must be written even when there are
  // none.
  EXPECT_EQ(reread(Kind::Select, worked_select_without("joins")), "refused");
  // The first key goes together with its comma, so the text is still well-formed and the missing
  // distinct is what gets refused.
  EXPECT_EQ(reread(Kind::Select, worked_select_without("distinct")), "refused");
}

TEST(SqlJsonForms, NestingLimitAndErrorPositions) {
  // Brackets opened and closed again the same number of times, with nothing inside.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The outer object counts as a level, so only levels - 1 arrays are added: value_of(127) is one
  // object around 126 arrays. The argument must be at least 1.
  auto value_of = [](int levels) {
    return "{\"Json\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The two checks pin the limit from both sides: 127 levels are read and 128 are refused. Moving
  // the limit in the reader means moving both numbers.
  EXPECT_NE(reread(Kind::Value, value_of(127)), "refused");
  EXPECT_EQ(reread(Kind::Value, value_of(128)), "refused");
  // Values under unknown keys are skipped without counting (and without
  // recursion), however deep.
  std::string skipped = R"({"DropView":{"name":"v","deep":)" + nested(100000) + "}}";
  // The deep value passes because its key is unknown to DropView; the same depth under "Json"
  // would hit the limit. It is also gone from the text written back.
  EXPECT_EQ(reread(Kind::Statement, skipped), R"({"DropView":{"name":"v"}})");
  // Here the skip meets the end of the text with 100000 brackets still open. It has to report that
  // as an error instead of taking the value as finished.
  std::string unclosed = R"({"DropView":{"name":"v","deep":)" + std::string(100000, '[');
  EXPECT_EQ(reread(Kind::Statement, unclosed), "refused");

  // The number starts in column 3 of the second line, after two spaces, and its last digit stands
  // in column 5. The error names that column, so the whole of 1.5 has been read before it is
  // refused as an Int64.
  JsonReader r("{\"Int64\":\n  1.5}");
  auto v = deserialize_value_json(r);
  // Must stop the test on a good result, since the next lines read the error.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(v.error().message.find("at line 2 column 5"), std::string::npos) << v.error().message;
}

TEST(SqlJsonForms, ViewMap) {
  // The same view name twice, with the two selects differing in distinct so that the survivor can
  // be told.
  const std::string two = std::string("{\"v\":") + kWorkedSelect + ",\"v\":" +
                          R"({"distinct":true,"columns":[],"joins":[],"group_by":[],"group_by_exprs":[],"order_by":[]})" + "}";
  JsonReader r(two);
  auto map = json_read_view_map(r);
  ASSERT_TRUE(map.ok());
  // A repeated name is no error here, unlike a repeated key of a record, and leaves a single
  // entry.
  ASSERT_EQ(map->size(), 1u);
  // The worked select has distinct false, so true means that the later entry replaced the earlier
  // one.
  EXPECT_TRUE(map->at("v").distinct);
  JsonReader bad(std::string("{\"a\":") + kWorkedSelect + ",\"b\":{\"distinct\":1}}");
  EXPECT_FALSE(json_read_view_map(bad).ok());
  // A map without views is valid input, whereas {} is refused where a tagged value is expected.
  JsonReader empty("{}");
  EXPECT_TRUE(json_read_view_map(empty).ok());
}

}  // namespace
}  // namespace zarn::sql::json
