/*
 * Names the calling thread to the storage object's session, which makes the transaction decisions,
 * and turns its refusals into Python errors.
 */
#include "python/bindings/sql/sql_transactions.h"

#include "python/bindings/base/errors.h"
#include "python/bindings/base/interrupts.h"

namespace zarn::python {

query::CallOptions session_call() {
  return query::CallOptions{.caller = PyThread_get_thread_ident(), .cancel = interrupt_token()};
}

std::optional<uint64_t> own_open_transaction(ZarnStorage& self) {
  Result<std::optional<uint64_t>> open = self.session.transaction_of(PyThread_get_thread_ident());
  if (!open.ok()) raise_error(open.error(), ErrorFamily::Runtime);
  return *open;
}

bool transaction_open(ZarnStorage& self) { return self.session.has_transaction(); }

// Returning normally means the write may go on, so row-API methods call this first, before they
// convert arguments or touch rows.
void refuse_row_write_in_transaction(ZarnStorage& self, std::string_view method) {
  Status refused = self.session.refuse_outside_transaction(method, PyThread_get_thread_ident());
  if (!refused.ok()) raise_error(refused.error(), ErrorFamily::Io);
}

}  // namespace zarn::python
