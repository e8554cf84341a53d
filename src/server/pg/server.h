// The listening server: connections run as coroutines on a fixed set of
// workers (one per core, at least two), so that a connection waiting for
// its client holds no thread; a statement runs inline on its worker.
// Listens on loopback unless told otherwise; a non-loopback address is
// refused without a password (nothing listens). A connection has
// `auth_timeout` to finish its startup; past `max_connections` sessions a
// new client is refused with SQLSTATE 53300 (a few more connections are
// let in to serve cancel requests; beyond them the refusal is written at
// once). A client that hangs up cancels its running statement. `stop` stops accepting,
// cancels every running statement through its token, lets each connection
// send what it owes and joins the workers: no statement is dropped midway.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace zarn::server::pg {

struct PgServerLimits {
  std::chrono::milliseconds auth_timeout{60'000};
  size_t max_connections = 100;
};

class PgServer {
 public:
  static Result<std::unique_ptr<PgServer>> start(std::filesystem::path data_dir, const std::string& host,
                                                 uint16_t port, std::optional<std::string> password,
                                                 PgServerLimits limits = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The port listened on (the chosen one when 0 was asked).
  uint16_t port() const;
  void stop();

  struct State;

 private:
  explicit PgServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zarn::server::pg
