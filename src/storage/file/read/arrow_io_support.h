// Small helpers for building Arrow arrays from the engine's pool, with Arrow
// failures turned into invalid-data errors that carry Arrow's message
// (arrow_invalid_data).
#pragma once

#include <memory>

#include <arrow/array/builder_base.h>
#include <arrow/buffer.h>
#include <arrow/status.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/result.h"

namespace zarn::storage {

// An uninitialised buffer of `bytes` bytes from the engine's pool.
inline Result<std::shared_ptr<arrow::Buffer>> allocate_arrow_buffer(uint64_t bytes) {
  auto buf = arrow::AllocateBuffer(static_cast<int64_t>(bytes), memory::arrow_pool());
  if (!buf.ok()) return arrow_invalid_data(buf.status());
  return std::shared_ptr<arrow::Buffer>(std::move(buf).ValueUnsafe());
}

template <class Builder>
Result<std::shared_ptr<arrow::Array>> finish_arrow_builder(Builder& builder) {
  std::shared_ptr<arrow::Array> out;
  ZARN_TRY_ARROW(builder.Finish(&out));
  return out;
}

}  // namespace zarn::storage
