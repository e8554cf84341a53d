#include "query/executor/expressions/compiled_filter.h"

#include <map>
#include <mutex>

#include <asmjit/asmjit.h>

#include "query/executor/expressions/predicate.h"

namespace zarn::query {

using sql::BinaryOperator;

namespace {

// One function and the runtime that owns its code; the code is released
// with the last reference.
class AsmjitFilter final : public CompiledFilter {
 public:
  AsmjitFilter() = default;
  ~AsmjitFilter() override {
    if (fn_) runtime_.release(fn_);
  }
  FilterFn entry() const override { return fn_; }

  Status build(BinaryOperator op, int64_t constant) {
#if ASMJIT_ARCH_X86
    using namespace asmjit;
    CodeHolder code;
    if (code.init(runtime_.environment()) != kErrorOk)
      return unsupported("filter code holder");
    x86::Compiler cc(&code);
    FuncNode* fn = cc.addFunc(FuncSignatureT<int64_t, const int64_t*, int64_t, uint8_t*>(CallConvId::kHost));
    if (!fn) return unsupported("filter function");
    x86::Gp values = cc.newIntPtr("values"), n = cc.newInt64("n"), out = cc.newIntPtr("out");
    x86::Gp i = cc.newInt64("i"), count = cc.newInt64("count"), v = cc.newInt64("v"), m = cc.newInt64("m"),
            c = cc.newInt64("c");
    fn->setArg(0, values);
    fn->setArg(1, n);
    fn->setArg(2, out);
    cc.xor_(i, i);
    cc.xor_(count, count);
    cc.mov(c, constant);
    Label loop = cc.newLabel(), done = cc.newLabel();
    cc.bind(loop);
    cc.cmp(i, n);
    cc.jae(done);
    cc.mov(v, x86::qword_ptr(values, i, 3));
    cc.xor_(m, m);  // before the compare: xor changes the flags
    cc.cmp(v, c);
    switch (op) {
      case BinaryOperator::Eq: cc.sete(m.r8()); break;
      case BinaryOperator::NotEq: cc.setne(m.r8()); break;
      case BinaryOperator::Lt: cc.setl(m.r8()); break;
      case BinaryOperator::Le: cc.setle(m.r8()); break;
      case BinaryOperator::Gt: cc.setg(m.r8()); break;
      case BinaryOperator::Ge: cc.setge(m.r8()); break;
      default: return invalid_input("not a comparison");
    }
    cc.mov(x86::byte_ptr(out, i), m.r8());
    cc.add(count, m);
    cc.inc(i);
    cc.jmp(loop);
    cc.bind(done);
    cc.ret(count);
    cc.endFunc();
    if (cc.finalize() != kErrorOk) return unsupported("filter finalize");
    if (runtime_.add(&fn_, &code) != kErrorOk) return unsupported("filter code placement");
    return ok_status();
#else
    (void)op;
    (void)constant;
    return unsupported("no code generator for this processor");
#endif
  }

 private:
  asmjit::JitRuntime runtime_;
  FilterFn fn_ = nullptr;
};

struct Cache {
  std::mutex mutex;
  std::map<std::pair<uint8_t, int64_t>, std::shared_ptr<const CompiledFilter>> entries;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

Result<std::shared_ptr<const CompiledFilter>> compile_filter_i64(BinaryOperator op, int64_t constant) {
  if (!is_comparison(op)) return invalid_input("Unsupported comparison operator: {}", operator_name(op));
  auto f = std::make_shared<AsmjitFilter>();
  ZARN_TRY(f->build(op, constant));
  return std::shared_ptr<const CompiledFilter>(std::move(f));
}

Result<std::shared_ptr<const CompiledFilter>> cached_filter_i64(BinaryOperator op, int64_t constant) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const auto key = std::make_pair(uint8_t(op), constant);
  if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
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
  if (!f.ok()) return not_applicable;
  std::vector<uint8_t> bytes(static_cast<size_t>(column.length()));
  // The shared handle keeps the code alive even if the cache is emptied now.
  if (column.length() > 0) (*f)->entry()(column.raw_values(), column.length(), bytes.data());
  return bool_array_from_bytes(bytes);
}

}  // namespace zarn::query
