/*
 * Builds PostgreSQL's catalog relations as Arrow batches, freshly for each request, from a
 * CatalogSource that lists the tables and their columns. catalog_relations_named scans the text
 * for the names in the relations() table and calls the build function of each one found. The build
 * functions fill a RelationBuilder: first the columns, then the cells of each row from left to
 * right, closed by end_row, and last finish. Oids tie the relations together, so table_oid and the
 * namespace constants must be used the same way throughout.
 */
#include "server/pg/catalog_relations.h"

#include <arrow/api.h>

namespace zarn::server::pg {

// Field and builder share one index, which at_ later walks. Declare the columns before the first
// row: one added later would lack the cells of the rows already written.
RelationBuilder& RelationBuilder::column(std::string name, std::shared_ptr<arrow::DataType> type, bool nullable) {
  fields_.push_back(arrow::field(std::move(name), type, nullable));
  std::unique_ptr<arrow::ArrayBuilder> b;
  (void)arrow::MakeBuilder(arrow::default_memory_pool(), type, &b);
  builders_.push_back(std::move(b));
  return *this;
}

// Writes the current cell and moves one column to the right. The cast is unchecked, here and in
// the other typed appenders, so the calls must follow the declared column types exactly; a call
// out of order would treat a builder as the wrong class.
RelationBuilder& RelationBuilder::i32(int32_t v) {
  (void)static_cast<arrow::Int32Builder&>(*builders_[at_++]).Append(v);
  return *this;
}
RelationBuilder& RelationBuilder::i64(int64_t v) {
  (void)static_cast<arrow::Int64Builder&>(*builders_[at_++]).Append(v);
  return *this;
}
RelationBuilder& RelationBuilder::f64(double v) {
  (void)static_cast<arrow::DoubleBuilder&>(*builders_[at_++]).Append(v);
  return *this;
}
RelationBuilder& RelationBuilder::boolean(bool v) {
  (void)static_cast<arrow::BooleanBuilder&>(*builders_[at_++]).Append(v);
  return *this;
}
RelationBuilder& RelationBuilder::text(std::string_view v) {
  (void)static_cast<arrow::StringBuilder&>(*builders_[at_++]).Append(v);
  return *this;
}
// Goes through the builder's base class and so fits a column of any type, but the column should
// have been declared nullable.
RelationBuilder& RelationBuilder::null() {
  (void)builders_[at_++]->AppendNull();
  return *this;
}
// Must follow the row's last cell: rows_ counts calls of this method, not cells, so a short or
// missing row would leave columns whose length differs from the batch's row count.
RelationBuilder& RelationBuilder::end_row() {
  ++rows_;
  at_ = 0;
  return *this;
}

// Good for one batch per builder: Finish empties the Arrow builders, while rows_ and fields_ keep
// their values. Without any end_row the result has its columns and zero rows.
std::shared_ptr<arrow::RecordBatch> RelationBuilder::finish() {
  arrow::ArrayVector arrays;
  for (auto& b : builders_) {
    std::shared_ptr<arrow::Array> a;
    (void)b->Finish(&a);
    arrays.push_back(std::move(a));
  }
  // Make does not compare the arrays' lengths with rows_; that they agree rests on the callers'
  // appends.
  return arrow::RecordBatch::Make(arrow::schema(fields_), rows_, std::move(arrays));
}

// Defined here, where arrow::ArrayBuilder is a complete type, as destroying the owned builders
// requires.
RelationBuilder::RelationBuilder() = default;
RelationBuilder::~RelationBuilder() = default;

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The keys that joins rest on: pg_namespace lists the first two as oids, and relnamespace in
// pg_class and typnamespace in pg_type point back to them. A value written out by hand in one
// place would break such a join.
constexpr int32_t kPublic = 2200, kPgCatalog = 11, kOwner = 10;

BatchPtr pg_namespace() {
  RelationBuilder r;
  r.column("oid", arrow::int32()).column("nspname", arrow::utf8()).column("nspowner", arrow::int32());
  r.i32(kPgCatalog).text("pg_catalog").i32(kOwner).end_row();
  r.i32(kPublic).text("public").i32(kOwner).end_row();
  return r.finish();
}

BatchPtr pg_database() {
  RelationBuilder r;
  r.column("oid", arrow::int32()).column("datname", arrow::utf8()).column("datdba", arrow::int32());
  r.column("encoding", arrow::int32());
  r.i32(1).text("zarndb").i32(kOwner).i32(6).end_row();
  return r.finish();
}

BatchPtr pg_settings() {
  RelationBuilder r;
  r.column("name", arrow::utf8()).column("setting", arrow::utf8());
  // The first element spells out std::pair so that the list's type can be deduced; the bare braces
  // after it take the same type.
  for (auto [name, value] : {std::pair{"server_version", "15.0"}, {"server_encoding", "UTF8"},
                             {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"},
                             {"search_path", "public"}})
    r.text(name).text(value).end_row();
  return r.finish();
}

BatchPtr pg_type() {
  RelationBuilder r;
  r.column("oid", arrow::int32()).column("typname", arrow::utf8()).column("typnamespace", arrow::int32());
  r.column("typlen", arrow::int32());
  // The oids are PostgreSQL's own, which client drivers recognise by number, so they cannot be
  // renumbered. Where a type also appears in catalog_type, both must give the same oid, or a join
  // from pg_attribute.atttypid finds the wrong name.
  for (auto [oid, name, len] : std::initializer_list<std::tuple<int32_t, const char*, int32_t>>{
           {20, "int8", 8}, {23, "int4", 4}, {25, "text", -1}, {701, "float8", 8}, {16, "bool", 1},
           {17, "bytea", -1}, {1043, "varchar", -1}, {1082, "date", 4}, {1114, "timestamp", 8}})
    r.i32(oid).text(name).i32(kPgCatalog).i32(len).end_row();
  return r.finish();
}

BatchPtr pg_class(const CatalogSource& s) {
  RelationBuilder r;
  // Among these ten columns relname alone is text, so each row has to begin with one i32, one text
  // and eight more i32 calls.
  for (const char* name : {"oid", "relname", "relnamespace", "reltype", "reloftype", "relowner", "relam",
                           "relfilenode", "reltablespace", "relpages"})
    r.column(name, std::string_view(name) == "relname" ? arrow::utf8() : arrow::int32());
  r.column("reltuples", arrow::float64());
  r.column("relallvisible", arrow::int32()).column("reltoastrelid", arrow::int32());
  r.column("relhasindex", arrow::boolean()).column("relisshared", arrow::boolean());
  r.column("relpersistence", arrow::utf8()).column("relkind", arrow::utf8());
  r.column("relnatts", arrow::int32()).column("relchecks", arrow::int32());
  for (const char* name : {"relhasrules", "relhastriggers", "relhassubclass", "relrowsecurity",
                           "relforcerowsecurity", "relispopulated"})
    r.column(name, arrow::boolean());
  r.column("relreplident", arrow::utf8()).column("relispartition", arrow::boolean());
  for (size_t i = 0; i < s.tables.size(); ++i) {
    const int32_t oid = table_oid(i);
    // The oid comes from the table's position and is written twice, as oid and as relfilenode.
    // pg_attribute and the pg_stat relations compute it from the same position, which lets clients
    // join them to pg_class.
    r.i32(oid).text(s.tables[i]).i32(kPublic).i32(0).i32(0).i32(kOwner).i32(2).i32(oid).i32(0).i32(0);
    r.f64(-1.0).i32(0).i32(0).boolean(false).boolean(false).text("p").text("r").i32(0).i32(0);
    r.boolean(false).boolean(false).boolean(false).boolean(false).boolean(false).boolean(true);
    r.text("d").boolean(false).end_row();
  }
  return r.finish();
}

BatchPtr pg_tables(const CatalogSource& s) {
  RelationBuilder r;
  r.column("schemaname", arrow::utf8()).column("tablename", arrow::utf8()).column("tableowner", arrow::utf8());
  // The one nullable column here, because each row puts a null in it.
  r.column("tablespace", arrow::utf8(), true);
  for (const char* name : {"hasindexes", "hasrules", "hastriggers", "rowsecurity"}) r.column(name, arrow::boolean());
  for (const std::string& t : s.tables)
    r.text("public").text(t).text("zarn").null().boolean(false).boolean(false).boolean(false).boolean(false)
        .end_row();
  return r.finish();
}

BatchPtr pg_stat_tables(const CatalogSource& s) {
  RelationBuilder r;
  r.column("relid", arrow::int32()).column("schemaname", arrow::utf8()).column("relname", arrow::utf8());
  r.column("n_live_tup", arrow::int64()).column("n_dead_tup", arrow::int64());
  for (size_t i = 0; i < s.tables.size(); ++i) r.i32(table_oid(i)).text("public").text(s.tables[i]).i64(0).i64(0).end_row();
  return r.finish();
}

BatchPtr information_schema_tables(const CatalogSource& s) {
  RelationBuilder r;
  for (const char* name : {"table_catalog", "table_schema", "table_name", "table_type"}) r.column(name, arrow::utf8());
  for (const std::string& t : s.tables) r.text("zarndb").text("public").text(t).text("BASE TABLE").end_row();
  return r.finish();
}

// pg_attribute and information_schema.columns: one row per column of every
// table, in table order then column order.
template <typename Row>
void each_column(const CatalogSource& s, Row row) {
  for (size_t i = 0; i < s.tables.size(); ++i) {
    // Fetched once per table and kept for the inner loop, since the server's source runs a
    // statement for each such call.
    const std::vector<std::shared_ptr<arrow::Field>> columns = s.columns(s.tables[i]);
    for (size_t c = 0; c < columns.size(); ++c) row(i, c, *columns[c]);
  }
}

// Columns are numbered from 1, as in PostgreSQL: a table with the columns _id and name gives
// attnum 1 with attnotnull true, then attnum 2 with attnotnull false. "_id" is recognised by its
// name; the field's own nullable flag is not consulted.
BatchPtr pg_attribute(const CatalogSource& s) {
  RelationBuilder r;
  r.column("attrelid", arrow::int32()).column("attname", arrow::utf8()).column("attnum", arrow::int32());
  r.column("atttypid", arrow::int32()).column("attnotnull", arrow::boolean());
  each_column(s, [&](size_t table, size_t c, const arrow::Field& f) {
    r.i32(table_oid(table)).text(f.name()).i32(static_cast<int32_t>(c + 1)).i32(catalog_type(*f.type()).oid);
    r.boolean(f.name() == "_id").end_row();
  });
  return r.finish();
}

// Tells the same story as pg_attribute in the standard's terms: the type by name instead of oid,
// and "NO" or "YES" for nullability, again decided by the name _id. The ordinal position is 64
// bits wide here, so it needs i64.
BatchPtr information_schema_columns(const CatalogSource& s) {
  RelationBuilder r;
  for (const char* name : {"table_catalog", "table_schema", "table_name", "column_name"}) r.column(name, arrow::utf8());
  r.column("ordinal_position", arrow::int64()).column("data_type", arrow::utf8()).column("is_nullable", arrow::utf8());
  each_column(s, [&](size_t table, size_t c, const arrow::Field& f) {
    r.text("zarndb").text("public").text(s.tables[table]).text(f.name()).i64(static_cast<int64_t>(c + 1));
    r.text(catalog_type(*f.type()).name).text(f.name() == "_id" ? "NO" : "YES").end_row();
  });
  return r.finish();
}

// Relations this server never has rows in: two nullable columns each.
BatchPtr empty_relation(const char* first, std::shared_ptr<arrow::DataType> first_type, const char* second,
                        std::shared_ptr<arrow::DataType> second_type) {
  // Even without rows the declared columns matter: the engine can resolve a query that uses these
  // two and answer it properly empty.
  RelationBuilder r;
  r.column(first, std::move(first_type), true).column(second, std::move(second_type), true);
  return r.finish();
}

// Ties a relation's name to the function that makes its rows. One function may serve several
// entries, as pg_stat_tables does for the user and the all variant.
struct CatalogRelation {
  const char* name;         // as found in the text
  bool qualified_only;      // information_schema's: only with the schema
  const char* schema;       // "pg_catalog" or "information_schema"
  std::function<BatchPtr(const CatalogSource&)> build;
};

const std::vector<CatalogRelation>& relations() {
  // Built at the first call, which C++ makes safe between threads, and deliberately not destroyed,
  // so it stays usable while the process exits.
  static const auto* all = new std::vector<CatalogRelation>{
      {"pg_namespace", false, "pg_catalog", [](const CatalogSource&) { return pg_namespace(); }},
      {"pg_database", false, "pg_catalog", [](const CatalogSource&) { return pg_database(); }},
      {"pg_settings", false, "pg_catalog", [](const CatalogSource&) { return pg_settings(); }},
      {"pg_type", false, "pg_catalog", [](const CatalogSource&) { return pg_type(); }},
      {"pg_class", false, "pg_catalog", pg_class},
      {"pg_tables", false, "pg_catalog", pg_tables},
      {"pg_stat_user_tables", false, "pg_catalog", pg_stat_tables},
      {"pg_stat_all_tables", false, "pg_catalog", pg_stat_tables},
      {"pg_attribute", false, "pg_catalog", pg_attribute},
      {"tables", true, "information_schema", information_schema_tables},
      {"columns", true, "information_schema", information_schema_columns},
      {"pg_am", false, "pg_catalog",
       [](const CatalogSource&) { return empty_relation("amname", arrow::utf8(), "oid", arrow::int32()); }},
      {"pg_index", false, "pg_catalog",
       [](const CatalogSource&) { return empty_relation("indexrelid", arrow::int32(), "indrelid", arrow::int32()); }},
      {"pg_constraint", false, "pg_catalog",
       [](const CatalogSource&) { return empty_relation("conname", arrow::utf8(), "contype", arrow::utf8()); }},
      {"pg_proc", false, "pg_catalog",
       [](const CatalogSource&) { return empty_relation("proname", arrow::utf8(), "oid", arrow::int32()); }},
      {"pg_description", false, "pg_catalog",
       [](const CatalogSource&) { return empty_relation("objoid", arrow::int32(), "description", arrow::utf8()); }},
  };
  return *all;
}

// The cast is needed because isalnum is undefined for negative values, which bytes beyond ASCII
// have where char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `word` occurs in the text as a whole name (not inside a longer one).
bool names(std::string_view text, std::string_view word) {
  // Goes on after a rejected hit, since a later one may be whole. In "from pg_classes" the word
  // pg_class is found at 5 and ends at 13, where an "e" follows, so it does not count. A dot is no
  // name character, so "pg_catalog.pg_class" does contain pg_class.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !is_name_char(text[at - 1]);
    const size_t end = at + word.size();
    const bool after = end == text.size() || !is_name_char(text[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

CatalogType catalog_type(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  // A dictionary is just an encoding, so the column is reported as the type of its values:
  // dictionary-encoded strings become text.
  if (t->id() == arrow::Type::DICTIONARY) t = static_cast<const arrow::DictionaryType&>(*t).value_type().get();
  switch (t->id()) {
    case arrow::Type::BOOL: return {16, "boolean"};
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::UINT8: case arrow::Type::UINT16:
      return {21, "smallint"};
    case arrow::Type::INT32: case arrow::Type::UINT32: return {23, "integer"};
    case arrow::Type::INT64: case arrow::Type::UINT64: return {20, "bigint"};
    case arrow::Type::FLOAT: return {700, "real"};
    case arrow::Type::DOUBLE: return {701, "double precision"};
    case arrow::Type::TIMESTAMP: return {1114, "timestamp"};
    case arrow::Type::DATE32: case arrow::Type::DATE64: return {1082, "date"};
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: return {17, "bytea"};
    // Strings end up here, and so does a type without a case above, such as a list or a decimal,
    // so no column goes without a type.
    default: return {25, "text"};
  }
}

// Matching is case-sensitive and the names are lowercase, so the text must be lowercased
// beforehand, as answer_catalog does.
std::vector<std::pair<std::string, BatchPtr>> catalog_relations_named(std::string_view text,
                                                                     const CatalogSource& source) {
  std::vector<std::pair<std::string, BatchPtr>> out;
  for (const CatalogRelation& r : relations()) {
    const std::string qualified = std::string(r.schema) + "." + r.name;
    // "tables" and "columns" are ordinary words that may well name something of the user's, so
    // they count only as information_schema.tables and information_schema.columns.
    const bool named = r.qualified_only ? names(text, qualified) : names(text, r.name);
    if (!named) continue;
    // Built only once the name is found, which spares a query on pg_type the statements that
    // reading each table's columns takes.
    BatchPtr rows = r.build(source);
    out.emplace_back(qualified, rows);
    // Registered under both spellings, so "pg_class" and "pg_catalog.pg_class" each resolve; the
    // two entries share one batch.
    if (!r.qualified_only) out.emplace_back(r.name, rows);
  }
  return out;
}

}  // namespace zarn::server::pg
