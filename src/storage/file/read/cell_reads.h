// Reading single cells of a row group without decoding its chunks: where a
// row id sits in the group, whether the row is deleted, and the value of one
// row of one chunk. The same readers run over a mapped or decompressed body
// and over the file through the page cache, so both see a body as a source
// of bounded reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

// A row-group body read by offset. Reads that leave the body fail with
// invalid data "RG chunk extends past row group", so damaged lengths never
// read another group's bytes or past the file.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  Status read(uint64_t at, std::span<uint8_t> dst) const;
  template <class T>
  Result<T> load(uint64_t at) const {
    uint8_t buf[sizeof(T)];
    ZARN_TRY(read(at, buf));
    return load_le<T>(buf);
  }
  // n bytes at `at`; n is checked against the body before anything is allocated.
  Result<std::vector<uint8_t>> bytes(uint64_t at, uint64_t n) const;

 protected:
  virtual Status read_inside(uint64_t at, std::span<uint8_t> dst) const = 0;
};

// A body held in memory (mapped or decompressed).
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(Bytes bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Bytes bytes_view() const { return bytes_; }

 protected:
  Status read_inside(uint64_t at, std::span<uint8_t> dst) const override;

 private:
  Bytes bytes_;
};

// Where a row group's rows and sections are.
struct GroupLayout {
  uint64_t rows = 0;        // R, from the directory entry
  uint64_t first_id = 0;
  bool implicit_ids = false;
  uint64_t id_bytes() const { return implicit_ids ? 0 : 8 * rows; }
  uint64_t bitmap_size() const { return (rows + 7) / 8; }
};

// The row position of `id` in the group, or none. The dense guess
// (id - first id) is tried before a binary search of the id section. A body
// too short for the entry or section looked at answers none.
Result<std::optional<uint64_t>> find_row_in_group(const BodySource& body, const GroupLayout& g, uint64_t id);

// Whether row p's deletion bit is set; none when the deletion byte lies
// past the body.
Result<std::optional<bool>> row_deleted_in_group(const BodySource& body, const GroupLayout& g, uint64_t p);

// One row's value of a chunk whose encoding byte (when `encoded`) or payload
// starts at `at`. Integer-like codes come back as Int64 (a uint64 column's as
// UInt64), floats as Float64,
// dictionary strings as String (bytes that are not UTF-8 as ""), Blob cells
// as the payload they describe, vectors of every vector code as their
// float32 values (FixedList). Rows past the chunk, null codes and codes past
// a dictionary give Null. None when this encoding and storage code have no
// one-cell reader (code 0, unknown encodings).
// Errors: reads leaving the body, "StringDict: invalid compact index width",
// blob read errors.
Result<std::optional<data::Value>> read_chunk_cell(const BodySource& body, uint64_t at, bool encoded,
                                                  StorageTypeCode code, uint64_t p,
                                                  const std::string& table_path);

// One stored vector of a vector storage code (17, 18, 20..26) of dimension
// dim as a FixedList of its float32 values; Null for dimension 0. Errors:
// invalid data for a payload of the wrong width or one that decodes to
// non-finite values.
Result<data::Value> vector_payload_value(StorageTypeCode code, Bytes payload, uint32_t dim);

// The cells of the two dictionary encodings; `at` is the payload (after the
// encoding byte).
Result<data::Value> read_float_dict_cell(const BodySource& body, uint64_t at, uint64_t p);
Result<data::Value> read_string_dict_cell(const BodySource& body, uint64_t at, uint64_t p);

}  // namespace zarn::storage
