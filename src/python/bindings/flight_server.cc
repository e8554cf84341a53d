// start_flight_server: serves a data directory to Arrow Flight clients until
// Ctrl-C. The interpreter lock is released while the server runs, taken back
// a few times a second to let Python run its signal handlers; an interrupt
// stops the server (running statements are cancelled) and the call returns
// None.
#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nanobind/nanobind.h>

#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "server/flight/flight_server.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Bounds how long Ctrl-C waits to be noticed: the loop sleeps this long unlocked, then checks
// signals, about ten times a second.
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

constexpr const char* kDoc =
    "Start the ZarnDB Arrow Flight gRPC server (blocking).\n"
    "\n"
    "This function blocks until the server is stopped (Ctrl-C).\n"
    "\n"
    "Args:\n"
    "    data_dir (str): Directory containing ZarnDB database files.\n"
    "    host (str): Host to bind to. Default \"127.0.0.1\".\n"
    "    port (int): Port to listen on. Default 50051.\n"
    "    password (str, optional): When given, clients authenticate with HTTP basic\n"
    "        credentials in Handshake and send the bearer token it answers on every\n"
    "        call. Required to listen on an address other than loopback.";

// Converts the arguments while the lock is held, starts the server, then keeps the calling thread
// in a poll loop until a signal handler raises. PyErr_CheckSignals runs Python's handlers only
// when it is called on the main thread.
void start_flight_server(const nb::object& data_dir, const nb::object& host, const nb::object& port,
                         const nb::object& password) {
  server::flight::ServerSettings settings;
  settings.data_dir = arg_text(data_dir.ptr(), "data_dir");
  settings.host = arg_text(host.ptr(), "host");
  const uint64_t port_value = arg_u64(port.ptr(), "port");
  // Checked before the cast to uint16_t, which would wrap: 65536 would become port 0.
  if (port_value > 65535) raise(PyExc_OverflowError, "port must be from 0 to 65535");
  settings.port = static_cast<uint16_t>(port_value);
  if (!password.is_none()) settings.password = arg_text(password.ptr(), "password");

  // The lambda ends the release before the result is looked at, since raising a Python exception
  // needs the lock.
  Result<std::unique_ptr<server::flight::RunningServer>> started = [&] {
    nb::gil_scoped_release release;
    return server::flight::RunningServer::start(settings);
  }();
  if (!started.ok()) raise(PyExc_RuntimeError, ("Flight server error: " + started.error().message).c_str());
  std::unique_ptr<server::flight::RunningServer> server = std::move(started).value();
  for (;;) {
    {
      nb::gil_scoped_release release;
      std::this_thread::sleep_for(kSignalPoll);
    }
    // Nonzero means a handler raised; one that returns normally leaves the server running.
    if (PyErr_CheckSignals() != 0) {
      // Asked while the lock is held; the pending exception stays with this thread while stop()
      // runs unlocked.
      const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      {
        nb::gil_scoped_release release;
        server->stop();
      }
      // An exception other than KeyboardInterrupt goes on to the caller, but only after the server
      // was stopped.
      if (!interrupted) throw nb::python_error();
      PyErr_Clear();
      return;
    }
  }
}

}  // namespace

void register_flight_server(nb::module_& m) {
  // `.none()` lets None through nanobind's own argument check, so the function body decides how to
  // answer it; for the password it means that none is set.
  m.def("start_flight_server", &start_flight_server,
        nb::sig("def start_flight_server(data_dir: str, host: str = '127.0.0.1', port: int = 50051, "
                "password: str | None = None) -> None"),
        nb::arg("data_dir").none(),
        nb::arg("host").none() = nb::str("127.0.0.1"), nb::arg("port").none() = nb::int_(50051),
        nb::arg("password").none() = nb::none(), kDoc);
}

}  // namespace zarn::python
