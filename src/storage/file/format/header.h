// The frame of a table file: the fixed 256-byte header, the footer with the
// schema and the row-group directory, and the checks run when a file opens.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/derived_memo.h"
#include "common/result.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

inline constexpr size_t kHeaderSize = 256;
inline constexpr uint32_t kFormatVersion = 4;
inline constexpr uint32_t kDefaultRowGroupSize = 65536;
inline constexpr std::array<uint8_t, 8> kFileMagic = {'R', 'U', 'R', 'O', 'D', '3', 0, 0};
inline constexpr std::array<uint8_t, 8> kFooterMagic = {'V', 'U', 'D', 'A', 'D', 'O', 'R', 0};
// Bytes 0..72 of the header are covered by its CRC-32.
inline constexpr size_t kHeaderChecksummed = 72;

// CRC-32 (the zlib polynomial) of the bytes.
uint32_t crc32_of(std::span<const uint8_t> bytes);

struct FileHeader {
  uint64_t row_count = 0;  // live rows stored in row groups
  std::array<uint64_t, 3> reserved{};
  int64_t created_at = 0;   // seconds since the Unix epoch
  int64_t modified_at = 0;  // carried over unchanged by later writes
  uint64_t footer_offset = 0;
  uint32_t version = kFormatVersion;
  uint32_t flags = 0;  // bits 0-1: block codec of new row groups
  uint32_t column_count = 0;
  uint32_t row_group_size = kDefaultRowGroupSize;
  uint32_t header_checksum = 0;  // as read; ignored when writing
  uint32_t row_group_count = 0;

  std::array<uint8_t, kHeaderSize> to_bytes() const;
  // Checks the magic ("Invalid file magic") and the checksum ("Header
  // checksum mismatch"); takes every field as stored.
  static Result<FileHeader> from_bytes(std::span<const uint8_t> bytes);

  // The block codec that flags name (3 reads as none).
  uint8_t block_codec() const;
  void set_block_codec(uint8_t codec);
};

// One row group in the footer's directory.
struct RowGroupMeta {
  uint64_t offset = 0;  // file offset of the group's 32-byte header
  uint64_t size = 0;    // header plus stored body
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  uint32_t row_count = 0;  // deleted rows included
  uint32_t deleted_count = 0;
  bool operator==(const RowGroupMeta&) const = default;
};
inline constexpr size_t kRowGroupMetaSize = 40;

// Minimum and maximum of one column in one row group, as raw 8-byte
// patterns: signed 64-bit integers, or 64-bit floats when is_float is set.
struct ZoneMapEntry {
  uint64_t min = 0;
  uint64_t max = 0;
  uint16_t column = 0;  // schema position
  uint8_t reserved = 0;
  bool is_float = false;

  static ZoneMapEntry of_ints(uint16_t column, int64_t min, int64_t max);
  static ZoneMapEntry of_floats(uint16_t column, double min, double max);
  int64_t min_int() const { return static_cast<int64_t>(min); }
  int64_t max_int() const { return static_cast<int64_t>(max); }
  double min_float() const;
  double max_float() const;
  bool operator==(const ZoneMapEntry&) const = default;
};

// A column default; the stored tag is the kind's value.
struct ColumnDefault {
  enum class Kind : uint8_t {
    Int = 1, Float, Text, Bool, Null, CurrentDate, CurrentTimestamp, UnixTimestamp, Date, Timestamp,
  };
  Kind kind = Kind::Null;
  int64_t int_value = 0;  // Int; days for Date; microseconds for Timestamp
  double float_value = 0;
  std::string text;
  bool bool_value = false;
  bool operator==(const ColumnDefault&) const = default;
};

struct ForeignKey {
  std::string table;
  std::string column;
  bool operator==(const ForeignKey&) const = default;
};

struct ColumnMeta {
  std::optional<std::string> check;  // SQL text of the CHECK expression
  std::optional<ForeignKey> foreign_key;
  std::optional<ColumnDefault> default_value;
  bool not_null = false;
  bool primary_key = false;
  bool unique = false;
  bool autoincrement = false;

  bool has_constraints() const;
  bool operator==(const ColumnMeta&) const = default;
};

// A quantized vector column derived from a float vector column.
struct VectorDerivation {
  std::string source;
  std::string target;
  uint16_t codec_version = 0;
  bool operator==(const VectorDerivation&) const = default;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct TableSchema {
  std::vector<std::pair<std::string, StorageTypeCode>> columns;
  std::vector<ColumnMeta> column_meta;  // one per column
  std::vector<VectorDerivation> vector_derivations;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> name_index;

  // Appends a column with empty metadata; a present name keeps its position
  // and type and nothing changes.
  size_t add_column(std::string_view name, StorageTypeCode code);
  std::optional<size_t> column_index(std::string_view name) const;
  // Positions of the requested names in request order (every column when no
  // list is given); "_id" and names the schema lacks are passed over.
  std::vector<size_t> positions_of(const std::optional<std::vector<std::string>>& names) const;
  Status add_vector_derivation(std::string source, std::string target, uint16_t codec_version);
  // Renames the column, its index entry and the derivations naming it. Not
  // found when the old name is missing; already exists when another column
  // has the new name.
  Status rename_column(std::string_view old_name, std::string_view new_name);

  // Invalid input when a name, text or count does not fit its length field.
  Result<std::vector<uint8_t>> encode() const;
  static Result<TableSchema> decode(std::span<const uint8_t> bytes);
};

struct FileFooter {
  TableSchema schema;
  std::vector<RowGroupMeta> row_groups;
  std::vector<std::vector<ZoneMapEntry>> zone_maps;  // list i: row group i
  std::vector<std::vector<uint32_t>> chunk_index;    // per group, column section offsets
  // Per stored row, its bit set where a deletion vector marks it: made by
  // the readers that fold codes over every stored row, once per footer.
  DerivedMemo<std::vector<uint64_t>> deleted_bits;

  // The zone-map entry of the column (schema position) in the row group;
  // none when the group has none for it.
  const ZoneMapEntry* zone_entry(uint64_t group, size_t column) const;

  // The footer bytes, its own 16-byte trailer included.
  Result<std::vector<uint8_t>> encode() const;
  // Parses from the footer offset on; bytes after the sections are ignored.
  static Result<FileFooter> parse(std::span<const uint8_t> bytes);
};

// A parsed footer shared between the table's cache and its readers; never
// changed in place, so a reader keeps a consistent one while writers
// replace the cached pointer.
using SharedFooter = std::shared_ptr<const FileFooter>;

// The 16-byte trailer: u64 footer length, then the trailer magic. Some
// writers append a second one after the footer's own.
std::array<uint8_t, 16> footer_trailer(uint64_t footer_length);

// Checks a header against its footer and the file length; answers the live
// rows over all row groups.
Result<uint64_t> validate_file_layout(const FileHeader& header, const FileFooter& footer,
                                    uint64_t file_length);

// Header and footer of a file as checked at open.
struct FileLayout {
  FileHeader header;
  FileFooter footer;
  uint64_t live_rows = 0;
  uint64_t file_length = 0;
};

}  // namespace zarn::storage
