// Random table files of every row-group shape the writers produce
// (compressed, plain chunks, implicit ids, no chunk index, no zone map,
// groups written before later columns existed), with NULLs and deleted
// rows, and the stored rows as a naive reader sees them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "storage/file/format/block_codec.h"
#include "storage/file/format/header.h"
#include "storage/file/format/column_data.h"
#include "table_file_builder.h"

namespace zarn::testing {

inline constexpr int64_t kTwo53 = int64_t{1} << 53;

// Columns: i Int64, u UInt64, ts Timestamp, f Float64, b Bool, s String,
// d dictionary String, bin Binary.
inline storage::TableSchema scan_schema() {
  return make_schema({{"i", storage::type_code::kInt64},
                               {"u", storage::type_code::kUInt64},
                               {"ts", storage::type_code::kTimestamp},
                               {"f", storage::type_code::kFloat64},
                               {"b", storage::type_code::kBool},
                               {"s", storage::type_code::kString},
                               {"d", storage::type_code::kStringDict},
                               {"bin", storage::type_code::kBinary}});
}
inline constexpr size_t kColumns = 8;

using Stored = std::variant<int64_t, double, bool, std::string>;

// One stored row as a naive reader sees it: no value for NULL or a column
// its group does not hold.
struct ModelRow {
  bool deleted = false;
  std::vector<std::optional<Stored>> cells;
};

struct RandomFile {
  std::vector<TestGroup> groups;
  std::vector<ModelRow> rows;  // by row position

  explicit RandomFile(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const int64_t special[] = {kTwo53, kTwo53 + 1, -kTwo53 - 1, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min(), 3};
    uint64_t next_id = 1;
    const int group_count = 1 + pick(5);
    for (int g = 0; g < group_count; ++g) {
      TestGroup group;
      const bool compressed = pick(4) == 0;
      const uint64_t n = compressed ? 120 : 1 + pick(40);
      if (compressed) group.codec = pick(2) ? storage::block_codec::kZstd : storage::block_codec::kLz4;
      group.encoded = pick(5) != 0;
      group.implicit_ids = pick(3) == 0;
      group.chunk_index = pick(4) != 0;
      group.zone_map = pick(4) != 0;
      const size_t held = pick(5) == 0 ? 1 + pick(kColumns - 1) : kColumns;  // written before later columns
      storage::ColumnData::Int64 i, u, ts;
      storage::ColumnData::Float64 f;
      storage::ColumnData::Bool b{std::vector<uint8_t>(storage::bitmap_bytes(n), 0), n};
      storage::ColumnData::String s{{0}, {}};
      storage::ColumnData::Binary bin{{0}, {}};
      group.nulls.assign(kColumns, std::vector<uint8_t>(storage::bitmap_bytes(n), 0));
      for (uint64_t r = 0; r < n; ++r) {
        ModelRow row;
        row.deleted = pick(8) == 0;
        if (row.deleted) group.deleted.push_back(r);
        group.ids.push_back(next_id++);
        const int64_t iv = pick(6) == 0 ? special[pick(6)] : pick(21) - 10;
        const int64_t uv = pick(6) == 0 ? special[pick(6)] : pick(30);
        const int64_t tv = int64_t{pick(10)} * 1000000;
        const double fv = pick(20) == 0 ? std::nan("") : pick(30) == 0 ? -std::numeric_limits<double>::infinity() : (pick(41) - 20) / 4.0;
        const bool bv = pick(2) == 1;
        const std::string sv = pick(8) == 0 ? "" : "s" + std::to_string(pick(5));
        i.values.push_back(iv);
        u.values.push_back(uv);
        ts.values.push_back(tv);
        f.values.push_back(fv);
        if (bv) b.data[r / 8] |= uint8_t(1u << (r % 8));
        s.data.insert(s.data.end(), sv.begin(), sv.end());
        s.offsets.push_back(s.data.size());
        bin.data.push_back(uint8_t(pick(3)));
        bin.offsets.push_back(bin.data.size());
        const Stored values[kColumns] = {iv, uv, tv, fv, bv, sv, sv, std::string(1, char(bin.data.back()))};
        for (size_t c = 0; c < kColumns; ++c) {
          const bool null = c < held && pick(7) == 0;
          if (null) group.nulls[c][r / 8] |= uint8_t(1u << (r % 8));
          row.cells.push_back(c < held && !null ? std::optional<Stored>(values[c]) : std::nullopt);
        }
        rows.push_back(row);
      }
      storage::ColumnData strings(s);
      group.columns = {i, u, ts, f, b, strings, *strings.build_string_dict(), bin};
      group.columns.resize(held);
      groups.push_back(group);
    }
  }
};

// Whether a stored value lies in [lo, hi] or in the list, as the numeric
// filters compare. Exact comparisons: long double holds every int64 and
// every double.
inline bool in_range(const Stored& v, double lo, double hi) {
  if (std::isnan(lo) || std::isnan(hi)) return false;
  long double x;
  if (const auto* b = std::get_if<bool>(&v)) {
    // Bool columns read as 0 and 1 against bounds rounded to 0 or 1.
    const int l = lo > 0.5, h = hi > 0.5;
    return l <= *b && *b <= h;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) x = *i;
  else x = std::get<double>(v);
  return !std::isnan(x) && lo <= x && x <= hi;
}

inline bool in_list(const Stored& v, const std::vector<int64_t>& list) {
  for (int64_t want : list) {
    if (const auto* i = std::get_if<int64_t>(&v); i && *i == want) return true;
    if (const auto* d = std::get_if<double>(&v); d && static_cast<long double>(*d) == static_cast<long double>(want))
      return true;
  }
  return false;
}

}  // namespace zarn::testing
