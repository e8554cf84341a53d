/*
 * Turns SQL texts, and a few calls that bypass SQL text, into executor runs against one root
 * directory. `execute` sends a text down one of several paths: transaction control, the open
 * transaction, the text roads, a batch, or a plain run followed by cache notices. The paths share
 * the name-to-path map with the selected table, the one transaction slot `txn_` and the list of
 * running cancel tokens, which `mutex_` guards. That lock is held only for short copies and
 * updates, never across a statement or a hook, so a decision taken before a lock is checked again
 * under it where another caller may have stepped in. `transaction_of` comes before a caller's
 * statements touch anything, because it refuses the callers that do not own the open transaction.
 */
#include "query/session/session.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/query_signature.h"
#include "query/executor/core/tree_walk.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/dml/write_statements.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/txn/session_batch.h"
#include "query/executor/txn/txn_statements.h"
#include "query/session/fast_roads.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/where_clause.h"
#include "storage/api/counter_checks.h"
#include "storage/api/database.h"
#include "storage/api/names.h"
#include "txn/manager.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Sig = QuerySignature;

// Passed on to `run_transaction_statement` as a plain int. kOther never gets there, since
// `execute` lets such a text go on as an ordinary statement.
enum TxnText { kBegin, kCommit, kRollback, kSavepoint, kOther };

// The transaction statements the session answers itself; any other text of
// the transaction family (a BEGIN block, say) runs as a statement.
TxnText classify(std::string_view sql) {
  // The upper-case copy serves the comparisons only; the executor receives the text as written, so
  // quoted names and savepoint names keep their case.
  std::string u;
  for (char c : sql) u.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  std::string_view s = u;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with("BEGIN")) return kBegin;
  // COMMIT and ROLLBACK must match as whole texts, since a mere prefix test would take "ROLLBACK
  // TO a" for the end of the transaction. "commit;" gives kCommit, while "COMMIT WORK" gives
  // kOther.
  if (s == "COMMIT" || s == "COMMIT;") return kCommit;
  if (s == "ROLLBACK" || s == "ROLLBACK;") return kRollback;
  if (s.starts_with("SAVEPOINT ") || s.starts_with("ROLLBACK TO") || s.starts_with("RELEASE")) return kSavepoint;
  return kOther;
}

// Reads and row writes run inside the open transaction; DDL, session
// settings, EXPLAIN, WITH and file queries run outside it.
bool runs_in_transaction(const Sig& signature) {
  // Written as a list of exclusions: a kind of signature not named here, a table function read for
  // instance, runs inside the transaction.
  return !(signature.is<Sig::Ddl>() || signature.is<Sig::Transaction>() || signature.is<Sig::MultiStatement>() ||
           signature.is<Sig::Session>() || signature.is<Sig::Explain>() || signature.is<Sig::With>() ||
           signature.is<Sig::DirectFileQuery>());
}

// Statements after which a front end's handles of open tables may point at
// files that were replaced or emptied.
bool replaces_open_tables(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  // Sixteen bytes are just enough for the longest prefix tested, "INSERT OVERWRITE" (6 + 1 + 9); a
  // longer keyword added below needs a larger cut. It spares upper-casing a long INSERT in full.
  size_t n = std::min<size_t>(sql.size(), 16);
  // A next byte of the form 10xxxxxx means the cut would split a UTF-8 character; the whole text
  // is taken then, so that `ascii_upper` gets no half character.
  if (n < sql.size() && (static_cast<unsigned char>(sql[n]) & 0xC0) == 0x80) n = sql.size();
  const std::string prefix = ascii_upper(sql.substr(0, n));
  auto starts = [&](std::string_view w) { return std::string_view(prefix).starts_with(w); };
  if (starts("TRUNCATE") || starts("INSERT OVERWRITE") || starts("DROP TABLE") || starts("ALTER TABLE")) return true;
  // A block may truncate at any depth, so its whole text is searched. The word inside a string
  // literal counts too, which costs no more than reopening tables.
  return starts("BEGIN") && ascii_upper(sql).find("TRUNCATE") != std::string::npos;
}

// One SELECT, or one INSERT, UPDATE or DELETE of rows: a statement that
// neither makes, drops nor replaces a table, so no lock file of this
// process's tables is replaced while it runs, and its tables' lock files
// need checking once (counter_check_scope.h).
bool keeps_lock_files(std::string_view sql, const Sig& signature) {
  // False is the cautious answer: the statement then runs without a `CounterCheckScope`. A new
  // kind of statement that can replace a table's files has to be excluded here.
  if (signature.is<Sig::Ddl>() || signature.is<Sig::Transaction>() || signature.is<Sig::MultiStatement>() ||
      signature.is<Sig::Session>() || signature.is<Sig::Explain>() || signature.is<Sig::With>() ||
      signature.is<Sig::DirectFileQuery>() || signature.is<Sig::TableFunctionRead>() || replaces_open_tables(sql))
    return false;
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  // Seven bytes hold the six-letter verb and the space after it. A verb followed by a newline or a
  // tab does not match, and the statement runs without the scope.
  const std::string word = ascii_upper(sql.substr(0, std::min<size_t>(sql.size(), 7)));
  if (signature.is<Sig::Write>())
    return word.starts_with("UPDATE ") || word.starts_with("DELETE ") || word.starts_with("INSERT ");
  return word.starts_with("SELECT ");
}

// Id 0 marks a slot reserved by a BEGIN that has not yet received its transaction id, so there is
// no number to report.
Error other_caller_error(uint64_t txn_id) {
  if (txn_id == 0)
    return Error::make(ErrorKind::WouldBlock,
                       "A transaction is being opened on this storage object in another thread; only that thread "
                       "can use the object until it commits or rolls back");
  return Error::make(ErrorKind::WouldBlock,
                     "Transaction {} is open on this storage object in another thread; only that thread can use "
                     "the object until it commits or rolls back",
                     txn_id);
}

// The table a single CREATE TABLE [AS] or DROP TABLE text made or removed.
std::optional<DefinedTable> defined_table_of(const ExecutionContext& ctx, std::string_view sql,
                                             const Sig& signature) {
  // Parses the text again, but only for DDL whose target is not `Other`. None also stands for a
  // text that does not parse, so callers treat it as "no table made or dropped".
  const auto* ddl = signature.as<Sig::Ddl>();
  if (!ddl || ddl->target.kind == Sig::DdlTarget::Kind::Other) return std::nullopt;
  Result<sql::SqlStatement> stmt = sql::parse_statement(sql);
  if (!stmt.ok()) return std::nullopt;
  auto guard = enter_execution_context(ctx);
  return defined_table(*stmt, ctx.base_dir, ctx.default_table_path);
}

}  // namespace

// A statement's token, known to `cancel` while the statement runs.
class Session::Running {
 public:
  // The caller's own token replaces the fresh one, so the caller can cancel through it directly.
  // The constructor and the destructor both take `mutex_`, so neither may run while the session's
  // lock is held.
  Running(Session& session, const CallOptions& call) : session_(session), token_(std::make_shared<CancelToken>()) {
    if (call.cancel) token_ = call.cancel;
    std::lock_guard lock(session_.mutex_);
    session_.running_.push_back(token_);
  }
  // Removes one entry only. Two statements sharing a caller's token put it in the list twice, and
  // the one still running stays known to `cancel`.
  ~Running() {
    std::lock_guard lock(session_.mutex_);
    auto& r = session_.running_;
    if (auto it = std::find(r.begin(), r.end(), token_); it != r.end()) r.erase(it);
  }
  const std::shared_ptr<CancelToken>& token() const { return token_; }

 private:
  Session& session_;
  std::shared_ptr<CancelToken> token_;
};

namespace {

// Invalid input unless `dir`, its links resolved, lies below the root.
Status refuse_outside_root(const fs::path& root, const fs::path& dir, std::string_view name) {
  std::error_code ec;
  // The root is resolved as well, since it may itself be reached through a link; comparing a
  // resolved path with an unresolved root would refuse valid names.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return Error::make(ErrorKind::Io, "Cannot resolve the data directory: {}", ec.message());
  // A link whose target does not exist yet is followed too: creating the
  // directory would create its target.
  fs::path target = dir;
  // Forty hops bound a chain of links that leads back to itself.
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    // A relative link target counts from the directory holding the link, not from the process's
    // working directory.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  const fs::path real = fs::weakly_canonical(target, ec);
  if (ec) return Error::make(ErrorKind::Io, "Cannot resolve database '{}': {}", name, ec.message());
  // Compared by path components, not by text. With root /data, /data/shop gives "shop" and passes;
  // /data2 gives "../data2" and the root itself gives ".", and both are refused.
  const fs::path rel = real.lexically_relative(real_root);
  const bool below = !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
  if (!below) return invalid_input("Invalid database name '{}': its directory lies outside the data directory", name);
  return ok_status();
}

}  // namespace

// Members are initialized in the order the class declares them, and `door_`, `temp_dir_` and
// `database_dir_` read `root_` or `options_`, so those two must be declared ahead of them. The
// parameters have been moved from by then, which is why the members are read instead.
Session::Session(fs::path root, SessionOptions options)
    : root_(std::move(root)),
      temp_dir_(root_ / ".zarn_tmp"),
      options_(std::move(options)),
      database_dir_(root_),
      door_(std::make_unique<storage::Database>(root_, static_cast<storage::Durability>(options_.durability),
                                                options_.in_memory)) {}

// Defined here, where `storage::Database` is a complete type, as deleting it through `door_`
// requires.
Session::~Session() = default;

// The directory and the selected path are copied under one lock, so a `use_database` in another
// thread cannot pair the old directory with a new table. The statement keeps this snapshot even if
// the selection changes while it runs. Takes `mutex_`, so it must not be called with the lock
// held.
ExecutionContext Session::context(std::shared_ptr<CancelToken> cancel) const {
  ExecutionContext ctx;
  {
    std::lock_guard lock(mutex_);
    ctx.base_dir = database_dir_;
    ctx.default_table_path = selected_path_locked();
  }
  ctx.root_dir = root_;
  ctx.temp_dir = temp_dir_;
  ctx.durability = options_.durability;
  ctx.session = variables_;
  ctx.file_access = options_.file_access;
  ctx.cancel = std::move(cancel);
  ctx.memory = options_.memory;
  return ctx;
}

// One lock for the four values, so that they describe the same moment.
LookupScope Session::lookup_scope() const {
  std::lock_guard lock(mutex_);
  return LookupScope{root_, database_dir_, selected_, selected_path_locked()};
}

std::optional<TextAnswer> Session::text_road(std::string_view sql, const QuerySignature& signature,
                                             TextCaller caller) const {
  // An answer that is not ok, whatever its reason, becomes none; the caller then runs the text
  // through the executor, which reports any real error itself.
  TextRead read(sql, signature, caller, *this);
  FastPath<TextAnswer> answer = walk_text_roads(read);
  if (!answer.ok()) return std::nullopt;
  return std::move(answer).value();
}

Result<ExecutionResult> Session::read_table(const std::string& name, const fs::path& path,
                                            std::optional<std::string_view> where, std::optional<uint64_t> limit,
                                            const CallOptions& call) {
  // Builds SELECT * FROM name [WHERE ...] [LIMIT n] as a tree, so only the condition is parsed and
  // the name needs no quoting. A condition that does not parse returns before a token is
  // registered.
  sql::SelectStatement stmt;
  if (where) {
    ZARN_ASSIGN_OR_RETURN(auto condition, sql::parse_where_clause(*where));
    stmt.where_clause = std::move(condition);
  }
  stmt.columns.emplace_back(sql::SelectColumn::All{});
  stmt.from = sql::FromItem(sql::FromItem::Table{name, std::nullopt});
  stmt.limit = limit;
  Running running(*this, call);
  ExecutionContext ctx = context(running.token());
  // The given path overrides the session's selection for this read, and the table's own directory
  // becomes the base directory, even when the table lies outside the current database.
  ctx.base_dir = path.parent_path();
  ctx.default_table_path = path;
  auto guard = enter_execution_context(ctx);
  return execute_select(std::move(stmt), path, ctx.base_dir, path);
}

// ---- selection ----------------------------------------------------------------

fs::path Session::selected_path_locked() const {
  // Needs `mutex_` held by the caller. Without a selection the answer is the database directory
  // itself, not a file. A mapped path wins over the derived one: "users", unmapped in /data/shop,
  // gives /data/shop/users.zarn.
  if (selected_.empty()) return database_dir_;
  if (auto it = tables_.find(selected_); it != tables_.end()) return it->second;
  return database_dir_ / (selected_ + ".zarn");
}

std::string Session::selected_table() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

fs::path Session::selected_table_path() const {
  std::lock_guard lock(mutex_);
  return selected_path_locked();
}

std::optional<fs::path> Session::table_path(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (auto it = tables_.find(std::string(name)); it != tables_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, fs::path>> Session::mapped_tables() const {
  std::lock_guard lock(mutex_);
  return {tables_.begin(), tables_.end()};
}

void Session::map_table(std::string name, fs::path path) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier path of the same name and leaves the selection alone.
  tables_[std::move(name)] = std::move(path);
}

void Session::select_table(std::string name, fs::path path) {
  std::lock_guard lock(mutex_);
  // The map copies the name before the next line moves it away; swapping the two lines would map
  // an empty name.
  tables_[name] = std::move(path);
  selected_ = std::move(name);
}

bool Session::select_mapped_table(std::string_view name) {
  std::lock_guard lock(mutex_);
  // An unknown name changes nothing, so the earlier selection stays.
  if (!tables_.count(std::string(name))) return false;
  selected_ = std::string(name);
  return true;
}

// Leaves `selected_` as it is: a forgotten table that is still selected resolves to its default
// file in the database directory until `unselect_table` is called. Answers the path it was mapped
// to, or none.
std::optional<fs::path> Session::forget_table(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> path;
  if (auto it = tables_.find(std::string(name)); it != tables_.end()) {
    path = it->second;
    tables_.erase(it);
  }
  return path;
}

void Session::unselect_table(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Compares first, so that dropping one table does not clear the selection of another.
  if (selected_ == name) selected_.clear();
}

// "default", in any case, is the root itself and skips the name check and the directory work. The
// session's state changes only in the last block, so a refused name or a failed directory leaves
// the current database in use.
Status Session::use_database(std::string_view name) {
  fs::path dir = root_;
  const bool is_default = iequals_ascii(name, "default");
  if (!is_default) {
    ZARN_TRY(storage::check_path_name(name, "database"));
    dir = root_ / std::string(name);
    if (!options_.in_memory) {
      // A link in the root must not lead a database out of it: judged
      // before anything is created, and again once the directory is there.
      ZARN_TRY(refuse_outside_root(root_, dir, name));
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return Error::make(ErrorKind::Io, "Cannot create database '{}': {}", name, ec.message());
      ZARN_TRY(refuse_outside_root(root_, dir, name));
    }
  }
  {
    std::lock_guard lock(mutex_);
    // An in-memory database gets no directory, so its name is kept in this set.
    if (!is_default && options_.in_memory) memory_databases_.insert(std::string(name));
    database_ = std::string(name);
    database_dir_ = dir;
    // The mappings and the selection belong to the database being left; kept, a name would still
    // lead to that database's file.
    tables_.clear();
    selected_.clear();
  }
  return ok_status();
}

std::string Session::database() const {
  std::lock_guard lock(mutex_);
  return database_;
}

fs::path Session::database_dir() const {
  std::lock_guard lock(mutex_);
  return database_dir_;
}

std::vector<std::string> Session::memory_databases() const {
  std::lock_guard lock(mutex_);
  return {memory_databases_.begin(), memory_databases_.end()};
}

// ---- caches and cancellation ----------------------------------------------------

void Session::on_stale_caches(std::function<void(const StaleCaches&)> hook) {
  std::lock_guard lock(mutex_);
  stale_hook_ = std::move(hook);
}

void Session::notify(const StaleCaches& stale) {
  // The door forgets first, so a hook that reads the table again does not meet the door's old
  // object.
  if (stale.open_tables) door_->forget_open_tables();
  if (!stale.table.empty()) door_->forget(stale.table);
  std::function<void(const StaleCaches&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the hook may call back into the session, and
    // a slow hook holds up no other caller. For the same reason `notify` itself must be called
    // without the lock.
    hook = stale_hook_;
  }
  if (hook) hook(stale);
}

void Session::notify_selected() {
  std::string current = selected_table();
  if (!current.empty()) notify(StaleCaches{.table = std::move(current)});
}

void Session::cancel() {
  // Reaches the statements of all callers that are registered at this moment. One that starts
  // later gets a fresh token and is not affected, unless its caller passes in a token already
  // cancelled.
  std::lock_guard lock(mutex_);
  for (const auto& token : running_) token->cancel();
}

size_t Session::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// ---- transactions ---------------------------------------------------------------

// Another caller's transaction that the manager has ended (timed out while
// its caller was away) is freed first; one whose BEGIN still runs never is.
// The owner's own is kept: its statements meet the manager's error, and its
// COMMIT or ROLLBACK frees it.
std::optional<Session::OpenTxn> Session::live_transaction() {
  // Only copies the slot. The freeing described above happens in `transaction_of`, which needs the
  // manager's word on the id first.
  std::lock_guard lock(mutex_);
  return txn_;
}

std::optional<uint64_t> Session::open_transaction() const {
  std::lock_guard lock(mutex_);
  // None while a BEGIN still runs (id 0) and once the manager has ended the transaction, although
  // the slot may still be taken in both cases.
  if (!txn_ || txn_->id == 0 || !txn::transaction_is_active(txn_->id)) return std::nullopt;
  return txn_->id;
}

bool Session::has_transaction() const {
  std::lock_guard lock(mutex_);
  // Tells whether the slot is taken at all, including by a BEGIN still running, which is what
  // keeps `execute` off the text roads.
  return txn_.has_value();
}

// Answers none when the slot is free, the id when the caller owns it, and WouldBlock when another
// caller does.
Result<std::optional<uint64_t>> Session::transaction_of(uint64_t caller) {
  std::optional<OpenTxn> open = live_transaction();
  if (open && open->id != 0 && open->owner != caller && !txn::transaction_is_active(open->id)) {
    std::lock_guard lock(mutex_);
    // The manager was asked outside the lock, so the slot may have changed since. Only the same id
    // is cleared, and `open` is read again so that a transaction begun meanwhile is respected.
    if (txn_ && txn_->id == open->id) txn_.reset();
    open = txn_;
  }
  if (!open) return std::optional<uint64_t>();
  if (open->owner != caller) return other_caller_error(open->id);
  return std::optional<uint64_t>(open->id);
}

Status Session::refuse_outside_transaction(std::string_view what, uint64_t caller) {
  // Another caller's transaction leaves here as the WouldBlock error; the message below is for the
  // owner only.
  ZARN_ASSIGN_OR_RETURN(auto open, transaction_of(caller));
  if (!open) return ok_status();
  return invalid_input(
      "{}() cannot run while transaction {} is open on this storage object: it would bypass the transaction; write "
      "through execute() inside it, or COMMIT or ROLLBACK first",
      what, *open);
}

void Session::end_transaction(uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // The id is compared so that a transaction begun in the meantime is not cleared. The notice
    // follows after the lock is released, since `notify_selected` locks too.
    if (txn_ && txn_->id == id) txn_.reset();
  }
  notify_selected();
}

// The slot is the caller's before the transaction starts, so that no other
// caller's statement slips into it meanwhile.
Result<StatementResult> Session::begin(std::string_view sql, const CallOptions& call) {
  ZARN_ASSIGN_OR_RETURN(auto open, transaction_of(call.caller));
  if (open) return invalid_input("Transaction {} is already open", *open);
  {
    std::lock_guard lock(mutex_);
    // Looked at again under the lock: another caller may have taken the slot since
    // `transaction_of` answered.
    if (txn_) return other_caller_error(txn_->id);
    txn_ = OpenTxn{0, call.caller};
  }
  Running running(*this, call);
  Result<ExecutionResult> r = execute_in_context(context(running.token()), sql);
  // The new transaction's id arrives as the count of the BEGIN's rows-affected answer: a count of
  // 7 means transaction 7.
  auto* n = r.ok() ? r->as<ExecutionResult::RowsAffected>() : nullptr;
  // Declared after `running`, so it is released first; the destructor of `running` takes the same
  // mutex.
  std::lock_guard lock(mutex_);
  if (!n) {
    // Without an id the reservation must go, or the other callers would be blocked by a
    // transaction that does not exist.
    txn_.reset();
    if (!r.ok()) return std::move(r).error();
    return StatementResult{std::move(r).value(), Outcome::TransactionControl};
  }
  txn_ = OpenTxn{uint64_t(n->count), call.caller};
  return StatementResult{std::move(r).value(), Outcome::Begin};
}

// A failed COMMIT ends the transaction; a failed ROLLBACK keeps it unless
// the manager has ended it already.
Result<StatementResult> Session::run_transaction_statement(int kind, std::string_view sql, const CallOptions& call) {
  if (kind == kBegin) return begin(sql, call);
  ZARN_ASSIGN_OR_RETURN(auto open, transaction_of(call.caller));
  const StatementResult none{ExecutionResult::rows_affected(0), Outcome::TransactionControl};
  // COMMIT or ROLLBACK with nothing open succeeds with 0 rows, and still has the selected table's
  // caches dropped.
  if (!open) {
    if (kind != kSavepoint) notify_selected();
    return none;
  }
  Running running(*this, call);
  const ExecutionContext ctx = context(running.token());
  Result<ExecutionResult> r =
      kind == kCommit ? commit_in_context(ctx, *open) : execute_in_transaction(ctx, *open, sql);
  if (kind == kCommit) {
    // Comes before the error check, so a failed COMMIT frees the slot as well.
    end_transaction(*open);
    if (!r.ok()) return std::move(r).error();
    return StatementResult{std::move(r).value(), Outcome::Commit};
  }
  if (kind == kRollback && (r.ok() || !txn::transaction_is_active(*open))) end_transaction(*open);
  if (!r.ok()) return std::move(r).error();
  return none;
}

// One statement at a time, so that the transaction open after a failure is
// known; the first failure ends the batch and what came before it stays.
Result<StatementResult> Session::run_batch(std::string_view sql, const CallOptions& call) {
  // All statements are parsed and checked for depth before the first one runs, so a syntax error
  // in the last leaves nothing half done.
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> open, transaction_of(call.caller));
  ZARN_ASSIGN_OR_RETURN(auto statements, sql::parse_statements(sql));
  for (auto& s : statements) ZARN_TRY(check_executable_depth(s));
  if (statements.empty()) return invalid_input("No query to execute");
  const bool opens = std::any_of(statements.begin(), statements.end(),
                                 [](const sql::SqlStatement& s) { return s.is<sql::SqlStatement::BeginTransaction>(); });
  if (!open && opens) {
    // Reserves the slot as `begin` does, though only for a batch containing a BEGIN; others may
    // run beside another caller's transaction opened later.
    std::lock_guard lock(mutex_);
    if (txn_) return other_caller_error(txn_->id);
    txn_ = OpenTxn{0, call.caller};
  }
  Running running(*this, call);
  const ExecutionContext ctx = context(running.token());
  // Carries the open transaction from one statement to the next: each run is given the id and
  // answers the one open after it, so BEGIN sets it and COMMIT clears it.
  std::optional<uint64_t> active = open;
  std::optional<ExecutionResult> last;
  Status failed = ok_status();
  {
    auto guard = enter_execution_context(ctx);
    for (auto& stmt : statements) {
      std::vector<sql::SqlStatement> one;
      one.push_back(std::move(stmt));
      auto r = execute_session_statements(std::move(one), ctx.base_dir, ctx.default_table_path, active);
      if (!r.ok()) {
        failed = std::move(r).error();
        // A failure does not end the transaction by itself. If BEGIN opened 9 and the third
        // statement fails while 9 is active, the slot keeps 9 and the caller has to end it.
        if (active && !txn::transaction_is_active(*active)) active.reset();
        break;
      }
      active = r->second;
      last = std::move(r->first);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // With nothing open at the end, only this caller's reservation or finished transaction is
    // cleared; a slot another caller took during the batch stays.
    const bool ours = txn_ && txn_->owner == call.caller;
    if (active) txn_ = OpenTxn{*active, call.caller};
    else if (ours || !txn_) txn_.reset();
  }
  // The batch may have written the selected table or ended a transaction.
  notify_selected();
  if (!failed.ok()) return failed.error();
  // `last` is set here: the list was not empty and no statement failed.
  return StatementResult{std::move(*last), Outcome::Statement};
}

// ---- statements -----------------------------------------------------------------

Result<StatementResult> Session::execute(std::string_view sql, const CallOptions& call) {
  const Sig signature = call.signature ? *call.signature : compute_query_signature(sql);
  if (call.transaction_statements && signature.is<Sig::Transaction>())
    if (const TxnText kind = classify(sql); kind != kOther) return run_transaction_statement(kind, sql, call);
  // Refuses a caller while another one's transaction is open, before the text roads or the
  // executor see the text.
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> txn_id, transaction_of(call.caller));
  if (txn_id && runs_in_transaction(signature)) {
    Running running(*this, call);
    // No cache notice on this path; the selected table's caches are told when the transaction
    // ends.
    ZARN_ASSIGN_OR_RETURN(auto r, execute_in_transaction(context(running.token()), *txn_id, sql, call.parsed));
    return StatementResult{std::move(r), Outcome::InTransaction};
  }
  // Plain reads outside any transaction: the text roads answer as the
  // executor would, or decline.
  if (call.fast_roads != FastRoads::Off && !has_transaction()) {
    // Heads when only those roads are allowed; otherwise `stored_rows` decides whether the caller
    // can take rows as stored or wants batches.
    const TextCaller caller = call.fast_roads == FastRoads::Heads ? TextCaller::Heads
                              : call.stored_rows                  ? TextCaller::Execute
                                                                  : TextCaller::Batches;
    if (std::optional<TextAnswer> road = text_road(sql, signature, caller)) {
      if (road->rows) return StatementResult{ExecutionResult{}, Outcome::Statement, std::move(road->rows)};
      return StatementResult{ExecutionResult::of_batch(std::move(road->batch)), Outcome::Statement};
    }
  }
  // Sent before the statement runs, and before a batch is split off, so that the open tables are
  // let go before their files are replaced.
  if (replaces_open_tables(sql)) notify(StaleCaches{.open_tables = true, .table = {}});
  if (signature.is<Sig::MultiStatement>()) return run_batch(sql, call);
  std::optional<DefinedTable> defined;
  // Read before the run, since CREATE TABLE moves the selection. With "a" selected, CREATE TABLE b
  // gives a notice for b, selects b, then gives one for a.
  const std::string current = selected_table();
  {
    Running running(*this, call);
    const ExecutionContext ctx = context(running.token());
    // CREATE or DROP TABLE of a table the open transaction only read: the
    // change is this session's own, and its commit must not take it for
    // another writer's.
    std::optional<DefinedTable> own_change;
    if (txn_id && signature.is<Sig::Ddl>())
      if (std::optional<DefinedTable> d = defined_table_of(ctx, sql, signature)) {
        // Asked before the statement runs but noted only after it succeeded, so a failed CREATE or
        // DROP leaves no mark in the transaction.
        bool allowed = false;
        (void)txn::with_active_txn(*txn_id, [&](txn::TxnContext& t) {
          allowed = txn::own_change_allowed(t, d->path.string());
          return ok_status();
        });
        if (allowed) own_change = std::move(d);
      }
    std::optional<storage::CounterCheckScope> one_statement;
    if (keeps_lock_files(sql, signature)) one_statement.emplace();
    Result<ExecutionResult> executed = execute_with_signature(ctx, sql, signature, call.parsed);
    // Ends the scope right after the statement, on failure too, so that the steps below do not run
    // under it.
    one_statement.reset();
    ZARN_ASSIGN_OR_RETURN(auto r, std::move(executed));
    if (own_change)
      (void)txn::with_active_txn(*txn_id, [&](txn::TxnContext& t) {
        txn::note_own_change(t, own_change->path.string());
        return ok_status();
      });
    defined = defined_table_of(ctx, sql, signature);
    if (defined) {
      // As create_table and drop_table keep it: the new table becomes the
      // selected one; a dropped table is selected no longer.
      notify(StaleCaches{.table = defined->name});
      std::lock_guard lock(mutex_);
      if (defined->created) {
        tables_[defined->name] = defined->path;
        selected_ = defined->name;
      } else {
        // Worked out before the erase, because the selected path comes from the map: for a table
        // mapped outside the database directory it would fall back to the default file and no
        // longer match.
        const bool was_selected = !selected_.empty() && selected_path_locked() == defined->path;
        // The name may be mapped to a different file than the one dropped; that mapping stays.
        if (auto it = tables_.find(defined->name); it != tables_.end() && it->second == defined->path)
          tables_.erase(it);
        if (was_selected) selected_.clear();
      }
    }
    if ((signature.is<Sig::Ddl>() || signature.is<Sig::Write>()) && !current.empty())
      notify(StaleCaches{.table = current});
    return StatementResult{std::move(r), Outcome::Statement};
  }
}

Result<std::vector<Result<ExecutionResult>>> Session::execute_parallel(const std::vector<std::string>& sqls,
                                                                       const CallOptions& call) {
  ZARN_ASSIGN_OR_RETURN(auto open, transaction_of(call.caller));
  // Inside a transaction the texts would neither see its writes nor be
  // undone by its ROLLBACK.
  if (open)
    return invalid_input("execute_batch() cannot run while transaction {} is open on this storage object; run its "
                         "statements through execute(), or COMMIT or ROLLBACK first",
                         *open);
  // One token for the whole call, so a cancel reaches all the texts and `running` counts them as
  // one.
  Running running(*this, call);
  const ExecutionContext ctx = context(running.token());
  // Sized in advance so that each task writes only its own element: no lock is needed, the answers
  // keep the order of the texts, and a failing text leaves its error in its own place.
  std::vector<Result<ExecutionResult>> out(sqls.size(), Result<ExecutionResult>(ExecutionResult{}));
  parallel::for_each(sqls.size(), [&](size_t i) { out[i] = execute_in_context(ctx, sqls[i]); });
  return out;
}

}  // namespace zarn::query
