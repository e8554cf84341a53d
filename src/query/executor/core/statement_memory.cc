#include "query/executor/core/statement_memory.h"

#include "query/executor/core/tree_walk.h"

namespace zarn::query {

uint64_t statement_tree_bytes(sql::SqlStatement& stmt) {
  uint64_t bytes = 0;
  (void)walk_tree(TreeNode(&stmt), 0, [&](TreeNode node, size_t, int) -> Status {
    bytes += std::visit([](auto* n) -> uint64_t { return sizeof(*n); }, node);
    return ok_status();
  });
  return bytes;
}

}  // namespace zarn::query
