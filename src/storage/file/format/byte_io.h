// Little-endian loads from stored bytes and the growable write cursor that
// column chunks and row-group bodies are written through.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zarn::storage {

static_assert(std::endian::native == std::endian::little,
              "stored integers are little-endian and read with plain copies");

using Bytes = std::span<const uint8_t>;

// Unaligned little-endian load of a T at p; the caller has checked the bounds.
template <class T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Unaligned little-endian store of v at p; the caller has checked the bounds.
template <class T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// memcpy that accepts empty ranges (whose pointers may be null).
inline void copy_bytes(void* dst, const void* src, size_t n) {
  if (n) std::memcpy(dst, src, n);
}

// a * b, or false when the product does not fit in 64 bits.
inline bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_fits(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// A byte buffer with a write position. Writing past the end extends the
// buffer; moving the position beyond the end and writing zero-fills the gap.
class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::vector<uint8_t> buffer, size_t position = 0)
      : buffer_(std::move(buffer)), position_(position) {}

  size_t position() const { return position_; }
  void set_position(size_t p) { position_ = p; }
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t> take_buffer() { return std::move(buffer_); }

  void write(const void* src, size_t n) {
    if (position_ == buffer_.size()) {
      // Appending: no zero fill before the copy.
      const auto* bytes = static_cast<const uint8_t*>(src);
      buffer_.insert(buffer_.end(), bytes, bytes + n);
    } else {
      if (buffer_.size() < position_ + n) buffer_.resize(position_ + n);
      if (n) std::memcpy(buffer_.data() + position_, src, n);
    }
    position_ += n;
  }
  void write(Bytes bytes) { write(bytes.data(), bytes.size()); }
  void write_zeros(size_t n) {
    if (buffer_.size() < position_ + n) buffer_.resize(position_ + n);
    if (n) std::memset(buffer_.data() + position_, 0, n);
    position_ += n;
  }
  template <class T>
  void write_le(T v) {
    write(&v, sizeof(T));
  }
  void write_u8(uint8_t v) { write_le(v); }
  void write_u32(uint32_t v) { write_le(v); }
  void write_u64(uint64_t v) { write_le(v); }

 private:
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
};

}  // namespace zarn::storage
