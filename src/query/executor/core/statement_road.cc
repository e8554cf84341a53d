/*
 * Keeps one function pointer for the process: install_statement_road stores it, and
 * execute_statement loads it and forwards the parsed statement.
 */
#include "query/executor/core/statement_road.h"

#include <atomic>

namespace zarn::query {

namespace {

// Set while the engine loads, before any statement can run.
std::atomic<StatementRoad> g_road{nullptr};

}  // namespace

void install_statement_road(StatementRoad road) { g_road.store(road, std::memory_order_release); }

Result<ExecutionResult> execute_statement(sql::SqlStatement stmt, const std::filesystem::path& base_dir,
                                          const std::filesystem::path& default_table_path) {
  const StatementRoad road = g_road.load(std::memory_order_acquire);
  // Null until the dispatch has installed itself; without this test the call below would go
  // through a null pointer.
  if (road == nullptr) return other_error("the statement dispatch is not linked into this program");
  return road(std::move(stmt), base_dir, default_table_path);
}

}  // namespace zarn::query
