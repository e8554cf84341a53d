#include "storage/file/read/id_reads.h"

#include <algorithm>

#include "storage/file/read/arrow_io.h"
#include "storage/file/format/value_conversion.h"
#include "storage/file/blob/blob.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/read/cell_reads.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/covering_groups.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

using data::Value;

namespace {

bool bit_set(std::span<const uint8_t> bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

template <bool Utf8>
std::optional<std::span<const uint8_t>> byte_row(const ColumnData::ByteRows<Utf8>& c, uint64_t p) {
  if (p + 1 >= c.offsets.size()) return std::nullopt;
  const uint64_t start = c.offsets[p], end = c.offsets[p + 1];
  if (start > end || end > c.data.size()) return std::nullopt;
  return std::span<const uint8_t>(c.data.data() + start, end - start);
}

// Element p of a whole decoded chunk, for encodings without a one-cell reader.
Value decoded_element(const ColumnData& c, uint64_t p) {
  if (p >= c.len()) return Value();
  if (const auto* b = c.get_if<ColumnData::Bool>()) return Value::boolean(bit_set(b->data, p));
  if (const auto* i = c.get_if<ColumnData::Int64>()) return Value::int64(i->values[p]);
  if (const auto* f = c.get_if<ColumnData::Float64>()) return Value::float64(f->values[p]);
  if (const auto* s = c.get_if<ColumnData::String>()) {
    auto bytes = byte_row(*s, p);
    return bytes ? cell_bytes_to_string_value(*bytes) : Value();
  }
  if (const auto* s = c.get_if<ColumnData::Binary>()) {
    auto bytes = byte_row(*s, p);
    return bytes ? Value::binary(Value::Bytes(bytes->begin(), bytes->end())) : Value();
  }
  if (const auto* d = c.get_if<ColumnData::StringDict>()) {
    auto entry = d->entry(d->indices[p]);
    return entry ? cell_bytes_to_string_value(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(entry->data()),
                                                       entry->size()))
                 : Value();
  }
  return Value();  // vector kinds
}

// Row p of a vector column's payloads; Null where the payloads end early.
Result<Value> vector_row(const std::vector<uint8_t>& data, StorageTypeCode code, uint32_t dim, uint64_t p) {
  if (dim == 0 || vector_codec_of_type(code) == kNoCodec) return Value();
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(vector_codec_of_type(code), dim));
  if (width == 0 || p >= data.size() / width) return Value();
  return vector_payload_value(code, Bytes(data.data() + p * width, width), dim);
}

// One cell of a chunk starting at `at` (its encoding byte when `encoded`),
// decoding the whole chunk when no one-cell reader applies.
Result<Value> chunk_value(const MemoryBody& body, uint64_t at, bool encoded, StorageTypeCode code, uint64_t p,
                          uint64_t rows, const std::string& table_path) {
  ZARN_ASSIGN_OR_RETURN(auto cell, read_chunk_cell(body, at, encoded, code, p, table_path));
  if (cell) return std::move(*cell);
  Bytes chunk = body.bytes_view().subspan(at);
  if (encoded) {
    ZARN_ASSIGN_OR_RETURN(auto decoded, read_column_encoded(chunk, code, rows));
    return memory_cell_value(decoded.column, code, p, table_path);
  }
  ZARN_ASSIGN_OR_RETURN(auto decoded, ColumnData::from_bytes_typed(chunk, code));
  return memory_cell_value(decoded.column, code, p, table_path);
}

// The group's cells by its chunk index, without decompression or walking.
Result<std::optional<Row>> direct_row(const MemoryBody& body, const GroupLayout& g, std::span<const uint32_t> rcix,
                                      const TableSchema& schema, uint64_t id, const std::string& table_path) {
  ZARN_ASSIGN_OR_RETURN(auto p, find_row_in_group(body, g, id));
  if (!p) return std::optional<Row>();
  ZARN_ASSIGN_OR_RETURN(auto deleted, row_deleted_in_group(body, g, *p));
  if (!deleted || *deleted) return std::optional<Row>();
  Row row;
  row.reserve(schema.columns.size() + 1);
  row.emplace_back("_id", Value::int64(static_cast<int64_t>(id)));
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    const auto& [name, code] = schema.columns[c];
    const uint64_t nulls_at = rcix[c];
    const uint64_t chunk_at = nulls_at + g.bitmap_size();
    if (chunk_at >= body.size()) {
      row.emplace_back(name, Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(uint8_t null_byte, body.load<uint8_t>(nulls_at + *p / 8));
    if ((null_byte >> (*p % 8)) & 1) {
      row.emplace_back(name, Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(Value v, chunk_value(body, chunk_at, true, code, *p, g.rows, table_path));
    row.emplace_back(name, std::move(v));
  }
  return std::optional<Row>(std::move(row));
}

// The group's cells found by walking its sections in order; the body may be
// compressed or written without encoding bytes.
Result<std::optional<Row>> sequential_row(Bytes block, const GroupLayout& g, uint8_t codec, bool encoded,
                                          const TableSchema& schema, uint64_t id, const std::string& table_path) {
  ZARN_ASSIGN_OR_RETURN(BlockBody restored, decompress_block(codec, block.subspan(kRowGroupHeaderSize)));
  MemoryBody body(restored.bytes());
  if (body.size() < g.id_bytes()) return std::optional<Row>();
  ZARN_ASSIGN_OR_RETURN(auto p, find_row_in_group(body, g, id));
  if (!p) return std::optional<Row>();
  if (body.size() < g.id_bytes() + g.bitmap_size()) return std::optional<Row>();
  ZARN_ASSIGN_OR_RETURN(auto deleted, row_deleted_in_group(body, g, *p));
  if (!deleted || *deleted) return std::optional<Row>();
  Row row;
  row.emplace_back("_id", Value::int64(static_cast<int64_t>(id)));
  uint64_t pos = g.id_bytes() + g.bitmap_size();
  for (const auto& [name, code] : schema.columns) {
    // A group written before a column was added ends before its section.
    if (pos + g.bitmap_size() > body.size()) break;
    const uint64_t chunk_at = pos + g.bitmap_size();
    Bytes chunk = body.bytes_view().subspan(chunk_at);
    ZARN_ASSIGN_OR_RETURN(uint64_t length, encoded ? skip_column_encoded(chunk, code) : skip_bytes_typed(chunk, code));
    if (length > chunk.size()) return invalid_data("RG chunk extends past row group");
    const bool is_null = bit_set(body.bytes_view().subspan(pos, g.bitmap_size()), *p);
    if (is_null) {
      row.emplace_back(name, Value());
    } else {
      MemoryBody chunk_body(body.bytes_view().first(chunk_at + length));
      ZARN_ASSIGN_OR_RETURN(Value v, chunk_value(chunk_body, chunk_at, encoded, code, *p, g.rows, table_path));
      row.emplace_back(name, std::move(v));
    }
    pos = chunk_at + length;
  }
  return std::optional<Row>(std::move(row));
}

// The group's whole block in the file; empty when too short for a header.
Result<Bytes> group_block(Bytes file, const RowGroupMeta& m) {
  uint64_t end;
  if (!add_fits(m.offset, m.size, end) || end > file.size()) return invalid_data("RG extends past EOF");
  if (m.size < kRowGroupHeaderSize) return Bytes();
  return file.subspan(m.offset, m.size);
}

// The row with the id in group gi's block, one cell per column: straight
// from the chunk index where the group is uncompressed and encoded, else by
// walking the (decompressed) sections.
Result<std::optional<Row>> row_in_block(Bytes block, const FileFooter& footer, size_t gi, uint64_t id,
                                        const std::string& table_path) {
  const RowGroupMeta& m = footer.row_groups[gi];
  const uint8_t codec = block[28];
  const bool encoded = block[29] != 0;
  const GroupLayout g{m.row_count, m.first_id, block[30] == 1};
  const bool direct = codec == block_codec::kNone && encoded && gi < footer.chunk_index.size() &&
                      footer.chunk_index[gi].size() >= footer.schema.columns.size();
  if (direct) {
    return direct_row(MemoryBody(block.subspan(kRowGroupHeaderSize)), g, footer.chunk_index[gi], footer.schema, id,
                      table_path);
  }
  return sequential_row(block, g, codec, encoded, footer.schema, id, table_path);
}

// Decoded compressed groups kept for reads by id hold at most this many rows
// together, so that random lookups reuse a decompression without holding
// the whole table.
constexpr uint64_t kDecodedCacheRows = uint64_t{1} << 18;

bool same_group(const DecodedCacheEntry& e, size_t gi, const RowGroupMeta& m) {
  return e.row_group == gi && e.rows->ids.size() == m.row_count && !e.rows->ids.empty() &&
         e.rows->ids.front() == m.first_id;
}

// Group gi decoded, from the table's decoded cache or decoded now and kept.
Result<std::shared_ptr<const DecodedRowGroup>> cached_decoded_group(OnDemandStorage& t, Bytes block, size_t gi,
                                                                    const RowGroupMeta& m,
                                                                    const TableSchema& schema) {
  {
    auto cache = t.read_decoded_cache();
    for (const DecodedCacheEntry& e : *cache)
      if (same_group(e, gi, m)) return e.rows;
  }
  ZARN_ASSIGN_OR_RETURN(DecodedRowGroup decoded,
                        decode_row_group_block(block, m.first_id, m.row_count, schema.columns));
  auto rows = std::make_shared<const DecodedRowGroup>(std::move(decoded));
  auto cache = t.edit_decoded_cache();
  std::erase_if(*cache, [&](const DecodedCacheEntry& e) { return e.row_group == gi; });
  uint64_t held = rows->ids.size();
  for (const DecodedCacheEntry& e : *cache) held += e.rows->ids.size();
  while (!cache->empty() && held > kDecodedCacheRows) {
    held -= cache->front().rows->ids.size();
    cache->erase(cache->begin());
  }
  cache->push_back({gi, rows});
  t.set_decoded_cache_used(true);
  return rows;
}

// The live row with the id in a decoded group.
Result<std::optional<Row>> row_of_decoded_group(const DecodedRowGroup& group, const TableSchema& schema, uint64_t id,
                                                const std::string& table_path) {
  auto at = std::lower_bound(group.ids.begin(), group.ids.end(), id);
  if (at == group.ids.end() || *at != id) return std::optional<Row>();
  const uint64_t k = static_cast<uint64_t>(at - group.ids.begin());
  if (bit_set(group.deleted, k)) return std::optional<Row>();
  Row row;
  row.reserve(schema.columns.size() + 1);
  row.emplace_back("_id", Value::int64(static_cast<int64_t>(id)));
  for (size_t c = 0; c < schema.columns.size() && c < group.columns.size(); ++c) {
    const auto& [name, code] = schema.columns[c];
    if (c < group.null_bitmaps.size() && bit_set(group.null_bitmaps[c], k)) {
      row.emplace_back(name, Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(Value v, memory_cell_value(group.columns[c], code, k, table_path));
    row.emplace_back(name, std::move(v));
  }
  return std::optional<Row>(std::move(row));
}

// The in-memory row at position p, built under the schema, columns and null
// bitmap read locks.
Result<Row> memory_row(const OnDemandStorage& t, uint64_t id, uint64_t p) {
  auto view = t.read_rows(row_field::kSchema | row_field::kColumns | row_field::kNullBitmaps);
  const auto& schema = view.schema();
  const auto& columns = view.columns();
  const auto& nulls = view.null_bitmaps();
  Row row;
  row.reserve(schema.columns.size() + 1);
  row.emplace_back("_id", Value::int64(static_cast<int64_t>(id)));
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    const auto& [name, code] = schema.columns[c];
    if (c >= columns.size() || (c < nulls.size() && bit_set(nulls[c], p))) {
      row.emplace_back(name, Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(Value v, memory_cell_value(columns[c], code, p, t.path()));
    row.emplace_back(name, std::move(v));
  }
  return row;
}

// The live in-memory position of the id, found by binary search of `ids`.
// Ids loaded from the file for the id index have no in-memory values: such
// a position is left to the file, which holds the row's values.
std::optional<uint64_t> live_memory_position(const OnDemandStorage& t, uint64_t id) {
  std::optional<uint64_t> p;
  {
    auto ids = t.read_ids();
    auto it = std::lower_bound(ids->begin(), ids->end(), id);
    if (it == ids->end() || *it != id) return std::nullopt;
    p = static_cast<uint64_t>(it - ids->begin());
    if (bit_set(*t.read_deleted(), *p)) return std::nullopt;
  }
  auto columns = t.read_columns();
  const bool held = columns->empty() ||
                    std::any_of(columns->begin(), columns->end(), [&](const ColumnData& c) { return c.len() > *p; });
  return held ? p : std::nullopt;
}

}  // namespace

Result<Value> memory_cell_value(const ColumnData& column, StorageTypeCode code, uint64_t p,
                                const std::string& table_path) {
  if (p >= column.len()) return Value();
  if (const auto* b = column.get_if<ColumnData::Binary>()) {
    auto bytes = byte_row(*b, p);
    if (!bytes) return Value();
    if (code != type_code::kBlob) return Value::binary(Value::Bytes(bytes->begin(), bytes->end()));
    ZARN_ASSIGN_OR_RETURN(auto payload, blob_read(table_path, *bytes));
    return Value::blob(std::move(payload));
  }
  if (const auto* v = column.get_if<ColumnData::FixedList>()) return vector_row(v->data, code, v->dim, p);
  if (const auto* v = column.get_if<ColumnData::Float16List>()) return vector_row(v->data, code, v->dim, p);
  if (const auto* v = column.get_if<ColumnData::QuantizedList>()) return vector_row(v->data, code, v->dim, p);
  return stored_cell_value(decoded_element(column, p), code);
}

namespace {

// The file's two mappings (ensure_point_mmap): uncompressed groups are
// probed through the point map, compressed blocks, read whole, through the
// scan map.
struct RowMaps {
  std::shared_ptr<const MappedFile> scan;
  std::shared_ptr<const MappedFile> point;
};

// Both maps, made current under the slot's lock (held by the caller).
Result<RowMaps> row_maps(MmapSlot& slot, int fd) {
  RowMaps maps;
  ZARN_ASSIGN_OR_RETURN(maps.point, ensure_point_mmap(slot, fd));
  maps.scan = slot.map;
  return maps;
}

// Starts the reads of the pages a read of the id's row in group gi touches
// first, as far as the directory tells them before the group's header is
// read: the header, the id the dense guess names and its deletion byte, and
// per column (by the chunk index) its null byte, the chunk's start, the
// place a fixed-width value of the row would take in it and, for text kept
// as a dictionary, the chunk's last pages. On a cold file the row's reads
// then wait for the disk about once instead of once per page.
constexpr uint64_t kDictionaryTailPages = 3;

void prefetch_row(const MappedFile& map, const FileFooter& footer, size_t gi, uint64_t id) {
  const RowGroupMeta& m = footer.row_groups[gi];
  if (m.row_count == 0 || m.size < kRowGroupHeaderSize || !map.looks_cold(m.offset)) return;
  const uint64_t rows = m.row_count;
  const uint64_t guess = id > m.first_id ? std::min(id - m.first_id, rows - 1) : 0;
  const uint64_t body = m.offset + kRowGroupHeaderSize;
  const uint64_t end = m.offset + m.size;
  const uint64_t bitmap = (rows + 7) / 8;
  std::vector<uint64_t> at{m.offset, body + 8 * guess, body + 8 * rows + guess / 8};
  if (gi < footer.chunk_index.size()) {
    const std::vector<uint32_t>& index = footer.chunk_index[gi];
    for (size_t c = 0; c < index.size(); ++c) {
      const uint64_t chunk = body + index[c] + bitmap;
      const uint64_t chunk_end = c + 1 < index.size() ? body + index[c + 1] : end;
      if (chunk >= chunk_end || chunk_end > end) continue;
      at.insert(at.end(), {body + index[c] + guess / 8, chunk, chunk + (chunk_end - chunk) * guess / rows});
      // A dictionary chunk keeps its entries at its end: the last pages
      // hold those of a small dictionary.
      if (c < footer.schema.columns.size() && footer.schema.columns[c].second == type_code::kStringDict)
        for (uint64_t back = 1; back <= kDictionaryTailPages * kPageSize && back <= chunk_end - chunk; back += kPageSize)
          at.push_back(chunk_end - back);
    }
  }
  prefetch_pages(map, at);
}

// `prefetch`: the map of `point`, whose pages prefetch_row asks for.
Result<std::optional<Row>> lookup_in_groups(Bytes point, Bytes scan, const FileFooter& footer, uint64_t id,
                                            const std::string& table_path, const MappedFile* prefetch = nullptr) {
  for (size_t gi : groups_covering_id(footer.row_groups, id)) {
    const RowGroupMeta& m = footer.row_groups[gi];
    if (prefetch) prefetch_row(*prefetch, footer, gi, id);
    ZARN_ASSIGN_OR_RETURN(Bytes block, group_block(point, m));
    if (block.empty()) continue;
    if (block[28] != block_codec::kNone) {
      ZARN_ASSIGN_OR_RETURN(block, group_block(scan, m));
    }
    ZARN_ASSIGN_OR_RETURN(auto row, row_in_block(block, footer, gi, id, table_path));
    if (row) return row;
  }
  return std::optional<Row>();
}

}  // namespace

Result<std::optional<Row>> lookup_in_row_groups(Bytes file, const FileFooter& footer, uint64_t id,
                                                const std::string& table_path) {
  return lookup_in_groups(file, file, footer, id, table_path);
}

Result<std::optional<Row>> read_stored_row(OnDemandStorage& t, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::optional<Row>();
  RowMaps maps;
  {
    auto file = t.read_file();
    if (!file->has_value()) return not_connected("File not open for point lookup");
    auto slot = t.edit_mmap();
    ZARN_ASSIGN_OR_RETURN(maps, row_maps(*slot, (*file)->fd()));
  }
  for (size_t gi : groups_covering_id(footer->row_groups, id)) {
    const RowGroupMeta& m = footer->row_groups[gi];
    prefetch_row(*maps.point, *footer, gi, id);
    ZARN_ASSIGN_OR_RETURN(Bytes block, group_block(maps.point->bytes(), m));
    if (block.empty()) continue;
    std::optional<Row> row;
    if (block[28] != block_codec::kNone) {
      ZARN_ASSIGN_OR_RETURN(block, group_block(maps.scan->bytes(), m));
      ZARN_ASSIGN_OR_RETURN(auto group, cached_decoded_group(t, block, gi, m, footer->schema));
      ZARN_ASSIGN_OR_RETURN(row, row_of_decoded_group(*group, footer->schema, id, t.path()));
    } else {
      ZARN_ASSIGN_OR_RETURN(row, row_in_block(block, *footer, gi, id, t.path()));
    }
    if (row) return row;
  }
  return std::optional<Row>();
}

Result<std::optional<Row>> point_lookup(OnDemandStorage& t, uint64_t id) {
  if (t.footer_offset() == 0) return std::optional<Row>();
  if (auto p = live_memory_position(t, id)) {
    ZARN_ASSIGN_OR_RETURN(Row row, memory_row(t, id, *p));
    return std::optional<Row>(std::move(row));
  }
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::optional<Row>();
  auto file = t.read_file();
  if (!file->has_value()) return not_connected("File not open for point lookup");
  auto slot = t.edit_mmap();
  ZARN_ASSIGN_OR_RETURN(RowMaps maps, row_maps(*slot, (*file)->fd()));
  return lookup_in_groups(maps.point->bytes(), maps.scan->bytes(), *footer, id, t.path(), maps.point.get());
}

IdPosition contains_id(OnDemandStorage& t, uint64_t id) {
  if (t.read_delta_store()->deleted().contains(id)) return {};
  build_id_position_index(t);
  auto view = t.read_rows(row_field::kDeleted | row_field::kIdToRow);
  const auto& deleted = view.deleted();
  const auto& index = view.id_to_row();
  if (!index.has_value()) return {};
  auto it = index->find(id);
  if (it == index->end()) return {};
  if (bit_set(deleted, it->second)) return {};
  return {true, it->second};
}

namespace {

bool id_exists_once(OnDemandStorage& t, uint64_t id) {
  if (t.read_delta_store()->deleted().contains(id)) return false;
  build_id_position_index(t);
  {
    auto view = t.read_rows(row_field::kDeleted | row_field::kIdToRow);
    const auto& deleted = view.deleted();
    const auto& index = view.id_to_row();
    if (index.has_value()) {
      auto it = index->find(id);
      if (it != index->end() && !bit_set(deleted, it->second)) return true;
    }
  }
  // The log's row is looked up where it lies, not by reading the whole log.
  auto pending = load_delta_rows(t.path(), std::span<const uint64_t>(&id, 1));
  return pending.ok() && pending->has_value() && !(*pending)->ids.empty();
}

}  // namespace

bool id_exists(OnDemandStorage& t, uint64_t id) {
  // A save moving rows between memory, the log and the file between the
  // looks at each would hide the row: read again until no move overlapped.
  return t.row_moves.read_stable([&] { return id_exists_once(t, id); });
}

}  // namespace zarn::storage
