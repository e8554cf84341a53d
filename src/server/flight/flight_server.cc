#include "server/flight/flight_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include <arrow/flight/server.h>
#include <arrow/flight/server_auth.h>

#include "common/format.h"
#include "server/flight/auth.h"
#include "server/flight/flight_service.h"

namespace zarn::server::flight {

namespace {

// How long a stopping server lets calls in progress finish before it
// cancels them.
constexpr auto kStopGrace = std::chrono::seconds(2);

struct ParsedHost {
  std::string uri_host;  // as written into the listening address
  bool loopback = false;
};

bool ipv6_loopback(const in6_addr& addr) {
  return IN6_IS_ADDR_LOOPBACK(&addr) || (IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127);
}

// IPv6 bare ("::1") or bracketed ("[::1]"), and IPv4 in any form the C
// library's address parser takes ("127.1"), as the PostgreSQL server does;
// the listening address is written in the canonical form gRPC parses.
Result<ParsedHost> parse_host(const std::string& host) {
  const Error syntax = invalid_input("invalid socket address syntax");
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;
  in6_addr addr6{};
  if (inet_pton(AF_INET6, bare.c_str(), &addr6) == 1) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &addr6, text, sizeof text)) return syntax;
    return ParsedHost{zarn::format("[{}]", text), ipv6_loopback(addr6)};
  }
  in_addr addr{};
  // inet_aton stops at the first space; a name or trailing text is no address.
  if (bracketed || host.find_first_not_of("0123456789.") != std::string::npos || inet_aton(host.c_str(), &addr) == 0)
    return syntax;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr, text, sizeof text)) return syntax;
  return ParsedHost{text, (ntohl(addr.s_addr) >> 24) == 127};
}

}  // namespace

Result<std::unique_ptr<RunningServer>> RunningServer::start(const ServerSettings& settings) {
  ZARN_ASSIGN_OR_RETURN(auto host, parse_host(settings.host));
  if (!host.loopback && !settings.password)
    return invalid_input(
        "refusing to listen on {} without a password: it would expose the data directory to the network; "
        "pass password=... or listen on 127.0.0.1",
        settings.host);
  if (settings.password && settings.password->empty()) return invalid_input("the password must not be empty");

  auto location = arrow::flight::Location::ForGrpcTcp(host.uri_host, settings.port);
  if (!location.ok()) return invalid_input("invalid socket address syntax");
  arrow::flight::FlightServerOptions options(*location);
  // Handshake answers an empty stream; checking credentials, when there is
  // a password, is the middleware's, which sees Handshake's headers too.
  options.auth_handler = std::make_shared<arrow::flight::NoOpAuthHandler>();
  if (settings.password)
    options.middleware.emplace_back("zarn-auth", std::make_shared<TokenAuthFactory>(*settings.password));

  std::unique_ptr<RunningServer> server(new RunningServer());
  server->service_ = std::make_unique<FlightService>(settings.data_dir);
  auto started = server->service_->Init(options);
  if (!started.ok()) {
    server->stopped_ = true;
    return other_error("transport error: {}", started.ToString());
  }
  const std::string address = zarn::format("{}:{}", host.uri_host, server->port());
  std::printf("ZarnDB Arrow Flight Server\n");
  std::printf("  Listening on: grpc://%s\n", address.c_str());
  std::printf("  Data dir:     %s\n", settings.data_dir.c_str());
  std::printf("  Python:       pyarrow.flight.connect(\"grpc://%s\")\n", address.c_str());
  std::fflush(stdout);
  return server;
}

RunningServer::~RunningServer() { stop(); }

int RunningServer::port() const { return service_->port(); }

void RunningServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  const auto deadline = std::chrono::system_clock::now() + kStopGrace;
  // Statements first: a DoGet waiting on its job ends once the job does;
  // then once more for any a call started meanwhile.
  service_->stop_jobs();
  (void)service_->Shutdown(&deadline);
  service_->stop_jobs();
  (void)service_->Wait();
}

}  // namespace zarn::server::flight
