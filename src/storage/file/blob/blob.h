// Blob storage of a table: the descriptor a Blob cell holds, the blob
// directory "<table file>.blobs" beside the table file, the writers that turn
// payloads into descriptors and the readers that turn cells back into bytes.
//
// Small payloads stay in the cell; middle-sized ones are appended to the
// shared "packed.blob"; large ones get a file of their own under "objects".
// Blob files are only ever added: nothing here deletes or rewrites a payload.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

using BlobBytes = std::vector<uint8_t>;
using BlobView = std::span<const uint8_t>;

inline constexpr std::array<uint8_t, 4> kBlobMagic = {'Z', 'B', 'L', 'B'};
inline constexpr uint8_t kBlobDescriptorVersion = 1;
// Magic, version, mode, length, checksum and locator length.
inline constexpr size_t kBlobDescriptorFixedSize = 22;
// Payloads up to this size stay inline in the cell.
inline constexpr uint64_t kBlobInlineLimit = 65536;
// Payloads up to this size are appended to the pack; larger ones get a file.
inline constexpr uint64_t kBlobPackedLimit = 4194304;
inline constexpr std::string_view kBlobPackFileName = "packed.blob";
inline constexpr std::string_view kBlobObjectsDirName = "objects";

enum class BlobMode : uint8_t { Inline = 0, Packed = 1, Dedicated = 2, External = 3 };

// The content of a Blob cell that points at (or holds) its payload.
struct BlobDescriptor {
  uint8_t mode = 0;  // as stored; 0..3 are the BlobMode values
  uint64_t length = 0;
  uint32_t checksum = 0;  // CRC-32 of the payload
  BlobView locator;       // points into the cell it was parsed from

  uint32_t locator_length() const { return static_cast<uint32_t>(locator.size()); }

  static BlobBytes encode(BlobMode mode, uint64_t length, uint32_t checksum, BlobView locator);

  // The descriptor of a cell that has the descriptor frame (size, magic,
  // version 1, locator inside the cell), whatever its mode byte; none for a
  // cell that holds its payload raw.
  static std::optional<BlobDescriptor> parse(BlobView cell);

  // As parse, and none also for a mode above 3: the summary form, which
  // treats such a cell as no descriptor.
  static std::optional<BlobDescriptor> decode(BlobView cell);
};

// "<table file>.blobs": the table path with ".blobs" added to its extension.
std::filesystem::path blob_dir_path(const std::filesystem::path& table_path);

// What the writers need to know of their table; the table object keeps one.
// Stores into one table must not overlap: the offset of a packed payload is
// the pack's end as the writer saw it before appending, so callers hold the
// table's write lock around every store.
struct BlobTable {
  std::filesystem::path table_path;
  // A table that lives only in memory keeps every payload inline.
  bool is_memory = false;
  // Durability "safe" or "max": payloads and the directory entries that name
  // them are synced before a descriptor is answered, so a stored blob
  // survives a crash. With "fast" nothing is synced.
  bool durable = false;
};

class OnDemandStorage;

// The blob writers' view of a table object: its path, whether it lives only
// in memory, and whether its durability ("safe" or "max") asks for syncs.
BlobTable blob_table_of(const OnDemandStorage& storage);

// Stores one payload and answers its descriptor. A large payload is named
// by its content, so storing the same one again writes nothing new.
Result<BlobBytes> blob_store_value(const BlobTable& table, BlobView payload);

// Stores a batch: one descriptor per payload, in order. The pack is opened
// once; large payloads get unique batch names. Any failure ends the batch.
Result<std::vector<BlobBytes>> blob_store_values(const BlobTable& table, std::span<const BlobView> payloads);

// Reads the whole payload of a cell: an empty cell is an empty payload, a
// raw cell is its own payload; a descriptor's bytes are checked against its
// length and checksum.
Result<BlobBytes> blob_read(const std::filesystem::path& table_path, BlobView cell);

// The blob files of one table for a batch of reads; "packed.blob" is opened
// on first need and kept open until the context goes.
class BlobReadContext {
 public:
  explicit BlobReadContext(const std::filesystem::path& table_path);
  ~BlobReadContext();
  BlobReadContext(const BlobReadContext&) = delete;
  BlobReadContext& operator=(const BlobReadContext&) = delete;

  const std::filesystem::path& blob_dir() const { return blob_dir_; }
  const std::filesystem::path& objects_dir() const { return objects_dir_; }
  // The open pack file, opening it on first call.
  Result<int> pack_fd();

 private:
  std::filesystem::path blob_dir_;
  std::filesystem::path objects_dir_;
  int pack_fd_ = -1;
};

// Bytes start .. start + count of a payload (to its end without a count);
// the end is clipped to the payload's length.
struct BlobRange {
  uint64_t start = 0;
  std::optional<uint64_t> count;
};

// Reads a cell's payload, whole (checked as blob_read checks) or a range of
// it (unchecked: only the range is read). A range starting at or past the
// payload's end is empty and opens no file.
Result<BlobBytes> blob_read_by_descriptor(BlobView cell, BlobReadContext& context,
                                          const std::optional<BlobRange>& range);

// Ranged reads of a list of cells, each possibly absent, with a start per
// cell and one optional count for all; none stays none. The first error
// ends the call.
Result<std::vector<std::optional<BlobBytes>>> read_blobs_by_descriptors(
    std::span<const std::optional<BlobView>> cells, std::span<const uint64_t> starts,
    std::optional<uint64_t> count, BlobReadContext& context);

class ColumnData;
struct RowGroupMeta;

// The raw bytes of row `row` of a decoded Blob column: none when the column
// is not Binary, the row lies beyond its cells, or the row's offsets are out
// of order or point beyond the data.
std::optional<BlobBytes> binary_cell_at(const ColumnData& column, uint64_t row);

// Whether the cell at row position `position` of the stored rows is null,
// read from the null bitmap in the row group that holds it without decoding
// the Blob column: `file` is the mapped table file, `row_groups` the footer's
// directory in file order, `columns` the schema's storage codes and `column`
// the Blob column's position. None when no row group holds the position (the
// caller then asks the rows held in memory). A group written before the
// column existed holds no bitmap for it: its cells are not null. Invalid data
// "Blob null read RG extends past EOF", "Blob null read truncated row group",
// "Blob null read truncated null bitmap", "Blob null read column offset
// overflow", "Blob null read column data truncated", and the errors of the
// block header, decompression and chunk lengths.
Result<std::optional<bool>> blob_null_in_row_groups(BlobView file, std::span<const RowGroupMeta> row_groups,
                                                    uint64_t position, std::span<const StorageTypeCode> columns,
                                                    size_t column);

}  // namespace zarn::storage
