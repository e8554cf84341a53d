#include "kernels/groups/bucket_group_scan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/lane_pipeline.h"
#include "kernels/groups/read_ahead.h"

namespace zarn::storage {

namespace {

constexpr uint32_t kNoRow = UINT32_MAX;
// Row groups whose lists may wait for the lanes at once: enough for the
// folds to run ahead of the longest chain, few enough to stay in the caches.
constexpr size_t kPlaces = 16;
// Keys are unpacked this many rows at a time (a multiple of 8: every block
// starts on a byte of the packed bits).
constexpr uint64_t kKeyBlock = 1024;
// Bit-packed keys up to this wide find their buckets by table.
constexpr unsigned kMostTableBits = 10;

// The bitmap, or an empty one when no bit is set (read a word at a time:
// a column without NULLs still has its bitmap read whole at every group).
Bytes set_bits_or_none(Bytes bitmap) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= bitmap.size(); i += 8) any |= load_le<uint64_t>(bitmap.data() + i);
  for (; i < bitmap.size(); ++i) any |= bitmap[i];
  return any != 0 ? bitmap : Bytes();
}

// One row group's share of the answer.
struct StretchTotals {
  std::vector<uint64_t> rows;           // per bucket
  std::vector<uint32_t> first_row;      // per bucket, inside the group; kNoRow: none
  std::vector<int64_t> first_value;     // the key at that row
  std::vector<uint8_t> first_null;
  std::vector<GroupTotals> totals;      // bucket * values + value
};

// The float values a row group lists for the lanes: lane l's are
// value[start[l] + l .. start[l + 1] + l), in row order, each lane's
// followed by one spare place (see list_few).
struct Place {
  std::vector<uint32_t> start;
  memory::ScratchVector<double> value;
};

// A worker's buffers, kept from row group to row group.
struct Scratch {
  memory::ScratchVector<uint8_t> buckets;
  std::vector<uint64_t> present;  // per bucket, non-NULL values of a column
};

// The rows' buckets of one row group into `out` (a NULL key, or a group
// written before the key column existed, in the last bucket); a key chunk
// neither plain nor bit-packed is decoded whole into `decoded`.
Status bucket_rows(const GroupBody& body, const FileFooter& footer, uint64_t group, const BucketScan& scan,
                   uint8_t* out, std::optional<ColumnData>& decoded) {
  const uint64_t rows = body.rows;
  const auto last = static_cast<uint8_t>(scan.bounds.size());
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                        find_column_section(body, footer, group, scan.key_position));
  if (!section) {
    std::fill(out, out + rows, last);
    return ok_status();
  }
  const int64_t* const bounds = scan.bounds.data();
  const size_t count = scan.bounds.size();
  // A few bounds held in registers; more read from memory.
  auto put = [&](const int64_t* keys, uint64_t begin, uint64_t n, uint8_t* into) {
    uint8_t* const to = into + begin;
    auto held = [&](auto fixed) {
      constexpr size_t k = decltype(fixed)::value;
      int64_t b[k];
      std::copy(bounds, bounds + k, b);
      for (uint64_t r = 0; r < n; ++r) {
        uint8_t below = 0;
        for (size_t j = 0; j < k; ++j) below += static_cast<uint8_t>(b[j] <= keys[r]);
        to[r] = below;
      }
    };
    switch (count) {
      case 1: return held(std::integral_constant<size_t, 1>{});
      case 2: return held(std::integral_constant<size_t, 2>{});
      case 3: return held(std::integral_constant<size_t, 3>{});
      default:
        for (uint64_t r = 0; r < n; ++r) {
          uint8_t below = 0;
          for (size_t j = 0; j < count; ++j) below += static_cast<uint8_t>(bounds[j] <= keys[r]);
          to[r] = below;
        }
    }
  };
  const Bytes chunk = section->chunk;
  bool done = false;
  if (body.flags.encoded && !chunk.empty()) {
    const auto encoding = static_cast<ChunkEncoding>(chunk[0]);
    if (encoding == ChunkEncoding::Plain && scan.key_code == type_code::kInt64 && chunk.size() >= 9) {
      const uint64_t stored = load_le<uint64_t>(chunk.data() + 1);
      if (stored >= rows && rows <= (chunk.size() - 9) / 8) {
        int64_t keys[kKeyBlock];
        for (uint64_t begin = 0; begin < rows; begin += kKeyBlock) {
          const uint64_t n = std::min(kKeyBlock, rows - begin);
          std::memcpy(keys, chunk.data() + 9 + begin * 8, n * 8);
          put(keys, begin, n, out);
        }
        done = true;
      }
    } else if (encoding == ChunkEncoding::BitPackInt64 && is_int64_code(scan.key_code)) {
      const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
      if (h && h->rows >= rows && h->width <= 64) {
        const Bytes packed = chunk.subspan(1 + kBitPackHeader, h->packed_bytes);
        // Narrow fields: each field's bucket from a table of them all, the
        // keys never unpacked.
        uint64_t begin = 0;
        if (h->width >= 1 && h->width <= kMostTableBits) {
          uint8_t bucket_of[uint64_t{1} << kMostTableBits];
          int64_t values[uint64_t{1} << kMostTableBits];
          const uint64_t fields = uint64_t{1} << h->width;
          for (uint64_t f = 0; f < fields; ++f)
            values[f] = static_cast<int64_t>(static_cast<uint64_t>(h->base) + f);
          put(values, 0, fields, bucket_of);
          for_each_field(packed, rows, h->width, [&](uint64_t r, uint64_t field) { out[r] = bucket_of[field]; });
          begin = rows;
        }
        int64_t keys[kKeyBlock];
        for (; begin < rows; begin += kKeyBlock) {
          const uint64_t n = std::min(kKeyBlock, rows - begin);
          unpack_bits(packed.subspan(begin * h->width / 8), n, h->width, h->base, keys);
          put(keys, begin, n, out);
        }
        done = true;
      }
    }
  }
  if (!done) {
    ZARN_ASSIGN_OR_RETURN(ColumnData data, decode_chunk(chunk, scan.key_code, body.flags.encoded, rows));
    auto* keys = data.get_if<ColumnData::Int64>();
    if (!keys) return invalid_data("RG column chunk of type {} decoded as another kind", scan.key_code);
    if (keys->values.size() < rows) return invalid_data("RG column chunk holds {} of its {} rows", keys->values.size(), rows);
    put(keys->values.data(), 0, rows, out);
    decoded = std::move(data);
  }
  const Bytes nulls = set_bits_or_none(section->null_bitmap);
  if (!nulls.empty())
    for (uint64_t r = 0; r < rows; ++r)
      if (bit_at(nulls, r)) out[r] = last;
  return ok_status();
}

// The key column's value at one row of a row group; none for NULL.
// `decoded`: the keys bucket_rows decoded whole, if it did.
Result<std::optional<int64_t>> key_at(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                      const BucketScan& scan, uint64_t row, const std::optional<ColumnData>& decoded) {
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                        find_column_section(body, footer, group, scan.key_position));
  if (!section || bit_at(section->null_bitmap, row)) return std::optional<int64_t>();
  if (decoded) return std::optional<int64_t>(decoded->get_if<ColumnData::Int64>()->values[row]);
  const Bytes chunk = section->chunk;
  if (body.flags.encoded && !chunk.empty()) {
    const auto encoding = static_cast<ChunkEncoding>(chunk[0]);
    if (encoding == ChunkEncoding::BitPackInt64 && is_int64_code(scan.key_code))
      if (std::optional<int64_t> v = bitpack_value_at(chunk.subspan(1), row)) return v;
    if (encoding == ChunkEncoding::Plain && scan.key_code == type_code::kInt64 && chunk.size() >= 9 &&
        row < load_le<uint64_t>(chunk.data() + 1) && row < (chunk.size() - 9) / 8)
      return std::optional<int64_t>(load_le<int64_t>(chunk.data() + 9 + row * 8));
  }
  ZARN_ASSIGN_OR_RETURN(ColumnData data, decode_chunk(chunk, scan.key_code, body.flags.encoded, body.rows));
  auto* keys = data.get_if<ColumnData::Int64>();
  if (!keys || keys->values.size() <= row) return invalid_data("RG column chunk shorter than its group");
  return std::optional<int64_t>(keys->values[row]);
}

// The rows of each bucket: of a few buckets 16 rows at a time, each
// bucket's count in a register (a table of counts in memory would wait on
// its own last store at every row of one bucket). Rows of a bucket past
// `buckets` may be counted in counts[buckets] or not at all.
void count_buckets(const uint8_t* of, uint64_t rows, size_t buckets, uint64_t* counts) {
  uint64_t r = 0;
#if defined(__SSE2__)
  if (buckets <= 4) {
    __m128i code[4], acc[4];
    for (size_t b = 0; b < 4; ++b) code[b] = _mm_set1_epi8(static_cast<char>(b));
    const __m128i zero = _mm_setzero_si128();
    while (rows - r >= 16) {
      // Byte counters hold 255 steps at most.
      const uint64_t steps = std::min<uint64_t>(255, (rows - r) / 16);
      for (size_t b = 0; b < 4; ++b) acc[b] = zero;
      for (uint64_t k = 0; k < steps; ++k, r += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(of + r));
        for (size_t b = 0; b < 4; ++b) acc[b] = _mm_sub_epi8(acc[b], _mm_cmpeq_epi8(v, code[b]));
      }
      for (size_t b = 0; b < buckets; ++b) {
        const __m128i sums = _mm_sad_epu8(acc[b], zero);
        counts[b] += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
      }
    }
  }
#endif
  for (; r < rows; ++r) ++counts[of[r]];
}

// Lists the non-NULL values x of rows [0, rows) by bucket: bucket b's go to
// to[b], in row order; rows of the spare bucket (`buckets`) are not listed. Of a few buckets every row is written to each
// bucket's next place and only its own bucket's advances, the places held
// in registers, so that each list needs one spare place at its end.
template <size_t... kBucket>
void list_few(const uint8_t* of, const uint8_t* x, uint64_t rows, double* const* to,
              std::index_sequence<kBucket...>) {
  double* const list[] = {to[kBucket]...};
  uint64_t next[] = {(kBucket * 0)...};
  for (uint64_t r = 0; r < rows; ++r) {
    const double value = streamed_double(x, r);
    const uint64_t b = of[r];
    ((list[kBucket][next[kBucket]] = value, next[kBucket] += static_cast<uint64_t>(b == kBucket)), ...);
  }
}

void list_values(const uint8_t* of, const uint8_t* x, Bytes nulls, uint64_t rows, size_t buckets, double* const* to) {
  if (nulls.empty()) {
    switch (buckets) {
      case 2: return list_few(of, x, rows, to, std::make_index_sequence<2>{});
      case 3: return list_few(of, x, rows, to, std::make_index_sequence<3>{});
      case 4: return list_few(of, x, rows, to, std::make_index_sequence<4>{});
      default: break;
    }
  }
  double* at[kMostBucketBounds + 1];
  std::copy(to, to + buckets, at);
  for (uint64_t r = 0; r < rows; ++r) {
    if (r % 8 == 0) read_ahead(x + 8 * r);
    const uint8_t b = of[r];
    if (b < buckets && (nulls.empty() || !bit_at(nulls, r))) *at[b]++ = load_le<double>(x + r * 8);
  }
}

// Folds one row group: its buckets, totals and first rows into `out`, its
// summed float values listed by lane into `place`.
Status fold_stretch(Bytes map, const FileFooter& footer, const BucketScan& scan, const RowGroupTask& task,
                    size_t summed_count, Scratch& scratch, StretchTotals& out, Place& place) {
  const size_t buckets = scan.bounds.size() + 1, nv = scan.values.size();
  const RowGroupMeta& meta = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, meta));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, meta));
  const uint64_t rows = body.rows;
  if (rows >= kNoRow) return invalid_data("RG holds {} rows", rows);
  scratch.buckets.resize(rows);
  uint8_t* const of = scratch.buckets.data();
  std::optional<ColumnData> decoded_keys;
  ZARN_TRY(bucket_rows(body, footer, task.group, scan, of, decoded_keys));
  // Rows deleted from the file go to a spare bucket past the last, which
  // every per-bucket array below holds and nothing after the fold reads.
  if (meta.deleted_count != 0) {
    const Bytes dead = body.deletion_vector();
    for (uint64_t from = 0; from < rows; from += 64)
      for (uint64_t bits = bitmap_word(dead, from); bits != 0; bits &= bits - 1) {
        const uint64_t r = from + static_cast<uint64_t>(std::countr_zero(bits));
        if (r < rows) of[r] = static_cast<uint8_t>(buckets);
      }
  }

  out.rows.assign(buckets + 1, 0);
  count_buckets(of, rows, buckets, out.rows.data());
  out.first_row.assign(buckets, kNoRow);
  out.first_value.assign(buckets, 0);
  out.first_null.assign(buckets, 1);
  for (size_t b = 0; b < buckets; ++b) {
    if (out.rows[b] == 0) continue;
    const auto* at = static_cast<const uint8_t*>(std::memchr(of, static_cast<int>(b), rows));
    const auto row = static_cast<uint32_t>(at - of);
    out.first_row[b] = row;
    ZARN_ASSIGN_OR_RETURN(std::optional<int64_t> key, key_at(body, footer, task.group, scan, row, decoded_keys));
    out.first_value[b] = key.value_or(0);
    out.first_null[b] = key ? 0 : 1;
  }

  out.totals.assign((buckets + 1) * nv, GroupTotals{});
  const size_t lanes = std::max<size_t>(1, summed_count * buckets);
  place.start.assign(lanes + 1, 0);
  size_t summed_at = 0;
  for (size_t v = 0; v < nv; ++v) {
    const BucketValue& value = scan.values[v];
    const size_t first_lane = value.summed ? summed_at++ * buckets : 0;
    ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                          find_column_section(body, footer, task.group, value.position));
    if (!section) continue;  // every row NULL
    const Bytes nulls = set_bits_or_none(section->null_bitmap);
    GroupTotals* const totals = out.totals.data() + v;
    // Non-NULL values per bucket.
    std::vector<uint64_t>& present = scratch.present;
    present = out.rows;
    if (!nulls.empty())
      for (uint64_t r = 0; r < rows; ++r)
        if (bit_at(nulls, r)) --present[of[r]];
    if (!value.read_values || (value.is_float && !value.extremes))
      for (size_t b = 0; b < buckets; ++b) totals[b * nv].non_null += present[b];
    // This column's lanes follow those of the summed columns before it.
    if (value.summed)
      for (size_t b = 0; b < buckets; ++b) place.start[first_lane + b + 1] = static_cast<uint32_t>(present[b]);
    if (!value.read_values || (value.is_float && !value.extremes)) continue;
    ZARN_ASSIGN_OR_RETURN(GroupColumnValues column,
                          decode_group_column(body, footer, task.group, value.position, value.is_float));
    if (!column.values) return invalid_data("RG column chunk of type {} decoded as another kind", value.code);
    const uint8_t* const x = column.values;
    if (!value.is_float) {
      for (uint64_t r = 0; r < rows; ++r) {
        if (!nulls.empty() && bit_at(nulls, r)) continue;
        GroupTotals& t = totals[size_t{of[r]} * nv];
        const int64_t n = load_le<int64_t>(x + r * 8);
        if (value.extremes) {
          add_int(t, n);
        } else {
          ++t.non_null;
          t.int_sum += n;
        }
      }
      continue;
    }
    if (value.extremes)
      for (uint64_t r = 0; r < rows; ++r)
        if (nulls.empty() || !bit_at(nulls, r)) add_float(totals[size_t{of[r]} * nv], load_le<double>(x + r * 8));
  }
  if (summed_count == 0) return ok_status();
  for (size_t l = 0; l < lanes; ++l) place.start[l + 1] += place.start[l];
  // Lane l's values begin at start[l] + l: one spare place after each.
  place.value.resize(place.start[lanes] + lanes);
  summed_at = 0;
  for (size_t v = 0; v < nv; ++v) {
    const BucketValue& value = scan.values[v];
    if (!value.summed) continue;
    const size_t first_lane = summed_at++ * buckets;
    ZARN_ASSIGN_OR_RETURN(GroupColumnValues column,
                          decode_group_column(body, footer, task.group, value.position, true));
    if (!column.present) continue;
    double* to[kMostBucketBounds + 1];
    for (size_t b = 0; b < buckets; ++b) to[b] = place.value.data() + place.start[first_lane + b] + first_lane + b;
    list_values(of, column.values, set_bits_or_none(column.nulls), rows, buckets, to);
  }
  return ok_status();
}

}  // namespace

FastPath<NumericGroups> bucket_group_scan(OnDemandStorage& t, const FileFooter& footer, const BucketScan& scan,
                                          const GroupCountCharge& charge) {
  if (scan.bounds.empty() || scan.bounds.size() > kMostBucketBounds) return not_applicable;
  for (const BucketValue& v : scan.values)
    if (v.read_values && v.code != (v.is_float ? type_code::kFloat64 : type_code::kInt64)) return not_applicable;
  const size_t buckets = scan.bounds.size() + 1, nv = scan.values.size();
  size_t summed_count = 0;
  for (const BucketValue& v : scan.values) summed_count += v.summed ? 1 : 0;

  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for numeric GROUP BY"));
  const Bytes map = mapped.bytes();
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  const size_t workers = std::max<size_t>(1, parallel::concurrency());
  const size_t places = std::min(kPlaces, std::max<size_t>(1, tasks.size()));
  const size_t lanes = std::max<size_t>(1, summed_count * buckets);

  std::vector<StretchTotals> stretches(tasks.size());
  std::vector<Place> place(places);
  std::vector<Scratch> scratch(workers);
  std::vector<Status> results(tasks.size(), ok_status());
  // Each lane's sum on a cache line of its own: its holder adds to it at
  // every row group.
  struct alignas(64) LaneSum {
    double sum = 0.0;
  };
  std::unique_ptr<LaneSum[]> sums(new LaneSum[lanes]);

  auto fold = [&](size_t worker, size_t i) {
    results[i] = fold_stretch(map, footer, scan, tasks[i], summed_count, scratch[worker], stretches[i],
                              place[i % places]);
    return results[i].ok();
  };
  auto add = [&](size_t lane, size_t i) {
    const Place& p = place[i % places];
    if (summed_count == 0) return;
    double acc = sums[lane].sum;
    const double* const v = p.value.data() + lane;  // past the spare places before it
    for (uint32_t k = p.start[lane], end = p.start[lane + 1]; k < end; ++k) acc += v[k];
    sums[lane].sum = acc;
  };
  const bool finished =
      run_lane_pipeline(workers, tasks.size(), lanes, places, fold, add, [] { return cancel_requested(); });
  ZARN_TRY(check_cancelled());
  for (Status& s : results)
    if (!s.ok()) return std::move(s).error();
  if (!finished) return invalid_data("bucket fold stopped short");

  // Per bucket, its totals in row order and its first row.
  NumericGroups out;
  out.key_code = scan.key_code;
  for (const BucketValue& v : scan.values) out.float_values.push_back(v.is_float ? 1 : 0);
  struct Found {
    uint64_t first_position = 0;
    size_t bucket = 0;
  };
  std::vector<Found> found;
  std::vector<uint64_t> rows(buckets, 0);
  std::vector<GroupTotals> totals(buckets * nv);
  std::vector<std::optional<size_t>> first_stretch(buckets);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const StretchTotals& s = stretches[i];
    for (size_t b = 0; b < buckets; ++b) {
      if (s.rows[b] == 0) continue;
      if (!first_stretch[b]) {
        first_stretch[b] = i;
        found.push_back({tasks[i].first_position + s.first_row[b], b});
      }
      rows[b] += s.rows[b];
      for (size_t v = 0; v < nv; ++v) add_later(totals[b * nv + v], s.totals[b * nv + v]);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.first_position < b.first_position; });
  if (charge) ZARN_TRY(charge(found.size()));
  for (const Found& f : found) {
    const size_t b = f.bucket;
    const StretchTotals& s = stretches[*first_stretch[b]];
    out.keys.push_back(static_cast<int64_t>(b));
    out.key_null.push_back(0);
    out.first_key_value.push_back(s.first_value[b]);
    out.first_key_null.push_back(s.first_null[b]);
    out.first_divisor_value.push_back(0);
    out.first_divisor_null.push_back(1);
    out.rows.push_back(rows[b]);
    size_t summed_at = 0;
    for (size_t v = 0; v < nv; ++v) {
      GroupTotals g = totals[b * nv + v];
      if (scan.values[v].summed) g.float_sum = sums[summed_at++ * buckets + b].sum;
      out.totals.push_back(g);
    }
  }
  return out;
}

}  // namespace zarn::storage
