// Module entry of zarndb._core. Importing creates no engine state: engines,
// caches, pools and servers all start on first use.
#include <nanobind/nanobind.h>

#include "lib/version.h"
#include "python/bindings/base/registry.h"

namespace nb = nanobind;

NB_MODULE(_core, m) {
  zarn::python::register_all(m);
  m.attr("__version__") = zarn::kVersion;
  // The public names.
  nb::list names;
  for (const char* name : {"ZarnStorage", "__version__", "init_query_scheduler", "get_scheduler_status",
                           "execute_scheduled", "execute_scheduled_batch", "submit_scheduled", "ScheduledHandle",
                           "start_pg_server", "start_flight_server"})
    names.append(name);
  m.attr("__all__") = names;
}
