#include "common/tasks/cancel.h"

namespace zarn {

namespace {
thread_local const CancelToken* tl_token = nullptr;
}  // namespace

const CancelToken* current_cancel_token() { return tl_token; }

const CancelToken* exchange_cancel_token(const CancelToken* token) {
  const CancelToken* previous = tl_token;
  tl_token = token;
  return previous;
}

CancelScope::CancelScope(const CancelToken* token) : previous_(tl_token) { tl_token = token; }
CancelScope::~CancelScope() { tl_token = previous_; }

bool cancel_requested() {
  const CancelToken* t = tl_token;
  return t && t->cancelled();
}

Error cancelled_error() { return Error(ErrorKind::Interrupted, "query cancelled"); }

Status check_cancelled() {
  if (cancel_requested()) return cancelled_error();
  return ok_status();
}

}  // namespace zarn
