// How a table name written in SQL becomes a table file path, and how a
// column of an intermediate batch is found by a plain or qualified name.
// Pure functions of their arguments, the thread's temporary and root
// directories, and what exists on disk; they never fail.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// Letters, digits and '-' kept, every other character '_', cut to 200 bytes
// at a character boundary.
std::string sanitize_table_stem(std::string_view name);

// Quotes and backticks stripped; temporary tables first; "db.t" under the
// root; "default" the default table; else base_dir / "<stem>.zarn".
std::filesystem::path resolve_table_path(std::string_view name, const std::filesystem::path& base_dir,
                                         const std::filesystem::path& default_table_path);

// While one is alive on a thread, resolve_table_path there answers a name it
// resolved before under the same directories from memory, without looking at
// the disk again: for loops of read-only statements (the steps of a
// recursive WITH) that resolve the same names at every iteration. Whoever
// installs one vouches that no table file appears or goes in its lifetime.
// Scopes nest: an inner one holds its own answers.
class TablePathMemo {
 public:
  TablePathMemo();
  ~TablePathMemo();
  TablePathMemo(const TablePathMemo&) = delete;
  TablePathMemo& operator=(const TablePathMemo&) = delete;

 private:
  friend std::filesystem::path resolve_table_path(std::string_view, const std::filesystem::path&,
                                                  const std::filesystem::path&);
  TablePathMemo* outer_;
  std::unordered_map<std::string, std::filesystem::path> paths_;
};

// resolve_table_path for statements that create, change or remove files:
// the table name and a named database must each be one path component
// under the root (the storage layer's name check), so that no name reaches a
// directory outside it. Invalid input otherwise.
Result<std::filesystem::path> resolve_checked_table_path(std::string_view name, const std::filesystem::path& base_dir,
                                                         const std::filesystem::path& default_table_path);

// The FROM table's file, or the default table path when FROM is absent, is
// not a plain table, or names the default table's file stem.
std::filesystem::path select_source_table_path(const sql::SelectStatement& stmt,
                                               const std::filesystem::path& base_dir,
                                               const std::filesystem::path& default_table_path);

// The column named exactly (quotes trimmed), else the part after the first
// '.'; null when neither exists.
std::shared_ptr<arrow::Array> batch_column_by_name(const arrow::RecordBatch& batch, std::string_view name);

// The text with every leading and trailing double quote removed.
std::string_view trim_double_quotes(std::string_view s);

// Quotes trimmed, then the text after the last '.' (t.price gives price).
std::string_view strip_table_qualifier(std::string_view name);

// A column reference as the column's own name: qualifier and every double
// quote gone ("t"."price" and t.price give price).
std::string bare_name(std::string_view reference);

}  // namespace zarn::query
