// The table write-ahead log file: a 24-byte header followed by framed
// records (wal_record.h), written through one buffered, appending writer per
// log and process, and read back whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "storage/durability/wal_record.h"

namespace zarn::storage {

inline constexpr size_t kWalHeaderSize = 24;
inline constexpr uint32_t kWalVersion = 2;
inline constexpr size_t kWalBufferSize = 64 * 1024;

// The log path of a table file: its extension extended by ".wal"
// (orders.zarn -> orders.zarn.wal; a path without an extension gets "wal").
std::string wal_path(const std::string& table_path);

// The size marker beside a log ("<log>.meta": the log's length when an open
// last applied it). A log started anew drops it before it takes a record.
std::string wal_marker_path(const std::string& log_path);

// The appending writer of one log. At most one writer per log exists in the
// process: opening a log that already has a live writer hands out that
// writer, so no two writers keep buffers of their own over one file. The file
// is opened with O_APPEND, so writes from other processes (serialised by the
// table lock) are never overwritten. Bytes reach the file only under the
// table's cross-process write lock, and only there is a torn tail cut (a
// record half written by a process killed meanwhile, or found at open):
// before each write-out whose log is not as this writer left it. Dropping the
// last handle writes the buffered bytes out and closes the file.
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

  // The end of the log's written records (the buffer written out first), and
  // the undo of everything written after such an end: a write that fails
  // after logging its rows takes its records back, or the next open would
  // replay rows the caller was told were not stored.
  Result<uint64_t> end();
  Status truncate_to(uint64_t end);
  // Cuts the records written between `from` and `end` off again, only while
  // nothing follows them (no other writer's record, written or buffered).
  Status take_back(uint64_t from, uint64_t end);

 private:
  friend struct WalOpener;
  TableWal(std::string path, int fd, uint32_t version, uint64_t record_count);
  ~TableWal();
  Status write_out_locked(std::string_view bytes);
  // Cuts a torn tail off a log of `size` bytes that is not as this writer
  // left it (and writes the header of one a crash left shorter than it);
  // answers the log's end.
  Result<uint64_t> settle_tail_locked(uint64_t size);

  mutable std::mutex mu_;
  std::string path_;
  int fd_;
  uint32_t version_;
  uint64_t record_count_;
  std::string buffer_;
  // The end of the log as this writer last knew it whole; UINT64_MAX when
  // it was opened over a torn tail it could not cut.
  uint64_t whole_end_ = UINT64_MAX;
  uint64_t base_row_id_ = 1;  // for the header of a log found shorter than it
};

// Makes sure the log exists and answers its writer. A missing log is created
// with version 2 and the given base row id; one a crash left shorter than its
// header gets that header at the first write-out (the caller may not hold the
// table's lock here); a log that holds records is kept as it is (its records
// have not been replayed) and opened for appending.
Result<std::shared_ptr<TableWal>> create_wal_file(const std::string& path, uint64_t base_row_id);

// Starts an empty log, discarding its records: only for a caller that has
// applied every record to the table file. A writer that is live elsewhere in
// the process is handed out instead, its log untouched.
Result<std::shared_ptr<TableWal>> recreate_wal_file(const std::string& path, uint64_t base_row_id);

// Opens an existing log for appending. A torn tail (a record cut short or
// damaged, as left by a crash) is cut off at the first write-out, under the
// table's lock, so that new records stay reachable by readers. Errors: "failed to fill whole buffer" (shorter than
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

// Every record's frame (tested, not parsed: wal_record.h) with its byte
// offset in the file, and why the walk stopped before the end of the bytes,
// if it did. The frames view `contents`.
struct WalFrames {
  std::vector<std::pair<uint64_t, WalFrame>> frames;
  uint64_t end = kWalHeaderSize;  // the offset just past the last good frame
  std::optional<Error> stop;
};
WalFrames scan_wal_frames(const WalContents& contents);

// The records that decode, with their offsets; decoding stops silently at
// the first record that does not.
std::vector<std::pair<uint64_t, WalRecord>> decode_wal_record(const WalContents& contents);
std::vector<WalRecord> read_wal_records(const WalContents& contents);

}  // namespace zarn::storage
