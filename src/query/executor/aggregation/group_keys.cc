#include "query/executor/aggregation/group_keys.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/tasks/cancel.h"
#include "common/hash_mix.h"
#include "common/memory.h"
#include "common/probe_table.h"
#include "common/tasks/parallel.h"
#include "query/executor/expressions/arrow_kernels.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

uint64_t mix(uint64_t x) { return mix64(x); }

constexpr uint64_t kNullHash = 0x9e3779b97f4a7c15ULL;

// Open addressing over group numbers; a slot keeps the row hash so that
// cells are compared only for hashes that match.
class GroupTable {
 public:
  explicit GroupTable(int64_t rows) {
    size_t want = 64;
    while (want < static_cast<size_t>(std::min<int64_t>(rows, 1 << 20)) / 4) want <<= 1;
    slots_.assign(want, Slot{});
  }

  // The group of a row with hash h; `same(g)` compares the row with the first
  // row of group g. A new group takes the next number.
  template <class Same>
  uint32_t find_or_add(uint64_t h, Same&& same, Groups& out, int64_t row) {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.group == kEmpty) {
        uint32_t g = static_cast<uint32_t>(out.first_row.size());
        s = Slot{h, g};
        out.first_row.push_back(row);
        if (++used_ * 2 > slots_.size()) grow();
        return g;
      }
      if (s.hash == h && same(s.group)) return s.group;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t group = kEmpty;
  };

  void grow() {
    grow_probe_table(
        slots_, slots_.size() * 2, [](const Slot& s) { return s.group != kEmpty; },
        [](const Slot& s) { return s.hash; });
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// One key as hash and equality of two of its rows.
class KeyColumn {
 public:
  explicit KeyColumn(ArrayPtr a) : array_(std::move(a)) {}
  virtual ~KeyColumn() = default;
  uint64_t hash(int64_t r) const { return array_->IsNull(r) ? kNullHash : value_hash(r); }
  bool equal(int64_t a, int64_t b) const {
    bool na = array_->IsNull(a), nb = array_->IsNull(b);
    if (na || nb) return na && nb;
    return value_equal(a, b);
  }

 protected:
  virtual uint64_t value_hash(int64_t r) const = 0;
  virtual bool value_equal(int64_t a, int64_t b) const = 0;
  ArrayPtr array_;
};

// A column's cells as words, one per row.
using Words = memory::ScratchVector<uint64_t>;

bool is_integer_like(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::DATE32: case arrow::Type::DATE64: case arrow::Type::TIMESTAMP: case arrow::Type::TIME32:
    case arrow::Type::TIME64: case arrow::Type::DURATION:
      return true;
    default: return false;
  }
}

// One cell of an integer-like array of `width` bytes as a 64-bit word
// (equal words, equal values, within one column; the signed order of the
// words is that of the values read as signed numbers).
uint64_t integer_word(const uint8_t* base, int width, int64_t r) {
  const uint8_t* p = base + r * width;
  switch (width) {
    case 1: return static_cast<uint64_t>(*reinterpret_cast<const int8_t*>(p));
    case 2: { int16_t v; std::memcpy(&v, p, 2); return static_cast<uint64_t>(v); }
    case 4: { int32_t v; std::memcpy(&v, p, 4); return static_cast<uint64_t>(v); }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

const uint8_t* integer_base(const arrow::Array& a, int* width) {
  const auto& data = *a.data();
  *width = static_cast<const arrow::FixedWidthType&>(*a.type()).bit_width() / 8;
  return data.buffers[1]->data() + data.offset * *width;
}

Words integer_words(const arrow::Array& a) {
  int width = 0;
  const uint8_t* base = integer_base(a, &width);
  // Scratch memory, left unset until filled: a fresh vector of a large
  // key's words cost more in zeroed pages than the filling does.
  Words out(static_cast<size_t>(a.length()));
  parallel::for_range(out.size(), size_t{1} << 16, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) out[r] = integer_word(base, width, static_cast<int64_t>(r));
  });
  return out;
}

// Whether `word(r)` over rows [0, n) never falls or never rises (as signed
// numbers): every value then fills one stretch of rows. Stops at the first
// row that breaks both, which in rows of no order comes within a few.
template <class Word>
bool monotone_words(int64_t n, Word&& word) {
  bool up = true, down = true;
  int64_t before = n > 0 ? static_cast<int64_t>(word(0)) : 0;
  for (int64_t r = 1; r < n && (up || down); ++r) {
    const int64_t now = static_cast<int64_t>(word(r));
    up &= before <= now;
    down &= before >= now;
    before = now;
  }
  return up || down;
}

// An integer-like key without NULLs whose values come in stretches of rows
// (the order keys of lines joined in the lines' order).
bool integer_key_in_runs(const arrow::Array& a) {
  if (a.null_count() > 0) return false;
  int width = 0;
  const uint8_t* base = integer_base(a, &width);
  return monotone_words(a.length(), [&](int64_t r) { return integer_word(base, width, r); });
}

class IntegerKey final : public KeyColumn {
 public:
  explicit IntegerKey(ArrayPtr a) : KeyColumn(std::move(a)), words_(integer_words(*array_)) {}
  uint64_t value_hash(int64_t r) const override { return mix(words_[r]); }
  bool value_equal(int64_t a, int64_t b) const override { return words_[a] == words_[b]; }

 private:
  Words words_;
};

// -0.0 as 0.0 and every NaN as one pattern, so equal numbers share a word.
uint64_t float_word(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  if (v == 0) v = 0;
  return std::bit_cast<uint64_t>(v);
}

template <class ArrowArray>
class FloatKey final : public KeyColumn {
 public:
  explicit FloatKey(ArrayPtr a) : KeyColumn(std::move(a)), typed_(static_cast<const ArrowArray&>(*array_)) {}
  uint64_t value_hash(int64_t r) const override { return mix(float_word(typed_.Value(r))); }
  bool value_equal(int64_t a, int64_t b) const override {
    return float_word(typed_.Value(a)) == float_word(typed_.Value(b));
  }

 private:
  const ArrowArray& typed_;
};

class BoolKey final : public KeyColumn {
 public:
  explicit BoolKey(ArrayPtr a) : KeyColumn(std::move(a)), typed_(static_cast<const arrow::BooleanArray&>(*array_)) {}
  uint64_t value_hash(int64_t r) const override { return mix(typed_.Value(r) ? 2 : 1); }
  bool value_equal(int64_t a, int64_t b) const override { return typed_.Value(a) == typed_.Value(b); }

 private:
  const arrow::BooleanArray& typed_;
};

template <class ArrowArray>
class BytesKey final : public KeyColumn {
 public:
  explicit BytesKey(ArrayPtr a) : KeyColumn(std::move(a)), typed_(static_cast<const ArrowArray&>(*array_)) {}
  uint64_t value_hash(int64_t r) const override {
    auto v = typed_.GetView(r);
    return mix(std::hash<std::string_view>{}(std::string_view(v.data(), v.size())) + v.size());
  }
  bool value_equal(int64_t a, int64_t b) const override { return typed_.GetView(a) == typed_.GetView(b); }

 private:
  const ArrowArray& typed_;
};

// Kinds without a typed key (lists, decimals, ...): through Arrow scalars.
class ScalarKey final : public KeyColumn {
 public:
  explicit ScalarKey(ArrayPtr a) : KeyColumn(std::move(a)) {}
  uint64_t value_hash(int64_t r) const override { return mix(scalar(r)->hash()); }
  bool value_equal(int64_t a, int64_t b) const override { return scalar(a)->Equals(*scalar(b)); }

 private:
  std::shared_ptr<arrow::Scalar> scalar(int64_t r) const {
    auto s = array_->GetScalar(r);
    return s.ok() ? *s : std::make_shared<arrow::NullScalar>();
  }
};


Result<std::unique_ptr<KeyColumn>> make_key(ArrayPtr a) {
  using T = arrow::Type;
  ZARN_ASSIGN_OR_RETURN(a, decode_dictionary(a));
  const auto id = a->type_id();
  if (is_integer_like(id)) return std::unique_ptr<KeyColumn>(new IntegerKey(a));
  switch (id) {
    case T::DOUBLE: return std::unique_ptr<KeyColumn>(new FloatKey<arrow::DoubleArray>(a));
    case T::FLOAT: return std::unique_ptr<KeyColumn>(new FloatKey<arrow::FloatArray>(a));
    case T::BOOL: return std::unique_ptr<KeyColumn>(new BoolKey(a));
    case T::STRING: case T::BINARY: return std::unique_ptr<KeyColumn>(new BytesKey<arrow::BinaryArray>(a));
    case T::LARGE_STRING: case T::LARGE_BINARY:
      return std::unique_ptr<KeyColumn>(new BytesKey<arrow::LargeBinaryArray>(a));
    default: return std::unique_ptr<KeyColumn>(new ScalarKey(a));
  }
}

// Charges the groups made since the last charge, every 4096 rows and at the
// end; the statement's cancel token is looked at as often.
class GroupCharges {
 public:
  explicit GroupCharges(AggregationBudget* budget) : budget_(budget) {}
  Status after_row(int64_t r, const Groups& g) {
    if ((r & 4095) != 4095) return ok_status();
    ZARN_TRY(check_cancelled());
    return at_end(g);
  }
  Status at_end(const Groups& g) {
    if (!budget_) return ok_status();
    const size_t now = g.count();
    Status st = budget_->charge((now - charged_) * kBytesPerGroup);
    charged_ = now;
    return st;
  }

 private:
  AggregationBudget* budget_;
  size_t charged_ = 0;
};

Groups with_rows(int64_t rows) {
  Groups g;
  g.group_of_row.resize(static_cast<size_t>(rows));
  return g;
}

// Many rows are grouped on the pool: rows are split by key hash into
// partitions (equal keys always share one), each partition numbers its own
// groups in row order, and the groups are then renumbered by their first
// rows, which gives exactly the numbers of one serial pass.
constexpr int64_t kParallelGroupRows = int64_t{1} << 17;
constexpr int64_t kChunkRows = int64_t{1} << 16;
constexpr int kPartitionBits = 6;
constexpr size_t kPartitions = size_t{1} << kPartitionBits;

bool group_in_parallel(int64_t rows) {
  return rows >= kParallelGroupRows && rows < int64_t{UINT32_MAX} && parallel::concurrency() >= 2;
}

// `hash(r)` is equal for rows with equal keys; `same(a, b)` tells whether
// rows a and b hold equal keys (NULL equal only to NULL).
template <class Hash, class Same>
Result<Groups> partitioned_groups(int64_t rows, Hash&& hash, Same&& same, AggregationBudget* budget) {
  const size_t n = static_cast<size_t>(rows);
  const size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  auto chunk_rows = [&](size_t c) {
    return std::pair<size_t, size_t>(c * kChunkRows, std::min(n, (c + 1) * kChunkRows));
  };
  std::vector<uint64_t> hashes(n);
  // Rows of each partition in row order: per chunk counts, then offsets.
  std::vector<uint32_t> counts(chunks * kPartitions, 0);
  parallel::for_each(chunks, [&](size_t c) {
    auto [lo, hi] = chunk_rows(c);
    uint32_t* cnt = &counts[c * kPartitions];
    for (size_t r = lo; r < hi; ++r) {
      hashes[r] = hash(static_cast<int64_t>(r));
      ++cnt[hashes[r] >> (64 - kPartitionBits)];
    }
  });
  std::vector<size_t> part_begin(kPartitions + 1, 0);
  std::vector<uint32_t> offsets(chunks * kPartitions);
  {
    size_t at = 0;
    for (size_t p = 0; p < kPartitions; ++p) {
      part_begin[p] = at;
      for (size_t c = 0; c < chunks; ++c) {
        offsets[c * kPartitions + p] = static_cast<uint32_t>(at);
        at += counts[c * kPartitions + p];
      }
    }
    part_begin[kPartitions] = at;
  }
  std::vector<uint32_t> order(n);
  parallel::for_each(chunks, [&](size_t c) {
    auto [lo, hi] = chunk_rows(c);
    uint32_t* off = &offsets[c * kPartitions];
    for (size_t r = lo; r < hi; ++r) order[off[hashes[r] >> (64 - kPartitionBits)]++] = static_cast<uint32_t>(r);
  });

  // Each partition: local group numbers into group_of_row, first rows kept.
  Groups out = with_rows(rows);
  std::vector<Groups> local(kPartitions);
  std::vector<Status> failed(kPartitions, ok_status());
  parallel::for_each(kPartitions, [&](size_t p) {
    const size_t lo = part_begin[p], hi = part_begin[p + 1];
    if (lo == hi) return;
    Groups& mine = local[p];
    GroupTable table(static_cast<int64_t>(hi - lo));
    size_t charged = 0;
    for (size_t i = lo; i < hi; ++i) {
      const int64_t r = order[i];
      auto same_as = [&](uint32_t g) { return same(r, mine.first_row[g]); };
      out.group_of_row[r] = table.find_or_add(hashes[r], same_as, mine, r);
      if (((i - lo) & 4095) == 4095 || i + 1 == hi) {
        Status st = check_cancelled();
        if (st.ok() && budget) st = budget->charge((mine.count() - charged) * kBytesPerGroup);
        charged = mine.count();
        if (!st.ok()) {
          failed[p] = std::move(st);
          return;
        }
      }
    }
  });
  for (auto& st : failed) ZARN_TRY(std::move(st));

  // Global numbers: the rank of each group's first row among all first rows.
  std::vector<uint8_t> is_first(n, 0);
  parallel::for_each(kPartitions, [&](size_t p) {
    for (int64_t f : local[p].first_row) is_first[f] = 1;
  });
  std::vector<uint32_t> firsts_before(chunks + 1, 0);
  parallel::for_each(chunks, [&](size_t c) {
    auto [lo, hi] = chunk_rows(c);
    uint32_t k = 0;
    for (size_t r = lo; r < hi; ++r) k += is_first[r];
    firsts_before[c + 1] = k;
  });
  for (size_t c = 0; c < chunks; ++c) firsts_before[c + 1] += firsts_before[c];
  out.first_row.resize(firsts_before[chunks]);
  // The row order of the partitions is spent: its words hold the ranks.
  std::vector<uint32_t>& rank = order;
  parallel::for_each(chunks, [&](size_t c) {
    auto [lo, hi] = chunk_rows(c);
    uint32_t k = firsts_before[c];
    for (size_t r = lo; r < hi; ++r)
      if (is_first[r]) rank[r] = k, out.first_row[k++] = static_cast<int64_t>(r);
  });
  std::vector<std::vector<uint32_t>> global(kPartitions);
  parallel::for_each(kPartitions, [&](size_t p) {
    global[p].resize(local[p].count());
    for (size_t g = 0; g < local[p].count(); ++g) global[p][g] = rank[local[p].first_row[g]];
  });
  parallel::for_each(chunks, [&](size_t c) {
    auto [lo, hi] = chunk_rows(c);
    for (size_t r = lo; r < hi; ++r) out.group_of_row[r] = global[hashes[r] >> (64 - kPartitionBits)][out.group_of_row[r]];
  });
  return out;
}

Result<Groups> general_groups(const std::vector<ArrayPtr>& keys, int64_t rows, AggregationBudget* budget) {
  std::vector<std::unique_ptr<KeyColumn>> cols;
  for (const auto& k : keys) {
    ZARN_ASSIGN_OR_RETURN(auto c, make_key(k));
    cols.push_back(std::move(c));
  }
  auto row_hash = [&](int64_t r) {
    uint64_t h = 0x2545f4914f6cdd1dULL;
    for (const auto& c : cols) h = mix(h ^ c->hash(r)) + 0x9e3779b97f4a7c15ULL;
    return h;
  };
  if (group_in_parallel(rows)) {
    auto same = [&](int64_t a, int64_t b) {
      for (const auto& c : cols)
        if (!c->equal(a, b)) return false;
      return true;
    };
    return partitioned_groups(rows, row_hash, same, budget);
  }
  Groups out = with_rows(rows);
  GroupTable table(rows);
  GroupCharges charges(budget);
  for (int64_t r = 0; r < rows; ++r) {
    const uint64_t h = row_hash(r);
    auto same = [&](uint32_t g) {
      int64_t f = out.first_row[g];
      for (const auto& c : cols)
        if (!c->equal(r, f)) return false;
      return true;
    };
    out.group_of_row[r] = table.find_or_add(h, same, out, r);
    ZARN_TRY(charges.after_row(r, out));
  }
  ZARN_TRY(charges.at_end(out));
  return out;
}

// One key read cell by cell: `is_null(r)`, `cell(r)` (values compared with
// ==) and `hash(r)`. NULL rows form one group.
template <class IsNull, class Cell, class Hash>
Result<Groups> typed_groups(int64_t rows, IsNull&& is_null, Cell&& cell, Hash&& hash, AggregationBudget* budget) {
  if (group_in_parallel(rows)) {
    auto any_hash = [&](int64_t r) { return is_null(r) ? kNullHash : hash(r); };
    auto same = [&](int64_t a, int64_t b) {
      const bool na = is_null(a), nb = is_null(b);
      return na || nb ? na && nb : cell(a) == cell(b);
    };
    return partitioned_groups(rows, any_hash, same, budget);
  }
  Groups out = with_rows(rows);
  GroupTable table(rows);
  constexpr uint32_t kNone = UINT32_MAX;
  uint32_t null_group = kNone;
  GroupCharges charges(budget);
  for (int64_t r = 0; r < rows; ++r) {
    if (is_null(r)) {
      if (null_group == kNone) {
        null_group = static_cast<uint32_t>(out.first_row.size());
        out.first_row.push_back(r);
      }
      out.group_of_row[r] = null_group;
    } else {
      const auto v = cell(r);
      auto same = [&](uint32_t g) { return g != null_group && cell(out.first_row[g]) == v; };
      out.group_of_row[r] = table.find_or_add(hash(r), same, out, r);
    }
    ZARN_TRY(charges.after_row(r, out));
  }
  ZARN_TRY(charges.at_end(out));
  return out;
}

// Words of a narrow range over many rows, on the pool: each word's first
// row found through a table over the range (the least row kept), those rows
// marked and walked in order to number the words as one serial pass does,
// then every row's group read from the table. The budget is charged once,
// for every group.
Result<Groups> dense_word_groups_in_parallel(const Words& words, uint64_t low, uint64_t span,
                                             AggregationBudget* budget) {
  const int64_t rows = static_cast<int64_t>(words.size());
  Groups out = with_rows(rows);
  std::unique_ptr<std::atomic<uint32_t>[]> slot(new std::atomic<uint32_t>[span]);
  parallel::for_range(span, 1 << 16, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) slot[i].store(UINT32_MAX, std::memory_order_relaxed);
  });
  const auto stretches = static_cast<size_t>((rows + kChunkRows - 1) / kChunkRows);
  parallel::for_each(stretches, [&](size_t c) {
    const int64_t end = std::min(rows, static_cast<int64_t>(c + 1) * kChunkRows);
    for (int64_t r = static_cast<int64_t>(c) * kChunkRows; r < end; ++r) {
      std::atomic<uint32_t>& first = slot[words[r] - low];
      uint32_t now = first.load(std::memory_order_relaxed);
      while (static_cast<uint32_t>(r) < now && !first.compare_exchange_weak(now, static_cast<uint32_t>(r),
                                                                            std::memory_order_relaxed)) {
      }
    }
  });
  ZARN_TRY(check_cancelled());
  std::vector<uint64_t> is_first(static_cast<size_t>((rows + 63) / 64), 0);
  for (size_t i = 0; i < span; ++i) {
    const uint32_t r = slot[i].load(std::memory_order_relaxed);
    if (r != UINT32_MAX) is_first[r >> 6] |= uint64_t{1} << (r & 63);
  }
  // In row order, each first row's word takes the next number.
  for (size_t w = 0; w < is_first.size(); ++w)
    for (uint64_t bits = is_first[w]; bits != 0; bits &= bits - 1) {
      const auto r = static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      slot[words[r] - low].store(static_cast<uint32_t>(out.first_row.size()), std::memory_order_relaxed);
      out.first_row.push_back(r);
    }
  parallel::for_range(static_cast<size_t>(rows), static_cast<size_t>(kChunkRows), [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) out.group_of_row[r] = slot[words[r] - low].load(std::memory_order_relaxed);
  });
  GroupCharges charges(budget);
  ZARN_TRY(charges.at_end(out));
  return out;
}

// Words of a narrow range: a direct table from word to group instead of
// hashing (same numbering).
Result<Groups> dense_word_groups(const Words& words, uint64_t low, uint64_t span,
                                 AggregationBudget* budget) {
  const int64_t rows = static_cast<int64_t>(words.size());
  if (group_in_parallel(rows)) return dense_word_groups_in_parallel(words, low, span, budget);
  Groups out = with_rows(rows);
  std::vector<uint32_t> slot(span, UINT32_MAX);
  GroupCharges charges(budget);
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t& g = slot[words[r] - low];
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(out.first_row.size());
      out.first_row.push_back(r);
    }
    out.group_of_row[r] = g;
    ZARN_TRY(charges.after_row(r, out));
  }
  ZARN_TRY(charges.at_end(out));
  return out;
}

// Words whose every value fills one stretch of rows: each stretch is a
// group, numbered as they come (the numbers of the serial fold), with no
// table at all. Many rows are numbered in slices on the pool: each slice
// counts the stretches that start in it, and then numbers its rows from
// the count of the slices before it.
Result<Groups> run_groups(const Words& words, AggregationBudget* budget) {
  const int64_t rows = static_cast<int64_t>(words.size());
  Groups out = with_rows(rows);
  out.in_runs = true;
  auto starts = [&](int64_t r) { return r > 0 && words[r] != words[r - 1]; };
  const size_t slices = group_in_parallel(rows) ? static_cast<size_t>((rows + kChunkRows - 1) / kChunkRows) : 1;
  const int64_t slice_rows = (rows + static_cast<int64_t>(slices) - 1) / static_cast<int64_t>(slices);
  auto slice_of = [&](size_t s) {
    const int64_t lo = static_cast<int64_t>(s) * slice_rows;
    return std::pair<int64_t, int64_t>(lo, std::min(rows, lo + slice_rows));
  };
  // Counted first: a group a row copied again at every growth costs more.
  std::vector<size_t> before(slices + 1, 0);
  parallel::for_each(slices, [&](size_t s) {
    const auto [lo, hi] = slice_of(s);
    size_t c = 0;
    for (int64_t r = lo; r < hi; ++r) c += starts(r);
    before[s + 1] = c;
  });
  for (size_t s = 0; s < slices; ++s) before[s + 1] += before[s];
  out.first_row.resize(rows > 0 ? before[slices] + 1 : 0);
  if (rows > 0) out.first_row[0] = 0;
  parallel::for_each(slices, [&](size_t s) {
    const auto [lo, hi] = slice_of(s);
    auto g = static_cast<uint32_t>(before[s]);
    for (int64_t r = lo; r < hi; ++r) {
      if (starts(r)) out.first_row[++g] = r;
      out.group_of_row[r] = g;
    }
  });
  GroupCharges charges(budget);
  ZARN_TRY(check_cancelled());
  ZARN_TRY(charges.at_end(out));
  return out;
}

template <class IsNull>
Result<Groups> word_groups(const Words& words, IsNull&& is_null, bool any_null,
                           AggregationBudget* budget) {
  const int64_t rows = static_cast<int64_t>(words.size());
  if (!any_null && rows > 0 && monotone_words(rows, [&](int64_t r) { return words[r]; }))
    return run_groups(words, budget);
  if (!any_null && rows > 0) {
    auto [lo, hi] = std::minmax_element(words.begin(), words.end());
    const uint64_t span = *hi - *lo + 1;
    // A serial fold takes a table of up to 16 entries per row, which costs
    // less to clear than a hash table of the rows' keys costs to fill.
    const uint64_t per_row = group_in_parallel(rows) ? 1 : 16;
    if (span != 0 && span <= std::max<uint64_t>(per_row * static_cast<uint64_t>(rows), 1u << 16) &&
        span <= (1u << 24))
      return dense_word_groups(words, *lo, span, budget);
  }
  return typed_groups(
      rows, is_null, [&](int64_t r) { return words[r]; }, [&](int64_t r) { return mix(words[r]); }, budget);
}

template <class ArrowArray>
Result<Groups> bytes_groups(const arrow::Array& key, int64_t rows, AggregationBudget* budget) {
  const auto& a = static_cast<const ArrowArray&>(key);
  return typed_groups(
      rows, [&](int64_t r) { return a.IsNull(r); }, [&](int64_t r) { return a.GetView(r); },
      [&](int64_t r) { return mix(std::hash<std::string_view>{}(a.GetView(r))); }, budget);
}

// One key of any kind, through its typed route where it has one.
Result<Groups> single_key_groups(ArrayPtr key, int64_t rows, AggregationBudget* budget) {
  using T = arrow::Type;
  ZARN_ASSIGN_OR_RETURN(key, decode_dictionary(key));
  if (is_integer_like(key->type_id())) {
    const auto& k = *key;
    return word_groups(integer_words(k), [&](int64_t r) { return k.IsNull(r); }, k.null_count() > 0, budget);
  }
  switch (key->type_id()) {
    case T::STRING: case T::BINARY: return bytes_groups<arrow::BinaryArray>(*key, rows, budget);
    case T::LARGE_STRING: case T::LARGE_BINARY: return bytes_groups<arrow::LargeBinaryArray>(*key, rows, budget);
    default: return general_groups({key}, rows, budget);
  }
}

// Whether the key holds one value in each of the groups: at every row the
// value of its group's first row, by the general road's equality.
Result<bool> one_value_per_group(const ArrayPtr& key, const Groups& groups) {
  ZARN_ASSIGN_OR_RETURN(auto column, make_key(key));
  const int64_t rows = static_cast<int64_t>(groups.group_of_row.size());
  if (static_cast<int64_t>(groups.count()) == rows) return true;
  constexpr int64_t kStretch = 1 << 16;
  std::atomic<bool> differs{false};
  parallel::for_each(static_cast<size_t>((rows + kStretch - 1) / kStretch), [&](size_t c) {
    const int64_t from = static_cast<int64_t>(c) * kStretch, to = std::min(rows, from + kStretch);
    for (int64_t r = from; r < to && !differs.load(std::memory_order_relaxed); ++r)
      if (!column->equal(r, groups.first_row[groups.group_of_row[r]])) differs.store(true);
  });
  return !differs.load();
}

// Several keys, the integer-like ones first: each numbered on its own
// (exact codes, NULL one of them) and joined to the groups of the keys
// before it as one word of two codes, numbered again, except a key that
// holds one value in each of those groups, which adds nothing (a customer's
// name beside the customer's key), and a key in each of whose groups the
// keys numbered before it hold one value, whose groups are the joined ones. Groups are numbered by their first rows
// whatever the keys' order, as on the general road.
Result<Groups> combined_groups(const std::vector<ArrayPtr>& keys, int64_t rows, AggregationBudget* budget) {
  std::vector<size_t> order;
  // An integer key in runs first: it is numbered without a table, and is
  // often the finest key (the order's key beside its customer's), which
  // leaves the others a test of one value per group.
  std::vector<bool> in_runs(keys.size(), false);
  for (size_t k = 0; k < keys.size(); ++k)
    if (is_integer_like(keys[k]->type_id()) && integer_key_in_runs(*keys[k])) {
      in_runs[k] = true;
      order.push_back(k);
    }
  for (size_t k = 0; k < keys.size(); ++k)
    if (is_integer_like(keys[k]->type_id()) && !in_runs[k]) order.push_back(k);
  for (size_t k = 0; k < keys.size(); ++k)
    if (!is_integer_like(keys[k]->type_id())) order.push_back(k);
  std::optional<Groups> so_far;
  std::vector<size_t> coded;  // the keys numbered so far
  for (size_t k : order) {
    if (so_far) {
      ZARN_ASSIGN_OR_RETURN(bool adds_nothing, one_value_per_group(keys[k], *so_far));
      if (adds_nothing) continue;
    }
    ZARN_ASSIGN_OR_RETURN(Groups codes, single_key_groups(keys[k], rows, nullptr));
    // The keys before it may hold one value in each of its groups (the
    // customer's key beside the order's): its groups are then the new ones.
    bool decides_earlier = so_far.has_value();
    for (size_t j = 0; decides_earlier && j < coded.size(); ++j) {
      ZARN_ASSIGN_OR_RETURN(decides_earlier, one_value_per_group(keys[coded[j]], codes));
    }
    coded.push_back(k);
    if (!so_far || decides_earlier) {
      so_far = std::move(codes);
      continue;
    }
    const uint64_t n = std::max<uint64_t>(codes.count(), 1);
    Words words(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) words[r] = uint64_t{so_far->group_of_row[r]} * n + codes.group_of_row[r];
    ZARN_ASSIGN_OR_RETURN(so_far, word_groups(words, [](int64_t) { return false; }, false, nullptr));
  }
  GroupCharges charges(budget);
  ZARN_TRY(charges.at_end(*so_far));
  return std::move(*so_far);
}

}  // namespace

Result<Groups> assign_groups(const std::vector<ArrayPtr>& keys, int64_t rows, GroupRoute route,
                             AggregationBudget* budget) {
  if (keys.empty()) {
    Groups g = with_rows(rows);
    if (rows > 0) g.first_row.push_back(0);
    g.in_runs = true;
    return g;
  }
  Result<Groups> out = route == GroupRoute::General ? general_groups(keys, rows, budget)
                       : keys.size() == 1          ? single_key_groups(keys[0], rows, budget)
                                                   : combined_groups(keys, rows, budget);
  // A group per row: each row is its own group's stretch.
  if (out.ok() && out->count() == static_cast<size_t>(rows)) out->in_runs = true;
  return out;
}

}  // namespace zarn::query
