// Binding a ScanFilter to one batch's columns, and the work a prepared
// filter does once for every batch of a scan (see scan_binding.h, scan.h).
#include "storage/reads/scan_binding.h"

#include <limits>

#include "common/ascii.h"

namespace zarn::storage {

namespace scan_binding {

namespace {

std::optional<Column> bind_column(const ScanBatch& batch, std::string_view reference) {
  const std::string_view name = bare_column_ref(reference);
  for (const auto& [field, array] : batch.columns) {
    if (!iequals_ascii(field->name(), name)) continue;
    Column c{ColumnKind::Int64, array.get()};
    switch (array->type_id()) {
      case arrow::Type::INT64: c.kind = ColumnKind::Int64; return c;
      case arrow::Type::UINT64: c.kind = ColumnKind::UInt64; return c;
      case arrow::Type::DOUBLE: c.kind = ColumnKind::Float64; return c;
      case arrow::Type::BOOL: c.kind = ColumnKind::Boolean; return c;
      case arrow::Type::STRING: c.kind = ColumnKind::Utf8; return c;
      case arrow::Type::LARGE_STRING: c.kind = ColumnKind::LargeUtf8; return c;
      case arrow::Type::DICTIONARY: {
        const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
        if (dict.indices()->type_id() != arrow::Type::INT32 || dict.dictionary()->type_id() != arrow::Type::STRING)
          return std::nullopt;
        c.kind = ColumnKind::DictUtf8;
        c.keys = static_cast<const arrow::Int32Array&>(*dict.indices()).raw_values();
        c.dictionary = static_cast<const arrow::StringArray*>(dict.dictionary().get());
        return c;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_integer_valued(ColumnKind k) {
  return k == ColumnKind::Int64 || k == ColumnKind::UInt64 || k == ColumnKind::Boolean;
}

// The value range of an integer-valued column.
std::pair<Int128, Int128> value_range(ColumnKind k) {
  if (k == ColumnKind::Boolean) return {0, 1};
  if (k == ColumnKind::UInt64) return {0, Int128(std::numeric_limits<uint64_t>::max())};
  return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// Beyond every 64-bit value: an open or unsatisfiable bound.
constexpr Int128 kFar = Int128(1) << 100;

// A literal that can bound an integer-valued column (the kinds the filter
// contract admits): Int64 takes Int, UInt up to 2^63 - 1 and Float; UInt64
// takes UInt and non-negative Int; Boolean takes Bool.
bool suits_integer_column(ColumnKind k, const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return k == ColumnKind::Int64 || (k == ColumnKind::UInt64 && v.as_int() >= 0);
    case ScanValue::Kind::UInt:
      return k == ColumnKind::UInt64 ||
             (k == ColumnKind::Int64 && v.as_uint() <= uint64_t(std::numeric_limits<int64_t>::max()));
    case ScanValue::Kind::Float: return k == ColumnKind::Int64;
    case ScanValue::Kind::Bool: return k == ColumnKind::Boolean;
    case ScanValue::Kind::String: return false;
  }
  return false;
}

// The exact integer of a literal suiting an integer-valued column, when it has one.
std::optional<Int128> exact_integer(const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return Int128(v.as_int());
    case ScanValue::Kind::UInt: return Int128(v.as_uint());
    case ScanValue::Kind::Bool: return Int128(v.as_bool() ? 1 : 0);
    case ScanValue::Kind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 0x1p100) return std::nullopt;
      return Int128(d);
    }
    default: return std::nullopt;
  }
}

// The least integer a value may take to pass a low bound (v > L or v >= L),
// or the greatest to pass a high bound: a fraction rounds inwards, a NaN
// admits nothing.
Int128 integer_bound(const ScanValue& v, bool inclusive, bool is_low) {
  if (v.kind() == ScanValue::Kind::Float) {
    const double d = v.as_float();
    if (std::isnan(d)) return is_low ? kFar : -kFar;
    if (d >= 0x1p100) return kFar;
    if (d <= -0x1p100) return -kFar;
    const Int128 down = Int128(std::floor(d)), up = Int128(std::ceil(d));
    if (is_low) return inclusive ? up : down + 1;
    return inclusive ? down : up - 1;
  }
  const Int128 x = *exact_integer(v);
  if (is_low) return inclusive ? x : x + 1;
  return inclusive ? x : x - 1;
}

FloatSide float_side(const ScanValue& v, bool inclusive) {
  FloatSide s;
  s.present = true;
  s.inclusive = inclusive;
  if (v.kind() == ScanValue::Kind::Int) {
    s.is_int = true;
    s.i = v.as_int();
  } else {
    s.d = v.as_float();
  }
  return s;
}

bool suits_float_column(const ScanValue& v) {
  return v.kind() == ScanValue::Kind::Int || v.kind() == ScanValue::Kind::Float;
}

// The interval test of optional low / high bounds on an integer-valued column.
IntervalTest interval(ColumnKind k, const ScanBound* low, const ScanBound* high) {
  auto [lo, hi] = value_range(k);
  if (low) lo = std::max(lo, integer_bound(low->value, low->inclusive, true));
  if (high) hi = std::min(hi, integer_bound(high->value, high->inclusive, false));
  return IntervalTest{lo, hi, std::nullopt};
}

// Every dictionary key whose entry holds one of `values`, sorted. A value
// the dictionary repeats under several keys selects all of them.
std::vector<int32_t> dictionary_keys(const Column& c, const std::vector<std::string_view>& sorted_values) {
  std::vector<int32_t> keys;
  const auto& dict = *c.dictionary;
  for (int64_t k = 0; k < dict.length(); ++k)
    if (!dict.IsNull(k) && std::binary_search(sorted_values.begin(), sorted_values.end(), dict.GetView(k)))
      keys.push_back(int32_t(k));
  return keys;
}

std::optional<Test> bind_compare(const Column& c, const ScanFilter::Compare& f) {
  const ScanValue& v = f.value;
  if (is_integer_valued(c.kind)) {
    if (!suits_integer_column(c.kind, v)) return std::nullopt;
    if (f.op == ScanOperator::NotEq) {
      if (v.kind() == ScanValue::Kind::Float && std::isnan(v.as_float())) return Test(NoRow{});
      auto [lo, hi] = value_range(c.kind);
      return Test(IntervalTest{lo, hi, exact_integer(v)});
    }
    const ScanBound b{v, f.op != ScanOperator::Lt && f.op != ScanOperator::Gt};
    const bool has_low = f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge;
    const bool has_high = f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le;
    return Test(interval(c.kind, has_low ? &b : nullptr, has_high ? &b : nullptr));
  }
  if (c.kind == ColumnKind::Float64) {
    if (!suits_float_column(v)) return std::nullopt;
    const bool inclusive = f.op != ScanOperator::Lt && f.op != ScanOperator::Gt;
    FloatTest t;
    if (f.op == ScanOperator::NotEq) t.except = float_side(v, false);
    if (f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge) t.low = float_side(v, inclusive);
    if (f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le) t.high = float_side(v, inclusive);
    return Test(std::move(t));
  }
  if (v.kind() != ScanValue::Kind::String) return std::nullopt;
  const std::string_view s = v.as_string();
  if (c.kind == ColumnKind::DictUtf8 && f.op == ScanOperator::Eq) return Test(DictKeysTest{dictionary_keys(c, {s})});
  StringTest t;
  t.low_inclusive = t.high_inclusive = f.op != ScanOperator::Lt && f.op != ScanOperator::Gt;
  if (f.op == ScanOperator::NotEq) t.except = s;
  if (f.op == ScanOperator::Eq || f.op == ScanOperator::Gt || f.op == ScanOperator::Ge) t.low = s;
  if (f.op == ScanOperator::Eq || f.op == ScanOperator::Lt || f.op == ScanOperator::Le) t.high = s;
  return Test(t);
}

std::optional<Test> bind_range(const Column& c, const ScanFilter::Range& f) {
  const ScanBound* low = f.low ? &*f.low : nullptr;
  const ScanBound* high = f.high ? &*f.high : nullptr;
  for (const ScanBound* b : {low, high}) {
    if (!b) continue;
    const bool suits = is_integer_valued(c.kind)       ? suits_integer_column(c.kind, b->value)
                       : c.kind == ColumnKind::Float64 ? suits_float_column(b->value)
                                                       : b->value.kind() == ScanValue::Kind::String;
    if (!suits) return std::nullopt;
  }
  if (is_integer_valued(c.kind)) return Test(interval(c.kind, low, high));
  if (c.kind == ColumnKind::Float64) {
    FloatTest t;
    if (low) t.low = float_side(low->value, low->inclusive);
    if (high) t.high = float_side(high->value, high->inclusive);
    return Test(t);
  }
  StringTest t;
  if (low) {
    t.low = low->value.as_string();
    t.low_inclusive = low->inclusive;
  }
  if (high) {
    t.high = high->value.as_string();
    t.high_inclusive = high->inclusive;
  }
  return Test(t);
}

// An IN list in the forms its column kinds test it with, built once per scan.
struct InLists {
  // The exact integers when no value is a float or a text; which integer
  // kinds take the whole list (no UInt beyond Int64's range on an Int64
  // column, only UInt on a UInt64 one, only Bool on a Boolean one).
  std::shared_ptr<const IntSet> ints;
  bool int64_ok = false, uint64_ok = false, bool_ok = false;
  std::shared_ptr<const std::vector<double>> floats;            // when every value is a float
  std::shared_ptr<const std::vector<std::string_view>> strings;  // when every value is a text
};

// Lists denser than one value in this many are tested by a bitmap.
constexpr Int128 kBitmapSpread = 64;

InLists prepare_in(const ScanFilter::In& f) {
  InLists out;
  auto all_of_kind = [&](ScanValue::Kind kind) {
    return std::all_of(f.values.begin(), f.values.end(), [&](const ScanValue& v) { return v.kind() == kind; });
  };
  const bool integral = std::none_of(f.values.begin(), f.values.end(), [](const ScanValue& v) {
    return v.kind() == ScanValue::Kind::Float || v.kind() == ScanValue::Kind::String;
  });
  if (integral) {
    auto set = std::make_shared<IntSet>();
    out.int64_ok = out.uint64_ok = out.bool_ok = true;
    for (const ScanValue& v : f.values) {
      out.int64_ok = out.int64_ok && suits_integer_column(ColumnKind::Int64, v);
      out.uint64_ok = out.uint64_ok && v.kind() == ScanValue::Kind::UInt;
      out.bool_ok = out.bool_ok && v.kind() == ScanValue::Kind::Bool;
      set->values.push_back(*exact_integer(v));
    }
    if (!std::is_sorted(set->values.begin(), set->values.end())) std::sort(set->values.begin(), set->values.end());
    if (!set->values.empty()) {
      const Int128 span = set->values.back() - set->values.front() + 1;
      if (span <= kBitmapSpread * Int128(set->values.size()) && span <= Int128(1) << 32) {
        set->base = set->values.front();
        set->bits.assign(size_t((span + 63) >> 6), 0);
        for (Int128 v : set->values) {
          const auto at = uint64_t(v - set->base);
          set->bits[at >> 6] |= uint64_t(1) << (at & 63);
        }
      }
    }
    out.ints = std::move(set);
  }
  if (all_of_kind(ScanValue::Kind::Float)) {
    auto floats = std::make_shared<std::vector<double>>();
    for (const ScanValue& v : f.values)
      if (!std::isnan(v.as_float())) floats->push_back(v.as_float());
    std::sort(floats->begin(), floats->end());
    out.floats = std::move(floats);
  }
  if (all_of_kind(ScanValue::Kind::String)) {
    auto strings = std::make_shared<std::vector<std::string_view>>();
    for (const ScanValue& v : f.values) strings->push_back(v.as_string());
    if (!std::is_sorted(strings->begin(), strings->end())) std::sort(strings->begin(), strings->end());
    out.strings = std::move(strings);
  }
  return out;
}

std::optional<Test> bind_in(const Column& c, const ScanFilter::In& f, const InLists& lists) {
  if (f.values.empty()) return Test(NoRow{});
  switch (c.kind) {
    case ColumnKind::Int64:
    case ColumnKind::UInt64:
    case ColumnKind::Boolean: {
      const bool ok = c.kind == ColumnKind::Int64 ? lists.int64_ok
                      : c.kind == ColumnKind::UInt64 ? lists.uint64_ok
                                                     : lists.bool_ok;
      if (!lists.ints || !ok) return std::nullopt;
      return Test(IntSetTest{lists.ints});
    }
    case ColumnKind::Float64:
      if (!lists.floats) return std::nullopt;
      return Test(FloatSetTest{lists.floats});
    default:
      if (!lists.strings) return std::nullopt;
      if (c.kind == ColumnKind::DictUtf8) return Test(DictKeysTest{dictionary_keys(c, *lists.strings)});
      return Test(StringSetTest{lists.strings});
  }
}

}  // namespace

}  // namespace scan_binding

struct PreparedScanFilter::Lists {
  std::vector<std::pair<const ScanFilter::In*, scan_binding::InLists>> in;

  const scan_binding::InLists& of(const ScanFilter::In* leaf) const {
    for (const auto& [at, lists] : in)
      if (at == leaf) return lists;
    static const scan_binding::InLists none;
    return none;
  }
};

PreparedScanFilter::PreparedScanFilter(const ScanFilter* filter) : filter_(filter) {
  if (!filter) return;
  auto lists = std::make_shared<Lists>();
  std::vector<const ScanFilter*> stack{filter};
  while (!stack.empty()) {
    const ScanFilter* f = stack.back();
    stack.pop_back();
    if (!f) continue;
    if (const auto* a = f->as<ScanFilter::And>()) {
      stack.push_back(a->left.get());
      stack.push_back(a->right.get());
    } else if (const auto* o = f->as<ScanFilter::Or>()) {
      stack.push_back(o->left.get());
      stack.push_back(o->right.get());
    } else if (const auto* in = f->as<ScanFilter::In>()) {
      lists->in.emplace_back(in, scan_binding::prepare_in(*in));
    }
  }
  lists_ = std::move(lists);
}

PreparedScanFilter::~PreparedScanFilter() = default;

namespace scan_binding {

namespace {

// Binds one leaf, or nothing when it cannot be read from this batch.
std::optional<Leaf> bind_leaf(const ScanBatch& batch, const ScanFilter& f, const PreparedScanFilter::Lists& lists) {
  auto with_column = [&](const std::string& name, auto bind) -> std::optional<Leaf> {
    auto column = bind_column(batch, name);
    if (!column) return std::nullopt;
    std::optional<Test> test = bind(*column);
    if (!test) return std::nullopt;
    return Leaf{*column, std::move(*test)};
  };
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    if (c->op > ScanOperator::Ge) return std::nullopt;
    return with_column(c->column, [&](const Column& col) { return bind_compare(col, *c); });
  }
  if (const auto* r = f.as<ScanFilter::Range>())
    return with_column(r->column, [&](const Column& col) { return bind_range(col, *r); });
  if (const auto* in = f.as<ScanFilter::In>())
    return with_column(in->column, [&](const Column& col) { return bind_in(col, *in, lists.of(in)); });
  if (const auto* n = f.as<ScanFilter::IsNull>())
    return with_column(n->column, [&](const Column&) { return std::optional<Test>(NullTest{n->negated}); });
  return std::nullopt;
}

// The operands of a chain of `Kind` nodes, left to right, found without
// recursion.
template <class Kind>
std::vector<const ScanFilter*> chain_operands(const ScanFilter& root) {
  std::vector<const ScanFilter*> out, stack{&root};
  while (!stack.empty()) {
    const ScanFilter* f = stack.back();
    stack.pop_back();
    if (const auto* k = f->as<Kind>()) {
      stack.push_back(k->right.get());
      stack.push_back(k->left.get());
    } else {
      out.push_back(f);
    }
  }
  return out;
}

// Two tests of one column ANDed, as one test: a range written as two
// comparisons (d >= x AND d < y) then takes one pass over the rows (and
// over a dictionary's entries) instead of two. None where they do not
// combine (a NotEq, or two bounds on one side).
std::optional<Test> both_bounds(const Test& a, const Test& b) {
  if (const auto* x = std::get_if<IntervalTest>(&a)) {
    const auto* y = std::get_if<IntervalTest>(&b);
    if (!y || x->except || y->except) return std::nullopt;
    return Test(IntervalTest{std::max(x->lo, y->lo), std::min(x->hi, y->hi), std::nullopt});
  }
  if (const auto* x = std::get_if<StringTest>(&a)) {
    const auto* y = std::get_if<StringTest>(&b);
    if (!y || x->except || y->except || (x->low && y->low) || (x->high && y->high)) return std::nullopt;
    StringTest t;
    t.low = x->low ? x->low : y->low;
    t.low_inclusive = x->low ? x->low_inclusive : y->low_inclusive;
    t.high = x->high ? x->high : y->high;
    t.high_inclusive = x->high ? x->high_inclusive : y->high_inclusive;
    return Test(t);
  }
  if (const auto* x = std::get_if<FloatTest>(&a)) {
    const auto* y = std::get_if<FloatTest>(&b);
    if (!y || x->except || y->except || (x->low.present && y->low.present) || (x->high.present && y->high.present))
      return std::nullopt;
    return Test(FloatTest{x->low.present ? x->low : y->low, x->high.present ? x->high : y->high, std::nullopt});
  }
  return std::nullopt;
}

}  // namespace

// An AND node with the tests of one column that combine (both_bounds)
// made one; a single operand left stands for the node.
Node merged_bounds(Node node, std::vector<Leaf>& leaves) {
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (node.children[i].kind != Node::Kind::Leaf) continue;
    for (size_t j = i + 1; j < node.children.size();) {
      Leaf& first = leaves[node.children[i].leaf];
      const Node& other = node.children[j];
      std::optional<Test> merged;
      if (other.kind == Node::Kind::Leaf && leaves[other.leaf].column.array == first.column.array)
        merged = both_bounds(first.test, leaves[other.leaf].test);
      if (!merged) {
        ++j;
        continue;
      }
      first.test = std::move(*merged);
      node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  if (node.children.size() == 1) return std::move(node.children.front());
  return node;
}

std::optional<Node> bind_tree(const ScanBatch& batch, const ScanFilter& f, const PreparedScanFilter::Lists& lists,
                              std::vector<Leaf>& leaves) {
  const bool is_and = f.as<ScanFilter::And>() != nullptr;
  if (is_and || f.as<ScanFilter::Or>()) {
    Node node{is_and ? Node::Kind::And : Node::Kind::Or, 0, {}};
    const auto operands = is_and ? chain_operands<ScanFilter::And>(f) : chain_operands<ScanFilter::Or>(f);
    for (const ScanFilter* operand : operands) {
      if (!operand) return std::nullopt;
      auto child = bind_tree(batch, *operand, lists, leaves);
      if (!child) return std::nullopt;
      node.children.push_back(std::move(*child));
    }
    if (!is_and) return node;
    return merged_bounds(std::move(node), leaves);
  }
  auto leaf = bind_leaf(batch, f, lists);
  if (!leaf) return std::nullopt;
  leaves.push_back(std::move(*leaf));
  return Node{Node::Kind::Leaf, leaves.size() - 1, {}};
}

}  // namespace scan_binding

std::vector<const ScanFilter*> filter_conjuncts(const ScanFilter& filter) {
  return scan_binding::chain_operands<ScanFilter::And>(filter);
}

}  // namespace zarn::storage
