/*
 * Keeps compiled Int64 filters in one process-wide cache and runs them over columns, next to a
 * plain loop that gives the same bytes and count. A column run looks up its operator and constant,
 * compiles on a miss, and steps aside when that fails. One mutex guards each access to the cache,
 * but compiled code runs outside it.
 */
#include "query/executor/expressions/compiled_filter.h"

#include "common/registry.h"

#include <map>
#include <mutex>

#include "query/executor/expressions/codegen/filter_codegen.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {

using sql::BinaryOperator;

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::pair<uint8_t, int64_t>, std::shared_ptr<const CompiledFilter>> entries;
};

Cache& cache() {
  static Lazy<Cache> c;
  return *c;
}

}  // namespace

Result<std::shared_ptr<const CompiledFilter>> compile_filter_i64(BinaryOperator op, int64_t constant) {
  // Checked before the generator, so a wrong operator gives the same error in binaries with and
  // without one.
  if (!is_comparison(op)) return invalid_input("Unsupported comparison operator: {}", operator_name(op));
  // The generator is linked into executables only (see filter_codegen.h).
  if (!codegen::generate_filter_i64) return unsupported("no code generator in this binary");
  return codegen::generate_filter_i64(op, constant);
}

Result<std::shared_ptr<const CompiledFilter>> cached_filter_i64(BinaryOperator op, int64_t constant) {
  Cache& c = cache();
  // Held through the compilation too, so threads asking for the same key compile it once, and
  // other lookups wait meanwhile.
  std::lock_guard lock(c.mutex);
  const auto key = std::make_pair(uint8_t(op), constant);
  if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  // Emptying comes before compiling: with 64 entries, a 65th key leaves just itself, or nothing if
  // its compilation fails. Failures are not cached, so the next call tries again.
  if (c.entries.size() >= kCompiledFilterCacheCapacity) c.entries.clear();
  ZARN_ASSIGN_OR_RETURN(auto f, compile_filter_i64(op, constant));
  c.entries.emplace(key, f);
  return f;
}

size_t filter_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

void clear_filter_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

int64_t filter_i64_interpreted(const int64_t* values, int64_t n, BinaryOperator op, int64_t c, uint8_t* out) {
  int64_t count = 0;
  // The operator is chosen once, outside the row loop. For values 3, 7, 5 and `> 4`, out becomes
  // 0, 1, 1 and the count 2. An operator that is no comparison returns 0 and leaves out unwritten.
  auto run = [&](auto test) {
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t m = test(values[i]);
      out[i] = m;
      count += m;
    }
  };
  switch (op) {
    case BinaryOperator::Eq: run([c](int64_t v) { return v == c; }); break;
    case BinaryOperator::NotEq: run([c](int64_t v) { return v != c; }); break;
    case BinaryOperator::Lt: run([c](int64_t v) { return v < c; }); break;
    case BinaryOperator::Le: run([c](int64_t v) { return v <= c; }); break;
    case BinaryOperator::Gt: run([c](int64_t v) { return v > c; }); break;
    case BinaryOperator::Ge: run([c](int64_t v) { return v >= c; }); break;
    default: break;
  }
  return count;
}

BoolArrayPtr bool_array_from_bytes(const std::vector<uint8_t>& bytes) { return make_bool_array(bytes); }

FastPath<BoolArrayPtr> run_filter_i64(const arrow::Int64Array& column, BinaryOperator op, int64_t constant,
                                      bool mirrored) {
  const BinaryOperator effective = mirrored ? mirror_comparison(op) : op;
  auto f = cached_filter_i64(effective, constant);
  // Every failure, a wrong operator included, becomes "not applicable", so the caller must have
  // another way to the answer.
  if (!f.ok()) return not_applicable;
  std::vector<uint8_t> bytes(static_cast<size_t>(column.length()));
  // The shared handle keeps the code alive even if the cache is emptied now.
  if (column.length() > 0) (*f)->entry()(column.raw_values(), column.length(), bytes.data());
  return bool_array_from_bytes(bytes);
}

}  // namespace zarn::query
