// Records of the table write-ahead log and their bytes: each record is
// framed as kind u8, timestamp u64, payload length u32, the payload and, in
// logs of version 2 and later, the CRC-32 of everything before it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/field_value.h"

namespace zarn::storage {

// The cell value of logged inserts. A Vector is stored as Binary and reads
// back as Binary.
using WalValue = FieldValue;
// One logged row; a later cell of the same column replaces an earlier one.
using WalRow = std::map<std::string, WalValue>;

enum class WalRecordKind : uint8_t {
  Insert = 1, Delete = 2, Marker = 3, BatchInsert = 4, Begin = 5, Commit = 6, Abort = 7,
  TxnInsert = 8, TxnDelete = 9, Update = 10,
};

// txn_id 0 means outside a transaction (kinds 1 and 2, else 8 and 9).
struct WalInsert {
  uint64_t row_id = 0;
  uint64_t txn_id = 0;
  WalRow values;
  bool operator==(const WalInsert&) const = default;
};
struct WalDelete {
  uint64_t row_id = 0;
  uint64_t txn_id = 0;
  bool operator==(const WalDelete&) const = default;
};
struct WalMarker {
  uint64_t value = 0;
  bool operator==(const WalMarker&) const = default;
};
// Rows take the ids first_row_id, first_row_id + 1, ... in list order.
struct WalBatchInsert {
  uint64_t first_row_id = 0;
  std::vector<WalRow> rows;
  bool operator==(const WalBatchInsert&) const = default;
};
struct WalBegin {
  uint64_t txn_id = 0;
  bool operator==(const WalBegin&) const = default;
};
struct WalCommit {
  uint64_t txn_id = 0;
  bool operator==(const WalCommit&) const = default;
};
struct WalAbort {
  uint64_t txn_id = 0;
  bool operator==(const WalAbort&) const = default;
};

// The new values of some columns of one row, written by a commit.
struct WalUpdate {
  uint64_t row_id = 0;
  uint64_t txn_id = 0;
  std::map<std::string, data::Value> values;
  bool operator==(const WalUpdate&) const = default;
};

using WalRecord = std::variant<WalInsert, WalDelete, WalMarker, WalBatchInsert, WalBegin, WalCommit,
                               WalAbort, WalUpdate>;

WalRecordKind wal_record_kind(const WalRecord& record);

// Appends one framed record. The CRC-32 of kind through payload follows the
// payload when `with_crc` (logs of version 2 and later). Fails, appending
// nothing, when a field does not fit its length field (a column name over
// 65535 bytes, a payload over 4 GiB).
Status encode_wal_record(const WalRecord& record, uint64_t timestamp, bool with_crc, std::string& out);

// The value encoding of logged updates: a u8 kind tag and the payload, with
// u32 lengths and counts; Json as its compact text.
Status encode_update_value(const data::Value& value, std::string& out);
// Decodes one value from the front of `in` and advances it.
Result<data::Value> decode_update_value(std::string_view& in);

// Decodes the record that starts at `pos` of a log's bytes; answers it and
// the offset just past it. The checksum (version 2 and later) is tested
// before the payload is parsed, so damage is reported as such. Errors
// (invalid data): "WAL record truncated", "WAL record truncated (missing
// CRC)", "WAL record CRC mismatch", "Invalid record type", "Invalid value
// type", "Truncated WAL record", "Truncated UPDATE record", "UPDATE value has
// trailing bytes", the update value errors ("Empty UPDATE value", "Invalid
// UPDATE value tag", "Truncated UPDATE value", ...).
Result<std::pair<WalRecord, size_t>> decode_wal_record_at(std::string_view bytes, size_t pos, uint32_t version);

// One record as it lies in a log's bytes: its frame and checksum tested,
// its payload not parsed. Reading a frame costs no decoding, so that records
// a reader has no use for (rows the table file already holds) are passed
// over.
struct WalFrame {
  WalRecordKind kind = WalRecordKind::Insert;
  std::string_view payload;
  size_t next = 0;  // the offset just past the record
};
// The frame at `pos`. Errors as decode_wal_record_at's framing errors:
// "WAL record truncated", "WAL record truncated (missing CRC)", "WAL record
// CRC mismatch", "Invalid record type".
Result<WalFrame> wal_frame_at(std::string_view bytes, size_t pos, uint32_t version);
// The record a frame holds; errors as decode_wal_record_at's payload errors.
Result<WalRecord> decode_wal_frame(const WalFrame& frame);
// The ids a batch-insert frame names, [first, first + count), read from the
// head of its payload; none for other kinds or a payload too short.
std::optional<std::pair<uint64_t, uint64_t>> wal_frame_batch_ids(const WalFrame& frame);

}  // namespace zarn::storage
