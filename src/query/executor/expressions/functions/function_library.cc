/*
 * Finds the implementation for a SQL function name and runs it over a batch. evaluate_function
 * tries the aggregate names first, then the name table, then the vector distance names, and
 * refuses anything else. Aggregates are not computed here: their value is read from a column
 * already in the batch. Table entries with a message have their argument count checked before the
 * call, so those implementations can index their arguments directly; the others must cope with
 * whatever count they get. The table is shared by the whole process and is not changed once built.
 */
#include "query/executor/expressions/functions/function_library.h"

#include <algorithm>
#include <unordered_map>

#include "query/executor/expressions/evaluator.h"
#include "query/executor/expressions/functions/array_functions.h"
#include "query/executor/expressions/functions/conditional.h"
#include "query/executor/expressions/functions/date_functions.h"
#include "query/executor/expressions/functions/json_functions.h"
#include "query/executor/expressions/functions/numeric.h"
#include "query/executor/expressions/functions/regex_functions.h"
#include "query/executor/expressions/functions/string_basic.h"
#include "query/executor/expressions/functions/string_pieces.h"
#include "query/executor/expressions/functions/vector_functions.h"
#include "query/executor/expressions/literals_case.h"

namespace zarn::query {

namespace {

using Impl = Result<ArrayPtr> (*)(const FunctionCall&);
// No argument count exceeds SIZE_MAX, so the upper bound test needs no special case.
constexpr size_t kAny = SIZE_MAX;

// What the table holds for one name. Several names may point to one implementation, which tells
// them apart by call.name where they differ. The bounds have no effect when count_message is null.
struct Entry {
  Impl impl;
  size_t min_args, max_args;  // kAny as max: no upper bound
  const char* count_message;  // "{}" is the called name; null: no count check
};

// Looks at the argument's syntax before evaluating it, so that a bare word is not read as a
// column. Indexing args[0] relies on the table requiring exactly one argument.
Result<ArrayPtr> fn_getvariable(const FunctionCall& call) {
  const sql::SqlExpr& a = call.args[0];
  std::string name;
  // A bare identifier or a string literal names the variable itself.
  if (auto c = a.as<sql::SqlExpr::Column>()) {
    // The identifier is taken as the variable's name even when the batch has a column of that
    // name.
    name = c->name;
  } else if (auto l = a.as<sql::SqlExpr::Literal>(); l && l->value.kind() == data::ValueKind::String) {
    name = l->value.as_string();
  } else {
    // Any other expression is evaluated over the batch, but only its first row names the variable,
    // and that one value serves all rows.
    ZARN_ASSIGN_OR_RETURN(auto v, call.arg(0));
    auto t = text_array(v);
    if (!t) return invalid_input("GETVARIABLE argument must be a string");
    // The length test comes first because an empty batch has no row 0. With no rows or a NULL
    // first row the name stays empty.
    if (t->length() > 0 && t->IsValid(0)) name = std::string(t->GetView(0));
  }
  auto value = read_session_variable(name);
  // A variable that is not found gives NULL, and the single value is repeated to the batch's row
  // count.
  return broadcast_literal(value ? *value : data::Value::null(), call.rows());
}

// Keys must be in upper case, because evaluate_function folds the name before the lookup; a key
// with a small letter would not be found. Of two equal keys only one would be kept.
const std::unordered_map<std::string, Entry>& name_table() {
  // Built on first use, which C++ makes thread-safe for a local static, and not freed, so it stays
  // usable during process shutdown. A "{}" in a message takes the called name, so IFNULL with one
  // argument reports "IFNULL requires exactly 2 arguments". A message without it is fixed, so LEN
  // reports LENGTH. ISNULL takes two arguments and acts as NVL; the IS NULL test has its own key
  // from the parser.
  static const auto* table = new std::unordered_map<std::string, Entry>{
      {"GETVARIABLE", {fn_getvariable, 1, 1, "GETVARIABLE requires exactly one argument"}},
      {"IF", {fn_if, 3, 3, "IF requires 3 arguments"}},
      {"NVL", {fn_nvl, 2, 2, "{} requires exactly 2 arguments"}},
      {"IFNULL", {fn_nvl, 2, 2, "{} requires exactly 2 arguments"}},
      {"ISNULL", {fn_nvl, 2, 2, "{} requires exactly 2 arguments"}},
      {"NVL2", {fn_nvl2, 3, 3, "NVL2 requires 3 arguments"}},
      {"NULLIF", {fn_nullif, 2, 2, "NULLIF requires 2 arguments"}},
      {std::string(sql::kIsNullCall), {fn_is_null, 1, 1, nullptr}},
      {std::string(sql::kIsNotNullCall), {fn_is_null, 1, 1, nullptr}},
      {"COALESCE", {fn_coalesce, 1, kAny, "COALESCE requires at least one argument"}},
      {"DECODE", {fn_decode, 3, kAny, "DECODE requires 3+ arguments"}},
      {"GREATEST", {fn_greatest_least, 1, kAny, "{} requires at least 1 argument"}},
      {"LEAST", {fn_greatest_least, 1, kAny, "{} requires at least 1 argument"}},
      {"GROUP_CONCAT", {fn_group_concat, 1, kAny, "GROUP_CONCAT requires 1+ argument"}},
      {"LISTAGG", {fn_group_concat, 1, kAny, "GROUP_CONCAT requires 1+ argument"}},
      {"ABS", {fn_abs, 1, 1, "ABS requires exactly 1 argument"}},
      {"SQRT", {fn_sqrt, 1, 1, "SQRT requires 1 argument"}},
      {"CEIL", {fn_ceil_floor, 1, 1, "{} requires 1 argument"}},
      {"CEILING", {fn_ceil_floor, 1, 1, "{} requires 1 argument"}},
      {"FLOOR", {fn_ceil_floor, 1, 1, "{} requires 1 argument"}},
      {"ROUND", {fn_round_truncate, 1, 2, "ROUND requires 1-2 arguments"}},
      {"TRUNCATE", {fn_round_truncate, 1, 2, "TRUNCATE requires 1-2 arguments"}},
      {"TRUNC", {fn_round_truncate, 1, 2, "TRUNCATE requires 1-2 arguments"}},
      {"SIGN", {fn_sign, 1, 1, "SIGN requires 1 argument"}},
      {"LOG", {fn_log, 1, 2, "LOG requires 1 or 2 arguments"}},
      {"LN", {fn_unary_math, 0, kAny, nullptr}},
      {"LOG10", {fn_unary_math, 0, kAny, nullptr}},
      {"LOG2", {fn_unary_math, 0, kAny, nullptr}},
      {"EXP", {fn_unary_math, 0, kAny, nullptr}},
      {"SIN", {fn_unary_math, 0, kAny, nullptr}},
      {"COS", {fn_unary_math, 0, kAny, nullptr}},
      {"TAN", {fn_unary_math, 0, kAny, nullptr}},
      {"ASIN", {fn_unary_math, 0, kAny, nullptr}},
      {"ACOS", {fn_unary_math, 0, kAny, nullptr}},
      {"ATAN", {fn_unary_math, 0, kAny, nullptr}},
      {"POWER", {fn_power, 2, 2, "POWER requires 2 arguments"}},
      {"POW", {fn_power, 2, 2, "POWER requires 2 arguments"}},
      {"MOD", {fn_mod, 2, 2, "MOD requires 2 arguments"}},
      {"PI", {fn_constant, 0, kAny, nullptr}},
      {"E", {fn_constant, 0, kAny, nullptr}},
      {"RAND", {fn_rand, 0, kAny, nullptr}},
      {"RANDOM", {fn_rand, 0, kAny, nullptr}},
      {"CONCAT", {fn_concat, 0, kAny, nullptr}},
      {"CONCAT_WS", {fn_concat_ws, 2, kAny, "CONCAT_WS requires 2+ arguments"}},
      {"LENGTH", {fn_length, 1, 1, "LENGTH requires 1 argument"}},
      {"LEN", {fn_length, 1, 1, "LENGTH requires 1 argument"}},
      {"CHAR_LENGTH", {fn_length, 1, 1, "LENGTH requires 1 argument"}},
      {"CHARACTER_LENGTH", {fn_length, 1, 1, "LENGTH requires 1 argument"}},
      {"UPPER", {fn_upper_lower, 1, 1, "{} requires 1 argument"}},
      {"UCASE", {fn_upper_lower, 1, 1, "{} requires 1 argument"}},
      {"LOWER", {fn_upper_lower, 1, 1, "{} requires 1 argument"}},
      {"LCASE", {fn_upper_lower, 1, 1, "{} requires 1 argument"}},
      {"TRIM", {fn_trim, 1, 1, "TRIM requires exactly 1 argument"}},
      {"LTRIM", {fn_trim, 1, 1, "{} requires 1 argument"}},
      {"RTRIM", {fn_trim, 1, 1, "{} requires 1 argument"}},
      {"SUBSTR", {fn_substr, 2, 3, "SUBSTR requires 2 or 3 arguments"}},
      {"SUBSTRING", {fn_substr, 2, 3, "SUBSTR requires 2 or 3 arguments"}},
      {"MID", {fn_substr, 2, 3, "SUBSTR requires 2-3 arguments"}},
      {"LEFT", {fn_left_right, 2, 2, "{} requires 2 arguments"}},
      {"RIGHT", {fn_left_right, 2, 2, "{} requires 2 arguments"}},
      {"LPAD", {fn_pad, 3, 3, "{} requires 3 arguments"}},
      {"RPAD", {fn_pad, 3, 3, "{} requires 3 arguments"}},
      {"REPLACE", {fn_replace, 3, 3, "REPLACE requires 3 arguments"}},
      {"REVERSE", {fn_reverse, 1, 1, "REVERSE requires 1 argument"}},
      {"INITCAP", {fn_initcap, 1, 1, "INITCAP requires 1 argument"}},
      {"REPEAT", {fn_repeat, 2, 2, "REPEAT requires 2 arguments"}},
      {"SPACE", {fn_space, 1, 1, "SPACE requires 1 argument"}},
      {"LOCATE", {fn_locate, 2, 3, "LOCATE requires 2 or 3 arguments"}},
      {"INSTR", {fn_instr, 2, 2, "INSTR requires 2 arguments"}},
      {"CHR", {fn_chr, 1, 1, "CHR requires 1 argument"}},
      {"CHAR", {fn_chr, 1, 1, "CHR requires 1 argument"}},
      {"ASCII", {fn_ascii, 1, 1, "ASCII requires 1 argument"}},
      {"MD5", {fn_md5, 1, 1, "MD5 requires 1 argument"}},
      {"SPLIT", {fn_split, 2, 2, "SPLIT requires 2 arguments"}},
      {"NOW", {fn_clock, 0, kAny, nullptr}},
      {"CURRENT_TIMESTAMP", {fn_clock, 0, kAny, nullptr}},
      {"CURRENT_DATE", {fn_clock, 0, kAny, nullptr}},
      {"YEAR", {fn_date_field, 0, kAny, nullptr}},
      {"MONTH", {fn_date_field, 0, kAny, nullptr}},
      {"DAY", {fn_date_field, 0, kAny, nullptr}},
      {"DAYOFMONTH", {fn_date_field, 0, kAny, nullptr}},
      {"HOUR", {fn_date_field, 0, kAny, nullptr}},
      {"MINUTE", {fn_date_field, 0, kAny, nullptr}},
      {"SECOND", {fn_date_field, 0, kAny, nullptr}},
      {"UNIX_TIMESTAMP", {fn_unix_timestamp, 0, kAny, nullptr}},
      {"FROM_UNIXTIME", {fn_from_unixtime, 1, 1, "FROM_UNIXTIME requires 1 argument"}},
      {"TO_DATE", {fn_to_date, 1, 1, "TO_DATE requires 1 argument"}},
      {"DATE_ADD", {fn_date_add, 2, 2, "DATE_ADD/DATE_SUB requires 2 arguments"}},
      {"DATE_SUB", {fn_date_add, 2, 2, "DATE_ADD/DATE_SUB requires 2 arguments"}},
      {"DATEDIFF", {fn_datediff, 2, 2, "DATEDIFF requires 2 arguments"}},
      {"DATE_FORMAT", {fn_date_format, 2, 2, "DATE_FORMAT requires 2 arguments"}},
      {"ADD_MONTHS", {fn_add_months, 2, 2, "ADD_MONTHS requires 2 arguments"}},
      {"MONTHS_BETWEEN", {fn_months_between, 2, 2, "MONTHS_BETWEEN requires 2 arguments"}},
      {"JSON_EXTRACT", {fn_json_extract, 2, 2, "JSON_EXTRACT requires 2 arguments (json, path)"}},
      {"JSON_VALUE", {fn_json_extract, 2, 2, "JSON_EXTRACT requires 2 arguments (json, path)"}},
      {"GET_JSON_OBJECT", {fn_get_json_object, 2, 2, "GET_JSON_OBJECT requires 2 arguments"}},
      {"JSON_TYPE", {fn_json_type, 1, 1, "JSON_TYPE requires 1 argument"}},
      {"JSON_VALID", {fn_json_valid, 1, 1, "JSON_VALID requires 1 argument"}},
      {"JSON_ARRAY", {fn_json_array, 0, kAny, nullptr}},
      {"JSON_OBJECT", {fn_json_object, 0, kAny, nullptr}},
      {"JSON_ARRAY_LENGTH", {fn_json_array_length, 1, kAny, "JSON_ARRAY_LENGTH requires at least 1 argument"}},
      {"JSON_SET", {fn_json_modify, 3, 3, "{} requires 3 arguments (json, path, value)"}},
      {"JSON_INSERT", {fn_json_modify, 3, 3, "{} requires 3 arguments (json, path, value)"}},
      {"JSON_REPLACE", {fn_json_modify, 3, 3, "{} requires 3 arguments (json, path, value)"}},
      {"JSON_REMOVE", {fn_json_modify, 2, 2, "JSON_REMOVE requires 2 arguments (json, path)"}},
      {"ARRAY", {fn_array, 0, kAny, nullptr}},
      {"SIZE", {fn_size, 1, 1, "SIZE requires 1 argument"}},
      {"SLICE", {fn_slice, 3, 3, "SLICE requires 3 arguments"}},
      {"SORT_ARRAY", {fn_sort_array, 1, 1, "SORT_ARRAY requires 1 argument"}},
      {"STR_TO_MAP", {fn_str_to_map, 1, 3, "STR_TO_MAP requires 1-3 arguments"}},
      {"VECTOR_DIM", {fn_vector_dim, 1, 1, "VECTOR_DIM requires 1 argument"}},
      {"ARRAY_LENGTH", {fn_vector_dim, 1, 1, "VECTOR_DIM requires 1 argument"}},
      {"VECTOR_NORM", {fn_vector_norm, 1, 1, "VECTOR_NORM requires 1 argument"}},
      {"L2_NORM", {fn_vector_norm, 1, 1, "VECTOR_NORM requires 1 argument"}},
      {"VECTOR_TO_STRING", {fn_vector_to_string, 1, 1, "VECTOR_TO_STRING requires 1 argument"}},
      {"ARRAY_TO_STRING", {fn_vector_to_string, 1, 1, "VECTOR_TO_STRING requires 1 argument"}},
      {"REGEXP_LIKE", {fn_regexp_like, 2, 2, "REGEXP_LIKE requires 2 arguments"}},
      {"REGEXP_EXTRACT", {fn_regexp_extract, 2, 3, "REGEXP_EXTRACT requires 2-3 arguments"}},
      {"REGEXP_REPLACE", {fn_regexp_replace, 3, 3, "REGEXP_REPLACE requires 3 arguments"}},
  };
  return *table;
}

// Folds only the first text, so the second must already be in upper case: "count" matches "COUNT",
// but not the other way round.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// An aggregate inside an expression reads the column the aggregation stage
// already produced for it.
Result<ArrayPtr> aggregate_reference(const arrow::RecordBatch& batch, std::string_view f,
                                     const std::vector<sql::SqlExpr>& args) {
  // The column name to look for. It stays in the "(*)" form without arguments, and also when the
  // first argument is neither a column nor one of the literals handled below.
  std::string display = std::string(f) + "(*)";
  if (!args.empty()) {
    const sql::SqlExpr& a = args[0];
    if (auto c = a.as<sql::SqlExpr::Column>()) {
      // For example "SUM(price)" for SUM over the column price.
      display = format("{}({})", f, c->name);
    } else if (auto l = a.as<sql::SqlExpr::Literal>()) {
      // The string "*" keeps the "(*)" form already set, while an integer is spelled out, so
      // COUNT(1) looks for "COUNT(1)".
      if (l->value.kind() == data::ValueKind::String && l->value.as_string() != "*")
        display = format("{}({})", f, l->value.as_string());
      else if (l->value.kind() == data::ValueKind::Int64)
        display = format("{}({})", f, l->value.as_int64());
    }
  }
  // The exact name wins, then its lower-case form; only when both fail are the fields scanned one
  // by one.
  if (auto c = batch.GetColumnByName(display)) return c;
  if (auto c = batch.GetColumnByName(lower_text(display))) return c;
  const auto& fields = batch.schema()->fields();
  const std::string prefix = std::string(f) + "(";
  for (int i = 0; i < int(fields.size()); ++i) {
    const std::string& name = fields[size_t(i)]->name();
    // Comparing the lengths first keeps display[k] in range in the loop below.
    bool folded_equal = name.size() == display.size();
    for (size_t k = 0; folded_equal && k < name.size(); ++k)
      folded_equal = std::toupper(static_cast<unsigned char>(name[k])) ==
                     std::toupper(static_cast<unsigned char>(display[k]));
    if (folded_equal || upper_text(name).starts_with(prefix)) return batch.column(i);
  }
  // Last resort, for results whose columns carry plain names: the numeric columns are collected in
  // schema order and one is picked by position.
  std::vector<int> candidates;
  for (int i = 0; i < int(fields.size()); ++i) {
    const auto& fld = fields[size_t(i)];
    const auto t = fld->type()->id();
    // Only Int64 and Float64 columns qualify. A name with a parenthesis is that of another
    // expression, which the scan above has already passed over.
    if ((t == arrow::Type::INT64 || t == arrow::Type::DOUBLE) && fld->name().find('(') == std::string::npos)
      candidates.push_back(i);
  }
  // Returning here also guarantees at least one candidate, without which c - 1 below would wrap
  // around.
  if (candidates.empty()) return not_found("Aggregate column '{}' not found in result", display);
  const size_t c = candidates.size();
  // The default, which MIN and MAX keep, is the last candidate.
  size_t pick = c - 1;
  // COUNT takes the first candidate, SUM the second and AVG the third, each falling back to the
  // last one there is. With three candidates the picks are 0, 1 and 2; with two, AVG takes 1; with
  // one, every aggregate takes 0.
  if (f == "COUNT") pick = 0;
  else if (f == "SUM") pick = c >= 2 ? 1 : 0;
  else if (f == "AVG") pick = std::min<size_t>(c, 3) - 1;
  return batch.column(candidates[pick]);
}

}  // namespace

// Tells whether a function's value can depend on more than its arguments: the random source, the
// clock or the session variables. The match is exact, so the name must be in upper case.
// UNIX_TIMESTAMP is listed for its form without arguments, but the name alone decides, so the form
// with an argument counts too. A new function that reads such outside state must be added here as
// well as to the name table.
bool reads_beyond_its_row(std::string_view upper_name) {
  static constexpr std::string_view kNames[] = {"RAND", "RANDOM", "NOW", "CURRENT_TIMESTAMP", "CURRENT_DATE",
                                                "UNIX_TIMESTAMP", "GETVARIABLE"};
  return std::find(std::begin(kNames), std::end(kNames), upper_name) != std::end(kNames);
}

// Entry point for a call by name, in any letter case. The result comes from the implementation, or
// for an aggregate from a column of the batch.
Result<ArrayPtr> evaluate_function(const arrow::RecordBatch& batch, const std::string& name,
                                   const std::vector<sql::SqlExpr>& args) {
  // These five names are handled before the table and have no entry in it, so no argument count is
  // checked for them.
  for (std::string_view agg : {"COUNT", "SUM", "AVG", "MIN", "MAX"})
    if (ascii_iequals(name, agg)) return aggregate_reference(batch, agg, args);
  // Implementations receive this folded form and compare call.name with upper-case names such as
  // "YEAR" or "DATE_SUB".
  const std::string upper = upper_text(name);
  const auto& table = name_table();
  auto it = table.find(upper);
  if (it == table.end()) {
    // The distance names share one implementation; the metric is the name's.
    if (distance_metric_of(upper)) return fn_vector_distance(FunctionCall{batch, upper, args});
    // Quotes the name as the statement wrote it, not the folded form.
    return unsupported("Unsupported function: {}", name);
  }
  const Entry& e = it->second;
  // A null message skips the check altogether. ROUND with three arguments fails because 3 exceeds
  // its maximum of 2, and the message becomes the error text.
  if (e.count_message && (args.size() < e.min_args || args.size() > e.max_args))
    return invalid_input(e.count_message, upper);
  // Minimum and maximum cannot express an even count, so it is tested apart. No arguments at all
  // pass, since 0 is even.
  if (upper == "JSON_OBJECT" && args.size() % 2 != 0)
    return invalid_input("JSON_OBJECT requires even number of arguments (key-value pairs)");
  // The FunctionCall refers to the batch and the arguments without owning them, so an
  // implementation must not keep it after returning.
  return e.impl(FunctionCall{batch, upper, args});
}

}  // namespace zarn::query
