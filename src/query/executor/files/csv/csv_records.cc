/*
 * Splits CSV bytes into records and finds offsets at which the bytes can be cut so that pieces can
 * be read apart. CsvRecordReader::read is called in a loop, each time from the position the last
 * call answered; its fields view the input or, where quoted text had to be rewritten, the reader's
 * own strings. The cutters take the cheapest way the data allows: line feeds alone when there is
 * no quote, quote parity, or a walk through the reader's states. After a parity cut,
 * met_stray_quote() tells the caller whether the walk is needed.
 */
#include "query/executor/files/csv/csv_records.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/cast.h"

namespace zarn::query::files {

// Grows the deque on demand. A deque leaves its elements in place when it grows at the end, so
// views into earlier fields' strings hold while later fields are added; a vector would move short
// strings and leave those views dangling.
std::string& CsvRecordReader::slot(size_t i) {
  while (unescaped_.size() <= i) unescaped_.emplace_back();
  return unescaped_[i];
}

size_t CsvRecordReader::read(std::string_view data, size_t pos, std::vector<CsvField>& fields, bool& unterminated) {
  fields.clear();
  const size_t n = data.size();
  const char* d = data.data();
  size_t i = pos;
  auto end_of_unquoted = [&](size_t from) {
    size_t e = from;
    while (e < n && d[e] != delimiter_ && d[e] != '\n') ++e;
    return e;
  };
  // Each pass takes one field. A delimiter as the last byte moves i to n, and one more pass adds
  // an empty field, so a record of "a," has two fields.
  while (true) {
    const size_t index = fields.size();
    if (i < n && d[i] == '"') {
      const size_t start = i + 1;
      size_t j = start;
      bool doubled = false;
      size_t close;
      while (true) {
        const void* q = j < n ? std::memchr(d + j, '"', n - j) : nullptr;
        if (!q) {
          unterminated = true;
          // The rest of the data becomes the field as it stands; doubled quotes are not undone on
          // this path.
          fields.emplace_back(data.substr(start), true);
          return n;
        }
        close = static_cast<size_t>(static_cast<const char*>(q) - d);
        if (close + 1 < n && d[close + 1] == '"') {
          doubled = true;
          j = close + 2;
          continue;
        }
        break;
      }
      std::string_view text = data.substr(start, close - start);
      if (doubled) {
        std::string& s = slot(index);
        s.clear();
        // Every quote inside text is the first of a pair, so the byte after it is skipped: a""b
        // becomes a"b.
        for (size_t k = 0; k < text.size(); ++k) {
          s.push_back(text[k]);
          if (text[k] == '"') ++k;
        }
        text = s;
      }
      i = close + 1;
      const size_t e = end_of_unquoted(i);
      std::string_view tail = data.substr(i, e - i);
      if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
      if (!tail.empty()) {
        stray_quote_ = true;
        std::string& s = slot(index);
        // When doubled quotes were undone above, text already views s and only the tail is added.
        // Otherwise the raw text is copied in first, so that "ab"cd gives abcd.
        if (text.data() != s.data()) s.assign(text);
        s.append(tail);
        text = s;
      }
      fields.emplace_back(text, true);
      i = e;
    } else {
      const size_t e = end_of_unquoted(i);
      std::string_view text = data.substr(i, e - i);
      // The flag is never cleared, so the search is skipped once one stray quote has been met.
      if (!stray_quote_ && text.find('"') != std::string_view::npos) stray_quote_ = true;
      if ((e == n || d[e] == '\n') && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      fields.emplace_back(text, false);
      i = e;
    }
    if (i >= n) return n;
    if (d[i] == '\n') return i + 1;
    ++i;
  }
}

bool lines_end_with_cr_only(std::string_view data) {
  return !data.empty() && !std::memchr(data.data(), '\n', data.size()) && std::memchr(data.data(), '\r', data.size());
}

std::optional<std::string> cr_line_ends_as_lf(std::string_view data, char delimiter) {
  if (!lines_end_with_cr_only(data)) return std::nullopt;
  // The reader's states, as the walk of record_chunk_offsets follows them.
  enum State : uint8_t { FieldStart, Unquoted, Quoted, QuoteSeen };
  // Bytes are replaced one for one, so offsets into the copy match offsets into data.
  std::string out(data);
  State s = FieldStart;
  for (char& c : out) {
    if (s == Quoted) {
      if (c == '"') s = QuoteSeen;
    } else if (c == '\r') {
      c = '\n';
      s = FieldStart;
    } else if (c == delimiter) {
      s = FieldStart;
    } else if (s == FieldStart || s == QuoteSeen) {
      // A quote right after a closing quote makes a doubled one and leads back into the field, so
      // the test for a field's start serves both states.
      s = c == '"' ? Quoted : Unquoted;
    }
  }
  return out;
}

std::string_view strip_bom(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

// Reads a whole record instead of looking for the first line feed, because a quoted header name
// may hold line feeds.
size_t after_first_record(std::string_view data, char delimiter) {
  CsvRecordReader reader(delimiter);
  std::vector<CsvField> fields;
  bool unterminated = false;
  return reader.read(data, 0, fields, unterminated);
}

namespace {

// Cut points after line feeds, for data without any double quote.
std::vector<size_t> plain_offsets(std::string_view data, size_t chunks) {
  std::vector<size_t> out{0};
  const size_t n = data.size();
  // Rounded up: 10 bytes in 4 chunks give a size of 3 and targets 3, 6 and 9.
  const size_t size = (n + chunks - 1) / chunks;
  for (size_t j = 1; j < chunks && j * size < n; ++j) {
    // A long line can carry the last cut past this target. Searching from that cut keeps the
    // offsets rising.
    size_t from = std::max(j * size, out.back());
    const void* nl = from < n ? std::memchr(data.data() + from, '\n', n - from) : nullptr;
    size_t cut = nl ? size_t(static_cast<const char*>(nl) - data.data()) + 1 : n;
    if (cut != out.back()) out.push_back(cut);
  }
  if (out.back() != n) out.push_back(n);
  return out;
}

// The bytes of the text equal to c, eight at a time: a byte of x is zero
// exactly where the text holds c, and the high bit of ~(t) marks exactly
// those bytes (no carry crosses a byte).
size_t count_byte(std::string_view text, char c) {
  const uint64_t pattern = 0x0101010101010101ULL * uint8_t(c);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t count = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    // Copied because the text may start at any address. The byte order does not matter, as only
    // the number of matches is used.
    std::memcpy(&w, text.data() + i, 8);
    const uint64_t x = w ^ pattern;
    const uint64_t t = ((x & kLow7) + kLow7) | x;
    // One bit per matching byte, at its top: summed by one multiplication.
    count += size_t((((~t & ~kLow7) >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == c;
  return count;
}

}  // namespace


// Cuts at the first line feed after each target where the count of quotes
// before it is even.
std::vector<size_t> parity_offsets(std::string_view data, size_t chunks) {
  const size_t n = data.size();
  const size_t size = (n + chunks - 1) / chunks;
  std::vector<size_t> targets;
  for (size_t j = 1; j < chunks && j * size < n; ++j) targets.push_back(j * size);
  std::vector<size_t> quotes(targets.size(), 0);
  // Each worker counts only the stretch between two neighbouring targets; the serial loop below
  // turns these counts into the parity at each target.
  parallel::for_each(targets.size(), [&](size_t k) {
    const size_t from = k == 0 ? 0 : targets[k - 1];
    quotes[k] = count_byte(data.substr(from, targets[k] - from), '"');
  });
  std::vector<size_t> cuts(targets.size(), n);
  size_t parity = 0;
  std::vector<size_t> parity_at(targets.size());
  // Counts of 3, 2 and 1 give parities 1, 1 and 0, so the scans from the first two targets start
  // as if inside quotes.
  for (size_t k = 0; k < targets.size(); ++k) parity_at[k] = parity = (parity + quotes[k]) & 1;
  parallel::for_each(targets.size(), [&](size_t k) {
    size_t p = parity_at[k];
    for (size_t i = targets[k]; i < n; ++i) {
      // A doubled quote flips the parity twice and so leaves it as it was.
      if (data[i] == '"') p ^= 1;
      else if (data[i] == '\n' && p == 0) {
        cuts[k] = i + 1;
        return;
      }
    }
  });
  std::vector<size_t> out{0};
  // Neighbouring targets may find the same line feed, or none and keep n. Both repeats are dropped
  // here, and n is added once at the end.
  for (size_t c : cuts)
    if (c > out.back() && c < n) out.push_back(c);
  out.push_back(n);
  return out;
}

std::vector<size_t> record_chunk_offsets(std::string_view data, size_t chunks, char delimiter, CutBy cut) {
  const size_t n = data.size();
  // Empty data still gives two offsets, one empty range, so that callers can always take the
  // offsets in pairs.
  if (chunks < 2 || n == 0) return n == 0 ? std::vector<size_t>{0, 0} : std::vector<size_t>{0, n};
  if (!std::memchr(data.data(), '"', n)) return plain_offsets(data, chunks);
  if (cut == CutBy::QuoteParity) return parity_offsets(data, chunks);
  // The walk follows the reader's states so that a cut never falls inside a
  // quoted field.
  enum State : uint8_t { FieldStart, Unquoted, Quoted, QuoteSeen };
  std::vector<size_t> out{0};
  const size_t size = (n + chunks - 1) / chunks;
  size_t next_target = size;
  State s = FieldStart;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (s == Quoted) {
      if (c == '"') s = QuoteSeen;
      continue;
    }
    if (c == '\n') {
      s = FieldStart;
      // A line feed at the very end makes no cut, since n is added below. One record may pass
      // several targets: with a size of 100 and a cut at 250, the next target becomes 300.
      if (i + 1 >= next_target && i + 1 < n && out.size() < chunks) {
        out.push_back(i + 1);
        while (next_target <= i + 1) next_target += size;
      }
    } else if (c == delimiter) {
      s = FieldStart;
    } else if (s == FieldStart) {
      s = c == '"' ? Quoted : Unquoted;
    } else if (s == QuoteSeen) {
      // A second quote reopens the field as a doubled one. Any other byte starts the tail, where
      // quotes change nothing until the next delimiter or line feed.
      s = c == '"' ? Quoted : Unquoted;
    }
  }
  if (out.back() != n) out.push_back(n);
  return out;
}

uint64_t line_at(std::string_view data, size_t pos) {
  // Only line feeds before pos are counted, so a line feed belongs to the line it ends. A position
  // past the end counts as the end.
  pos = std::min(pos, data.size());
  return 1 + static_cast<uint64_t>(std::count(data.begin(), data.begin() + static_cast<ptrdiff_t>(pos), '\n'));
}

std::optional<int64_t> parse_csv_int(std::string_view s) { return parse_integer_text(s); }

std::optional<double> parse_csv_float(std::string_view s) { return parse_float_text(s); }

size_t count_csv_fields(std::string_view line, char delimiter) {
  size_t count = 1;
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
        ++i;
        continue;
      }
      in_quotes = !in_quotes;
    } else if (c == delimiter && !in_quotes) {
      ++count;
    }
  }
  return count;
}

size_t csv_chunk_count() { return std::clamp<size_t>(parallel::concurrency(), 1, 16); }

}  // namespace zarn::query::files
