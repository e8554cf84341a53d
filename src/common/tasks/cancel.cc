/*
 * Answers whether the statement bound to the calling thread has been cancelled, by following its
 * state to the token; with no statement or no token, nothing counts as cancelled.
 */
#include "common/tasks/cancel.h"

namespace zarn {

const CancelToken* current_cancel_token() {
  const StatementState* s = current_statement();
  return s ? s->cancel : nullptr;
}

CancelScope::CancelScope(const CancelToken* token) { scope_.state().cancel = token; }

bool cancel_requested() {
  const CancelToken* t = current_cancel_token();
  return t && t->cancelled();
}

Error cancelled_error() { return Error(ErrorKind::Interrupted, "query cancelled"); }

Status check_cancelled() {
  if (cancel_requested()) return cancelled_error();
  return ok_status();
}

}  // namespace zarn
