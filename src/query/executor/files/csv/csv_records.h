// The one set of CSV line and field rules every CSV reader here applies.
//
// A record ends at a line feed outside quotes; one carriage return before
// it is dropped (data whose lines end with carriage returns alone is read
// with those made line feeds first); a record that is one empty unquoted field (a blank line) is
// no record. Fields are split at the delimiter byte. A field that begins
// with a double quote is quoted: it runs to the next double quote not
// doubled, a doubled quote inside it stands for one quote, and delimiters
// and line feeds inside it are text. Bytes after the closing quote up to the
// next delimiter stay part of the field. A double quote anywhere else is an
// ordinary byte. Files may begin with a UTF-8 byte-order mark, which is not
// data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::query::files {

struct CsvField {
  std::string_view text;  // quotes removed, doubled quotes undone
  bool quoted = false;
};

// Splits records one after the other. Field texts stay valid until the next
// call.
class CsvRecordReader {
 public:
  explicit CsvRecordReader(char delimiter) : delimiter_(delimiter) {}

  // Parses the record that starts at `pos` of `data` into `fields` and
  // answers the position after it (after its line feed). Sets
  // `unterminated` when a quoted field runs to the end of the data.
  size_t read(std::string_view data, size_t pos, std::vector<CsvField>& fields, bool& unterminated);

  // Whether a record read so far held a double quote other than one that
  // opens a field, a doubled one inside a quoted field, or one that closes
  // a field right before a delimiter or the record's end.
  bool met_stray_quote() const { return stray_quote_; }

 private:
  std::string& slot(size_t i);
  char delimiter_;
  bool stray_quote_ = false;
  std::deque<std::string> unescaped_;
};

inline bool is_blank_record(const std::vector<CsvField>& f) {
  return f.size() == 1 && !f[0].quoted && f[0].text.empty();
}

// Whether the data ends its lines with carriage returns alone: it holds one
// and no line feed.
bool lines_end_with_cr_only(std::string_view data);

// For such data, the data with each carriage return outside a quoted field
// made a line feed, so that the rules above read its records; none for
// other data.
std::optional<std::string> cr_line_ends_as_lf(std::string_view data, char delimiter);

// The data without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view data);

// The offset just after the first record (the header line), the data's
// size when it has one record only.
size_t after_first_record(std::string_view data, char delimiter);

// Offsets that cut `data` into at most `chunks` ranges of whole records:
// first 0, last data.size(), non-decreasing. Cut points are line feeds that
// lie outside quoted fields. The quick cut judges "outside" by the parity of
// the double quotes before a line feed (counted in parallel), which is exact
// unless a stray quote (see CsvRecordReader) precedes it; a reader that meets
// one asks for the walk, which follows the reader's states byte by byte.
enum class CutBy { QuoteParity, Walk };
std::vector<size_t> record_chunk_offsets(std::string_view data, size_t chunks, char delimiter,
                                         CutBy cut = CutBy::QuoteParity);

// The 1-based line of `data` that holds byte `pos`.
uint64_t line_at(std::string_view data, size_t pos);

// Optional '+' or '-' and one or more ASCII digits within the signed 64-bit
// range.
std::optional<int64_t> parse_csv_int(std::string_view s);
// A decimal number with optional sign, fraction and exponent, or inf,
// infinity and nan in any letter case, taking the whole text.
std::optional<double> parse_csv_float(std::string_view s);

// The number of fields of a line by the quoting rule above (at least 1).
size_t count_csv_fields(std::string_view line, char delimiter);

// The pool's thread count clamped to 1..16: how many pieces a file is cut
// into.
size_t csv_chunk_count();

}  // namespace zarn::query::files
