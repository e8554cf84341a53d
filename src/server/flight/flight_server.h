// Starting and stopping the Flight server of one data directory. The host
// must be a literal IP address (IPv6 in brackets); a host that is not a
// loopback address is refused unless a password protects the server, since
// it would open the data directory to the network. Port 0 asks the system
// for a free port; `port()` tells which.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace zarn::server::flight {

class FlightService;

struct ServerSettings {
  std::string data_dir;
  std::string host = "127.0.0.1";
  uint16_t port = 50051;
  std::optional<std::string> password;
};

class RunningServer {
 public:
  // Listening on return, with the start banner printed to standard output.
  // Errors: "invalid socket address syntax" (invalid input) for a host that
  // is not a literal address; a refusal to listen on a non-loopback address
  // without a password (invalid input); "transport error: ..." when the
  // address cannot be bound.
  static Result<std::unique_ptr<RunningServer>> start(const ServerSettings& settings);
  ~RunningServer();

  int port() const;
  // Stops accepting calls, cancels the running statements and waits for
  // them; called again it does nothing.
  void stop();

 private:
  RunningServer() = default;
  std::unique_ptr<FlightService> service_;
  bool stopped_ = false;
};

}  // namespace zarn::server::flight
