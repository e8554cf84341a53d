// The records of a CSV file walked in parallel, piece by piece, for the
// routes that aggregate a file without building its batch. A scan opens the
// file once (mapped, or read whole when large), resolves its dialect and the
// column types the general reader would infer, and hands every record of
// the file's width to a visitor, pieces on the data-parallel pool, records
// of a piece in file order.
//
// The scan declines ("not applicable": the general reader answers) where
// that reader would answer otherwise than by those records alone: warnings
// to print (the Warn policy), lines ended by carriage returns alone, a
// quoted field left open, text that is not UTF-8, a record of another width
// under the Error policy (the reader's error is the general road's), or a
// visitor that declines (a value that would widen its column's type).
#pragma once

#include <arrow/api.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/file_bytes.h"
#include "query/executor/files/file_options.h"

namespace zarn::query::files {

class CsvPieceScan {
 public:
  // Errors: the file's open and read errors, the options' errors. Not
  // applicable: the Warn policy, carriage-return line ends, an empty file.
  static FastPath<CsvPieceScan> open(const std::string& path, const CopyOptions& options);

  // The columns as the general reader infers them (names and types).
  const arrow::Schema& schema() const { return *schema_; }
  // Whether no data follows the header.
  bool no_records() const { return data_.empty(); }

  // Calls `start(pieces)`, then `visit(piece, record)` for each record of
  // the file's width; `visit` answers false to decline. A stray quote makes
  // the scan cut the file again and start over (`start` is called again).
  // False when the scan declined.
  bool run(const std::function<void(size_t pieces)>& start,
           const std::function<bool(size_t piece, const std::vector<CsvField>& record)>& visit) const;

  // Invalid data "CSV file '{path}' changed while it was read" when the file
  // moved since it was opened or was cut short under the scan. For after
  // run() and before its answer or its decline is trusted.
  Status check_unchanged() const { return bytes_.check_unchanged(path_, "CSV"); }

 private:
  FileBytes bytes_;
  std::string path_;
  std::string_view data_;
  CsvDialect dialect_;
  std::shared_ptr<arrow::Schema> schema_;
};

// Whether a field is NULL in a numeric column (empty or the word null,
// unquoted); a text column reads only the unquoted word null as NULL.
inline bool csv_numeric_null(const CsvField& f) { return !f.quoted && (f.text.empty() || f.text == "null"); }
inline bool csv_text_null(const CsvField& f) { return !f.quoted && f.text == "null"; }

}  // namespace zarn::query::files
