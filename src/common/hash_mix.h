// The 64-bit finalizer that spreads every input bit over the whole word;
// hash tables mix their keys (or running hashes) through it.
#pragma once

#include <cstdint>

namespace zarn {

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace zarn
