// The emulated system catalog as typed relations: pg_class, pg_attribute,
// information_schema.tables and the rest, each built as one record batch
// with PostgreSQL's column names over the session's tables, so that the
// engine runs a client's catalog statement over them like over any table
// (projection, WHERE, joins, grouping, ORDER BY and LIMIT as asked).
// Pure functions of the table list and the column probe; they never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arrow {
class ArrayBuilder;
class DataType;
class Field;
class RecordBatch;
}  // namespace arrow

namespace zarn::server::pg {

// A relation's columns, filled row by row in column order (each value
// appended to the next column; end_row starts the next row).
class RelationBuilder {
 public:
  RelationBuilder();
  ~RelationBuilder();
  RelationBuilder& column(std::string name, std::shared_ptr<arrow::DataType> type, bool nullable = false);
  RelationBuilder& i32(int32_t v);
  RelationBuilder& i64(int64_t v);
  RelationBuilder& f64(double v);
  RelationBuilder& boolean(bool v);
  RelationBuilder& text(std::string_view v);
  RelationBuilder& null();
  RelationBuilder& end_row();
  std::shared_ptr<arrow::RecordBatch> finish();

 private:
  std::vector<std::shared_ptr<arrow::Field>> fields_;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
  size_t at_ = 0;
  int64_t rows_ = 0;
};

// The OID of the table at `index` (from 0) of the sorted table list.
inline int32_t table_oid(size_t index) { return static_cast<int32_t>(16384 + index); }

// How pg_attribute and information_schema.columns describe a column's type.
struct CatalogType {
  int32_t oid;
  const char* name;
};
CatalogType catalog_type(const arrow::DataType& type);

// What the relations are built from: the table names sorted ascending
// without duplicates (a table's position gives its OID), and a table's
// columns in order.
struct CatalogSource {
  std::vector<std::string> tables;
  std::function<std::vector<std::shared_ptr<arrow::Field>>(const std::string& table)> columns;
};

// The relations a statement names (lower-cased text, searched for each
// relation's names), each under every name it may be written with:
// "pg_catalog.pg_class" and "pg_class"; information_schema's relations only
// qualified. Empty when the text names none.
std::vector<std::pair<std::string, std::shared_ptr<arrow::RecordBatch>>> catalog_relations_named(
    std::string_view lowered_sql, const CatalogSource& source);

}  // namespace zarn::server::pg
