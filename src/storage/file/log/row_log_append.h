// Rows given as maps from column name to value, appended as one record to
// the pending-row log; and the scans that find the ids of pending rows (in
// the log and held in memory) by a numeric range or a string equality, with
// the process-wide caches that let repeated scans of a growing log parse
// only the bytes added since the last one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/tasks/rw_locked.h"
#include "data/value.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/field_value.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

class OnDemandStorage;

using ValueRow = std::unordered_map<std::string, data::Value>;
using FieldRow = std::unordered_map<std::string, FieldValue>;

// Converts the rows into one record (schema columns missing from a row, or
// holding a value of another class, get the class default; names the schema
// lacks are ignored), gives each row the next id, appends the record, keeps
// the log caches current and counts the change of the table. The Value form
// counts a change even for no rows; the FieldValue form does nothing for no
// rows. Answers the ids.
Result<std::vector<uint64_t>> append_rows_to_log(OnDemandStorage& t, std::span<const ValueRow> rows);
Result<std::vector<uint64_t>> append_rows_to_log(OnDemandStorage& t, std::span<const FieldRow> rows);

// Which log file (one renamed into place of another is another file), its
// size and modification time, as the caches compare them.
struct LogStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool same_file(const LogStamp& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const LogStamp&) const = default;
};
std::optional<LogStamp> log_stamp(const std::string& log_path);
// The stamp of the file a descriptor reads: a stamp taken by path may
// describe a file that was replaced before it was opened.
std::optional<LogStamp> log_stamp_of_fd(int fd);

// Brings the string value cache of the log up to date with an append of k
// rows that started at `before` (none: the log did not exist) and left the
// log at `now` (none: unknown, the cache is left).
void refresh_delta_caches_after_append(const std::filesystem::path& table_path, const std::string& log_path,
                                       const std::optional<LogStamp>& before, const std::optional<LogStamp>& now,
                                       std::span<const uint64_t> ids, uint64_t k,
                                       const std::map<std::string, std::vector<std::string>>& strings);

// Whether an append of k rows calls for a save: more than 99,999 rows, or
// more than one row when the log then exceeds 10 MiB.
bool append_calls_for_save(const std::string& table_path, uint64_t k);

// Both scans go without the table's lock; one that meets a cut record (an
// append of another session in flight) runs once more under the shared lock,
// and only a log still cut then gives the errors below.
//
// Ids of log rows whose column lies in [low, high] (integers compared as
// doubles; NaN matches nothing), in log order, without the ids the pending
// cell updates delete. Errors: invalid data "delta numeric scan offset
// overflow", unexpected end "delta numeric scan truncated", read errors.
Result<std::vector<uint64_t>> delta_file_numeric_scan(OnDemandStorage& t, std::string_view column, double low,
                                                      double high);

// Ids of log rows whose column holds exactly the text (deleted ids kept).
// Errors: "delta string scan offset overflow", "delta string scan truncated",
// "delta string scan truncated record count", read errors.
Result<std::vector<uint64_t>> delta_file_string_scan(OnDemandStorage& t, std::string_view column,
                                                     std::string_view text);

// Forgets what the scan caches hold for a log that was removed.
void forget_delta_scans(const std::string& log_path);

// Bounded reads over a log held in memory; a failed read leaves the position.
class LogScanReader {
 public:
  enum class Family { Numeric, String };
  LogScanReader(Bytes bytes, uint64_t pos, Family family) : bytes_(bytes), pos_(pos), family_(family) {}

  Result<Bytes> take(uint64_t n);
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return bytes_.size() - pos_; }

  Error offset_overflow() const;
  Error truncated() const;

 private:
  Bytes bytes_;
  uint64_t pos_;
  Family family_;
};

}  // namespace zarn::storage
