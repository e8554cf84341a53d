#include "query/executor/expressions/like_regexp_in.h"

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/comparison.h"
#include "query/executor/expressions/literals_case.h"

namespace zarn::query {

using data::Value;
using data::ValueKind;

namespace {

constexpr int64_t kParallelLikeRows = 8192;

BoolArrayPtr negate_if(BoolArrayPtr a, bool negated) {
  if (!negated) return a;
  auto r = call_bool_kernel("invert", {a});
  return r.ok() ? *r : a;
}

// Runs `test` once per dictionary value and maps the keys; NULL keys, keys
// out of range and NULL values give NULL, as NULL texts do.
template <class Test>
BoolArrayPtr per_dictionary_value(const arrow::DictionaryArray& dict, Test test) {
  const auto& values = static_cast<const arrow::StringArray&>(*dict.dictionary());
  std::vector<uint8_t> hit(static_cast<size_t>(values.length()));
  for (int64_t k = 0; k < values.length(); ++k) hit[size_t(k)] = values.IsValid(k) && test(values.GetView(k));
  const auto& keys = static_cast<const arrow::Int32Array&>(*dict.indices());
  std::vector<uint8_t> out(static_cast<size_t>(dict.length())), valid(static_cast<size_t>(dict.length()));
  for (int64_t i = 0; i < dict.length(); ++i) {
    if (keys.IsNull(i)) continue;
    const int32_t k = keys.Value(i);
    if (k < 0 || k >= values.length() || values.IsNull(k)) continue;
    valid[size_t(i)] = 1;
    out[size_t(i)] = hit[size_t(k)];
  }
  return make_bool_array(out, &valid);
}

// A NULL text gives NULL, so the negated forms do not keep it either.
template <class Test>
BoolArrayPtr per_row(const arrow::StringArray& a, Test test, bool parallel) {
  std::vector<uint8_t> out(static_cast<size_t>(a.length())), valid(static_cast<size_t>(a.length()));
  auto body = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // Matching long texts is slow: a cancelled statement stops between
      // runs of rows (over_strings then reports it).
      if ((i & 1023) == 0 && cancel_requested()) return;
      valid[i] = a.IsValid(int64_t(i));
      out[i] = valid[i] && test(a.GetView(int64_t(i)));
    }
  };
  if (parallel && a.length() >= kParallelLikeRows) parallel::for_range(static_cast<size_t>(a.length()), 4096, body);
  else body(0, size_t(a.length()));
  return make_bool_array(out, &valid);
}

template <class Test>
Result<BoolArrayPtr> over_strings(const ArrayPtr& col, Test test, bool parallel, std::string_view not_string) {
  if (col->type_id() == arrow::Type::STRING) {
    auto out = per_row(static_cast<const arrow::StringArray&>(*col), test, parallel);
    ZARN_TRY(check_cancelled());
    return out;
  }
  if (col->type_id() == arrow::Type::DICTIONARY) {
    if (!is_string_dictionary(*col)) return invalid_data("Dictionary values must be strings");
    return per_dictionary_value(static_cast<const arrow::DictionaryArray&>(*col), test);
  }
  return invalid_data("{}", not_string);
}

// Each literal in turn, compared for equality and ORed.
Result<BoolArrayPtr> in_list_general(const ArrayPtr& col_in, const std::vector<Value>& values) {
  ZARN_ASSIGN_OR_RETURN(auto col, decode_dictionary(col_in));
  const int64_t n = col->length();
  BoolArrayPtr acc = constant_boolean_array(n, false);
  for (const auto& v : values) {
    BoolArrayPtr eq;
    if (v.is_null()) {
      // NULL equals nothing, whatever the column's kind.
      const std::vector<uint8_t> none(static_cast<size_t>(n));
      eq = make_bool_array(none, &none);
    } else {
      ZARN_ASSIGN_OR_RETURN(auto lit, broadcast_literal(v, n));
      if (lit->type()->Equals(*col->type())) {
        ZARN_ASSIGN_OR_RETURN(eq, call_bool_kernel("equal", {col, lit}));
      } else if ((arrow::is_floating(col->type_id()) || arrow::is_integer(col->type_id())) &&
                 (arrow::is_floating(lit->type_id()) || arrow::is_integer(lit->type_id()))) {
        // A number of the other kind (1 in a float column's list, 2.5 in an
        // integer column's) matches as `column = value` does.
        ZARN_ASSIGN_OR_RETURN(eq, compare_arrays(col, sql::BinaryOperator::Eq, lit));
      } else {
        return invalid_data("Type mismatch in IN list: column is {}, value {} is {}", col->type()->ToString(),
                            v.fmt(), lit->type()->ToString());
      }
    }
    // Kleene OR: a value equal to one member is TRUE even beside a NULL member.
    ZARN_ASSIGN_OR_RETURN(acc, call_bool_kernel("or_kleene", {acc, eq}));
  }
  return acc;
}

// Membership of unsigned values in a list of integers, compared as numbers:
// a negative member matches nothing. None when a member is no integer.
std::optional<BoolArrayPtr> unsigned_in_list(const arrow::UInt64Array& a, const std::vector<Value>& values) {
  std::unordered_set<uint64_t> keys;
  for (const auto& v : values) {
    if (v.kind() == ValueKind::UInt64) {
      keys.insert(v.as_uint64());
      continue;
    }
    auto k = v.is_integer() ? data::exact_int64(v) : std::nullopt;
    if (!k) return std::nullopt;
    if (*k >= 0) keys.insert(static_cast<uint64_t>(*k));
  }
  std::vector<uint8_t> out(static_cast<size_t>(a.length())), valid(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) {
    valid[size_t(i)] = a.IsValid(i);
    out[size_t(i)] = a.IsValid(i) && keys.count(a.Value(i));
  }
  return make_bool_array(out, &valid);
}

}  // namespace

TextSet::TextSet(const std::vector<std::string_view>& texts, Hasher hasher)
    : hasher_(std::move(hasher)), set_(texts.size() * 2 + 1, Hash{&hasher_}) {
  for (auto t : texts) set_.insert(t);
}

Result<BoolArrayPtr> evaluate_like(const arrow::RecordBatch& batch, const std::string& column,
                                   const std::string& pattern, bool negated) {
  ZARN_ASSIGN_OR_RETURN(auto col, predicate_column(batch, column));
  ZARN_ASSIGN_OR_RETURN(auto m, LikeMatcher::compile(pattern));
  ZARN_ASSIGN_OR_RETURN(
      auto out, over_strings(col, [&](std::string_view s) { return m.matches(s); }, true, "LIKE requires string column"));
  return negate_if(out, negated);
}

Result<BoolArrayPtr> evaluate_regexp(const arrow::RecordBatch& batch, const std::string& column,
                                     const std::string& pattern, bool negated) {
  ZARN_ASSIGN_OR_RETURN(auto col, predicate_column(batch, column));
  // A bare * stands for "anything": it is widened to .* before compiling.
  std::string rewritten;
  for (char c : pattern) rewritten += c == '*' ? std::string(".*") : std::string(1, c);
  ZARN_ASSIGN_OR_RETURN(auto re, Regex::compile(rewritten));
  ZARN_ASSIGN_OR_RETURN(auto out, over_strings(col, [&](std::string_view s) { return re.partial_match(s); }, false,
                                               "REGEXP requires string column"));
  return negate_if(out, negated);
}

Result<BoolArrayPtr> evaluate_in_list(const arrow::RecordBatch& batch, const std::string& column,
                                      const std::vector<Value>& values, bool negated) {
  ZARN_ASSIGN_OR_RETURN(auto col, predicate_column(batch, column));
  // Nothing is a member of the empty list, not even NULL.
  if (values.empty()) return constant_boolean_array(col->length(), negated);
  const bool all_text =
      std::all_of(values.begin(), values.end(), [](const Value& v) { return v.kind() == ValueKind::String; });
  if (!all_text) {
    std::unordered_set<int64_t> keys;
    bool typed = col->type_id() == arrow::Type::INT64;
    for (const auto& v : values) {
      if (!typed) break;
      auto k = data::exact_int64(v);
      if (!k) typed = false;
      else keys.insert(*k);
    }
    if (typed) {
      const auto& a = static_cast<const arrow::Int64Array&>(*col);
      std::vector<uint8_t> out(static_cast<size_t>(a.length())), valid(static_cast<size_t>(a.length()));
      for (int64_t i = 0; i < a.length(); ++i) {
        valid[size_t(i)] = a.IsValid(i);
        out[size_t(i)] = a.IsValid(i) && keys.count(a.Value(i));
      }
      return negate_if(make_bool_array(out, &valid), negated);
    }
    if (col->type_id() == arrow::Type::UINT64) {
      if (auto out = unsigned_in_list(static_cast<const arrow::UInt64Array&>(*col), values))
        return negate_if(*out, negated);
    }
    ZARN_ASSIGN_OR_RETURN(auto out, in_list_general(col, values));
    return negate_if(out, negated);
  }
  std::vector<std::string_view> texts;
  for (const auto& v : values) texts.push_back(v.as_string());
  TextSet set(texts);
  if (col->type_id() != arrow::Type::STRING && col->type_id() != arrow::Type::DICTIONARY) {
    ZARN_ASSIGN_OR_RETURN(auto out, in_list_general(col, values));
    return negate_if(out, negated);
  }
  // The set is only read: many rows are tested on the pool, as LIKE is.
  ZARN_ASSIGN_OR_RETURN(auto out, over_strings(col, [&](std::string_view s) { return set.contains(s); }, true, ""));
  return negate_if(out, negated);
}

}  // namespace zarn::query
