// The table file as the mapped readers see it: the footer parsed once and
// shared, the `_id` list of the stored rows loaded lazily from
// the row groups, maps between row positions and ids, a point probe for one
// id, and copies of little-endian values out of mapped bytes.
//
// A row position is the index of a stored row counted over the row groups in
// directory order, deleted rows included; rows held in memory follow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/header.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// The table's parsed footer, shared with its cache (a caller that changes it
// copies it first); null when the file is not open (and cannot be opened by
// path) or is not a version-4 table file (short, other version, bad footer
// offset or trailer, unparsable footer). Errors: "Invalid file magic",
// "Header checksum mismatch", and read failures. The footer is cached in the
// table and read again when the file's size changed. The first call after an
// open takes the footer and map the open read (OnDemandStorage::OpenedRead)
// instead of reading them again, while the held file keeps the length,
// header and trailer it had then and no footer was published since.
Result<SharedFooter> load_footer_cached(OnDemandStorage& t);

// A column of the table file: the footer, its place in the schema and its
// storage code. Not applicable without a version-4 footer, for a column the
// file lacks, or one whose code `accepts` refuses; the footer's errors.
struct FileColumn {
  SharedFooter footer;
  size_t position = 0;
  StorageTypeCode code = 0;
};
FastPath<FileColumn> file_column(OnDemandStorage& t, std::string_view name, bool (*accepts)(StorageTypeCode));

// Runs `read` over the bytes of the table file's map and answers what it
// answers (a FastPath): the file lock is held shared and the map lock
// exclusively meanwhile, as for every reader that plans a change of the
// file in place. Not applicable when the file is not open or cannot be
// mapped.
template <class Read>
auto with_mapped_bytes(OnDemandStorage& t, Read&& read) -> decltype(read(std::span<const uint8_t>{})) {
  auto file = t.read_file();
  if (!file->has_value()) return not_applicable;
  auto slot = t.edit_mmap();
  auto map = ensure_mmap(*slot, (*file)->fd());
  if (!map.ok()) return not_applicable;
  return read(map.value()->bytes());
}

// Fills the table's `_id` list with the id of every stored row in row
// position order and replaces the deleted-row bitmap from the groups'
// deletion vectors, when the list is empty and the header counts rows.
// Raises next_id past the largest id. Errors: not connected "File not open
// for V4 ID load"; invalid data "RG extends past EOF", "RG IDs truncated",
// "RG ID section truncated", "RG deletion vector truncated"; read and
// decompression errors.
Status ensure_ids_loaded(OnDemandStorage& t);

// The id of every stored row in row position order, read from the row
// groups whatever the `_id` list holds (it may hold only the ids of rows
// held in memory). No version-4 file: no ids. Errors as ensure_ids_loaded.
Result<std::vector<uint64_t>> read_stored_ids(OnDemandStorage& t);

// Builds the id-to-position map from the `_id` list when it is absent (a
// later duplicate id wins). A failed id load leaves the list as it is.
void build_id_position_index(OnDemandStorage& t);

// The id of each position, in order; positions past the list give 0.
Result<std::vector<uint64_t>> ids_for_positions(OnDemandStorage& t, std::span<const uint64_t> positions);

// The ids of rows [offset, offset + limit): the `_id` list, then the rows
// waiting in the pending-row log.
Result<std::vector<uint64_t>> ids_for_row_range(OnDemandStorage& t, uint64_t offset,
                                                std::optional<uint64_t> limit);

// Where a live stored row with a given id sits.
struct StoredRow {
  uint64_t row_group = 0;  // index in the footer's directory
  uint64_t row = 0;        // row within the group
  uint64_t position = 0;   // row position in the file
};

// Looks an id up in the row groups whose id range covers it, latest first.
// Found: the row of the latest group holding it live; none: the file holds
// no live row with that id; not applicable: no version-4 file, or a group
// tried cannot be probed in place (compressed, too short). Errors: not connected "File not
// open"; "RG extends past EOF"; "RG ID section truncated".
FastPath<std::optional<StoredRow>> find_row_by_id(OnDemandStorage& t, uint64_t id);

// Values [start, end) of a little-endian array at `bytes`, copied so that
// they are aligned; the caller has checked that the bytes hold them. An end
// not above start gives an empty list.
std::vector<int64_t> collect_le_i64_range(Bytes bytes, uint64_t start, uint64_t end);
std::vector<uint64_t> collect_le_u64_range(Bytes bytes, uint64_t start, uint64_t end);
std::vector<double> collect_le_f64_range(Bytes bytes, uint64_t start, uint64_t end);
std::vector<uint32_t> collect_le_u32_range(Bytes bytes, uint64_t start, uint64_t end);

// The error of kind other that scans build from a message template.
Error format_storage_error(std::string message);

// Sum over the groups of their row counts (deleted rows included).
uint64_t stored_row_count(const FileFooter& footer);

}  // namespace zarn::storage
