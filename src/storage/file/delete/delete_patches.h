// Delete patches: a DELETE whose condition is a closed numeric range on one
// column is answered from the uncompressed row groups of the table file. The
// new deletion vectors, footer and live row count are packed into one record
// ("ZRNP"), staged in a process-wide registry under the table path and
// written into the file before the DELETE answers, under the caller's
// exclusive table lock. A record whose write failed stays staged and is
// applied by the next open of the table, as long as the file is still the
// one it was computed from.
//
// Record layout (little-endian): "ZRNP"; u64 device, u64 inode, u64 length
// and u64 modification time (ns) of the table file as it was; u32 n; n x
// (u32 row group, u64 file offset, u32 length L, L bytes of deletion
// vector); u64 footer offset; u32 footer length M; M footer bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// What identifies the table file a record was computed from.
struct FileIdentity {
  uint64_t device = 0;  // the device number's low 32 bits, sign-extended
  uint64_t inode = 0;
  uint64_t length = 0;
  uint64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file's identity now; none when its metadata cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

struct DeletePatch {
  FileIdentity identity;
  std::vector<DeletionVectorWrite> vectors;
  uint64_t footer_offset = 0;
  std::vector<uint8_t> footer;

  std::vector<uint8_t> encode() const;
  // None for a record that is cut short or does not begin with "ZRNP".
  static std::optional<DeletePatch> decode(std::span<const uint8_t> bytes);
};

// Makes sure the process-wide registry of staged records exists.
void patch_registry_lock();

// Stages the record for the table path, replacing one staged before.
void stage_patch_record(const std::string& path, const DeletePatch& record);

// Whether a record is staged for the table path.
bool has_staged_patch(const std::string& path);

// Marks every live, non-null row of the file whose value of `column` lies in
// [lo, hi] as deleted (integer columns compare with ceil(lo) and floor(hi);
// NaN never matches) and writes the deletion into the file before answering,
// synced unless durability is "fast". Answers the rows deleted (0 when none
// matched: nothing staged or written), not applicable when the file has a
// layout this path does not read (a compressed block, a chunk that does
// not decode to eight-byte numbers, no chunk index, ...), or an error. The caller holds
// the table's exclusive lock. After a count the cached header and footer
// describe the new file and the object's live count has dropped by the rows
// deleted, while the in-memory rows are left as they were. The change
// counter is the caller's to move.
FastPath<uint64_t> stage_file_delete_patch(OnDemandStorage& t, std::string_view column, double lo, double hi);

// Writes the record staged for the path into the file when the file is
// still the one it describes (with `sync`, synced) and answers the header
// as written; none when no record is staged. A record that no longer
// describes the file is dropped unapplied, an applied one is dropped too.
// The caller holds the table's exclusive lock and the path's file mutex.
Result<std::optional<FileHeader>> apply_staged_patch(const std::string& path, bool sync);

// Drops, unapplied, every record staged for a table inside the directory.
void discard_staged_patches_under(const std::filesystem::path& directory);

}  // namespace zarn::storage
