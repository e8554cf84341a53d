#include "query/executor/files/json/ndjson_count.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/tasks/parallel.h"
#include "data/utf8.h"
#include "query/executor/files/file_bytes.h"

namespace zarn::query::files {

namespace {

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

  bool string_text() {
    ++i_;
    while (i_ < s_.size()) {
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

  // A plain JSON number; `fraction` when it has a fraction or an exponent.
  // Declines numbers near or beyond a double's range (the reader refuses
  // the ones beyond). Both readings round correctly, so fractions agree.
  bool number(std::string_view& text, bool& fraction) {
    const size_t start = i_;
    take('-');
    int int_digits = 0;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (take('0')) {
      if (digit()) return false;
    } else {
      if (!digit()) return false;
      while (digit()) {
        ++int_digits;
        ++i_;
      }
    }
    fraction = false;
    if (take('.')) {
      fraction = true;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    int exponent = 0;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      fraction = true;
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
    text = s_.substr(start, i_ - start);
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
      std::string_view text;
      bool fraction = false;
      if (!number(text, fraction)) return false;
      kind = Kind::Number;
      if (filtered && !count_value(text, fraction)) return false;
    }
    return note_key(key, index, kind);
  }

  bool count_value(std::string_view text, bool fraction) {
    double v = 0;
    if (fraction) {
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) return false;
      piece_.key_fraction = true;
    } else {
      int64_t i = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), i).ec != std::errc()) return false;
      if (!exact_as_double(i)) return false;
      v = double(i);
    }
    if (filter_passes_double(*filter_, v)) ++piece_.passes;
    return true;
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
    uint64_t words[8];
    std::memcpy(words, text.data() + i, 64);
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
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
  if (declined.load()) return not_applicable;
  ZARN_TRY(bytes->check_unchanged(path, "JSON"));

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
