// The process-wide map of materialized tables: rows held in memory under a
// table path that no file backs (the rows of a WITH definition while the
// statement that names it runs). SELECT reads a table from here when its
// path is registered. Entries are removed by their owner; a scoped entry
// removes itself.
//
// Beside it, relations a caller supplies for the statements it runs on its
// own thread (a server's emulated system catalog): held by the statement
// context, looked up first, seen by no other statement, gone when the
// caller's guard ends.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "common/tasks/statement.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// Inserts or replaces.
void register_materialized_table(const std::filesystem::path& path, std::shared_ptr<arrow::RecordBatch> rows);
void remove_materialized_table(const std::filesystem::path& path);
// Null when the path is not registered (on this thread or process-wide).
std::shared_ptr<arrow::RecordBatch> materialized_table(const std::filesystem::path& path);

using ThreadRelations = std::map<std::filesystem::path, std::shared_ptr<arrow::RecordBatch>>;

// Installs `relations` for the calling thread until it goes out of scope;
// the previous set comes back then. The map must outlive the guard.
class ThreadRelationsGuard {
 public:
  explicit ThreadRelationsGuard(const ThreadRelations& relations);
  ThreadRelationsGuard(const ThreadRelationsGuard&) = delete;
  ThreadRelationsGuard& operator=(const ThreadRelationsGuard&) = delete;
  ~ThreadRelationsGuard() = default;

 private:
  StatementOverride scope_;
};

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
