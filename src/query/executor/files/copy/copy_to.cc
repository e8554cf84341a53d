/*
 * Reads a table into one Arrow batch and writes it out as delimited text, JSON lines or Parquet.
 * Options, file access, destination and table are checked before the read; the format then picks a
 * writer, which is given a temporary path by write_replacing. Both text writers share one road:
 * rows are formatted in parallel into strings, which are then written in row order, so only a
 * window of the text is in memory beside the batch.
 */
#include "query/executor/files/copy/copy_to.h"

#include <algorithm>
#include <cstdio>

#include "common/tasks/parallel.h"

#include "common/ascii.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/files/copy/export_cells.h"
#include "query/executor/files/file_paths.h"
#include "query/executor/files/parquet/parquet_export.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Buffered writes to a file that fail with the system's reason.
class TextFile {
 public:
  // A constructor has no status to return, so callers must ask opened() before put() or close(),
  // which use the handle unchecked.
  explicit TextFile(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {}
  // Closes the file on the early returns, such as a failed write; after close() the handle is null
  // and nothing is left to do.
  ~TextFile() {
    if (f_) std::fclose(f_);
  }
  bool opened() const { return f_ != nullptr; }
  // Without `force`, a buffer under 65536 bytes stays with the caller to grow further. A written
  // buffer comes back empty, ready for reuse.
  Status put(std::string& buffer, bool force = false) {
    if (!force && buffer.size() < (1 << 16)) return ok_status();
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), f_) != buffer.size())
      return Error(ErrorKind::Io, zarn::format("write of '{}' failed", path_));
    buffer.clear();
    return ok_status();
  }
  Status close() {
    // fclose flushes what stdio still holds, so a full disk may show only here. The handle is
    // cleared before the result is looked at, because the stream is gone even on failure and must
    // not be closed twice.
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return Error(ErrorKind::Io, zarn::format("write of '{}' failed", path_));
    return ok_status();
  }

 private:
  std::string path_;
  FILE* f_;
};

// Formats the rows in parallel, a window of pieces at a time, and writes
// them in order; `format_row(text, scratch, row)` appends one row's line.
template <class FormatRow>
Status write_rows(TextFile& file, int64_t rows, FormatRow&& format_row) {
  constexpr int64_t kPieceRows = 16384;
  // Rounded up, so the last piece may be short: 40000 rows make pieces of 16384, 16384 and 7232.
  // No rows make no pieces, and the file is still closed below.
  const int64_t pieces = (rows + kPieceRows - 1) / kPieceRows;
  // Bounds the text held at once: a concurrency of 8 gives 16 pieces, or 262144 rows.
  const int64_t window = int64_t(parallel::concurrency()) * 2;
  std::vector<std::string> texts;
  for (int64_t first = 0; first < pieces; first += window) {
    const int64_t count = std::min(window, pieces - first);
    texts.assign(size_t(count), std::string());
    // Each task appends only to its own string and has its own scratch cell, so no lock is needed.
    // `format_row` itself is shared by the tasks and must only read what it captures.
    parallel::for_each(size_t(count), [&](size_t i) {
      std::string cell;
      const int64_t begin = (first + int64_t(i)) * kPieceRows, end = std::min(rows, begin + kPieceRows);
      for (int64_t r = begin; r < end; ++r) format_row(texts[i], cell, r);
    });
    // Index order restores row order, whichever task finished first.
    for (auto& text : texts) ZARN_TRY(file.put(text, true));
  }
  return file.close();
}

bool needs_quotes(std::string_view text, char delimiter) {
  // The word null unquoted is NULL to the reader; a text null keeps quotes.
  if (text == "null") return true;
  for (char c : text)
    if (c == delimiter || c == '"' || c == '\n' || c == '\r') return true;
  return !text.empty() && text.front() == '"';
}

// Inner quotes are doubled: say "hi" becomes "say ""hi""". Empty text needs no quotes and leaves
// nothing between the delimiters.
void append_field(std::string& out, std::string_view text, char delimiter) {
  if (!needs_quotes(text, delimiter)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

Status write_delimited(const std::string& path, const arrow::RecordBatch& batch, char delimiter, bool header) {
  TextFile file(path);
  if (!file.opened()) return Error(ErrorKind::Io, zarn::format("Cannot create CSV file '{}'", path));
  std::string out;
  if (header) {
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c) out.push_back(delimiter);
      append_field(out, batch.schema()->field(c)->name(), delimiter);
    }
    out.push_back('\n');
  }
  // Written before the rows, so a table without rows still gets its header line; with the header
  // off the buffer is empty and nothing is written.
  ZARN_TRY(file.put(out, true));
  const arrow::ArrayVector columns = batch.columns();
  return write_rows(file, batch.num_rows(), [&](std::string& text, std::string& cell, int64_t r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) text.push_back(delimiter);
      const arrow::Array& a = *columns[c];
      // Nulls bypass append_field, which would quote the word and turn it into text.
      if (a.IsNull(r)) {
        text.append("null");
        continue;
      }
      cell.clear();
      append_cell_text(cell, a, r);
      append_field(text, cell, delimiter);
    }
    text.push_back('\n');
  });
}

// A JSON value of the common kinds written directly; the others through
// their JSON document.
void append_json_cell(std::string& out, const arrow::Array& a, int64_t r) {
  // Must come first, since the value slot of a null entry holds nothing meaningful.
  if (a.IsNull(r)) {
    out.append("null");
    return;
  }
  switch (a.type_id()) {
    case arrow::Type::BOOL: out.append(static_cast<const arrow::BooleanArray&>(a).Value(r) ? "true" : "false"); return;
    case arrow::Type::INT64: out.append(std::to_string(static_cast<const arrow::Int64Array&>(a).Value(r))); return;
    case arrow::Type::STRING: {
      data::JsonDoc text = std::string(static_cast<const arrow::StringArray&>(a).GetView(r));
      // No indentation keeps the row on one line, and line breaks inside the text are escaped.
      // Non-ASCII characters stay as UTF-8, and invalid bytes become the replacement character,
      // where the default handler would throw.
      out.append(text.dump(-1, ' ', false, data::JsonDoc::error_handler_t::replace));
      return;
    }
    default: out.append(cell_json(a, r).dump(-1, ' ', false, data::JsonDoc::error_handler_t::replace));
  }
}

Status write_json_lines(const std::string& path, const arrow::RecordBatch& batch) {
  TextFile file(path);
  if (!file.opened()) return Error(ErrorKind::Io, zarn::format("Cannot create JSON file '{}'", path));
  const arrow::ArrayVector columns = batch.columns();
  // Members in byte order of their names, each name written once as JSON.
  std::vector<std::pair<std::string, size_t>> members;
  for (int c = 0; c < batch.num_columns(); ++c)
    members.emplace_back(batch.schema()->field(c)->name(), size_t(c));
  // Only the pairs are sorted; the index still finds the column. Columns b, _id, a give _id (1), a
  // (2), b (0), and equal names keep column order.
  std::sort(members.begin(), members.end());
  std::vector<std::string> keys;
  for (const auto& [name, c] : members)
    keys.push_back(data::JsonDoc(name).dump(-1, ' ', false, data::JsonDoc::error_handler_t::replace) + ":");
  return write_rows(file, batch.num_rows(), [&](std::string& text, std::string&, int64_t r) {
    text.push_back('{');
    for (size_t m = 0; m < members.size(); ++m) {
      if (m) text.push_back(',');
      text.append(keys[m]);
      append_json_cell(text, *columns[members[m].second], r);
    }
    text.append("}\n");
  });
}

}  // namespace

Result<ExecutionResult> copy_table_to_file(const std::filesystem::path& table_path, const std::string& table_name,
                                           const std::filesystem::path& base_dir, const std::string& file_path,
                                           const std::string& format, const CopyOptions& options) {
  const std::string upper = ascii_upper(format);
  const std::string writer = "COPY TO " + upper;
  // The accepted keys depend on the format: outside CSV and TSV the list is empty.
  ZARN_TRY(upper == "CSV" || upper == "TSV" ? check_option_keys(options, writer, {"header", "delimiter", "delim", "sep"})
                                            : check_option_keys(options, writer, {}));
  ZARN_TRY(check_file_access(file_path));
  ZARN_TRY(refuse_database_file(file_path, base_dir, table_path));
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  ZARN_ASSIGN_OR_RETURN(Batch batch, storage::read_rows_to_arrow(*table, std::nullopt, 0, std::nullopt));
  const auto rows = int64_t(batch->num_rows());
  if (upper == "PARQUET") {
    ZARN_TRY(write_replacing(file_path, "parquet", [&](const std::string& temp) { return write_parquet_file(temp, batch); }));
  } else if (upper == "CSV" || upper == "TSV") {
    char delimiter = upper == "TSV" ? '\t' : ',';
    // An empty value leaves the default in place, so TSV with an empty "sep" still writes tabs.
    if (auto v = first_option(options, {"sep", "delim", "delimiter"}); v && !v->empty()) {
      ZARN_ASSIGN_OR_RETURN(delimiter, resolve_csv_delimiter({}, *v));
    }
    const bool header = header_flag(options);
    ZARN_TRY(write_replacing(file_path, "CSV", [&](const std::string& temp) {
      return write_delimited(temp, *batch, delimiter, header);
    }));
  } else if (upper == "JSON" || upper == "JSONL" || upper == "NDJSON") {
    ZARN_TRY(write_replacing(file_path, "JSON", [&](const std::string& temp) { return write_json_lines(temp, *batch); }));
  } else {
    // Nothing has been written at this point, since write_replacing is called only inside the
    // branches above.
    return unsupported("Unsupported COPY TO format: {}", upper);
  }
  // Reached only after the writer succeeded; the count is that of the batch read above.
  return ExecutionResult::rows_affected(rows);
}

}  // namespace zarn::query::files
