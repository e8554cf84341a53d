#include "kernels/aggregates/mapped_distinct.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>

#include "common/hash_mix.h"
#include "common/tasks/parallel.h"
#include "data/utf8.h"
#include "kernels/aggregates/group_values.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

namespace {

constexpr uint64_t kParallelRows = 50000;
// Partitions of the hashed values: each is counted on its own.
constexpr size_t kPartitions = 64;
// Integer ranges up to this many values are marked in presence bitmaps, one
// per group, while they hold this many words in all (64 MiB).
constexpr uint64_t kPresenceBits = uint64_t{1} << 26;
constexpr uint64_t kPresenceWords = uint64_t{1} << 23;

size_t partition_of(uint64_t hash) { return static_cast<size_t>(hash >> 58); }

struct Plan {
  std::optional<RowTest> where;
  size_t column = 0;
  StorageTypeCode code = 0;
  std::vector<size_t> read;
};

// The rows of a group that count: live, passing the WHERE, not NULL.
// Empty when the zone maps rule the group out.
Result<std::optional<OpenGroup>> kept_rows(Bytes map, const FileFooter& footer, const Plan& plan,
                                           const RowGroupTask& task, RowMask& kept) {
  if (plan.where && group_ruled_out(*plan.where, footer, task.group)) return std::optional<OpenGroup>();
  ZARN_ASSIGN_OR_RETURN(OpenGroup group, open_group(map, footer, task.group, plan.read));
  kept = group.live();
  if (plan.where) {
    ZARN_ASSIGN_OR_RETURN(RowMask passed, evaluate_row_test(*plan.where, group, footer.schema));
    mask_and(kept, passed);
  }
  mask_and(kept, group.not_null(plan.column));
  return std::optional<OpenGroup>(std::move(group));
}

Status run_groups(const FileFooter& footer, std::span<const RowGroupTask> tasks,
                  const std::function<Status(size_t)>& one) {
  uint64_t rows = 0;
  for (const RowGroupTask& task : tasks) rows += footer.row_groups[task.group].row_count;
  std::vector<Status> results(tasks.size(), ok_status());
  if (tasks.size() >= 2 && rows >= kParallelRows) {
    parallel::for_each(tasks.size(), [&](size_t i) { results[i] = one(i); });
  } else {
    for (size_t i = 0; i < tasks.size(); ++i) results[i] = one(i);
  }
  for (Status& s : results)
    if (!s.ok()) return std::move(s).error();
  return ok_status();
}

// The values marked in any of the groups' bitmaps of `words` words each
// (an empty bitmap: a group without values), joined a range of words at a
// time.
uint64_t count_marked(const std::vector<std::vector<uint64_t>>& seen, uint64_t words) {
  std::atomic<uint64_t> total{0};
  parallel::for_range(words, 4096, [&](size_t begin, size_t end) {
    std::vector<uint64_t> joined(end - begin, 0);
    for (const auto& mine : seen)
      if (!mine.empty())
        for (size_t w = begin; w < end; ++w) joined[w - begin] |= mine[w];
    uint64_t n = 0;
    for (uint64_t w : joined) n += static_cast<uint64_t>(std::popcount(w));
    total.fetch_add(n, std::memory_order_relaxed);
  });
  return total.load();
}

// Whether values of a range `width` wide fit the groups' bitmaps.
bool presence_fits(unsigned __int128 width, size_t groups) {
  return width < kPresenceBits && (static_cast<uint64_t>(width >> 6) + 1) * groups <= kPresenceWords;
}

// The value a cell counts as: a date as its cell's low 32 bits (cells alike
// there are one value).
int64_t counted_value(StorageTypeCode code, int64_t x) {
  return code == type_code::kDate ? static_cast<int32_t>(static_cast<uint32_t>(x)) : x;
}

// When the zone maps give every group's range and together they span few
// values, each group marks its kept values in a bitmap of its own straight
// from its cells, with no list of them. None when a map is missing, the
// span is wide, or a value lies outside its map's range (the lists below
// then count).
Result<std::optional<uint64_t>> distinct_in_zone_span(Bytes map, const FileFooter& footer, const Plan& plan,
                                                       std::span<const RowGroupTask> tasks) {
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (const RowGroupTask& task : tasks) {
    const ZoneMapEntry* zone = footer.zone_entry(task.group, plan.column);
    if (!zone || zone->is_float) return std::optional<uint64_t>();
    low = std::min(low, zone->min_int());
    high = std::max(high, zone->max_int());
  }
  if (tasks.empty() || low > high) return std::optional<uint64_t>();
  const auto width = static_cast<unsigned __int128>(static_cast<__int128>(high) - low);
  if (!presence_fits(width, tasks.size())) return std::optional<uint64_t>();
  const uint64_t words = static_cast<uint64_t>(width >> 6) + 1;
  std::vector<std::vector<uint64_t>> seen(tasks.size());
  std::atomic<bool> outside{false};
  ZARN_TRY(run_groups(footer, tasks, [&](size_t i) -> Status {
    RowMask kept;
    ZARN_ASSIGN_OR_RETURN(auto group, kept_rows(map, footer, plan, tasks[i], kept));
    if (!group || mask_count(kept) == 0) return ok_status();
    std::vector<uint64_t>& bits = seen[i];
    bits.assign(words, 0);
    bool beyond = false;
    const ColumnGroup g = *group->column_group(plan.column, plan.code);
    ZARN_TRY(for_each_kept_int(g, kept, [&](int64_t cell) {
      const int64_t x = counted_value(plan.code, cell);
      if (x < low || x > high) {
        beyond = true;
        return;
      }
      const auto at = static_cast<uint64_t>(x - low);
      bits[at / 64] |= uint64_t{1} << (at % 64);
    }));
    if (beyond) outside.store(true, std::memory_order_relaxed);
    return ok_status();
  }));
  if (outside.load()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(count_marked(seen, words));
}

Result<uint64_t> distinct_integers(Bytes map, const FileFooter& footer, const Plan& plan,
                                   std::span<const RowGroupTask> tasks) {
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> marked, distinct_in_zone_span(map, footer, plan, tasks));
  if (marked) return *marked;
  // First each group's kept values and their range.
  struct Share {
    std::vector<int64_t> values;
    int64_t low = 0, high = 0;
  };
  std::vector<Share> shares(tasks.size());
  ZARN_TRY(run_groups(footer, tasks, [&](size_t i) -> Status {
    RowMask kept;
    ZARN_ASSIGN_OR_RETURN(auto group, kept_rows(map, footer, plan, tasks[i], kept));
    const uint64_t n = group ? mask_count(kept) : 0;
    if (n == 0) return ok_status();
    Share& share = shares[i];
    share.values.reserve(n);
    const ColumnGroup g = *group->column_group(plan.column, plan.code);
    ZARN_TRY(for_each_kept_int(g, kept, [&](int64_t x) { share.values.push_back(counted_value(plan.code, x)); }));
    const auto [lo, hi] = std::minmax_element(share.values.begin(), share.values.end());
    share.low = *lo, share.high = *hi;
    return ok_status();
  }));
  std::optional<std::pair<int64_t, int64_t>> span;
  for (const Share& share : shares) {
    if (share.values.empty()) continue;
    if (!span) span.emplace(share.low, share.high);
    span->first = std::min(span->first, share.low);
    span->second = std::max(span->second, share.high);
  }
  if (!span) return uint64_t{0};
  const auto width = static_cast<unsigned __int128>(static_cast<__int128>(span->second) - span->first);
  if (presence_fits(width, shares.size())) {
    // A small range: each group marks its values in a bitmap of its own,
    // and the bitmaps are joined a range of words at a time.
    const int64_t low = span->first;
    const uint64_t words = static_cast<uint64_t>(width >> 6) + 1;
    std::vector<std::vector<uint64_t>> seen(shares.size());
    parallel::for_each(shares.size(), [&](size_t i) {
      if (shares[i].values.empty()) return;
      seen[i].assign(words, 0);
      for (int64_t x : shares[i].values) {
        const auto at = static_cast<uint64_t>(static_cast<__int128>(x) - low);
        seen[i][at / 64] |= uint64_t{1} << (at % 64);
      }
    });
    return count_marked(seen, words);
  }
  // Otherwise each group shares its values out by hash; each partition is
  // then sorted and its runs counted, partitions in parallel.
  std::vector<std::vector<std::vector<int64_t>>> parts(shares.size());
  parallel::for_each(shares.size(), [&](size_t i) {
    if (shares[i].values.empty()) return;
    parts[i].resize(kPartitions);
    for (int64_t x : shares[i].values) parts[i][partition_of(mix64(static_cast<uint64_t>(x)))].push_back(x);
  });
  std::vector<uint64_t> counts(kPartitions, 0);
  parallel::for_each(kPartitions, [&](size_t p) {
    std::vector<int64_t> all;
    size_t n = 0;
    for (const auto& group : parts)
      if (!group.empty()) n += group[p].size();
    all.reserve(n);
    for (const auto& group : parts)
      if (!group.empty()) all.insert(all.end(), group[p].begin(), group[p].end());
    std::sort(all.begin(), all.end());
    counts[p] = static_cast<uint64_t>(std::unique(all.begin(), all.end()) - all.begin());
  });
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

// A group's texts: the decoded chunk they point into, kept alive until
// every partition is counted.
struct HashedText {
  uint64_t hash = 0;
  std::string_view text;
};
struct TextShare {
  std::unique_ptr<ColumnData> decoded;
  std::vector<std::vector<HashedText>> parts;
};

// The distinct texts of one partition, by open addressing on the hashes
// already taken; texts of equal hash are compared byte for byte. Fails
// (not applicable) on a text that is not valid UTF-8.
std::optional<uint64_t> count_partition(std::span<const TextShare> shares, size_t p) {
  size_t n = 0;
  for (const TextShare& share : shares)
    if (!share.parts.empty()) n += share.parts[p].size();
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  std::vector<const HashedText*> slots(capacity, nullptr);
  uint64_t distinct = 0;
  for (const TextShare& share : shares) {
    if (share.parts.empty()) continue;
    for (const HashedText& t : share.parts[p]) {
      size_t at = static_cast<size_t>(t.hash) & (capacity - 1);
      while (slots[at] && !(slots[at]->hash == t.hash && slots[at]->text == t.text)) at = (at + 1) & (capacity - 1);
      if (slots[at]) continue;
      if (!data::is_valid_utf8(t.text)) return std::nullopt;
      slots[at] = &t;
      ++distinct;
    }
  }
  return distinct;
}

// Visits the texts of the mask's rows of a plain string chunk in place;
// false when the chunk is another form or its layout does not hold up (the
// decoder then takes it and reports the damage).
template <class Visit>
bool plain_texts(const ColumnGroup& g, const Visit& visit, const RowMask& kept) {
  const auto payload = g.plain_payload();
  if (!payload || payload->size() < 8) return false;
  const Bytes p = *payload;
  const uint64_t count = load_le<uint64_t>(p.data());
  if (count >= (p.size() - 8) / 4 || count < g.rows) return false;
  const uint64_t data_at = 8 + 4 * (count + 1);
  if (p.size() - data_at < 8) return false;
  const uint64_t length = load_le<uint64_t>(p.data() + data_at);
  if (length > p.size() - data_at - 8) return false;
  const uint8_t* offsets = p.data() + 8;
  const char* data = reinterpret_cast<const char*>(p.data() + data_at + 8);
  auto offset = [&](uint64_t j) -> uint64_t { return load_le<uint32_t>(offsets + 4 * j); };
  if (offset(0) != 0) return false;
  for (uint64_t j = 0; j < count; ++j)
    if (offset(j + 1) < offset(j)) return false;
  if (offset(count) > length) return false;
  for_each_set_row(kept, 0, g.rows, [&](uint64_t r) { visit(std::string_view(data + offset(r), offset(r + 1) - offset(r))); });
  return true;
}

FastPath<uint64_t> distinct_texts(Bytes map, const FileFooter& footer, const Plan& plan,
                                  std::span<const RowGroupTask> tasks) {
  std::vector<TextShare> shares(tasks.size());
  auto add = [](TextShare& share, std::string_view text) {
    const uint64_t hash = mix64(std::hash<std::string_view>{}(text));
    share.parts[partition_of(hash)].push_back({hash, text});
  };
  auto read = run_groups(footer, tasks, [&](size_t i) -> Status {
    RowMask kept;
    ZARN_ASSIGN_OR_RETURN(auto group, kept_rows(map, footer, plan, tasks[i], kept));
    if (!group || mask_count(kept) == 0) return ok_status();
    TextShare& share = shares[i];
    share.parts.resize(kPartitions);
    const ColumnGroup g = *group->column_group(plan.column, plan.code);
    // A plain chunk of an uncompressed block is read where it lies: the map
    // outlives the count.
    if (group->body.flags.codec == block_codec::kNone && plain_texts(g, [&](std::string_view text) { add(share, text); }, kept))
      return ok_status();
    ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
    share.decoded = std::make_unique<ColumnData>(std::move(decoded));
    if (const auto* d = share.decoded->get_if<ColumnData::StringDict>()) {
      if (d->indices.size() < g.rows) return short_chunk_error();
      // Each entry the kept rows use, once; a code naming no entry reads as
      // the empty text.
      std::vector<uint8_t> used(d->dict_offsets.size() + 1, 0);
      bool unnamed = false;
      for_each_set_row(kept, 0, g.rows, [&](uint64_t r) {
        const uint32_t code = d->indices[r];
        if (code < used.size()) used[code] = 1;
        else unnamed = true;
      });
      for (uint32_t code = 0; code < used.size(); ++code) {
        if (!used[code]) continue;
        auto text = code < d->dict_offsets.size() ? d->entry(code) : std::nullopt;
        if (!text) unnamed = true;
        else add(share, *text);
      }
      if (unnamed) add(share, std::string_view());
      return ok_status();
    }
    const auto* s = share.decoded->get_if<ColumnData::String>();
    if (!s || s->offsets.size() < g.rows + 1) return short_chunk_error();
    for_each_set_row(kept, 0, g.rows, [&](uint64_t r) {
      const uint64_t start = s->offsets[r], end = s->offsets[r + 1];
      if (start <= end && end <= s->data.size())
        add(share, std::string_view(reinterpret_cast<const char*>(s->data.data()) + start, end - start));
      else
        add(share, std::string_view());
    });
    return ok_status();
  });
  if (!read.ok()) return std::move(read).error();
  std::vector<uint64_t> counts(kPartitions, 0);
  std::atomic<bool> invalid{false};
  parallel::for_each(kPartitions, [&](size_t p) {
    const auto n = count_partition(shares, p);
    if (!n) invalid.store(true, std::memory_order_relaxed);
    counts[p] = n.value_or(0);
  });
  if (invalid.load()) return not_applicable;
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace

FastPath<uint64_t> count_distinct_mapped(OnDemandStorage& t, const ScanFilter* where, const std::string& column) {
  auto source = ChunkSource::open(t);
  if (!source.ok()) return std::move(source).error();
  if (!*source) return not_applicable;
  const FileFooter& f = (*source)->footer();
  Plan plan;
  const auto position = f.schema.column_index(column);
  if (!position) return not_applicable;
  plan.column = *position;
  plan.code = f.schema.columns[*position].second;
  const bool text = plan.code == type_code::kString || plan.code == type_code::kStringDict;
  // Integer, timestamp and date cells: distinct values are distinct cells
  // (UInt64 cells hold the value's 64 bits); Bool values read as 0 and 1.
  if (!is_int64_code(plan.code) && plan.code != type_code::kBool && !text) return not_applicable;
  if (where) {
    plan.where = compile_row_test(*where, f.schema);
    if (!plan.where) return not_applicable;
    row_test_columns(*plan.where, plan.read);
  }
  if (std::find(plan.read.begin(), plan.read.end(), plan.column) == plan.read.end()) plan.read.push_back(plan.column);

  auto held = (*source)->hold();
  if (!held.ok()) return std::move(held).error();
  if (!*held) return not_applicable;
  const Bytes map = (*source)->map();
  const std::vector<RowGroupTask>& tasks = (*source)->groups();
  if (text) return distinct_texts(map, f, plan, tasks);
  auto n = distinct_integers(map, f, plan, tasks);
  if (!n.ok()) return std::move(n).error();
  return n.value();
}

}  // namespace zarn::storage
