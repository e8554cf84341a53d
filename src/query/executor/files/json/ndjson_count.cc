#include "query/executor/files/json/ndjson_count.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/tasks/parallel.h"
#include "data/utf8.h"
#include "query/executor/files/file_bytes.h"

namespace zarn::query::files {

namespace {

// Eight bytes at a time, the first in the lowest byte of a word; a mask
// marks bytes by the high bit of each, so the first marked byte is the
// count of trailing zero bits over eight. Each test keeps to its own byte
// (seven-bit sums that cannot carry), so every mark is exact.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bytes that are no ASCII digit.
uint64_t non_digits(uint64_t w) {
  const uint64_t low = w & ~kHigh;
  const uint64_t below = ~(low + 0x50 * kOnes) & kHigh;  // under '0'
  const uint64_t above = (low + 0x46 * kOnes) & kHigh;   // over '9'
  return (w & kHigh) | below | above;
}

// Bytes that end a run of plain text: a quote, a backslash, a control character.
uint64_t text_stops(uint64_t w) {
  const uint64_t low = w & ~kHigh;
  auto equal = [&](uint8_t c) { return ~(((low ^ (c * kOnes)) + 0x7F * kOnes) | w) & kHigh; };
  const uint64_t control = ~((low + 0x60 * kOnes) | w) & kHigh;
  return equal('"') | equal('\\') | control;
}

size_t first_marked(uint64_t mask) { return size_t(std::countr_zero(mask)) >> 3; }

// Eight ASCII digits, the first the most significant, as one number:
// neighbouring digits, then pairs, then fours are joined a lane at a time.
uint64_t eight_digits(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  w -= 0x3030303030303030ULL;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFULL;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFULL;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFFULL;
}

// Kinds the reader tells apart; a key holding two of them (null aside) is
// its error, so the route steps aside.
enum class Kind : uint8_t { Null, Number, String, Bool };

struct KeySeen {
  std::string_view name;
  Kind kind = Kind::Null;
  int64_t last_line = -1;  // the line that last gave the key: a repeat on it is the reader's error
};

// Integers up to 2^53 compare alike as doubles and as integers.
constexpr int64_t kExactInts = int64_t(1) << 53;
bool exact_as_double(int64_t i) { return i >= -kExactInts && i <= kExactInts; }

struct Piece {
  std::vector<KeySeen> keys;
  int64_t objects = 0;
  int64_t passes = 0;
  bool key_fraction = false;  // the filter's key holds a fraction somewhere
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Keys are a few bytes long: a byte loop beats a call to memcmp per key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Reads the line that starts at `start` where it lies, its end found on
// the way: a line feed can stand nowhere inside an object the route takes
// (texts refuse control characters, and numbers and words stop before it).
class LineScan {
 public:
  LineScan(std::string_view text, size_t start, Piece& piece, const std::optional<NumericRowFilter>& filter,
           int64_t line_no)
      : s_(text), i_(start), piece_(piece), filter_(filter), line_no_(line_no) {}

  // Whether the line is blank or one flat object the route can vouch for;
  // `next` is where the following line starts.
  bool line(size_t& next, bool& blank) {
    skip_space();
    blank = i_ == s_.size() || s_[i_] == '\n';
    if (!blank && !object()) return false;
    next = i_ == s_.size() ? i_ : i_ + 1;
    return true;
  }

 private:
  bool object() {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return at_end();
    for (size_t index = 0;; ++index) {
      std::string_view key;
      if (!key_text(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!value(key, index)) return false;
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (take('}')) return at_end();
      return false;
    }
  }

  bool at_end() {
    skip_space();
    return i_ == s_.size() || s_[i_] == '\n';
  }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Keys are taken as written: an escape could spell another key's name.
  bool key_text(std::string_view& key) {
    if (!take('"')) return false;
    const size_t start = i_;
    skip_plain_text();
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        key = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++i_;
    }
    return false;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves to the next byte that is no ASCII digit (or to the end).
  void skip_digits() {
    for (; i_ + 8 <= s_.size(); i_ += 8)
      if (const uint64_t stop = non_digits(load8(s_.data() + i_))) {
        i_ += first_marked(stop);
        return;
      }
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }

  // Moves to the next quote, backslash or control character (or the end).
  void skip_plain_text() {
    for (; i_ + 8 <= s_.size(); i_ += 8)
      if (const uint64_t stop = text_stops(load8(s_.data() + i_))) {
        i_ += first_marked(stop);
        return;
      }
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++i_;
    }
  }

  bool string_text() {
    ++i_;
    while (i_ < s_.size()) {
      skip_plain_text();
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          if (i_ + 4 >= s_.size()) return false;
          int code = 0;
          for (int k = 1; k <= 4; ++k) {
            const int h = hex(s_[i_ + size_t(k)]);
            if (h < 0) return false;
            code = code * 16 + h;
          }
          // Surrogate halves have pairing rules of their own: left to the reader.
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  // A number as written: its value is mantissa * 10^exp10 (negated when
  // `negative`) unless `inexact`, when digits past the 19th were left out.
  struct Decimal {
    std::string_view text;
    uint64_t mantissa = 0;
    int exp10 = 0;
    bool negative = false;
    bool fraction = false;  // a fraction or an exponent is written
    bool inexact = false;
  };

  // The digits of the integer part then of the fraction, one integer
  // scaled by a power of ten.
  void read_digits(Decimal& d, std::string_view whole, std::string_view part) const {
    size_t lead = 0;
    while (lead < whole.size() && whole[lead] == '0') ++lead;
    if (lead == whole.size())
      while (lead - whole.size() < part.size() && part[lead - whole.size()] == '0') ++lead;
    const size_t significant = whole.size() + part.size() - lead;
    if (significant > 19) {
      d.inexact = true;
      return;
    }
    uint64_t m = 0;
    auto append = [&m](std::string_view digits) {
      size_t k = 0;
      for (; k + 8 <= digits.size(); k += 8) m = m * 100000000 + eight_digits(digits.data() + k);
      for (; k < digits.size(); ++k) m = m * 10 + uint64_t(digits[k] - '0');
    };
    append(whole.substr(std::min(lead, whole.size())));
    append(part.substr(lead > whole.size() ? lead - whole.size() : 0));
    d.mantissa = m;
    d.exp10 -= int(part.size());
  }

  // A plain JSON number; its digits read only when `wanted`.
  // Declines numbers near or beyond a double's range (the reader refuses
  // the ones beyond). Both readings round correctly, so fractions agree.
  bool number(Decimal& d, bool wanted) {
    const size_t start = i_;
    d.negative = take('-');
    int int_digits = 0;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    const size_t whole_start = i_;
    if (take('0')) {
      if (digit()) return false;
    } else {
      if (!digit()) return false;
      skip_digits();
      int_digits = int(i_ - whole_start);
    }
    const std::string_view whole = s_.substr(whole_start, i_ - whole_start);
    std::string_view part;
    if (take('.')) {
      d.fraction = true;
      if (!digit()) return false;
      const size_t part_start = i_;
      skip_digits();
      part = s_.substr(part_start, i_ - part_start);
    }
    if (wanted) read_digits(d, whole, part);
    int exponent = 0;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      d.fraction = true;
      ++i_;
      bool negative = false;
      if (take('-')) negative = true;
      else take('+');
      if (!digit()) return false;
      while (digit()) {
        if (exponent < 10000) exponent = exponent * 10 + (s_[i_] - '0');
        ++i_;
      }
      if (negative) exponent = -exponent;
    }
    if (int_digits + exponent > 300 || exponent < -300) return false;
    d.exp10 += exponent;
    d.text = s_.substr(start, i_ - start);
    return true;
  }

  bool value(std::string_view key, size_t index) {
    if (i_ >= s_.size()) return false;
    const bool filtered = filter_ && same_key(key, filter_->column);
    Kind kind;
    const char c = s_[i_];
    if (c == '"') {
      if (!string_text()) return false;
      kind = Kind::String;
    } else if (c == 't' || c == 'f') {
      if (!word(c == 't' ? "true" : "false")) return false;
      kind = Kind::Bool;
    } else if (c == 'n') {
      if (!word("null")) return false;
      kind = Kind::Null;
    } else {
      Decimal d;
      if (!number(d, filtered)) return false;
      kind = Kind::Number;
      if (filtered && !count_value(d)) return false;
    }
    return note_key(key, index, kind);
  }

  bool count_value(const Decimal& d) {
    if (!d.fraction) {
      if (d.inexact || d.mantissa > uint64_t(kExactInts)) return false;
      const int64_t i = d.negative ? -int64_t(d.mantissa) : int64_t(d.mantissa);
      if (filter_passes_double(*filter_, double(i))) ++piece_.passes;
      return true;
    }
    piece_.key_fraction = true;
    if (const auto quick = quick_pass(d)) {
      if (*quick) ++piece_.passes;
      return true;
    }
    double v = 0;
    if (std::from_chars(d.text.data(), d.text.data() + d.text.size(), v).ec != std::errc()) return false;
    if (filter_passes_double(*filter_, v)) ++piece_.passes;
    return true;
  }

  // Whether a fraction passes, without the full reading where that is sure
  // to agree. A product of the mantissa and a power of ten is within a few
  // units in the last place of the value, which settles the comparison
  // with any literal not that close to it. Closer, a mantissa a double
  // holds exactly, scaled by a power of ten a double holds exactly, rounds
  // once, as the full reading does.
  std::optional<bool> quick_pass(const Decimal& d) const {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr double kTenths[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                         1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                         1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    if (d.inexact || d.exp10 < -22 || d.exp10 > 22) return std::nullopt;
    if (d.mantissa == 0) return filter_passes_double(*filter_, d.negative ? -0.0 : 0.0);
    const double m = double(d.mantissa);
    const double sign = d.negative ? -1.0 : 1.0;
    const double near = sign * (d.exp10 < 0 ? m * kTenths[-d.exp10] : m * kPow10[d.exp10]);
    if (std::abs(near - filter_->literal) > 1e-14 * std::abs(near)) return filter_passes_double(*filter_, near);
    if (d.mantissa > uint64_t(kExactInts)) return std::nullopt;
    return filter_passes_double(*filter_, sign * (d.exp10 < 0 ? m / kPow10[-d.exp10] : m * kPow10[d.exp10]));
  }

  bool note_key(std::string_view key, size_t index, Kind kind) {
    auto& keys = piece_.keys;
    // Lines mostly repeat the keys of the line before, in the same order.
    KeySeen* seen = nullptr;
    if (index < keys.size() && same_key(keys[index].name, key)) {
      seen = &keys[index];
    } else {
      for (auto& k : keys)
        if (same_key(k.name, key)) {
          seen = &k;
          break;
        }
    }
    if (!seen) {
      keys.push_back({key, kind, line_no_});
      return true;
    }
    if (seen->last_line == line_no_) return false;
    seen->last_line = line_no_;
    if (kind == Kind::Null) return true;
    if (seen->kind == Kind::Null) seen->kind = kind;
    return seen->kind == kind;
  }

  std::string_view s_;
  size_t i_;
  Piece& piece_;
  const std::optional<NumericRowFilter>& filter_;
  int64_t line_no_;
};

// Line-aligned pieces of about `nominal` bytes: each boundary moves to just
// after the next line feed.
std::vector<std::string_view> cut_lines(std::string_view text, size_t nominal) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + std::max<size_t>(nominal, 1));
    if (end < text.size()) {
      const size_t nl = text.find('\n', end - 1);
      end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Where the first byte outside ASCII stands (the size when none does):
// everything before it is valid UTF-8 as it is, so only the rest needs the
// full check.
size_t first_non_ascii(std::string_view text) {
  size_t i = 0;
  // Eight words folded into one test: most files are ASCII throughout.
  for (; i + 64 <= text.size(); i += 64) {
    uint64_t any = 0;
    for (size_t k = 0; k < 64; k += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i + k, 8);
      any |= word;
    }
    if (any & 0x8080808080808080ULL) break;
  }
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool scan_piece(std::string_view text, Piece& piece, const std::optional<NumericRowFilter>& filter,
                const std::atomic<bool>& declined) {
  if (!data::is_valid_utf8(text.substr(first_non_ascii(text)))) return false;
  size_t pos = 0;
  int64_t line_no = 0;
  while (pos < text.size()) {
    if ((line_no & 4095) == 0 && declined.load(std::memory_order_relaxed)) return false;
    ++line_no;
    bool blank = false;
    if (!LineScan(text, pos, piece, filter, line_no).line(pos, blank)) return false;
    if (!blank) ++piece.objects;
  }
  return true;
}

}  // namespace

FastPath<int64_t> ndjson_count(const std::string& path, const std::optional<NumericRowFilter>& filter) {
  if (filter && filter->int_literal && !exact_as_double(*filter->int_literal)) return not_applicable;
  if (filter && std::isnan(filter->literal)) return not_applicable;
  // Mapped whatever its size: each byte is read once, where it lies.
  auto bytes = read_file_bytes(path, "JSON", /*map_any_size=*/true);
  if (!bytes.ok()) return std::move(bytes).error();
  const std::string_view text = bytes->view();
  // Small pieces, many to a thread: each is checked and then scanned while
  // it is still in cache, and a busy thread does not hold the rest up.
  constexpr size_t kPieceBytes = size_t(1) << 20;
  const size_t threads = std::max<size_t>(parallel::concurrency(), 1);
  const size_t nominal = std::clamp<size_t>(text.size() / (4 * threads), 64 << 10, kPieceBytes);
  const std::vector<std::string_view> pieces = cut_lines(text, nominal);
  std::vector<Piece> results(pieces.size());
  std::atomic<bool> declined{false};
  parallel::for_each(pieces.size(), [&](size_t p) {
    if (declined.load(std::memory_order_relaxed)) return;
    if (!scan_piece(pieces[p], results[p], filter, declined)) declined.store(true);
  });
  // Before any decline: lines a cut turned to zeros are no reason to hand
  // the file to the general road.
  ZARN_TRY(bytes->check_unchanged(path, "JSON"));
  if (declined.load()) return not_applicable;

  int64_t objects = 0, passes = 0;
  bool key_fraction = false;
  std::unordered_map<std::string_view, Kind> kinds;
  for (const Piece& piece : results) {
    objects += piece.objects;
    passes += piece.passes;
    key_fraction = key_fraction || piece.key_fraction;
    for (const KeySeen& k : piece.keys) {
      auto [it, fresh] = kinds.emplace(k.name, k.kind);
      if (fresh || k.kind == Kind::Null) continue;
      if (it->second == Kind::Null) it->second = k.kind;
      else if (it->second != k.kind) return not_applicable;
    }
  }
  // One object is read as a whole document, by other rules.
  if (objects < 2) return not_applicable;
  if (!filter) return objects;
  auto key = kinds.find(filter->column);
  if (key == kinds.end() || key->second != Kind::Number) return not_applicable;
  // An integer column against a fraction is the statement's to judge.
  if (!key_fraction && !filter->int_literal) return not_applicable;
  return passes;
}

}  // namespace zarn::query::files
