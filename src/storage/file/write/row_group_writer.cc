// Row groups encoded into a block sink (row_group_writer.h): the rows of a
// write cut into groups, each group's block and zone map prepared (the
// groups after the first side by side) and placed in row order, the
// dictionary form chosen by the first group of a whole-file write, and the
// group size of a whole-file write. Placing them in the table file is
// row_group_placement.cc.
#include "storage/file/write/row_group_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <optional>

#include "common/tasks/parallel.h"
#include "storage/file/format/column_stats.h"
#include "storage/file/write/row_bitmaps.h"

namespace zarn::storage {

using row_bitmaps::slice_bits;

namespace {

// The form a column takes in a block, given the code its footer records.
ColumnData block_form(ColumnData part, StorageTypeCode code) {
  if (code == type_code::kStringDict && part.is<ColumnData::String>()) {
    if (auto dict = part.build_string_dict()) return std::move(*dict);
  }
  return part;
}

// The first group of a whole-file write picks the dictionary form for string
// columns where it clearly pays; a column recorded as dictionary but written
// plain would be read with the wrong layout, so it is recorded as plain.
void choose_dictionary_codes(GroupWriter& w, std::span<const ColumnData* const> parts, uint64_t rows) {
  for (size_t j = 0; j < parts.size() && j < w.codes.size(); ++j) {
    // Only text columns have a dictionary form; a longer one is judged on
    // the group's rows.
    const ColumnData& part = *parts[j];
    const bool text = part.is<ColumnData::String>();
    if (text && (part.len() == rows ? maybe_dictionary_encode(part) : maybe_dictionary_encode(part.slice(0, rows)))) {
      w.codes[j] = type_code::kStringDict;
    } else if (w.codes[j] == type_code::kStringDict) {
      w.codes[j] = type_code::kString;
    }
  }
}

// One group's block encoded for any position (the writer sets the offset
// when it places the block), with its zone map when the writer keeps them.
struct PreparedGroup {
  EncodedRowGroup encoded;
  std::vector<ZoneMapEntry> zone_map;
};

Result<PreparedGroup> prepare_group(GroupWriter& w, const RowsToWrite& rows, uint64_t start, uint64_t end) {
  const uint64_t from = rows.first_row + start;
  const uint64_t to = rows.first_row + end;
  const size_t c = rows.columns.size();
  // A column is written where it lies when the group starts at its first
  // row and keeps its form; otherwise its rows are copied out (and the copy
  // takes the block's form).
  std::vector<ColumnData> owned;
  owned.reserve(c);
  std::vector<const ColumnData*> parts(c, nullptr);
  std::vector<uint64_t> starts(c, 0);
  std::vector<std::vector<uint8_t>> bitmaps;
  bitmaps.reserve(c);
  for (size_t j = 0; j < c; ++j) {
    if (from != 0 && rows.columns[j].is<ColumnData::FixedList>()) {
      // Float32 vectors are encoded from where they lie (they take no
      // other form and have no zone map).
      parts[j] = &rows.columns[j];
      starts[j] = from;
    } else if (from != 0) {
      owned.push_back(rows.columns[j].slice(from, to));
      parts[j] = &owned.back();
    } else {
      parts[j] = &rows.columns[j];
    }
    bitmaps.push_back(j < rows.null_bitmaps.size() ? slice_bits(rows.null_bitmaps[j], from, to)
                                                   : std::vector<uint8_t>());
  }
  if (w.first_group && w.choose_dictionary) choose_dictionary_codes(w, parts, end - start);
  PreparedGroup out;
  if (w.zone_maps) out.zone_map = row_group_zone_map(std::span<const ColumnData* const>(parts), end - start);
  std::vector<ColumnData> forms;
  forms.reserve(c);
  for (size_t j = 0; j < c; ++j) {
    const StorageTypeCode code = j < w.codes.size() ? w.codes[j] : type_code_of_kind(*parts[j]);
    if (code == type_code::kStringDict && parts[j]->is<ColumnData::String>()) {
      // A copy made for this group is turned into the block's form as it
      // is; the table's own column is sliced first.
      forms.push_back(block_form(from != 0 ? std::move(owned[j]) : parts[j]->slice(0, end - start), code));
      parts[j] = &forms.back();
    }
  }
  const std::vector<uint8_t> deleted = slice_bits(rows.deleted, from, to);
  RowGroupRows group{rows.ids.subspan(start, end - start), {}, bitmaps, deleted, parts, starts};
  ZARN_ASSIGN_OR_RETURN(out.encoded, encode_row_group_block(group, 0, w.codec, w.implicit_ids_allowed,
                                                           /*borrow_vectors=*/true));
  if (out.encoded.body_size > w.max_body_bytes) out.zone_map.clear();
  return out;
}

Status place_group(GroupWriter& w, PreparedGroup g, BlockSink& sink) {
  g.encoded.meta.offset = sink.position();
  ZARN_TRY(write_encoded_block(g.encoded, sink));
  w.row_groups.push_back(g.encoded.meta);
  w.chunk_index.push_back(std::move(g.encoded.chunk_index));
  if (w.zone_maps) w.zone_map_lists.push_back(std::move(g.zone_map));
  return ok_status();
}

Status write_group_range(GroupWriter& w, const RowsToWrite& rows, uint64_t start, uint64_t end,
                         BlockSink& sink) {
  ZARN_ASSIGN_OR_RETURN(PreparedGroup g, prepare_group(w, rows, start, end));
  // Only ever cleared once: later groups may be encoding while this runs.
  if (w.first_group) w.first_group = false;
  if (g.encoded.body_size > w.max_body_bytes) {
    if (end - start == 1) {
      return invalid_input("a row of {} bytes exceeds the row-group block limit of {} bytes", g.encoded.body_size,
                           w.max_body_bytes);
    }
    const uint64_t mid = start + (end - start) / 2;
    ZARN_TRY(write_group_range(w, rows, start, mid, sink));
    return write_group_range(w, rows, mid, end, sink);
  }
  return place_group(w, std::move(g), sink);
}

uint64_t estimated_row_bytes(StorageTypeCode code, const ColumnData* column) {
  if (!column) {
    switch (code) {
      case 1: return 1;
      case 12: case 13: case 14: case 18: return 16;
      case 17: return 32;
      default: return code >= 20 && code <= 26 ? 16 : 8;
    }
  }
  return std::visit(
      [&](const auto& c) -> uint64_t {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, ColumnData::Bool> || std::is_same_v<K, ColumnData::Int64> ||
                      std::is_same_v<K, ColumnData::Float64>) {
          return code == type_code::kBool ? 1 : 8;
        } else if constexpr (std::is_same_v<K, ColumnData::String> || std::is_same_v<K, ColumnData::Binary>) {
          const uint64_t rows = c.offsets.empty() ? 0 : c.offsets.size() - 1;
          if (rows < 2) return 16;
          const uint64_t k = std::min<uint64_t>(rows - 1, 2048);
          return (c.offsets[k] - c.offsets[0]) / k + 4;
        } else if constexpr (std::is_same_v<K, ColumnData::StringDict>) {
          return 4;
        } else if constexpr (std::is_same_v<K, ColumnData::FixedList>) {
          return std::max<uint64_t>(uint64_t{4} * c.dim, 8);
        } else if constexpr (std::is_same_v<K, ColumnData::Float16List>) {
          return std::max<uint64_t>(uint64_t{2} * c.dim, 4);
        } else {
          auto width = vector_row_byte_width(static_cast<uint8_t>(c.codec), c.dim);
          return width.ok() ? *width : 16;
        }
      },
      column->variant());
}

}  // namespace

Status write_row_groups(GroupWriter& w, const RowsToWrite& rows, uint64_t group_rows, BlockSink& sink) {
  group_rows = std::max<uint64_t>(group_rows, 1);
  const uint64_t total = rows.ids.size();
  uint64_t start = 0;
  // The first group may settle the columns' codes, which every later group
  // follows: it is written before the others are encoded.
  if (start < total) {
    ZARN_TRY(write_group_range(w, rows, start, std::min(start + group_rows, total), sink));
    start = std::min(start + group_rows, total);
  }
  // Later groups are encoded side by side a window at a time (bounding the
  // blocks held at once), and each window is placed in row order while the
  // next one is encoded; a group over the block limit is split as written
  // alone. The placing task touches only the writer's lists of placed
  // groups, which encoding never reads.
  const size_t window = std::max<size_t>(2, 2 * parallel::concurrency());
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  using Prepared = std::vector<std::optional<Result<PreparedGroup>>>;
  Ranges placing_ranges;
  Prepared placing;
  auto place_all = [&]() -> Status {
    for (size_t i = 0; i < placing.size(); ++i) {
      Result<PreparedGroup>& g = *placing[i];
      if (!g.ok()) return std::move(g).error();
      if (g->encoded.body_size > w.max_body_bytes) {
        ZARN_TRY(write_group_range(w, rows, placing_ranges[i].first, placing_ranges[i].second, sink));
      } else {
        ZARN_TRY(place_group(w, std::move(g).value(), sink));
      }
    }
    return ok_status();
  };
  while (start < total || !placing.empty()) {
    Ranges ranges;
    for (uint64_t s = start; s < total && ranges.size() < window; s += group_rows)
      ranges.emplace_back(s, std::min(s + group_rows, total));
    if (!ranges.empty()) start = ranges.back().second;
    Prepared prepared(ranges.size());
    const size_t placer = placing.empty() ? 0 : 1;
    Status placed = ok_status();
    auto job = [&](size_t i) {
      if (i < placer) placed = place_all();
      else prepared[i - placer] = prepare_group(w, rows, ranges[i - placer].first, ranges[i - placer].second);
    };
    const size_t jobs = placer + ranges.size();
    if (jobs == 1) job(0);
    else parallel::for_each(jobs, job);
    ZARN_TRY(std::move(placed));
    placing = std::move(prepared);
    placing_ranges = std::move(ranges);
  }
  return ok_status();
}

std::array<uint8_t, kRowGroupHeaderSize> empty_row_group_header(uint32_t column_count) {
  RowGroupHeader h;
  h.column_count = column_count;
  h.encoded = 0;
  return h.to_bytes();
}

uint32_t choose_row_group_size(const TableSchema& schema, std::span<const ColumnData> columns, uint64_t rows) {
  if (rows < kDefaultRowGroupSize || schema.columns.empty()) return kDefaultRowGroupSize;
  uint64_t width = 0;
  for (size_t j = 0; j < schema.columns.size(); ++j) {
    width += estimated_row_bytes(schema.columns[j].second, j < columns.size() ? &columns[j] : nullptr);
  }
  if (width < 20) return 131072;
  if (width <= 100) return 65536;
  return 32768;
}

std::string unique_temp_path(const std::string& table_path) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  std::filesystem::path p(table_path);
  p.replace_extension("zarn." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  return p.string();
}

bool is_temporary_table_path(const std::string& table_path) {
  const std::filesystem::path p(table_path);
  return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& part) { return part == ".zarn_tmp"; });
}

}  // namespace zarn::storage
