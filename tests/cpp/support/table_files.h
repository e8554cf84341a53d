// Table files with stored rows for tests of the table file object, written
// by hand from the row-group encoder: rows 1..n of an Int64 column "a" and a
// String column "name" in one row group.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::testing {

inline storage::TableSchema schema_a_name() {
  storage::TableSchema s;
  s.add_column("a", storage::type_code::kInt64);
  s.add_column("name", storage::type_code::kString);
  return s;
}

inline storage::ColumnData strings(const std::vector<std::string>& values) {
  storage::ColumnData::String s{{0}, {}};
  for (const std::string& v : values) {
    s.data.insert(s.data.end(), v.begin(), v.end());
    s.offsets.push_back(s.data.size());
  }
  return s;
}

// Writes the file and answers its footer; `deleted_count` is recorded in the
// group's directory entry.
inline storage::FileFooter write_stored_rows(const std::string& path, uint64_t n, uint32_t deleted_count = 0) {
  using namespace storage;
  std::vector<uint64_t> ids;
  std::vector<int64_t> a;
  std::vector<std::string> names;
  for (uint64_t i = 1; i <= n; ++i) {
    ids.push_back(i);
    a.push_back(static_cast<int64_t>(i));
    names.push_back("n" + std::to_string(i));
  }
  std::vector<ColumnData> columns = {ColumnData::Int64{a}, strings(names)};
  std::vector<std::vector<uint8_t>> nulls(2);
  auto group = encode_row_group_block(RowGroupRows{ids, columns, nulls}, kHeaderSize, block_codec::kNone, true);
  EXPECT_TRUE(group.ok());
  FileFooter footer;
  footer.schema = schema_a_name();
  footer.row_groups = {group->meta};
  footer.row_groups[0].deleted_count = deleted_count;
  footer.zone_maps = {row_group_zone_map(columns, n)};
  footer.chunk_index = {group->chunk_index};
  auto footer_bytes = footer.encode();
  EXPECT_TRUE(footer_bytes.ok());
  FileHeader header;
  header.row_count = n - deleted_count;
  header.column_count = 2;
  header.footer_offset = kHeaderSize + group->block.size();
  header.row_group_count = 1;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&](const auto& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  put(header.to_bytes());
  put(group->block);
  put(*footer_bytes);
  put(footer_trailer(footer_bytes->size()));
  return footer;
}

}  // namespace zarn::testing
