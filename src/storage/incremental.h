// The table write-ahead log: a 24-byte header followed by framed records
// (kind, timestamp, payload length, payload, CRC-32), written through one
// buffered, appending writer per log and process, and read back whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/on_demand/field_value.h"

namespace zarn::storage {

inline constexpr size_t kWalHeaderSize = 24;
inline constexpr uint32_t kWalVersion = 2;
inline constexpr size_t kWalBufferSize = 64 * 1024;

// The log path of a table file: its extension extended by ".wal"
// (orders.zarn -> orders.zarn.wal; a path without an extension gets "wal").
std::string wal_path(const std::string& table_path);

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

// The appending writer of one log. At most one writer per log exists in the
// process: opening a log that already has a live writer hands out that
// writer, so no two writers keep buffers of their own over one file. The file
// is opened with O_APPEND, so writes from other processes (serialised by the
// table lock) are never overwritten. Dropping the last handle writes the
// buffered bytes out and closes the file.
class TableWal {
 public:
  TableWal(const TableWal&) = delete;
  TableWal& operator=(const TableWal&) = delete;

  const std::string& path() const { return path_; }
  uint32_t version() const { return version_; }
  uint64_t record_count() const;

  // Encodes the record into the buffer (it is written out when the buffer
  // is full); flush() makes a logical unit reach the file.
  Status encode_change_record(const WalRecord& record);

  // Writes the buffered bytes out.
  Status flush();

  // flush() and then a full sync of the file.
  Status sync();

 private:
  friend struct WalOpener;
  TableWal(std::string path, int fd, uint32_t version, uint64_t record_count);
  ~TableWal();
  Status write_out_locked(std::string_view bytes);

  mutable std::mutex mu_;
  std::string path_;
  int fd_;
  uint32_t version_;
  uint64_t record_count_;
  std::string buffer_;
};

// Makes sure the log exists and answers its writer. A missing log, or one
// that holds only a header (or less), is created anew with version 2 and the
// given base row id; a log that holds records is kept as it is (its records
// have not been replayed) and opened for appending.
Result<std::shared_ptr<TableWal>> create_wal_file(const std::string& path, uint64_t base_row_id);

// Starts an empty log, discarding its records: only for a caller that has
// applied every record to the table file. A writer that is live elsewhere in
// the process is handed out instead, its log untouched.
Result<std::shared_ptr<TableWal>> recreate_wal_file(const std::string& path, uint64_t base_row_id);

// Opens an existing log for appending. A torn tail (a record cut short or
// damaged, as left by a crash) is cut off first, so that new records stay
// reachable by readers. Errors: "failed to fill whole buffer" (shorter than
// the header), "Invalid WAL magic", operating-system errors.
Result<std::shared_ptr<TableWal>> open_wal_for_append(const std::string& path);

// A whole log as read back.
struct WalContents {
  std::string bytes;
  size_t pos = kWalHeaderSize;
  uint32_t version = kWalVersion;
};

// Reads the log whole. A missing or empty file is an empty log; anything
// that is not a log fails with "Invalid WAL header".
Result<WalContents> read_wal_header(const std::string& path);

// Every record that decodes, each with its byte offset in the file, and why
// decoding stopped before the end of the bytes, if it did.
struct WalDecoded {
  std::vector<std::pair<uint64_t, WalRecord>> records;
  uint64_t end = kWalHeaderSize;  // the offset just past the last good record
  std::optional<Error> stop;
};
WalDecoded decode_wal_contents(const WalContents& contents);

// The records that decode, with their offsets; decoding stops silently at
// the first record that does not.
std::vector<std::pair<uint64_t, WalRecord>> decode_wal_record(const WalContents& contents);
std::vector<WalRecord> read_wal_records(const WalContents& contents);

}  // namespace zarn::storage
