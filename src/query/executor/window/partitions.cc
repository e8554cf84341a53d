#include "query/executor/window/partitions.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "common/tasks/cancel.h"
#include "common/memory.h"
#include "common/tasks/bucket_offsets.h"
#include "common/tasks/parallel.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/projection.h"
#include "query/executor/set_operations/row_compare.h"

namespace zarn::query {

bool Partitioning::peers(int64_t a, int64_t b) const {
  for (const auto& k : keys)
    if (compare_array_rows(*k.column, a, b) != Ordering::Equal) return false;
  return true;
}

namespace {

// A sort key as one word per row whose unsigned order is the key's window
// order, and a class that puts NULLs before or after every value: (place,
// word) pairs compare as the rows do.
struct KeyWords {
  memory::ScratchVector<uint8_t> place;
  memory::ScratchVector<uint64_t> word;
};

// Floats: -0.0 as 0.0, every NaN one value after +infinity.
uint64_t float_word(double x) {
  if (std::isnan(x)) return UINT64_MAX;
  if (x == 0) x = 0.0;
  const auto bits = std::bit_cast<uint64_t>(x);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

uint64_t signed_word(int64_t x) { return static_cast<uint64_t>(x) ^ (uint64_t{1} << 63); }

template <class ArrayType, class ToWord>
KeyWords fill_words(const arrow::Array& array, bool descending, bool nulls_first, ToWord to_word) {
  const auto& a = static_cast<const ArrayType&>(array);
  const int64_t n = a.length();
  KeyWords out{memory::ScratchVector<uint8_t>(static_cast<size_t>(n)), memory::ScratchVector<uint64_t>(static_cast<size_t>(n))};
  const uint8_t null_place = nulls_first ? 0 : 1;
  for (int64_t r = 0; r < n; ++r) {
    if (a.IsNull(r)) {
      out.place[r] = null_place;
      out.word[r] = 0;  // NULLs tie with each other
      continue;
    }
    const uint64_t w = to_word(a.Value(r));
    out.place[r] = static_cast<uint8_t>(1 - null_place);
    out.word[r] = descending ? ~w : w;
  }
  return out;
}

// Nothing for kinds compared value by value (texts, decimals, ...).
std::optional<KeyWords> key_words(const SortKey& key) {
  using T = arrow::Type;
  const arrow::Array& a = *key.column;
  const bool d = key.descending, nf = key.nulls_first;
  auto s = [](auto v) { return signed_word(static_cast<int64_t>(v)); };
  auto u = [](auto v) { return static_cast<uint64_t>(v); };
  switch (a.type_id()) {
    case T::BOOL: return fill_words<arrow::BooleanArray>(a, d, nf, u);
    case T::INT8: return fill_words<arrow::Int8Array>(a, d, nf, s);
    case T::INT16: return fill_words<arrow::Int16Array>(a, d, nf, s);
    case T::INT32: return fill_words<arrow::Int32Array>(a, d, nf, s);
    case T::INT64: return fill_words<arrow::Int64Array>(a, d, nf, s);
    case T::UINT8: return fill_words<arrow::UInt8Array>(a, d, nf, u);
    case T::UINT16: return fill_words<arrow::UInt16Array>(a, d, nf, u);
    case T::UINT32: return fill_words<arrow::UInt32Array>(a, d, nf, u);
    case T::UINT64: return fill_words<arrow::UInt64Array>(a, d, nf, u);
    case T::DATE32: return fill_words<arrow::Date32Array>(a, d, nf, s);
    case T::DATE64: return fill_words<arrow::Date64Array>(a, d, nf, s);
    case T::TIME32: return fill_words<arrow::Time32Array>(a, d, nf, s);
    case T::TIME64: return fill_words<arrow::Time64Array>(a, d, nf, s);
    case T::TIMESTAMP: return fill_words<arrow::TimestampArray>(a, d, nf, s);
    case T::DURATION: return fill_words<arrow::DurationArray>(a, d, nf, s);
    case T::FLOAT: return fill_words<arrow::FloatArray>(a, d, nf, [](float v) { return float_word(v); });
    case T::DOUBLE: return fill_words<arrow::DoubleArray>(a, d, nf, [](double v) { return float_word(v); });
    default: return std::nullopt;
  }
}

// Window order of two rows over every key; ties by input position, so that
// any sort with this order is stable.
struct RowOrder {
  const std::vector<SortKey>* keys;
  const std::vector<std::optional<KeyWords>>* words;
  bool operator()(int64_t a, int64_t b) const {
    for (size_t k = 0; k < keys->size(); ++k) {
      if (const auto& w = (*words)[k]) {
        if (w->place[a] != w->place[b]) return w->place[a] < w->place[b];
        if (w->word[a] != w->word[b]) return w->word[a] < w->word[b];
        continue;
      }
      const SortKey& key = (*keys)[k];
      const bool a_null = key.column->IsNull(a), b_null = key.column->IsNull(b);
      if (a_null || b_null) {
        if (a_null == b_null) continue;
        return a_null == key.nulls_first;
      }
      Ordering o = compare_array_rows(*key.column, a, b);
      if (o == Ordering::Equal) continue;
      return (o == Ordering::Less) != key.descending;
    }
    return a < b;
  }
};

// One word key: rows sorted as (place, word, row) entries, read in order.
struct Entry {
  uint64_t word;
  uint32_t row;
  uint8_t place;
  bool operator<(const Entry& o) const {
    if (place != o.place) return place < o.place;
    if (word != o.word) return word < o.word;
    return row < o.row;
  }
};

// Sorts entries whose words span a narrow range by their place, then by
// byte digits of (word - least word), each pass stable: the entries come in
// row order, so the result is the (place, word, row) order. False, leaving
// `v` as it was, when the words need more than three digits.
bool radix_sort_entries(std::span<Entry> v) {
  constexpr int kMaxDigits = 3;
  const size_t n = v.size();
  uint64_t low = UINT64_MAX, high = 0;
  for (const Entry& e : v) {
    low = std::min(low, e.word);
    high = std::max(high, e.word);
  }
  const uint64_t span = high - low;
  const int digits = span == 0 ? 0 : (std::bit_width(span) + 7) / 8;
  if (digits > kMaxDigits) return false;
  memory::ScratchVector<Entry> spare(n);
  std::span<Entry> from = v, to(spare);
  // Places first (NULLs before or after the values), then each digit from the
  // lowest; a pass whose digit is the same everywhere is skipped.
  auto pass = [&](auto digit_of, size_t buckets) {
    std::vector<size_t> next(buckets + 1, 0);
    for (const Entry& e : from) ++next[digit_of(e) + 1];
    for (size_t b = 0; b < buckets; ++b) {
      if (next[b + 1] == n) return;
      next[b + 1] += next[b];
    }
    for (const Entry& e : from) to[next[digit_of(e)]++] = e;
    std::swap(from, to);
  };
  for (int d = 0; d < digits; ++d)
    pass([&](const Entry& e) { return static_cast<size_t>(((e.word - low) >> (8 * d)) & 0xFF); }, 256);
  pass([](const Entry& e) { return static_cast<size_t>(e.place); }, 2);
  if (from.data() != v.data()) std::copy(from.begin(), from.end(), v.begin());
  return true;
}

// Ranges at least this long are sample-sorted on the pool.
constexpr size_t kSampleSortRows = 1 << 17;

// Sorts a large range whose words span few values by counting, in chunks
// on the pool: one bucket per (place, word), each place's words over their
// own span (NULLs hold one word of a place of their own), the chunks
// scattered in order, so that the entries, which come in row order, end in
// (place, word, row) order without a comparison. False, leaving `v` as it
// was, when the words span too many values for the chunks' counts.
bool counting_sort_entries(std::span<Entry> v) {
  const size_t n = v.size();
  const size_t chunks = std::min<size_t>(parallel::concurrency() * 4, std::max<size_t>(1, n / 16384));
  auto chunk_begin = [&](size_t c) { return c * n / chunks; };
  struct Span {
    uint64_t low[2] = {UINT64_MAX, UINT64_MAX}, high[2] = {0, 0};
    bool other_place = false;
  };
  std::vector<Span> spans(chunks);
  parallel::for_each(chunks, [&](size_t c) {
    Span s;
    for (size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i) {
      const Entry& x = v[i];
      if (x.place > 1) {
        s.other_place = true;
        break;
      }
      s.low[x.place] = std::min(s.low[x.place], x.word);
      s.high[x.place] = std::max(s.high[x.place], x.word);
    }
    spans[c] = s;
  });
  // Counts of every chunk for every bucket: at most a few MB.
  constexpr uint64_t kMaxCounts = uint64_t{1} << 20;
  uint64_t low[2] = {UINT64_MAX, UINT64_MAX}, width[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    uint64_t high = 0;
    for (const Span& s : spans) {
      if (s.other_place) return false;
      low[p] = std::min(low[p], s.low[p]);
      high = std::max(high, s.high[p]);
    }
    if (low[p] == UINT64_MAX) continue;  // no entry of this place
    if (high - low[p] >= kMaxCounts) return false;
    width[p] = high - low[p] + 1;
  }
  const uint64_t buckets = width[0] + width[1];
  if (buckets * chunks > kMaxCounts) return false;
  auto bucket = [&](const Entry& e) {
    return static_cast<size_t>((e.place ? width[0] : 0) + (e.word - low[e.place]));
  };
  memory::ScratchVector<Entry> spare(n);
  (void)parallel::place_by_bucket<uint32_t>(
      n, chunks, buckets, [&](size_t i) { return bucket(v[i]); }, [&](size_t i, uint32_t to) { spare[to] = v[i]; });
  parallel::for_range(n, 65536, [&](size_t b, size_t e) { std::copy(spare.begin() + b, spare.begin() + e, v.begin() + b); });
  return true;
}

// Sorts a large range on the pool: each entry goes to the bucket its
// place among splitters drawn from an evenly spread sample names, then each
// bucket is sorted on its own. Entries never tie (the row decides last), so
// the buckets hold ranges of one total order and the result is the one a
// single sort gives; their sizes stay near n / buckets whatever the words.
void sample_sort_entries(std::span<Entry> v) {
  const size_t n = v.size();
  const size_t buckets = std::clamp<size_t>(parallel::concurrency() * 16, 16, 1024);
  constexpr size_t kOversample = 32;
  const size_t m = buckets * kOversample;
  std::vector<Entry> sample(m);
  // One entry from each of m stretches, at a place that varies from stretch
  // to stretch so that a pattern in the rows does not line up with the stride.
  for (size_t i = 0; i < m; ++i) {
    const size_t lo = i * n / m, hi = (i + 1) * n / m;
    const uint64_t mixed = (i + 1) * 0x9E3779B97F4A7C15ull;
    sample[i] = v[lo + static_cast<size_t>((mixed >> 32) % std::max<size_t>(1, hi - lo))];
  }
  std::sort(sample.begin(), sample.end());
  std::vector<Entry> splitters(buckets - 1);
  for (size_t b = 1; b < buckets; ++b) splitters[b - 1] = sample[b * kOversample];

  const size_t chunks = std::min<size_t>(parallel::concurrency() * 4, std::max<size_t>(1, n / 16384));
  auto chunk_begin = [&](size_t c) { return c * n / chunks; };
  // Each entry's bucket found once, among the splitters.
  memory::ScratchVector<uint16_t> bucket_of(n);
  parallel::for_each(chunks, [&](size_t c) {
    for (size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i)
      bucket_of[i] = static_cast<uint16_t>(std::upper_bound(splitters.begin(), splitters.end(), v[i]) - splitters.begin());
  });
  memory::ScratchVector<Entry> spare(n);
  const std::vector<size_t> starts = parallel::place_by_bucket<size_t>(
      n, chunks, buckets, [&](size_t i) { return bucket_of[i]; }, [&](size_t i, size_t to) { spare[to] = v[i]; });
  parallel::for_each(buckets, [&](size_t b) {
    const auto lo = static_cast<std::ptrdiff_t>(starts[b]), hi = static_cast<std::ptrdiff_t>(starts[b + 1]);
    std::sort(spare.begin() + lo, spare.begin() + hi);
    std::copy(spare.begin() + lo, spare.begin() + hi, v.begin() + lo);
  });
}

// Sorts (or, with `first`, puts the first `first` items in order) of one
// range; a large range is sorted in pieces on the pool and merged.
template <class T, class Less>
void order_range(std::span<T> v, std::optional<uint64_t> first, Less less, bool spread) {
  const size_t n = v.size();
  if (first && *first < n) {
    const size_t k = static_cast<size_t>(*first);
    if (k == 1) std::iter_swap(v.begin(), std::min_element(v.begin(), v.end(), less));
    else if (k > 1) std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), less);
    return;
  }
  if constexpr (std::is_same_v<T, Entry>) {
    if (spread && n >= kSampleSortRows && parallel::concurrency() > 1) {
      if (!counting_sort_entries(v)) sample_sort_entries(v);
      return;
    }
    if (n >= 4096 && radix_sort_entries(v)) return;
  }
  const size_t pieces = spread ? std::min<size_t>(parallel::concurrency(), n / 65536) : 1;
  if (pieces < 2) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(pieces + 1);
  for (size_t p = 0; p <= pieces; ++p) bounds[p] = n * p / pieces;
  parallel::for_each(pieces, [&](size_t p) {
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(bounds[p]), v.begin() + static_cast<std::ptrdiff_t>(bounds[p + 1]),
              less);
  });
  for (size_t width = 1; width < pieces; width *= 2) {
    const size_t merges = (pieces + 2 * width - 1) / (2 * width);
    parallel::for_each(merges, [&](size_t m) {
      const size_t lo = m * 2 * width, mid = std::min(pieces, lo + width), hi = std::min(pieces, lo + 2 * width);
      if (mid >= hi) return;
      auto at = [&](size_t p) { return v.begin() + static_cast<std::ptrdiff_t>(bounds[p]); };
      std::inplace_merge(at(lo), at(mid), at(hi), less);
    });
  }
}

// Fills `tied` from the key words, so that the ranking functions and
// frames learn where peer runs end without comparing values row by row.
void mark_ties(Partitioning& out, const std::vector<std::optional<KeyWords>>& words) {
  if (out.keys.empty()) return;
  for (const auto& w : words)
    if (!w) return;
  const size_t n = out.rows.size();
  out.tied.assign(n, 0);
  parallel::for_range(n, 65536, [&](size_t b, size_t e) {
    for (size_t i = std::max<size_t>(b, 1); i < e; ++i) {
      const int64_t r = out.rows[i], q = out.rows[i - 1];
      bool same = true;
      for (const auto& w : words)
        same = same && w->place[r] == w->place[q] && w->word[r] == w->word[q];
      out.tied[i] = same;
    }
  });
  // A partition's first row ties with nothing before it.
  for (size_t k = 0; k < out.count(); ++k)
    if (static_cast<size_t>(out.starts[k]) < n) out.tied[static_cast<size_t>(out.starts[k])] = 0;
}

}  // namespace

Result<Partitioning> partition_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                    const std::vector<std::string>& partition_by,
                                    const std::vector<sql::OrderByClause>& order_by, std::optional<uint64_t> first) {
  Partitioning out;
  for (const auto& o : order_by) {
    auto column = batch_column_by_name(*batch, o.column);
    // NULLs sort as the greatest value unless NULLS FIRST or LAST says.
    if (column)
      out.keys.push_back(SortKey{decode_dictionary_column(column), o.descending, o.nulls_first.value_or(o.descending)});
  }
  std::vector<std::shared_ptr<arrow::Array>> group_keys;
  for (const auto& name : partition_by)
    if (auto column = batch_column_by_name(*batch, name)) group_keys.push_back(column);
  const int64_t rows = batch->num_rows();

  std::vector<std::optional<KeyWords>> words;
  for (const auto& k : out.keys) words.push_back(key_words(k));
  // One key read as words: each row's entry is placed with its row, so that
  // sorting a partition reads its entries in one run.
  const bool by_entries = out.keys.size() == 1 && words[0] && rows <= int64_t{UINT32_MAX};
  memory::ScratchVector<Entry> entries(by_entries ? static_cast<size_t>(rows) : 0);
  auto entry = [&](int64_t r) {
    return Entry{words[0]->word[r], static_cast<uint32_t>(r), words[0]->place[r]};
  };

  // Rows bucketed by partition, each bucket in ascending position.
  out.rows.resize(static_cast<size_t>(rows));
  if (group_keys.empty()) {
    for (int64_t r = 0; r < rows; ++r) out.rows[r] = r;
    if (by_entries)
      for (int64_t r = 0; r < rows; ++r) entries[r] = entry(r);
    if (rows > 0) out.starts.push_back(rows);
  } else {
    AggregationBudget budget = AggregationBudget::from_environment();
    ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(group_keys, rows, GroupRoute::Auto, &budget));
    ZARN_TRY(check_cancelled());
    const size_t count = groups.count();
    const auto n = static_cast<size_t>(rows);
    // Chunks of rows counted and placed side by side, in order, so that each
    // partition keeps its rows ascending; one chunk for few rows.
    const size_t chunks = std::max<size_t>(
        1, std::min<size_t>({parallel::concurrency() * 4, n / 65536, (size_t{1} << 22) / std::max<size_t>(count, 1)}));
    auto partition_of = [&](size_t r) { return groups.group_of_row[r]; };
    if (by_entries) {
      out.starts = parallel::place_by_bucket<int64_t>(n, chunks, count, partition_of, [&](size_t r, int64_t to) {
        entries[static_cast<size_t>(to)] = entry(static_cast<int64_t>(r));
      });
    } else {
      out.starts = parallel::place_by_bucket<int64_t>(n, chunks, count, partition_of, [&](size_t r, int64_t to) {
        out.rows[static_cast<size_t>(to)] = static_cast<int64_t>(r);
      });
    }
  }
  if (out.keys.empty() && !first) return out;

  const size_t count = out.count();
  if (by_entries && !first) out.tied.assign(out.rows.size(), 0);
  // Few partitions: each is sorted in pieces on the pool; many: one
  // partition per task.
  const bool spread = count < parallel::concurrency();
  auto sort_partition = [&](size_t k) {
    const auto begin = static_cast<size_t>(out.starts[k]);
    const auto size = static_cast<size_t>(out.starts[k + 1] - out.starts[k]);
    std::span<int64_t> part(out.rows.data() + begin, size);
    if (by_entries) {
      std::span<Entry> mine(entries.data() + begin, size);
      order_range(mine, first, std::less<Entry>(), spread);
      const size_t kept = first ? std::min<size_t>(size, *first) : size;
      for (size_t i = 0; i < kept; ++i) part[i] = mine[i].row;
      // Ties read off the sorted entries, while they are at hand (a cut
      // partition is marked after the cut).
      if (!first)
        for (size_t i = 1; i < size; ++i)
          out.tied[begin + i] = mine[i].place == mine[i - 1].place && mine[i].word == mine[i - 1].word;
    } else {
      order_range(part, first, RowOrder{&out.keys, &words}, spread);
    }
  };
  if (spread) {
    for (size_t k = 0; k < count; ++k) sort_partition(k);
  } else {
    parallel::for_range(count, std::max<size_t>(1, count / (parallel::concurrency() * 8)), [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) sort_partition(k);
    });
  }
  ZARN_TRY(check_cancelled());
  if (first) {
    // Each partition cut to its first rows, in place.
    int64_t at = 0;
    for (size_t k = 0; k < count; ++k) {
      const int64_t begin = out.starts[k];
      const int64_t kept = std::min<int64_t>(out.starts[k + 1] - begin, static_cast<int64_t>(std::min<uint64_t>(*first, INT64_MAX)));
      std::copy(out.rows.begin() + begin, out.rows.begin() + begin + kept, out.rows.begin() + at);
      out.starts[k] = at;
      at += kept;
    }
    out.starts[count] = at;
    out.rows.resize(static_cast<size_t>(at));
  }
  if (out.tied.empty()) mark_ties(out, words);
  return out;
}

}  // namespace zarn::query
