#include "storage/table/string_value_index.h"

#include <functional>

#include "storage/table/table_storage.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

bool bit_set(std::span<const uint8_t> bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}

// A column's values with what says which rows to pass over.
struct ColumnRows {
  ColumnData values;
  std::function<bool(uint64_t)> passed_over;
};

// The rows held in memory with the deleted-row bitmap and the column's null
// bitmap (an empty bitmap: no row is null). None when the column holds no
// in-memory rows.
std::optional<ColumnRows> memory_rows(OnDemandStorage& t, size_t position) {
  ColumnRows out;
  {
    auto columns = t.read_columns();
    if (position >= columns->size() || (*columns)[position].len() == 0) return std::nullopt;
    out.values = (*columns)[position];
  }
  std::vector<uint8_t> deleted = t.deleted_snapshot();
  std::vector<uint8_t> nulls;
  {
    auto bitmaps = t.read_null_bitmaps();
    if (position < bitmaps->size()) nulls = (*bitmaps)[position];
  }
  out.passed_over = [deleted = std::move(deleted), nulls = std::move(nulls)](uint64_t j) {
    return bit_set(deleted, j) || bit_set(nulls, j);
  };
  return out;
}

// The column over every row of a table with no file footer whose memory
// holds none of its rows: a range read, with the deleted-row bitmap and the
// column's null flags. A failed read is an error, never an empty index.
Result<ColumnRows> range_rows(OnDemandStorage& t, const std::string& column, uint64_t rows) {
  ZARN_ASSIGN_OR_RETURN(auto read, read_columns_range(t, std::vector<std::string>{column}, 0, rows));
  ColumnRows out;
  auto it = read.find(column);
  out.values = it != read.end() ? std::move(it->second) : ColumnData::new_empty(type_code::kString);
  out.passed_over = [deleted = t.deleted_snapshot(), nulls = read_null_flags(t, column, 0, rows)](uint64_t j) {
    return bit_set(deleted, j) || (j < nulls.size() && nulls[j] != 0);
  };
  return out;
}

// Every stored row of the column; rows deleted in the file are passed over
// as well as null ones, since the index must name live rows.
Result<std::optional<ColumnRows>> stored_rows(OnDemandStorage& t, size_t position) {
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::optional<ColumnRows>();
  const size_t columns[] = {position};
  ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns(t, columns, *footer));
  ColumnRows out;
  out.values = std::move(scan.columns[0]);
  out.passed_over = [deleted = std::move(scan.deleted), nulls = std::move(scan.null_bitmaps[0])](uint64_t j) {
    return bit_set(deleted, j) || bit_set(nulls, j);
  };
  return std::optional<ColumnRows>(std::move(out));
}

}  // namespace

FastPath<std::shared_ptr<const StringValueIndex>> string_value_index(TableStorage& storage, std::string_view column) {
  const std::string name(column);
  if (auto kept = storage.cached_string_index(name)) return kept;
  OnDemandStorage& t = storage.file_object();
  if (t.has_pending_delta_store() || delta_file_row_count(t.path()) > 0) return not_applicable;
  std::optional<size_t> position;
  {
    auto schema = t.read_schema();
    position = schema->column_index(column);
    if (!position) return not_applicable;
    const StorageTypeCode code = schema->columns[*position].second;
    if (code != type_code::kString && code != type_code::kStringDict) return not_applicable;
  }
  auto ids = ids_for_row_range(t, 0, std::nullopt);
  if (!ids.ok()) return std::move(ids).error();
  auto index = std::make_shared<StringValueIndex>();
  if (!ids->empty()) {
    ColumnRows rows;
    const bool pending = t.footer_offset() != 0 && pending_row_count(t) > 0;
    // Stored rows not loaded into memory, followed by pending ones: the id
    // list counts both but the in-memory columns only the pending rows, so
    // positions would pair values with other rows' ids.
    if (pending && !t.fully_loaded()) return not_applicable;
    if (t.footer_offset() == 0 || pending) {
      auto held = memory_rows(t, *position);
      if (held) {
        rows = std::move(*held);
      } else {
        auto read = range_rows(t, name, ids->size());
        if (!read.ok()) return std::move(read).error();
        rows = std::move(read).value();
      }
    } else {
      auto read = stored_rows(t, *position);
      if (!read.ok()) return std::move(read).error();
      if (!read->has_value()) return not_applicable;
      rows = std::move(**read);
    }
    ColumnData values = std::move(rows.values).string_dict_to_string();
    const auto* strings = values.get_if<ColumnData::String>();
    if (!strings) return not_applicable;
    const uint64_t count = strings->offsets.empty() ? 0 : strings->offsets.size() - 1;
    const uint64_t n = std::min<uint64_t>(ids->size(), count);
    index->first_ids.reserve(n);
    for (uint64_t j = 0; j < n; ++j) {
      if (rows.passed_over(j)) continue;
      const uint64_t start = strings->offsets[j], end = strings->offsets[j + 1];
      if (start > end || end > strings->data.size()) continue;
      std::string_view text(reinterpret_cast<const char*>(strings->data.data()) + start, end - start);
      if (!is_valid_utf8(text)) continue;
      index->first_ids.try_emplace(std::string(text), (*ids)[j]);
    }
  }
  return storage.keep_string_index(name, std::move(index));
}

}  // namespace zarn::storage
