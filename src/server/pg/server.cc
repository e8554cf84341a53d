#include "server/pg/server.h"

#include <sys/socket.h>

#include <asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "server/pg/connection.h"
#include "server/pg/messages.h"

namespace zarn::server::pg {

namespace {

// Connections let in past the cap only to serve a cancel request or to
// refuse a session after reading its startup packet; more than these are
// refused as soon as they are accepted.
constexpr size_t kRefusingConnections = 10;

// The refusal written straight from the acceptor.
void refuse_at_once(asio::ip::tcp::socket& socket) {
  std::string out;
  write_error(out, "53300", "sorry, too many clients already", "FATAL");
  asio::error_code ec;
  socket.non_blocking(true, ec);
  asio::write(socket, asio::buffer(out), ec);
  // The refusal leaves before the close; the client's startup packet,
  // if it has come, is read away so that the close sends no reset.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char drain[512];
  while (socket.read_some(asio::buffer(drain), ec) > 0 && !ec) {
  }
  socket.close(ec);
}

struct Live {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<std::atomic<bool>> done;
};

// One worker per core, and never fewer than two: a statement holds its
// worker while it runs, and another must be free to serve a cancel request.
size_t worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

struct PgServer::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // The acceptor is touched only here: by the accept loop and by the stop.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  DisconnectWatch watch;
  SchemaCache schemas;
  ConnectionSettings settings;
  size_t max_connections = 100;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Live> live;
  int32_t next_id = 1;
  bool stopping = false;
  bool accepting = true;

  void cancel(int32_t pid, int32_t secret) {
    std::lock_guard lock(mutex);
    for (Live& l : live)
      if (l.connection->process_id() == pid && l.connection->secret() == secret) l.connection->cancel_statement();
  }

  // Forgets the connections that have ended.
  void reap() {
    std::lock_guard lock(mutex);
    live.remove_if([](const Live& l) { return l.done->load(); });
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  asio::awaitable<void> accept_loop() {
    while (!is_stopping()) {
      asio::error_code ec;
      asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      reap();
      if (ec) {
        if (is_stopping() || ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
        // A transient failure (descriptors exhausted, an aborted handshake):
        // wait a little rather than spin.
        asio::steady_timer pause(accept_strand, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      std::lock_guard lock(mutex);
      if (stopping) break;
      if (live.size() >= max_connections + kRefusingConnections) {
        refuse_at_once(socket);
        continue;
      }
      const bool over = live.size() >= max_connections;
      auto conn = std::make_shared<Connection>(std::move(socket), settings, next_id++, over);
      auto done = std::make_shared<std::atomic<bool>>(false);
      live.push_back(Live{conn, done});
      asio::co_spawn(io, conn->run(), [this, conn, done](std::exception_ptr) {
        std::lock_guard ended(mutex);
        done->store(true);
        changed.notify_all();
      });
    }
    std::lock_guard lock(mutex);
    accepting = false;
    changed.notify_all();
  }
};

PgServer::PgServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PgServer::~PgServer() { stop(); }

uint16_t PgServer::port() const {
  asio::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

Result<std::unique_ptr<PgServer>> PgServer::start(std::filesystem::path data_dir, const std::string& host,
                                                   uint16_t port, std::optional<std::string> password,
                                                   PgServerLimits limits) {
  auto state = std::make_unique<State>();
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(state->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
  if (ec) return Error::make(ErrorKind::InvalidInput, "cannot resolve host '{}': {}", host, ec.message());
  if (endpoints.empty()) return invalid_input("could not resolve '{}' to any address", host);
  if (!password || password->empty()) {
    for (const auto& e : endpoints) {
      if (!e.endpoint().address().is_loopback())
        return invalid_input(
            "refusing to listen on non-loopback address {} without a password: pass password=... so that every "
            "connection authenticates, or listen on 127.0.0.1",
            e.endpoint().address().to_string());
    }
  }
  Error last = invalid_input("could not resolve '{}' to any address", host);
  bool bound = false;
  for (const auto& e : endpoints) {
    asio::ip::tcp::acceptor& a = state->acceptor;
    a.open(e.endpoint().protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(e.endpoint(), ec);
    if (!ec) a.listen(128, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last = Error::make(ErrorKind::Io, "cannot listen on {}:{}: {}", host, port, ec.message());
    asio::error_code ignored;
    a.close(ignored);
  }
  if (!bound) return last;
  std::error_code fs_ec;
  std::filesystem::create_directories(data_dir / ".zarn_tmp", fs_ec);
  state->settings.data_dir = std::move(data_dir);
  if (password && !password->empty()) state->settings.password = std::move(password);
  state->settings.auth_timeout = limits.auth_timeout;
  state->settings.watch = &state->watch;
  state->settings.schemas = &state->schemas;
  state->max_connections = limits.max_connections;
  State* raw = state.get();
  state->settings.cancel = [raw](int32_t pid, int32_t secret) { raw->cancel(pid, secret); };
  asio::co_spawn(state->accept_strand, state->accept_loop(), asio::detached);
  for (size_t i = worker_count(); i > 0; --i) state->workers.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<PgServer>(new PgServer(std::move(state)));
}

void PgServer::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  // The accept loop sees `stopping` when its pending accept is cancelled.
  asio::post(s.accept_strand, [&s] {
    asio::error_code ec;
    s.acceptor.cancel(ec);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.accepting; });
    for (Live& l : s.live) open.push_back(l.connection);
  }
  for (auto& c : open) {
    c->cancel_statement();
    c->close();
  }
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] {
      for (Live& l : s.live)
        if (!l.done->load()) return false;
      return true;
    });
    s.live.clear();
  }
  s.io.stop();
  for (std::thread& t : s.workers) t.join();
  asio::error_code ec;
  s.acceptor.close(ec);
}

}  // namespace zarn::server::pg
