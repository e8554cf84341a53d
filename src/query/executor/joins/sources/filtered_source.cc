#include "query/executor/joins/sources/filtered_source.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_output.h"
#include "query/executor/select/projection.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::joins {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Partitions of consecutive row groups, folded side by side.
constexpr uint64_t kPartitions = 8;

// Whether every column `e` reads belongs to this source: qualified by its
// name, or unqualified and of no other source.
bool reads_source_alone(const storage::TableStorage& table, const sql::SqlExpr& e, const std::string& qualifier,
                        const std::function<bool(const std::string&)>& elsewhere) {
  // As written: a qualified reference names its source even where another
  // source holds a column of the same name (n1.n_name beside n2.n_name).
  const std::vector<std::string> refs = expr_column_names(e);
  if (refs.empty()) return false;
  for (const auto& r : refs) {
    const std::string bare(trim_double_quotes(strip_table_qualifier(r)));
    const bool qualified = bare.size() != trim_double_quotes(r).size();
    if (qualified) {
      const std::string_view q = std::string_view(r).substr(0, r.size() - strip_table_qualifier(r).size() - 1);
      if (trim_double_quotes(q) != qualifier) return false;
    } else if (elsewhere(bare)) {
      return false;
    }
    if (bare != "_id" && !table.has_column(bare)) return false;
  }
  return true;
}

bool comparison_holds(storage::ScanOperator op, int order) {
  switch (op) {
    case storage::ScanOperator::Eq: return order == 0;
    case storage::ScanOperator::NotEq: return order != 0;
    case storage::ScanOperator::Lt: return order < 0;
    case storage::ScanOperator::Le: return order <= 0;
    case storage::ScanOperator::Gt: return order > 0;
    case storage::ScanOperator::Ge: return order >= 0;
  }
  return false;
}

// A dictionary text column's parts: its codes and its entries.
struct DictText {
  const arrow::Array* array = nullptr;
  const int32_t* keys = nullptr;
  std::shared_ptr<arrow::Array> entries;
  const arrow::StringArray* values() const { return static_cast<const arrow::StringArray*>(entries.get()); }
  // The row's entry, none for a NULL (null key, key outside, null entry).
  std::optional<int32_t> key(int64_t r) const {
    if (array->IsNull(r)) return std::nullopt;
    const int32_t k = keys[r];
    if (k < 0 || k >= values()->length() || values()->IsNull(k)) return std::nullopt;
    return k;
  }
};

std::optional<DictText> dictionary_text(const arrow::Array& a) {
  if (a.type_id() != arrow::Type::DICTIONARY) return std::nullopt;
  const auto& d = static_cast<const arrow::DictionaryArray&>(a);
  if (d.indices()->type_id() != arrow::Type::INT32 || d.dictionary()->type_id() != arrow::Type::STRING)
    return std::nullopt;
  return DictText{&a, static_cast<const arrow::Int32Array&>(*d.indices()).raw_values(), d.dictionary()};
}

// The entries of two dictionaries ranked in one order, so that codes
// compare as their values do; kept while the next batches share the
// dictionaries (the cache holds them, so an address is never reused). Each
// side has one place more than its entries, ranked -1 like a NULL entry,
// where a key outside the entries is read.
struct RankCache {
  std::shared_ptr<arrow::Array> entries[2];
  std::vector<int64_t> rank[2];

  void rank_for(const DictText (&d)[2]) {
    if (entries[0] == d[0].entries && entries[1] == d[1].entries) return;
    std::vector<std::string_view> values;
    for (const auto& side : d)
      for (int64_t k = 0; k < side.values()->length(); ++k)
        if (!side.values()->IsNull(k)) values.push_back(side.values()->GetView(k));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (int s = 0; s < 2; ++s) {
      entries[s] = d[s].entries;
      rank[s].assign(size_t(d[s].values()->length()) + 1, -1);
      for (int64_t k = 0; k < d[s].values()->length(); ++k)
        if (!d[s].values()->IsNull(k))
          rank[s][size_t(k)] = std::lower_bound(values.begin(), values.end(), d[s].values()->GetView(k)) - values.begin();
    }
  }
};

// Narrows the batch's selection to its rows for which `pass(row)` holds.
// Each row is written and the count advanced by the test's outcome, without
// a branch on it: about half the rows passing is common.
template <class Pass>
void keep_rows_that(storage::ScanBatch& batch, Pass pass) {
  std::vector<uint32_t> kept;
  size_t count = 0;
  if (batch.selection.all) {
    kept.resize(batch.row_count);
    for (uint32_t r = 0; r < batch.row_count; ++r) {
      kept[count] = r;
      count += pass(r) ? 1 : 0;
    }
  } else {
    kept.resize(batch.selection.rows.size());
    for (uint32_t r : batch.selection.rows) {
      kept[count] = r;
      count += pass(r) ? 1 : 0;
    }
  }
  kept.resize(count);
  batch.selection = storage::RowSelection{false, std::move(kept)};
}

// Calls `keep` with the test `op` names, a function of the two sides'
// values: the operator is chosen once, not per row.
template <class Keep>
void with_comparison(storage::ScanOperator op, Keep keep) {
  switch (op) {
    case storage::ScanOperator::Eq: return keep([](auto x, auto y) { return x == y; });
    case storage::ScanOperator::NotEq: return keep([](auto x, auto y) { return x != y; });
    case storage::ScanOperator::Lt: return keep([](auto x, auto y) { return x < y; });
    case storage::ScanOperator::Le: return keep([](auto x, auto y) { return x <= y; });
    case storage::ScanOperator::Gt: return keep([](auto x, auto y) { return x > y; });
    case storage::ScanOperator::Ge: return keep([](auto x, auto y) { return x >= y; });
  }
  keep([](auto, auto) { return false; });
}

// Calls `use(pass)` with the test of a row's entries' ranks against `op`
// (false for a NULL on either side). A key outside its entries reads the
// place past them: a row costs two loads and no branch, the operator
// chosen once per batch.
template <class Use>
void ranked_test(const DictText (&d)[2], const RankCache& cache, storage::ScanOperator op, Use use) {
  const int64_t* rank0 = cache.rank[0].data();
  const int64_t* rank1 = cache.rank[1].data();
  const auto past0 = static_cast<uint32_t>(cache.rank[0].size() - 1);
  const auto past1 = static_cast<uint32_t>(cache.rank[1].size() - 1);
  const int32_t* keys0 = d[0].keys;
  const int32_t* keys1 = d[1].keys;
  const arrow::Array& a0 = *d[0].array;
  const arrow::Array& a1 = *d[1].array;
  const bool nulls = a0.null_count() != 0 || a1.null_count() != 0;
  auto keep = [&](auto holds) {
    auto ranks = [&](uint32_t r) {
      const uint32_t k0 = static_cast<uint32_t>(keys0[r]), k1 = static_cast<uint32_t>(keys1[r]);
      return std::pair{rank0[k0 < past0 ? k0 : past0], rank1[k1 < past1 ? k1 : past1]};
    };
    if (!nulls) {
      use([&](uint32_t r) {
        const auto [x, y] = ranks(r);
        return (x >= 0) & (y >= 0) & holds(x, y);
      });
    } else {
      use([&](uint32_t r) {
        const auto [x, y] = ranks(r);
        return (x >= 0) & (y >= 0) & !a0.IsNull(r) & !a1.IsNull(r) & holds(x, y);
      });
    }
  };
  with_comparison(op, keep);
}

// Calls `use(pass)` with the test of a row's numbers (of one Arrow type on
// both sides) against `op`, as the comparison kernel compares them: a NaN
// is unordered and unequal to everything. A row costs two loads and no
// branch, the operator chosen once per batch.
template <class ArrowType, class Use>
void ordered_test(const arrow::Array& a0, const arrow::Array& a1, storage::ScanOperator op, Use use) {
  using Values = arrow::NumericArray<ArrowType>;
  const auto* x = static_cast<const Values&>(a0).raw_values();
  const auto* y = static_cast<const Values&>(a1).raw_values();
  const bool nulls = a0.null_count() != 0 || a1.null_count() != 0;
  auto keep = [&](auto holds) {
    if (!nulls) use([&](uint32_t r) { return holds(x[r], y[r]); });
    else use([&](uint32_t r) { return a0.IsValid(r) & a1.IsValid(r) & holds(x[r], y[r]); });
  };
  with_comparison(op, keep);
}

// As ordered_test for two number columns of one type; false when the
// arrays are not such a pair.
template <class Use>
bool numbers_test(const arrow::Array& a0, const arrow::Array& a1, storage::ScanOperator op, Use use) {
  if (!a0.type()->Equals(*a1.type())) return false;
  switch (a0.type_id()) {
    case arrow::Type::INT8: ordered_test<arrow::Int8Type>(a0, a1, op, use); return true;
    case arrow::Type::INT16: ordered_test<arrow::Int16Type>(a0, a1, op, use); return true;
    case arrow::Type::INT32: ordered_test<arrow::Int32Type>(a0, a1, op, use); return true;
    case arrow::Type::INT64: ordered_test<arrow::Int64Type>(a0, a1, op, use); return true;
    case arrow::Type::UINT8: ordered_test<arrow::UInt8Type>(a0, a1, op, use); return true;
    case arrow::Type::UINT16: ordered_test<arrow::UInt16Type>(a0, a1, op, use); return true;
    case arrow::Type::UINT32: ordered_test<arrow::UInt32Type>(a0, a1, op, use); return true;
    case arrow::Type::UINT64: ordered_test<arrow::UInt64Type>(a0, a1, op, use); return true;
    case arrow::Type::FLOAT: ordered_test<arrow::FloatType>(a0, a1, op, use); return true;
    case arrow::Type::DOUBLE: ordered_test<arrow::DoubleType>(a0, a1, op, use); return true;
    case arrow::Type::DATE32: ordered_test<arrow::Date32Type>(a0, a1, op, use); return true;
    case arrow::Type::DATE64: ordered_test<arrow::Date64Type>(a0, a1, op, use); return true;
    case arrow::Type::TIMESTAMP: ordered_test<arrow::TimestampType>(a0, a1, op, use); return true;
    default: return false;
  }
}

// Two byte strings' order as std::string_view::compare gives it (bytes
// unsigned), eight bytes at a time: a date as text differs within its
// first eight.
__attribute__((always_inline)) inline int compare_bytes(const uint8_t* a, int32_t la, const uint8_t* b,
                                                       int32_t lb) {
  const int32_t n = std::min(la, lb);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// A text column's bytes at a row read in place, dictionary or plain: no
// text is built and no call made per row.
class TextCells {
 public:
  static std::optional<TextCells> of(const arrow::Array& a) {
    TextCells t;
    const arrow::StringArray* text = nullptr;
    if (auto d = dictionary_text(a)) {
      t.keys_ = d->keys;
      text = d->values();
      t.entries_ = static_cast<uint64_t>(text->length());
      if (text->null_count() != 0) t.entry_bits_ = text->null_bitmap_data(), t.entry_offset_ = text->offset();
    } else if (a.type_id() == arrow::Type::STRING) {
      text = static_cast<const arrow::StringArray*>(&a);
    } else {
      return std::nullopt;
    }
    if (a.null_count() != 0) t.row_bits_ = a.null_bitmap_data(), t.row_offset_ = a.offset();
    t.offsets_ = text->raw_value_offsets();
    t.data_ = text->raw_data();
    if (!t.data_) t.data_ = reinterpret_cast<const uint8_t*>("");
    return t;
  }
  // False for NULL (a NULL row, a key outside the entries or a NULL entry).
  __attribute__((always_inline)) bool at(uint32_t r, const uint8_t*& bytes, int32_t& length) const {
    if (row_bits_ && !arrow::bit_util::GetBit(row_bits_, row_offset_ + r)) return false;
    int64_t k = r;
    if (keys_) {
      k = keys_[r];
      if (static_cast<uint64_t>(k) >= entries_) return false;
      if (entry_bits_ && !arrow::bit_util::GetBit(entry_bits_, entry_offset_ + k)) return false;
    }
    bytes = data_ + offsets_[k];
    length = offsets_[k + 1] - offsets_[k];
    return true;
  }
  bool dictionary() const { return keys_ != nullptr; }

 private:
  TextCells() = default;
  const int32_t* keys_ = nullptr;  // none for plain text
  uint64_t entries_ = 0;
  const int32_t* offsets_ = nullptr;
  const uint8_t* data_ = nullptr;
  const uint8_t* row_bits_ = nullptr;
  int64_t row_offset_ = 0;
  const uint8_t* entry_bits_ = nullptr;
  int64_t entry_offset_ = 0;
};

// Calls `use(pass)` with the test of two text columns' bytes at a row
// against `op` (false where a side is NULL), the operator chosen once.
template <class Use>
void text_test(const TextCells& t0, const TextCells& t1, storage::ScanOperator op, Use use) {
  with_comparison(op, [&](auto holds) {
    use([&](uint32_t r) __attribute__((always_inline)) {
      const uint8_t *a = nullptr, *b = nullptr;
      int32_t la = 0, lb = 0;
      const bool both = t0.at(r, a, la) & t1.at(r, b, lb);
      return both && holds(compare_bytes(a, la, b, lb), 0);
    });
  });
}

// Calls `use(pass)` with the test of a row of the batch against `c` (false
// where a side is NULL), `rows` the count of rows it will be asked of;
// false, `use` not called, when a column is missing. Not applicable when
// the two are read as arrays of different kinds.
template <class Use>
FastPath<bool> comparison_test(const storage::ScanBatch& batch, const ColumnComparison& c, RankCache& cache,
                               size_t rows, Use use) {
  const arrow::Array* sides[2] = {nullptr, nullptr};
  const std::string* names[2] = {&c.left, &c.right};
  for (int s = 0; s < 2; ++s)
    for (const auto& [field, array] : batch.columns)
      if (!sides[s] && iequals_ascii(field->name(), *names[s])) sides[s] = array.get();
  if (!sides[0] || !sides[1]) return false;
  const auto d0 = dictionary_text(*sides[0]), d1 = dictionary_text(*sides[1]);
  const auto t0 = TextCells::of(*sides[0]), t1 = TextCells::of(*sides[1]);
  if (d0 && d1) {
    const DictText d[2] = {*d0, *d1};
    const size_t entries = size_t(d[0].values()->length() + d[1].values()->length());
    const bool cached = cache.entries[0] == d[0].entries && cache.entries[1] == d[1].entries;
    if (!cached && rows < 4 * entries) {
      // Few rows against large dictionaries: their values compared directly.
      text_test(*t0, *t1, c.op, use);
      return true;
    }
    cache.rank_for(d);
    ranked_test(d, cache, c.op, use);
  } else if (t0 && t1) {
    // Plain texts, or one side a dictionary and the other plain (a row
    // group that stored one column's few texts as a dictionary).
    text_test(*t0, *t1, c.op, use);
  } else if (!numbers_test(*sides[0], *sides[1], c.op, use)) {
    return not_applicable;
  }
  return true;
}

// Narrows the batch's selection to the rows passing `c`; the batch as it is
// when a column is missing. Not applicable when the two columns are read
// as arrays of different kinds.
FastPath<bool> keep_comparison(storage::ScanBatch& batch, const ColumnComparison& c, RankCache& cache) {
  if (!batch.selection.all && batch.selection.rows.empty()) return true;
  const size_t rows = batch.selection.all ? batch.row_count : batch.selection.rows.size();
  FastPath<bool> kept = comparison_test(batch, c, cache, rows, [&](auto pass) { keep_rows_that(batch, pass); });
  if (kept.ok()) return true;
  return kept;
}

// Per selected row of the batch, in order, whether it passes every one of
// `flag`'s comparisons (`caches` one per comparison); not applicable as
// comparison_test.
FastPath<std::shared_ptr<arrow::Array>> flag_rows(const storage::ScanBatch& batch, const ComparisonFlag& flag,
                                                  std::vector<RankCache>& caches) {
  const size_t rows = batch.selection.all ? batch.row_count : batch.selection.rows.size();
  std::vector<uint8_t> passes(rows, 1);
  for (size_t i = 0; i < flag.comparisons.size() && rows != 0; ++i) {
    FastPath<bool> tested = comparison_test(batch, flag.comparisons[i], caches[i], rows, [&](auto pass) {
      uint8_t* out = passes.data();
      if (batch.selection.all) {
        for (uint32_t r = 0; r < batch.row_count; ++r) out[r] &= pass(r) ? 1 : 0;
      } else {
        size_t at = 0;
        for (uint32_t r : batch.selection.rows) out[at++] &= pass(r) ? 1 : 0;
      }
    });
    if (!tested.ok()) return std::move(tested).template without_value<std::shared_ptr<arrow::Array>>();
    if (!tested.value()) return not_applicable;
  }
  // Packed eight rows a byte, without a builder's call per row.
  ZARN_ASSIGN_OR_RETURN_ARROW(std::shared_ptr<arrow::Buffer> bits,
                              arrow::AllocateBuffer(static_cast<int64_t>((rows + 7) / 8), memory::arrow_pool()));
  uint8_t* packed = bits->mutable_data();
  for (size_t byte = 0; byte < (rows + 7) / 8; ++byte) {
    uint8_t b = 0;
    for (size_t i = 0; i < 8 && byte * 8 + i < rows; ++i) b |= static_cast<uint8_t>(passes[byte * 8 + i] << i);
    packed[byte] = b;
  }
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::BooleanArray>(static_cast<int64_t>(rows), bits));
}

// Which entries of the last dictionary met match a pattern; kept while the
// next batches share that dictionary (the cache holds it, so an address is
// never reused).
struct PatternCache {
  std::shared_ptr<arrow::Array> entries;
  std::vector<uint8_t> hit;
};

// Narrows the batch's selection to the rows passing the condition; not
// applicable when its column is read in a form other than text.
FastPath<bool> keep_pattern(storage::ScanBatch& batch, const TextPatternCondition& c, PatternCache& cache) {
  if (!batch.selection.all && batch.selection.rows.empty()) return true;
  const arrow::Array* column = nullptr;
  for (const auto& [field, array] : batch.columns)
    if (!column && iequals_ascii(field->name(), c.column)) column = array.get();
  if (!column) return not_applicable;
  const bool negated = c.negated;
  if (const auto d = dictionary_text(*column)) {
    if (cache.entries != d->entries) {
      cache.entries = d->entries;
      cache.hit.assign(size_t(d->values()->length()), 0);
      for (int64_t k = 0; k < d->values()->length(); ++k)
        if (!d->values()->IsNull(k)) cache.hit[size_t(k)] = c.pattern->matches(d->values()->GetView(k)) != negated;
    }
    keep_rows_that(batch, [&](uint32_t r) {
      const auto k = d->key(r);
      return k && cache.hit[size_t(*k)];
    });
    return true;
  }
  if (column->type_id() != arrow::Type::STRING) return not_applicable;
  const auto* text = static_cast<const arrow::StringArray*>(column);
  keep_rows_that(batch, [&](uint32_t r) { return !text->IsNull(r) && c.pattern->matches(text->GetView(r)) != negated; });
  return true;
}

// Narrows the batch's selection to the rows whose key is in the set; the
// batch as it is when the column is missing or of another kind of key.
Status keep_keys_in(storage::ScanBatch& batch, const KeySet& keys) {
  if (!batch.selection.all && batch.selection.rows.empty()) return ok_status();
  std::shared_ptr<arrow::Array> column;
  for (const auto& [field, array] : batch.columns)
    if (!column && iequals_ascii(field->name(), keys.column())) column = array;
  if (!column) return ok_status();
  if (keys.has_bitmap() && column->type_id() == arrow::Type::INT64) {
    const auto& ints = static_cast<const arrow::Int64Array&>(*column);
    const int64_t* values = ints.raw_values();
    const bool nulls = ints.null_count() != 0;
    if (nulls) {
      keep_rows_that(batch, [&](uint32_t r) { return ints.IsValid(r) && keys.holds_integer(values[r]); });
      return ok_status();
    }
    const bool all = batch.selection.all;
    const size_t count = all ? batch.row_count : batch.selection.rows.size();
    std::vector<uint32_t> kept(count);
    kept.resize(keys.keep_integers(values, all ? nullptr : batch.selection.rows.data(), count, kept.data()));
    batch.selection = storage::RowSelection{false, std::move(kept)};
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(KeyCells cells, KeyCells::make(column));
  if (!keys.comparable(cells)) return ok_status();
  constexpr size_t kAhead = 8;
  std::vector<uint32_t> kept;
  if (batch.selection.all) {
    kept.reserve(batch.row_count);
    for (uint32_t r = 0; r < batch.row_count; ++r) {
      if (r + kAhead < batch.row_count) keys.prefetch(cells, r + kAhead);
      if (keys.contains(cells, r)) kept.push_back(r);
    }
  } else {
    const auto& rows = batch.selection.rows;
    kept.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + kAhead < rows.size()) keys.prefetch(cells, rows[i + kAhead]);
      if (keys.contains(cells, rows[i])) kept.push_back(rows[i]);
    }
  }
  batch.selection = storage::RowSelection{false, std::move(kept)};
  return ok_status();
}

}  // namespace

namespace {

// The test of keep_integers over one way of naming rows. Its state is held
// in locals, which the stores to `kept` cannot be taken to change, and a
// value outside the bitmap reads bit 0 by a mask rather than a branch.
template <class RowAt>
size_t keep_in_bitmap(const uint64_t* bits, uint64_t low, uint64_t span, const int64_t* values, RowAt row_at,
                      size_t count, uint32_t* kept) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t r = row_at(i);
    const uint64_t at = static_cast<uint64_t>(values[r]) - low;
    const uint64_t inside = at < span ? 1 : 0;
    const uint64_t bit = at & (0 - inside);
    kept[n] = r;
    n += inside & (bits[bit >> 6] >> (bit & 63));
  }
  return n;
}

}  // namespace

size_t KeySet::keep_integers(const int64_t* values, const uint32_t* rows, size_t count, uint32_t* kept) const {
  const uint64_t* bits = bits_.data();
  const auto low = static_cast<uint64_t>(low_);
  if (!rows)
    return keep_in_bitmap(bits, low, span_, values, [](size_t i) { return static_cast<uint32_t>(i); }, count, kept);
  return keep_in_bitmap(bits, low, span_, values, [rows](size_t i) { return rows[i]; }, count, kept);
}

FastPath<std::shared_ptr<const KeySet>> KeySet::of(std::string column, const std::shared_ptr<arrow::Array>& keys) {
  auto cells = KeyCells::make(keys);
  if (!cells.ok()) return std::move(cells).error();
  if (cells->domain() == KeyDomain::Other) return not_applicable;
  auto set = std::make_shared<KeySet>();
  set->column_ = std::move(column);
  set->cells_ = std::move(*cells);
  // Integers (not dates or instants, whose words are scaled) spanning at
  // most 256 values per key (32 bytes of bitmap a key, less than the hash
  // table holds for it, and one probe without a miss chain), or 2^26
  // values (a bitmap of 8 MiB, made in well under a millisecond and cheaper
  // to test than a hash probe: a table read in key order walks it in order,
  // as in a scan of orders by the keys of their filtered lines), and 2^28
  // values in any case.
  const KeyCells& c = set->cells_;
  if (c.domain() == KeyDomain::Number && c.integer_words()) {
    std::optional<std::pair<int64_t, int64_t>> range;
    for (int64_t r = 0; r < c.length(); ++r) {
      if (c.is_null(r)) continue;
      const auto v = static_cast<int64_t>(c.word(r));
      range = range ? std::pair{std::min(range->first, v), std::max(range->second, v)} : std::pair{v, v};
    }
    if (range) {
      const uint64_t span = static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first) + 1;
      if (span != 0 && span <= (uint64_t{1} << 28) &&
          span <= std::max<uint64_t>(uint64_t{1} << 26, 256 * static_cast<uint64_t>(c.length()))) {
        set->low_ = range->first;
        set->span_ = span;
        set->bits_.assign((span + 63) / 64, 0);
        for (int64_t r = 0; r < c.length(); ++r) {
          if (c.is_null(r)) continue;
          const uint64_t at = c.word(r) - static_cast<uint64_t>(set->low_);
          set->bits_[at >> 6] |= uint64_t{1} << (at & 63);
        }
      }
    }
  }
  if (set->bits_.empty()) set->table_ = std::make_unique<KeyHashTable>(set->cells_);
  return std::shared_ptr<const KeySet>(std::move(set));
}

const KeyHashTable& KeySet::table() const {
  // Without a bitmap the table was built with the set.
  if (!bits_.empty()) std::call_once(table_once_, [this] { table_ = std::make_unique<KeyHashTable>(cells_); });
  return *table_;
}

bool KeySet::comparable(const KeyCells& cells) const { return comparable_key_domains(cells.domain(), cells_.domain()); }

// The kinds two columns compare as the comparison kernel compares them
// when both are of that one kind.
bool comparable_column_kind(storage::DataType t) {
  using T = storage::DataType;
  switch (t) {
    case T::Int8: case T::Int16: case T::Int32: case T::Int64: case T::UInt8: case T::UInt16: case T::UInt32:
    case T::UInt64: case T::Float32: case T::Float64: case T::String: case T::Date: case T::Timestamp:
      return true;
    default:
      return false;
  }
}

std::vector<ColumnComparison> own_column_comparisons(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::string& qualifier,
                                                     const std::function<bool(const std::string&)>& elsewhere,
                                                     std::vector<sql::SqlExpr>* written) {
  // The scan finds columns ignoring case, the evaluator by their spelling.
  auto alone_up_to_case = [&](const std::string& name) {
    int same = 0;
    for (const auto& [n, t] : table.column_schema()) same += iequals_ascii(n, name) ? 1 : 0;
    return same == 1;
  };
  std::vector<ColumnComparison> out;
  for (auto& c : split_conjuncts(where)) {
    const auto* op = c.as<sql::SqlExpr::BinaryOp>();
    if (!op || op->op > sql::BinaryOperator::Ge) continue;
    const auto* left = op->left->as<sql::SqlExpr::Column>();
    const auto* right = op->right->as<sql::SqlExpr::Column>();
    if (!left || !right || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    const std::string l(trim_double_quotes(strip_table_qualifier(left->name)));
    const std::string r(trim_double_quotes(strip_table_qualifier(right->name)));
    const auto type = table.has_column(l);
    if (!type || table.has_column(r) != type || !comparable_column_kind(*type)) continue;
    if (!alone_up_to_case(l) || !alone_up_to_case(r)) continue;
    out.push_back({l, r, storage::ScanOperator(uint8_t(op->op))});
    if (written) written->push_back(c);
  }
  return out;
}

std::vector<TextPatternCondition> own_text_patterns(const storage::TableStorage& table, const sql::SqlExpr& e,
                                                    const std::string& qualifier,
                                                    const std::function<bool(const std::string&)>& elsewhere) {
  std::vector<TextPatternCondition> out;
  for (auto& c : split_conjuncts(e)) {
    const auto* like = c.as<sql::SqlExpr::Like>();
    if (!like || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    const std::string column(trim_double_quotes(strip_table_qualifier(like->column)));
    if (table.has_column(column) != storage::DataType::String) continue;
    auto pattern = data::LikePattern::compile(like->pattern);
    if (!pattern.ok()) continue;
    out.push_back({column, std::make_shared<const data::LikePattern>(std::move(pattern).value()), like->negated, c});
  }
  return out;
}

std::optional<storage::ScanFilter> own_conjuncts_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                        const std::string& qualifier,
                                                        const std::function<bool(const std::string&)>& elsewhere,
                                                        std::vector<std::string>* taken) {
  const std::vector<std::string> names{qualifier};
  std::vector<sql::SqlExpr> own;
  for (auto& c : split_conjuncts(where)) {
    if (contains_subquery(c) || !reads_source_alone(table, c, qualifier, elsewhere)) continue;
    if (exact_scan_filter(table, c, names)) own.push_back(std::move(c));
  }
  if (own.empty()) return std::nullopt;
  std::vector<std::string> texts;
  if (taken)
    for (const auto& c : own) texts.push_back(sql::expr_text(c));
  auto filter = exact_scan_filter(table, *and_all(std::move(own)), names);
  if (filter && taken) taken->insert(taken->end(), texts.begin(), texts.end());
  return filter;
}

std::optional<storage::ScanFilter> whole_where_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::string& qualifier,
                                                     const std::function<bool(const std::string&)>& elsewhere) {
  const std::vector<std::string> names{qualifier};
  for (const auto& c : split_conjuncts(where))
    if (contains_subquery(c) || !reads_source_alone(table, c, qualifier, elsewhere)) return std::nullopt;
  return exact_scan_filter(table, where, names);
}

FastPath<BatchPtr> read_filtered_source(storage::TableStorage& table, const std::vector<std::string>& columns,
                                        bool with_id, const storage::ScanFilter* filter,
                                        const std::vector<ColumnComparison>& comparisons,
                                        const std::vector<std::shared_ptr<const KeySet>>& key_sets,
                                        const std::vector<TextPatternCondition>& patterns,
                                        const std::vector<std::string>* output,
                                        const storage::ScanFilter* row_groups,
                                        const std::vector<ComparisonFlag>& flags, size_t keys_first) {
  // "_id" first, then the columns in list order, each once.
  std::vector<std::string> order;
  if (with_id) order.push_back("_id");
  auto add = [&](const std::string& c) {
    if (c != "_id" && std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  };
  for (const auto& c : columns) add(c);
  // The columns handed on, in the read's order; a flag's own columns only
  // where asked for.
  const std::vector<std::string>& asked = output ? *output : columns;
  for (const auto& flag : flags)
    for (const auto& c : flag.comparisons) add(c.left), add(c.right);
  if (order.empty()) return not_applicable;
  for (const auto& c : order)
    if (!reads_as_plain_value(table, c)) return not_applicable;
  std::vector<std::string> shown;
  for (const auto& c : order)
    if ((!output && (flags.empty() || c == "_id")) || std::find(asked.begin(), asked.end(), c) != asked.end())
      shown.push_back(c);
  if (shown.empty() && flags.empty()) return not_applicable;
  const bool narrowed_read = shown.size() != order.size();
  for (const auto& flag : flags) shown.push_back(flag.name);

  const storage::BatchScanRequest request{order, row_groups ? row_groups : filter, /*dictionary_text=*/true};
  auto parts = storage::scan_batches(table, request, kPartitions);
  if (parts.is_error()) return std::move(parts).error();
  if (!parts.applicable() || parts.value().empty()) return not_applicable;
  auto& sources = parts.value();

  struct Part {
    std::vector<BatchPtr> kept;
    FastPath<bool> outcome = true;
    std::vector<RankCache> ranks;  // one per comparison
    std::vector<PatternCache> hits;  // one per pattern
    std::vector<std::vector<RankCache>> flag_ranks;  // one per flag's comparison
  };
  std::vector<Part> out(sources.size());
  const storage::PreparedScanFilter prepared(filter);
  const bool filter_first = route_family_enabled("filterfirst");
  if (!route_family_enabled("keysfirst")) keys_first = 0;
  parallel::for_each(sources.size(), [&](size_t p) {
    Part& part = out[p];
    part.ranks.resize(comparisons.size());
    part.hits.resize(patterns.size());
    part.flag_ranks.resize(flags.size());
    for (size_t f = 0; f < flags.size(); ++f) part.flag_ranks[f].resize(flags[f].comparisons.size());
    // Keys first: a probe per row is cheaper than comparing texts. Each
    // test reads its own columns, so that a row group read test by test
    // decodes the later tests' columns only for the rows still kept.
    std::vector<storage::BatchSource::RowTest> tests;
    for (size_t k = 0; k < key_sets.size(); ++k) {
      const auto& keys = key_sets[k];
      tests.push_back({{keys->column()},
                       [keys](storage::ScanBatch& b) -> FastPath<bool> {
                         Status kept = keep_keys_in(b, *keys);
                         if (!kept.ok()) return std::move(kept).error();
                         return true;
                       },
                       // Only a bitmap's probe is cheap enough to meet every row.
                       k < keys_first && keys->has_bitmap()});
    }
    for (size_t i = 0; i < comparisons.size(); ++i)
      tests.push_back({{comparisons[i].left, comparisons[i].right}, [&, i](storage::ScanBatch& b) {
                         return keep_comparison(b, comparisons[i], part.ranks[i]);
                       }});
    for (size_t i = 0; i < patterns.size(); ++i)
      tests.push_back({{patterns[i].column}, [&, i](storage::ScanBatch& b) {
                         return keep_pattern(b, patterns[i], part.hits[i]);
                       }});
    for (uint64_t position = 0;;) {
      auto next = sources[p].next_selected(prepared, position, filter_first, tests);
      if (next.is_error()) {
        part.outcome = std::move(next).error();
        return;
      }
      if (!next.applicable()) {
        part.outcome = not_applicable;
        return;
      }
      if (!next.value()) return;
      FastPath<storage::ScanBatch> chosen = std::move(*next.value());
      position += chosen.value().row_count;
      // Keeps the first batch even when empty: its columns give the shape.
      if (!chosen.value().selection.all && chosen.value().selection.rows.empty() && !part.kept.empty()) continue;
      // Flags from the batch's columns as read, before their rows are taken.
      std::vector<std::shared_ptr<arrow::Array>> flagged;
      for (size_t f = 0; f < flags.size(); ++f) {
        auto flag = flag_rows(chosen.value(), flags[f], part.flag_ranks[f]);
        if (!flag.ok()) {
          part.outcome = std::move(flag).without_value<bool>();
          return;
        }
        flagged.push_back(std::move(flag).value());
      }
      auto rows = storage::scan_output_schema(std::move(chosen).value());
      if (!rows.ok()) {
        part.outcome = std::move(rows).error();
        return;
      }
      BatchPtr handed = *rows;
      if (narrowed_read) {
        // Columns read only for the conditions go before any text is decoded.
        std::vector<int> at;
        for (const auto& name : shown)
          if (const int i = handed->schema()->GetFieldIndex(name); i >= 0) at.push_back(i);
        auto narrowed = handed->SelectColumns(at);
        if (!narrowed.ok()) {
          part.outcome = not_applicable;
          return;
        }
        handed = *narrowed;
      }
      for (size_t f = 0; f < flags.size(); ++f) {
        auto with_flag = handed->AddColumn(handed->num_columns(), arrow::field(flags[f].name, arrow::boolean()),
                                           flagged[f]);
        if (!with_flag.ok()) {
          part.outcome = not_applicable;
          return;
        }
        handed = *with_flag;
      }
      part.kept.push_back(decode_dictionary_columns(handed));
    }
  });

  std::vector<BatchPtr> batches;
  for (auto& part : out) {
    if (part.outcome.is_error()) return std::move(part.outcome).error();
    if (!part.outcome.applicable()) return not_applicable;
    for (auto& b : part.kept) batches.push_back(std::move(b));
  }
  if (batches.empty()) {
    // The zone maps passed over every row group: no row passes, in the
    // merged read's shape.
    std::vector<std::string> stored(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(flags.size()));
    if (stored.empty()) return not_applicable;
    auto none = storage::read_rows_to_arrow(table, stored, 0, uint64_t{0});
    if (!none.ok()) return std::move(none).error();
    BatchPtr empty = std::move(none).value();
    for (const auto& flag : flags) {
      auto no_flags = arrow::MakeArrayOfNull(arrow::boolean(), 0);
      if (!no_flags.ok()) return not_applicable;
      auto with_flag = empty->AddColumn(empty->num_columns(), arrow::field(flag.name, arrow::boolean()), *no_flags);
      if (!with_flag.ok()) return not_applicable;
      empty = *with_flag;
    }
    return empty;
  }
  // Each batch in the merged read's column order.
  for (auto& b : batches) {
    std::vector<int> at;
    for (const auto& name : shown) {
      const int i = b->schema()->GetFieldIndex(name);
      if (i < 0) return not_applicable;
      at.push_back(i);
    }
    auto selected = b->SelectColumns(at);
    if (!selected.ok()) return not_applicable;
    b = *selected;
  }
  for (const auto& b : batches)
    if (!b->schema()->Equals(*batches[0]->schema(), /*check_metadata=*/false)) return not_applicable;
  if (batches.size() == 1) return batches[0];
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  auto whole_columns = concat_columns(batches);
  if (!whole_columns.ok()) return not_applicable;
  return arrow::RecordBatch::Make(batches[0]->schema(), rows, std::move(*whole_columns));
}

}  // namespace zarn::query::joins
