// Arrays of one Arrow type from a list of optional values (nullopt gives a
// NULL slot), for the executor's kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <vector>

namespace zarn::query::testing {

template <class Builder, class V>
std::shared_ptr<arrow::Array> build(std::shared_ptr<arrow::DataType> type, const std::vector<std::optional<V>>& values) {
  Builder b(std::move(type), arrow::default_memory_pool());
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

}  // namespace zarn::query::testing
