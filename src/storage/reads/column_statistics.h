// Whole-column statistics (count of non-NULL values, sum, minimum, maximum)
// kept in the table's side file "<table file>.stats" for a table whose rows
// all lie in its file, so that aggregates over whole columns need not read
// the rows again.
//
// The side file is trusted only when it was written for the file as it is:
// its modification time is set to the table file's, which any later change
// of the file moves on. Side files written any other way (by whole-file
// writes, or by another version) do not carry that stamp and are ignored.
// Nothing here fails its caller: a side file that cannot be read or written
// is treated as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/file/format/column_stats.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// What identifies the table file's contents between two looks, and when
// it was taken.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
  int64_t taken_at = 0;  // wall clock at the look, in nanoseconds
  bool same_file(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_seconds == o.mtime_seconds &&
           mtime_nanoseconds == o.mtime_nanoseconds;
  }
};

// The table file's stamp when every live row of the table is a row of its
// file's row groups: a file table with a footer and table_rows_in_file
// (rows deleted from the file may remain in its groups, marked by their
// deletion vectors); none otherwise. Statistics taken at the stamp count
// live rows only.
std::optional<FileStamp> settled_file_stamp(TableStorage& table);

// The side file's entries when the table is settled and the side file was
// written for its file as it is now; none otherwise.
std::optional<std::vector<ColumnStatsEntry>> current_column_stats(TableStorage& table);

// Adds `entries` (replacing entries of the same names) to the side file and
// stamps it for the file, when the file still has the stamp `before` taken
// ahead of computing them and was last changed well before that (longer
// than a tick of the coarse clock behind modification times): a change
// after `before` then always moves the file's modification time.
void record_column_stats(TableStorage& table, const FileStamp& before, std::vector<ColumnStatsEntry> entries);

}  // namespace zarn::storage
