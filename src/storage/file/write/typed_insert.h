// Adding rows to a table object column by column: the values go to the
// in-memory rows (nothing is written to disk) with fresh consecutive ids;
// unknown columns join the schema. Also the direct append of complete rows
// to the file as row groups.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

class OnDemandStorage;

template <class T>
using NamedValues = std::vector<std::pair<std::string, std::vector<T>>>;

// The rows of one vector column as little-endian float32 bytes, all in one
// buffer: row i lies between the ends of rows i - 1 and i. Rows may differ in
// length (the writes refuse that with the row's number); an empty row is one
// without a vector.
class VectorRows {
 public:
  VectorRows() = default;
  VectorRows(std::initializer_list<std::vector<uint8_t>> rows) { append(rows); }
  VectorRows(const std::vector<std::vector<uint8_t>>& rows) { append(rows); }  // NOLINT: a list of rows is one
  // `n` rows of `width` bytes each, zeros until written through data().
  static VectorRows uniform(size_t n, size_t width);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const {
    const uint64_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, static_cast<size_t>(ends_[i] - begin)};
  }
  void push_back(std::span<const uint8_t> row) {
    bytes_.insert(bytes_.end(), row.begin(), row.end());
    ends_.push_back(bytes_.size());
  }
  // push_back for a row whose float32 elements are all finite; false, with
  // nothing appended, for one that holds a NaN or an infinity.
  bool push_back_finite(std::span<const uint8_t> row);
  // Adds `n` empty rows.
  void resize(size_t n) { ends_.resize(n, bytes_.size()); }
  // Room for `n` more rows of `width` bytes, filled by push_back.
  void reserve(size_t n, size_t width) {
    bytes_.reserve(bytes_.size() + n * width);
    ends_.reserve(ends_.size() + n);
  }
  // Every row's bytes, row after row.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  // Hands the buffer over; no row is left.
  std::vector<uint8_t> take_bytes() && {
    ends_.clear();
    return std::move(bytes_);
  }
  // The length every row has, when they all have one.
  std::optional<size_t> uniform_width() const;

  class iterator {
   public:
    iterator(const VectorRows* rows, size_t i) : rows_(rows), i_(i) {}
    std::span<const uint8_t> operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const VectorRows* rows_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  template <class Rows>
  void append(const Rows& rows) {
    size_t total = 0;
    for (const auto& row : rows) total += row.size();
    bytes_.reserve(total);
    ends_.reserve(rows.size());
    for (const auto& row : rows) push_back(row);
  }
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> ends_;
};

// Whether every float32 element of `bytes` (little-endian, whole elements)
// is finite: no NaN and no infinity.
bool float32_all_finite(std::span<const uint8_t> bytes);

// One batch: per value kind, column name and the column's values in row
// order. A list shorter than the batch leaves its last rows NULL.
struct TypedColumnBatch {
  NamedValues<int64_t> integers;                // new columns: Int64 (code 5)
  NamedValues<double> floats;                   // Float64 (11)
  NamedValues<std::string> strings;             // String (12)
  NamedValues<std::vector<uint8_t>> binaries;   // Binary (13)
  std::vector<std::pair<std::string, VectorRows>> vectors;  // Float32 vector (17)
  NamedValues<std::vector<uint8_t>> blobs;      // Blob (19), held as Binary
  NamedValues<bool> booleans;                   // Bool (1)
  // Per column named above: true marks the row's cell NULL.
  std::unordered_map<std::string, std::vector<bool>> nulls;
};

// One batch of whole columns already in their stored form (Int64, Float64,
// String or Bool), all `rows` long, with a NULL bitmap per column (bit set:
// the cell is NULL; empty: no NULL). Unlike TypedColumnBatch no value is
// copied on its way in.
struct StoredColumns {
  std::vector<std::string> names;
  std::vector<ColumnData> columns;
  std::vector<std::vector<uint8_t>> nulls;
  uint64_t rows = 0;
};

// The storage code a new column of the kind takes; none for kinds a
// StoredColumns batch does not carry.
std::optional<StorageTypeCode> stored_column_code(const ColumnData& column);

// The dimension of the vector column at a schema position: the rows held in
// memory fix it, else the row groups; 0 while no vector fixed it (or the
// column holds no vectors). Errors of reading the row groups.
Result<uint32_t> vector_column_dimension(OnDemandStorage& t, size_t position);

// Appends the batch to the in-memory rows and answers the ids given to its
// rows: from `first_id` on when the caller took them already, else taken
// here from the counter. Invalid input "Vector column '{}' requires non-empty float32 vectors"
// and "Vector column '{}' dimension mismatch: expected {}, got {} at row {}"
// leave the object unchanged; a quantization error is returned as it is.
Result<std::vector<uint64_t>> insert_typed_columns(OnDemandStorage& t, TypedColumnBatch batch,
                                                   std::optional<uint64_t> first_id = std::nullopt);

// Appends the batch to the in-memory rows as insert_typed_columns does,
// moving each column in when the object holds no rows yet. Invalid input
// "Column '{}' cannot take the imported values" for a column whose kind
// differs from the batch's, leaving the object unchanged.
Result<std::vector<uint64_t>> insert_stored_columns(OnDemandStorage& t, StoredColumns batch);

// For an object (of a table on disk) that holds no row at all, in memory,
// in its file or in its pending-row log: the batch, naming every column of
// the schema in its stored kind, written at once as the whole table file
// (write_table_from_rows), with no copy of its columns. Answers the rows'
// ids; not applicable for any other object or batch, errors of the write.
FastPath<std::vector<uint64_t>> write_stored_columns_as_file(OnDemandStorage& t, StoredColumns& batch);

// Writes complete rows (one column and null bitmap per footer-schema column)
// straight to the file as row groups, then accounts for them in the object.
Status append_row_group(OnDemandStorage& t, std::span<const uint64_t> ids,
                        std::span<const ColumnData> columns,
                        std::span<const std::vector<uint8_t>> null_bitmaps);

}  // namespace zarn::storage
