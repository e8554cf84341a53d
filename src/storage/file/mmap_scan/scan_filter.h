// The storage-level row filter: a small tree of column-versus-literal tests
// (comparisons, ranges, IN lists, IS [NOT] NULL) joined by AND and OR, which
// table scans evaluate batch by batch. Built once per statement and only
// read afterwards, possibly by several scan threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::storage {

// The literal of a filter leaf; never SQL NULL.
struct ScanValue {
  enum class Kind : uint8_t { Int, UInt, Float, String, Bool };
  // Alternatives in Kind order.
  std::variant<int64_t, uint64_t, double, std::string, bool> value;

  static ScanValue from_int(int64_t v) { return ScanValue{v}; }
  static ScanValue from_uint(uint64_t v) { return ScanValue{v}; }
  static ScanValue from_float(double v) { return ScanValue{v}; }
  static ScanValue from_string(std::string v) { return ScanValue{std::move(v)}; }
  static ScanValue from_bool(bool v) { return ScanValue{v}; }

  Kind kind() const { return Kind(value.index()); }
  int64_t as_int() const { return std::get<0>(value); }
  uint64_t as_uint() const { return std::get<1>(value); }
  double as_float() const { return std::get<2>(value); }
  const std::string& as_string() const { return std::get<3>(value); }
  bool as_bool() const { return std::get<4>(value); }
};
using ScanLiteral = ScanValue;

// Comparison operators, numbered as the SQL tree's first six binary operators.
enum class ScanOperator : uint8_t { Eq, NotEq, Lt, Le, Gt, Ge };

struct ScanBound {
  ScanValue value;
  bool inclusive = true;
};

struct ScanFilter {
  using Ptr = std::unique_ptr<ScanFilter>;

  // column <op> value, the column always on the left.
  struct Compare { std::string column; ScanOperator op; ScanValue value; };
  // low <= column <= high; an absent bound leaves that side open.
  struct Range { std::string column; std::optional<ScanBound> low; std::optional<ScanBound> high; };
  // The column equals one of the values (an empty list selects nothing).
  struct In { std::string column; std::vector<ScanValue> values; };
  struct IsNull { std::string column; bool negated; };
  struct And { Ptr left; Ptr right; };
  struct Or { Ptr left; Ptr right; };

  using Node = std::variant<Compare, Range, In, IsNull, And, Or>;
  Node node;

  template <class T>
    requires std::is_constructible_v<Node, T&&>
  ScanFilter(T&& n) : node(std::forward<T>(n)) {}
  ScanFilter(ScanFilter&&) = default;
  ScanFilter& operator=(ScanFilter&&) = default;
  // Long AND / OR chains are deep trees: taken apart iteratively.
  ~ScanFilter();

  static ScanFilter both(ScanFilter left, ScanFilter right);
  static ScanFilter either(ScanFilter left, ScanFilter right);

  template <class T> const T* as() const { return std::get_if<T>(&node); }
};

// The bare column name of a column reference: surrounding double quotes and
// any qualifier removed ("t"."Price", t.Price and Price all give Price).
std::string_view bare_column_ref(std::string_view ref);

}  // namespace zarn::storage
