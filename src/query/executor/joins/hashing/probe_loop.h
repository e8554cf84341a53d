// The probe loop of the keyed joins: probe rows [from, to) of a key column
// looked up in a built KeyHashTable, the build entry prefetched a few rows
// ahead (and, where asked, the build row's cells half as far), every match
// handed on per probe row in ascending build-row order, and the statement's
// cancellation looked at every 4096 rows. hash_join charges its budget and
// keeps unmatched rows through the hooks; BuiltRightSide passes no-ops.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "common/tasks/cancel.h"
#include "query/executor/joins/hashing/hash_table.h"
#include "query/executor/joins/hashing/key_hash.h"

namespace zarn::query::joins {

// Probes prefetch the build entry of the row this far ahead, and the build
// row's cells half as far. Eight rows ahead left a probe of a few nanoseconds
// a row waiting on lines still on their way (a random build of millions of
// rows on a busy machine); sixteen cut the streamed stages' time by a fifth.
inline constexpr int64_t kProbeLookAhead = 16;
inline constexpr int64_t kProbeRowsAhead = kProbeLookAhead / 2;

// For each probe row p in [from, to): `on_match(p, b)` for each build row b
// whose key equals p's, then `on_unmatched(p)` when there was none, then
// `after_row()`, whose error ends the loop. Errors: the cancelled
// statement's, or `after_row`'s.
template <class OnMatch, class OnUnmatched, class AfterRow>
Status probe_loop(const KeyHashTable& table, const KeyCells& probe, const std::vector<KeyCells>& probe_extra,
                  int64_t from, int64_t to, bool prefetch_build_rows, OnMatch&& on_match, OnUnmatched&& on_unmatched,
                  AfterRow&& after_row) {
  for (int64_t p = from; p < to; ++p) {
    if (((p - from) & 4095) == 0) ZARN_TRY(check_cancelled());
    if (p + kProbeLookAhead < to) table.prefetch(probe, p + kProbeLookAhead, &probe_extra);
    if (prefetch_build_rows && p + kProbeRowsAhead < to)
      table.prefetch_rows(probe, p + kProbeRowsAhead, &probe_extra);
    bool matched = false;
    table.for_each_match(
        probe, p,
        [&](uint32_t b) {
          on_match(p, b);
          matched = true;
        },
        &probe_extra);
    if (!matched) on_unmatched(p);
    ZARN_TRY(after_row());
  }
  return ok_status();
}

// The loop with nothing done for unmatched rows and nothing after a row.
template <class OnMatch>
Status probe_matches(const KeyHashTable& table, const KeyCells& probe, const std::vector<KeyCells>& probe_extra,
                     int64_t from, int64_t to, bool prefetch_build_rows, OnMatch&& on_match) {
  return probe_loop(
      table, probe, probe_extra, from, to, prefetch_build_rows, on_match, [](int64_t) {},
      [] { return ok_status(); });
}

}  // namespace zarn::query::joins
