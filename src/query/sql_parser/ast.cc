/*
 * Supports the SQL syntax tree with destruction of deep trees, debug text, and helpers that look
 * through parentheses and operator chains. Destruction moves boxed children onto a heap-held list,
 * so long chains don't use up the call stack. For debug text, a debug_text overload calls render,
 * which passes one output string through the dbg overloads; these visit the node's variant and
 * recurse into its fields by way of Rec and tuple. The tree helpers return references or pointers
 * into the tree they are given, so that tree must outlive the results.
 */
#include "query/sql_parser/ast.h"

#include <roaring/roaring64map.hh>

#include "common/debug_text.h"

namespace zarn::sql {

// Indexed by the enum's numeric value, so the names must stay in enum order and a new function
// needs a new entry. These are the upper-case SQL spellings; the debug text has its own table with
// "Count" and so on.
std::string_view aggregate_function_name(AggregateFunction f) {
  static constexpr std::string_view kNames[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  return kNames[size_t(f)];
}

namespace {

// Calls f on each boxed operand of an expression node.
template <class F>
void for_each_child(SqlExpr& e, F&& f) {
  using E = SqlExpr;
  // f receives the Box itself, not the node inside, so a caller can move the child out. A kind not
  // listed here reports no child, which makes it a leaf for has_children and destroy_iteratively;
  // its contents are then left to their ordinary destructors.
  if (auto* n = e.as<E::BinaryOp>()) {
    f(n->left);
    f(n->right);
  } else if (auto* u = e.as<E::UnaryOp>()) {
    f(u->expr);
  } else if (auto* p = e.as<E::Paren>()) {
    f(p->expr);
  } else if (auto* c = e.as<E::Cast>()) {
    f(c->expr);
  } else if (auto* a = e.as<E::ArrayIndex>()) {
    f(a->array);
    f(a->index);
  } else if (auto* b = e.as<E::Between>()) {
    f(b->low);
    f(b->high);
  } else if (auto* x = e.as<E::ExplodeRename>()) {
    f(x->inner);
  }
}

// Calls f on each boxed part of a statement that can chain without bound.
template <class F>
void for_each_child(SqlStatement& s, F&& f) {
  // Unions nest through left and right, and a Cte can hold another Cte in main, so these are the
  // links followed. Other statement kinds report no child, even those that hold a nested
  // statement.
  if (auto* u = s.as<UnionStatement>()) {
    f(u->left);
    f(u->right);
  } else if (auto* c = s.as<SqlStatement::Cte>()) {
    f(c->body);
    f(c->main);
  }
}

// An emptied box doesn't count as a child. This is what makes a node that has already been taken
// apart look like a leaf.
template <class T>
bool has_children(T& node) {
  bool any = false;
  for_each_child(node, [&](Box<T>& child) { any = any || child.get(); });
  return any;
}

// Each detached child loses its own children before it is destroyed, so no
// destructor recurses more than one level. Nodes whose operands are leaves
// (the common case) are left to the ordinary destructors.
template <class T>
void destroy_iteratively(T& root) {
  // Looks two levels down before doing any work. For a + b both children are leaves, so deep stays
  // false and no vector is filled. For (a + b) + c the left child has children of its own, so the
  // loop below runs.
  bool deep = false;
  for_each_child(root, [&](Box<T>& child) { deep = deep || (child.get() && has_children(*child)); });
  if (!deep) return;
  std::vector<Box<T>> pending;
  // Moving the box hands ownership to pending, so the parent's destructor no longer reaches that
  // child. Empty boxes are skipped, because the loop below dereferences each entry it pops.
  auto detach = [&](Box<T>& child) {
    if (child.get()) pending.push_back(std::move(child));
  };
  for_each_child(root, detach);
  while (!pending.empty()) {
    // The box is moved out before pop_back, which would otherwise destroy the child with its
    // subtree still attached. Its own children then go onto pending, and the child dies at the end
    // of the iteration with nothing left below it on these links. For ((a + b) + c) + d, the list
    // first holds the left sum and d; d goes first, then the left sum gives up a + b and c, and so
    // on.
    Box<T> child = std::move(pending.back());
    pending.pop_back();
    for_each_child(*child, detach);
  }
}

}  // namespace

// Moves children out only when the tree is more than one level deep; a shallow node keeps its
// operands. After a deep run the node's boxes are empty, so its operands must not be read again.
void SqlExpr::take_apart() { destroy_iteratively(*this); }

// A destructor body runs before the members are destroyed, so the variant is still whole here and
// its boxes can be moved out. Statements popped from pending come through here again, find their
// boxes empty and return at once.
SqlStatement::~SqlStatement() { destroy_iteratively(*this); }

namespace {

// Debug text writer: one overload per type, records through Rec.
void dbg(std::string& out, const std::string& v) { append_debug_string(out, v); }
// A string literal passed to dbg would pick this overload, because pointer to bool is a standard
// conversion and beats the conversion to std::string. Fixed names therefore have to go through
// out.append.
void dbg(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void dbg(std::string& out, int64_t v) { out.append(std::to_string(v)); }
void dbg(std::string& out, uint64_t v) { out.append(std::to_string(v)); }
void dbg(std::string& out, double v) { append_debug_float(out, v); }
// Kept apart from the double overload so that a float reaches append_debug_float without being
// widened here first.
void dbg(std::string& out, float v) { append_debug_float(out, v); }
void dbg(std::string& out, DataType v) { out.append(storage::data_type_name(v)); }

// The table is indexed by enum value, as in the other name tables here. Add, for instance, must
// have the value 8 to print as "Add". An enumerator without an entry would read past the end of
// the array.
void dbg(std::string& out, BinaryOperator v) {
  static constexpr std::string_view kNames[] = {"Eq", "NotEq", "Lt", "Le", "Gt", "Ge", "And",
                                                "Or", "Add", "Sub", "Mul", "Div", "Mod"};
  out.append(kNames[size_t(v)]);
}
// Anything other than Not prints as "Minus", so a third operator would need its own case here.
void dbg(std::string& out, UnaryOperator v) { out.append(v == UnaryOperator::Not ? "Not" : "Minus"); }
void dbg(std::string& out, AggregateFunction v) {
  static constexpr std::string_view kNames[] = {"Count", "Sum", "Avg", "Min", "Max"};
  out.append(kNames[size_t(v)]);
}
void dbg(std::string& out, JoinType v) {
  static constexpr std::string_view kNames[] = {"Inner", "Left", "Right", "Full", "Cross", "Semi", "Anti"};
  out.append(kNames[size_t(v)]);
}
void dbg(std::string& out, SetOperation v) {
  static constexpr std::string_view kNames[] = {"Union", "Intersect", "Except"};
  out.append(kNames[size_t(v)]);
}
void dbg(std::string& out, DefaultFunctionKind v) {
  static constexpr std::string_view kNames[] = {"CurrentDate", "CurrentTimestamp", "UnixTimestamp"};
  out.append(kNames[size_t(v)]);
}

// These types contain one another, so the overloads must be declared before any body uses them.
// The templates below need this as well: they find names in this unnamed namespace only by
// ordinary lookup where they are defined, not by argument type later. A new overload that is to
// work inside Box, optional, vector or pair must be declared here.
void dbg(std::string& out, const Value& v);
void dbg(std::string& out, const SqlExpr& v);
void dbg(std::string& out, const SqlStatement& v);
void dbg(std::string& out, const SelectStatement& v);
void dbg(std::string& out, const UnionStatement& v);
void dbg(std::string& out, const OrderByClause& v);
void dbg(std::string& out, const WindowFrame& v);
void dbg(std::string& out, const WindowFrameBound& v);
void dbg(std::string& out, const SelectColumn& v);
void dbg(std::string& out, const FromItem& v);
void dbg(std::string& out, const JoinClause& v);
void dbg(std::string& out, const ColumnDef& v);
void dbg(std::string& out, const ColumnConstraintKind& v);
void dbg(std::string& out, const AlterTableOp& v);
void dbg(std::string& out, const InsertValue& v);

// The box adds nothing to the text, so a boxed node prints like the node itself. It must hold a
// node, as there is no null check.
template <class T> void dbg(std::string& out, const Box<T>& v) { dbg(out, *v); }
// Declared ahead of their definitions so that the containers can nest in any order, such as a
// vector of pairs or an optional vector.
template <class T> void dbg(std::string& out, const std::optional<T>& v);
template <class T> void dbg(std::string& out, const std::vector<T>& v);
template <class A, class B> void dbg(std::string& out, const std::pair<A, B>& v);

template <class T>
void dbg(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out.append("None");
    return;
  }
  // An optional holding the integer 10 gives Some(10), which keeps a present value distinct from
  // None.
  out.append("Some(");
  dbg(out, *v);
  out.push_back(')');
}

template <class T>
void dbg(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    // The separator goes before each element but the first, so an empty vector gives [] and the
    // integers 1 and 2 give [1, 2].
    if (i) out.append(", ");
    dbg(out, v[i]);
  }
  out.push_back(']');
}

template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& v) {
  out.push_back('(');
  dbg(out, v.first);
  out.append(", ");
  dbg(out, v.second);
  out.push_back(')');
}

// Record form: Name { a: x, b: y }.
class Rec {
 public:
  // The constructor writes the opening and the destructor the closing brace, so a Rec is meant to
  // be a temporary: Rec(out, "X").f(...) is complete at the semicolon. If one were kept in a named
  // variable, text appended later in that scope would land inside the record.
  Rec(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  ~Rec() { out_.append(" }"); }
  // Fields appear in the order of the calls, and name is copied as literal text, so renaming a
  // struct member doesn't change the output. Returning *this lets the calls chain on the
  // temporary. A record without any call would give "Name {  }", so variants without data are
  // appended as bare names instead.
  template <class T>
  Rec& f(std::string_view name, const T& v) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    dbg(out_, v);
    return *this;
  }

 private:
  // Refers to the caller's string, which must outlive the record. Nested records append to the
  // same string, so a child's text falls between its parent's opening and closing.
  std::string& out_;
  // True until the first field is written; it only decides whether a comma is needed.
  bool first_ = true;
};

// Variant with an unnamed payload: Name(payload).
template <class T>
void tuple(std::string& out, std::string_view name, const T& payload) {
  // The payload's own text goes inside the parentheses, so a record payload gives the form
  // Select(SelectStatement { ... }).
  out.append(name);
  out.push_back('(');
  dbg(out, payload);
  out.push_back(')');
}

void dbg(std::string& out, const Value& v) { out.append(v.debug()); }

void dbg(std::string& out, const WindowFrameBound& v) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        // The chain is resolved at compile time for each alternative. The last else takes whatever
        // is left, so a new bound type without its own branch would print as "UnboundedFollowing"
        // with no error from the compiler.
        if constexpr (std::is_same_v<T, WindowFrameBound::UnboundedPreceding>) out.append("UnboundedPreceding");
        else if constexpr (std::is_same_v<T, WindowFrameBound::Preceding>) tuple(out, "Preceding", b.offset);
        else if constexpr (std::is_same_v<T, WindowFrameBound::CurrentRow>) out.append("CurrentRow");
        else if constexpr (std::is_same_v<T, WindowFrameBound::Following>) tuple(out, "Following", b.offset);
        else out.append("UnboundedFollowing");
      },
      v.bound);
}

void dbg(std::string& out, const WindowFrame& v) {
  Rec(out, "WindowFrame").f("rows", v.rows).f("start", v.start).f("end", v.end);
}

void dbg(std::string& out, const OrderByClause& v) {
  Rec(out, "OrderByClause")
      .f("column", v.column)
      .f("descending", v.descending)
      .f("nulls_first", v.nulls_first)
      .f("expr", v.expr);
}

void dbg_row_ids(std::string& out, const std::shared_ptr<const RowIdSet>& ids) {
  // A summary: the set can hold millions of ids.
  out.append("RowIdSet { len: ");
  // A null pointer and an empty set both give a length of 0, so the text doesn't tell them apart.
  out.append(std::to_string(ids ? ids->cardinality() : 0));
  out.append(" }");
}

// Unlike the row ids, the scores are written out in full, in the map's own iteration order. One
// entry of 3 with score 0.5 gives {3: 0.5}; a null pointer gives {} just as an empty map does.
void dbg_scores(std::string& out, const std::shared_ptr<const ScoreMap>& scores) {
  out.push_back('{');
  bool first = true;
  if (scores) {
    for (const auto& [id, score] : *scores) {
      if (!first) out.append(", ");
      first = false;
      out.append(std::to_string(id));
      out.append(": ");
      dbg(out, score);
    }
  }
  out.push_back('}');
}

void dbg(std::string& out, const SqlExpr& e) {
  using E = SqlExpr;
  // Boxed operands and nested statements come back through the overloads declared above, so the
  // depth of recursion follows the depth of the tree. Paren nodes are kept in the text, so an
  // expression prints differently with and without its parentheses.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, E::Column>) tuple(out, "Column", n.name);
        else if constexpr (std::is_same_v<T, E::Literal>) tuple(out, "Literal", n.value);
        else if constexpr (std::is_same_v<T, E::BinaryOp>)
          Rec(out, "BinaryOp").f("left", n.left).f("op", n.op).f("right", n.right);
        else if constexpr (std::is_same_v<T, E::UnaryOp>) Rec(out, "UnaryOp").f("op", n.op).f("expr", n.expr);
        else if constexpr (std::is_same_v<T, E::Like>)
          Rec(out, "Like").f("column", n.column).f("pattern", n.pattern).f("negated", n.negated);
        else if constexpr (std::is_same_v<T, E::Regexp>)
          Rec(out, "Regexp").f("column", n.column).f("pattern", n.pattern).f("negated", n.negated);
        else if constexpr (std::is_same_v<T, E::In>)
          Rec(out, "In").f("column", n.column).f("values", n.values).f("negated", n.negated);
        else if constexpr (std::is_same_v<T, E::InSubquery>)
          Rec(out, "InSubquery").f("column", n.column).f("stmt", n.stmt).f("negated", n.negated).f("left", n.left);
        else if constexpr (std::is_same_v<T, E::ExistsSubquery>) Rec(out, "ExistsSubquery").f("stmt", n.stmt);
        else if constexpr (std::is_same_v<T, E::ScalarSubquery>) Rec(out, "ScalarSubquery").f("stmt", n.stmt);
        else if constexpr (std::is_same_v<T, E::Case>)
          Rec(out, "Case").f("when_then", n.when_then).f("else_expr", n.else_expr);
        else if constexpr (std::is_same_v<T, E::Between>)
          Rec(out, "Between").f("column", n.column).f("low", n.low).f("high", n.high).f("negated", n.negated);
        else if constexpr (std::is_same_v<T, E::IsNull>) Rec(out, "IsNull").f("column", n.column).f("negated", n.negated);
        else if constexpr (std::is_same_v<T, E::FtsMatch>) Rec(out, "FtsMatch").f("query", n.query).f("fuzzy", n.fuzzy);
        else if constexpr (std::is_same_v<T, E::FtsResolved>) {
          // Written by hand because Rec::f sends its value to dbg, while the id set goes through
          // dbg_row_ids. The text has to imitate the record form, and a set of two ids gives
          // FtsResolved { doc_ids: RowIdSet { len: 2 } }.
          out.append("FtsResolved { doc_ids: ");
          dbg_row_ids(out, n.doc_ids);
          out.append(" }");
        } else if constexpr (std::is_same_v<T, E::FtsScore>) Rec(out, "FtsScore").f("query", n.query);
        else if constexpr (std::is_same_v<T, E::FtsScoreResolved>) {
          // Follows the same hand-written record form, since the score map is printed by
          // dbg_scores.
          out.append("FtsScoreResolved { scores: ");
          dbg_scores(out, n.scores);
          out.append(" }");
        } else if constexpr (std::is_same_v<T, E::Function>) Rec(out, "Function").f("name", n.name).f("args", n.args);
        else if constexpr (std::is_same_v<T, E::Variable>) tuple(out, "Variable", n.name);
        else if constexpr (std::is_same_v<T, E::Cast>) Rec(out, "Cast").f("expr", n.expr).f("data_type", n.data_type);
        else if constexpr (std::is_same_v<T, E::Paren>) tuple(out, "Paren", n.expr);
        else if constexpr (std::is_same_v<T, E::ArrayIndex>) Rec(out, "ArrayIndex").f("array", n.array).f("index", n.index);
        else if constexpr (std::is_same_v<T, E::ArrayLiteral>) tuple(out, "ArrayLiteral", n.values);
        else if constexpr (std::is_same_v<T, E::TopkDistance>)
          Rec(out, "TopkDistance").f("col", n.col).f("query", n.query).f("k", n.k).f("metric", n.metric);
        else if constexpr (std::is_same_v<T, E::ExplodeRename>)
          Rec(out, "ExplodeRename").f("inner", n.inner).f("names", n.names);
        else
          Rec(out, "Window")
              .f("name", n.name)
              .f("args", n.args)
              .f("partition_by", n.partition_by)
              .f("order_by", n.order_by)
              .f("frame", n.frame);
      },
      e.node);
}

void dbg(std::string& out, const SelectColumn& c) {
  using C = SelectColumn;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // The unnamed last case is WindowFunction. A new alternative needs its own branch before
        // it, or it will be treated as a window function and fail to compile if it lacks those
        // fields.
        if constexpr (std::is_same_v<T, C::All>) out.append("All");
        else if constexpr (std::is_same_v<T, C::AllExclude>) tuple(out, "AllExclude", n.columns);
        else if constexpr (std::is_same_v<T, C::AllReplace>) tuple(out, "AllReplace", n.replacements);
        else if constexpr (std::is_same_v<T, C::Columns>) tuple(out, "Columns", n.pattern);
        else if constexpr (std::is_same_v<T, C::Column>) tuple(out, "Column", n.name);
        else if constexpr (std::is_same_v<T, C::ColumnAlias>) Rec(out, "ColumnAlias").f("column", n.column).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, C::Aggregate>)
          Rec(out, "Aggregate").f("func", n.func).f("column", n.column).f("distinct", n.distinct).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, C::Expression>) Rec(out, "Expression").f("expr", n.expr).f("alias", n.alias);
        else
          Rec(out, "WindowFunction")
              .f("name", n.name)
              .f("args", n.args)
              .f("partition_by", n.partition_by)
              .f("order_by", n.order_by)
              .f("alias", n.alias)
              .f("wrapper", n.wrapper)
              .f("frame", n.frame);
      },
      c.item);
}

void dbg(std::string& out, const FromItem& f) {
  using F = FromItem;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // LateralStack is the case left for the final else, so new sources must be added above it.
        if constexpr (std::is_same_v<T, F::Table>) Rec(out, "Table").f("table", n.table).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, F::Subquery>) Rec(out, "Subquery").f("stmt", n.stmt).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, F::TableFunction>)
          Rec(out, "TableFunction").f("func", n.func).f("file", n.file).f("options", n.options).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, F::TopkDistance>)
          Rec(out, "TopkDistance").f("col", n.col).f("query", n.query).f("k", n.k).f("metric", n.metric).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, F::DirectFile>) Rec(out, "DirectFile").f("file", n.file).f("alias", n.alias);
        else if constexpr (std::is_same_v<T, F::LateralExplode>)
          Rec(out, "LateralExplode")
              .f("expr", n.expr)
              .f("table_alias", n.table_alias)
              .f("column_alias", n.column_alias)
              .f("outer", n.outer);
        else if constexpr (std::is_same_v<T, F::LateralPosExplode>)
          Rec(out, "LateralPosExplode")
              .f("expr", n.expr)
              .f("table_alias", n.table_alias)
              .f("position_alias", n.position_alias)
              .f("column_alias", n.column_alias)
              .f("outer", n.outer);
        else
          Rec(out, "LateralStack")
              .f("rows", n.rows)
              .f("values", n.values)
              .f("table_alias", n.table_alias)
              .f("column_aliases", n.column_aliases);
      },
      f.source);
}

void dbg(std::string& out, const JoinClause& j) {
  Rec(out, "JoinClause").f("join_type", j.join_type).f("right", j.right).f("on", j.on);
}

void dbg(std::string& out, const SelectStatement& s) {
  // Rec::f writes a field whatever its value, so an empty optional shows as None and an empty
  // vector as [] instead of disappearing. The names and order here are the output format; a member
  // added to the struct stays out of the text until it is listed.
  Rec(out, "SelectStatement")
      .f("distinct", s.distinct)
      .f("distinct_on", s.distinct_on)
      .f("columns", s.columns)
      .f("from", s.from)
      .f("joins", s.joins)
      .f("where_clause", s.where_clause)
      .f("group_by", s.group_by)
      .f("group_by_exprs", s.group_by_exprs)
      .f("having", s.having)
      .f("order_by", s.order_by)
      .f("limit", s.limit)
      .f("offset", s.offset)
      .f("window_row_number_limit", s.window_row_number_limit);
}

void dbg(std::string& out, const UnionStatement& u) {
  // left and right are boxed statements, so each side carries its variant tag, such as Select(...)
  // or Union(...). A chain of unions therefore prints as nested records, not as a flat list.
  Rec(out, "UnionStatement")
      .f("left", u.left)
      .f("right", u.right)
      .f("all", u.all)
      .f("set_op", u.set_op)
      .f("order_by", u.order_by)
      .f("limit", u.limit)
      .f("offset", u.offset);
}

void dbg(std::string& out, const ColumnConstraintKind& c) {
  using K = ColumnConstraintKind;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Constraints without data print as bare names, those with one value use the tuple form,
        // and ForeignKey uses a record. Autoincrement is what remains for the last else.
        if constexpr (std::is_same_v<T, K::NotNull>) out.append("NotNull");
        else if constexpr (std::is_same_v<T, K::PrimaryKey>) out.append("PrimaryKey");
        else if constexpr (std::is_same_v<T, K::Unique>) out.append("Unique");
        else if constexpr (std::is_same_v<T, K::Default>) tuple(out, "Default", n.value);
        else if constexpr (std::is_same_v<T, K::DefaultFunction>) tuple(out, "DefaultFunction", n.kind);
        else if constexpr (std::is_same_v<T, K::Check>) tuple(out, "Check", n.text);
        else if constexpr (std::is_same_v<T, K::ForeignKey>)
          Rec(out, "ForeignKey").f("ref_table", n.ref_table).f("ref_column", n.ref_column);
        else out.append("Autoincrement");
      },
      c.kind);
}

void dbg(std::string& out, const ColumnDef& c) {
  Rec(out, "ColumnDef").f("name", c.name).f("data_type", c.data_type).f("constraints", c.constraints);
}

void dbg(std::string& out, const AlterTableOp& a) {
  using A = AlterTableOp;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // RenameColumn is the remaining case, taken by the final else.
        if constexpr (std::is_same_v<T, A::AddColumn>) Rec(out, "AddColumn").f("name", n.name).f("data_type", n.data_type);
        else if constexpr (std::is_same_v<T, A::DropColumn>) Rec(out, "DropColumn").f("name", n.name);
        else Rec(out, "RenameColumn").f("old_name", n.old_name).f("new_name", n.new_name);
      },
      a.op);
}

void dbg(std::string& out, const InsertValue& v) {
  // The default marker must be tested first: std::get throws std::bad_variant_access if the cell
  // doesn't hold a Value.
  if (v.is_default()) out.append("Default");
  else tuple(out, "Value", std::get<Value>(v.cell));
}

void dbg(std::string& out, const SqlStatement& s) {
  using S = SqlStatement;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Select and Union wrap a separate statement type, so they show both the variant tag and
        // the record name. The other kinds print one record, or a bare name if they carry no data.
        // ShowFtsIndexes is the leftover case at the end, so a new statement kind without a branch
        // would silently print under that name.
        if constexpr (std::is_same_v<T, SelectStatement>) tuple(out, "Select", n);
        else if constexpr (std::is_same_v<T, UnionStatement>) tuple(out, "Union", n);
        else if constexpr (std::is_same_v<T, S::CreateView>) Rec(out, "CreateView").f("name", n.name).f("stmt", n.stmt);
        else if constexpr (std::is_same_v<T, S::DropView>) Rec(out, "DropView").f("name", n.name);
        else if constexpr (std::is_same_v<T, S::CreateTable>)
          Rec(out, "CreateTable").f("table", n.table).f("columns", n.columns).f("if_not_exists", n.if_not_exists).f("temp", n.temp);
        else if constexpr (std::is_same_v<T, S::DropTable>) Rec(out, "DropTable").f("table", n.table).f("if_exists", n.if_exists);
        else if constexpr (std::is_same_v<T, S::AlterTable>) Rec(out, "AlterTable").f("table", n.table).f("operation", n.operation);
        else if constexpr (std::is_same_v<T, S::TruncateTable>) Rec(out, "TruncateTable").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::CreateIndex>)
          Rec(out, "CreateIndex")
              .f("name", n.name)
              .f("table", n.table)
              .f("columns", n.columns)
              .f("unique", n.unique)
              .f("index_type", n.index_type)
              .f("if_not_exists", n.if_not_exists);
        else if constexpr (std::is_same_v<T, S::DropIndex>)
          Rec(out, "DropIndex").f("name", n.name).f("table", n.table).f("if_exists", n.if_exists);
        else if constexpr (std::is_same_v<T, S::Insert>)
          Rec(out, "Insert").f("table", n.table).f("columns", n.columns).f("values", n.values);
        else if constexpr (std::is_same_v<T, S::InsertOnConflict>)
          Rec(out, "InsertOnConflict")
              .f("table", n.table)
              .f("columns", n.columns)
              .f("values", n.values)
              .f("conflict_columns", n.conflict_columns)
              .f("do_update", n.do_update);
        else if constexpr (std::is_same_v<T, S::InsertSelect>)
          Rec(out, "InsertSelect").f("table", n.table).f("columns", n.columns).f("query", n.query);
        else if constexpr (std::is_same_v<T, S::InsertOverwrite>)
          Rec(out, "InsertOverwrite").f("table", n.table).f("partition", n.partition).f("query", n.query);
        else if constexpr (std::is_same_v<T, S::HiveMultiInsert>) Rec(out, "HiveMultiInsert").f("inserts", n.inserts);
        else if constexpr (std::is_same_v<T, S::CreateTableAs>)
          Rec(out, "CreateTableAs").f("table", n.table).f("query", n.query).f("if_not_exists", n.if_not_exists).f("temp", n.temp);
        else if constexpr (std::is_same_v<T, S::Explain>) Rec(out, "Explain").f("stmt", n.stmt).f("analyze", n.analyze);
        else if constexpr (std::is_same_v<T, S::Delete>) Rec(out, "Delete").f("table", n.table).f("where_clause", n.where_clause);
        else if constexpr (std::is_same_v<T, S::Update>)
          Rec(out, "Update").f("table", n.table).f("assignments", n.assignments).f("where_clause", n.where_clause);
        else if constexpr (std::is_same_v<T, S::Cte>)
          Rec(out, "Cte")
              .f("name", n.name)
              .f("column_aliases", n.column_aliases)
              .f("body", n.body)
              .f("main", n.main)
              .f("recursive", n.recursive);
        else if constexpr (std::is_same_v<T, S::BeginTransaction>) Rec(out, "BeginTransaction").f("read_only", n.read_only);
        else if constexpr (std::is_same_v<T, S::Commit>) out.append("Commit");
        else if constexpr (std::is_same_v<T, S::Rollback>) out.append("Rollback");
        else if constexpr (std::is_same_v<T, S::Savepoint>) Rec(out, "Savepoint").f("name", n.name);
        else if constexpr (std::is_same_v<T, S::ReleaseSavepoint>) Rec(out, "ReleaseSavepoint").f("name", n.name);
        else if constexpr (std::is_same_v<T, S::RollbackToSavepoint>) Rec(out, "RollbackToSavepoint").f("name", n.name);
        else if constexpr (std::is_same_v<T, S::AnalyzeTable>) Rec(out, "AnalyzeTable").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::CopyToParquet>)
          Rec(out, "CopyToParquet").f("table", n.table).f("file_path", n.file_path);
        else if constexpr (std::is_same_v<T, S::CopyExport>)
          Rec(out, "CopyExport").f("table", n.table).f("file_path", n.file_path).f("format", n.format).f("options", n.options);
        else if constexpr (std::is_same_v<T, S::CopyFromParquet>)
          Rec(out, "CopyFromParquet").f("table", n.table).f("file_path", n.file_path);
        else if constexpr (std::is_same_v<T, S::CopyImport>)
          Rec(out, "CopyImport").f("table", n.table).f("file_path", n.file_path).f("format", n.format).f("options", n.options);
        else if constexpr (std::is_same_v<T, S::SetVariable>) Rec(out, "SetVariable").f("name", n.name).f("value", n.value);
        else if constexpr (std::is_same_v<T, S::ResetVariable>) Rec(out, "ResetVariable").f("name", n.name);
        else if constexpr (std::is_same_v<T, S::Reindex>) Rec(out, "Reindex").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::Pragma>) Rec(out, "Pragma").f("name", n.name).f("arg", n.arg);
        else if constexpr (std::is_same_v<T, S::CreateFtsIndex>)
          Rec(out, "CreateFtsIndex")
              .f("table", n.table)
              .f("fields", n.fields)
              .f("lazy_load", n.lazy_load)
              .f("cache_size", n.cache_size);
        else if constexpr (std::is_same_v<T, S::DropFtsIndex>) Rec(out, "DropFtsIndex").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::AlterFtsIndexDisable>) Rec(out, "AlterFtsIndexDisable").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::AlterFtsIndexEnable>) Rec(out, "AlterFtsIndexEnable").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::ShowTables>) out.append("ShowTables");
        else if constexpr (std::is_same_v<T, S::ShowDatabases>) out.append("ShowDatabases");
        else if constexpr (std::is_same_v<T, S::ShowColumns>) Rec(out, "ShowColumns").f("table", n.table);
        else if constexpr (std::is_same_v<T, S::Describe>) Rec(out, "Describe").f("table", n.table);
        else out.append("ShowFtsIndexes");
      },
      s.kind);
}

// Starts from an empty string and lets overload resolution choose the writer for T.
template <class T>
std::string render(const T& v) {
  std::string out;
  dbg(out, v);
  return out;
}

}  // namespace

// The writers above sit in an unnamed namespace and can't be called from other source files, so
// each type that needs debug text outside gets a plain overload here.
std::string debug_text(const SqlStatement& v) { return render(v); }
std::string debug_text(const SelectStatement& v) { return render(v); }
std::string debug_text(const UnionStatement& v) { return render(v); }
std::string debug_text(const SqlExpr& v) { return render(v); }
std::string debug_text(const SelectColumn& v) { return render(v); }
std::string debug_text(const FromItem& v) { return render(v); }
std::string debug_text(const JoinClause& v) { return render(v); }
std::string debug_text(const OrderByClause& v) { return render(v); }
std::string debug_text(const WindowFrame& v) { return render(v); }
std::string debug_text(const ColumnDef& v) { return render(v); }
std::string debug_text(const ColumnConstraintKind& v) { return render(v); }
std::string debug_text(const AlterTableOp& v) { return render(v); }
std::string debug_text(const InsertValue& v) { return render(v); }
std::string debug_text(const Value& v) { return render(v); }

const SqlExpr& without_parens(const SqlExpr& e) {
  // Strips only the outermost layers: ((a + b)) gives the a + b node, while (a) + b comes back
  // unchanged because its top node is the BinaryOp. The result refers into e and is not a copy.
  const SqlExpr* at = &e;
  while (const auto* p = at->as<SqlExpr::Paren>()) at = &*p->expr;
  return *at;
}

// The mutable form points at the node inside the parentheses. Assigning to the result replaces
// that inner node and leaves the Paren nodes around it in place.
SqlExpr& without_parens(SqlExpr& e) {
  SqlExpr* at = &e;
  while (auto* p = at->as<SqlExpr::Paren>()) at = &*p->expr;
  return *at;
}

// Returns the operands of a run of op from left to right, looking through parentheses. For AND, a
// AND (b AND c) gives a, b, c, while a AND (b OR c) gives a and the whole OR node without its
// Paren. If e is not an op node at all, the result is that one expression, so the list is never
// empty.
std::vector<const SqlExpr*> chain_operands(const SqlExpr& e, BinaryOperator op) {
  // An explicit stack replaces recursion, so a chain of thousands of operands doesn't deepen the
  // call stack.
  std::vector<const SqlExpr*> out, stack{&e};
  while (!stack.empty()) {
    const SqlExpr* x = stack.back();
    stack.pop_back();
    if (const auto* p = x->as<SqlExpr::Paren>()) {
      stack.push_back(&*p->expr);
    } else if (const auto* b = x->as<SqlExpr::BinaryOp>(); b && b->op == op) {
      // The right side is pushed first so that the left is popped first, which keeps source order.
      // For (a AND b) AND c the stack holds c and then the left part; that part unfolds to b and
      // a, and the output is a, b, c.
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      // A different operator ends the descent, so its subtree is returned as a single operand even
      // if op occurs again further down.
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace zarn::sql
