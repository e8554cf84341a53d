// The JSON form of the SELECT body, the views map and whole documents.
#include "query/sql_json/tree_json.h"

namespace zarn::sql::json {

// Writes each key on every call, also when its field is empty. The objects o and v all append to
// the one writer w, so a value has to be complete before the next key is asked for.
void serialize_select_statement_json(const SelectStatement& s, JsonWriter& w) {
  ObjectWriter o(w);
  o.boolean("distinct", s.distinct);
  o.optional_string_list("distinct_on", s.distinct_on);
  {
    JsonWriter& v = o.key("columns");
    v.list(s.columns, [&](const auto& item) {
      serialize_select_column_json(item, v);
    });
  }
  // key() writes the separator and the key while the argument is evaluated, before the call writes
  // the value. Each path must therefore call it once and follow it with one value.
  if (s.from) serialize_from_item_json(*s.from, o.key("from"));
  else o.key("from").null();
  {
    JsonWriter& v = o.key("joins");
    v.list(s.joins, [&](const auto& item) {
      serialize_join_clause_json(item, v);
    });
  }
  serialize_optional_expr_json(s.where_clause, o.key("where_clause"));
  o.string_list("group_by", s.group_by);
  {
    JsonWriter& v = o.key("group_by_exprs");
    v.list(s.group_by_exprs, [&](const auto& item) {
      serialize_optional_expr_json(item, v);
    });
  }
  serialize_optional_expr_json(s.having, o.key("having"));
  serialize_order_by_list_json(s.order_by, o.key("order_by"));
  o.optional_u64("limit", s.limit);
  o.optional_u64("offset", s.offset);
  // Written by hand as a two-element array, such as ["rn",10], which is the form read_pair takes
  // back.
  JsonWriter& v = o.key("window_row_number_limit");
  if (s.window_row_number_limit) {
    v.ch('[');
    v.string(s.window_row_number_limit->first);
    v.ch(',');
    v.u64(s.window_row_number_limit->second);
    v.ch(']');
  } else {
    v.null();
  }
  o.close();
}

// Fills a local statement through read_record. A repeated key is refused there, so each case runs
// at most once and the cases that push_back start from an empty list. The case numbers are
// positions in the name list, so names, opt() bits and cases must be changed together.
Result<SelectStatement> deserialize_select_statement_json(JsonReader& r) {
  SelectStatement s;
  // The row-number limit alone may be left off the end of the array form.
  ZARN_TRY(read_record(
      r,
      {"distinct", "distinct_on", "columns", "from", "joins", "where_clause", "group_by", "group_by_exprs", "having",
       "order_by", "limit", "offset", "window_row_number_limit"},
      opt(1) | opt(3) | opt(5) | opt(8) | opt(10) | opt(11) | opt(12), 12, [&](size_t i) -> Status {
        // The optional bits count in the object form only. An array needs its first 12 elements,
        // so 11 are refused, and 12 leave the row-number limit empty.
        switch (i) {
          case 0: {
            ZARN_ASSIGN_OR_RETURN(s.distinct, r.boolean());
            return ok_status();
          }
          case 1: {
            ZARN_ASSIGN_OR_RETURN(s.distinct_on, read_optional_string_list(r));
            return ok_status();
          }
          case 2:
            return read_array(r, [&]() -> Status {
              ZARN_ASSIGN_OR_RETURN(SelectColumn c, deserialize_select_column_json(r));
              s.columns.push_back(std::move(c));
              return ok_status();
            });
          case 3: {
            // A null is consumed here and leaves from empty. Before another value nothing is
            // consumed, so the reader still stands at the start of the item.
            ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
            if (is_null) return ok_status();
            ZARN_ASSIGN_OR_RETURN(FromItem f, deserialize_from_item_json(r));
            s.from.emplace(std::move(f));
            return ok_status();
          }
          case 4: {
            ZARN_ASSIGN_OR_RETURN(s.joins, deserialize_join_clause_list_json(r));
            return ok_status();
          }
          case 5: {
            ZARN_ASSIGN_OR_RETURN(s.where_clause, json_read_optional_expr(r));
            return ok_status();
          }
          case 6: {
            ZARN_ASSIGN_OR_RETURN(s.group_by, read_string_list(r));
            return ok_status();
          }
          case 7:
            // The result is pushed for each element, whatever it holds, so the list keeps the
            // length and order of the array.
            return read_array(r, [&]() -> Status {
              ZARN_ASSIGN_OR_RETURN(auto e, json_read_optional_expr(r));
              s.group_by_exprs.push_back(std::move(e));
              return ok_status();
            });
          case 8: {
            ZARN_ASSIGN_OR_RETURN(s.having, json_read_optional_expr(r));
            return ok_status();
          }
          case 9: {
            ZARN_ASSIGN_OR_RETURN(s.order_by, deserialize_order_by_list_json(r));
            return ok_status();
          }
          case 10: {
            ZARN_ASSIGN_OR_RETURN(s.limit, read_optional_u64(r));
            return ok_status();
          }
          case 11: {
            ZARN_ASSIGN_OR_RETURN(s.offset, read_optional_u64(r));
            return ok_status();
          }
          // Index 12. Name and limit are gathered in locals and stored together after the pair has
          // ended, so the optional is never half filled.
          default: {
            ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
            if (is_null) return ok_status();
            std::string name;
            uint64_t limit = 0;
            ZARN_TRY(read_pair(
                r, [&]() { return r.read_string(name); },
                [&]() -> Status {
                  ZARN_ASSIGN_OR_RETURN(limit, r.u64());
                  return ok_status();
                }));
            s.window_row_number_limit.emplace(std::move(name), limit);
            return ok_status();
          }
        }
      }));
  return s;
}

// A view name that occurs twice is not refused, unlike a repeated field of a record: the later
// definition replaces the earlier one. The map is ordered by name, so the order in the document is
// lost.
Result<std::map<std::string, SelectStatement>> json_read_view_map(JsonReader& r) {
  std::map<std::string, SelectStatement> views;
  ZARN_TRY(read_object(r, [&](const std::string& name) -> Status {
    ZARN_ASSIGN_OR_RETURN(SelectStatement s, deserialize_select_statement_json(r));
    views.insert_or_assign(name, std::move(s));
    return ok_status();
  }));
  return views;
}

std::string select_statement_to_json(const SelectStatement& s) {
  JsonWriter w;
  serialize_select_statement_json(s, w);
  return w.take();
}

std::string sql_statement_to_json(const SqlStatement& s) {
  JsonWriter w;
  serialize_sql_statement_json(s, w);
  return w.take();
}

// finish() refuses anything but whitespace after the statement; without it, trailing text would go
// unnoticed.
Result<SelectStatement> select_statement_from_json(std::string_view text) {
  JsonReader r(text);
  ZARN_ASSIGN_OR_RETURN(SelectStatement s, deserialize_select_statement_json(r));
  ZARN_TRY(r.finish());
  return s;
}

Result<SqlStatement> sql_statement_from_json(std::string_view text) {
  JsonReader r(text);
  ZARN_ASSIGN_OR_RETURN(SqlStatement s, deserialize_sql_statement_json(r));
  ZARN_TRY(r.finish());
  return s;
}

}  // namespace zarn::sql::json
