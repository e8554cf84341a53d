// A fresh engine: its registries start empty, and it is refused while a
// table is open.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/engine.h"
#include "query/executor/core/materialized_tables.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::who_seq_row;

// What a fresh engine gets wrong, or nothing. Run in a process of its own:
// tables other tests leave open would keep the engine in use.
std::string fresh_engine_fault() {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  {
    auto lock = lock_table_for_write(table);
    if (!lock.ok()) return lock.error().message;
    if (!store_rows(table, {who_seq_row(0, 0), who_seq_row(0, 1)}, Durability::Fast).ok()) return "store failed";
  }
  auto held = open_table_shared(table, Durability::Fast);
  if (!held.ok()) return held.error().message;
  const Status refused = replace_engine();
  if (refused.ok()) return "replaced while a table was open";
  if (refused.error().message != "the engine cannot be replaced while a table is open")
    return refused.error().message;
  if (holds_unwritten_changes(**held)) {
    std::unique_lock lock(table_write_lock(table));
    if (!flush_delta_log(**held).ok()) return "flush failed";
  }
  const TableStorage* before = held->get();
  held = SharedTable();

  const auto kept = dir / "kept.zarn";
  arrow::Int64Builder b;
  if (!b.Append(1).ok()) return "append failed";
  query::register_materialized_table(
      kept, arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64())}), 1, {*b.Finish()}));
  if (!query::materialized_table(kept)) return "not registered";

  const Status replaced = replace_engine();
  if (!replaced.ok()) return replaced.error().message;
  if (query::materialized_table(kept)) return "a materialized table outlived its engine";
  // The owner registry is empty too: the table is opened anew, from its file.
  auto again = open_table_shared(table, Durability::Fast);
  if (!again.ok()) return again.error().message;
  if (again->get() == before) return "the old engine's table object was handed out";
  if ((*again)->active_row_count() != 2) return "rows lost";
  return "";
}

TEST(Engine, AFreshEngineStartsWithEmptyRegistries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, not a fork of this one
  EXPECT_EXIT(
      {
        const std::string fault = fresh_engine_fault();
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}


}  // namespace
}  // namespace zarn::storage
