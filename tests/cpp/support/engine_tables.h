// Helpers for tests of the storage engine: rows to store and the rows a
// table file holds once read back from a fresh open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/file/read/arrow_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/on_demand_storage.h"
#include "storage/engine/table_changes.h"

namespace zarn::testing {

// The column dropped as ALTER TABLE ... DROP COLUMN drops it: under the
// table's write hold, pending changes folded first.
inline Status drop_column_as_alter(const std::filesystem::path& table, const std::string& column,
                                   storage::Durability durability = storage::Durability::Fast) {
  auto dropped = storage::change_table<bool>(table, durability, [&](storage::TableStorage& t) -> Result<bool> {
    ZARN_TRY(storage::fold_pending(t));
    ZARN_TRY(storage::drop_column_and_save(t, column));
    return true;
  });
  if (!dropped.ok()) return std::move(dropped).error();
  return ok_status();
}

// One row {"who": who, "seq": seq}.
inline storage::ValueRow who_seq_row(int64_t who, int64_t seq) {
  return {{"who", data::Value::int64(who)}, {"seq", data::Value::int64(seq)}};
}

// Every row of the table as read by a new table object: (id, who, seq).
struct StoredWhoSeq {
  std::vector<uint64_t> ids;
  std::vector<std::pair<int64_t, int64_t>> cells;
};

inline StoredWhoSeq read_who_seq(const std::filesystem::path& table,
                                 storage::Durability durability = storage::Durability::Fast) {
  StoredWhoSeq out;
  auto opened = storage::OnDemandStorage::open(table.string(), durability);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) return out;
  storage::OnDemandStorage& t = **opened;
  auto ids = storage::ids_for_row_range(t, 0, std::nullopt);
  EXPECT_TRUE(ids.ok()) << ids.error().message;
  auto columns = storage::read_columns_range(t, std::vector<std::string>{"who", "seq"}, 0, std::nullopt);
  EXPECT_TRUE(columns.ok()) << columns.error().message;
  if (!ids.ok() || !columns.ok()) return out;
  out.ids = *ids;
  const auto& who = std::get<storage::ColumnData::Int64>(columns->at("who").variant()).values;
  const auto& seq = std::get<storage::ColumnData::Int64>(columns->at("seq").variant()).values;
  EXPECT_EQ(who.size(), seq.size());
  for (size_t i = 0; i < who.size() && i < seq.size(); ++i) out.cells.emplace_back(who[i], seq[i]);
  return out;
}

}  // namespace zarn::testing
