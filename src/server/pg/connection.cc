#include "server/pg/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "server/pg/catalog.h"
#include "server/pg/messages.h"
#include "server/pg/parameter_types.h"
#include "server/pg/parameters.h"
#include "server/pg/result_rows.h"
#include "server/pg/sql_text.h"
#include "server/pg/startup_auth.h"
#include "server/pg/statement_runner.h"

namespace zarn::server::pg {

namespace {

// Answers go out once this much has collected, so a large result does not
// sit whole in memory twice.
constexpr size_t kFlushAt = 1u << 20;
// A client that has its answer usually sends its next message within
// microseconds: the worker waits this long on the socket itself before it
// leaves the connection to the reactor, sparing the hand-off to another
// worker that the reactor's wake-up costs.
constexpr long kLingerMicros = 200;
// Startup and authentication messages are small; a longer one is refused.
constexpr uint32_t kMaxStartupPacket = 10000;

// `types` as declared in Parse; `bound_types` with the undeclared ones read
// from their context, read once at Parse: the types values are bound and
// described as. `engine`: the statement parsed once for all its runs (none
// without placeholders: the engine keeps the parse of a text it has seen).
struct Prepared {
  std::string sql;
  std::vector<int32_t> types;
  std::vector<int32_t> bound_types;
  std::shared_ptr<query::PreparedStatement> engine;
};

// A portal runs its statement once (at the first Describe or Execute); its
// rows then leave over one or more Executes, each taking at most its row
// limit, and an Execute after the last row answers no more rows.
struct Portal {
  std::shared_ptr<Prepared> statement;
  std::vector<BoundValue> values;
  std::vector<int16_t> result_formats;
  std::optional<StatementAnswer> ran;
  int64_t sent = 0;   // rows of `ran` already sent
  bool done = false;  // its CommandComplete has been sent, or its run failed
  std::unique_ptr<RowEncoder> encoder;  // made at the first Execute
};

// The tag with its row count (the last word) replaced: an Execute that
// continues a portal counts the rows it sent itself.
std::string tag_with_count(const std::string& tag, int64_t n) {
  const size_t sp = tag.rfind(' ');
  if (sp == std::string::npos) return tag;
  return tag.substr(0, sp + 1) + std::to_string(n);
}

// The query with "LIMIT 0" added, so that describing a prepared statement
// learns its columns without reading a table's rows; none when the text
// already limits, offsets or fetches anywhere (the clause would clash), or
// is no plain query. The limit goes on a line of its own: a trailing line
// comment must not swallow it.
std::optional<std::string> shape_only(std::string_view sql) {
  const std::string word = first_word(sql);
  if (word != "select" && word != "with") return std::nullopt;
  std::string_view body = trim(sql);
  while (!body.empty() && body.back() == ';') body = trim(body.substr(0, body.size() - 1));
  const std::string text = lower(body);
  for (std::string_view clause : {"limit", "offset", "fetch", ";"})
    if (text.find(clause) != std::string::npos) return std::nullopt;
  return std::string(body) + "\nLIMIT 0";
}

// ZARN_TRY and ZARN_ASSIGN_OR_RETURN for the coroutines that wait on the
// socket.
#define ZARN_CO_TRY(expr)                                      \
  do {                                                         \
    auto&& _zarn_st = (expr);                                  \
    if (!_zarn_st.ok()) co_return std::move(_zarn_st).error(); \
  } while (0)
#define ZARN_CO_ASSIGN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                               \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define ZARN_CO_ASSIGN_OR_RETURN(lhs, expr) ZARN_CO_ASSIGN_IMPL(ZARN_CONCAT(_zarn_co_, __LINE__), lhs, expr)

// Ends a connection's startup when its time is up: the socket is shut down,
// so its pending read fails. Disarmed, under the lock, before the socket
// is closed, so that it never touches a descriptor used again since.
class StartupDeadline {
 public:
  explicit StartupDeadline(int fd) : fd_(fd) {}
  void expire() {
    std::lock_guard lock(mutex_);
    if (armed_) ::shutdown(fd_, SHUT_RDWR);
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool armed_ = true;
};

int32_t placeholder_count(std::string_view sql) {
  uint32_t n = 0;
  for (const Placeholder& p : find_placeholders(sql)) n = std::max(n, p.index);
  return int32_t(n);
}

}  // namespace

struct Connection::Impl {
  explicit Impl(Connection& conn) : c(conn) {}
  Connection& c;
  std::string out;
  std::map<std::string, std::shared_ptr<Prepared>, std::less<>> statements;
  std::map<std::string, Portal, std::less<>> portals;
  bool skipping = false;  // after an error, until Sync

  // Bytes received and not yet taken: one system call usually brings a
  // whole message (or several pipelined ones). The buffer keeps its size;
  // `in_len` bytes of it hold what was received.
  std::vector<char> in = std::vector<char>(64 * 1024);
  size_t in_len = 0;
  size_t in_pos = 0;
  // An answer the client waits for has just been sent.
  bool answered = false;

  // The socket is in the reactor only while the connection waits there for
  // its client (parked). A worker serving it holds it out of the reactor:
  // data arriving meanwhile, which the worker reads itself, would otherwise
  // wake the reactor and through it another worker for nothing, per
  // message. Parking and holding cost a registration each, paid only when
  // the client lingers past kLingerMicros.
  void hold() {
    if (!c.socket_.is_open()) return;
    asio::error_code ec;
    (void)c.socket_.release(ec);
  }
  Status park() {
    if (c.socket_.is_open()) return ok_status();
    asio::error_code ec;
    c.socket_.assign(c.protocol_, c.fd_, ec);
    if (ec) return Error::make(ErrorKind::NotConnected, "connection closed: {}", ec.message());
    return ok_status();
  }

  // Waiting for a client holds no thread: the read suspends the coroutine.
  asio::awaitable<Status> read_exact(char* p, size_t n) {
    while (n > 0) {
      if (in_pos == in_len && std::exchange(answered, false) && !c.socket_.is_open()) {
        pollfd ready{c.fd_, POLLIN, 0};
        const timespec linger{0, kLingerMicros * 1000};
        if (::ppoll(&ready, 1, &linger, nullptr) == 1 && (ready.revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t got = ::recv(c.fd_, in.data(), in.size(), MSG_DONTWAIT);
          if (got == 0) co_return Error::make(ErrorKind::NotConnected, "connection closed: end of file");
          in_len = got > 0 ? size_t(got) : 0;
          in_pos = 0;
        }
      }
      if (in_pos == in_len) {
        in_pos = in_len = 0;
        ZARN_CO_TRY(park());
        asio::error_code ec;
        const size_t got = co_await c.socket_.async_read_some(asio::buffer(in.data(), in.size()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error::make(ErrorKind::NotConnected, "connection closed: {}", ec.message());
        in_len = got;
        hold();
      }
      const size_t take = std::min(n, in_len - in_pos);
      std::memcpy(p, in.data() + in_pos, take);
      in_pos += take;
      p += take;
      n -= take;
    }
    co_return ok_status();
  }

  // Written by the worker itself, parked or held; a full send buffer is
  // waited out on the socket.
  Status flush() {
    size_t at = 0;
    while (at < out.size()) {
      const ssize_t sent = ::send(c.fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        at += size_t(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd writable{c.fd_, POLLOUT, 0};
        if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
      }
      const int err = sent < 0 ? errno : EPIPE;
      out.clear();
      return Error::make(ErrorKind::NotConnected, "connection closed: {}", std::strerror(err));
    }
    out.clear();
    return ok_status();
  }

  Status maybe_flush() { return out.size() >= kFlushAt ? flush() : ok_status(); }

  asio::awaitable<Result<std::string>> read_body(uint32_t len, uint32_t max_body = kMaxMessageBody) {
    if (len < 4 || len - 4 > max_body) co_return protocol_violation("invalid message length");
    std::string body(len - 4, '\0');
    ZARN_CO_TRY(co_await read_exact(body.data(), body.size()));
    co_return body;
  }

  // One tagged message after startup; before authentication only small
  // ones, so that no stranger makes the server allocate much.
  asio::awaitable<Result<std::pair<char, std::string>>> read_message(uint32_t max_body = kMaxMessageBody) {
    char head[5];
    ZARN_CO_TRY(co_await read_exact(head, 5));
    ZARN_CO_ASSIGN_OR_RETURN(std::string body, co_await read_body(get_be32(head + 1), max_body));
    co_return std::pair{head[0], std::move(body)};
  }

  void error(std::string_view code, std::string_view message, std::string_view severity = "ERROR") {
    write_error(out, code, message, severity);
  }

  // Runs one statement, cancelled if the client hangs up meanwhile.
  Result<StatementAnswer> run(std::string_view sql, const PreparedRun* prepared = nullptr) {
    if (std::optional<std::optional<std::string>> target = deallocate_target(sql)) {
      if (!*target) {
        statements.clear();
        return StatementAnswer{nullptr, "DEALLOCATE ALL"};
      }
      auto it = statements.find(**target);
      if (it == statements.end()) return not_found("prepared statement \"{}\" does not exist", **target);
      statements.erase(it);
      return StatementAnswer{nullptr, "DEALLOCATE"};
    }
    std::optional<DisconnectWatch::Scope> watching;
    if (c.settings_.watch)
      watching.emplace(*c.settings_.watch, c.fd_, [this] { c.session_.cancel(); });
    return run_statement(c.session_, sql, prepared);
  }

  void ready() { write_ready(out, c.session_.in_transaction() ? 'T' : 'I'); }

  // false: the connection ends (refused, or a cancel request served).
  asio::awaitable<Result<bool>> startup() {
    while (true) {
      char len_bytes[4];
      ZARN_CO_TRY(co_await read_exact(len_bytes, 4));
      const uint32_t len = get_be32(len_bytes);
      if (len < 8 || len > kMaxStartupPacket) co_return protocol_violation("invalid startup packet length");
      ZARN_CO_ASSIGN_OR_RETURN(std::string body, co_await read_body(len));
      Result<StartupRequest> req = parse_startup(body);
      if (!req.ok()) {
        error("08P01", req.error().message);
        (void)flush();
        co_return false;
      }
      if (req->kind == StartupRequest::Kind::EncryptionRequest) {
        out.push_back('N');
        ZARN_CO_TRY(flush());
        continue;
      }
      if (req->kind == StartupRequest::Kind::Cancel) {
        if (c.settings_.cancel) c.settings_.cancel(req->process_id, req->secret);
        co_return false;
      }
      if (c.over_capacity_) {
        error("53300", "sorry, too many clients already", "FATAL");
        (void)flush();
        co_return false;
      }
      // A newer minor version or protocol options: the client learns that
      // the session speaks 3.0 without them, and goes on.
      if (req->minor_version > 0 || !req->protocol_options.empty()) {
        MessageWriter w(out);
        w.begin('v').int32(0).int32(int32_t(req->protocol_options.size()));
        for (const std::string& option : req->protocol_options) w.cstring(option);
        w.end();
      }
      const std::string user = req->params.count("user") ? req->params["user"] : "";
      if (c.settings_.password) {
        ZARN_CO_ASSIGN_OR_RETURN(bool accepted, co_await authenticate(user));
        if (!accepted) co_return false;
      }
      if (auto it = req->params.find("zarn_current_db"); it != req->params.end())
        if (std::optional<std::string> db = use_command_name("use " + it->second))
          ZARN_CO_TRY(c.session_.use_database(*db));
      MessageWriter(out).begin('R').int32(0).end();
      write_parameter_status(out, "server_version", "15.0");
      write_parameter_status(out, "server_encoding", "UTF8");
      write_parameter_status(out, "client_encoding", "UTF8");
      write_parameter_status(out, "DateStyle", "ISO, YMD");
      write_parameter_status(out, "integer_datetimes", "on");
      write_parameter_status(out, "standard_conforming_strings", "on");
      write_parameter_status(out, "TimeZone", "UTC");
      MessageWriter(out).begin('K').int32(c.process_id_).int32(c.secret_).end();
      ready();
      ZARN_CO_TRY(flush());
      co_return true;
    }
  }

  asio::awaitable<Result<bool>> authenticate(const std::string& user) {
    auto refuse = [&](std::string_view why) -> Result<bool> {
      error("28P01", format("password authentication failed for user \"{}\"{}", user, why));
      (void)flush();
      return false;
    };
    MessageWriter(out).begin('R').int32(10).cstring("SCRAM-SHA-256").cstring("").end();
    ZARN_CO_TRY(flush());
    ScramServer scram = ScramServer::with_random_nonce(*c.settings_.password);
    ZARN_CO_ASSIGN_OR_RETURN(auto first, co_await read_message(kMaxStartupPacket));
    if (first.first != 'p') co_return refuse("");
    MessageReader r(first.second);
    ZARN_CO_ASSIGN_OR_RETURN(std::string_view mechanism, r.cstring());
    ZARN_CO_ASSIGN_OR_RETURN(int32_t n, r.int32());
    if (mechanism != "SCRAM-SHA-256" || n < 0) co_return refuse(": unsupported mechanism");
    ZARN_CO_ASSIGN_OR_RETURN(std::string_view client_first, r.bytes(size_t(n)));
    Result<std::string> server_first = scram.first(client_first);
    if (!server_first.ok()) co_return refuse("");
    MessageWriter(out).begin('R').int32(11).bytes(*server_first).end();
    ZARN_CO_TRY(flush());
    ZARN_CO_ASSIGN_OR_RETURN(auto fin, co_await read_message(kMaxStartupPacket));
    if (fin.first != 'p') co_return refuse("");
    Result<std::string> server_final = scram.final(fin.second);
    if (!server_final.ok()) co_return refuse("");
    MessageWriter(out).begin('R').int32(12).bytes(*server_final).end();
    co_return true;
  }

  // RowDescription, DataRows sent as they fill the buffer, CommandComplete.
  Status send_answer(const StatementAnswer& a) {
    if (a.rows) {
      RowEncoder enc(a.rows, {});
      enc.write_description(out);
      for (int64_t i = 0; i < enc.num_rows(); ++i) {
        enc.write_row(out, i);
        ZARN_TRY(maybe_flush());
      }
    }
    write_command_complete(out, a.tag);
    return maybe_flush();
  }

  void simple_query(std::string_view text) {
    std::vector<std::string_view> pieces = split_statements(text);
    if (pieces.empty()) MessageWriter(out).begin('I').end();
    for (std::string_view sql : pieces) {
      Result<StatementAnswer> a = run(sql);
      if (!a.ok()) {
        ClientError e = client_error(a.error());
        error(e.sqlstate, e.message);
        break;
      }
      if (!send_answer(*a).ok()) return;
    }
    ready();
  }

  Status parse(std::string_view body) {
    MessageReader r(body);
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    ZARN_ASSIGN_OR_RETURN(std::string_view sql, r.cstring());
    ZARN_ASSIGN_OR_RETURN(int16_t n, r.int16());
    auto p = std::make_shared<Prepared>();
    p->sql = std::string(sql);
    for (int i = 0; i < n; ++i) {
      ZARN_ASSIGN_OR_RETURN(int32_t oid, r.int32());
      p->types.push_back(oid);
    }
    if (!name.empty() && statements.count(name)) {
      error("42P05", format("prepared statement \"{}\" already exists", name));
      skipping = true;
      return ok_status();
    }
    // The engine would run every statement of the text: a value bound to
    // the first must never carry a second one along.
    if (split_statements(sql).size() > 1) {
      error("42601", "cannot insert multiple commands into a prepared statement");
      skipping = true;
      return ok_status();
    }
    const std::vector<Placeholder> placeholders = find_placeholders(p->sql);
    const int32_t count = placeholder_count(p->sql);
    if (!placeholders.empty()) p->engine = c.session_.prepare(p->sql, placeholders);
    p->bound_types = count == 0 ? p->types
                                : inferred_parameter_types(p->sql, p->types, count, [this](const std::string& table) {
                                    return table_fields(c.session_, table);
                                  });
    statements[std::string(name)] = std::move(p);
    MessageWriter(out).begin('1').end();
    return ok_status();
  }

  Status bind(std::string_view body) {
    MessageReader r(body);
    ZARN_ASSIGN_OR_RETURN(std::string_view portal, r.cstring());
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    auto it = statements.find(name);
    if (it == statements.end()) {
      error("26000", format("prepared statement \"{}\" does not exist", name));
      skipping = true;
      return ok_status();
    }
    Portal p;
    p.statement = it->second;
    // A malformed Bind is refused whole: the statement never runs with
    // values other than the ones the client meant.
    auto refuse = [&](std::string message) {
      error("08P01", message);
      skipping = true;
      return ok_status();
    };
    ZARN_ASSIGN_OR_RETURN(int16_t nf, r.int16());
    if (nf < 0) return refuse(format("invalid parameter format count {}", nf));
    std::vector<int16_t> formats;
    for (int i = 0; i < nf; ++i) {
      ZARN_ASSIGN_OR_RETURN(int16_t f, r.int16());
      if (f != 0 && f != 1) return refuse(format("unsupported format code: {}", f));
      formats.push_back(f);
    }
    ZARN_ASSIGN_OR_RETURN(int16_t nv, r.int16());
    const Prepared& st = *p.statement;
    const int32_t wanted = std::max<int32_t>(placeholder_count(st.sql), int32_t(st.types.size()));
    if (nv != wanted)
      return refuse(format("bind message supplies {} parameters, but prepared statement \"{}\" requires {}", nv,
                           name, wanted));
    if (nf > 1 && nf != nv)
      return refuse(format("bind message has {} parameter formats but {} parameters", nf, nv));
    for (int i = 0; i < nv; ++i) {
      BoundValue v;
      ZARN_ASSIGN_OR_RETURN(int32_t len, r.int32());
      if (len < -1) return refuse(format("invalid parameter length {}", len));
      if (len >= 0) {
        ZARN_ASSIGN_OR_RETURN(std::string_view bytes, r.bytes(size_t(len)));
        v.bytes = std::string(bytes);
      }
      v.binary = formats.empty() ? false : formats.size() == 1 ? formats[0] == 1 : size_t(i) < formats.size() && formats[size_t(i)] == 1;
      v.type_oid = size_t(i) < st.bound_types.size() ? st.bound_types[size_t(i)] : 0;
      p.values.push_back(std::move(v));
    }
    ZARN_ASSIGN_OR_RETURN(int16_t nr, r.int16());
    if (nr < 0) return refuse(format("invalid result format count {}", nr));
    for (int i = 0; i < nr; ++i) {
      ZARN_ASSIGN_OR_RETURN(int16_t f, r.int16());
      if (f != 0 && f != 1) return refuse(format("unsupported format code: {}", f));
      p.result_formats.push_back(f);
    }
    portals[std::string(portal)] = std::move(p);
    MessageWriter(out).begin('2').end();
    return ok_status();
  }

  // One result format per column must name every column; false after the
  // error is sent.
  bool result_formats_fit(const Portal& p, int columns) {
    const size_t n = p.result_formats.size();
    if (n <= 1 || n == size_t(columns)) return true;
    error("08P01", format("bind message has {} result formats but query has {} columns", n, columns));
    skipping = true;
    return false;
  }

  // Runs the portal's statement with its values unless it has run; false
  // after an error sent. A portal whose run failed cannot run again.
  bool ensure_ran(Portal& p, std::string_view name) {
    if (p.ran) return true;
    auto fail = [&](std::string_view sqlstate, std::string_view message) {
      error(sqlstate, message);
      skipping = true;
      p.done = true;
      return false;
    };
    if (p.done) return fail("55000", format("portal \"{}\" cannot be run", name));
    // A write that can answer no columns is checked before it changes anything.
    const std::string& sql = p.statement->sql;
    if (!reads_only(sql) && lower(sql).find("returning") == std::string::npos && !result_formats_fit(p, 0)) {
      p.done = true;
      return false;
    }
    std::vector<std::string> literals;
    Substituted s = substitute_parameters(sql, p.values, &literals);
    if (s.error) return fail(s.error->sqlstate, s.error->message);
    const PreparedRun prepared{p.statement->engine.get(), &literals};
    Result<StatementAnswer> a = run(s.sql, &prepared);
    if (!a.ok()) {
      ClientError e = client_error(a.error());
      return fail(e.sqlstate, e.message);
    }
    if (!result_formats_fit(p, a->rows ? a->rows->num_columns() : 0)) {
      p.done = true;
      return false;
    }
    p.ran = std::move(*a);
    return true;
  }

  // The named portal; none once 34000 is answered (the rest of the batch is
  // then skipped up to Sync).
  Portal* portal_named(std::string_view name) {
    auto it = portals.find(name);
    if (it != portals.end()) return &it->second;
    error("34000", format("portal \"{}\" does not exist", name));
    skipping = true;
    return nullptr;
  }

  Status describe(std::string_view body) {
    MessageReader r(body);
    ZARN_ASSIGN_OR_RETURN(std::string_view kind, r.bytes(1));
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    if (kind == "S") {
      auto it = statements.find(name);
      if (it == statements.end()) {
        error("26000", format("prepared statement \"{}\" does not exist", name));
        skipping = true;
        return ok_status();
      }
      const Prepared& st = *it->second;
      const int32_t n = std::max<int32_t>(placeholder_count(st.sql), int32_t(st.types.size()));
      MessageWriter w(out);
      w.begin('t').int16(int16_t(n));
      for (int32_t i = 0; i < n; ++i)
        w.int32(size_t(i) < st.bound_types.size() && st.bound_types[size_t(i)] ? st.bound_types[size_t(i)] : kOidText);
      w.end();
      // Only a read may run to learn its shape, with NULL for every value.
      if (!reads_only(st.sql) || trim(st.sql).empty()) {
        MessageWriter(out).begin('n').end();
        return ok_status();
      }
      // A text described before, with no table or view changed since, runs
      // nothing. Inside a transaction the session may see tables no other
      // session does: no cache then.
      SchemaCache* cache =
          c.session_.in_transaction() || !SchemaCache::keeps(st.sql) ? nullptr : c.settings_.schemas;
      std::string key, stamp;
      if (cache) {
        key = c.session_.database() + '\n' + st.sql;
        stamp = data_stamp(c.settings_.data_dir);
        if (std::shared_ptr<arrow::Schema> known = cache->find(key, stamp)) {
          auto empty = arrow::RecordBatch::MakeEmpty(known);
          if (empty.ok()) {
            RowEncoder(*empty, {}).write_description(out);
            return ok_status();
          }
        }
      }
      std::vector<BoundValue> nulls(static_cast<size_t>(n));
      Substituted s = substitute_parameters(st.sql, nulls);
      Result<StatementAnswer> a = invalid_input("unbound");
      if (!s.error) {
        // The shape alone where LIMIT 0 can be added (catalog statements
        // included: the engine runs them too); else the statement itself.
        std::optional<std::string> shape = shape_only(s.sql);
        if (shape) a = run(*shape);
        if (!a.ok()) a = run(s.sql);
      }
      if (a.ok() && a->rows) {
        RowEncoder(a->rows, {}).write_description(out);
        // Stamped before the run: a change made meanwhile leaves the entry
        // stale rather than a stale entry current.
        if (cache) cache->insert(std::move(key), std::move(stamp), a->rows->schema());
      } else {
        MessageWriter(out).begin('n').end();
      }
      return ok_status();
    }
    Portal* found = portal_named(name);
    if (!found) return ok_status();
    Portal& p = *found;
    // A write is never run to describe it: it answers no rows.
    if (!reads_only(p.statement->sql)) {
      MessageWriter(out).begin('n').end();
      return ok_status();
    }
    if (!ensure_ran(p, name)) return ok_status();
    if (p.ran->rows) RowEncoder(p.ran->rows, p.result_formats).write_description(out);
    else MessageWriter(out).begin('n').end();
    return ok_status();
  }

  Status execute(std::string_view body) {
    MessageReader r(body);
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    ZARN_ASSIGN_OR_RETURN(int32_t max_rows, r.int32());
    Portal* found = portal_named(name);
    if (!found) return ok_status();
    Portal& p = *found;
    if (trim(strip_leading_comments(p.statement->sql)).empty()) {
      MessageWriter(out).begin('I').end();
      return ok_status();
    }
    // A command runs once; its portal has nothing more to give.
    if (p.done && p.ran && !p.ran->rows) {
      error("55000", format("portal \"{}\" cannot be run", name));
      skipping = true;
      return ok_status();
    }
    if (!ensure_ran(p, name)) return ok_status();
    const StatementAnswer& a = *p.ran;
    if (!a.rows) {
      write_command_complete(out, a.tag);
      p.done = true;
      return maybe_flush();
    }
    if (!p.encoder) p.encoder = std::make_unique<RowEncoder>(a.rows, p.result_formats);
    const int64_t total = p.encoder->num_rows();
    const int64_t from = p.sent;
    const int64_t end = max_rows > 0 ? std::min<int64_t>(total, from + max_rows) : total;
    for (int64_t i = from; i < end; ++i) {
      p.encoder->write_row(out, i);
      ZARN_TRY(maybe_flush());
    }
    p.sent = end;
    // As a cursor: a fetch that filled its limit does not know it reached
    // the end, and the next one answers the rest (perhaps none).
    if (max_rows > 0 && end - from == max_rows) {
      MessageWriter(out).begin('s').end();
      return maybe_flush();
    }
    p.done = true;
    write_command_complete(out, tag_with_count(a.tag, end - from));
    return maybe_flush();
  }

  Status close_object(std::string_view body) {
    MessageReader r(body);
    ZARN_ASSIGN_OR_RETURN(std::string_view kind, r.bytes(1));
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    if (kind == "S") {
      if (auto it = statements.find(name); it != statements.end()) statements.erase(it);
    } else if (auto it = portals.find(name); it != portals.end()) {
      portals.erase(it);
    }
    MessageWriter(out).begin('3').end();
    return ok_status();
  }

  asio::awaitable<Status> loop() {
    while (true) {
      ZARN_CO_ASSIGN_OR_RETURN(auto msg, co_await read_message());
      const char type = msg.first;
      std::string_view body = msg.second;
      if (type == 'X') co_return ok_status();
      if (type == 'S') {
        skipping = false;
        // Portals belong to their transaction: an implicit one ends here.
        if (!c.session_.in_transaction()) portals.clear();
        ready();
        ZARN_CO_TRY(flush());
        answered = true;
        continue;
      }
      if (type == 'H') {
        ZARN_CO_TRY(flush());
        continue;
      }
      if (type == 'Q') {
        skipping = false;
        MessageReader r(body);
        ZARN_CO_ASSIGN_OR_RETURN(std::string_view text, r.cstring());
        simple_query(text);
        if (!c.session_.in_transaction()) portals.clear();
        ZARN_CO_TRY(flush());
        answered = true;
        continue;
      }
      if (skipping) continue;
      switch (type) {
        case 'P': ZARN_CO_TRY(parse(body)); break;
        case 'B': ZARN_CO_TRY(bind(body)); break;
        case 'D': ZARN_CO_TRY(describe(body)); break;
        case 'E': ZARN_CO_TRY(execute(body)); break;
        case 'C': ZARN_CO_TRY(close_object(body)); break;
        case 'd': case 'c': case 'f': break;  // COPY data of a refused COPY
        default:
          error("08P01", format("unsupported message type '{}'", std::string(1, type)));
          skipping = true;
      }
    }
  }
};

Connection::Connection(asio::ip::tcp::socket socket, const ConnectionSettings& settings, int32_t process_id,
                       bool over_capacity)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), settings_(settings), process_id_(process_id),
      over_capacity_(over_capacity), session_(settings.data_dir) {
  asio::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  protocol_ = ec ? asio::ip::tcp::v4() : local.protocol();
  std::string key = random_bytes(4);
  secret_ = int32_t(get_be32(key.data()));
}

asio::awaitable<void> Connection::run() {
  Impl impl(*this);
  auto deadline = std::make_shared<StartupDeadline>(fd_);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(settings_.auth_timeout);
  timer.async_wait([deadline](const asio::error_code& ec) {
    if (!ec) deadline->expire();
  });
  Result<bool> started = co_await impl.startup();
  deadline->disarm();
  timer.cancel();
  if (started.ok() && *started) {
    Status s = co_await impl.loop();
    if (!s.ok() && s.error().kind == ErrorKind::InvalidData) {
      impl.error("08P01", s.error().message);
      (void)impl.flush();
    }
  }
  // Nothing of an unfinished transaction outlives its connection.
  session_.abandon_transaction();
  // Held out of the reactor, the descriptor is closed here; parked, by the
  // socket.
  if (socket_.is_open()) {
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

void Connection::close() {
  // Only the reading side: a statement still running sends its answer.
  ::shutdown(fd_, SHUT_RD);
}

}  // namespace zarn::server::pg
