/*
 * Generates x86 machine code with asmjit for comparing Int64 values against one fixed constant.
 * The operator and constant are built into the loop, while the values, their count and the output
 * bytes arrive with each call. The object is handed out only after its build succeeded, so a
 * holder has a callable function; other processors get an unsupported error.
 */
#include "query/executor/expressions/codegen/filter_codegen.h"

#include <asmjit/asmjit.h>

namespace zarn::query::codegen {

using sql::BinaryOperator;

namespace {

// One function and the runtime that owns its code; the code is released
// with the last reference.
class AsmjitFilter final : public CompiledFilter {
 public:
  AsmjitFilter() = default;
  ~AsmjitFilter() override {
    // fn_ is still null when the build failed. The release belongs in this body because runtime_,
    // a member, is destroyed right after it.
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
    // The constant sits in a register because an x86 compare takes at most a 32-bit immediate.
    cc.mov(c, constant);
    Label loop = cc.newLabel(), done = cc.newLabel();
    cc.bind(loop);
    cc.cmp(i, n);
    // An unsigned jump: n = 0 leaves at once, but n must not be negative, since -1 would read as a
    // huge count.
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
    // The set instruction writes only the low byte of m; with the rest zeroed, this adds exactly 0
    // or 1.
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

}  // namespace

Result<std::shared_ptr<const CompiledFilter>> generate_filter_i64(BinaryOperator op, int64_t constant) {
  auto f = std::make_shared<AsmjitFilter>();
  ZARN_TRY(f->build(op, constant));
  return std::shared_ptr<const CompiledFilter>(std::move(f));
}

}  // namespace zarn::query::codegen
