// The engine: the one object every process-wide registry and cache (open
// tables, catalogs, locks, counters, parse caches) hangs off, made on first
// use. Each `Lazy<T>` (common/registry.h) names a slot of it; the object in
// a slot is made when first asked for and lives as long as its engine.
//
// `replace_engine` puts a fresh, empty engine in place, so a test may start
// from empty registries. It is safe only while no table is open and no
// statement runs: a part that knows it is in use (a type with
// `bool engine_in_use() const`, such as the registry of open tables) makes it
// refuse. The replaced engine is kept, never destroyed, so a reference taken
// from it before stays valid.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/result.h"

namespace zarn {

namespace engine_detail {

using Make = void* (*)();
using InUse = bool (*)(const void*);

inline constexpr size_t kNoSlot = ~size_t{0};
// Gives `slot` its number when it has none (once, whichever thread asks
// first) and answers it.
size_t assign_slot(std::atomic<size_t>& slot);
// The object in `slot` of the current engine, made by `make` on first use.
void* part(size_t slot, Make make, InUse in_use);

}  // namespace engine_detail

// Error "the engine cannot be replaced while a table is open" when a part
// is in use;
// otherwise the current engine is replaced by an empty one.
Status replace_engine();

}  // namespace zarn
