// The SQL syntax tree: statements, queries and expressions.
//
// A plain data structure of tagged unions (std::variant; the alternative
// index is the variant number used by the stored-view JSON and by statement
// dispatch, so alternatives and fields must keep their order). Every type
// copies deeply through its copy constructor (owned children live in Box);
// only the two full-text result payloads are shared on copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "data/value.h"
#include "storage/file/format/column_types.h"

// A forward declaration is enough here because the tree holds the bitmap through std::shared_ptr,
// which can be declared, copied and destroyed with an incomplete type. Code that builds or reads a
// set needs CRoaring's own header.
class Roaring64Map;  // CRoaring's 64-bit bitmap (global namespace)

namespace zarn::sql {

using data::Value;
using storage::DataType;

// An owned child that copies deeply.
template <class T>
class Box {
 public:
  // Implicit on purpose of use: a plain T can be given wherever a Box<T> field is initialised. The
  // value passes through the parameter on the caller's stack before it reaches the heap, which
  // make() avoids.
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // Builds the value directly on the heap: no full-size temporary on the
  // caller's stack (the parser's recursive routines depend on that).
  template <class... A>
  static Box make(A&&... args) {
    // Box has no default constructor, so the tag yields an empty one that the next line fills; the
    // caller never receives it empty.
    Box b{Adopt{}};
    b.p_ = std::make_unique<T>(std::forward<A>(args)...);
    return b;
  }
  // Dereferences the source without a test, so copying a Box whose value has been moved out is
  // undefined. A copy descends through T's own copy constructor, one level for each nested Box.
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  // The new copy is finished before the old value is released, so a Box may be assigned from a Box
  // that lives inside its own value, such as replacing a node by its child. The self test just
  // saves a needless copy.
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  // Moving hands over the pointer: T itself stays at its address, and references to it remain
  // valid under the new owner. The source is left null.
  Box& operator=(Box&&) noexcept = default;

  // Neither the stars nor the arrows test for null. Unlike std::unique_ptr, constness passes
  // through to the value, so a const tree is read-only at each level reached through a Box.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Null only once the value has been moved elsewhere.
  T* get() { return p_.get(); }

 private:
  // Private tag that keeps the constructor for an empty Box out of reach of other code.
  struct Adopt {};
  explicit Box(Adopt) {}

  std::unique_ptr<T> p_;
};

// True when T is one of the alternatives of the variant V.
template <class T, class V>
struct is_alternative : std::false_type {};
// Exact type match against each alternative, with no conversions. The converting constructors
// below depend on it: without the constraint, their T&& parameter would be a better match than the
// copy constructor for a non-const lvalue of the wrapper type itself.
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::disjunction<std::is_same<T, A>...> {};
template <class T, class V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;

// Expressions contain SELECTs and SELECTs contain expressions. The cycle is broken by naming these
// types early and holding them through Box or std::vector, which accept a type that is completed
// later.
struct SelectStatement;
struct SqlStatement;
struct OrderByClause;

enum class BinaryOperator : uint8_t { Eq, NotEq, Lt, Le, Gt, Ge, And, Or, Add, Sub, Mul, Div, Mod };
enum class UnaryOperator : uint8_t { Not, Minus };
enum class AggregateFunction : uint8_t { Count, Sum, Avg, Min, Max };
enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross, Semi, Anti };
enum class SetOperation : uint8_t { Union, Intersect, Except };

// "COUNT", "SUM", ... (output labels such as "COUNT(*)").
std::string_view aggregate_function_name(AggregateFunction f);

// A default-constructed bound is UnboundedPreceding, the first alternative. An offset exists only
// in Preceding and Following, so the other three cannot carry a stray number.
struct WindowFrameBound {
  struct UnboundedPreceding {};
  struct Preceding { int64_t offset; };
  struct CurrentRow {};
  struct Following { int64_t offset; };
  struct UnboundedFollowing {};
  std::variant<UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing> bound;
};

// ROWS BETWEEN 2 PRECEDING AND CURRENT ROW is rows = true, start = Preceding{2}, end = CurrentRow.
// Left untouched, both ends are UnboundedPreceding, so code that builds a frame has to set the end
// explicitly.
struct WindowFrame {
  bool rows = true;  // ROWS; false for RANGE
  WindowFrameBound start;
  WindowFrameBound end;
};

// `expr IS [NOT] NULL` over anything but a column is a call of one of these
// names; no SQL text can call them (a function name is a single word).
inline constexpr std::string_view kIsNullCall = "IS NULL";
inline constexpr std::string_view kIsNotNullCall = "IS NOT NULL";

using RowIdSet = ::Roaring64Map;
using ScoreMap = std::unordered_map<uint64_t, float>;

// One expression node, holding exactly one alternative. A child of the same type has to sit behind
// Ptr or in a vector, since a struct cannot contain itself by value. For example, a + 1 > 2 is a
// BinaryOp Gt whose left child is a BinaryOp Add over Column a and Literal 1.
struct SqlExpr {
  using Ptr = Box<SqlExpr>;

  struct Column { std::string name; };
  struct Literal { Value value; };
  struct BinaryOp { Ptr left; BinaryOperator op; Ptr right; };
  struct UnaryOp { UnaryOperator op; Ptr expr; };
  // Like, Regexp, In, Between and IsNull name the tested side as a column string, not as an
  // expression. A test over a computed value therefore needs another shape, as the IS NULL call
  // names above provide.
  struct Like { std::string column; std::string pattern; bool negated; };
  struct Regexp { std::string column; std::string pattern; bool negated; };
  struct In { std::string column; std::vector<Value> values; bool negated; };
  // `column IN (SELECT ...)`; over anything but a column, `column` is empty
  // and `left` holds the expression tested.
  struct InSubquery {
    std::string column;
    Box<SelectStatement> stmt;
    bool negated;
    std::optional<Ptr> left;
  };
  struct ExistsSubquery { Box<SelectStatement> stmt; };
  struct ScalarSubquery { Box<SelectStatement> stmt; };
  // Holds pairs of condition and result, in a vector whose order matters because SQL takes the
  // first condition that is true. There is no field for an operand after CASE. An unset else_expr
  // means no ELSE branch, which in SQL yields NULL.
  struct Case { std::vector<std::pair<SqlExpr, SqlExpr>> when_then; std::optional<Ptr> else_expr; };
  struct Between { std::string column; Ptr low; Ptr high; bool negated; };
  struct IsNull { std::string column; bool negated; };
  struct FtsMatch { std::string query; bool fuzzy; };
  // The set is shared by all copies of the node, hence the pointer to const: a change made through
  // one copy would show up in the others.
  struct FtsResolved { std::shared_ptr<const RowIdSet> doc_ids; };
  struct FtsScore { std::optional<std::string> query; };
  struct FtsScoreResolved { std::shared_ptr<const ScoreMap> scores; };
  struct Function { std::string name; std::vector<SqlExpr> args; };
  struct Variable { std::string name; };
  struct Cast { Ptr expr; DataType data_type; };
  struct Paren { Ptr expr; };
  struct ArrayIndex { Ptr array; Ptr index; };
  // Elements are plain doubles, so an array with a column or another expression inside cannot be
  // held in this node.
  struct ArrayLiteral { std::vector<double> values; };
  struct TopkDistance { std::string col; std::vector<double> query; uint64_t k; std::string metric; };
  struct ExplodeRename { Ptr inner; std::vector<std::string> names; };
  struct Window {
    std::string name;
    std::vector<SqlExpr> args;
    // Partition keys are names, while the sort keys below can also carry expressions through
    // OrderByClause.
    std::vector<std::string> partition_by;
    std::vector<OrderByClause> order_by;
    std::optional<WindowFrame> frame;
  };

  using Node = std::variant<Column, Literal, BinaryOp, UnaryOp, Like, Regexp, In, InSubquery,
                            ExistsSubquery, ScalarSubquery, Case, Between, IsNull, FtsMatch,
                            FtsResolved, FtsScore, FtsScoreResolved, Function, Variable, Cast,
                            Paren, ArrayIndex, ArrayLiteral, TopkDistance, ExplodeRename, Window>;
  // The index follows the list above: Column is 0, Literal 1, BinaryOp 2, up to Window at 25.
  // Inserting an alternative in the middle would shift the later numbers and change the meaning of
  // stored views, so a new one belongs at the end.
  Node node;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Node>
  SqlExpr(T&& n) : node(std::forward<T>(n)) {}
  // Declaring the destructor suppresses the implicit move operations. Without these defaults,
  // moving an expression would fall back to a deep copy of its whole subtree.
  SqlExpr(const SqlExpr&) = default;
  SqlExpr(SqlExpr&&) = default;
  SqlExpr& operator=(const SqlExpr&) = default;
  SqlExpr& operator=(SqlExpr&&) = default;
  // A long operator chain is a deep tree: it is taken apart iteratively.
  ~SqlExpr() {
    // The kinds tested are those whose children are plain Ptr fields and so form long chains; the
    // rest are destroyed member by member. A moved-from node keeps its kind while its Boxes are
    // null, so it also gets here, and a walk over its children has to test get() first.
    if (is<BinaryOp>() || is<UnaryOp>() || is<Paren>() || is<Cast>() || is<ArrayIndex>() || is<Between>() ||
        is<ExplodeRename>())
      take_apart();
  }

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  // Returns null for any other kind instead of throwing, so it can serve as test and access in
  // one. The pointer goes stale once node is assigned a new alternative.
  template <class T> const T* as() const { return std::get_if<T>(&node); }
  template <class T> T* as() { return std::get_if<T>(&node); }

 private:
  void take_apart();
};

// Stands after SqlExpr because std::optional<SqlExpr> stores its value in place and needs the
// complete type.
struct OrderByClause {
  std::string column;
  bool descending = false;
  // Three states: unset is distinct from false, so a missing NULLS FIRST or LAST can be told from
  // an explicit choice.
  std::optional<bool> nulls_first;
  std::optional<SqlExpr> expr;
};

// One entry of the select list. A single entry can stand for many output columns, as All and its
// variants do, so the size of the list is not the width of the result.
struct SelectColumn {
  struct All {};
  struct AllExclude { std::vector<std::string> columns; };
  struct AllReplace { std::vector<std::pair<SqlExpr, std::string>> replacements; };
  struct Columns { std::string pattern; };
  struct Column { std::string name; };
  struct ColumnAlias { std::string column; std::string alias; };
  struct Aggregate {
    AggregateFunction func;
    // The argument is a column name or absent, as in COUNT(*); an aggregate over a computed
    // expression has no field for it here.
    std::optional<std::string> column;
    bool distinct;
    std::optional<std::string> alias;
  };
  struct Expression { SqlExpr expr; std::optional<std::string> alias; };
  struct WindowFunction {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> partition_by;
    std::vector<OrderByClause> order_by;
    std::optional<std::string> alias;
    std::optional<SqlExpr> wrapper;
    std::optional<WindowFrame> frame;
  };

  using Item = std::variant<All, AllExclude, AllReplace, Columns, Column, ColumnAlias, Aggregate,
                            Expression, WindowFunction>;
  // Numbered like SqlExpr::Node: All is 0 and WindowFunction is 8.
  Item item;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Item>
  SelectColumn(T&& i) : item(std::forward<T>(i)) {}
  template <class T> const T* as() const { return std::get_if<T>(&item); }
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct FromItem {
  struct Table { std::string table; std::optional<std::string> alias; };
  // Holds a whole statement rather than a SelectStatement, so a set operation or a WITH query can
  // also serve as a source.
  struct Subquery { Box<SqlStatement> stmt; std::string alias; };
  struct TableFunction { std::string func; std::string file; TextPairs options; std::optional<std::string> alias; };
  struct TopkDistance {
    std::string col;
    std::vector<double> query;
    uint64_t k;
    std::string metric;
    std::optional<std::string> alias;
  };
  struct DirectFile { std::string file; std::optional<std::string> alias; };
  struct LateralExplode { SqlExpr expr; std::string table_alias; std::string column_alias; bool outer; };
  struct LateralPosExplode {
    SqlExpr expr;
    std::string table_alias;
    std::string position_alias;
    std::string column_alias;
    bool outer;
  };
  // The values form one flat list to be divided over the rows: with rows = 2 and four values, each
  // row takes two, as in Hive's stack(2, ...).
  struct LateralStack {
    uint64_t rows;
    std::vector<SqlExpr> values;
    std::string table_alias;
    std::vector<std::string> column_aliases;
  };

  using Source = std::variant<Table, Subquery, TableFunction, TopkDistance, DirectFile,
                              LateralExplode, LateralPosExplode, LateralStack>;
  Source source;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Source>
  FromItem(T&& s) : source(std::forward<T>(s)) {}
  template <class T> const T* as() const { return std::get_if<T>(&source); }
};

// Carries just the right-hand side; the left is the FROM source joined with the clauses before it,
// so the order of the list matters. The condition is not optional: whoever builds a Cross join
// must supply an expression too.
struct JoinClause {
  JoinType join_type;
  FromItem right;
  SqlExpr on;
};

// The parts of one SELECT. Optional members keep "not written" apart from a written value: from is
// unset for SELECT 1, and LIMIT 0 is a set limit of zero, not a missing one.
struct SelectStatement {
  bool distinct = false;
  // Separate from the plain distinct flag above; unset differs from a list that is present but
  // empty.
  std::optional<std::vector<std::string>> distinct_on;
  std::vector<SelectColumn> columns;
  std::optional<FromItem> from;
  std::vector<JoinClause> joins;
  std::optional<SqlExpr> where_clause;
  std::vector<std::string> group_by;
  std::vector<std::optional<SqlExpr>> group_by_exprs;
  std::optional<SqlExpr> having;
  std::vector<OrderByClause> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::pair<std::string, uint64_t>> window_row_number_limit;
};

// Serves UNION, INTERSECT and EXCEPT alike; set_op tells which. Ordering and limits stored here
// belong to the combined result, while those of a branch stay in the branch's own statement.
struct UnionStatement {
  Box<SqlStatement> left;
  Box<SqlStatement> right;
  bool all;
  SetOperation set_op;
  std::vector<OrderByClause> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

enum class DefaultFunctionKind : uint8_t { CurrentDate, CurrentTimestamp, UnixTimestamp };

struct ColumnConstraintKind {
  struct NotNull {};
  struct PrimaryKey {};
  struct Unique {};
  // A constant already computed while parsing. Functions such as CURRENT_DATE are kept as
  // DefaultFunction instead, which records the kind and no value.
  struct Default { Value value; };
  struct DefaultFunction { DefaultFunctionKind kind; };
  // The condition is kept as source text, not as a tree, so using it means parsing it again.
  struct Check { std::string text; };
  struct ForeignKey { std::string ref_table; std::string ref_column; };
  struct Autoincrement {};

  using Kind = std::variant<NotNull, PrimaryKey, Unique, Default, DefaultFunction, Check,
                            ForeignKey, Autoincrement>;
  Kind kind;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Kind>
  ColumnConstraintKind(T k) : kind(std::move(k)) {}
  template <class T> bool is() const { return std::holds_alternative<T>(kind); }
  template <class T> const T* as() const { return std::get_if<T>(&kind); }
};

// Constraints keep their written order and may repeat; the parser can also add a NotNull after a
// PrimaryKey.
struct ColumnDef {
  std::string name;
  DataType data_type;
  std::vector<ColumnConstraintKind> constraints;
};

struct AlterTableOp {
  // Name and type alone: constraints for an added column have no place in this node.
  struct AddColumn { std::string name; DataType data_type; };
  struct DropColumn { std::string name; };
  struct RenameColumn { std::string old_name; std::string new_name; };
  using Op = std::variant<AddColumn, DropColumn, RenameColumn>;
  Op op;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Op>
  AlterTableOp(T o) : op(std::move(o)) {}
};

// One cell of a VALUES row. The word DEFAULT stays a marker, because the tree does not know the
// column's default and a constant could not be told from a written one.
struct InsertValue {
  struct Default {};
  std::variant<Value, Default> cell;

  InsertValue(Value v) : cell(std::move(v)) {}
  InsertValue(Default d) : cell(d) {}
  // Relies on Default being the second alternative of cell; swapping the two would invert the
  // answer.
  bool is_default() const { return cell.index() == 1; }
};

using InsertRow = std::vector<InsertValue>;
using Assignments = std::vector<std::pair<std::string, SqlExpr>>;

struct SqlStatement {
  using Ptr = Box<SqlStatement>;

  // The body is a SelectStatement by value, so a set operation or WITH query cannot be a view
  // body. CreateTableAs and InsertSelect hold a Ptr to any statement instead.
  struct CreateView { std::string name; SelectStatement stmt; };
  struct DropView { std::string name; };
  struct CreateTable { std::string table; std::vector<ColumnDef> columns; bool if_not_exists; bool temp; };
  struct DropTable { std::string table; bool if_exists; };
  struct AlterTable { std::string table; AlterTableOp operation; };
  struct TruncateTable { std::string table; };
  struct CreateIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    bool unique;
    std::optional<std::string> index_type;
    bool if_not_exists;
  };
  struct DropIndex { std::string name; std::string table; bool if_exists; };
  struct Insert {
    std::string table;
    // Unset when no column list was written, which is distinct from an empty list.
    std::optional<std::vector<std::string>> columns;
    std::vector<InsertRow> values;
  };
  struct InsertOnConflict {
    std::string table;
    std::optional<std::vector<std::string>> columns;
    std::vector<InsertRow> values;
    std::vector<std::string> conflict_columns;
    std::optional<Assignments> do_update;
  };
  struct InsertSelect { std::string table; std::optional<std::vector<std::string>> columns; Ptr query; };
  struct InsertOverwrite { std::string table; std::vector<std::pair<std::string, Value>> partition; Ptr query; };
  struct HiveMultiInsert { std::vector<SqlStatement> inserts; };
  struct CreateTableAs { std::string table; Ptr query; bool if_not_exists; bool temp; };
  struct Explain { Ptr stmt; bool analyze; };
  struct Delete { std::string table; std::optional<SqlExpr> where_clause; };
  struct Update { std::string table; Assignments assignments; std::optional<SqlExpr> where_clause; };
  // Holds a single named query, so a WITH list of several nests: for WITH a ..., b ... the node
  // for a has the node for b as main, and the final query is innermost.
  struct Cte {
    std::string name;
    std::vector<std::string> column_aliases;
    Ptr body;
    Ptr main;
    bool recursive;
  };
  struct BeginTransaction { bool read_only; };
  struct Commit {};
  struct Rollback {};
  struct Savepoint { std::string name; };
  struct ReleaseSavepoint { std::string name; };
  struct RollbackToSavepoint { std::string name; };
  struct AnalyzeTable { std::string table; };
  struct CopyToParquet { std::string table; std::string file_path; };
  struct CopyExport { std::string table; std::string file_path; std::string format; TextPairs options; };
  struct CopyFromParquet { std::string table; std::string file_path; };
  struct CopyImport { std::string table; std::string file_path; std::string format; TextPairs options; };
  struct SetVariable { std::string name; Value value; };
  struct ResetVariable { std::string name; };
  struct Reindex { std::string table; };
  struct Pragma { std::string name; std::optional<std::string> arg; };
  struct CreateFtsIndex {
    std::string table;
    std::optional<std::vector<std::string>> fields;
    bool lazy_load;
    uint64_t cache_size;
  };
  struct DropFtsIndex { std::string table; };
  struct AlterFtsIndexDisable { std::string table; };
  struct AlterFtsIndexEnable { std::string table; };
  struct ShowTables {};
  struct ShowDatabases {};
  struct ShowColumns { std::string table; };
  struct Describe { std::string table; };
  struct ShowFtsIndexes {};

  using Kind = std::variant<
      SelectStatement, UnionStatement, CreateView, DropView, CreateTable, DropTable, AlterTable,
      TruncateTable, CreateIndex, DropIndex, Insert, InsertOnConflict, InsertSelect,
      InsertOverwrite, HiveMultiInsert, CreateTableAs, Explain, Delete, Update, Cte,
      BeginTransaction, Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackToSavepoint,
      AnalyzeTable, CopyToParquet, CopyExport, CopyFromParquet, CopyImport, SetVariable,
      ResetVariable, Reindex, Pragma, CreateFtsIndex, DropFtsIndex, AlterFtsIndexDisable,
      AlterFtsIndexEnable, ShowTables, ShowDatabases, ShowColumns, Describe, ShowFtsIndexes>;
  // SelectStatement is 0, UnionStatement 1, CreateView 2 and so on. Dispatch uses these numbers,
  // so the order above must change together with the code that reads them.
  Kind kind;

  template <class T>
    requires is_alternative_v<std::decay_t<T>, Kind>
  SqlStatement(T&& k) : kind(std::forward<T>(k)) {}
  // Spelled out for the same reason as in SqlExpr: the declared destructor would otherwise turn
  // moves into deep copies.
  SqlStatement(const SqlStatement&) = default;
  SqlStatement(SqlStatement&&) = default;
  SqlStatement& operator=(const SqlStatement&) = default;
  SqlStatement& operator=(SqlStatement&&) = default;
  // Long set-operation and WITH chains are deep trees: taken apart iteratively.
  ~SqlStatement();

  template <class T> bool is() const { return std::holds_alternative<T>(kind); }
  template <class T> const T* as() const { return std::get_if<T>(&kind); }
  template <class T> T* as() { return std::get_if<T>(&kind); }
};

// One-line debug texts ("Name { field: value, ... }", Column("a"), ...).
std::string debug_text(const SqlStatement& v);
// A SelectStatement also converts implicitly to SqlStatement, but this exact overload wins, which
// spares building a temporary statement.
std::string debug_text(const SelectStatement& v);
std::string debug_text(const UnionStatement& v);
std::string debug_text(const SqlExpr& v);
std::string debug_text(const SelectColumn& v);
std::string debug_text(const FromItem& v);
std::string debug_text(const JoinClause& v);
std::string debug_text(const OrderByClause& v);
std::string debug_text(const WindowFrame& v);
std::string debug_text(const ColumnDef& v);
std::string debug_text(const ColumnConstraintKind& v);
std::string debug_text(const AlterTableOp& v);
std::string debug_text(const InsertValue& v);

// The expression inside any parentheses around it.
const SqlExpr& without_parens(const SqlExpr& e);
// Returns a reference into the given tree, so the caller can rewrite the inner expression in place
// while the parentheses stay. It lives no longer than that tree.
SqlExpr& without_parens(SqlExpr& e);

// The operands of a chain of one binary operator (the conjuncts of an AND
// chain, the branches of an OR), parentheses and nested links of the chain
// opened, in the order written; one operand for any other expression.
std::vector<const SqlExpr*> chain_operands(const SqlExpr& e, BinaryOperator op);

}  // namespace zarn::sql
