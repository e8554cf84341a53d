#include "query/executor/core/context.h"

#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace {

struct ThreadSlots {
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> temp;
  uint8_t durability = kDurabilityUnchanged;
  std::shared_ptr<SessionVariables> session;  // null: the thread's own
  FileAccess file_access = FileAccess::Unrestricted;
  std::shared_ptr<SessionVariables> own_session;
  std::optional<std::string> route;
  std::optional<std::string_view> note;
};

ThreadSlots& slots() {
  thread_local ThreadSlots s;
  return s;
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
  return it->second;
}

ExecutionContextGuard enter_execution_context(const ExecutionContext& ctx) {
  ThreadSlots& s = slots();
  ExecutionContextGuard g;
  if (ctx.root_dir) {
    g.root_ = s.root;
    s.root = ctx.root_dir;
  }
  if (ctx.temp_dir) {
    g.temp_ = s.temp;
    s.temp = ctx.temp_dir;
  }
  if (ctx.durability != kDurabilityUnchanged) {
    g.durability_ = s.durability;
    s.durability = ctx.durability;
  }
  if (ctx.session) {
    g.session_ = s.session;
    s.session = ctx.session;
  }
  if (ctx.file_access) {
    g.file_access_ = s.file_access;
    s.file_access = *ctx.file_access;
  }
  if (ctx.cancel) {
    g.cancel_held_ = ctx.cancel;
    g.cancel_ = exchange_cancel_token(ctx.cancel.get());
  }
  if (ctx.memory) g.memory_.emplace(install_memory_tracker(ctx.memory));
  return g;
}

ExecutionContextGuard::ExecutionContextGuard(ExecutionContextGuard&& o) noexcept
    : root_(std::move(o.root_)),
      temp_(std::move(o.temp_)),
      durability_(o.durability_),
      session_(std::move(o.session_)),
      file_access_(o.file_access_),
      cancel_(o.cancel_),
      cancel_held_(std::move(o.cancel_held_)),
      memory_(std::move(o.memory_)),
      active_(o.active_) {
  o.active_ = false;
}

ExecutionContextGuard::~ExecutionContextGuard() {
  if (!active_) return;
  memory_.reset();
  if (cancel_) exchange_cancel_token(*cancel_);
  ThreadSlots& s = slots();
  if (file_access_) s.file_access = *file_access_;
  if (session_) s.session = std::move(*session_);
  if (durability_) s.durability = *durability_;
  if (temp_) s.temp = std::move(*temp_);
  if (root_) s.root = std::move(*root_);
}

std::optional<std::filesystem::path> current_root_dir() { return slots().root; }
std::optional<std::filesystem::path> current_temp_dir() { return slots().temp; }
void set_current_root_dir(std::optional<std::filesystem::path> dir) { slots().root = std::move(dir); }
void set_current_temp_dir(std::optional<std::filesystem::path> dir) { slots().temp = std::move(dir); }
uint8_t current_durability() { return slots().durability; }
FileAccess current_file_access() { return slots().file_access; }

SessionVariables& current_session() {
  ThreadSlots& s = slots();
  if (s.session) return *s.session;
  if (!s.own_session) s.own_session = std::make_shared<SessionVariables>();
  return *s.own_session;
}

std::optional<data::Value> get_session_variable(std::string_view name) { return current_session().variable(name); }

void arm_route_trace() {
  slots().route = std::string();
  slots().note.reset();
}

void record_route(std::string_view name) {
  auto& r = slots().route;
  if (r && r->empty()) *r = name;
}

void prefix_route(std::string_view name) {
  auto& r = slots().route;
  if (r) r->insert(0, std::string(name) + " then ");
}

void append_route_detail(std::string_view text) {
  auto& r = slots().route;
  if (r && !r->empty()) r->append(text);
}

void record_index_fallback_note() {
  ThreadSlots& s = slots();
  if (s.route && !s.note) s.note = kIndexFallbackNote;
}

RouteTrace take_route_trace() {
  ThreadSlots& s = slots();
  RouteTrace t{std::move(s.route), s.note};
  s.route.reset();
  s.note.reset();
  return t;
}

}  // namespace zarn::query
