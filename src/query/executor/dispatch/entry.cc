#include "query/executor/dispatch/entry.h"

#include "common/registry.h"

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/executor/core/statement_memory.h"
#include "query/executor/core/tree_walk.h"
#include "query/executor/dispatch/dispatch.h"
#include "query/executor/preparse/short_dml.h"
#include "query/executor/preparse/table_reads.h"
#include "query/executor/txn/session_batch.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

constexpr size_t kParseCacheLimit = 1024;

// Exact text to its parsed statements. Parsing is a pure function of the
// text, so entries never go stale; the cache stops growing at its limit.
struct ParseCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::vector<sql::SqlStatement>> entries;
};

ParseCache& parse_cache() {
  static Lazy<ParseCache> cache;
  return *cache;
}

Result<std::vector<sql::SqlStatement>> parse_cached(std::string_view text) {
  ParseCache& cache = parse_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.entries.find(std::string(text)); it != cache.entries.end()) return it->second;
  }
  ZARN_ASSIGN_OR_RETURN(auto statements, sql::parse_statements(text));
  for (auto& s : statements) ZARN_TRY(check_executable_depth(s));
  std::unique_lock lock(cache.mutex);
  if (cache.entries.size() < kParseCacheLimit || cache.entries.count(std::string(text)))
    cache.entries.insert_or_assign(std::string(text), statements);
  return statements;
}

}  // namespace

size_t parse_cache_size() {
  std::shared_lock lock(parse_cache().mutex);
  return parse_cache().entries.size();
}

Result<ExecutionResult> ZarnExecutor::execute(std::string_view sql, const fs::path& base_dir,
                                              const fs::path& default_table_path) {
  return execute(sql, compute_query_signature(sql), base_dir, default_table_path);
}

Result<ExecutionResult> ZarnExecutor::execute(std::string_view sql, const QuerySignature& signature,
                                              const fs::path& base_dir, const fs::path& default_table_path,
                                              sql::SqlStatement* parsed) {
  // One budget for the whole statement; a nested call (a view, a subquery
  // run through this entry) shares its caller's.
  auto memory = enter_statement_memory_scope();
  // A statement cancelled before it starts (a queued scheduled job) stops
  // here rather than at its first long loop.
  ZARN_TRY(check_cancelled());
  // A fast path answers, fails, or leaves the text to the parser.
  FastPath<ExecutionResult> fast = signature.is<QuerySignature::Write>()
                                       ? run_short_dml(sql, base_dir, default_table_path)
                                       : answer_from_storage(sql, signature, base_dir, default_table_path);
  if (fast.is_error()) return std::move(fast).error();
  if (fast.ok()) return std::move(fast).value();
  if (parsed) return dispatch_statement(std::move(*parsed), base_dir, default_table_path);
  ZARN_ASSIGN_OR_RETURN(auto statements, parse_cached(sql));
  if (statements.empty()) return invalid_input("No statement to execute");
  // Several statements run as one batch; a transaction it leaves open is not
  // kept by this road (it ends at its idle limit).
  if (statements.size() > 1) {
    ZARN_ASSIGN_OR_RETURN(auto done,
                          execute_session_statements(std::move(statements), base_dir, default_table_path, std::nullopt));
    return std::move(done.first);
  }
  return dispatch_statement(std::move(statements[0]), base_dir, default_table_path);
}

Result<ExecutionResult> execute_in_context(const ExecutionContext& ctx, std::string_view sql) {
  return execute_with_signature(ctx, sql, compute_query_signature(sql));
}

Result<ExecutionResult> execute_with_signature(const ExecutionContext& ctx, std::string_view sql,
                                               const QuerySignature& signature, sql::SqlStatement* parsed) {
  auto guard = enter_execution_context(ctx);
  return ZarnExecutor::execute(sql, signature, ctx.base_dir, ctx.default_table_path, parsed);
}

}  // namespace zarn::query
