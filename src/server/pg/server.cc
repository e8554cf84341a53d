#include "server/pg/server.h"

#include <sys/socket.h>

#include <asio.hpp>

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
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct PgServer::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  DisconnectWatch watch;
  ConnectionSettings settings;
  size_t max_connections = 100;
  std::thread accept_thread;
  std::mutex mutex;
  std::list<Live> live;
  int32_t next_id = 1;
  bool stopping = false;

  void cancel(int32_t pid, int32_t secret) {
    std::lock_guard lock(mutex);
    for (Live& l : live)
      if (l.connection->process_id() == pid && l.connection->secret() == secret) l.connection->cancel_statement();
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::list<Live> ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = live.begin(); it != live.end();) {
        if (it->done->load()) ended.splice(ended.end(), live, it++);
        else ++it;
      }
    }
    for (Live& l : ended) l.thread.join();
  }

  void accept_loop() {
    while (true) {
      asio::ip::tcp::socket socket(io);
      asio::error_code ec;
      acceptor.accept(socket, ec);
      reap();
      if (ec) {
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
        }
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
        // A transient failure (descriptors exhausted, an aborted handshake):
        // wait a little rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (live.size() >= max_connections + kRefusingConnections) {
        refuse_at_once(socket);
        continue;
      }
      const bool over = live.size() >= max_connections;
      auto conn = std::make_shared<Connection>(std::move(socket), settings, next_id++, over);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([conn, done] {
        conn->run();
        done->store(true);
      });
      live.push_back(Live{conn, std::move(t), done});
    }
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
  state->max_connections = limits.max_connections;
  State* raw = state.get();
  state->settings.cancel = [raw](int32_t pid, int32_t secret) { raw->cancel(pid, secret); };
  state->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<PgServer>(new PgServer(std::move(state)));
}

void PgServer::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  // Wakes the blocking accept; the loop sees `stopping` and leaves.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::list<Live> all;
  {
    std::lock_guard lock(s.mutex);
    all.swap(s.live);
  }
  for (Live& l : all) {
    l.connection->cancel_statement();
    l.connection->close();
  }
  for (Live& l : all) l.thread.join();
  asio::error_code ec;
  s.acceptor.close(ec);
}

}  // namespace zarn::server::pg
