// Arrow set-up the engine needs before its first use of compute kernels.
#pragma once

#include "common/result.h"

namespace arrow {
class Status;
}

namespace zarn {

// Registers Arrow's compute kernels once per process (idempotent).
Status ensure_arrow_compute();

// Converts an Arrow status into the engine's error.
Error from_arrow(const arrow::Status& st);

}  // namespace zarn
