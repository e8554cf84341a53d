/*
 * Takes the footer and the row group list at open(), and maps the file only once hold() is called.
 */
#include "storage/chunks/chunk_source.h"

#include "storage/reads/projected_reads.h"

namespace zarn::storage {

// groups_ reads the footer_ member, which is declared before it, because the parameter is already
// moved from.
ChunkSource::ChunkSource(OnDemandStorage& file, SharedFooter footer)
    : file_(&file), footer_(std::move(footer)), path_(file.path()), groups_(row_group_tasks(*footer_)) {}

Result<std::optional<ChunkSource>> ChunkSource::open(OnDemandStorage& file) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(file));
  if (!footer) return std::optional<ChunkSource>();
  return std::optional<ChunkSource>(ChunkSource(file, std::move(footer)));
}

bool ChunkSource::settled(TableStorage& table) { return table_rows_in_file(table); }

Result<bool> ChunkSource::hold() {
  if (mapped_) return true;
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(*file_));
  if (!mapped) return false;
  mapped_.emplace(std::move(*mapped));
  return true;
}

// Needs a successful hold() first, since map() is empty until then; group indexes the footer's row
// groups.
Result<GroupBody> ChunkSource::body(uint64_t group) const {
  const RowGroupMeta& g = footer_->row_groups[group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map(), g));
  return open_group_body(block, g);
}

}  // namespace zarn::storage
