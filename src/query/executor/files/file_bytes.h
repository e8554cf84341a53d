// A whole input file as one contiguous, read-only byte range: mapped when it
// is below 512 MiB (or when the caller only walks the bytes once, in place),
// read into one owned buffer otherwise. Released on destruction. A mapped
// file another process cuts short reads as zeros past its new end, never a
// crash; the checks below turn that into an error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/buffer.h>
#include <sys/stat.h>

#include "common/files/input_map.h"
#include "common/result.h"

namespace zarn::query::files {

inline constexpr size_t kReadWholeThreshold = size_t(1) << 29;

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&&) noexcept;
  FileBytes& operator=(FileBytes&&) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const { return {data_, size_}; }

  // Invalid data "{kind} file '{path}' changed while it was read" when the
  // file at `path` is no longer the one opened or its size or times moved:
  // for scans that read the bytes where they lie, so that a write racing
  // the scan is an error and never a mixed answer.
  // It also fails when the file was cut short under the map.
  Status check_unchanged(const std::string& path, std::string_view kind) const;
  // check_unchanged where the bytes are the mapped file, which a change
  // reaches mid-read (bytes past a cut read as zeros); nothing to check
  // where they were read or inflated into memory. For readers that parse the
  // bytes whole, whose answer or parse error must not come from a change.
  Status check_mapped_unchanged(const std::string& path, std::string_view kind) const;

 private:
  friend Result<FileBytes> read_file_bytes(const std::string& path, std::string_view kind, bool map_any_size);
  friend Result<FileBytes> read_gzip_file_bytes(const std::string& path, std::string_view kind);
  const char* data_ = "";
  size_t size_ = 0;
  fs::InputMap map_;
  std::unique_ptr<char[]> owned_;
  struct stat opened_ {};
};

// Not found "Cannot open {kind} file '{}': {}" when the file cannot be
// opened (kind "CSV", "JSON", ...); invalid input for a path that is no
// regular file (require_regular_input); other "mmap error: {}" or "read error:
// {}" when its bytes cannot be had. Checks the session's file access first.
// `map_any_size`: mapped whatever its size, for scans that read each byte
// once where it lies (a copy of a large file would cost more than the scan).
Result<FileBytes> read_file_bytes(const std::string& path, std::string_view kind, bool map_any_size = false);

// An Arrow buffer over `bytes` that keeps `owner` (what holds the bytes)
// alive as long as the buffer or any slice of it lives: readers' tasks may
// outlive the call that started them.
std::shared_ptr<arrow::Buffer> buffer_keeping(std::string_view bytes, std::shared_ptr<const void> owner);

// The inflated content of a gzip file; invalid data "{} (file '{}')" with
// zlib's message for a damaged one.
Result<FileBytes> read_gzip_file_bytes(const std::string& path, std::string_view kind);

}  // namespace zarn::query::files
