// The scan batch filter (scan.h): a filter's bound tests (scan_binding.h)
// evaluated over candidate rows, each operand of an AND over the rows the
// ones before it passed and each of an OR over those the ones before it
// rejected; and the selected rows materialised again.
#include "storage/reads/scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/reads/scan_binding.h"

namespace zarn::storage {

// The bound tests this file evaluates (scan_binding.h).
using namespace scan_binding;

namespace {

// ---------------------------------------------------------------------------
// Evaluation over candidate rows.

// Every row of a batch read as a list of candidates without one being
// built: the filter's first test walks the rows themselves (the list of all
// rows cost a fill, a write and a read per row before any test ran).
struct AllRows {
  struct Iterator {
    uint32_t r;
    uint32_t operator*() const { return r; }
    Iterator& operator++() {
      ++r;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return r != other.r; }
  };
  uint32_t n = 0;
  Iterator begin() const { return {0}; }
  Iterator end() const { return {n}; }
  size_t size() const { return n; }
};

// Every row is written and the count advanced only on a pass: no branch on
// the outcome, which a selective test would mispredict row after row.
// `In` is a Rows list or AllRows. Lists up to a row group's size are
// written into this thread's scratch list, kept from batch to batch, and
// only the passes copied out: a fresh list of the whole batch cost a fill
// (and its pages' faults) each time, more than a selective test. Longer
// lists are not kept past their call.
constexpr size_t kScratchRows = size_t{1} << 17;

// This thread's one scratch list, at least `rows` long (rows <= kScratchRows).
// One for every test: a thread_local inside the template would be one per
// test kind, each kept as long.
uint32_t* scratch_rows(size_t rows) {
  thread_local Rows scratch;
  if (scratch.size() < rows) scratch.resize(rows);
  return scratch.data();
}

template <class In, class Pass>
Rows keep_if(const In& in, Pass pass) {
  const bool in_scratch = in.size() <= kScratchRows;
  Rows whole;
  if (!in_scratch) whole.resize(in.size());
  uint32_t* out = in_scratch ? scratch_rows(in.size()) : whole.data();
  size_t kept = 0;
  for (uint32_t r : in) {
    out[kept] = r;
    kept += pass(r) ? 1 : 0;
  }
  if (in_scratch) return Rows(out, out + kept);
  whole.resize(kept);
  return whole;
}

// The rows of a dictionary column whose key `pass` marks; `pass` has one
// more place than the dictionary has entries, left unmarked, which a key
// outside the dictionary reads. A NULL row never passes.
template <class In>
Rows keep_marked_keys(const Column& c, const std::vector<uint8_t>& pass, const In& in) {
  const auto outside = static_cast<uint32_t>(pass.size() - 1);
  const int32_t* keys = c.keys;
  const uint8_t* marked = pass.data();
  auto place = [&](uint32_t r) {
    const auto k = static_cast<uint32_t>(keys[r]);  // a negative key lands past the entries
    return k < outside ? k : outside;
  };
  if (c.array->null_count() == 0) return keep_if(in, [&](uint32_t r) { return marked[place(r)] != 0; });
  return keep_if(in, [&](uint32_t r) { return (marked[place(r)] != 0) & !c.array->IsNull(r); });
}

template <class In>
Rows eval_interval(const Column& c, const IntervalTest& t, const In& in) {
  if (t.lo > t.hi) return {};
  if (c.kind == ColumnKind::UInt64) {
    const auto lo = uint64_t(t.lo), hi = uint64_t(t.hi);
    const bool cut = t.except && *t.except >= 0 && *t.except <= Int128(std::numeric_limits<uint64_t>::max());
    const uint64_t except = cut ? uint64_t(*t.except) : 0;
    return keep_if(in, [&](uint32_t r) {
      if (c.is_null(r)) return false;
      const uint64_t v = c.uint_value(r);
      return v >= lo && v <= hi && !(cut && v == except);
    });
  }
  const auto lo = int64_t(t.lo), hi = int64_t(t.hi);
  const bool cut = t.except && *t.except >= std::numeric_limits<int64_t>::min() &&
                   *t.except <= std::numeric_limits<int64_t>::max();
  const int64_t except = cut ? int64_t(*t.except) : 0;
  if (c.kind == ColumnKind::Int64 && c.array->null_count() == 0) {
    // No NULLs: the values tested where they lie, without a test per row of
    // the validity or the column's kind.
    const int64_t* values = static_cast<const arrow::Int64Array*>(c.array)->raw_values();
    return keep_if(in, [&](uint32_t r) {
      const int64_t v = values[r];
      return v >= lo && v <= hi && !(cut && v == except);
    });
  }
  return keep_if(in, [&](uint32_t r) {
    if (c.is_null(r)) return false;
    const int64_t v = c.int_value(r);
    return v >= lo && v <= hi && !(cut && v == except);
  });
}

template <class In>
Rows eval_float(const Column& c, const FloatTest& t, const In& in) {
  auto plain_side = [](const FloatSide& s) { return !s.present || (!s.is_int && !std::isnan(s.d)); };
  if (c.array->null_count() == 0 && !t.except && (t.low.present || t.high.present) && plain_side(t.low) &&
      plain_side(t.high)) {
    // No NULLs and bounds that are numbers: plain comparisons, which a NaN
    // value fails as the orders above have it, on the values where they lie.
    const double* values = static_cast<const arrow::DoubleArray*>(c.array)->raw_values();
    const double lo = t.low.present ? t.low.d : -std::numeric_limits<double>::infinity();
    const double hi = t.high.present ? t.high.d : std::numeric_limits<double>::infinity();
    const bool lo_in = !t.low.present || t.low.inclusive, hi_in = !t.high.present || t.high.inclusive;
    auto keep = [&](auto low_test, auto high_test) {
      return keep_if(in, [&](uint32_t r) { return low_test(values[r]) && high_test(values[r]); });
    };
    auto ge = [&](double v) { return v >= lo; };
    auto gt = [&](double v) { return v > lo; };
    auto le = [&](double v) { return v <= hi; };
    auto lt = [&](double v) { return v < hi; };
    if (lo_in) return hi_in ? keep(ge, le) : keep(ge, lt);
    return hi_in ? keep(gt, le) : keep(gt, lt);
  }
  return keep_if(in, [&](uint32_t r) {
    if (c.is_null(r)) return false;
    const double v = c.float_value(r);
    if (t.low.present && !low_holds(t.low.order_of(v), t.low.inclusive)) return false;
    if (t.high.present && !high_holds(t.high.order_of(v), t.high.inclusive)) return false;
    if (t.except) {
      const Ord o = t.except->order_of(v);
      if (o != Ord::Less && o != Ord::Greater) return false;
    }
    return true;
  });
}

// A text's first eight bytes as a big-endian number, zeros past its end:
// a smaller number orders the text first byte for byte; equal numbers leave
// the order to the whole texts.
uint64_t leading_bytes(std::string_view v) {
  uint64_t x = 0;
  if (v.size() >= 8) {
    std::memcpy(&x, v.data(), 8);  // one load, no call
  } else {
    for (size_t i = 0; i < v.size(); ++i) x |= uint64_t(uint8_t(v[i])) << (8 * i);
  }
  return __builtin_bswap64(x);
}

// A text bound with its leading bytes: most values (dates against a date
// range among them) are ordered by one comparison of numbers, without a
// comparison of bytes.
struct TextBound {
  std::string_view text;
  uint64_t lead = 0;
  explicit TextBound(std::string_view t) : text(t), lead(leading_bytes(t)) {}
  Ord order_of(std::string_view v) const {
    const uint64_t x = leading_bytes(v);
    if (x != lead) return x < lead ? Ord::Less : Ord::Greater;
    return order(v, text);
  }
};

template <class In>
Rows eval_string(const Column& c, const StringTest& t, const In& in) {
  const std::optional<TextBound> low = t.low ? std::optional<TextBound>(*t.low) : std::nullopt;
  const std::optional<TextBound> high = t.high ? std::optional<TextBound>(*t.high) : std::nullopt;
  auto holds = [&](std::string_view v) {
    if (low && !low_holds(low->order_of(v), t.low_inclusive)) return false;
    if (high && !high_holds(high->order_of(v), t.high_inclusive)) return false;
    return !(t.except && v == *t.except);
  };
  if (c.kind == ColumnKind::DictUtf8 && uint64_t(c.dictionary->length()) <= in.size()) {
    // Each dictionary entry tested once, the rows by their key; a NULL entry
    // or a key outside the dictionary passes nothing, as is_null says.
    const int64_t entries = c.dictionary->length();
    std::vector<uint8_t> pass(static_cast<size_t>(entries) + 1, 0);
    if (c.dictionary->null_count() == 0) {
      for (int64_t k = 0; k < entries; ++k) pass[static_cast<size_t>(k)] = holds(c.dictionary->GetView(k));
    } else {
      for (int64_t k = 0; k < entries; ++k)
        pass[static_cast<size_t>(k)] = !c.dictionary->IsNull(k) && holds(c.dictionary->GetView(k));
    }
    return keep_marked_keys(c, pass, in);
  }
  return keep_if(in, [&](uint32_t r) { return !c.is_null(r) && holds(c.string_value(r)); });
}

template <class In>
Rows eval_leaf(const Leaf& leaf, const In& in) {
  const Column& c = leaf.column;
  return std::visit(
      [&](const auto& t) -> Rows {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, IntervalTest>) {
          return eval_interval(c, t, in);
        } else if constexpr (std::is_same_v<T, FloatTest>) {
          return eval_float(c, t, in);
        } else if constexpr (std::is_same_v<T, StringTest>) {
          return eval_string(c, t, in);
        } else if constexpr (std::is_same_v<T, IntSetTest>) {
          const IntSet& set = *t.set;
          if (c.kind == ColumnKind::Int64 && c.array->null_count() == 0) {
            const int64_t* values = static_cast<const arrow::Int64Array*>(c.array)->raw_values();
            if (!set.bits.empty() && set.base >= std::numeric_limits<int64_t>::min() &&
                set.base <= std::numeric_limits<int64_t>::max()) {
              // The bitmap in 64-bit arithmetic: the wrapped difference of a
              // value below the base or past the span lands past the bitmap
              // or on an unset bit (a set bit at `at` holds the one 64-bit
              // value congruent to base + at), so no Int128 per row.
              const auto base = uint64_t(int64_t(set.base));
              const uint64_t places = uint64_t(set.bits.size()) * 64;
              const uint64_t* bits = set.bits.data();
              return keep_if(in, [&](uint32_t r) {
                const uint64_t at = uint64_t(values[r]) - base;
                return at < places && ((bits[at >> 6] >> (at & 63)) & 1) != 0;
              });
            }
            return keep_if(in, [&](uint32_t r) { return set.contains(Int128(values[r])); });
          }
          return keep_if(in, [&](uint32_t r) {
            if (c.is_null(r)) return false;
            const Int128 v = c.kind == ColumnKind::UInt64 ? Int128(c.uint_value(r)) : Int128(c.int_value(r));
            return set.contains(v);
          });
        } else if constexpr (std::is_same_v<T, FloatSetTest>) {
          return keep_if(in, [&](uint32_t r) {
            if (c.is_null(r)) return false;
            const double v = c.float_value(r);
            return !std::isnan(v) && std::binary_search(t.values->begin(), t.values->end(), v);
          });
        } else if constexpr (std::is_same_v<T, StringSetTest>) {
          return keep_if(in, [&](uint32_t r) {
            return !c.is_null(r) && std::binary_search(t.values->begin(), t.values->end(), c.string_value(r));
          });
        } else if constexpr (std::is_same_v<T, DictKeysTest>) {
          const int64_t entries = c.dictionary->length();
          if (uint64_t(entries) <= in.size()) {
            // The keys marked once, each row tested by its key; the marked
            // keys are non-NULL entries, so a row passes only through one.
            std::vector<uint8_t> pass(static_cast<size_t>(entries) + 1, 0);
            for (int32_t k : t.keys) pass[static_cast<size_t>(k)] = 1;
            return keep_marked_keys(c, pass, in);
          }
          return keep_if(in, [&](uint32_t r) {
            return !c.is_null(r) && std::binary_search(t.keys.begin(), t.keys.end(), c.keys[r]);
          });
        } else if constexpr (std::is_same_v<T, NullTest>) {
          return keep_if(in, [&](uint32_t r) { return c.is_null(r) != t.negated; });
        } else {
          return Rows{};
        }
      },
      leaf.test);
}

Rows eval_node(const Node& node, const std::vector<Leaf>& leaves, Rows candidates, size_t row_count) {
  switch (node.kind) {
    case Node::Kind::Leaf:
      return eval_leaf(leaves[node.leaf], candidates);
    case Node::Kind::And:
      for (const Node& child : node.children) {
        if (candidates.empty()) break;
        candidates = eval_node(child, leaves, std::move(candidates), row_count);
      }
      return candidates;
    case Node::Kind::Or: {
      // Each operand sees only the rows the earlier ones rejected.
      std::vector<uint8_t> passed(row_count, 0);
      Rows rest = candidates;
      for (const Node& child : node.children) {
        if (rest.empty()) break;
        const Rows hits = eval_node(child, leaves, rest, row_count);
        for (uint32_t r : hits) passed[r] = 1;
        Rows remaining;
        std::set_difference(rest.begin(), rest.end(), hits.begin(), hits.end(), std::back_inserter(remaining));
        rest = std::move(remaining);
      }
      return keep_if(candidates, [&](uint32_t r) { return passed[r] != 0; });
    }
  }
  return {};
}

}  // namespace

ScanBatch project_scan_batch(std::shared_ptr<arrow::RecordBatch> batch, uint64_t base_row) {
  ScanBatch out;
  const auto& schema = batch->schema();
  for (int i = 0; i < batch->num_columns(); ++i) out.columns.emplace_back(schema->field(i), batch->column(i));
  out.row_count = uint64_t(batch->num_rows());
  out.selection = RowSelection{true, {}};
  out.base_row = base_row;
  return out;
}

FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const ScanFilter* filter) {
  if (!filter || batch.row_count == 0) return batch;
  return filter_scan_batch(std::move(batch), PreparedScanFilter(filter));
}

namespace {

// Whether the batch's columns can be read by row numbers of 32 bits.
bool selectable(const ScanBatch& batch) {
  // Selections hold 32-bit row numbers.
  if (batch.row_count > std::numeric_limits<uint32_t>::max()) return false;
  for (const auto& [field, array] : batch.columns)
    if (uint64_t(array->length()) < batch.row_count) return false;
  return true;
}

// The rows of `candidates` (none: every row of the batch) that pass `tree`.
Rows evaluate(const Node& tree, const std::vector<Leaf>& leaves, const ScanBatch& batch,
              const std::vector<uint32_t>* candidates) {
  if (candidates) return eval_node(tree, leaves, *candidates, batch.row_count);
  const AllRows all{static_cast<uint32_t>(batch.row_count)};
  if (tree.kind == Node::Kind::Leaf) return eval_leaf(leaves[tree.leaf], all);
  if (tree.kind == Node::Kind::And && !tree.children.empty() && tree.children.front().kind == Node::Kind::Leaf) {
    // The first test over the rows themselves, the others over its passes,
    // in the order eval_node takes them.
    Rows selected = eval_leaf(leaves[tree.children.front().leaf], all);
    for (size_t i = 1; i < tree.children.size() && !selected.empty(); ++i)
      selected = eval_node(tree.children[i], leaves, std::move(selected), batch.row_count);
    return selected;
  }
  Rows every(batch.row_count);
  for (uint32_t r = 0; r < every.size(); ++r) every[r] = r;
  return eval_node(tree, leaves, std::move(every), batch.row_count);
}

void set_selection(ScanBatch& batch, Rows selected) {
  if (selected.size() == batch.row_count) batch.selection = RowSelection{true, {}};
  else batch.selection = RowSelection{false, std::move(selected)};
}

}  // namespace

FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const PreparedScanFilter& prepared) {
  const ScanFilter* filter = prepared.filter();
  if (!filter || batch.row_count == 0) return batch;
  if (!selectable(batch)) return not_applicable;
  std::vector<Leaf> leaves;
  auto tree = bind_tree(batch, *filter, *prepared.lists(), leaves);
  if (!tree) return not_applicable;
  set_selection(batch, evaluate(*tree, leaves, batch, nullptr));
  return batch;
}

FastPath<ScanBatch> narrow_scan_batch(ScanBatch batch, const PreparedScanFilter& prepared,
                                      std::span<const ScanFilter* const> conjuncts) {
  if (conjuncts.empty() || batch.row_count == 0) return batch;
  if (!batch.selection.all && batch.selection.rows.empty()) return batch;
  if (!selectable(batch)) return not_applicable;
  std::vector<Leaf> leaves;
  Node node{Node::Kind::And, 0, {}};
  for (const ScanFilter* conjunct : conjuncts) {
    if (!conjunct) return not_applicable;
    auto child = bind_tree(batch, *conjunct, *prepared.lists(), leaves);
    if (!child) return not_applicable;
    node.children.push_back(std::move(*child));
  }
  const Node tree = merged_bounds(std::move(node), leaves);
  set_selection(batch, evaluate(tree, leaves, batch, batch.selection.all ? nullptr : &batch.selection.rows));
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> scan_output_schema(ScanBatch batch) {
  if (batch.columns.empty()) return invalid_data("a record batch needs at least one column to give its row count");
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [field, array] : batch.columns) {
    fields.push_back(std::make_shared<arrow::Field>(field->name(), field->type(), field->nullable(), field->metadata()));
    arrays.push_back(std::move(array));
  }
  int64_t rows = arrays.front()->length();
  if (!batch.selection.all) {
    ZARN_TRY(ensure_arrow_compute());
    arrow::UInt32Builder builder(memory::arrow_pool());
    ZARN_TRY_ARROW(builder.AppendValues(batch.selection.rows));
    std::shared_ptr<arrow::Array> indices;
    ZARN_TRY_ARROW(builder.Finish(&indices));
    arrow::compute::ExecContext ctx(memory::arrow_pool());
    for (auto& array : arrays) {
      auto taken = arrow::compute::Take(array, indices, arrow::compute::TakeOptions::BoundsCheck(), &ctx);
      if (!taken.ok()) return arrow_invalid_data(taken.status());
      array = taken->make_array();
    }
    rows = int64_t(batch.selection.rows.size());
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  ZARN_TRY_ARROW(out->Validate());
  return out;
}

}  // namespace zarn::storage
