// Optimizer statistics of a table (`TableStats`), written by ANALYZE to the
// side file "<table file>.cbo_stats" and read back by the planner-facing
// readers. The file is one little-endian record; a record is current only
// while its table has not changed since it was collected (same data size,
// files not newer than the collection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::query {

struct HistogramBucket {
  double low = 0;
  double high = 0;
  uint64_t count = 0;
  bool operator==(const HistogramBucket&) const = default;
};

struct ColumnStats {
  uint64_t ndv = 0;
  uint64_t null_count = 0;
  std::string min_value;
  std::string max_value;
  std::optional<double> numeric_min;
  std::optional<double> numeric_max;
  std::vector<HistogramBucket> histogram;
  std::vector<std::pair<std::string, uint64_t>> most_common;
  bool operator==(const ColumnStats&) const = default;
};

struct TableStats {
  uint32_t version = 1;
  uint64_t row_count = 0;
  std::map<std::string, ColumnStats> columns;
  uint64_t collected_at = 0;  // ms since the Unix epoch
  uint64_t data_size = 0;
  bool operator==(const TableStats&) const = default;
};

std::filesystem::path table_stats_path(const std::filesystem::path& table_path);

std::string encode_table_stats(const TableStats& stats);
// Invalid data for a truncated or malformed record.
Result<TableStats> decode_table_stats(std::string_view bytes);

// The table file plus its pending-row log and pending-update store, in bytes.
uint64_t table_data_bytes(const std::filesystem::path& table_path);

// Keeps the record with the table's derived parts, when the table's change
// counter still stands at `epoch`.
void cache_table_stats(const std::filesystem::path& table_path, TableStats stats, uint64_t epoch);

// The table's current statistics: the kept record while the table is as it
// was and its files are not newer than the record, else the file when it is
// current; none otherwise. A record is never trusted once the table changed
// after its collection.
// The file is read once per state of the table, whether it holds a current
// record or not (ANALYZE in this process replaces the kept record).
std::optional<TableStats> load_table_stats(const std::filesystem::path& table_path);
// The same record, shared instead of copied (the planner's road).
std::shared_ptr<const TableStats> load_shared_table_stats(const std::filesystem::path& table_path);

}  // namespace zarn::query
