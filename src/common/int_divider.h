// The truncating remainder of 64-bit integers by one positive divisor, by a
// multiply and shifts in place of a division instruction (which costs tens
// of cycles a row in a loop over a column). Exact for every int64_t value:
// the quotient of the magnitude is the rounded-up reciprocal method for
// 64-bit unsigned numbers, and the remainder takes the value's sign, as
// C++'s % does. Columns of small non-negative values have a batch form
// whose arithmetic fits 32-bit lanes (several rows an instruction).
#pragma once

#include <bit>
#include <cstdint>

namespace zarn {

class RemainderBy {
 public:
  // `divisor` > 0.
  explicit RemainderBy(int64_t divisor) : divisor_(static_cast<uint64_t>(divisor)) {
    const int bits = divisor_ == 1 ? 0 : 64 - std::countl_zero(divisor_ - 1);  // ceil(log2 divisor), <= 63
    const unsigned __int128 scaled = static_cast<unsigned __int128>((uint64_t{1} << bits) - divisor_) << 64;
    magic_ = static_cast<uint64_t>(scaled / divisor_) + 1;
    shift1_ = bits > 0 ? 1 : 0;
    shift2_ = bits > 0 ? bits - 1 : 0;
  }

  [[gnu::always_inline]] uint64_t quotient(uint64_t n) const {
    const auto t = static_cast<uint64_t>((static_cast<unsigned __int128>(magic_) * n) >> 64);
    return (t + ((n - t) >> shift1_)) >> shift2_;
  }

  // value % divisor, truncating (the sign of value).
  [[gnu::always_inline]] int64_t of(int64_t value) const {
    const uint64_t negative = static_cast<uint64_t>(value >> 63);  // all ones below zero
    const uint64_t magnitude = (static_cast<uint64_t>(value) ^ negative) - negative;
    const uint64_t rest = magnitude - quotient(magnitude) * divisor_;
    return static_cast<int64_t>((rest ^ negative) - negative);
  }

  // out[r] = values[r] % divisor + offset for r < count, when every value
  // lies in [0, 2^31), the divisor is below 2^31 and divisor - 1 + offset
  // fits 16 bits. False when any of that fails (out is then unspecified).
  bool small_into(const int64_t* values, uint64_t count, uint32_t offset, uint16_t* out) const;

 private:
  uint64_t divisor_;
  uint64_t magic_ = 0;
  int shift1_ = 0, shift2_ = 0;
};

}  // namespace zarn
