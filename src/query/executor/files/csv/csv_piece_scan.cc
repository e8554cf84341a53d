/*
 * Opens a CSV file, settles its dialect and schema once, then parses its records in parallel
 * pieces and passes each one of the schema's width to a caller's visitor. open() stores the bytes
 * and a view of the records after the header, and run() cuts that view into pieces of whole
 * records. The pieces share two atomic flags: one makes the other pieces stop early, the other
 * asks for a second, slower cut.
 */
#include "query/executor/files/csv/csv_piece_scan.h"

#include <atomic>

#include "common/tasks/parallel.h"
#include "data/utf8.h"

namespace zarn::query::files {

FastPath<CsvPieceScan> CsvPieceScan::open(const std::string& path, const CopyOptions& options) {
  auto bytes = read_file_bytes(path, "CSV", /*map_any_size=*/true);
  if (!bytes.ok()) return std::move(bytes).error();
  CsvPieceScan scan;
  scan.bytes_ = std::move(bytes).value();
  scan.path_ = path;
  const std::string_view text = strip_bom(scan.bytes_.view());
  auto dialect = csv_dialect(text, options);
  if (!dialect.ok()) return std::move(dialect).error();
  scan.dialect_ = *dialect;
  // The reader drops the filter's records before parsing; these scans do not.
  if (scan.dialect_.on_bad_lines == OnBadLines::Warn || scan.dialect_.filter) return not_applicable;
  if (text.empty() || lines_end_with_cr_only(text)) return not_applicable;
  scan.schema_ = infer_csv_schema(text, scan.dialect_.header, scan.dialect_.delimiter);
  const size_t data_start = scan.dialect_.header ? after_first_record(text, scan.dialect_.delimiter) : 0;
  // substr throws when its start lies past the end, hence the clamp; a file with only a header
  // leaves data_ empty.
  scan.data_ = text.substr(std::min(data_start, text.size()));
  return scan;
}

bool CsvPieceScan::run(const std::function<void(size_t pieces)>& start,
                       const std::function<bool(size_t piece, const std::vector<CsvField>& record)>& visit) const {
  const size_t width = size_t(schema_->num_fields());
  const char delimiter = dialect_.delimiter;
  std::vector<size_t> offsets = record_chunk_offsets(data_, csv_chunk_count(), delimiter);
  std::atomic<bool> declined{false}, stray_quote{false};
  auto scan = [&](size_t p) {
    const std::string_view piece = data_.substr(offsets[p], offsets[p + 1] - offsets[p]);
    if (!data::is_valid_utf8(piece)) {
      declined = true;
      return;
    }
    CsvRecordReader reader(delimiter);
    std::vector<CsvField> record;
    size_t pos = 0;
    while (pos < piece.size() && !declined.load(std::memory_order_relaxed)) {
      bool unterminated = false;
      pos = reader.read(piece, pos, record, unterminated);
      if (unterminated) {
        declined = true;
        break;
      }
      if (is_blank_record(record)) continue;
      if (record.size() != width) {
        // Only Error and Skip reach this point, as open() turned Warn away; under Skip the record
        // is just passed over.
        if (dialect_.on_bad_lines == OnBadLines::Error) declined = true;
        continue;
      }
      if (!visit(p, record)) declined = true;
    }
    if (reader.met_stray_quote()) stray_quote = true;
  };
  // Runs before the workers, so the visitor's per-piece state can be sized here without a lock.
  start(offsets.size() - 1);
  parallel::for_each(offsets.size() - 1, scan);
  // Two offsets mean one piece with no inner cut that could be wrong. The lambda holds offsets by
  // reference, so the second pass sees the new cut.
  if (stray_quote && !declined && offsets.size() > 2) {
    // A stray quote may have misled the quick cut: cut by the walk and scan again.
    offsets = record_chunk_offsets(data_, csv_chunk_count(), delimiter, CutBy::Walk);
    start(offsets.size() - 1);
    parallel::for_each(offsets.size() - 1, scan);
  }
  return !declined;
}

}  // namespace zarn::query::files
