// Tables of open addressing with linear probing over a power-of-two count
// of slots: the rehash into a larger table that their growth shares.
#pragma once

#include <cstddef>
#include <vector>

namespace zarn {

// Moves every occupied slot of `slots` into a table of `size` slots (a
// power of two, more than the occupied ones), each to the first free slot
// from its hash, in the old table's order. `occupied(s)` and `hash(s)` read
// a slot; a value-initialised slot is free.
template <class Slot, class Occupied, class Hash>
void grow_probe_table(std::vector<Slot>& slots, size_t size, const Occupied& occupied, const Hash& hash) {
  std::vector<Slot> old(size, Slot{});
  old.swap(slots);
  const size_t mask = slots.size() - 1;
  for (const Slot& s : old) {
    if (!occupied(s)) continue;
    size_t i = hash(s) & mask;
    while (occupied(slots[i])) i = (i + 1) & mask;
    slots[i] = s;
  }
}

}  // namespace zarn
