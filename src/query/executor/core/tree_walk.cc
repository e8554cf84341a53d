/*
 * Walks the statement from depth 0 and fails at the first node deeper than 4000; depth 4000 itself
 * still passes.
 */
#include "query/executor/core/tree_walk.h"

namespace zarn::query {

Status check_executable_depth(sql::SqlStatement& stmt) {
  return walk_tree(TreeNode(&stmt), 0, [](TreeNode, size_t depth, int) -> Status {
    if (depth > kMaxExecutableDepth)
      return invalid_input("Statement nests too deeply to run (more than {} levels)", kMaxExecutableDepth);
    return ok_status();
  });
}

}  // namespace zarn::query
