// Folding a table's side files into its table file through the table's one
// object of this process, then dropping what the executor cached for it.
#pragma once

#include <string>

#include "common/result.h"

namespace zarn::query {

// Folds the table's pending-row log and its saved pending cell updates into
// the table file, each only when present. Stops at the first error.
Status merge_pending_delta_files(const std::string& path);

}  // namespace zarn::query
