/*
 * Turns CSV text into an Arrow record batch by guessing the column types from a sample, parsing
 * pieces of the text in parallel and joining the results. Each piece yields a batch, the columns
 * whose type proved too narrow, or an error, and the main loop reads these outcomes in file order.
 * It then returns the joined batch, or parses again with wider types or with a more careful cut.
 * Pieces share only read-only input and write to their own outcome, so they need no lock.
 */
#include "query/executor/files/csv/csv_reader.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/format.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "data/utf8.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/file_bytes.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// The order carries meaning: std::max of two states gives the type that holds both. kNone means no
// value has been seen yet.
enum ColState : uint8_t { kNone = 0, kInt = 1, kFloat = 2, kText = 3 };

bool is_null_field(const CsvField& f) { return !f.quoted && (f.text.empty() || f.text == "null"); }

// Tries the narrowest type first, so 12 gives kInt, 1.5 gives kFloat and abc gives kText.
ColState state_of(std::string_view s) {
  if (parse_csv_int(s)) return kInt;
  if (parse_csv_float(s)) return kFloat;
  return kText;
}

// kNone falls through to Int64: a column whose sampled fields were all null starts at the
// narrowest type and widens if a later value needs it.
std::shared_ptr<arrow::DataType> type_of(ColState s) {
  if (s == kFloat) return arrow::float64();
  if (s == kText) return arrow::utf8();
  return arrow::int64();
}

ColState state_of_type(const arrow::DataType& t) {
  if (t.id() == arrow::Type::DOUBLE) return kFloat;
  if (t.id() == arrow::Type::STRING) return kText;
  return kInt;
}

// Position counts from zero, so an empty name in the third column becomes col_2.
std::string header_name(std::string_view piece, size_t position) {
  std::string text = data::is_valid_utf8(piece) ? std::string(piece) : std::string();
  if (text.empty() && !piece.empty()) {
    // Invalid sequences become U+FFFD, byte by byte.
    for (unsigned char c : piece) {
      if (c < 0x80) text.push_back(char(c));
      else text.append("\xEF\xBF\xBD");
    }
  }
  // Trimmed both before and after the quotes go, since spaces can stand on either side of them: a
  // field of space, quote, space, id, quote ends as id.
  std::string_view t = sql::trim_unicode_whitespace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = sql::trim_unicode_whitespace(t);
  if (t.empty()) return zarn::format("col_{}", position);
  return std::string(t);
}

// A value that does not fit its column's type: the column must widen.
struct Widen {
  size_t column;
  ColState to;
};

// What one piece hands back to the loop in parse_csv_text. The batch stays null when widen has
// entries or a full read is needed; stray_quote can be set beside a finished batch.
struct ChunkOutcome {
  Batch batch;
  std::vector<Widen> widen;
  bool needs_full_read = false;  // a projected read met invalid text
  bool stray_quote = false;      // the quick cut may be wrong after it
};

// Builders of the projected fields (`positions`: their places in the
// file's schema), in projection order.
class ColumnBuilders {
 public:
  // positions_, states_ and builders_ run in parallel: index j is the same projected column in all
  // three, while positions_[j] is its place in the record. The static casts below rely on
  // states_[j] matching the builder made here.
  ColumnBuilders(const arrow::Schema& schema, const std::vector<int>& positions) : positions_(positions) {
    for (int p : positions) {
      ColState s = state_of_type(*schema.field(p)->type());
      states_.push_back(s);
      if (s == kInt) builders_.push_back(std::make_unique<arrow::Int64Builder>(memory::arrow_pool()));
      else if (s == kFloat) builders_.push_back(std::make_unique<arrow::DoubleBuilder>(memory::arrow_pool()));
      else builders_.push_back(std::make_unique<arrow::StringBuilder>(memory::arrow_pool()));
    }
  }

  arrow::Status reserve(int64_t rows) {
    for (size_t j = 0; j < builders_.size(); ++j) {
      ARROW_RETURN_NOT_OK(builders_[j]->Reserve(rows));
      // Twelve bytes a row is only a starting guess for text; the builder grows when the values
      // need more.
      if (states_[j] == kText)
        ARROW_RETURN_NOT_OK(static_cast<arrow::StringBuilder&>(*builders_[j]).ReserveData(rows * 12));
    }
    return arrow::Status::OK();
  }

  // Checks that every field fits without appending anything: a row is
  // either wholly appended or not at all. Widen names the schema position.
  std::optional<Widen> misfit(const std::vector<CsvField>& fields) const {
    // Answers the first misfit in the record only. In an Int64 column 1.5 asks for kFloat and abc
    // for kText; text columns take anything.
    for (size_t j = 0; j < states_.size(); ++j) {
      const CsvField& f = fields[size_t(positions_[j])];
      if (states_[j] == kText || is_null_field(f)) continue;
      const size_t at = size_t(positions_[j]);
      if (states_[j] == kInt && !parse_csv_int(f.text)) return Widen{at, parse_csv_float(f.text) ? kFloat : kText};
      if (states_[j] == kFloat && !parse_csv_float(f.text)) return Widen{at, kText};
    }
    return std::nullopt;
  }

  // Invalid UTF-8 answers the column's schema position.
  std::optional<size_t> bad_text(const std::vector<CsvField>& fields) const {
    for (size_t j = 0; j < states_.size(); ++j)
      if (states_[j] == kText && !data::is_valid_utf8(fields[size_t(positions_[j])].text)) return positions_[j];
    return std::nullopt;
  }

  // Call only after misfit() returned nothing for the same record, since the parsed numbers are
  // dereferenced here without a check. Each builder gets exactly one entry per call, which keeps
  // the columns equally long.
  arrow::Status append(const std::vector<CsvField>& fields) {
    for (size_t j = 0; j < states_.size(); ++j) {
      const CsvField& f = fields[size_t(positions_[j])];
      switch (states_[j]) {
        case kInt: {
          auto& b = static_cast<arrow::Int64Builder&>(*builders_[j]);
          if (is_null_field(f)) ARROW_RETURN_NOT_OK(b.AppendNull());
          else ARROW_RETURN_NOT_OK(b.Append(*parse_csv_int(f.text)));
          break;
        }
        case kFloat: {
          auto& b = static_cast<arrow::DoubleBuilder&>(*builders_[j]);
          if (is_null_field(f)) ARROW_RETURN_NOT_OK(b.AppendNull());
          else ARROW_RETURN_NOT_OK(b.Append(*parse_csv_float(f.text)));
          break;
        }
        default: {
          auto& b = static_cast<arrow::StringBuilder&>(*builders_[j]);
          // An empty field is kept as empty text here, unlike in the numeric columns, and a quoted
          // null stays the four-letter word.
          if (!f.quoted && f.text == "null") ARROW_RETURN_NOT_OK(b.AppendNull());
          else ARROW_RETURN_NOT_OK(b.Append(f.text));
        }
      }
    }
    return arrow::Status::OK();
  }

  // The batch's schema is rebuilt from the projected fields, so its columns follow the order of
  // positions_ and not that of the file. rows must equal the number of append() calls.
  Result<Batch> finish(const std::shared_ptr<arrow::Schema>& schema, int64_t rows) {
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    arrow::FieldVector fields;
    for (size_t j = 0; j < builders_.size(); ++j) {
      std::shared_ptr<arrow::Array> a;
      ZARN_TRY_ARROW(builders_[j]->Finish(&a));
      arrays.push_back(std::move(a));
      fields.push_back(schema->field(positions_[j]));
    }
    return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  }

 private:
  std::vector<int> positions_;
  std::vector<ColState> states_;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
};

// Reads the field as a float whatever the column's inferred type, so the result does not change
// when the column widens.
bool passes_filter(const CsvField& field, const NumericRowFilter& filter) {
  if (is_null_field(field)) return false;
  auto v = parse_csv_float(field.text);
  return v && filter_passes_widened(filter, *v);
}

// Parses the records of data[begin, end) (whole records). `text` is the
// whole data, for line numbers in errors; `filter_column` the schema
// position of the dialect's filter.
Result<ChunkOutcome> parse_chunk(std::string_view text, size_t begin, size_t end, size_t first_row_line,
                                 const std::shared_ptr<arrow::Schema>& schema, const std::vector<int>& positions,
                                 const CsvDialect& dialect, std::optional<size_t> filter_column,
                                 std::string_view file, std::optional<uint64_t> limit, bool quick_cut) {
  ChunkOutcome out;
  const size_t ncols = size_t(schema->num_fields());
  // Text of columns left out must still be UTF-8, as a full read demands.
  if (positions.size() < ncols && !data::is_valid_utf8(text.substr(begin, end - begin))) {
    out.needs_full_read = true;
    return out;
  }
  ColumnBuilders builders(*schema, positions);
  // Cut at the end only, so that positions stay offsets into text while the reader still cannot
  // run into the next piece.
  std::string_view chunk = text.substr(0, end);
  // Only a size to reserve. A limit is capped at 1,048,576 rows so that a huge one does not claim
  // memory up front; otherwise newlines are counted, plus one for a last record without a line
  // end.
  int64_t hint = limit ? int64_t(std::min<uint64_t>(*limit, 1 << 20))
                       : int64_t(std::count(text.begin() + ptrdiff_t(begin), text.begin() + ptrdiff_t(end), '\n') + 1);
  ZARN_TRY_ARROW(builders.reserve(hint));
  CsvRecordReader reader(dialect.delimiter);
  std::vector<CsvField> fields;
  int64_t rows = 0;
  std::vector<bool> widened(ncols, false);
  auto line_of = [&](size_t pos) { return first_row_line + line_at(text.substr(begin), pos - begin) - 1; };
  size_t pos = begin;
  // Only appended rows count towards the limit; blank, skipped and filtered records do not use it
  // up.
  while (pos < end && !(limit && uint64_t(rows) >= *limit)) {
    const size_t start = pos;
    bool unterminated = false;
    pos = reader.read(chunk, pos, fields, unterminated);
    // After a stray quote a quick cut may have ended the piece inside a
    // field: the caller cuts again by the walk before believing an error.
    auto fail = [&](Error e) -> Result<ChunkOutcome> {
      if (quick_cut && reader.met_stray_quote()) {
        out.stray_quote = true;
        return out;
      }
      return e;
    };
    if (unterminated) return fail(invalid_data("unterminated quoted field (file '{}', line {})", file, line_of(start)));
    if (is_blank_record(fields)) continue;
    // Must come before the filter and misfit(), which index the record by schema position. A
    // record of the wrong width is therefore an error under the Error policy even if the filter
    // would have dropped it.
    if (fields.size() != ncols) {
      if (dialect.on_bad_lines == OnBadLines::Error)
        return fail(invalid_data("CSV row {} has {} fields; expected {} (file '{}', line {})", line_of(start),
                                 fields.size(), ncols, file, line_of(start)));
      if (dialect.on_bad_lines == OnBadLines::Warn)
        std::fprintf(stderr, "ZarnDB CSV warning: skipped row %llu with %zu fields; expected %zu\n",
                     static_cast<unsigned long long>(line_of(start)), fields.size(), ncols);
      continue;
    }
    if (filter_column && !passes_filter(fields[*filter_column], *dialect.filter)) continue;
    // The scan goes on after a misfit so that one pass gathers as many widenings as it can,
    // instead of parsing again for each value.
    if (auto w = builders.misfit(fields)) {
      if (!widened[w->column]) {
        widened[w->column] = true;
        out.widen.push_back(*w);
      } else {
        // One entry per column, raised to the widest need: 1.5 first records kFloat, and a later
        // abc lifts the same entry to kText.
        for (auto& x : out.widen)
          if (x.column == w->column) x.to = std::max(x.to, w->to);
      }
      continue;
    }
    if (!out.widen.empty()) continue;  // the chunk is parsed again anyway
    if (auto j = builders.bad_text(fields))
      return fail(invalid_data("invalid UTF-8 in column '{}' (file '{}', line {})", schema->field(int(*j))->name(),
                               file, line_of(start)));
    ZARN_TRY_ARROW(builders.append(fields));
    ++rows;
  }
  // Reported on success too, because a wrong cut can yield records that parse without any error.
  out.stray_quote = reader.met_stray_quote();
  if (!out.widen.empty()) return out;
  ZARN_ASSIGN_OR_RETURN(out.batch, builders.finish(schema, rows));
  return out;
}

}  // namespace

// Keeps the widest state met in each column over the sample. Blank records do not count towards
// the 100, fields beyond the first record's width are ignored, and a column that reached kText is
// not tested again. An unterminated quote is not reported here; the parse itself does that.
std::shared_ptr<arrow::Schema> infer_csv_schema(std::string_view text, bool header, char delimiter) {
  text = strip_bom(text);
  if (text.empty()) return arrow::schema({});
  CsvRecordReader reader(delimiter);
  std::vector<CsvField> fields;
  bool unterminated = false;
  size_t pos = reader.read(text, 0, fields, unterminated);
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i)
    names.push_back(header ? header_name(fields[i].text, i) : zarn::format("f{}", i));
  std::vector<ColState> states(names.size(), kNone);
  // Without a header the first record only gave the number of columns, so it is read again as
  // data.
  if (!header) pos = 0;
  for (int counted = 0; pos < text.size() && counted < 100;) {
    pos = reader.read(text, pos, fields, unterminated);
    if (is_blank_record(fields)) continue;
    ++counted;
    for (size_t j = 0; j < fields.size() && j < states.size(); ++j) {
      if (states[j] == kText || is_null_field(fields[j])) continue;
      states[j] = std::max(states[j], state_of(fields[j].text));
    }
  }
  arrow::FieldVector out;
  for (size_t j = 0; j < names.size(); ++j) out.push_back(arrow::field(names[j], type_of(states[j]), true));
  return arrow::schema(std::move(out));
}

// A single batch is returned as it is, without a copy. Several must share the first one's schema,
// or building the table fails.
Result<Batch> concat_batches_or_single(const std::vector<Batch>& batches) {
  if (batches.empty()) return arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
  if (batches.size() == 1) return batches[0];
  auto table = arrow::Table::FromRecordBatches(batches[0]->schema(), batches);
  if (!table.ok()) return other_error("Concat batches error: {}", table.status().ToString());
  // Each column's chunks joined on a task of its own: a large import copies
  // every column once here.
  const int columns = (*table)->num_columns();
  // Each task writes only its own slot in these two vectors, which are sized beforehand, so no
  // lock is needed; the statuses are looked at once all tasks are done.
  arrow::ArrayVector joined(static_cast<size_t>(columns));
  std::vector<arrow::Status> failed(static_cast<size_t>(columns));
  parallel::for_each(size_t(columns), [&](size_t j) {
    auto one = arrow::Concatenate((*table)->column(int(j))->chunks(), memory::arrow_pool());
    if (one.ok()) joined[j] = std::move(one).ValueOrDie();
    else failed[j] = one.status();
  });
  for (const auto& st : failed)
    if (!st.ok()) return other_error("Concat batches error: {}", st.ToString());
  return arrow::RecordBatch::Make((*table)->schema(), (*table)->num_rows(), std::move(joined));
}

// Settles schema, projection and filter column first, then loops over cutting, parsing and merging
// until a pass needs neither a new cut nor a wider type. Positions refer to the file's schema
// throughout, so widening a column leaves them valid.
Result<Batch> parse_csv_text(std::string_view text, const CsvDialect& dialect, std::string_view file,
                             std::optional<uint64_t> limit, const std::optional<std::vector<std::string>>& columns) {
  text = strip_bom(text);
  // The rewritten copy has to live only for the inner call, since the builders copy the text they
  // append.
  if (auto lf = cr_line_ends_as_lf(text, dialect.delimiter)) return parse_csv_text(*lf, dialect, file, limit, columns);
  std::shared_ptr<arrow::Schema> schema = infer_csv_schema(text, dialect.header, dialect.delimiter);
  std::vector<int> positions;
  if (columns) {
    for (const auto& name : *columns) {
      if (name == "_id") continue;
      int at = schema->GetFieldIndex(name);
      // Clearing the list makes the fallback below select every column, including when names
      // before this one were found.
      if (at < 0) {  // not a plain column name: read every column
        positions.clear();
        break;
      }
      // A column named twice is read once, at its first place.
      if (std::find(positions.begin(), positions.end(), at) == positions.end()) positions.push_back(at);
    }
    // Rows must still be there when no column is needed.
    if (positions.empty() && schema->num_fields() > 0 &&
        std::all_of(columns->begin(), columns->end(), [](const auto& c) { return c == "_id"; }))
      positions.push_back(0);
  }
  if (positions.empty())
    for (int i = 0; i < schema->num_fields(); ++i) positions.push_back(i);
  std::optional<size_t> filter_column;
  if (dialect.filter) {
    const int at = schema->GetFieldIndex(dialect.filter->column);
    if (at < 0) return invalid_input("filter column '{}' not found", dialect.filter->column);
    filter_column = size_t(at);
  }
  const size_t data_start = dialect.header ? after_first_record(text, dialect.delimiter) : 0;
  const size_t first_line = data_start == 0 ? 1 : size_t(line_at(text, data_start - 1)) + 1;
  // Without rows the batch still carries the projected columns with their sampled types, so
  // callers see the same shape as for a file with data.
  if (data_start >= text.size() || (limit && *limit == 0)) {
    arrow::ArrayVector empty;
    arrow::FieldVector fields;
    for (int p : positions) {
      ZARN_ASSIGN_OR_RETURN_ARROW(auto a, arrow::MakeEmptyArray(schema->field(p)->type(), memory::arrow_pool()));
      empty.push_back(std::move(a));
      fields.push_back(schema->field(p));
    }
    return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 0, std::move(empty));
  }
  std::string_view body = text.substr(data_start);
  CutBy cut = CutBy::QuoteParity;
  std::vector<size_t> offsets, first_lines;
  auto cut_pieces = [&] {
    // With a limit the text stays one piece: pieces running side by side could not know how many
    // rows the earlier ones kept.
    offsets = limit ? std::vector<size_t>{0, body.size()}
                    : record_chunk_offsets(body, csv_chunk_count(), dialect.delimiter, cut);
    // Line numbers of the pieces' first records, for errors.
    first_lines.assign(offsets.size() - 1, first_line);
    // Each piece starts where the one before it ends, so its line is that piece's first line plus
    // the newlines inside it: 2 plus 500 gives 502.
    for (size_t k = 1; k + 1 < offsets.size(); ++k)
      first_lines[k] = first_lines[k - 1] + size_t(std::count(body.begin() + ptrdiff_t(offsets[k - 1]),
                                                               body.begin() + ptrdiff_t(offsets[k]), '\n'));
  };
  cut_pieces();
  // The loop ends because each further pass makes progress that cannot be undone: the cut moves to
  // Walk once, and a widening only moves a column up from Int64 to Float64 to Utf8.
  while (true) {
    const size_t chunks = offsets.size() - 1;
    std::vector<Result<ChunkOutcome>> outcomes(chunks, Result<ChunkOutcome>(ChunkOutcome{}));
    parallel::for_each(chunks, [&](size_t k) {
      outcomes[k] =
          parse_chunk(body, offsets[k], offsets[k + 1], first_lines[k], schema, positions, dialect, filter_column,
                      file, limit, cut == CutBy::QuoteParity && chunks > 1);
    });
    std::vector<Batch> batches;
    std::vector<ColState> widen(size_t(schema->num_fields()), kNone);
    bool widened = false;
    bool recut = false;
    // Read in file order, so the earliest piece's error wins. A stray quote in an earlier piece
    // breaks out before a later piece's error is seen, since the wrong cut may have caused that
    // error.
    for (auto& o : outcomes) {
      if (!o.ok()) return std::move(o).error();
      // Reading every column finds the invalid text again and can name its column and line. It
      // cannot loop, as a piece asks for this only when columns are left out.
      if (o->needs_full_read) return parse_csv_text(text, dialect, file, limit, std::nullopt);
      if (o->stray_quote && cut == CutBy::QuoteParity && chunks > 1) {
        recut = true;
        break;
      }
      for (const Widen& w : o->widen) {
        widen[w.column] = std::max(widen[w.column], w.to);
        widened = true;
      }
      if (o->batch) batches.push_back(std::move(o->batch));
    }
    if (recut) {
      // Widenings gathered from the doubtful cut are dropped with it, because they may come from
      // fields split in the wrong place.
      cut = CutBy::Walk;
      cut_pieces();
      continue;
    }
    if (!widened) {
      if (batches.size() == 1) return batches[0];
      return concat_batches_or_single(batches);
    }
    // The new type is the wider of the present one and what the pieces asked for; columns that
    // nobody asked to widen keep their field. The offsets are still good, so the next pass uses
    // the same pieces.
    arrow::FieldVector fields = schema->fields();
    for (size_t j = 0; j < fields.size(); ++j)
      if (widen[j] != kNone)
        fields[j] = arrow::field(fields[j]->name(),
                                 type_of(std::max(widen[j], state_of_type(*fields[j]->type()))), true);
    schema = arrow::schema(std::move(fields));
  }
}

// The filter is only parsed here. Whether its column exists is checked in parse_csv_text, where
// the schema is known.
Result<CsvDialect> csv_dialect(std::string_view text, const CopyOptions& options) {
  CsvDialect d;
  d.header = header_flag(options);
  ZARN_ASSIGN_OR_RETURN(d.delimiter, csv_delimiter(strip_bom(text), options));
  ZARN_ASSIGN_OR_RETURN(d.on_bad_lines, on_bad_lines_from_options(options));
  if (auto f = first_option(options, {"filter"})) {
    ZARN_ASSIGN_OR_RETURN(NumericRowFilter filter, parse_filter_text(*f));
    d.filter = std::move(filter);
  }
  return d;
}

// Option keys are checked before the file is opened, so a wrong key is reported even when the path
// is wrong too.
Result<Batch> read_csv_to_batch(const std::string& path, const CopyOptions& options, std::optional<uint64_t> limit,
                                const std::optional<std::vector<std::string>>& columns) {
  ZARN_TRY(check_csv_option_keys(options, "CSV"));
  const std::string lower = ascii_lower(path);
  // Compared in lower case, so a name ending in .GZ is inflated as well.
  const bool gzip = lower.ends_with(".gz") || lower.ends_with(".gzip");
  ZARN_ASSIGN_OR_RETURN(FileBytes bytes, gzip ? read_gzip_file_bytes(path, "CSV") : read_file_bytes(path, "CSV"));
  ZARN_ASSIGN_OR_RETURN(CsvDialect dialect, csv_dialect(bytes.view(), options));
  Result<Batch> batch = parse_csv_text(bytes.view(), dialect, path, limit, columns);
  // Whatever the parse made of a file changed under the map, the change is the error.
  ZARN_TRY(bytes.check_mapped_unchanged(path, "CSV"));
  return batch;
}

}  // namespace zarn::query::files
