// The JSON form of statements: queries and set operations, views, DDL,
// DML, COPY, transactions and session statements.
#include "query/sql_json/tree_json.h"

namespace zarn::sql::json {

namespace {

using S = SqlStatement;

// A name's position here is the index of its alternative in SqlStatement::Kind. It picks the name
// when writing and the kind when reading. TruncateTable, for one, is 7, and is_unit_kind,
// read_fields and deserialize_sql_statement_json compare against such numbers directly. A new kind
// belongs at the end of both the variant and this list; put in the middle, it would shift every
// later number.
const std::initializer_list<std::string_view> kStatementNames = {
    "Select", "Union", "CreateView", "DropView", "CreateTable", "DropTable", "AlterTable", "TruncateTable",
    "CreateIndex", "DropIndex", "Insert", "InsertOnConflict", "InsertSelect", "InsertOverwrite", "HiveMultiInsert",
    "CreateTableAs", "Explain", "Delete", "Update", "Cte", "BeginTransaction", "Commit", "Rollback", "Savepoint",
    "ReleaseSavepoint", "RollbackToSavepoint", "AnalyzeTable", "CopyToParquet", "CopyExport", "CopyFromParquet",
    "CopyImport", "SetVariable", "ResetVariable", "Reindex", "Pragma", "CreateFtsIndex", "DropFtsIndex",
    "AlterFtsIndexDisable", "AlterFtsIndexEnable", "ShowTables", "ShowDatabases", "ShowColumns", "Describe",
    "ShowFtsIndexes"};
// Positions are cast to and from SetOperation, so the enumerators' values must run in this order
// from zero.
const std::initializer_list<std::string_view> kSetOpNames = {"Union", "Intersect", "Except"};
// Follows the order of the alternatives in the constraint variant. read_constraint relies on
// positions 3 to 6, Default to ForeignKey, being the ones that carry content.
const std::initializer_list<std::string_view> kConstraintNames = {
    "NotNull", "PrimaryKey", "Unique", "Default", "DefaultFunction", "Check", "ForeignKey", "Autoincrement"};
// Cast to and from DefaultFunctionKind by position, so this order is tied to the enumerators as
// well.
const std::initializer_list<std::string_view> kDefaultFunctionNames = {"CurrentDate", "CurrentTimestamp",
                                                                           "UnixTimestamp"};
// read_alter_op tells these apart by position: 0 adds, 1 drops, and what remains renames a column.
const std::initializer_list<std::string_view> kAlterNames = {"AddColumn", "DropColumn", "RenameColumn"};

// There is no bounds check, so i has to be below names.size(). The view returned points at the
// literals of the lists above and stays valid for the life of the program.
std::string_view nth(std::initializer_list<std::string_view> names, size_t i) { return *(names.begin() + i); }

// Kinds without content.
bool is_unit_kind(size_t k) { return k == 21 || k == 22 || k == 39 || k == 40 || k == 43; }

// ---- writing ----

void write_column_def(const ColumnDef& c, JsonWriter& w) {
  // A column with NotNull and a check on a>0 gets "constraints":["NotNull",{"Check":"a>0"}]. arr
  // is the same writer that o uses, so the list has to be finished before o.close().
  ObjectWriter o(w);
  o.string("name", c.name);
  serialize_data_type_json(c.data_type, o.key("data_type"));
  JsonWriter& arr = o.key("constraints");
  arr.list(c.constraints, [&](const auto& item) {
    const auto& k = item.kind;
    // The variant's index picks the name, and the get_if chain then decides only the shape:
    // alternatives with content open a one-key object, the rest reach the last branch and are
    // written as a bare name.
    std::string_view name = nth(kConstraintNames, k.index());
    if (auto* d = std::get_if<ColumnConstraintKind::Default>(&k)) {
      // open_variant stops after the colon and leaves its object open, so each of these branches
      // ends it with its own '}' once the value is out.
      arr.open_variant(name);
      serialize_value_json(d->value, arr);
      arr.ch('}');
    } else if (auto* f = std::get_if<ColumnConstraintKind::DefaultFunction>(&k)) {
      arr.open_variant(name);
      arr.string(nth(kDefaultFunctionNames, static_cast<size_t>(f->kind)));
      arr.ch('}');
    } else if (auto* c2 = std::get_if<ColumnConstraintKind::Check>(&k)) {
      arr.open_variant(name);
      arr.string(c2->text);
      arr.ch('}');
    } else if (auto* fk = std::get_if<ColumnConstraintKind::ForeignKey>(&k)) {
      arr.open_variant(name);
      // Two objects are open at once, giving {"ForeignKey":{"ref_table":"t","ref_column":"id"}}.
      // The inner one, held by fo, must be closed first.
      ObjectWriter fo(arr);
      fo.string("ref_table", fk->ref_table);
      fo.string("ref_column", fk->ref_column);
      fo.close();
      arr.ch('}');
    } else {
      arr.string(name);
    }
  });
  o.close();
}

// Gives an array of row arrays. A cell is either the bare name "Default" or an object with the key
// "Value", so a default cell cannot be confused with any stored value. read_rows takes back the
// same two shapes.
void write_rows(const std::vector<InsertRow>& rows, JsonWriter& w) {
  w.list(rows, [&](const auto& item) {
    w.list(item, [&](const InsertValue& cell) {
      if (cell.is_default()) {
        w.string("Default");
      } else {
        w.open_variant("Value");
        serialize_value_json(std::get<Value>(cell.cell), w);
        w.ch('}');
      }
    });
  });
}

// Each assignment becomes a two-element array of column name and expression. Using arrays rather
// than one object keyed by column keeps the order and lets a column occur twice.
void write_assignments(const Assignments& a, JsonWriter& w) {
  w.list(a, [&](const auto& item) {
    w.ch('[');
    w.string(item.first);
    w.ch(',');
    serialize_sql_expr_json(item.second, w);
    w.ch(']');
  });
}

// Picks the branch for the held alternative at compile time and writes its fields into an object
// that the caller has opened and will close. Select, Union and the kinds without content have no
// branch, because serialize_sql_statement_json deals with them first. A new kind without a branch
// would still compile and give an empty object. The keys must equal the names in read_fields,
// since the reader skips keys it does not know.
void write_fields(const S::Kind& kind, ObjectWriter& o) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::CreateView>) {
          o.string("name", v.name);
          serialize_select_statement_json(v.stmt, o.key("stmt"));
        } else if constexpr (std::is_same_v<T, S::DropView>) {
          o.string("name", v.name);
        } else if constexpr (std::is_same_v<T, S::CreateTable>) {
          o.string("table", v.table);
          JsonWriter& arr = o.key("columns");
          arr.list(v.columns, [&](const auto& item) {
            write_column_def(item, arr);
          });
          o.boolean("if_not_exists", v.if_not_exists);
          o.boolean("temp", v.temp);
        } else if constexpr (std::is_same_v<T, S::DropTable>) {
          o.string("table", v.table);
          o.boolean("if_exists", v.if_exists);
        } else if constexpr (std::is_same_v<T, S::AlterTable>) {
          o.string("table", v.table);
          JsonWriter& op = o.key("operation");
          // Nests as "operation":{"DropColumn":{"name":"c"}}: f.close() ends the fields and the
          // '}' after it ends the variant.
          op.open_variant(nth(kAlterNames, v.operation.op.index()));
          ObjectWriter f(op);
          if (auto* add = std::get_if<AlterTableOp::AddColumn>(&v.operation.op)) {
            f.string("name", add->name);
            serialize_data_type_json(add->data_type, f.key("data_type"));
          } else if (auto* drop = std::get_if<AlterTableOp::DropColumn>(&v.operation.op)) {
            f.string("name", drop->name);
          } else if (auto* ren = std::get_if<AlterTableOp::RenameColumn>(&v.operation.op)) {
            f.string("old_name", ren->old_name);
            f.string("new_name", ren->new_name);
          }
          f.close();
          op.ch('}');
        } else if constexpr (std::is_same_v<T, S::CreateIndex>) {
          o.string("name", v.name);
          o.string("table", v.table);
          o.string_list("columns", v.columns);
          o.boolean("unique", v.unique);
          o.optional_string("index_type", v.index_type);
          o.boolean("if_not_exists", v.if_not_exists);
        } else if constexpr (std::is_same_v<T, S::DropIndex>) {
          o.string("name", v.name);
          o.string("table", v.table);
          o.boolean("if_exists", v.if_exists);
        } else if constexpr (std::is_same_v<T, S::Insert> || std::is_same_v<T, S::InsertOnConflict>) {
          // Both kinds begin with the same three fields. The inner constexpr test keeps the
          // conflict fields from being compiled for plain Insert, whose type need not have them.
          o.string("table", v.table);
          o.optional_string_list("columns", v.columns);
          write_rows(v.values, o.key("values"));
          if constexpr (std::is_same_v<T, S::InsertOnConflict>) {
            o.string_list("conflict_columns", v.conflict_columns);
            // A missing update is written as null and an empty assignment list as [], a difference
            // that read_fields preserves.
            if (v.do_update) write_assignments(*v.do_update, o.key("do_update"));
            else o.key("do_update").null();
          }
        } else if constexpr (std::is_same_v<T, S::InsertSelect>) {
          o.string("table", v.table);
          o.optional_string_list("columns", v.columns);
          // The inner query is a whole statement with its own variant name, written by recursion.
          // The pointer is followed without a test, so it must hold a statement.
          serialize_sql_statement_json(*v.query, o.key("query"));
        } else if constexpr (std::is_same_v<T, S::InsertOverwrite>) {
          o.string("table", v.table);
          JsonWriter& arr = o.key("partition");
          arr.list(v.partition, [&](const auto& item) {
            arr.ch('[');
            arr.string(item.first);
            arr.ch(',');
            serialize_value_json(item.second, arr);
            arr.ch(']');
          });
          serialize_sql_statement_json(*v.query, o.key("query"));
        } else if constexpr (std::is_same_v<T, S::HiveMultiInsert>) {
          JsonWriter& arr = o.key("inserts");
          // The elements are complete statements, each with its own variant name, and not just the
          // fields of an insert.
          arr.list(v.inserts, [&](const auto& item) {
            serialize_sql_statement_json(item, arr);
          });
        } else if constexpr (std::is_same_v<T, S::CreateTableAs>) {
          o.string("table", v.table);
          serialize_sql_statement_json(*v.query, o.key("query"));
          o.boolean("if_not_exists", v.if_not_exists);
          o.boolean("temp", v.temp);
        } else if constexpr (std::is_same_v<T, S::Explain>) {
          serialize_sql_statement_json(*v.stmt, o.key("stmt"));
          o.boolean("analyze", v.analyze);
        } else if constexpr (std::is_same_v<T, S::Delete>) {
          o.string("table", v.table);
          serialize_optional_expr_json(v.where_clause, o.key("where_clause"));
        } else if constexpr (std::is_same_v<T, S::Update>) {
          o.string("table", v.table);
          write_assignments(v.assignments, o.key("assignments"));
          serialize_optional_expr_json(v.where_clause, o.key("where_clause"));
        } else if constexpr (std::is_same_v<T, S::Cte>) {
          o.string("name", v.name);
          o.string_list("column_aliases", v.column_aliases);
          serialize_sql_statement_json(*v.body, o.key("body"));
          serialize_sql_statement_json(*v.main, o.key("main"));
          o.boolean("recursive", v.recursive);
        } else if constexpr (std::is_same_v<T, S::BeginTransaction>) {
          o.boolean("read_only", v.read_only);
        } else if constexpr (std::is_same_v<T, S::Savepoint> || std::is_same_v<T, S::ReleaseSavepoint> ||
                             std::is_same_v<T, S::RollbackToSavepoint> || std::is_same_v<T, S::ResetVariable>) {
          o.string("name", v.name);
        } else if constexpr (std::is_same_v<T, S::CopyToParquet> || std::is_same_v<T, S::CopyFromParquet>) {
          o.string("table", v.table);
          o.string("file_path", v.file_path);
        } else if constexpr (std::is_same_v<T, S::CopyExport> || std::is_same_v<T, S::CopyImport>) {
          o.string("table", v.table);
          o.string("file_path", v.file_path);
          o.string("format", v.format);
          serialize_option_list_json(v.options, o.key("options"));
        } else if constexpr (std::is_same_v<T, S::SetVariable>) {
          o.string("name", v.name);
          serialize_value_json(v.value, o.key("value"));
        } else if constexpr (std::is_same_v<T, S::Pragma>) {
          o.string("name", v.name);
          o.optional_string("arg", v.arg);
        } else if constexpr (std::is_same_v<T, S::CreateFtsIndex>) {
          o.string("table", v.table);
          o.optional_string_list("fields", v.fields);
          o.boolean("lazy_load", v.lazy_load);
          o.u64("cache_size", v.cache_size);
        } else if constexpr (std::is_same_v<T, S::TruncateTable> || std::is_same_v<T, S::AnalyzeTable> ||
                             std::is_same_v<T, S::Reindex> || std::is_same_v<T, S::DropFtsIndex> ||
                             std::is_same_v<T, S::AlterFtsIndexDisable> ||
                             std::is_same_v<T, S::AlterFtsIndexEnable> || std::is_same_v<T, S::ShowColumns> ||
                             std::is_same_v<T, S::Describe>) {
          // For these kinds the table name is the whole content; read_fields gathers them in its
          // default case.
          o.string("table", v.table);
        }
      },
      kind);
}

// ---- reading ----

Result<S::Ptr> read_nested(JsonReader& r) {
  // Reads a complete statement and moves it into the pointer type used for child statements, which
  // closes the recursion with deserialize_sql_statement_json. Its callers run inside read_record,
  // which holds one level of the nesting allowance while a field is read. Statements nested too
  // deeply thus end in a refusal and do not use up the stack.
  ZARN_ASSIGN_OR_RETURN(SqlStatement s, deserialize_sql_statement_json(r));
  return S::Ptr::make(std::move(s));
}

// The head gives the name, its position selects the constraint, the shape is checked against the
// kind, and only then is the content read. This order is needed because after the head of
// {"Check":"a>0"} the reader stands directly before the string.
Result<ColumnConstraintKind> read_constraint(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t k, variant_index(r, head.name, kConstraintNames));
  using C = ColumnConstraintKind;
  // Positions 3 to 6 are Default, DefaultFunction, Check and ForeignKey. A bare "Check" is refused
  // for lack of its text, while a constraint without content may come as "Unique" or as
  // {"Unique":null}.
  const bool content = k >= 3 && k <= 6;
  if (!head.payload) {
    if (content) return r.error(format("invalid type: unit variant, expected variant `{}` with its content", head.name));
  } else if (!content) {
    ZARN_TRY(r.null_literal());
  }
  // Each case fills this or returns an error, so the dereference at the end is valid. Names
  // outside the list were already refused by variant_index.
  std::optional<C> out;
  switch (k) {
    case 0: out.emplace(C::NotNull{}); break;
    case 1: out.emplace(C::PrimaryKey{}); break;
    case 2: out.emplace(C::Unique{}); break;
    case 3: {
      ZARN_ASSIGN_OR_RETURN(Value v, deserialize_value_json(r));
      out.emplace(C::Default{std::move(v)});
      break;
    }
    case 4: {
      // The content is itself an enumeration, so {"DefaultFunction":"CurrentDate"} and
      // {"DefaultFunction":{"CurrentDate":null}} both give position 0.
      ZARN_ASSIGN_OR_RETURN(size_t f, read_unit_variant(r, kDefaultFunctionNames));
      out.emplace(C::DefaultFunction{static_cast<DefaultFunctionKind>(f)});
      break;
    }
    case 5: {
      ZARN_ASSIGN_OR_RETURN(std::string text, r.string());
      out.emplace(C::Check{std::move(text)});
      break;
    }
    case 6: {
      C::ForeignKey fk;
      ZARN_TRY(read_record(r, {"ref_table", "ref_column"}, 0,
                           [&](size_t i) { return r.read_string(i == 0 ? fk.ref_table : fk.ref_column); }));
      out.emplace(std::move(fk));
      break;
    }
    default: out.emplace(C::Autoincrement{}); break;
  }
  // A bare name opened no object, so only the payload form has an end to read. If this were left
  // out, the surrounding array would meet a '}' where it expects a comma or ']'.
  if (head.payload) ZARN_TRY(close_variant(r));
  return std::move(*out);
}

// All three fields are required, so a column without constraints still needs "constraints":[]. The
// order of the names also fixes the array form: name, type, constraints.
Result<ColumnDef> read_column_def(JsonReader& r) {
  ColumnDef c{};
  ZARN_TRY(read_record(r, {"name", "data_type", "constraints"}, 0, [&](size_t i) -> Status {
    if (i == 0) return r.read_string(c.name);
    // On an error the macro returns from the lambda; on success control goes on to the ok_status()
    // at its end. The constraint branch returns the status of its own array.
    if (i == 1) ZARN_READ_INTO(c.data_type, deserialize_data_type_json(r));
    else
      return read_array(r, [&]() -> Status {
        ZARN_ASSIGN_OR_RETURN(ColumnConstraintKind k, read_constraint(r));
        c.constraints.push_back(std::move(k));
        return ok_status();
      });
    return ok_status();
  }));
  return c;
}

// Every alteration has fields, so a bare name is refused whichever it is, and there is no null
// form to handle. The fields are read into a local of the chosen type, which is moved into out
// only after its record is complete.
Result<AlterTableOp> read_alter_op(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t k, variant_index(r, head.name, kAlterNames));
  if (!head.payload) return r.error(format("invalid type: unit variant, expected variant `{}` with its fields", head.name));
  std::optional<AlterTableOp> out;
  if (k == 0) {
    AlterTableOp::AddColumn a{};
    ZARN_TRY(read_record(r, {"name", "data_type"}, 0, [&](size_t i) -> Status {
      if (i == 0) return r.read_string(a.name);
      ZARN_READ_INTO(a.data_type, deserialize_data_type_json(r));
      return ok_status();
    }));
    out.emplace(std::move(a));
  } else if (k == 1) {
    AlterTableOp::DropColumn d;
    // Even a single field goes through read_record, so {"DropColumn":{"name":"c"}} and
    // {"DropColumn":["c"]} are read alike.
    ZARN_TRY(read_record(r, {"name"}, 0, [&](size_t) { return r.read_string(d.name); }));
    out.emplace(std::move(d));
  } else {
    AlterTableOp::RenameColumn n;
    ZARN_TRY(read_record(r, {"old_name", "new_name"}, 0,
                         [&](size_t i) { return r.read_string(i == 0 ? n.old_name : n.new_name); }));
    out.emplace(std::move(n));
  }
  ZARN_TRY(close_variant(r));
  return std::move(*out);
}

// The outer array gives the rows and the inner one the cells of a row. Rows may be empty or differ
// in length: [[],["Default"]] gives one row of no cells and one of a single cell. Nothing here
// compares them with a column list.
Result<std::vector<InsertRow>> read_rows(JsonReader& r) {
  std::vector<InsertRow> rows;
  ZARN_TRY(read_array(r, [&]() -> Status {
    InsertRow row;
    ZARN_TRY(read_array(r, [&]() -> Status {
      ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
      ZARN_ASSIGN_OR_RETURN(size_t k, variant_index(r, head.name, {"Value", "Default"}));
      // Position 0 is Value and 1 is Default in the list just passed. Value must have a payload,
      // while Default is taken bare or as {"Default":null}.
      if (k == 0) {
        if (!head.payload) return r.error("invalid type: unit variant, expected variant `Value` with its value");
        ZARN_ASSIGN_OR_RETURN(Value v, deserialize_value_json(r));
        row.emplace_back(std::move(v));
      } else {
        if (head.payload) ZARN_TRY(r.null_literal());
        row.emplace_back(InsertValue::Default{});
      }
      if (head.payload) ZARN_TRY(close_variant(r));
      return ok_status();
    }));
    rows.push_back(std::move(row));
    return ok_status();
  }));
  return rows;
}

// Reads back what write_assignments produces. Order and repeated columns are kept, as nothing here
// compares the names.
Result<Assignments> read_assignments(JsonReader& r) {
  Assignments out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    std::string column;
    // The optional lets the expression start out unset, with no placeholder to construct.
    // read_pair succeeds only after its second callback has, so *e is set by the time it is used.
    std::optional<SqlExpr> e;
    ZARN_TRY(read_pair(
        r, [&]() { return r.read_string(column); },
        [&]() -> Status {
          ZARN_READ_INTO(e, deserialize_sql_expr_json(r));
          return ok_status();
        }));
    out.emplace_back(std::move(column), std::move(*e));
    return ok_status();
  }));
  return out;
}

// The content of the named-fields kind `k`.
Result<SqlStatement> read_fields(JsonReader& r, size_t k) {
  // The cases are positions in kStatementNames; Select, Union and the kinds without content are
  // handled by the caller and must not arrive here. Each case reads one record into locals and
  // builds the statement after that succeeds, so a refusal yields no partial statement. opt() bits
  // relax the object form only: for Delete, an array ["t"] is refused because both elements are
  // needed there.
  switch (k) {
    case 2: {
      S::CreateView v;
      ZARN_TRY(read_record(r, {"name", "stmt"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(v.name);
        ZARN_READ_INTO(v.stmt, deserialize_select_statement_json(r));
        return ok_status();
      }));
      return SqlStatement(std::move(v));
    }
    // Five kinds have name as their single field, so one read serves them all and k picks the type
    // afterwards.
    case 3:
    case 23:
    case 24:
    case 25:
    case 32: {
      std::string name;
      ZARN_TRY(read_record(r, {"name"}, 0, [&](size_t) { return r.read_string(name); }));
      if (k == 3) return SqlStatement(S::DropView{std::move(name)});
      if (k == 23) return SqlStatement(S::Savepoint{std::move(name)});
      if (k == 24) return SqlStatement(S::ReleaseSavepoint{std::move(name)});
      if (k == 25) return SqlStatement(S::RollbackToSavepoint{std::move(name)});
      return SqlStatement(S::ResetVariable{std::move(name)});
    }
    case 4: {
      S::CreateTable t{};
      ZARN_TRY(read_record(r, {"table", "columns", "if_not_exists", "temp"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(t.table);
        // An empty columns array is accepted and gives a definition without columns, but the key
        // itself must be present.
        if (i == 1)
          return read_array(r, [&]() -> Status {
            ZARN_ASSIGN_OR_RETURN(ColumnDef c, read_column_def(r));
            t.columns.push_back(std::move(c));
            return ok_status();
          });
        // The macro puts its target in parentheses, so a conditional that selects one of two
        // members can be assigned to. Index 2 is if_not_exists and index 3 is temp.
        ZARN_READ_INTO(i == 2 ? t.if_not_exists : t.temp, r.boolean());
        return ok_status();
      }));
      return SqlStatement(std::move(t));
    }
    case 5: {
      S::DropTable t{};
      ZARN_TRY(read_record(r, {"table", "if_exists"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(t.table);
        ZARN_READ_INTO(t.if_exists, r.boolean());
        return ok_status();
      }));
      return SqlStatement(std::move(t));
    }
    case 6: {
      std::string table;
      // The operation is a required field, so once read_record has succeeded *op is known to be
      // set.
      std::optional<AlterTableOp> op;
      ZARN_TRY(read_record(r, {"table", "operation"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(table);
        ZARN_READ_INTO(op, read_alter_op(r));
        return ok_status();
      }));
      return SqlStatement(S::AlterTable{std::move(table), std::move(*op)});
    }
    case 8: {
      S::CreateIndex c{};
      // Bit 4 is index_type, the one field an object may leave out; it then keeps the empty state
      // it got from c{}.
      ZARN_TRY(read_record(r, {"name", "table", "columns", "unique", "index_type", "if_not_exists"}, opt(4),
                           [&](size_t i) -> Status {
                             switch (i) {
                               case 0: return r.read_string(c.name);
                               case 1: return r.read_string(c.table);
                               case 2: ZARN_READ_INTO(c.columns, read_string_list(r)); break;
                               case 3: ZARN_READ_INTO(c.unique, r.boolean()); break;
                               case 4: ZARN_READ_INTO(c.index_type, read_optional_string(r)); break;
                               default: ZARN_READ_INTO(c.if_not_exists, r.boolean()); break;
                             }
                             return ok_status();
                           }));
      return SqlStatement(std::move(c));
    }
    case 9: {
      S::DropIndex d{};
      ZARN_TRY(read_record(r, {"name", "table", "if_exists"}, 0, [&](size_t i) -> Status {
        // Indexes 0 and 1 are the two strings, leaving index 2 for the flag.
        if (i < 2) return r.read_string(i == 0 ? d.name : d.table);
        ZARN_READ_INTO(d.if_exists, r.boolean());
        return ok_status();
      }));
      return SqlStatement(std::move(d));
    }
    case 10:
    case 11: {
      // One holder serves both kinds, because InsertOnConflict has every field of Insert. For 10
      // only table, columns and values are read and then moved into an Insert. A do_update key
      // inside an Insert is skipped as unknown, not stored.
      S::InsertOnConflict ins{};
      if (k == 10) {
        ZARN_TRY(read_record(r, {"table", "columns", "values"}, opt(1), [&](size_t i) -> Status {
          if (i == 0) return r.read_string(ins.table);
          if (i == 1) ZARN_READ_INTO(ins.columns, read_optional_string_list(r));
          else ZARN_READ_INTO(ins.values, read_rows(r));
          return ok_status();
        }));
        return SqlStatement(S::Insert{std::move(ins.table), std::move(ins.columns), std::move(ins.values)});
      }
      ZARN_TRY(read_record(r, {"table", "columns", "values", "conflict_columns", "do_update"}, opt(1) | opt(4),
                           [&](size_t i) -> Status {
                             switch (i) {
                               case 0: return r.read_string(ins.table);
                               case 1: ZARN_READ_INTO(ins.columns, read_optional_string_list(r)); break;
                               case 2: ZARN_READ_INTO(ins.values, read_rows(r)); break;
                               case 3: ZARN_READ_INTO(ins.conflict_columns, read_string_list(r)); break;
                               default: {
                                 // A null is consumed and leaves do_update empty, the same result
                                 // as a missing key. An array sets it, even when it is [].
                                 ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
                                 if (!is_null) ZARN_READ_INTO(ins.do_update, read_assignments(r));
                               }
                             }
                             return ok_status();
                           }));
      return SqlStatement(std::move(ins));
    }
    case 12: {
      std::string table;
      std::optional<std::vector<std::string>> columns;
      // Unset until the query has been read. Because query is a required field, *query is valid
      // after read_record succeeds; the later cases that hold nested statements depend on the same
      // rule.
      std::optional<S::Ptr> query;
      ZARN_TRY(read_record(r, {"table", "columns", "query"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(table);
        if (i == 1) ZARN_READ_INTO(columns, read_optional_string_list(r));
        else ZARN_READ_INTO(query, read_nested(r));
        return ok_status();
      }));
      return SqlStatement(S::InsertSelect{std::move(table), std::move(columns), std::move(*query)});
    }
    case 13: {
      std::string table;
      std::vector<std::pair<std::string, Value>> partition;
      std::optional<S::Ptr> query;
      ZARN_TRY(read_record(r, {"table", "partition", "query"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(table);
        // The nested query is index 2; what is left after these two tests is index 1, the
        // partition list.
        if (i == 2) {
          ZARN_READ_INTO(query, read_nested(r));
          return ok_status();
        }
        return read_array(r, [&]() -> Status {
          // The locals are new for each element, since both are moved from when the pair is added.
          // Pairs keep their order, and a repeated column is not refused.
          std::string column;
          Value value;
          ZARN_TRY(read_pair(
              r, [&]() { return r.read_string(column); },
              [&]() -> Status {
                ZARN_READ_INTO(value, deserialize_value_json(r));
                return ok_status();
              }));
          partition.emplace_back(std::move(column), std::move(value));
          return ok_status();
        });
      }));
      return SqlStatement(S::InsertOverwrite{std::move(table), std::move(partition), std::move(*query)});
    }
    case 14: {
      S::HiveMultiInsert h;
      ZARN_TRY(read_record(r, {"inserts"}, 0, [&](size_t) {
        // The elements are read as statements of any kind; nothing here limits them to inserts.
        return read_array(r, [&]() -> Status {
          ZARN_ASSIGN_OR_RETURN(SqlStatement s, deserialize_sql_statement_json(r));
          h.inserts.push_back(std::move(s));
          return ok_status();
        });
      }));
      return SqlStatement(std::move(h));
    }
    case 15: {
      std::string table;
      std::optional<S::Ptr> query;
      // Both flags are required fields, so these starting values never reach a finished statement.
      bool if_not_exists = false, temp = false;
      ZARN_TRY(read_record(r, {"table", "query", "if_not_exists", "temp"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(table);
        if (i == 1) ZARN_READ_INTO(query, read_nested(r));
        else ZARN_READ_INTO(i == 2 ? if_not_exists : temp, r.boolean());
        return ok_status();
      }));
      return SqlStatement(S::CreateTableAs{std::move(table), std::move(*query), if_not_exists, temp});
    }
    case 16: {
      std::optional<S::Ptr> stmt;
      bool analyze = false;
      // The statement under stmt may be of any kind, another Explain included; each level passes
      // through read_nested again.
      ZARN_TRY(read_record(r, {"stmt", "analyze"}, 0, [&](size_t i) -> Status {
        if (i == 0) ZARN_READ_INTO(stmt, read_nested(r));
        else ZARN_READ_INTO(analyze, r.boolean());
        return ok_status();
      }));
      return SqlStatement(S::Explain{std::move(*stmt), analyze});
    }
    case 17: {
      S::Delete d;
      // {"Delete":{"table":"t"}} is accepted and leaves the condition as d was constructed. The
      // writer still emits the where_clause key each time.
      ZARN_TRY(read_record(r, {"table", "where_clause"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(d.table);
        ZARN_READ_INTO(d.where_clause, json_read_optional_expr(r));
        return ok_status();
      }));
      return SqlStatement(std::move(d));
    }
    case 18: {
      S::Update u;
      // Bit 2 lets an object leave out where_clause. The assignments are required, but an empty
      // array passes.
      ZARN_TRY(read_record(r, {"table", "assignments", "where_clause"}, opt(2), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(u.table);
        if (i == 1) ZARN_READ_INTO(u.assignments, read_assignments(r));
        else ZARN_READ_INTO(u.where_clause, json_read_optional_expr(r));
        return ok_status();
      }));
      return SqlStatement(std::move(u));
    }
    case 19: {
      std::string name;
      std::vector<std::string> aliases;
      // In the object form the keys may come in any order, so main can be read before body; each
      // is held on its own until the record is complete.
      std::optional<S::Ptr> body, main;
      bool recursive = false;
      // The mask is 0, so even an expression without column aliases needs "column_aliases":[] and
      // recursive must be given.
      ZARN_TRY(read_record(r, {"name", "column_aliases", "body", "main", "recursive"}, 0, [&](size_t i) -> Status {
        switch (i) {
          case 0: return r.read_string(name);
          case 1: ZARN_READ_INTO(aliases, read_string_list(r)); break;
          case 2: ZARN_READ_INTO(body, read_nested(r)); break;
          case 3: ZARN_READ_INTO(main, read_nested(r)); break;
          default: ZARN_READ_INTO(recursive, r.boolean()); break;
        }
        return ok_status();
      }));
      return SqlStatement(S::Cte{std::move(name), std::move(aliases), std::move(*body), std::move(*main), recursive});
    }
    case 20: {
      S::BeginTransaction b{};
      ZARN_TRY(read_record(r, {"read_only"}, 0, [&](size_t) -> Status {
        ZARN_READ_INTO(b.read_only, r.boolean());
        return ok_status();
      }));
      return SqlStatement(b);
    }
    // Both kinds have the same two strings, so k is consulted only after the record has been read,
    // to choose the direction of the copy.
    case 27:
    case 29: {
      std::string table, file;
      ZARN_TRY(read_record(r, {"table", "file_path"}, 0, [&](size_t i) { return r.read_string(i == 0 ? table : file); }));
      if (k == 27) return SqlStatement(S::CopyToParquet{std::move(table), std::move(file)});
      return SqlStatement(S::CopyFromParquet{std::move(table), std::move(file)});
    }
    case 28:
    case 30: {
      // CopyExport is the holder for both directions, as the four fields agree in name and type.
      // For 30 its parts are moved on into a CopyImport.
      S::CopyExport c;
      ZARN_TRY(read_record(r, {"table", "file_path", "format", "options"}, 0, [&](size_t i) -> Status {
        if (i == 3) {
          ZARN_READ_INTO(c.options, json_read_option_pairs(r));
          return ok_status();
        }
        // Index 3 has been dealt with, so the nested conditional maps 0 to table, 1 to file_path
        // and 2 to format.
        return r.read_string(i == 0 ? c.table : i == 1 ? c.file_path : c.format);
      }));
      if (k == 28) return SqlStatement(std::move(c));
      return SqlStatement(S::CopyImport{std::move(c.table), std::move(c.file_path), std::move(c.format),
                                        std::move(c.options)});
    }
    case 31: {
      S::SetVariable s;
      ZARN_TRY(read_record(r, {"name", "value"}, 0, [&](size_t i) -> Status {
        if (i == 0) return r.read_string(s.name);
        ZARN_READ_INTO(s.value, deserialize_value_json(r));
        return ok_status();
      }));
      return SqlStatement(std::move(s));
    }
    case 34: {
      S::Pragma p;
      // Bit 1 lets an object omit arg, which then stays empty; name is required.
      ZARN_TRY(read_record(r, {"name", "arg"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(p.name);
        ZARN_READ_INTO(p.arg, read_optional_string(r));
        return ok_status();
      }));
      return SqlStatement(std::move(p));
    }
    case 35: {
      S::CreateFtsIndex f{};
      // Only fields, bit 1, may be left out of the object. lazy_load and cache_size have no
      // default here and must be present.
      ZARN_TRY(read_record(r, {"table", "fields", "lazy_load", "cache_size"}, opt(1), [&](size_t i) -> Status {
        if (i == 0) return r.read_string(f.table);
        if (i == 1) ZARN_READ_INTO(f.fields, read_optional_string_list(r));
        else if (i == 2) ZARN_READ_INTO(f.lazy_load, r.boolean());
        else ZARN_READ_INTO(f.cache_size, r.u64());
        return ok_status();
      }));
      return SqlStatement(std::move(f));
    }
    default: {
      // The kinds that name one table.
      std::string table;
      ZARN_TRY(read_record(r, {"table"}, 0, [&](size_t) { return r.read_string(table); }));
      switch (k) {
        case 7: return SqlStatement(S::TruncateTable{std::move(table)});
        case 26: return SqlStatement(S::AnalyzeTable{std::move(table)});
        case 33: return SqlStatement(S::Reindex{std::move(table)});
        case 36: return SqlStatement(S::DropFtsIndex{std::move(table)});
        case 37: return SqlStatement(S::AlterFtsIndexDisable{std::move(table)});
        case 38: return SqlStatement(S::AlterFtsIndexEnable{std::move(table)});
        case 41: return SqlStatement(S::ShowColumns{std::move(table)});
        // Of the kinds that reach this function, only 42 is left. A new kind without its own case
        // would land here too and come back as Describe, so it needs a case even when a table name
        // is all it has.
        default: return SqlStatement(S::Describe{std::move(table)});
      }
    }
  }
}

// Both sides are complete statements, so a chain of set operations is read as unions nested inside
// left or right. all, set_op and order_by are required even when false or empty; only limit and
// offset may be missing, and only in the object form.
Result<UnionStatement> read_union(JsonReader& r) {
  std::optional<S::Ptr> left, right;
  bool all = false;
  SetOperation op = SetOperation::Union;
  std::vector<OrderByClause> order_by;
  std::optional<uint64_t> limit, offset;
  ZARN_TRY(read_record(r, {"left", "right", "all", "set_op", "order_by", "limit", "offset"}, opt(5) | opt(6),
                       [&](size_t i) -> Status {
                         switch (i) {
                           case 0: ZARN_READ_INTO(left, read_nested(r)); break;
                           case 1: ZARN_READ_INTO(right, read_nested(r)); break;
                           case 2: ZARN_READ_INTO(all, r.boolean()); break;
                           case 3: {
                             ZARN_ASSIGN_OR_RETURN(size_t k, read_unit_variant(r, kSetOpNames));
                             // The position in kSetOpNames becomes the enumerator, so "Except" is
                             // cast from 2.
                             op = static_cast<SetOperation>(k);
                             break;
                           }
                           case 4: ZARN_READ_INTO(order_by, deserialize_order_by_list_json(r)); break;
                           case 5: ZARN_READ_INTO(limit, read_optional_u64(r)); break;
                           default: ZARN_READ_INTO(offset, read_optional_u64(r)); break;
                         }
                         return ok_status();
                       }));
  // left and right are required fields, so both optionals are set once the record has been read.
  return UnionStatement{std::move(*left), std::move(*right), all, op, std::move(order_by), limit, offset};
}

}  // namespace

// Looks up the name by the variant's index, writes it bare for a kind without content, and
// otherwise wraps the content in a one-key object. Commit gives "Commit", while dropping a view v
// gives {"DropView":{"name":"v"}}. Nested statements come back through here, so they have the same
// form as outermost ones.
void serialize_sql_statement_json(const SqlStatement& s, JsonWriter& w) {
  const size_t k = s.kind.index();
  std::string_view name = nth(kStatementNames, k);
  if (is_unit_kind(k)) {
    w.string(name);
    return;
  }
  // The object opened here is ended by the '}' on the last line, so no branch in between may
  // return early.
  w.open_variant(name);
  if (auto* sel = s.as<SelectStatement>()) {
    serialize_select_statement_json(*sel, w);
  } else if (auto* u = s.as<UnionStatement>()) {
    ObjectWriter o(w);
    // Each key() call writes its key before the recursive call writes the side, so the whole left
    // statement is in the buffer before "right" begins.
    serialize_sql_statement_json(*u->left, o.key("left"));
    serialize_sql_statement_json(*u->right, o.key("right"));
    o.boolean("all", u->all);
    o.key("set_op").string(nth(kSetOpNames, static_cast<size_t>(u->set_op)));
    serialize_order_by_list_json(u->order_by, o.key("order_by"));
    o.optional_u64("limit", u->limit);
    o.optional_u64("offset", u->offset);
    o.close();
  } else {
    ObjectWriter o(w);
    write_fields(s.kind, o);
    o.close();
  }
  w.ch('}');
}

// Reads the head, turns the name into a position, checks the shape against the kind, reads the
// content and then closes the variant. It does not look at what follows the statement, because a
// nested one is followed by the rest of its parent. The outermost caller has to call finish()
// itself.
Result<SqlStatement> deserialize_sql_statement_json(JsonReader& r) {
  int c = r.peek();
  // Tested before read_variant_head so that the message can speak of a statement. peek() gives -1
  // at the end of the text, which gets a message of its own.
  if (c != '"' && c != '{') {
    if (c < 0) return r.error("EOF while parsing a statement");
    return r.error("invalid type, expected a statement");
  }
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t k, variant_index(r, head.name, kStatementNames));
  if (!head.payload) {
    // A bare "Select" is refused because its content is missing, while "Commit" and
    // {"Commit":null} are both accepted.
    if (!is_unit_kind(k)) return r.error(format("invalid type: unit variant, expected variant `{}` with its content", head.name));
  } else if (is_unit_kind(k)) {
    ZARN_TRY(r.null_literal());
  }
  std::optional<SqlStatement> out;
  if (is_unit_kind(k)) {
    // The last branch stands for 43. A position newly added to is_unit_kind needs its own test
    // here, or it would be read as ShowFtsIndexes.
    if (k == 21) out.emplace(S::Commit{});
    else if (k == 22) out.emplace(S::Rollback{});
    else if (k == 39) out.emplace(S::ShowTables{});
    else if (k == 40) out.emplace(S::ShowDatabases{});
    else out.emplace(S::ShowFtsIndexes{});
  } else if (k == 0) {
    ZARN_ASSIGN_OR_RETURN(SelectStatement sel, deserialize_select_statement_json(r));
    out.emplace(std::move(sel));
  } else if (k == 1) {
    ZARN_ASSIGN_OR_RETURN(UnionStatement u, read_union(r));
    out.emplace(std::move(u));
  } else {
    ZARN_ASSIGN_OR_RETURN(SqlStatement s, read_fields(r, k));
    out.emplace(std::move(s));
  }
  // Runs after the content has been read in full, as the reader must stand before the variant's
  // closing brace. A bare name has no such brace.
  if (head.payload) ZARN_TRY(close_variant(r));
  return std::move(*out);
}

}  // namespace zarn::sql::json
