// The per-call settings that reach code deep inside the executor without
// being passed through every call: the database root, the directory of
// temporary tables, the durability level, the session (its variables set by
// SET), the statement's cancel token and memory tracker, and the route
// trace. An `ExecutionContext` binds them on the calling thread for one call
// as a statement context (statement_context.h); the guard binds the previous
// one again, so nested and consecutive calls on one thread never leak
// settings.
//
// Session variables belong to the session (a storage object, a server
// connection), not to the thread: a thread runs statements for whichever
// session installed itself, and one caller's SET never reaches another
// caller's queries. A thread with no session installed keeps a session of
// its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/tasks/cancel.h"
#include "common/tasks/query_memory.h"
#include "data/value.h"

namespace zarn::query {

// The variables SET gives a session (query/session/session.h), by
// lower-cased name; one session may be used by several threads at once.
class SessionVariables {
 public:
  void set_variable(std::string_view name, data::Value value);
  void reset_variable(std::string_view name);
  std::optional<data::Value> variable(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, data::Value, std::less<>> variables_;
};

inline constexpr uint8_t kDurabilityUnchanged = 255;

// Which paths named in SQL (COPY, file sources, table functions) a session
// may open: any its process can (a Python program's own session), or only
// paths that resolve inside the data directory (the root directory), for
// sessions of the network servers.
enum class FileAccess : uint8_t { Unrestricted, Confined };

struct ExecutionContext {
  std::filesystem::path base_dir;
  std::filesystem::path default_table_path;
  std::optional<std::filesystem::path> root_dir;   // absent: as the caller had it
  std::optional<std::filesystem::path> temp_dir;   // absent: as the caller had it
  uint8_t durability = kDurabilityUnchanged;
  std::shared_ptr<SessionVariables> session;       // null: as the caller had it
  std::optional<FileAccess> file_access;           // absent: as the caller had it
  // Set by whoever may stop the call (a scheduler handle, an interrupted
  // Python call); checked at the batch boundaries of long loops.
  std::shared_ptr<CancelToken> cancel;             // null: as the caller had it
  // A budget shared beyond one statement (a connection's); without one the
  // entry opens a budget per outermost statement.
  std::shared_ptr<QueryMemoryTracker> memory;      // null: as the caller had it
};

// Restores what `enter_execution_context` replaced when it goes out of scope.
class ExecutionContextGuard {
 public:
  ExecutionContextGuard(ExecutionContextGuard&&) noexcept;
  ExecutionContextGuard(const ExecutionContextGuard&) = delete;
  ExecutionContextGuard& operator=(const ExecutionContextGuard&) = delete;
  ExecutionContextGuard& operator=(ExecutionContextGuard&&) = delete;
  ~ExecutionContextGuard();

 private:
  friend ExecutionContextGuard enter_execution_context(const ExecutionContext& ctx);
  ExecutionContextGuard() = default;

  // Set when the call changed a setting: the statement context it binds.
  std::optional<StatementOverride> scope_;
};

[[nodiscard]] ExecutionContextGuard enter_execution_context(const ExecutionContext& ctx);

std::optional<std::filesystem::path> current_root_dir();
std::optional<std::filesystem::path> current_temp_dir();
void set_current_root_dir(std::optional<std::filesystem::path> dir);
void set_current_temp_dir(std::optional<std::filesystem::path> dir);
// 255 when none is set.
uint8_t current_durability();
// Unrestricted unless a context confined it.
FileAccess current_file_access();

// The session variables of the calling thread (the installed ones, or the
// thread's own).
SessionVariables& current_session();
std::optional<data::Value> get_session_variable(std::string_view name);

// Route trace, read by EXPLAIN ANALYZE: armed, the first route recorded
// during a statement stands; details told before it follow its name.
void arm_route_trace();
void record_route(std::string_view name);
void append_route_detail(std::string_view text);
// A route that hands a rewritten statement to another route: "<name> then "
// goes before what that route recorded.
void prefix_route(std::string_view name);
void record_index_fallback_note();
struct RouteTrace {
  std::optional<std::string> route;
  std::optional<std::string_view> note;
};
RouteTrace take_route_trace();

}  // namespace zarn::query
