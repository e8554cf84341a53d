// The streaming rewrite of a table file: a new version-4 file is built from
// the current one row group at a time, leaving out deleted rows, folding in
// the pending-row log, the rows held only in memory and the pending cell
// updates, and put in place of the old file by one rename. The column drop
// (column_drop.h) shares its output file and the small operations below.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/io/open_file.h"
#include "storage/file/format/row_group.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

using ColumnList = std::vector<std::pair<std::string, StorageTypeCode>>;

// One empty builder per column; a dictionary-string column gets a plain
// String builder (stored dictionaries are read back as plain strings).
std::vector<ColumnData> fresh_column_buffers(const ColumnList& columns);

// One statistics accumulator per column.
std::vector<ColumnStatsAccumulator> new_stats_accumulators(const ColumnList& columns);

// Appends row `row` of `source` to the builder: a default row when null, when
// the kinds differ or when the row is out of range.
void append_stored_value(ColumnData& builder, const ColumnData& source, uint64_t row, bool is_null);

// Appends a pending cell value when its kind fits the builder (Bool; Int64,
// timestamps and dates as their integers; Float64; String; Binary); false,
// with nothing appended, otherwise. A NULL is the caller's to write.
bool apply_pending_value(ColumnData& builder, const data::Value& value);

// Writes "<table>.stats" for the columns written; failures are returned.
Status write_rewrite_stats(const std::string& path, const ColumnList& columns,
                           const std::vector<ColumnStatsAccumulator>& stats);

// True when both lists agree position by position in name and type.
bool same_column_list(const ColumnList& a, const ColumnList& b);

// True when both lists agree position by position in source, target and
// codec version.
bool same_vector_derivations(const std::vector<VectorDerivation>& a, const std::vector<VectorDerivation>& b);

// A new table file under a temporary name: 256 bytes kept for the header,
// then the row groups written through a 256 KiB buffer, then the footer.
class RewriteFile final : public BlockSink {
 public:
  static Result<RewriteFile> create(std::string temp_path);
  RewriteFile(RewriteFile&&) = default;

  uint64_t position() const override { return sink_.position(); }
  Status write(std::span<const uint8_t> bytes) override { return sink_.write(bytes); }

  // Writes one empty row group when none was written, the footer (schema
  // with the codes the writer stored) and the header, syncs unless `sync`
  // is false, closes the file and renames it onto `table_path`. `base`
  // supplies the header fields that are kept. Answers the new header and
  // footer; the table file is unchanged unless the rename happened.
  Result<std::pair<FileHeader, FileFooter>> commit(RowGroupBuilders& groups, TableSchema schema, FileHeader base,
                                               const std::string& table_path, bool sync);

  const std::string& temp_path() const { return temp_path_; }

 private:
  RewriteFile(std::string temp_path, OpenFile file);

  std::string temp_path_;
  OpenFile file_;
  FileSink sink_;
};

// Output builders for a rewrite into the schema's columns.
RowGroupBuilders rewrite_builders(const TableSchema& schema, uint8_t codec, bool temporary_table);

// After a rewrite's rename: the object describes the new file as an open
// would (no rows in memory, read-only handle, new header, footer, schema and
// counters; `next_id` raised past `max_kept_id` when rows were kept), and the
// file is synced unless durability is "fast".
Status install_rewritten_file(OnDemandStorage& t, const FileHeader& header, FileFooter footer, uint64_t rows,
                              std::optional<uint64_t> max_kept_id);

// Rewrites the table file from its row groups, the pending-row log and the
// rows held only in memory, with the pending cell updates applied; rows
// deleted in the file or the pending cell updates, and log rows whose ids
// the file already holds, are left out, and with
// `purge` also those marked in the in-memory deleted-row bitmap (rows only
// in memory are left out when marked, whatever `purge` says). Errors:
// "streaming V4 rewrite requires a V4 base file", "V4 footer missing"
// (invalid data), "File not open" (not connected), and those of reading,
// writing and renaming. Until the rename the object keeps describing the
// old file.
Status rewrite_streaming(OnDemandStorage& t, bool purge);

// For the open of a table: a rewrite that folded the pending-row log into the
// file and stopped before removing the log leaves its rows in both. The log
// loses the rows whose ids the file holds (ids are never reused), and is
// removed with its companion when none remains. Rows the file does not hold
// stay, so records appended after such a crash are kept.
Status drop_folded_pending_log(const std::string& table_path);

}  // namespace zarn::storage
