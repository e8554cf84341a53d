// The compact binary record form of side files: fixed-width little-endian
// integers, u64 lengths and counts, u32 variant indices, no names or type
// marks. Writers append to a byte buffer; readers take the front of a byte
// cursor (a span that they advance) and fail on short or malformed input.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace zarn::data {

static_assert(std::endian::native == std::endian::little,
              "records are written by copying little-endian integers");

using RecordCursor = std::span<const uint8_t>;

// Up-front reservations from a declared count stay within 1 MiB worth of
// elements and within the bytes actually present; longer lists grow as
// their elements arrive.
inline constexpr size_t kRecordReserveBytes = 1 << 20;
// Deepest nesting of arrays and composite keys a reader follows, so that a
// crafted record cannot exhaust the stack.
inline constexpr int kMaxRecordDepth = 256;

// ---- writing ----

template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
void record_put(std::vector<uint8_t>& out, T v) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}
inline void record_put_bool(std::vector<uint8_t>& out, bool v) { out.push_back(v ? 1 : 0); }
void record_put_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t size);
inline void record_put_string(std::vector<uint8_t>& out, std::string_view s) {
  record_put_bytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- reading ----

Error record_unexpected_end();

template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Result<T> record_read(RecordCursor& in) {
  if (in.size() < sizeof(T)) return record_unexpected_end();
  T v;
  std::memcpy(&v, in.data(), sizeof(T));
  in = in.subspan(sizeof(T));
  return v;
}

// One byte, 0 or 1.
Result<bool> record_read_bool(RecordCursor& in);
// u32 variant index, which must be below `count`.
Result<uint32_t> record_read_variant(RecordCursor& in, uint32_t count);
// u64 element count of a list whose elements take at least `min_element_size`
// bytes each; a count the remaining input cannot hold fails at once.
Result<uint64_t> record_read_count(RecordCursor& in, size_t min_element_size);
// How many elements of `element_size` bytes to reserve for a declared count.
size_t record_reserve_hint(uint64_t count, size_t element_size);

// u64 length, then that many bytes, which must be valid UTF-8.
Result<std::string> record_read_string(RecordCursor& in);
// u64 length, then that many bytes.
Result<std::vector<uint8_t>> record_read_bytes(RecordCursor& in);
// u64 count, then that many u64 values.
Result<std::vector<uint64_t>> record_read_u64_list(RecordCursor& in);

// A record read as a declared number of fields; asking past that number is a
// missing-field error.
class RecordFields {
 public:
  RecordFields(RecordCursor& in, size_t field_count) : in_(in), left_(field_count) {}
  // The cursor for the next field, or the missing-field error.
  Result<RecordCursor*> next_field();
  bool exhausted() const { return left_ == 0; }
  RecordCursor& cursor() { return in_; }

 private:
  RecordCursor& in_;
  size_t left_;
  size_t taken_ = 0;
};

// The next field as a u64.
Result<uint64_t> record_next_u64(RecordFields& fields);
// The next field as an optional u64: tag 0 absent, 1 present then the value.
Result<std::optional<uint64_t>> record_next_option(RecordFields& fields);
// The next field as a list of texts.
Result<std::vector<std::string>> record_next_list(RecordFields& fields);
// Like record_next_list, but none when the record has no field left (for
// fields that older writers did not have yet).
Result<std::optional<std::vector<std::string>>> record_next_string_list(RecordFields& fields);

// The record serializer's error with a loader's own message (a "{}" template),
// e.g. "invalid value: integer `{}`, expected variant index 0 <= i < {}".
template <class... A>
Error json_error_custom(std::string_view tmpl, const A&... args) {
  return Error::make(ErrorKind::InvalidData, tmpl, args...);
}

}  // namespace zarn::data
