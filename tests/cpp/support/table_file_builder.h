// Table files built group by group for reader tests, with the shapes the
// writers choose among (compressed or not, implicit ids, plain chunks
// without encoding bytes, missing chunk index, deleted rows) under the
// test's control.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/file/format/block_codec.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/header.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/column_data.h"

namespace zarn::testing {

struct TestGroup {
  std::vector<uint64_t> ids;
  // One per schema column, or fewer: a group written before later columns were added.
  std::vector<storage::ColumnData> columns;
  std::vector<std::vector<uint8_t>> nulls;  // per column, bit set = NULL; may be short
  std::vector<uint64_t> deleted;            // row positions marked in the deletion vector
  uint8_t codec = storage::block_codec::kNone;
  bool encoded = true;
  bool implicit_ids = false;
  bool chunk_index = true;
  bool zone_map = true;
};

inline std::vector<uint8_t> encode_test_group(const TestGroup& g, uint64_t offset, storage::RowGroupMeta& meta,
                                              std::vector<uint32_t>& rcix) {
  using namespace storage;
  const uint64_t r = g.ids.size();
  ByteCursor body;
  if (!g.implicit_ids)
    for (uint64_t id : g.ids) body.write_u64(id);
  std::vector<uint8_t> dv(bitmap_bytes(r), 0);
  for (uint64_t p : g.deleted) dv[p / 8] |= uint8_t(1u << (p % 8));
  body.write(dv);
  for (size_t c = 0; c < g.columns.size(); ++c) {
    rcix.push_back(uint32_t(body.position()));
    std::vector<uint8_t> nulls(bitmap_bytes(r), 0);
    if (c < g.nulls.size())
      for (size_t i = 0; i < g.nulls[c].size() && i < nulls.size(); ++i) nulls[i] = g.nulls[c][i];
    body.write(nulls);
    Status st = g.encoded ? write_column_encoded(g.columns[c], body) : g.columns[c].write_plain(body);
    EXPECT_TRUE(st.ok());
  }
  CompressedBlock stored = compress_block(body.buffer(), g.codec);
  EXPECT_EQ(stored.codec, g.codec) << "test data too small or too random to compress";
  RowGroupHeader h;
  h.row_count = uint32_t(r);
  h.column_count = uint32_t(g.columns.size());
  if (r) {
    h.min_id = *std::min_element(g.ids.begin(), g.ids.end());
    h.max_id = *std::max_element(g.ids.begin(), g.ids.end());
  }
  h.codec = stored.codec;
  h.encoded = g.encoded ? 1 : 0;
  h.implicit_ids = g.implicit_ids ? 1 : 0;
  auto head = h.to_bytes();
  std::vector<uint8_t> block(head.begin(), head.end());
  block.insert(block.end(), stored.stored.begin(), stored.stored.end());
  meta = {offset, block.size(), h.min_id, h.max_id, uint32_t(r), uint32_t(g.deleted.size())};
  return block;
}

// The bytes of a table file holding the groups in order; `edit_footer`, when
// given, changes the footer before it is written (to describe damage).
inline std::vector<uint8_t> build_table_file(const storage::TableSchema& schema, const std::vector<TestGroup>& groups,
                                             const std::function<void(storage::FileFooter&)>& edit_footer = {}) {
  using namespace storage;
  std::vector<uint8_t> file(kHeaderSize, 0);
  FileFooter footer;
  footer.schema = schema;
  uint64_t live = 0;
  for (const TestGroup& g : groups) {
    RowGroupMeta meta;
    std::vector<uint32_t> rcix;
    auto block = encode_test_group(g, file.size(), meta, rcix);
    file.insert(file.end(), block.begin(), block.end());
    footer.row_groups.push_back(meta);
    footer.chunk_index.push_back(g.chunk_index ? rcix : std::vector<uint32_t>{});
    footer.zone_maps.push_back(g.zone_map ? row_group_zone_map(g.columns, g.ids.size()) : std::vector<ZoneMapEntry>{});
    live += meta.row_count - meta.deleted_count;
  }
  if (edit_footer) edit_footer(footer);
  FileHeader h;
  h.row_count = live;
  h.column_count = uint32_t(schema.columns.size());
  h.footer_offset = file.size();
  h.row_group_count = uint32_t(groups.size());
  h.created_at = h.modified_at = 1700000000;
  auto footer_bytes = footer.encode();
  EXPECT_TRUE(footer_bytes.ok());
  file.insert(file.end(), footer_bytes->begin(), footer_bytes->end());
  auto head = h.to_bytes();
  std::copy(head.begin(), head.end(), file.begin());
  return file;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline storage::TableSchema make_schema(const std::vector<std::pair<std::string, storage::StorageTypeCode>>& columns) {
  storage::TableSchema s;
  for (const auto& [name, code] : columns) s.add_column(name, code);
  return s;
}

}  // namespace zarn::testing
