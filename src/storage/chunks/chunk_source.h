// What the execution kernels read of a table file: its row groups, each
// group's encoded chunks and deletion bitmap, read where they lie in the
// held map, and the one test that the file's row groups hold every live row
// of the table. The kernels see nothing else of the file object; the
// formats of the chunks they decode come with this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/format/header.h"
#include "storage/file/format/packed_fields.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/group_column_values.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/scan_filter.h"
#include "storage/file/mmap_scan/text_filters/text_chunk_scan.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

class TableStorage;

class ChunkSource {
 public:
  // The file's footer (no lock held yet). None: no open version-4 file.
  // Errors: the footer's (see load_footer_cached).
  static Result<std::optional<ChunkSource>> open(OnDemandStorage& file);

  // Every live row of the table is a row of its file's row groups and
  // nothing pending changes one (see table_rows_in_file): only then do the
  // chunks give the table's rows.
  static bool settled(TableStorage& table);

  const FileFooter& footer() const { return *footer_; }
  const SharedFooter& shared_footer() const { return footer_; }
  const std::string& path() const { return path_; }
  // The groups holding live rows, in directory order, with the position of
  // each one's first row.
  const std::vector<RowGroupTask>& groups() const { return groups_; }

  // Maps the file and holds it (its lock shared, the map's exclusively)
  // until the source goes: block reads of one table run one at a time.
  // False when the file is no longer open; the map's errors.
  Result<bool> hold();
  // The held map's bytes; empty before hold().
  Bytes map() const { return mapped_ ? mapped_->bytes() : Bytes(); }

  // The restored body of a group of the held map. Errors: "RG extends past
  // EOF", the block's decompression and section errors.
  Result<GroupBody> body(uint64_t group) const;
  // The null bitmap and encoded chunk of a column in a group's body; none
  // when the group was written before the column existed.
  Result<std::optional<ColumnSection>> chunk(const GroupBody& body, uint64_t group, size_t column) const {
    return find_column_section(body, *footer_, group, column);
  }
  // The group's deletion bitmap; empty when none of its rows is deleted.
  Bytes deleted(const GroupBody& body, uint64_t group) const {
    return footer_->row_groups[group].deleted_count != 0 ? body.deletion_vector() : Bytes();
  }

 private:
  ChunkSource(OnDemandStorage& file, SharedFooter footer);

  OnDemandStorage* file_ = nullptr;
  SharedFooter footer_;
  std::string path_;
  std::vector<RowGroupTask> groups_;
  std::optional<MappedTable> mapped_;
};

}  // namespace zarn::storage
