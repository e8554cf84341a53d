// The process-wide map of materialized tables: rows held in memory under a
// table path that no file backs (the rows of a WITH definition while the
// statement that names it runs). SELECT reads a table from here when its
// path is registered. Entries are removed by their owner; a scoped entry
// removes itself.
#pragma once

#include <filesystem>
#include <memory>

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// Inserts or replaces.
void register_materialized_table(const std::filesystem::path& path, std::shared_ptr<arrow::RecordBatch> rows);
void remove_materialized_table(const std::filesystem::path& path);
// Null when the path is not registered.
std::shared_ptr<arrow::RecordBatch> materialized_table(const std::filesystem::path& path);

// Registers on construction (or later through `set`) and removes the entry
// when it goes out of scope, on every exit path.
class ScopedMaterializedTable {
 public:
  explicit ScopedMaterializedTable(std::filesystem::path path) : path_(std::move(path)) {}
  ScopedMaterializedTable(const ScopedMaterializedTable&) = delete;
  ScopedMaterializedTable& operator=(const ScopedMaterializedTable&) = delete;
  ~ScopedMaterializedTable() { remove_materialized_table(path_); }
  void set(std::shared_ptr<arrow::RecordBatch> rows) { register_materialized_table(path_, std::move(rows)); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn::query
