// One client connection, run on its own thread: the opening (startup,
// encryption request answered "N", cancel requests, SCRAM when the server
// has a password), then the simple query protocol (several statements per
// message) and the extended protocol (Parse, Bind, Describe, Execute, Sync,
// Close, Flush; named statements and portals) until Terminate or the socket
// ends. Statements run in the connection's `EngineSession`.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/pg/engine_session.h"

namespace zarn::server::pg {

struct ConnectionSettings {
  std::filesystem::path data_dir;
  std::optional<std::string> password;
  // Cancels the statement of the connection with this key data (a
  // CancelRequest arrives on a connection of its own).
  std::function<void(int32_t process_id, int32_t secret)> cancel;
};

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, const ConnectionSettings& settings, int32_t process_id);
  // Runs until the client leaves, the socket fails or `close` is called.
  void run();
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
  const ConnectionSettings& settings_;
  int32_t process_id_;
  int32_t secret_;
  EngineSession session_;
};

}  // namespace zarn::server::pg
