// One client's conversation with a data directory: the selected database
// and table, the variables SET gave it, the transaction BEGIN opened in it,
// which host files its SQL may touch, and the statements it is running now.
// Every front end (the Python storage object, a server connection) owns one
// and runs each SQL text through `execute`; two sessions on one directory
// share the tables but nothing of each other's state.
//
// A server connection:
//   query::Session session(data_dir, {.file_access = query::FileAccess::Confined});
//   auto r = session.execute(sql);      // Result<StatementResult>
//   session.cancel();                   // from any thread: stops what runs now
//   session.open_transaction();         // the transaction BEGIN left open
//
// Thread safety: any member may be called from several threads at once. No
// lock of the session is held while a statement runs, so `cancel` and the
// accessors answer at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tasks/cancel.h"
#include "common/tasks/query_memory.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/query_signature.h"
#include "query/session/fast_roads.h"
#include "query/session/id_lookups.h"
#include "query/session/row_methods.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class Database;
}  // namespace zarn::storage

namespace zarn::query {

struct SessionOptions {
  // Confined for network sessions: COPY and file reads stay inside the data
  // directory.
  FileAccess file_access = FileAccess::Unrestricted;
  // The durability level of the session's writes (storage::Durability as a
  // number; 0 is Fast).
  uint8_t durability = 0;
  // The root names in-memory databases (USE creates no directory).
  bool in_memory = false;
  // A budget shared by every statement of the session; none: each
  // outermost statement opens its own.
  std::shared_ptr<QueryMemoryTracker> memory;
};

// What a statement was to the session, for the front end's answer.
enum class Outcome : uint8_t {
  Statement,           // ran outside any transaction
  InTransaction,       // ran in the open transaction (writes are buffered)
  Begin,               // opened a transaction; the result counts its id
  Commit,              // committed the open transaction; the result counts the rows applied
  TransactionControl,  // ROLLBACK or a savepoint statement, or COMMIT/ROLLBACK with none open
};

struct StatementResult {
  ExecutionResult result;
  Outcome outcome = Outcome::Statement;
  // In place of `result`: the rows of an `_id` or key lookup as the table
  // file holds them (CallOptions::stored_rows).
  std::optional<StoredIdRows> stored = std::nullopt;
};

// Which text roads (fast_roads.h) may answer a plain read before the
// executor: none, SELECT * ... LIMIT only (whose batch carries the executor's
// own types and nullability, for callers that hand batches on as they are),
// or all that answer a batch (for callers that read values only).
enum class FastRoads : uint8_t { Off, Heads, All };

// Who runs a statement and what may stop it.
struct CallOptions {
  // A transaction belongs to the caller that began it: while it is open,
  // other callers' statements are refused (would block) instead of joining
  // it. One connection is one caller; a Python object passes the thread.
  uint64_t caller = 0;
  // Also stopped by whoever holds this token (Ctrl-C); none: the session's
  // own token only.
  std::shared_ptr<CancelToken> cancel;
  // False: a lone BEGIN, COMMIT, ROLLBACK or savepoint text is not the
  // session's to answer and reaches the statement dispatcher like any other
  // (which refuses COMMIT and ROLLBACK without a transaction at hand).
  bool transaction_statements = true;
  FastRoads fast_roads = FastRoads::Off;
  // With every road on, the lookups' stored rows too (StatementResult::stored).
  bool stored_rows = false;
  // The text's signature (compute_query_signature) when the caller has it
  // already; none: the session computes it.
  const QuerySignature* signature = nullptr;
  // The one statement the text parses to, when the caller has it already (a
  // prepared statement bound to its values): the engine takes it (moves
  // from it) wherever it would parse the text. Ignored for a text of
  // several statements.
  sql::SqlStatement* parsed = nullptr;
};

// What a statement made stale of what the session's storage door and a front
// end keep: every open table's object, or everything about one table.
struct StaleCaches {
  bool open_tables = false;
  std::string table;  // empty: no single table
};

class Session {
 public:
  Session(std::filesystem::path root, SessionOptions options = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one SQL text (several statements separated by ';' run in order as
  // one batch): BEGIN, COMMIT, ROLLBACK and SAVEPOINT act on the session's
  // transaction, reads and row writes run inside it while it is open,
  // CREATE TABLE selects the new table and DROP TABLE unselects it. Errors
  // are the engine's; another caller's open transaction: would block.
  Result<StatementResult> execute(std::string_view sql, const CallOptions& call = {});
  // Runs the texts side by side outside any transaction, each on its own;
  // one result per text. Refused while a transaction is open.
  Result<std::vector<Result<ExecutionResult>>> execute_parallel(const std::vector<std::string>& sqls,
                                                                const CallOptions& call = {});
  // SELECT * of the table (`name` as its FROM names it, stored at `path`),
  // under the condition when one is given (parsed as exactly one expression
  // and put into the statement's tree, never spliced into SQL text) and up to
  // `limit` rows. Parse errors are the parser's.
  Result<ExecutionResult> read_table(const std::string& name, const std::filesystem::path& path,
                                     std::optional<std::string_view> where, std::optional<uint64_t> limit,
                                     const CallOptions& call = {});
  // Trips the cancel token of every statement running now ("query
  // cancelled"); later statements run normally.
  void cancel();
  // How many statements of the session run now (a server's shutdown waits
  // for none).
  size_t running() const;

  // The transaction BEGIN left open, none when there is none (or it ended
  // in the transaction manager, timed out).
  std::optional<uint64_t> open_transaction() const;
  // Whether a transaction is open or being opened, whoever's.
  bool has_transaction() const;
  // The caller's open transaction; would block when another caller's is.
  Result<std::optional<uint64_t>> transaction_of(uint64_t caller);
  // Invalid input naming `what` when a transaction is open (whoever's):
  // writes around the engine's transactions must not bypass it.
  Status refuse_outside_transaction(std::string_view what, uint64_t caller);

  // USE: "default" is the root, another name a directory under it (checked
  // as a path name, created). A name whose directory, links resolved, lies
  // outside the root is invalid input, and nothing is created. The table
  // selection is cleared.
  Status use_database(std::string_view name);
  std::string database() const;  // "" until a USE
  std::filesystem::path database_dir() const;
  std::vector<std::string> memory_databases() const;  // in-memory roots only

  // The selected table: its name ("" for none) and path (the database
  // directory when none; a name never mapped lies in the database
  // directory as "<name>.zarn").
  std::string selected_table() const;
  std::filesystem::path selected_table_path() const;
  std::optional<std::filesystem::path> table_path(std::string_view name) const;
  std::vector<std::pair<std::string, std::filesystem::path>> mapped_tables() const;
  void map_table(std::string name, std::filesystem::path path);
  void select_table(std::string name, std::filesystem::path path);
  // Makes a mapped name the selected one; false when the name is not mapped.
  bool select_mapped_table(std::string_view name);
  // Forgets the name's path (the selection stays); answers it.
  std::optional<std::filesystem::path> forget_table(std::string_view name);
  // Selects no table when the name is the selected one.
  void unselect_table(std::string_view name);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  const SessionOptions& options() const { return options_; }
  const std::shared_ptr<SessionVariables>& variables() const { return variables_; }
  // The answer of the text roads (fast_roads.h) the caller takes, walked
  // once in the session's selection; none when no road answers. Reads inside
  // a transaction are the caller's to keep off them.
  std::optional<TextAnswer> text_road(std::string_view sql, const QuerySignature& signature,
                                      TextCaller caller) const;
  // Where a lookup's table reference points from the session's selection.
  LookupScope lookup_scope() const;

  // The context a statement of this session runs in (for the front end's
  // own engine calls beside `execute`).
  ExecutionContext context(std::shared_ptr<CancelToken> cancel = nullptr) const;

  // Called (from the statement's thread, never under the session's lock)
  // when a statement makes what a front end keeps stale, after the storage
  // door below forgot its part.
  void on_stale_caches(std::function<void(const StaleCaches&)> hook);

  // ---- Row methods (session_rows.cc)

  // A front end's row methods reach the tables through the session's
  // storage door (storage/api/database.h), which keeps the tables' open
  // objects between calls; statements that make what it keeps stale tell it
  // themselves.

  // The row methods of the table `name` stored at `path` (row_methods.h).
  TableRows table_rows(std::filesystem::path path, std::string name) const;
  // Whether a table file, or an in-memory table's registered object, is at
  // `path`.
  static bool table_stored_at(const std::filesystem::path& path);
  // Whether the catalog of the directory lists the table; the catalog's
  // error when it cannot be read.
  static Result<bool> catalog_lists(const std::filesystem::path& dir, const std::string& name);
  // Advice only: the system starts reading what the first read of the table
  // at `path` waits for, once per path and process.
  static void ask_for_first_read(const std::filesystem::path& path);
  // The tables of the directory: the in-memory tables registered under it,
  // else those its catalog lists.
  Result<std::vector<std::string>> table_names(const std::filesystem::path& dir) const;
  // Creates an in-memory table (with the columns, else none yet) and
  // registers it with the engine.
  Status create_memory_table(const std::filesystem::path& path,
                             const std::optional<std::vector<std::pair<std::string, uint8_t>>>& columns);
  // Forgets what the door keeps of the table `name` (a table of the name
  // made anew must not be answered by the old one's object), or of every
  // table (another database selected).
  void forget_open_table(std::string_view name);
  void forget_open_tables();
  // Whether `path` lies inside the directory.
  static bool path_inside(const std::filesystem::path& path, const std::filesystem::path& directory);
  // Deletes a temporary table's file (and its write-ahead log with
  // `with_log`); nothing of it stays cached in the engine.
  static void remove_temporary_table(const std::filesystem::path& path, bool with_log);
  // drop_if_exists of a database root before any session opens it: its
  // catalog and table files go (an in-memory root: its tables are
  // forgotten); side files, index catalogs, views and named databases stay.
  static void drop_contents(const std::filesystem::path& root, bool in_memory);
  // Close, the session's part: every open table holding unwritten changes is
  // saved, the pending rows, deletes and cells of the tables the session
  // mapped folded into their files (the first failure answered after every
  // other table was saved; what failed stays open for a later close).
  Status save_for_close();
  // After a close that saved everything: nothing of the selected database's
  // tables stays open, mapped or cached in the process.
  void release_after_close();
  // Deletes the rows of the table (`name` as a condition may qualify its
  // columns, stored at `path`) that `where` selects, every row without one;
  // the rows are chosen and deleted under the table's write locks, so that
  // no write in between changes which rows go. Answers how many. Parse
  // errors are the parser's; what the door keeps of the table is forgotten
  // whatever the outcome.
  Result<uint64_t> delete_rows_where(const std::string& name, const std::filesystem::path& path,
                                     std::optional<std::string_view> where);
  // Registers the table `name` (with the columns and their type codes when
  // given) in the database directory's catalog, its file written at its
  // first write; false when the catalog lists the name already. What a
  // dropped table of the name left behind is cleared first.
  Result<bool> register_table(const std::string& name, const std::filesystem::path& path,
                              const std::optional<std::vector<std::pair<std::string, uint8_t>>>& columns);
  // Drops the table `name` of the database directory: from its catalog with
  // its files, indexes and plan feedback (an in-memory one: its registered
  // object and indexes), telling the listener of row changes, and forgets
  // the name (unselected when selected). False when there is no such table.
  Result<bool> drop_table(const std::string& name);
  // The file's rows as the table `name` at `path` (a temporary table), what a
  // table registered there before left dropped first; a failed import leaves
  // no file behind. RowsAffected(rows stored); the import's errors.
  Result<ExecutionResult> import_temporary_table(const std::string& name, const std::filesystem::path& path,
                                                 const std::string& file_path, const std::string& format,
                                                 const std::vector<std::pair<std::string, std::string>>& options);

 private:
  struct OpenTxn {
    uint64_t id = 0;  // 0 while its BEGIN runs
    uint64_t owner = 0;
  };
  class Running;

  Result<StatementResult> run_transaction_statement(int kind, std::string_view sql, const CallOptions& call);
  Result<StatementResult> begin(std::string_view sql, const CallOptions& call);
  Result<StatementResult> run_batch(std::string_view sql, const CallOptions& call);
  std::optional<OpenTxn> live_transaction();
  void end_transaction(uint64_t id);
  void notify(const StaleCaches& stale);
  void notify_selected();
  std::filesystem::path selected_path_locked() const;

  const std::filesystem::path root_;
  const std::filesystem::path temp_dir_;
  const SessionOptions options_;
  const std::shared_ptr<SessionVariables> variables_ = std::make_shared<SessionVariables>();

  mutable std::mutex mutex_;
  std::string database_;
  std::filesystem::path database_dir_;
  std::set<std::string> memory_databases_{"default"};
  std::unordered_map<std::string, std::filesystem::path> tables_;
  std::string selected_;
  std::optional<OpenTxn> txn_;
  std::vector<std::shared_ptr<CancelToken>> running_;
  std::function<void(const StaleCaches&)> stale_hook_;
  const std::unique_ptr<storage::Database> door_;
};

}  // namespace zarn::query
