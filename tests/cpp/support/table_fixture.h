// Table files built from row groups for reader tests: each group chooses its
// block codec, its deleted rows, whether its ids are implicit and whether
// the footer's chunk index lists it. Groups may hold fewer columns than the
// schema (written before the later columns were added).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/file/format/block_codec.h"
#include "storage/file/format/header.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/column_data.h"

namespace zarn::testing {

struct FixtureGroup {
  std::vector<uint64_t> ids;
  std::vector<storage::ColumnData> columns;       // the writer's form of each column
  std::vector<std::vector<uint8_t>> null_bitmaps;  // bit set = NULL
  std::vector<uint64_t> deleted_rows;              // rows within the group
  uint8_t codec = storage::block_codec::kNone;
  bool implicit_ids = false;
  bool in_chunk_index = true;
};

// The bytes of a whole table file: header, blocks, footer (with its trailer).
inline std::vector<uint8_t> build_table_file(const storage::TableSchema& schema,
                                             const std::vector<FixtureGroup>& groups) {
  using namespace storage;
  std::vector<uint8_t> file(kHeaderSize, 0);
  FileFooter footer;
  footer.schema = schema;
  uint64_t live = 0;
  for (const FixtureGroup& g : groups) {
    auto encoded = encode_row_group_block({g.ids, g.columns, g.null_bitmaps}, file.size(), block_codec::kNone,
                                          g.implicit_ids);
    EXPECT_TRUE(encoded.ok()) << encoded.error().message;
    std::vector<uint8_t> block = encoded->block;
    RowGroupMeta meta = encoded->meta;
    const uint64_t id_bytes = block[30] == 1 ? 0 : 8 * g.ids.size();
    for (uint64_t row : g.deleted_rows) block[kRowGroupHeaderSize + id_bytes + row / 8] |= uint8_t(1u << (row % 8));
    if (g.codec != block_codec::kNone) {
      const std::span<const uint8_t> body(block.data() + kRowGroupHeaderSize, block.size() - kRowGroupHeaderSize);
      CompressedBlock packed = compress_block(body, g.codec);
      EXPECT_EQ(packed.codec, g.codec) << "body too small or too random to compress";
      block.resize(kRowGroupHeaderSize);
      block[28] = packed.codec;
      block.insert(block.end(), packed.stored.begin(), packed.stored.end());
    }
    meta.size = block.size();
    meta.deleted_count = static_cast<uint32_t>(g.deleted_rows.size());
    live += meta.row_count - meta.deleted_count;
    footer.row_groups.push_back(meta);
    footer.chunk_index.push_back(g.in_chunk_index ? encoded->chunk_index : std::vector<uint32_t>{});
    file.insert(file.end(), block.begin(), block.end());
  }
  FileHeader header;
  header.row_count = live;
  header.footer_offset = file.size();
  header.column_count = static_cast<uint32_t>(schema.columns.size());
  header.row_group_count = static_cast<uint32_t>(groups.size());
  auto footer_bytes = footer.encode();
  EXPECT_TRUE(footer_bytes.ok());
  file.insert(file.end(), footer_bytes->begin(), footer_bytes->end());
  const auto head = header.to_bytes();
  std::copy(head.begin(), head.end(), file.begin());
  return file;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

}  // namespace zarn::testing
