// The JSON form of expressions.
#include <roaring/roaring64map.hh>

#include "query/sql_json/tree_json.h"

namespace zarn::sql::json {

namespace {

// Writes expression trees as JSON and reads them back, each node as an object with one key, the
// variant's name, as in {"Column":"a"}. The writer takes the name at the node's variant index; the
// reader looks the name up here and switches on its position. So the order of this list, the order
// of the alternatives in SqlExpr's node and the case numbers in read_content must agree. Both
// directions recurse through the public pair serialize_sql_expr_json and
// deserialize_sql_expr_json, and subqueries, values, types and window frames go to their own
// functions.
const std::initializer_list<std::string_view> kExprNames = {
    "Column",       "Literal",    "BinaryOp",   "UnaryOp",  "Like",      "Regexp",       "In",
    "InSubquery",   "ExistsSubquery", "ScalarSubquery", "Case", "Between", "IsNull",    "FtsMatch",
    "FtsResolved",  "FtsScore",   "FtsScoreResolved", "Function", "Variable", "Cast", "Paren",
    "ArrayIndex",   "ArrayLiteral", "TopkDistance", "ExplodeRename", "Window"};
// A name's position is the operator's enum value, cast both ways: "Eq" is 0, "And" 6 and "Mod" 12.
// Reordering either the list or the enum alone would change the meaning of stored expressions.
const std::initializer_list<std::string_view> kBinaryNames = {"Eq", "NotEq", "Lt", "Le", "Gt", "Ge", "And",
                                                                  "Or", "Add", "Sub", "Mul", "Div", "Mod"};
// Tied to UnaryOperator by position in the same way: "Not" is 0, "Minus" 1.
const std::initializer_list<std::string_view> kUnaryNames = {"Not", "Minus"};

// The index is not checked, so it must be below the list's length; callers pass a variant index or
// an operator's enum value.
std::string_view nth(std::initializer_list<std::string_view> names, size_t i) { return *(names.begin() + i); }

// Reads one nested expression and moves it behind a pointer, since a node cannot hold another
// expression by value. The nesting of the JSON becomes recursion through
// deserialize_sql_expr_json.
Result<SqlExpr::Ptr> read_child(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(SqlExpr e, deserialize_sql_expr_json(r));
  return SqlExpr::Ptr::make(std::move(e));
}

// The same for a nested SELECT, whose own expressions lead back into this reader.
Result<Box<SelectStatement>> read_subquery(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(SelectStatement s, deserialize_select_statement_json(r));
  return Box<SelectStatement>::make(std::move(s));
}

// The payload of variant `v`, the reader after the variant's key.
Result<SqlExpr> read_content(JsonReader& r, size_t v) {
  // The numbers are positions in kExprNames: 0 is "Column", 6 "In", 24 "ExplodeRename". A name
  // inserted in the middle of the list shifts every case after it.
  switch (v) {
    case 0: {
      ZARN_ASSIGN_OR_RETURN(std::string name, r.string());
      return SqlExpr(SqlExpr::Column{std::move(name)});
    }
    case 1: {
      ZARN_ASSIGN_OR_RETURN(Value value, deserialize_value_json(r));
      return SqlExpr(SqlExpr::Literal{std::move(value)});
    }
    case 2: {
      // The children start empty and are filled as their keys are met, because the node can only
      // be built once both are there.
      std::optional<SqlExpr::Ptr> left, right;
      BinaryOperator op{};
      // The callback gets the key's position in the list, here 0 for "left", 1 for "op" and 2 for
      // "right". The mask after the list marks the keys that may be missing; 0 makes all of them
      // required, which the dereferences after the call rely on.
      ZARN_TRY(read_record(r, {"left", "op", "right"}, 0, [&](size_t i) -> Status {
        if (i == 1) {
          ZARN_ASSIGN_OR_RETURN(size_t k, read_unit_variant(r, kBinaryNames));
          // The cast needs no range check of its own, as read_unit_variant answers a position in
          // kBinaryNames or an error.
          op = static_cast<BinaryOperator>(k);
        } else {
          ZARN_READ_INTO(i == 0 ? left : right, read_child(r));
        }
        return ok_status();
      }));
      return SqlExpr(SqlExpr::BinaryOp{std::move(*left), op, std::move(*right)});
    }
    case 3: {
      std::optional<SqlExpr::Ptr> expr;
      UnaryOperator op{};
      ZARN_TRY(read_record(r, {"op", "expr"}, 0, [&](size_t i) -> Status {
        if (i == 0) {
          ZARN_ASSIGN_OR_RETURN(size_t k, read_unit_variant(r, kUnaryNames));
          op = static_cast<UnaryOperator>(k);
        } else {
          ZARN_READ_INTO(expr, read_child(r));
        }
        return ok_status();
      }));
      return SqlExpr(SqlExpr::UnaryOp{op, std::move(*expr)});
    }
    // LIKE and REGEXP have the same three fields, so one reader serves both and `v` picks the node
    // type at the end.
    case 4:
    case 5: {
      std::string column, pattern;
      bool negated = false;
      ZARN_TRY(read_record(r, {"column", "pattern", "negated"}, 0, [&](size_t i) -> Status {
        if (i == 2) ZARN_READ_INTO(negated, r.boolean());
        else return r.read_string(i == 0 ? column : pattern);
        return ok_status();
      }));
      if (v == 4) return SqlExpr(SqlExpr::Like{std::move(column), std::move(pattern), negated});
      return SqlExpr(SqlExpr::Regexp{std::move(column), std::move(pattern), negated});
    }
    case 6: {
      SqlExpr::In in{};
      ZARN_TRY(read_record(r, {"column", "values", "negated"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(in.column);
        if (i == 1) ZARN_READ_INTO(in.values, json_read_value_list(r));
        else ZARN_READ_INTO(in.negated, r.boolean());
        return ok_status();
      }));
      return SqlExpr(std::move(in));
    }
    case 7: {
      std::string column;
      std::optional<Box<SelectStatement>> stmt;
      bool negated = false;
      std::optional<SqlExpr::Ptr> left;
      // Bit 3 of the mask makes "left", the key at position 3, optional: the writer leaves it out
      // when the node has none. A missing key leaves `left` empty, and it is moved on as an
      // optional, while `stmt` is required and dereferenced.
      ZARN_TRY(read_record(r, {"column", "stmt", "negated", "left"}, uint64_t{1} << 3, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(column);
        if (i == 1) ZARN_READ_INTO(stmt, read_subquery(r));
        else if (i == 2) ZARN_READ_INTO(negated, r.boolean());
        else ZARN_READ_INTO(left, read_child(r));
        return ok_status();
      }));
      return SqlExpr(SqlExpr::InSubquery{std::move(column), std::move(*stmt), negated, std::move(left)});
    }
    // Both kinds of subquery hold nothing but the statement and differ only in the node built.
    case 8:
    case 9: {
      std::optional<Box<SelectStatement>> stmt;
      ZARN_TRY(read_record(r, {"stmt"}, 0, [&](size_t) -> Status {
        ZARN_READ_INTO(stmt, read_subquery(r));
        return ok_status();
      }));
      if (v == 8) return SqlExpr(SqlExpr::ExistsSubquery{std::move(*stmt)});
      return SqlExpr(SqlExpr::ScalarSubquery{std::move(*stmt)});
    }
    case 10: {
      SqlExpr::Case c;
      // "else_expr" may be missing or null, and either way the CASE has no ELSE. The writer always
      // writes the key, with null for none.
      ZARN_TRY(read_record(r, {"when_then", "else_expr"}, opt(1), [&](size_t i) -> Status {
        if (i == 1) {
          ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
          if (!is_null) ZARN_READ_INTO(c.else_expr, read_child(r));
          return ok_status();
        }
        // The branches are an array of two-element arrays, [[when, then], ...], and their order is
        // kept, as CASE takes the first branch that matches.
        return read_array(r, [&]() -> Status {
          // Declared inside the callback, so each branch starts with an empty pair and takes
          // nothing over from the one before.
          std::optional<SqlExpr> when, then;
          ZARN_TRY(read_pair(
              r,
              [&]() -> Status {
                ZARN_READ_INTO(when, deserialize_sql_expr_json(r));
                return ok_status();
              },
              [&]() -> Status {
                ZARN_READ_INTO(then, deserialize_sql_expr_json(r));
                return ok_status();
              }));
          // A pair that failed to read has already returned above, so both halves hold a value
          // here.
          c.when_then.emplace_back(std::move(*when), std::move(*then));
          return ok_status();
        });
      }));
      return SqlExpr(std::move(c));
    }
    case 11: {
      std::string column;
      std::optional<SqlExpr::Ptr> low, high;
      bool negated = false;
      ZARN_TRY(read_record(r, {"column", "low", "high", "negated"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(column);
        if (i == 3) ZARN_READ_INTO(negated, r.boolean());
        else ZARN_READ_INTO(i == 1 ? low : high, read_child(r));
        return ok_status();
      }));
      return SqlExpr(SqlExpr::Between{std::move(column), std::move(*low), std::move(*high), negated});
    }
    case 12: {
      SqlExpr::IsNull n{};
      ZARN_TRY(read_record(r, {"column", "negated"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(n.column);
        ZARN_READ_INTO(n.negated, r.boolean());
        return ok_status();
      }));
      return SqlExpr(std::move(n));
    }
    case 13: {
      SqlExpr::FtsMatch m{};
      ZARN_TRY(read_record(r, {"query", "fuzzy"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(m.query);
        ZARN_READ_INTO(m.fuzzy, r.boolean());
        return ok_status();
      }));
      return SqlExpr(std::move(m));
    }
    case 14:
    case 16: {
      // The run-time results are never stored: every key is skipped.
      ZARN_TRY(read_record(r, {}, 0, [&](size_t) { return ok_status(); }));
      // The set is empty but present, so the node read back holds a valid pointer. Ids the node
      // held when it was written do not come back.
      if (v == 14) return SqlExpr(SqlExpr::FtsResolved{std::make_shared<const RowIdSet>()});
      return SqlExpr(SqlExpr::FtsScoreResolved{std::make_shared<const ScoreMap>()});
    }
    case 15: {
      SqlExpr::FtsScore s;
      // "query" may be left out as well as null; both leave the score without a query of its own.
      ZARN_TRY(read_record(r, {"query"}, opt(0), [&](size_t) -> Status {
        ZARN_READ_INTO(s.query, read_optional_string(r));
        return ok_status();
      }));
      return SqlExpr(std::move(s));
    }
    case 17: {
      SqlExpr::Function f;
      ZARN_TRY(read_record(r, {"name", "args"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(f.name);
        ZARN_READ_INTO(f.args, json_read_expr_list(r));
        return ok_status();
      }));
      return SqlExpr(std::move(f));
    }
    // Like a column, a variable is its bare name with no field object around it: {"Variable":"x"}.
    case 18: {
      ZARN_ASSIGN_OR_RETURN(std::string name, r.string());
      return SqlExpr(SqlExpr::Variable{std::move(name)});
    }
    case 19: {
      std::optional<SqlExpr::Ptr> expr;
      DataType type{};
      ZARN_TRY(read_record(r, {"expr", "data_type"}, 0, [&](size_t i) -> Status {
        if (i == 0) ZARN_READ_INTO(expr, read_child(r));
        else ZARN_READ_INTO(type, deserialize_data_type_json(r));
        return ok_status();
      }));
      return SqlExpr(SqlExpr::Cast{std::move(*expr), type});
    }
    // The payload is the inner expression itself, so (a) reads from {"Paren":{"Column":"a"}}.
    case 20: {
      ZARN_ASSIGN_OR_RETURN(SqlExpr::Ptr inner, read_child(r));
      return SqlExpr(SqlExpr::Paren{std::move(inner)});
    }
    case 21: {
      std::optional<SqlExpr::Ptr> array, index;
      ZARN_TRY(read_record(r, {"array", "index"}, 0, [&](size_t i) -> Status {
        ZARN_READ_INTO(i == 0 ? array : index, read_child(r));
        return ok_status();
      }));
      return SqlExpr(SqlExpr::ArrayIndex{std::move(*array), std::move(*index)});
    }
    // The payload is a bare list of numbers, not of expressions, so elements need no variant key.
    case 22: {
      ZARN_ASSIGN_OR_RETURN(auto values, read_f64_list(r));
      return SqlExpr(SqlExpr::ArrayLiteral{std::move(values)});
    }
    case 23: {
      SqlExpr::TopkDistance t{};
      ZARN_TRY(read_record(r, {"col", "query", "k", "metric"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(t.col);
        if (i == 1) ZARN_READ_INTO(t.query, read_f64_list(r));
        else if (i == 2) ZARN_READ_INTO(t.k, r.u64());
        else return r.read_string(t.metric);
        return ok_status();
      }));
      return SqlExpr(std::move(t));
    }
    case 24: {
      std::optional<SqlExpr::Ptr> inner;
      std::vector<std::string> names;
      // Only the inner expression recurses; the names are plain strings and keep their order.
      ZARN_TRY(read_record(r, {"inner", "names"}, 0, [&](size_t i) -> Status {
        if (i == 0) ZARN_READ_INTO(inner, read_child(r));
        else ZARN_READ_INTO(names, read_string_list(r));
        return ok_status();
      }));
      return SqlExpr(SqlExpr::ExplodeRename{std::move(*inner), std::move(names)});
    }
    // Only 25, "Window", arrives here: 0 to 24 have their cases, and an unknown name fails before
    // the switch. A name added at the end of kExprNames without a case of its own would be read as
    // a window too.
    default: {
      SqlExpr::Window w;
      // Only "frame", at position 4, may be missing; the other lists must be there even when
      // empty.
      ZARN_TRY(read_record(r, {"name", "args", "partition_by", "order_by", "frame"}, opt(4), [&](size_t i) -> Status {
        switch (i) {
          case 0: return r.read_string(w.name);
          case 1: ZARN_READ_INTO(w.args, json_read_expr_list(r)); break;
          case 2: ZARN_READ_INTO(w.partition_by, read_string_list(r)); break;
          case 3: ZARN_READ_INTO(w.order_by, deserialize_order_by_list_json(r)); break;
          default: ZARN_READ_INTO(w.frame, deserialize_optional_window_frame_json(r)); break;
        }
        return ok_status();
      }));
      return SqlExpr(std::move(w));
    }
  }
}

}  // namespace

// Writes the variant's key, then its payload, then the closing brace. The field names must be the
// ones read_content lists for the variant, since the two are matched by nothing but their text.
void serialize_sql_expr_json(const SqlExpr& e, JsonWriter& w) {
  w.open_variant(nth(kExprNames, e.node.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        using E = SqlExpr;
        // The five variants up to ArrayLiteral write their payload bare, and read_content reads
        // them without read_record; the others write a field object.
        if constexpr (std::is_same_v<T, E::Column>) {
          w.string(v.name);
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          serialize_value_json(v.value, w);
        } else if constexpr (std::is_same_v<T, E::Variable>) {
          w.string(v.name);
        } else if constexpr (std::is_same_v<T, E::Paren>) {
          serialize_sql_expr_json(*v.expr, w);
        } else if constexpr (std::is_same_v<T, E::ArrayLiteral>) {
          w.f64_list(v.values);
        } else {
          // A variant without a branch below still compiles and is written as an empty object, so
          // a new one needs its fields added here as well as in read_content.
          ObjectWriter o(w);
          // Each o.key call writes the key and answers the writer for its value, so the value has
          // to be written before the next key is asked for.
          if constexpr (std::is_same_v<T, E::BinaryOp>) {
            serialize_sql_expr_json(*v.left, o.key("left"));
            o.key("op").string(nth(kBinaryNames, static_cast<size_t>(v.op)));
            serialize_sql_expr_json(*v.right, o.key("right"));
          } else if constexpr (std::is_same_v<T, E::UnaryOp>) {
            o.key("op").string(nth(kUnaryNames, static_cast<size_t>(v.op)));
            serialize_sql_expr_json(*v.expr, o.key("expr"));
          } else if constexpr (std::is_same_v<T, E::Like> || std::is_same_v<T, E::Regexp>) {
            o.string("column", v.column);
            o.string("pattern", v.pattern);
            o.boolean("negated", v.negated);
          } else if constexpr (std::is_same_v<T, E::In>) {
            o.string("column", v.column);
            // The writer is kept by reference because the items are written through it, one after
            // another, after the single call that wrote the key.
            JsonWriter& arr = o.key("values");
            arr.list(v.values, [&](const auto& item) {
              serialize_value_json(item, arr);
            });
            o.boolean("negated", v.negated);
          } else if constexpr (std::is_same_v<T, E::InSubquery>) {
            o.string("column", v.column);
            serialize_select_statement_json(*v.stmt, o.key("stmt"));
            o.boolean("negated", v.negated);
            // With no left side the key is left out altogether, which bit 3 of the reader's mask
            // allows. The first star opens the optional, the second the pointer.
            if (v.left) serialize_sql_expr_json(**v.left, o.key("left"));
          } else if constexpr (std::is_same_v<T, E::ExistsSubquery> || std::is_same_v<T, E::ScalarSubquery>) {
            serialize_select_statement_json(*v.stmt, o.key("stmt"));
          } else if constexpr (std::is_same_v<T, E::Case>) {
            JsonWriter& arr = o.key("when_then");
            arr.list(v.when_then, [&](const auto& item) {
              // The brackets and the comma of a pair are written by hand, to the shape read_pair
              // takes; the commas between pairs are the list's. One branch gives [[when,then]].
              arr.ch('[');
              serialize_sql_expr_json(item.first, arr);
              arr.ch(',');
              serialize_sql_expr_json(item.second, arr);
              arr.ch(']');
            });
            if (v.else_expr) serialize_sql_expr_json(**v.else_expr, o.key("else_expr"));
            else o.key("else_expr").null();
          } else if constexpr (std::is_same_v<T, E::Between>) {
            o.string("column", v.column);
            serialize_sql_expr_json(*v.low, o.key("low"));
            serialize_sql_expr_json(*v.high, o.key("high"));
            o.boolean("negated", v.negated);
          } else if constexpr (std::is_same_v<T, E::IsNull>) {
            o.string("column", v.column);
            o.boolean("negated", v.negated);
          } else if constexpr (std::is_same_v<T, E::FtsMatch>) {
            o.string("query", v.query);
            o.boolean("fuzzy", v.fuzzy);
          } else if constexpr (std::is_same_v<T, E::FtsScore>) {
            // Writes the optional query in the form read_optional_string reads back.
            o.optional_string("query", v.query);
          } else if constexpr (std::is_same_v<T, E::Function>) {
            o.string("name", v.name);
            serialize_expr_list_json(v.args, o.key("args"));
          } else if constexpr (std::is_same_v<T, E::Cast>) {
            serialize_sql_expr_json(*v.expr, o.key("expr"));
            serialize_data_type_json(v.data_type, o.key("data_type"));
          } else if constexpr (std::is_same_v<T, E::ArrayIndex>) {
            serialize_sql_expr_json(*v.array, o.key("array"));
            serialize_sql_expr_json(*v.index, o.key("index"));
          } else if constexpr (std::is_same_v<T, E::TopkDistance>) {
            o.string("col", v.col);
            o.key("query").f64_list(v.query);
            o.u64("k", v.k);
            o.string("metric", v.metric);
          } else if constexpr (std::is_same_v<T, E::ExplodeRename>) {
            serialize_sql_expr_json(*v.inner, o.key("inner"));
            o.string_list("names", v.names);
          } else if constexpr (std::is_same_v<T, E::Window>) {
            o.string("name", v.name);
            serialize_expr_list_json(v.args, o.key("args"));
            o.string_list("partition_by", v.partition_by);
            serialize_order_by_list_json(v.order_by, o.key("order_by"));
            serialize_optional_window_frame_json(v.frame, o.key("frame"));
          }
          // FtsResolved and FtsScoreResolved: an empty field object.
          o.close();
        }
      },
      e.node);
  // Closes the object open_variant began, for bare payloads and field objects alike; a field
  // object's own brace is already written by then.
  w.ch('}');
}

Result<SqlExpr> deserialize_sql_expr_json(JsonReader& r) {
  // A negative answer of peek is the end of the input, which gets a different error from a value
  // of the wrong kind, such as a number or a bare string.
  int c = r.peek();
  if (c != '{') {
    if (c < 0) return r.error("EOF while parsing an expression");
    return r.error("invalid type, expected an expression object");
  }
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  // Turns the name into its position in kExprNames, the number read_content switches on; an
  // unknown name is an error here.
  ZARN_ASSIGN_OR_RETURN(size_t v, variant_index(r, head.name, kExprNames));
  ZARN_ASSIGN_OR_RETURN(SqlExpr e, read_content(r, v));
  // Has to follow the payload: it takes the brace that ends the variant's object, so that the
  // caller's reader stands after the whole expression.
  ZARN_TRY(close_variant(r));
  return e;
}

// An empty expression is written as null and not skipped, so the caller's key always has a value.
void serialize_optional_expr_json(const std::optional<SqlExpr>& e, JsonWriter& w) {
  if (e) serialize_sql_expr_json(*e, w);
  else w.null();
}

// Accepts a null or an expression. The empty optional is a success; a malformed expression is an
// error and never passes for an empty one.
Result<std::optional<SqlExpr>> json_read_optional_expr(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<SqlExpr>();
  ZARN_ASSIGN_OR_RETURN(SqlExpr e, deserialize_sql_expr_json(r));
  return std::optional<SqlExpr>(std::move(e));
}

// Each item carries its own variant key, so one list may mix kinds:
// [{"Column":"a"},{"Variable":"x"}].
void serialize_expr_list_json(const std::vector<SqlExpr>& list, JsonWriter& w) {
  w.list(list, [&](const auto& item) {
    serialize_sql_expr_json(item, w);
  });
}

// The reading side of serialize_expr_list_json; function and window arguments both come through
// here, so calls nested in arguments recurse by way of this list.
Result<std::vector<SqlExpr>> json_read_expr_list(JsonReader& r) {
  return read_vector<SqlExpr>(r, [&] { return deserialize_sql_expr_json(r); });
}

}  // namespace zarn::sql::json
