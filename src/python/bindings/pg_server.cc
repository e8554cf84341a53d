// start_pg_server: serves a data directory to clients of the PostgreSQL wire
// protocol until Ctrl-C. The interpreter lock is released while it waits;
// every tenth of a second it looks for a pending signal, so Ctrl-C stops the
// server (running statements cancelled and finished) and the call returns
// None.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <thread>

#include "python/bindings/base/registry.h"
#include "server/pg/server.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Goes through sys.stdout, not the C stream, so output that Python code has redirected or captures
// ends up in the same place. The caller must hold the interpreter lock.
void write_stdout(const std::string& text) {
  // The text is passed as an argument to a fixed format, so a percent sign in a directory name is
  // printed as it is.
  PySys_WriteStdout("%s", text.c_str());
  nb::module_ sys = nb::module_::import_("sys");
  // sys.stdout is None in an interpreter without a console. Otherwise the flush makes the banner
  // show before the call starts to block, even when stdout is a pipe.
  nb::object out = sys.attr("stdout");
  if (!out.is_none()) out.attr("flush")();
}

void start_pg_server(const std::string& data_dir, const std::string& host, int64_t port_arg,
                     std::optional<std::string> password, double auth_timeout, int64_t max_connections) {
  // The port arrives as 64 bits so that the range is checked before the cast below, which would
  // turn 65536 into 0, a request for a free port.
  if (port_arg < 0 || port_arg > 65535) {
    PyErr_Format(PyExc_OverflowError, "port must be between 0 and 65535, got %lld", (long long)port_arg);
    throw nb::python_error();
  }
  // NaN fails both comparisons; a day is far past any real handshake.
  if (!(auth_timeout > 0 && auth_timeout <= 86400))
    throw nb::value_error("auth_timeout must be a number of seconds greater than 0 and at most 86400");
  if (max_connections < 1 || max_connections > 100000)
    throw nb::value_error("max_connections must be between 1 and 100000");
  const auto port = static_cast<uint16_t>(port_arg);
  server::pg::PgServerLimits limits;
  // Fractions of a millisecond are cut off, so 0.0004 seconds gives 0 and is raised to 1 ms; 2.5
  // seconds gives 2500 ms.
  limits.auth_timeout = std::chrono::milliseconds(std::max<int64_t>(1, int64_t(auth_timeout * 1000)));
  limits.max_connections = static_cast<size_t>(max_connections);
  // The release ends with the lambda, so the lock is held again before the result is turned into a
  // Python exception.
  Result<std::unique_ptr<server::pg::PgServer>> started = [&] {
    nb::gil_scoped_release release;
    return server::pg::PgServer::start(data_dir, host, port, password, limits);
  }();
  if (!started.ok()) throw nb::builtin_exception(nb::exception_type::runtime_error,
                                                 ("Server error: " + started.error().message).c_str());
  std::unique_ptr<server::pg::PgServer> server = std::move(*started);
  // Asked of the server, not taken from the argument, because port 0 lets the system choose.
  const std::string bound = std::to_string(server->port());
  write_stdout("ZarnDB PostgreSQL-compatible server\n  Listening on: " + host + ":" + bound +
               "\n  Data dir:     " + data_dir + "\n  Connect with: psql -h " + host + " -p " + bound + "\n");
  while (true) {
    {
      nb::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Nonzero means a Python signal handler raised. A handler that returns normally leaves the
    // server running.
    if (PyErr_CheckSignals() != 0) {
      // Must come before the next line: python_error takes the exception away, and then there is
      // nothing left to match.
      const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
      nb::python_error pending;  // takes the raised exception
      {
        nb::gil_scoped_release release;
        // Other Python threads can run while the server stops.
        server->stop();
      }
      // An exception other than KeyboardInterrupt, such as one from a handler the program
      // installed, reaches the caller, but only after the server has stopped.
      if (!interrupt) throw pending;
      write_stdout("\nShutting down ZarnDB server...\n");
      return;
    }
  }
}

constexpr const char* kDoc =
    "Start the ZarnDB PostgreSQL-compatible server (blocking).\n\n"
    "This function blocks until the server is stopped (Ctrl-C).\n\n"
    "Args:\n"
    "    data_dir (str): Directory containing ZarnDB database files.\n"
    "    host (str): Host to bind to. Default \"127.0.0.1\". Any other than a loopback address needs a password.\n"
    "    port (int): Port to listen on. Default 5432 (0: a free port, shown in the banner).\n"
    "    password (str): When given, every connection authenticates with SCRAM-SHA-256.\n"
    "    auth_timeout (float): Seconds a new connection has to finish its startup and authentication.\n"
    "        Default 60.\n"
    "    max_connections (int): Sessions served at once; more are refused (SQLSTATE 53300). Default 100.";

}  // namespace

void register_pg_server(nb::module_& m) {
  // The none() mark lets callers pass None explicitly, which arrives as an empty optional, the
  // same as leaving the password out.
  m.def("start_pg_server", &start_pg_server, nb::arg("data_dir"), nb::arg("host") = "127.0.0.1",
        nb::arg("port") = 5432, nb::arg("password").none() = nb::none(), nb::arg("auth_timeout") = 60.0,
        nb::arg("max_connections") = 100, kDoc);
}

}  // namespace zarn::python
