/*
 * Keeps the settings and the route trace that code on one thread can ask for without being handed
 * them. Settings are read through mutable_current(), which picks the bound statement's context or
 * else the thread's own; enter_execution_context binds a changed copy for as long as its guard
 * lives. The trace stays in the thread's own context, so routes recorded under nested contexts
 * join the same trace. It is armed, filled and then taken, and recording does nothing while it is
 * not armed.
 */
#include "query/executor/core/context.h"

#include "query/executor/core/statement_context.h"

#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace {

// The thread's own context, in use while no statement is bound: besides the
// settings, the route trace of calls made on this thread and the session
// variables of a thread no session installed itself on.
class ThreadContext final : public StatementContext {
 public:
  std::shared_ptr<SessionVariables> own_session;
  // Absent while no trace is armed, empty once armed, and non-empty after a route is recorded.
  std::optional<std::string> route;
  // Details told before any route was recorded (a subquery answered while
  // the outer statement's rows are formed): they join the route that
  // answers the statement when it records.
  std::string waiting_details;
  std::optional<std::string_view> note;
};

ThreadContext& thread_context() {
  auto& own = thread_default_statement();
  if (!own) own = std::make_unique<ThreadContext>();
  return static_cast<ThreadContext&>(*own);
}

StatementContext& mutable_current() {
  if (auto* bound = dynamic_cast<StatementContext*>(current_statement())) return *bound;
  return thread_context();
}

constexpr std::string_view kIndexFallbackNote =
    "plan chose index access; index route unavailable at execution; fell back to scan";

}  // namespace

void SessionVariables::set_variable(std::string_view name, data::Value value) {
  std::string key = sql::unicode_lower(name);
  std::lock_guard lock(mutex_);
  variables_.insert_or_assign(std::move(key), std::move(value));
}

void SessionVariables::reset_variable(std::string_view name) {
  std::string key = sql::unicode_lower(name);
  std::lock_guard lock(mutex_);
  variables_.erase(key);
}

std::optional<data::Value> SessionVariables::variable(std::string_view name) const {
  std::string key = sql::unicode_lower(name);
  std::lock_guard lock(mutex_);
  auto it = variables_.find(key);
  if (it == variables_.end()) return std::nullopt;
  // Copied while the lock is held, so another thread's SET cannot change it under the caller.
  return it->second;
}

const StatementContext& current_statement_context() { return mutable_current(); }

std::unique_ptr<StatementContext> derive_statement_context() {
  // Copies only the StatementContext part, so the thread's trace and own session stay behind.
  auto next = std::make_unique<StatementContext>(mutable_current());
  if (const StatementState* bound = current_statement()) {
    // Taken from the bound state itself, which may not be a StatementContext and so may not be
    // what was copied above.
    next->cancel = bound->cancel;
    next->memory = bound->memory;
  }
  return next;
}

ExecutionContextGuard enter_execution_context(const ExecutionContext& ctx) {
  ExecutionContextGuard g;
  if (!ctx.root_dir && !ctx.temp_dir && ctx.durability == kDurabilityUnchanged && !ctx.session &&
      !ctx.file_access && !ctx.cancel && !ctx.memory)
    return g;
  auto next = derive_statement_context();
  if (ctx.root_dir) next->root = ctx.root_dir;
  if (ctx.temp_dir) next->temp = ctx.temp_dir;
  if (ctx.durability != kDurabilityUnchanged) next->durability = ctx.durability;
  if (ctx.session) next->session = ctx.session;
  if (ctx.file_access) next->file_access = *ctx.file_access;
  if (ctx.cancel) {
    // The shared pointer is kept beside the raw one so that the token lives as long as the
    // context.
    next->cancel_held = ctx.cancel;
    next->cancel = ctx.cancel.get();
  }
  if (ctx.memory) next->memory = ctx.memory;
  g.scope_.emplace(std::move(next));
  return g;
}

ExecutionContextGuard::ExecutionContextGuard(ExecutionContextGuard&& o) noexcept : scope_(std::move(o.scope_)) {
  // A moved-from optional still holds an object; emptying it leaves one guard in charge of the
  // binding.
  o.scope_.reset();
}

ExecutionContextGuard::~ExecutionContextGuard() = default;

std::optional<std::filesystem::path> current_root_dir() { return mutable_current().root; }
std::optional<std::filesystem::path> current_temp_dir() { return mutable_current().temp; }
// Written into whichever context is current, so a directory set under a bound context goes away
// with it.
void set_current_root_dir(std::optional<std::filesystem::path> dir) { mutable_current().root = std::move(dir); }
void set_current_temp_dir(std::optional<std::filesystem::path> dir) { mutable_current().temp = std::move(dir); }
uint8_t current_durability() { return mutable_current().durability; }
FileAccess current_file_access() { return mutable_current().file_access; }

SessionVariables& current_session() {
  if (const auto& session = mutable_current().session) return *session;
  ThreadContext& t = thread_context();
  if (!t.own_session) t.own_session = std::make_shared<SessionVariables>();
  return *t.own_session;
}

std::optional<data::Value> get_session_variable(std::string_view name) { return current_session().variable(name); }

void arm_route_trace() {
  thread_context().route = std::string();
  thread_context().waiting_details.clear();
  thread_context().note.reset();
}

void record_route(std::string_view name) {
  ThreadContext& s = thread_context();
  // The first name stands. An early detail " (2 parts)" followed by the route "scan" gives "scan
  // (2 parts)".
  if (!s.route || !s.route->empty()) return;
  *s.route = name;
  s.route->append(s.waiting_details);
  s.waiting_details.clear();
}

void prefix_route(std::string_view name) {
  auto& r = thread_context().route;
  // Belongs after the inner route has recorded: "scan" becomes "rewrite then scan". On an armed
  // but empty trace the text would itself count as the recorded route.
  if (r) r->insert(0, std::string(name) + " then ");
}

void append_route_detail(std::string_view text) {
  ThreadContext& s = thread_context();
  if (!s.route) return;
  (s.route->empty() ? s.waiting_details : *s.route).append(text);
}

void record_index_fallback_note() {
  ThreadContext& s = thread_context();
  if (s.route && !s.note) s.note = kIndexFallbackNote;
}

RouteTrace take_route_trace() {
  ThreadContext& s = thread_context();
  RouteTrace t{std::move(s.route), s.note};
  // Moving from the optional leaves it engaged, so this reset is what disarms the trace.
  s.route.reset();
  s.waiting_details.clear();
  s.note.reset();
  return t;
}

}  // namespace zarn::query
