// A scratch database for tests that run SQL through the executor's entry
// with one session (durability "safe"), and read tables of (k, v) integer
// pairs back. `forget` drops what this process holds of the named tables, so
// that the next statement opens them from disk as a new process would.
#pragma once

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/engine/storage_engine.h"
#include "support/scratch_dir.h"

namespace zarn::testing {

// (k, v) rows in order; a NULL v reads as -1.
using KeyValueRows = std::vector<std::pair<int64_t, int64_t>>;

class SqlScratch {
 public:
  // `tables`: the names whose files ("<name>.zarn") `forget` lets go of;
  // the first is the default table.
  explicit SqlScratch(std::vector<std::string> tables) : tables_(std::move(tables)) {}
  ~SqlScratch() { forget(); }

  query::ExecutionContext context() const {
    query::ExecutionContext ctx;
    ctx.base_dir = dir_.path();
    ctx.default_table_path = dir_ / (tables_.front() + ".zarn");
    ctx.durability = 1;
    ctx.session = session_;
    return ctx;
  }

  Result<query::ExecutionResult> run(const std::string& sql) const {
    return query::execute_in_context(context(), sql);
  }

  void ok(const std::string& sql) const {
    auto r = run(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  KeyValueRows rows(const std::string& table) const {
    auto r = run("SELECT k, v FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {};
    auto b = *query::execution_result_to_batch(std::move(*r));
    auto k = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("k"));
    auto v = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("v"));
    KeyValueRows out;
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(k->Value(i), v->IsNull(i) ? -1 : v->Value(i));
    std::sort(out.begin(), out.end());
    return out;
  }

  void forget() const {
    for (const auto& name : tables_) {
      query::evict_table_storage(dir_ / (name + ".zarn"));
      storage::forget_table(dir_ / (name + ".zarn"));
    }
  }

  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::vector<std::string> tables_;
  std::shared_ptr<query::SessionVariables> session_ = std::make_shared<query::SessionVariables>();
};

}  // namespace zarn::testing
