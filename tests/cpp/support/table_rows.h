// A small table of known rows for the tests of deletes and rewrites: written
// as a table file with chosen row-group sizes and block codec, and read back
// as a fresh reader of the files sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/cell_updates/delta_store.h"
#include "storage/file/io/file_access.h"
#include "storage/file/io/open_file.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/rewrite.h"

namespace zarn::testing {

struct TestRow {
  uint64_t id = 0;
  int64_t a = 0;
  std::optional<double> x;
  std::string s;
  bool operator==(const TestRow&) const = default;
};
using RowMap = std::map<uint64_t, TestRow>;

// Columns a (Int64), x (Float64, nullable) and s (String).
inline storage::TableSchema test_schema() {
  storage::TableSchema schema;
  schema.add_column("a", storage::type_code::kInt64);
  schema.add_column("x", storage::type_code::kFloat64);
  schema.add_column("s", storage::type_code::kString);
  return schema;
}

// Rows with ids 1..n: `a` spans the whole 64-bit range (stored plain), `x`
// is null for every 7th row.
inline std::vector<TestRow> make_rows(uint64_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<TestRow> rows;
  for (uint64_t id = 1; id <= n; ++id) {
    TestRow r;
    r.id = id;
    r.a = static_cast<int64_t>(rng());
    if (id % 7 != 0) r.x = std::uniform_real_distribution<double>(0, 1000)(rng);
    r.s = "row-" + std::to_string(id);
    rows.push_back(r);
  }
  return rows;
}

inline RowMap to_map(const std::vector<TestRow>& rows) {
  RowMap m;
  for (const TestRow& r : rows) m[r.id] = r;
  return m;
}

// Writes the rows as a table file in groups of `group_rows`.
inline void write_table(const std::string& path, const std::vector<TestRow>& rows, uint64_t group_rows,
                        uint8_t codec, bool implicit_ids = false) {
  using namespace storage;
  const TableSchema schema = test_schema();
  RowGroupBuilders w = rewrite_builders(schema, codec, implicit_ids);
  auto out = RewriteFile::create(path + ".build");
  ASSERT_TRUE(out.ok()) << out.error().message;
  for (const TestRow& r : rows) {
    const uint64_t at = w.ids.size();
    w.builders[0].get_if<ColumnData::Int64>()->values.push_back(r.a);
    if (r.x) {
      w.builders[1].get_if<ColumnData::Float64>()->values.push_back(*r.x);
    } else {
      w.builders[1].push_null();
      w.null_bitmaps[1].resize(at / 8 + 1, 0);
      w.null_bitmaps[1][at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    }
    ASSERT_TRUE(apply_pending_value(w.builders[2], data::Value::string(r.s)));
    w.ids.push_back(r.id);
    if (w.ids.size() == group_rows) ASSERT_TRUE(flush_row_group_builders(w, *out).ok());
  }
  FileHeader base;
  base.row_group_size = static_cast<uint32_t>(group_rows);
  base.set_block_codec(codec);
  auto done = out->commit(w, schema, base, path, false);
  ASSERT_TRUE(done.ok()) << done.error().message;
}

// The rows a fresh reader sees: the live rows of the file's row groups
// without those the pending cell updates delete, then the rows of the
// pending-row log.
inline RowMap read_table(const std::string& path) {
  using namespace storage;
  RowMap out;
  auto file = OpenFile::open_read_only(path);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return out;
  MmapSlot slot;
  auto layout = read_file_layout(slot, file->fd());
  EXPECT_TRUE(layout.ok()) << layout.error().message;
  if (!layout.ok()) return out;
  auto store = DeltaStore::load(path);
  EXPECT_TRUE(store.ok());
  const auto& columns = layout->footer.schema.columns;
  const auto a = layout->footer.schema.column_index("a");
  const auto x = layout->footer.schema.column_index("x");
  const auto s = layout->footer.schema.column_index("s");
  auto bit = [](const std::vector<uint8_t>& bits, uint64_t i) {
    return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
  };
  for (const RowGroupMeta& g : layout->footer.row_groups) {
    if (g.row_count == 0) continue;
    std::vector<uint8_t> block(g.size);
    EXPECT_TRUE(read_at(slot, file->fd(), block.data(), block.size(), g.offset).ok());
    auto rows = decode_row_group_block(block, g.first_id, g.row_count, columns);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    if (!rows.ok()) return out;
    for (uint64_t i = 0; i < rows->ids.size(); ++i) {
      if (bit(rows->deleted, i) || store->deleted().contains(rows->ids[i])) continue;
      TestRow r;
      r.id = rows->ids[i];
      if (a) r.a = rows->columns[*a].get_if<ColumnData::Int64>()->values[i];
      if (x && !bit(rows->null_bitmaps[*x], i)) r.x = rows->columns[*x].get_if<ColumnData::Float64>()->values[i];
      if (s) r.s = std::string(*rows->columns[*s].str_at(i));
      out[r.id] = r;
    }
  }
  auto log = load_delta_file(path);
  EXPECT_TRUE(log.ok());
  if (log.ok() && *log) {
    for (uint64_t i = 0; i < (*log)->ids.size(); ++i) {
      TestRow r;
      r.id = (*log)->ids[i];
      if (auto c = (*log)->columns.find("a"); c != (*log)->columns.end()) r.a = c->second.get_if<ColumnData::Int64>()->values[i];
      if (auto c = (*log)->columns.find("x"); c != (*log)->columns.end()) r.x = c->second.get_if<ColumnData::Float64>()->values[i];
      if (auto c = (*log)->columns.find("s"); c != (*log)->columns.end()) r.s = std::string(*c->second.str_at(i));
      if (!store->deleted().contains(r.id)) out[r.id] = r;
    }
  }
  return out;
}

// Sets the object's in-memory deletion bits of the rows with these ids (a
// state the later writes must respect: the file's own bits once loaded, or
// pending rows deleted), without touching the file. Ids the object does not
// hold are passed over.
inline void mark_deleted_in_memory(storage::OnDemandStorage& t, const std::vector<uint64_t>& ids) {
  storage::build_id_position_index(t);
  auto held = t.write_rows(storage::row_field::kDeleted);
  auto& deleted = held.deleted();
  auto index = t.read_id_to_row();
  if (!index->has_value()) return;
  uint64_t newly = 0;
  for (uint64_t id : ids) {
    const auto it = (**index).find(id);
    if (it == (**index).end()) continue;
    const uint64_t r = it->second;
    if (deleted.size() <= r / 8) deleted.resize(r / 8 + 1, 0);
    const auto mask = static_cast<uint8_t>(1u << (r % 8));
    if ((deleted[r / 8] & mask) == 0) ++newly;
    deleted[r / 8] |= mask;
  }
  if (newly != 0) t.active_count_fetch_sub(newly);
  t.invalidate_read_caches();
}

}  // namespace zarn::testing
