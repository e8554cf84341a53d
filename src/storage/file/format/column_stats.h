// The column statistics side file "<table file>.stats": per numeric column the
// count of non-NULL values, their sum, minimum and maximum, so that simple
// aggregates can be answered without reading row groups. It describes the
// rows of one whole-file write; any other change of the rows removes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

inline constexpr std::array<uint8_t, 8> kStatsMagic = {'D', 'U', 'D', 'U', 'R', 'E', 'Z', 'A'};

// "<table file>.stats" (the full path with ".stats" appended).
std::string stats_sidecar_path(const std::string& table_path);

struct ColumnStatsEntry {
  std::string name;
  uint64_t count = 0;  // non-NULL values
  double sum = 0;
  double min = 0;
  double max = 0;
  bool integer_valued = false;  // stored kind 1; 0 for float columns
  bool operator==(const ColumnStatsEntry&) const = default;
};

// Entries in schema order for the written columns (one per schema column,
// possibly fewer) and their null bitmaps (bit set = NULL; missing bits are
// not NULL): Int64 columns of integer, timestamp or date codes and Float64
// columns of float codes that hold at least one non-NULL value. NaN joins
// count and sum but never the minimum or maximum.
std::vector<ColumnStatsEntry> column_stats_entries(const TableSchema& schema,
                                                   std::span<const ColumnData> columns,
                                                   std::span<const std::vector<uint8_t>> null_bitmaps);

// The side file's bytes for at least one entry.
std::vector<uint8_t> encode_stats_sidecar(std::span<const ColumnStatsEntry> entries);

// Writes the statistics of the written rows next to the table, replacing the
// old file in one rename. When no column has statistics, or the write fails,
// the old file is removed instead, so that it never describes other rows.
// Never fails its caller.
void write_stats_sidecar(const std::string& table_path, const TableSchema& schema,
                         std::span<const ColumnData> columns,
                         std::span<const std::vector<uint8_t>> null_bitmaps);

// The same, from entries column_stats_entries gave for the written rows.
void write_stats_sidecar(const std::string& table_path, std::vector<ColumnStatsEntry> entries);

// The entries of a side file's bytes; none when they are shorter than the
// header, of another magic, or end before the last entry (bytes after it
// are ignored). A later entry of a name replaces an earlier one.
std::optional<std::vector<ColumnStatsEntry>> decode_stats_sidecar(std::span<const uint8_t> bytes);

// Marks a side file written for rows as they were written as not vouched
// for the table file as it is: its modification time goes back to the
// epoch, which no table file has. Whole-column aggregates trust only side
// files whose time equals the table file's (see
// storage/reads/column_statistics.h). Never fails its caller.
void mark_stats_sidecar_unstamped(const std::string& table_path);

// Removes the side file; a missing file is success, other failures are returned.
Status remove_stats_sidecar(const std::string& table_path);

}  // namespace zarn::storage
