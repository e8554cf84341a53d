// The change log of one index file ("<index file>.log"): the keys added to and
// taken from the index since its file was last written whole, so that a write
// saves its few changed rows instead of the whole index.
//
// The log's header names the index file it extends by that file's length and
// CRC-32. A whole write of the index file is followed by a new log naming the
// new file: a stop between the two leaves an old log that names another file
// and is ignored, so nothing is lost and nothing applied twice. Records are
// framed (u32 payload length, its bitwise complement, u32 CRC-32 of the
// payload) and hold the changes of one save in order. A record cut short at the end, a last record failing
// its CRC and a tail of zeros are what a stopped append leaves and are
// dropped; any other bytes after the last whole record are invalid data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/index/index_keys.h"

namespace zarn::storage {

// One key added to or taken from an index.
struct IndexChange {
  bool add = true;
  IndexKey key;
  uint64_t row_id = 0;
};

std::filesystem::path index_log_path(const std::filesystem::path& index_file);

// What a log holds for one index file.
struct IndexLogReplay {
  bool extends = false;              // the header names this index file: the changes apply
  std::vector<IndexChange> changes;  // in the order they were made
  uint64_t end = 0;                  // header and whole records: the next append goes here
};

// Reads the log beside the index file whose bytes are `base`. A missing log,
// or one naming another file, does not extend it. Damage other than a
// stopped append's is an invalid-data error.
Result<IndexLogReplay> read_index_log(const std::filesystem::path& index_file, std::span<const uint8_t> base);

// Whether the log beside the index file holds changes (more than a header).
bool index_log_holds_changes(const std::filesystem::path& index_file);

// An open log, appended at `end`.
class IndexLogFile {
 public:
  ~IndexLogFile();
  // Opens the log (which must exist) for appends at `end`; bytes past it
  // (a stopped append's) are cut off first.
  static Result<std::shared_ptr<IndexLogFile>> open(const std::filesystem::path& index_file, uint64_t end);
  // Starts a new empty log naming the index file whose bytes are `base`,
  // through a temporary file and a rename.
  static Result<std::shared_ptr<IndexLogFile>> start(const std::filesystem::path& index_file,
                                                     std::span<const uint8_t> base);

  // Appends the changes as one record. A failed append leaves the log's
  // end where it was (the next append writes over whatever part landed).
  Status append(std::span<const IndexChange> changes);
  Status sync();
  uint64_t end() const { return end_; }

 private:
  IndexLogFile(int fd, uint64_t end, std::filesystem::path path) : fd_(fd), end_(end), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t end_ = 0;
  std::filesystem::path path_;
};

}  // namespace zarn::storage
