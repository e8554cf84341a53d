// Machine code for the compiled integer filter. The generator (asmjit) comes
// only as a static library built without position-independent code, so it is
// linked into executables (tests, benchmarks) and not into the Python module;
// there the declaration below stays unresolved (weak) and the engine runs the
// interpreted kernel, which gives the same answers.
#pragma once

#include <memory>

#include "common/result.h"
#include "query/executor/expressions/compiled_filter.h"

namespace zarn::query::codegen {

// `values op constant` as a compiled function; null in binaries without the
// generator.
[[gnu::weak]] Result<std::shared_ptr<const CompiledFilter>> generate_filter_i64(sql::BinaryOperator op,
                                                                               int64_t constant);

}  // namespace zarn::query::codegen
