// LIKE, REGEXP and IN lists: one column against a constant pattern or list.
// A NULL row gives NULL (so the negated forms do not keep it either); a value
// that equals a member of an IN list is TRUE even when the list holds NULL,
// any other value is then NULL. Dictionary-encoded columns give exactly the
// answers of the decoded column.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arrow/api.h>

#include "common/regex.h"
#include "common/result.h"
#include "data/like_pattern.h"
#include "data/value.h"
#include "query/executor/expressions/arrow_kernels.h"

namespace zarn::query {

// The evaluator's LIKE is the engine's one reading of a pattern, which the
// scans of the table file share.
using LikeMatcher = data::LikePattern;

// Membership of texts: the hash only narrows the candidates, the bytes
// decide. The hasher is a parameter so that collisions can be tested.
class TextSet {
 public:
  using Hasher = std::function<size_t(std::string_view)>;
  explicit TextSet(const std::vector<std::string_view>& texts, Hasher hasher = std::hash<std::string_view>{});
  bool contains(std::string_view text) const { return set_.count(text) != 0; }

 private:
  struct Hash {
    const Hasher* h;
    size_t operator()(std::string_view s) const { return (*h)(s); }
  };
  Hasher hasher_;
  std::unordered_set<std::string_view, Hash> set_;
};

Result<BoolArrayPtr> evaluate_like(const arrow::RecordBatch& batch, const std::string& column,
                                   const std::string& pattern, bool negated);
Result<BoolArrayPtr> evaluate_regexp(const arrow::RecordBatch& batch, const std::string& column,
                                     const std::string& pattern, bool negated);
Result<BoolArrayPtr> evaluate_in_list(const arrow::RecordBatch& batch, const std::string& column,
                                      const std::vector<data::Value>& values, bool negated);

}  // namespace zarn::query
