/*
 * Asks the processor once whether it has BMI2 and is not an AMD model of an early family, then
 * answers from the kept result.
 */
#include "common/bit_deposit.h"

#include <cpuid.h>

namespace zarn {

namespace {

bool slow_microcoded_deposit() {
  if (!__builtin_cpu_is("amd")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Without this CPUID leaf the family is unknown and counts as slow.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return true;
  // The extended field is added only when the base is 0xF: 0xF + 0xA = 0x19, the first family
  // taken as fast.
  const unsigned base = (eax >> 8) & 0xF, extended = (eax >> 20) & 0xFF;
  const unsigned family = base == 0xF ? base + extended : base;
  return family < 0x19;
}

}  // namespace

bool fast_bit_deposit() {
  static const bool fast = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && !slow_microcoded_deposit();
  }();
  return fast;
}

}  // namespace zarn
