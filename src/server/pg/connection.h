// One client connection, run as a coroutine on the server's workers: waiting
// for the client suspends it (no thread waits), and its statements run
// inline on the worker that resumed it. The opening (startup,
// encryption request answered "N", cancel requests, SCRAM when the server
// has a password), then the simple query protocol (several statements per
// message) and the extended protocol (Parse, Bind, Describe, Execute, Sync,
// Close, Flush; named statements and portals) until Terminate or the socket
// ends. Statements run in the connection's `EngineSession`; a client that
// hangs up meanwhile cancels its statement.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/common/schema_cache.h"
#include "server/pg/disconnect_watch.h"
#include "server/pg/engine_session.h"

namespace zarn::server::pg {

struct ConnectionSettings {
  std::filesystem::path data_dir;
  std::optional<std::string> password;
  // The time from accepting a connection to the end of its startup and
  // authentication; a client that has not finished by then is dropped.
  std::chrono::milliseconds auth_timeout{60'000};
  // Cancels the statement of a connection whose client hangs up (none: the
  // statement runs to its end).
  DisconnectWatch* watch = nullptr;
  // Cancels the statement of the connection with this key data (a
  // CancelRequest arrives on a connection of its own).
  std::function<void(int32_t process_id, int32_t secret)> cancel;
  // The server's result shapes of statements already described, so that a
  // Describe of a text answered before runs nothing (none: every Describe runs).
  SchemaCache* schemas = nullptr;
};

class Connection {
 public:
  // `over_capacity`: the server has no room for another session; the
  // connection still serves a cancel request, and refuses a session with
  // SQLSTATE 53300.
  Connection(asio::ip::tcp::socket socket, const ConnectionSettings& settings, int32_t process_id,
             bool over_capacity = false);
  // Runs until the client leaves, the socket fails or `close` is called;
  // the startup must end within the settings' `auth_timeout`.
  asio::awaitable<void> run();
  // From another thread: stops the running statement.
  void cancel_statement() { session_.cancel(); }
  // From another thread: ends the connection once its running statement, if
  // any, has finished (reads are shut down; answers already owed are sent).
  void close();
  int32_t process_id() const { return process_id_; }
  int32_t secret() const { return secret_; }

 private:
  struct Impl;
  asio::ip::tcp::socket socket_;
  // The socket's descriptor for the connection's life: the socket lets go
  // of it while a worker serves the client (see Impl::hold).
  int fd_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  const ConnectionSettings& settings_;
  int32_t process_id_;
  int32_t secret_;
  bool over_capacity_;
  EngineSession session_;
};

}  // namespace zarn::server::pg
