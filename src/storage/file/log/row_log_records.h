// The pending-row log's records read back (their layout in row_log.h), as
// the log's reads, rewrites and upkeep share them: a bounded reader over the
// log file, steps over a record and its value groups, a record's columns
// decoded. Every step answers false when the bytes it needs do not lie
// before the reader's limit, so a record cut short by a crash or by an
// append in flight is never read past its end.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "storage/file/log/row_log.h"

namespace zarn::storage::log_records {

// Above this many entries a cache of the logs is emptied before the next
// insert.
constexpr size_t kCacheLimit = 128;
constexpr size_t kBufferSize = 65536;
// A row count this large cannot be a record of a real file.
constexpr uint64_t kMaxRecordRows = uint64_t{1} << 61;

inline bool mtime_before(int64_t s1, int64_t ns1, int64_t s2, int64_t ns2) {
  return s1 < s2 || (s1 == s2 && ns1 < ns2);
}

// Sequential reads of a log through a 64 KiB window, each step bounded by a
// limit (the file size seen when the walk started).
class LogReader {
 public:
  LogReader(int fd, uint64_t start, uint64_t limit) : fd_(fd), pos_(start), limit_(limit) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return pos_ < limit_ ? limit_ - pos_ : 0; }

  // Reads n bytes, only when they lie before the limit; false on any
  // shortfall or failure.
  bool read_exact_within(void* out, uint64_t n) {
    if (n > remaining()) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_.size()) {
        if (!fill()) return false;
      }
      uint64_t off = pos_ - buf_start_;
      uint64_t take = std::min<uint64_t>(n, buf_.size() - off);
      std::memcpy(dst, buf_.data() + off, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // Moves to `pos`. The buffer stays, so that a walk over records lying one
  // after another reads the file once rather than a buffer per record.
  void seek(uint64_t pos) { pos_ = pos; }
  // Moves forward n bytes when they lie before the limit.
  bool skip_within(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  template <class T>
  bool read_le(T& out) {
    uint8_t b[sizeof(T)];
    if (!read_exact_within(b, sizeof(T))) return false;
    std::memcpy(&out, b, sizeof(T));  // the engine runs on little-endian hosts only
    return true;
  }
  bool read_name(std::string& out) {
    uint16_t len = 0;
    if (!read_le(len)) return false;
    out.resize(len);
    return read_exact_within(out.data(), len);
  }

 private:
  bool fill() {
    buf_.resize(std::min<uint64_t>(kBufferSize, remaining()));
    buf_start_ = pos_;
    size_t got = 0;
    while (got < buf_.size()) {
      ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf_.resize(got);
    return got > 0;
  }

  int fd_;
  uint64_t pos_;
  uint64_t limit_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_ = 0;
};


// Steps over one column's k values in a record's group.
bool skip_values(LogReader& r, int group, uint64_t k);

// Steps over one record; true when the whole record lies before the limit.
// With `least`, the record's smallest id is also read (none for no rows).
bool skip_record(LogReader& r, uint64_t& rows, std::optional<uint64_t>* least = nullptr);

// Reads the record whose row count `k` was just read, after its ids; a
// column named twice keeps its first values.
bool read_record_columns(LogReader& r, uint64_t k, PendingColumns& out);

// Forgets the places of the rows of a log that was rewritten or removed
// (kept by the reads of rows where they lie, row_log_reads.cc).
void forget_log_places(const std::string& log);

}  // namespace zarn::storage::log_records
