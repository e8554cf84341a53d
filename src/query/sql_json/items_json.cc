// The JSON forms of select items, joins, ORDER BY items, window frames and
// FROM items.
#include "query/sql_json/tree_json.h"

namespace zarn::sql::json {

namespace {

// A name's position in this list is the numeric value of its AggregateFunction. The writer indexes
// the list with the cast enum and the reader casts the found position back, so "Sum" is read as
// value 1. Reordering or inserting names here without the same change in the enum gives wrong
// functions with no error.
const std::initializer_list<std::string_view> kAggregateNames = {"Count", "Sum", "Avg", "Min", "Max"};
// Positions follow the numeric values of JoinType in the same way, in both directions.
const std::initializer_list<std::string_view> kJoinNames = {"Inner", "Left", "Right", "Full",
                                                                "Cross", "Semi", "Anti"};
// Positions must match the order of the alternatives in WindowFrameBound::bound, because
// write_bound looks names up by the variant's index(). read_bound also relies on Preceding being
// at 1 and Following at 3.
const std::initializer_list<std::string_view> kBoundNames = {"UnboundedPreceding", "Preceding", "CurrentRow",
                                                                 "Following", "UnboundedFollowing"};
// Three things share this order: the alternatives of SelectColumn::item, the names here, and the
// case numbers in read_select_column_content. A new kind of column has to take the same position
// in all three.
const std::initializer_list<std::string_view> kSelectColumnNames = {
    "All", "AllExclude", "AllReplace", "Columns", "Column", "ColumnAlias", "Aggregate", "Expression", "WindowFunction"};
// Positions match the alternatives of FromItem::source for writing and the switch in
// deserialize_from_item_json for reading.
const std::initializer_list<std::string_view> kFromNames = {
    "Table", "Subquery", "TableFunction", "TopkDistance", "DirectFile", "LateralExplode", "LateralPosExplode",
    "LateralStack"};

// There is no range check, so the index must come from a variant or enum that has a name in the
// list. The result views a string literal and stays valid after the call.
std::string_view nth(std::initializer_list<std::string_view> names, size_t i) { return *(names.begin() + i); }

// Bounds with an offset become an object with one key, such as {"Preceding":3}, while the other
// three are written as the bare name, such as "CurrentRow".
void write_bound(const WindowFrameBound& b, JsonWriter& w) {
  size_t i = b.bound.index();
  if (auto* p = std::get_if<WindowFrameBound::Preceding>(&b.bound)) {
    w.open_variant("Preceding");
    w.i64(p->offset);
    w.ch('}');
  } else if (auto* f = std::get_if<WindowFrameBound::Following>(&b.bound)) {
    w.open_variant("Following");
    w.i64(f->offset);
    w.ch('}');
  } else {
    w.string(nth(kBoundNames, i));
  }
}

// Accepts what write_bound produces and also the object form of the bounds without an offset, such
// as {"CurrentRow":null}.
Result<WindowFrameBound> read_bound(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t i, variant_index(r, head.name, kBoundNames));
  WindowFrameBound b;
  if (i == 1 || i == 3) {
    // A bare "Preceding" has no offset to read, so it is refused here rather than given a default.
    if (!head.payload) return r.error(format("invalid type: unit variant, expected variant `{}` with its offset", head.name));
    // The offset is signed and its sign is not checked here, so {"Preceding":-1} is read as an
    // offset of -1.
    ZARN_ASSIGN_OR_RETURN(int64_t off, r.i64());
    if (i == 1) b.bound = WindowFrameBound::Preceding{off};
    else b.bound = WindowFrameBound::Following{off};
  } else {
    // In the object form the value has to be consumed before close_variant can find the closing
    // brace, and null is the one value accepted.
    if (head.payload) ZARN_TRY(r.null_literal());
    if (i == 0) b.bound = WindowFrameBound::UnboundedPreceding{};
    else if (i == 2) b.bound = WindowFrameBound::CurrentRow{};
    else b.bound = WindowFrameBound::UnboundedFollowing{};
  }
  // Gives back the nesting level that read_variant_head took for the object form. The bare string
  // form took none, so closing it would fail on a missing brace.
  if (head.payload) ZARN_TRY(close_variant(r));
  return b;
}

// The mask of 0 marks no field as optional: a frame has to state rows, start and end. The
// callback's index is the position in the name list, so names and branches must change together.
Result<WindowFrame> read_frame(JsonReader& r) {
  WindowFrame f;
  ZARN_TRY(read_record(r, {"rows", "start", "end"}, 0, [&](size_t i) -> Status {
    if (i == 0) ZARN_READ_INTO(f.rows, r.boolean());
    else if (i == 1) ZARN_READ_INTO(f.start, read_bound(r));
    else ZARN_READ_INTO(f.end, read_bound(r));
    return ok_status();
  }));
  return f;
}

// Reads the value that belongs to a variant already identified by its index in kSelectColumnNames.
// The caller has consumed the name and the colon, and it calls close_variant afterwards, so no
// case here may touch the closing brace.
Result<SelectColumn> read_select_column_content(JsonReader& r, size_t variant) {
  switch (variant) {
    case 0: {
      // Reached for {"All":null}. The bare string "All" is handled in
      // deserialize_select_column_json and does not get here.
      ZARN_TRY(r.null_literal());
      return SelectColumn(SelectColumn::All{});
    }
    case 1: {
      ZARN_ASSIGN_OR_RETURN(auto names, read_string_list(r));
      return SelectColumn(SelectColumn::AllExclude{std::move(names)});
    }
    case 2: {
      // Replacements are pairs in an array, expression first and name second, for example
      // [[<expr>,"total"]]. This is the order in which serialize_select_column_json writes them.
      SelectColumn::AllReplace out;
      ZARN_TRY(read_array(r, [&]() -> Status {
        // The expression is held in an optional because it does not exist until the first half of
        // the pair has been read. It is dereferenced below without a check, which depends on
        // read_pair succeeding only after both callbacks have run.
        std::optional<SqlExpr> e;
        std::string name;
        ZARN_TRY(read_pair(
            r,
            [&]() -> Status {
              ZARN_READ_INTO(e, deserialize_sql_expr_json(r));
              return ok_status();
            },
            [&]() { return r.read_string(name); }));
        out.replacements.emplace_back(std::move(*e), std::move(name));
        return ok_status();
      }));
      return SelectColumn(std::move(out));
    }
    case 3: {
      ZARN_ASSIGN_OR_RETURN(std::string p, r.string());
      return SelectColumn(SelectColumn::Columns{std::move(p)});
    }
    case 4: {
      ZARN_ASSIGN_OR_RETURN(std::string n, r.string());
      return SelectColumn(SelectColumn::Column{std::move(n)});
    }
    case 5: {
      SelectColumn::ColumnAlias c;
      ZARN_TRY(read_record(r, {"column", "alias"}, 0, [&](size_t i) {
        return r.read_string(i == 0 ? c.column : c.alias);
      }));
      return SelectColumn(std::move(c));
    }
    case 6: {
      // The braces value-initialize the struct, so func and distinct have defined values before
      // the fields are read.
      SelectColumn::Aggregate a{};
      // Only column and alias, at positions 1 and 3, are marked optional. A missing func or
      // distinct is not covered by the mask.
      ZARN_TRY(read_record(r, {"func", "column", "distinct", "alias"}, opt(1) | opt(3), [&](size_t i) -> Status {
        if (i == 0) {
          // variant_index returns a position inside kAggregateNames or an error, so the cast below
          // cannot receive a number beyond the list.
          ZARN_ASSIGN_OR_RETURN(size_t f, read_unit_variant(r, kAggregateNames));
          a.func = static_cast<AggregateFunction>(f);
        } else if (i == 1) {
          ZARN_READ_INTO(a.column, read_optional_string(r));
        } else if (i == 2) {
          ZARN_READ_INTO(a.distinct, r.boolean());
        } else {
          ZARN_READ_INTO(a.alias, read_optional_string(r));
        }
        return ok_status();
      }));
      return SelectColumn(std::move(a));
    }
    case 7: {
      // expr is not marked optional in the mask, and the dereference of e after the record relies
      // on that. Marking it optional would require a check for an empty e first.
      std::optional<SqlExpr> e;
      std::optional<std::string> alias;
      ZARN_TRY(read_record(r, {"expr", "alias"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) ZARN_READ_INTO(e, deserialize_sql_expr_json(r));
        else ZARN_READ_INTO(alias, read_optional_string(r));
        return ok_status();
      }));
      return SelectColumn(SelectColumn::Expression{std::move(*e), std::move(alias)});
    }
    default: {
      // Index 8, WindowFunction, is the one value that reaches this default, since variant_index
      // yields 0 to 8 for this list. The mask lets alias, wrapper and frame be absent, and the 5
      // after it is the shortest array form: seven fields less the last two.
      SelectColumn::WindowFunction f;
      // "wrapper" and "frame" may be left off the end of the array form.
      ZARN_TRY(read_record(r, {"name", "args", "partition_by", "order_by", "alias", "wrapper", "frame"},
                           opt(4) | opt(5) | opt(6), 5, [&](size_t i) -> Status {
                             // The case numbers are positions in the name list above. The cases
                             // that break go on to the shared ok_status(), while case 0 hands back
                             // the status of read_string directly.
                             switch (i) {
                               case 0: return r.read_string(f.name);
                               case 1: ZARN_READ_INTO(f.args, read_string_list(r)); break;
                               case 2: ZARN_READ_INTO(f.partition_by, read_string_list(r)); break;
                               case 3: ZARN_READ_INTO(f.order_by, deserialize_order_by_list_json(r)); break;
                               case 4: ZARN_READ_INTO(f.alias, read_optional_string(r)); break;
                               case 5: ZARN_READ_INTO(f.wrapper, json_read_optional_expr(r)); break;
                               default: ZARN_READ_INTO(f.frame, deserialize_optional_window_frame_json(r)); break;
                             }
                             return ok_status();
                           }));
      return SelectColumn(std::move(f));
    }
  }
}

}  // namespace

// Used for the order_by of window functions here and exported for other callers. nulls_first and
// expr have their keys written even when they hold nothing, although the reader also accepts items
// without them.
void serialize_order_by_list_json(const std::vector<OrderByClause>& list, JsonWriter& w) {
  w.list(list, [&](const auto& item) {
    const OrderByClause& o = item;
    ObjectWriter ow(w);
    ow.string("column", o.column);
    ow.boolean("descending", o.descending);
    // Three states are kept apart: true, false and not given. Writing false for an unset value
    // would turn "no preference" into an explicit choice when the text is read back.
    if (o.nulls_first) ow.boolean("nulls_first", *o.nulls_first);
    else ow.key("nulls_first").null();
    serialize_optional_expr_json(o.expr, ow.key("expr"));
    ow.close();
  });
}

// Builds one clause per array element and appends it after its whole record has been read, so a
// failure in any field abandons the list instead of returning part of it. Order is kept, which
// matters because earlier sort keys take precedence.
Result<std::vector<OrderByClause>> deserialize_order_by_list_json(JsonReader& r) {
  std::vector<OrderByClause> out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    OrderByClause o;
    ZARN_TRY(read_record(r, {"column", "descending", "nulls_first", "expr"}, opt(2) | opt(3), [&](size_t i) -> Status {
      if (i == 0) return r.read_string(o.column);
      if (i == 1) ZARN_READ_INTO(o.descending, r.boolean());
      else if (i == 2) ZARN_READ_INTO(o.nulls_first, read_optional_bool(r));
      else ZARN_READ_INTO(o.expr, json_read_optional_expr(r));
      return ok_status();
    }));
    out.push_back(std::move(o));
    return ok_status();
  }));
  return out;
}

// An absent frame is written as null, so the caller can write the "frame" key first and always
// have a value follow it.
void serialize_optional_window_frame_json(const std::optional<WindowFrame>& f, JsonWriter& w) {
  if (!f) {
    w.null();
    return;
  }
  ObjectWriter o(w);
  o.boolean("rows", f->rows);
  // key() hands back the writer placed after the colon, so write_bound can emit either its string
  // or its object form as the field's value.
  write_bound(f->start, o.key("start"));
  write_bound(f->end, o.key("end"));
  o.close();
}

// null_here consumes the word null when it is there and otherwise leaves the value for read_frame.
// An absent frame therefore comes back as an empty optional, not as a default WindowFrame.
Result<std::optional<WindowFrame>> deserialize_optional_window_frame_json(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<WindowFrame>();
  ZARN_ASSIGN_OR_RETURN(WindowFrame f, read_frame(r));
  return std::optional<WindowFrame>(std::move(f));
}

// Writes "All" as a bare string and the other kinds as an object with one key, such as
// {"Column":"price"}. deserialize_select_column_json is its counterpart.
void serialize_select_column_json(const SelectColumn& c, JsonWriter& w) {
  const size_t i = c.item.index();
  // This has to return before open_variant, because All has no content to put after a key.
  if (std::holds_alternative<SelectColumn::All>(c.item)) {
    w.string("All");
    return;
  }
  // Opens the outer object, which the ch('}') after the visit closes. Each branch must write
  // exactly one JSON value in between. An alternative with no branch would compile but leave the
  // key without a value.
  w.open_variant(nth(kSelectColumnNames, i));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SelectColumn::AllExclude>) {
          w.string_list(v.columns);
        } else if constexpr (std::is_same_v<T, SelectColumn::AllReplace>) {
          w.list(v.replacements, [&](const auto& item) {
            w.ch('[');
            serialize_sql_expr_json(item.first, w);
            w.ch(',');
            w.string(item.second);
            w.ch(']');
          });
        } else if constexpr (std::is_same_v<T, SelectColumn::Columns>) {
          w.string(v.pattern);
        } else if constexpr (std::is_same_v<T, SelectColumn::Column>) {
          w.string(v.name);
        } else if constexpr (std::is_same_v<T, SelectColumn::ColumnAlias>) {
          ObjectWriter o(w);
          o.string("column", v.column);
          o.string("alias", v.alias);
          o.close();
        } else if constexpr (std::is_same_v<T, SelectColumn::Aggregate>) {
          ObjectWriter o(w);
          // func is stored by name rather than by number, so the text stays readable and unknown
          // functions are refused on reading.
          o.key("func").string(nth(kAggregateNames, static_cast<size_t>(v.func)));
          o.optional_string("column", v.column);
          o.boolean("distinct", v.distinct);
          o.optional_string("alias", v.alias);
          o.close();
        } else if constexpr (std::is_same_v<T, SelectColumn::Expression>) {
          ObjectWriter o(w);
          serialize_sql_expr_json(v.expr, o.key("expr"));
          o.optional_string("alias", v.alias);
          o.close();
        } else if constexpr (std::is_same_v<T, SelectColumn::WindowFunction>) {
          ObjectWriter o(w);
          o.string("name", v.name);
          o.string_list("args", v.args);
          o.string_list("partition_by", v.partition_by);
          // The nested writers for order_by, wrapper and frame work on the same JsonWriter and
          // must finish their value before the next key is started.
          serialize_order_by_list_json(v.order_by, o.key("order_by"));
          o.optional_string("alias", v.alias);
          serialize_optional_expr_json(v.wrapper, o.key("wrapper"));
          serialize_optional_window_frame_json(v.frame, o.key("frame"));
          o.close();
        }
      },
      c.item);
  w.ch('}');
}

// Reads the name first, then the content, then the closing brace. For {"Column":"price"} the name
// gives index 4, case 4 reads the string, and close_variant consumes the brace.
Result<SelectColumn> deserialize_select_column_json(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t i, variant_index(r, head.name, kSelectColumnNames));
  if (!head.payload) {
    // Index 0 is All, the one kind that is complete as a bare string. A bare "Column" would have
    // no name to select.
    if (i != 0) return r.error(format("invalid type: unit variant, expected variant `{}` with its content", head.name));
    return SelectColumn(SelectColumn::All{});
  }
  ZARN_ASSIGN_OR_RETURN(SelectColumn c, read_select_column_content(r, i));
  ZARN_TRY(close_variant(r));
  return c;
}

// Writes a single join, whereas the reading side below takes a whole list. The enclosing array has
// to come from the caller.
void serialize_join_clause_json(const JoinClause& j, JsonWriter& w) {
  ObjectWriter o(w);
  o.key("join_type").string(nth(kJoinNames, static_cast<size_t>(j.join_type)));
  // The right side is a full FROM item, so a join may hold a subquery that has joins of its own.
  serialize_from_item_json(j.right, o.key("right"));
  serialize_sql_expr_json(j.on, o.key("on"));
  o.close();
}

Result<std::vector<JoinClause>> deserialize_join_clause_list_json(JsonReader& r) {
  std::vector<JoinClause> out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    // Inner is just a starting value: join_type is a required field, so it is not a default for
    // joins that leave the type out.
    JoinType type = JoinType::Inner;
    std::optional<FromItem> right;
    std::optional<SqlExpr> on;
    ZARN_TRY(read_record(r, {"join_type", "right", "on"}, 0, [&](size_t i) -> Status {
      if (i == 0) {
        ZARN_ASSIGN_OR_RETURN(size_t t, read_unit_variant(r, kJoinNames));
        type = static_cast<JoinType>(t);
      } else if (i == 1) {
        ZARN_READ_INTO(right, deserialize_from_item_json(r));
      } else {
        ZARN_READ_INTO(on, deserialize_sql_expr_json(r));
      }
      return ok_status();
    }));
    // right and on are dereferenced without a check, which relies on the mask of 0 making both
    // fields required. With a mask that allowed on to be missing, this line would read an empty
    // optional.
    out.push_back(JoinClause{type, std::move(*right), std::move(*on)});
    return ok_status();
  }));
  return out;
}

// Writes options as an array of pairs, for example [["delim",";"],["header","true"]]. Unlike an
// object's keys, pairs keep their order and may repeat a name.
void serialize_option_list_json(const TextPairs& options, JsonWriter& w) {
  w.list(options, [&](const auto& item) {
    w.ch('[');
    w.string(item.first);
    w.ch(',');
    w.string(item.second);
    w.ch(']');
  });
}

// Reads the pairs in the order they appear and does not merge repeated names. Which of two equal
// names wins is left to whoever uses the list.
Result<TextPairs> json_read_option_pairs(JsonReader& r) {
  TextPairs out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    std::string name, value;
    ZARN_TRY(read_pair(r, [&]() { return r.read_string(name); }, [&]() { return r.read_string(value); }));
    out.emplace_back(std::move(name), std::move(value));
    return ok_status();
  }));
  return out;
}

// Every kind of FROM item has named fields, so the result is always an object within an object,
// such as {"DirectFile":{"file":"a.csv", ...}}. Field names must stay equal to those in
// deserialize_from_item_json.
void serialize_from_item_json(const FromItem& item, JsonWriter& w) {
  w.open_variant(nth(kFromNames, item.source.index()));
  ObjectWriter o(w);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FromItem::Table>) {
          o.string("table", v.table);
          o.optional_string("alias", v.alias);
        } else if constexpr (std::is_same_v<T, FromItem::Subquery>) {
          // The box is dereferenced without a check, so a Subquery must hold a statement. This
          // call goes back into the statement writer, which makes the recursion as deep as the
          // subqueries are nested.
          serialize_sql_statement_json(*v.stmt, o.key("stmt"));
          o.string("alias", v.alias);
        } else if constexpr (std::is_same_v<T, FromItem::TableFunction>) {
          o.string("func", v.func);
          o.string("file", v.file);
          serialize_option_list_json(v.options, o.key("options"));
          o.optional_string("alias", v.alias);
        } else if constexpr (std::is_same_v<T, FromItem::TopkDistance>) {
          o.string("col", v.col);
          o.key("query").f64_list(v.query);
          o.u64("k", v.k);
          o.string("metric", v.metric);
          o.optional_string("alias", v.alias);
        } else if constexpr (std::is_same_v<T, FromItem::DirectFile>) {
          o.string("file", v.file);
          o.optional_string("alias", v.alias);
        } else if constexpr (std::is_same_v<T, FromItem::LateralExplode>) {
          serialize_sql_expr_json(v.expr, o.key("expr"));
          o.string("table_alias", v.table_alias);
          o.string("column_alias", v.column_alias);
          o.boolean("outer", v.outer);
        } else if constexpr (std::is_same_v<T, FromItem::LateralPosExplode>) {
          serialize_sql_expr_json(v.expr, o.key("expr"));
          o.string("table_alias", v.table_alias);
          o.string("position_alias", v.position_alias);
          o.string("column_alias", v.column_alias);
          o.boolean("outer", v.outer);
        } else if constexpr (std::is_same_v<T, FromItem::LateralStack>) {
          o.u64("rows", v.rows);
          serialize_expr_list_json(v.values, o.key("values"));
          o.string("table_alias", v.table_alias);
          o.string_list("column_aliases", v.column_aliases);
        }
      },
      item.source);
  // The inner object has to be closed before the variant's own brace is written.
  o.close();
  w.ch('}');
}

// Each case fills out, and the shared tail closes the variant and returns. Subqueries lead back
// here through the statement reader. That recursion is bounded because read_variant_head takes a
// nesting level for each item and fails when none are left.
Result<FromItem> deserialize_from_item_json(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t variant, variant_index(r, head.name, kFromNames));
  if (!head.payload) return r.error(format("invalid type: unit variant, expected variant `{}` with its fields", head.name));
  std::optional<FromItem> out;
  switch (variant) {
    case 0: {
      FromItem::Table t;
      ZARN_TRY(read_record(r, {"table", "alias"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(t.table);
        ZARN_READ_INTO(t.alias, read_optional_string(r));
        return ok_status();
      }));
      out.emplace(std::move(t));
      break;
    }
    case 1: {
      // Held in an optional until the record is read, then moved into the box. stmt is required by
      // the mask of 0, and the dereference below depends on it.
      std::optional<SqlStatement> stmt;
      std::string alias;
      ZARN_TRY(read_record(r, {"stmt", "alias"}, 0, [&](size_t i) -> Status {
        if (i == 1) return r.read_string(alias);
        ZARN_READ_INTO(stmt, deserialize_sql_statement_json(r));
        return ok_status();
      }));
      out.emplace(FromItem::Subquery{Box<SqlStatement>::make(std::move(*stmt)), std::move(alias)});
      break;
    }
    case 2: {
      FromItem::TableFunction f;
      ZARN_TRY(read_record(r, {"func", "file", "options", "alias"}, opt(3), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(f.func);
        if (i == 1) return r.read_string(f.file);
        if (i == 2) ZARN_READ_INTO(f.options, json_read_option_pairs(r));
        else ZARN_READ_INTO(f.alias, read_optional_string(r));
        return ok_status();
      }));
      out.emplace(std::move(f));
      break;
    }
    case 3: {
      // Value-initialized so that the number k is defined before the record is read.
      FromItem::TopkDistance t{};
      ZARN_TRY(read_record(r, {"col", "query", "k", "metric", "alias"}, opt(4), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(t.col);
        if (i == 1) ZARN_READ_INTO(t.query, read_f64_list(r));
        else if (i == 2) ZARN_READ_INTO(t.k, r.u64());
        else if (i == 3) return r.read_string(t.metric);
        else ZARN_READ_INTO(t.alias, read_optional_string(r));
        return ok_status();
      }));
      out.emplace(std::move(t));
      break;
    }
    case 4: {
      FromItem::DirectFile d;
      ZARN_TRY(read_record(r, {"file", "alias"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(d.file);
        ZARN_READ_INTO(d.alias, read_optional_string(r));
        return ok_status();
      }));
      out.emplace(std::move(d));
      break;
    }
    case 5:
    case 6: {
      // The two explode forms differ by one field, position_alias, so they share the local
      // variables and the callback. Only the name list and the type built at the end depend on
      // pos.
      const bool pos = variant == 6;
      std::optional<SqlExpr> expr;
      std::string table_alias, position_alias, column_alias;
      bool outer = false;
      // The switch uses the five-field numbering of LateralPosExplode. For LateralExplode,
      // position 2 (column_alias) becomes 3 and position 3 (outer) becomes 4, so case 2 is skipped
      // and position_alias stays empty.
      auto read = [&](size_t i) -> Status {
        if (!pos && i >= 2) ++i;  // LateralExplode has no position alias
        switch (i) {
          case 0: ZARN_READ_INTO(expr, deserialize_sql_expr_json(r)); return ok_status();
          case 1: return r.read_string(table_alias);
          case 2: return r.read_string(position_alias);
          case 3: return r.read_string(column_alias);
          default: ZARN_READ_INTO(outer, r.boolean()); return ok_status();
        }
      };
      if (pos) {
        ZARN_TRY(read_record(r, {"expr", "table_alias", "position_alias", "column_alias", "outer"}, 0, read));
        out.emplace(FromItem::LateralPosExplode{std::move(*expr), std::move(table_alias), std::move(position_alias),
                                                std::move(column_alias), outer});
      } else {
        ZARN_TRY(read_record(r, {"expr", "table_alias", "column_alias", "outer"}, 0, read));
        out.emplace(FromItem::LateralExplode{std::move(*expr), std::move(table_alias), std::move(column_alias), outer});
      }
      break;
    }
    default: {
      // Index 7, LateralStack, is what remains for the default. The number of values is not
      // compared with rows or with column_aliases here.
      FromItem::LateralStack s{};
      ZARN_TRY(read_record(r, {"rows", "values", "table_alias", "column_aliases"}, 0, [&](size_t i) -> Status {
        if (i == 0) ZARN_READ_INTO(s.rows, r.u64());
        else if (i == 1) ZARN_READ_INTO(s.values, json_read_expr_list(r));
        else if (i == 2) return r.read_string(s.table_alias);
        else ZARN_READ_INTO(s.column_aliases, read_string_list(r));
        return ok_status();
      }));
      out.emplace(std::move(s));
      break;
    }
  }
  // The cases stop right after the inner object, so the outer brace is still unread at this point.
  // This also returns the nesting level taken by read_variant_head.
  ZARN_TRY(close_variant(r));
  return std::move(*out);
}

}  // namespace zarn::sql::json
