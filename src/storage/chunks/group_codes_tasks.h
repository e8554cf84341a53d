// The row groups a group-code kernel walks, each with the position of its
// first row among the codes, and the place where a parallel loop of these
// kernels stops early once a statement can be cancelled.
#pragma once

#include <cstdint>
#include <vector>

#include "common/tasks/cancel.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

struct GroupTask {
  uint64_t group = 0;           // index in the footer's directory
  uint64_t first_position = 0;  // sum of the row counts of the groups before it
};

// Every group that holds rows (deleted ones included), in directory order:
// codes cover every stored row.
inline std::vector<GroupTask> group_tasks(const FileFooter& footer) {
  std::vector<GroupTask> tasks;
  uint64_t first = 0;
  for (uint64_t k = 0; k < footer.row_groups.size(); ++k) {
    if (footer.row_groups[k].row_count != 0) tasks.push_back({k, first});
    first += footer.row_groups[k].row_count;
  }
  return tasks;
}

// The statement's cancel token (carried into pool tasks): a task that sees
// it set skips its work, and the kernel answers "query cancelled" after the
// loop instead of a partial result.
inline bool scan_cancelled() { return cancel_requested(); }

}  // namespace zarn::storage
