/*
 * Initializes Arrow's compute kernels on first request and turns Arrow statuses into engine
 * errors; a failed set-up goes through the same conversion.
 */
#include "common/arrow_support.h"

#include <mutex>

#include <arrow/compute/initialize.h>
#include <arrow/status.h>

namespace zarn {

Status ensure_arrow_compute() {
  // The status is kept beside the flag, so a failed set-up is reported again on later calls and
  // not retried.
  static std::once_flag once;
  static arrow::Status st;
  std::call_once(once, [] { st = arrow::compute::Initialize(); });
  if (!st.ok()) return from_arrow(st);
  return ok_status();
}

Error from_arrow(const arrow::Status& st) {
  ErrorKind kind = ErrorKind::Other;
  // Codes not named here stay Other.
  if (st.IsInvalid() || st.IsTypeError()) kind = ErrorKind::InvalidInput;
  else if (st.IsIOError()) kind = ErrorKind::Io;
  else if (st.IsOutOfMemory()) kind = ErrorKind::OutOfMemory;
  else if (st.IsKeyError()) kind = ErrorKind::NotFound;
  else if (st.IsNotImplemented()) kind = ErrorKind::Unsupported;
  else if (st.IsCancelled()) kind = ErrorKind::Interrupted;
  else if (st.IsSerializationError()) kind = ErrorKind::InvalidData;
  return Error(kind, st.message());
}

Error arrow_invalid_data(const arrow::Status& st) { return invalid_data("{}", st.message()); }

}  // namespace zarn
