// The JSON reader of the syntax tree: one pass over a whole document held in
// memory, building values directly (no intermediate document). Every step
// skips leading whitespace (space, tab, line feed, carriage return), reads
// one value and leaves the position after it; a refusal is an invalid-data
// error naming the line and column where reading stopped, and ends the
// reading of the document.
//
// Nesting: entering an array or object read into a value takes one from an
// allowance of 128, so a document nests at most 127 containers. Values under
// keys that name no field are skipped by a loop, not by recursion, and are
// not counted; so no document can drive the reader deeper than the
// allowance.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Assigns a read value (a Result) to `out`, or returns the error.
#define ZARN_READ_INTO(out, expr)                          \
  do {                                                     \
    auto _zarn_v = (expr);                                 \
    if (!_zarn_v.ok()) return std::move(_zarn_v).error();  \
    (out) = std::move(_zarn_v).value();                    \
  } while (0)

namespace zarn::sql::json {

inline constexpr int kNestingAllowance = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view doc) : doc_(doc) {}

  size_t pos() const { return pos_; }
  // Back to an earlier position with the allowance it had there.
  void rewind(size_t pos, int depth_left) {
    pos_ = pos;
    depth_left_ = depth_left;
  }
  int depth_left() const { return depth_left_; }

  // An invalid-data error "<message> at line L column C" at the position.
  Error error(std::string_view message) const;

  void skip_ws();
  // The next byte after whitespace, or -1 at the end (nothing consumed).
  int peek();
  // Consumes `c` after whitespace, or refuses.
  Status expect(char c);
  // Only whitespace may remain.
  Status finish();

  // Takes one level of the allowance (refused when none would be left);
  // `leave` gives it back.
  Status enter();
  void leave() { ++depth_left_; }

  Status read_string(std::string& out);
  Result<std::string> string();
  Result<bool> boolean();
  // Consumes null and answers true, answers false before any other value;
  // a token starting with n that is not null is refused.
  Result<bool> null_here();
  Status null_literal();
  Result<uint64_t> u64();
  Result<int64_t> i64();
  // An integer within [lo, hi].
  Result<int64_t> int_in(int64_t lo, int64_t hi);
  Result<double> f64();
  // A number read as a JSON document number: a non-negative integer that fits
  // as unsigned, a negative one that fits as signed, anything else a float.
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  Result<Number> number();

  // Skips one well-formed value of any depth, iteratively. With
  // `check_text` false the bytes of strings are not checked (only their
  // escapes and closing quote are followed), so that a caller can step over
  // a value whose text it will refuse and keep reading after it.
  Status skip_value(bool check_text = true);

  // Reads an object key followed by its colon.
  Status read_key(std::string& out);
  // After a member: a comma (true, another member follows) or the closing
  // `close` (false). A comma directly before the closing byte is refused by
  // the next key or value read.
  Result<bool> next_member(char close);

 private:
  struct NumberText {
    std::string_view text;
    bool integer;
  };
  Result<NumberText> number_text();
  Status skip_string(bool check_text);
  Status skip_key(bool check_text);
  Status literal(std::string_view word);

  std::string_view doc_;
  size_t pos_ = 0;
  int depth_left_ = kNestingAllowance;
  std::string scratch_;
};

// The head of an enumeration value: a bare name (`payload` false) or the one
// key of {"Name": payload} (`payload` true, the reader inside the object
// before the payload; `close_variant` then ends it).
struct VariantHead {
  std::string name;
  bool payload;
};
Result<VariantHead> read_variant_head(JsonReader& r);
Status close_variant(JsonReader& r);
// The index of `name` in `names`, or the unknown-variant refusal.
Result<size_t> variant_index(JsonReader& r, std::string_view name, std::initializer_list<std::string_view> names);
// A variant without content: a bare name or {"Name":null}.
Result<size_t> read_unit_variant(JsonReader& r, std::initializer_list<std::string_view> names);

// Reads a record of named fields in the object form (keys in any order,
// unknown keys skipped, a repeated key refused, missing fields refused unless
// their bit is set in `optional_mask`) or the array form (the fields in
// order; at least `min_array` elements, at most all of them). `read(i)`
// reads the value of field i at the reader's position.
template <class F>
Status read_record(JsonReader& r, std::initializer_list<std::string_view> fields, uint64_t optional_mask,
                   size_t min_array, F&& read);
template <class F>
Status read_record(JsonReader& r, std::initializer_list<std::string_view> fields, uint64_t optional_mask, F&& read) {
  return read_record(r, fields, optional_mask, fields.size(), std::forward<F>(read));
}

// A JSON array whose elements `read_element()` reads in order.
template <class F>
Status read_array(JsonReader& r, F&& read_element) {
  if (r.peek() != '[') return r.error("invalid type, expected an array");
  ZARN_TRY(r.enter());
  ZARN_TRY(r.expect('['));
  if (r.peek() == ']') {
    ZARN_TRY(r.expect(']'));
    r.leave();
    return ok_status();
  }
  for (;;) {
    ZARN_TRY(read_element());
    ZARN_ASSIGN_OR_RETURN(bool more, r.next_member(']'));
    if (!more) break;
  }
  r.leave();
  return ok_status();
}

// A JSON array whose elements `read_one()` (giving a Result<T>) reads.
template <class T, class F>
Result<std::vector<T>> read_vector(JsonReader& r, F&& read_one) {
  std::vector<T> out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(T v, read_one());
    out.push_back(std::move(v));
    return ok_status();
  }));
  return out;
}

// A JSON object whose members `read_member(key)` reads (the reader then
// stands before the member's value), in order.
template <class F>
Status read_object(JsonReader& r, F&& read_member) {
  if (r.peek() != '{') return r.error("invalid type, expected an object");
  ZARN_TRY(r.enter());
  ZARN_TRY(r.expect('{'));
  if (r.peek() == '}') {
    ZARN_TRY(r.expect('}'));
    r.leave();
    return ok_status();
  }
  std::string key;
  for (;;) {
    ZARN_TRY(r.read_key(key));
    ZARN_TRY(read_member(key));
    ZARN_ASSIGN_OR_RETURN(bool more, r.next_member('}'));
    if (!more) break;
  }
  r.leave();
  return ok_status();
}

// A pair: an array of exactly two elements.
template <class F, class G>
Status read_pair(JsonReader& r, F&& first, G&& second) {
  if (r.peek() != '[') return r.error("invalid type, expected an array of two elements");
  ZARN_TRY(r.enter());
  ZARN_TRY(r.expect('['));
  if (r.peek() == ']') return r.error("invalid length 0, expected an array of two elements");
  ZARN_TRY(first());
  ZARN_ASSIGN_OR_RETURN(bool more, r.next_member(']'));
  if (!more) return r.error("invalid length 1, expected an array of two elements");
  ZARN_TRY(second());
  ZARN_ASSIGN_OR_RETURN(more, r.next_member(']'));
  if (more) return r.error("invalid length, expected an array of two elements");
  r.leave();
  return ok_status();
}

Result<std::vector<std::string>> read_string_list(JsonReader& r);
Result<std::optional<std::vector<std::string>>> read_optional_string_list(JsonReader& r);
Result<std::optional<std::string>> read_optional_string(JsonReader& r);
Result<std::optional<bool>> read_optional_bool(JsonReader& r);
Result<std::optional<uint64_t>> read_optional_u64(JsonReader& r);
Result<std::vector<double>> read_f64_list(JsonReader& r);
Result<std::vector<uint8_t>> read_byte_list(JsonReader& r);

namespace detail {
Status missing_field(JsonReader& r, std::string_view name);
Status duplicate_field(JsonReader& r, std::string_view name);
Status bad_length(JsonReader& r, size_t got, size_t want);
}  // namespace detail

template <class F>
Status read_record(JsonReader& r, std::initializer_list<std::string_view> fields, uint64_t optional_mask,
                   size_t min_array, F&& read) {
  const int c = r.peek();
  const size_t n = fields.size();
  if (c == '[') {
    ZARN_TRY(r.enter());
    ZARN_TRY(r.expect('['));
    size_t i = 0;
    bool ended = r.peek() == ']';
    if (ended) ZARN_TRY(r.expect(']'));
    while (!ended && i < n) {
      ZARN_TRY(read(i));
      ++i;
      ZARN_ASSIGN_OR_RETURN(bool more, r.next_member(']'));
      ended = !more;
    }
    if (!ended) return detail::bad_length(r, n + 1, n);
    if (i < min_array) return detail::bad_length(r, i, n);
    r.leave();
    return ok_status();
  }
  if (c != '{') return r.error("invalid type, expected a record as an object or an array");
  uint64_t seen = 0;
  ZARN_TRY(read_object(r, [&](const std::string& key) -> Status {
    size_t i = 0;
    for (std::string_view f : fields) {
      if (f == key) break;
      ++i;
    }
    if (i == n) return r.skip_value();
    if (seen & (uint64_t{1} << i)) return detail::duplicate_field(r, key);
    seen |= uint64_t{1} << i;
    return read(i);
  }));
  size_t i = 0;
  for (std::string_view f : fields) {
    if (!(seen & (uint64_t{1} << i)) && !(optional_mask & (uint64_t{1} << i))) return detail::missing_field(r, f);
    ++i;
  }
  return ok_status();
}

// Bit of field i in an optional mask.
constexpr uint64_t opt(size_t i) { return uint64_t{1} << i; }

}  // namespace zarn::sql::json
