#include "storage/file/mmap_scan/vector_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "common/tasks/parallel.h"
#include "compute/code_scoring.h"
#include "compute/vector_batch_topk.h"
#include "compute/vector_codec.h"
#include "compute/vector_quantization.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

using compute::HitList;
using compute::PreparedQuery;
using compute::TopkHit;

// Rows decoded or gathered at a time into a task's scratch buffer.
constexpr uint64_t kBlockRows = 1024;

// The vectors of one row group, or of the rows held in memory.
struct Segment {
  std::unique_ptr<GroupBody> body;             // a group's (keeps an owned body alive)
  const std::vector<uint64_t>* ids = nullptr;  // the rows in memory's
  const uint8_t* payload = nullptr;
  uint64_t rows = 0;
  uint64_t stored = 0;  // rows with a payload; the rest read as zero vectors
  uint64_t first_position = 0;
  Bytes deleted;  // bit r: row r is deleted; empty when none is
  // Binary rows: row r's blob lies between offsets r and r + 1 of the
  // payload (32-bit little-endian in a file, 64-bit in memory); bit r of
  // `nulls` marks a NULL row. Rows past `stored` are NULL.
  const uint8_t* offsets32 = nullptr;
  const uint64_t* offsets64 = nullptr;
  uint64_t payload_bytes = 0;
  Bytes nulls;

  Result<uint64_t> id_at(uint64_t r) const {
    if (body) return body->id_at(r);
    return (*ids)[r];
  }
};

// How one source stores its vectors.
struct Layout {
  StorageTypeCode code = 0;
  uint64_t d = 0;
  uint64_t width = 0;  // payload bytes per row (a Binary row's blob that is a vector)
  CodeRows scoring = CodeRows::FromCodes;
};

// The payload width of d-value vectors stored under `code` (Binary: raw
// float32 blobs); none for codes that hold no vectors or a dimension the
// codec refuses.
std::optional<uint64_t> payload_width(StorageTypeCode code, uint64_t d) {
  if (code == type_code::kFloat32Vector || code == type_code::kBinary) return 4 * d;
  if (code == type_code::kFloat16Vector) return 2 * d;
  if (!is_quantized_code(code)) return std::nullopt;
  auto w = compute::vector_row_byte_width(static_cast<uint8_t>(code - 18), d);
  if (!w.ok() || *w == 0) return std::nullopt;
  return *w;
}

// The column's section of a group, or none when the group does not hold it.
Result<std::optional<ColumnSection>> column_section(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                                    size_t column) {
  if (body.flags.codec == block_codec::kNone && body.flags.encoded && group < footer.chunk_index.size() &&
      !footer.chunk_index[group].empty()) {
    const std::vector<uint32_t>& index = footer.chunk_index[group];
    if (column >= index.size()) return std::optional<ColumnSection>();
    ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, index[column]));
    return std::optional<ColumnSection>(s);
  }
  std::optional<ColumnSection> found;
  ZARN_TRY(for_each_body_column(
      body, footer.schema, [&](size_t position) { return position == column; },
      [&](size_t, const ColumnSection& s) -> Status {
        found = s;
        return ok_status();
      }));
  return found;
}

uint64_t set_bits(Bytes bitmap, uint64_t bits) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < bits / 8 && i < bitmap.size(); ++i) n += std::popcount(bitmap[i]);
  for (uint64_t i = bits / 8 * 8; i < bits; ++i) n += bit_at(bitmap, i) ? 1 : 0;
  return n;
}

// Whether row r is neither deleted in its segment nor among the skipped
// ids; none when its id cannot be read.
std::optional<bool> is_live(const Segment& s, uint64_t r, const RowIdSet& skip_ids) {
  if (bit_at(s.deleted, r)) return false;
  if (skip_ids.empty()) return true;
  auto id = s.id_at(r);
  if (!id.ok()) return std::nullopt;
  return !skip_ids.contains(*id);
}

enum class Blob { Null, Vector, Other, Bad };

// What row r of a Binary segment holds; `at` is set to a vector's bytes.
Blob blob_at(const Segment& s, uint64_t r, uint64_t width, const uint8_t** at) {
  if (r >= s.stored || bit_at(s.nulls, r)) return Blob::Null;
  uint64_t begin, end;
  if (s.offsets64) {
    begin = s.offsets64[r];
    end = s.offsets64[r + 1];
  } else {
    begin = load_le<uint32_t>(s.offsets32 + 4 * r);
    end = load_le<uint32_t>(s.offsets32 + 4 * (r + 1));
  }
  if (begin > end || end > s.payload_bytes) return Blob::Bad;
  if (end - begin != width) return Blob::Other;
  *at = s.payload + begin;
  return Blob::Vector;
}

// Whether the Binary segments' first live non-NULL blob is a vector of the
// query's length, as the merged read requires (it refuses another length
// as another dimension); true when no row holds one. None when an id or
// the offsets cannot be read.
std::optional<bool> first_blob_fits(std::span<const Segment> segments, const Layout& layout,
                                    const RowIdSet& skip_ids) {
  for (const Segment& s : segments) {
    for (uint64_t r = 0; r < s.rows; ++r) {
      const std::optional<bool> live = is_live(s, r, skip_ids);
      if (!live) return std::nullopt;
      if (!*live) continue;
      const uint8_t* at = nullptr;
      switch (blob_at(s, r, layout.width, &at)) {
        case Blob::Null: continue;
        case Blob::Vector: return true;
        case Blob::Bad: return std::nullopt;
        case Blob::Other: return false;
      }
    }
  }
  return true;
}

// Reads rows [begin, end) of a segment as float32 (in place when they lie so)
// and scores the live ones. Under a Hamming prefilter, stored rows go to the
// query's `shortlist` by their Hamming distance instead of being scored.
// False when a payload does not decode.
bool score_range(const Segment& s, uint64_t begin, uint64_t end, const Layout& layout,
                 std::span<const PreparedQuery> queries, std::span<const compute::CodeScorer> scorers,
                 const RowIdSet& skip_ids, std::vector<float>& scratch, std::vector<uint64_t>& positions,
                 std::span<HitList> lists, std::span<compute::HammingShortlist> shortlist) {
  const uint64_t d = layout.d;
  if (!scorers.empty()) {
    // Rows scored from their codes, one query after another.
    const std::vector<float> zeros(d, 0.0f);
    const compute::F32Kernels& kernels = compute::active_kernels();
    for (uint64_t r = begin; r < end; ++r) {
      const std::optional<bool> live = is_live(s, r, skip_ids);
      if (!live) return false;
      if (!*live) continue;
      for (size_t q = 0; q < queries.size(); ++q) {
        if (!shortlist.empty() && r < s.stored) {
          shortlist[q].offer(scorers[q].hamming(s.payload + r * layout.width), s.first_position + r);
          continue;
        }
        const float v = r < s.stored ? scorers[q].ranking(s.payload + r * layout.width)
                                     : compute::ranking_value(queries[q], zeros.data(), d, kernels);
        lists[q].insert({s.first_position + r, compute::ranking_key(v, queries[q].metric), 0.0f, v});
      }
    }
    return true;
  }
  const bool in_place = layout.code == type_code::kFloat32Vector && s.deleted.empty() && skip_ids.empty() &&
                        end <= s.stored && reinterpret_cast<uintptr_t>(s.payload) % alignof(float) == 0 &&
                        std::endian::native == std::endian::little;
  positions.clear();
  if (in_place) {
    for (uint64_t r = begin; r < end; ++r) positions.push_back(s.first_position + r);
    compute::score_rows(reinterpret_cast<const float*>(s.payload) + begin * d, end - begin, d, queries, positions,
                        lists);
    return true;
  }
  scratch.resize((end - begin) * d);
  float* out = scratch.data();
  for (uint64_t r = begin; r < end; ++r) {
    const std::optional<bool> live = is_live(s, r, skip_ids);
    if (!live) return false;
    if (!*live) continue;
    if (layout.code == type_code::kBinary) {
      // NULL rows and blobs of another length are not vectors of the column.
      const uint8_t* blob = nullptr;
      switch (blob_at(s, r, layout.width, &blob)) {
        case Blob::Null:
        case Blob::Other: continue;
        case Blob::Bad: return false;
        case Blob::Vector: std::memcpy(out, blob, layout.width);
      }
    } else if (r >= s.stored) {
      std::fill(out, out + d, 0.0f);
    } else {
      const uint8_t* src = s.payload + r * layout.width;
      if (layout.code == type_code::kFloat32Vector) {
        std::memcpy(out, src, layout.width);
      } else if (layout.code == type_code::kFloat16Vector) {
        for (uint64_t i = 0; i < d; ++i) out[i] = compute::f16_to_f32(load_le<uint16_t>(src + 2 * i));
      } else {
        auto codec = static_cast<compute::VectorCodec>(layout.code - 18);
        if (!compute::decode_vector_payload(codec, std::span(src, layout.width), d, std::span(out, d)).ok())
          return false;
      }
    }
    positions.push_back(s.first_position + r);
    out += d;
  }
  compute::score_rows(scratch.data(), positions.size(), d, queries, positions, lists);
  return true;
}

// The segment holding a row position (segments ascend by first position and
// one of them holds it).
const Segment& segment_at(const std::vector<Segment>& segments, uint64_t position) {
  auto it = std::upper_bound(segments.begin(), segments.end(), position,
                             [](uint64_t p, const Segment& s) { return p < s.first_position; });
  return *std::prev(it);
}

// Scores the segments in contiguous runs of rows, one per pool task, each
// keeping its own lists, then merges them in run order and looks up the ids
// of the hits. Not applicable when a payload does not decode.
FastPath<StoredVectorHits> score_segments(const std::vector<Segment>& segments, const Layout& layout,
                                          std::span<const PreparedQuery> queries, uint64_t k, uint64_t live,
                                          const RowIdSet& skip_ids, StoredVectorHits out) {
  const size_t nq = queries.size();
  const size_t capacity = static_cast<size_t>(std::min(k, live));
  out.lists.resize(nq);
  if (capacity == 0) return out;
  // Half-float and quantized rows are scored from their codes where the
  // codec and metric allow it.
  std::vector<compute::CodeScorer> scorers;
  if (layout.scoring == CodeRows::FromCodes &&
      (layout.code == type_code::kFloat16Vector || is_quantized_code(layout.code))) {
    const auto codec = layout.code == type_code::kFloat16Vector ? compute::VectorCodec::Float16
                                                                : static_cast<compute::VectorCodec>(layout.code - 18);
    for (const PreparedQuery& q : queries) {
      auto scorer = compute::CodeScorer::make(codec, q);
      if (!scorer) break;
      scorers.push_back(*scorer);
    }
    if (scorers.size() != nq) scorers.clear();
  }
  // Bit1 rows under L2 from dimension 64: each task keeps, per query, the
  // rows of smallest Hamming distance and scores only those at its end.
  const bool prefilter = !scorers.empty() && scorers.front().hamming_prefilter();
  const size_t shortlisted = static_cast<size_t>(std::min(compute::hamming_candidates(k), live));
  uint64_t total = 0;
  for (const Segment& s : segments) total += s.rows;
  const size_t tasks =
      std::max<size_t>(1, std::min<uint64_t>(parallel::concurrency(), (total + kBlockRows - 1) / kBlockRows));
  const uint64_t per_task = (total + tasks - 1) / tasks;
  std::vector<std::vector<HitList>> parts(tasks, std::vector<HitList>(nq, HitList(capacity)));
  std::vector<char> failed(tasks, 0);
  parallel::for_each(tasks, [&](size_t task) {
    const uint64_t begin = task * per_task;
    const uint64_t end = std::min(total, begin + per_task);
    std::vector<float> scratch;
    std::vector<uint64_t> positions;
    std::vector<compute::HammingShortlist> shortlist(prefilter ? nq : 0,
                                                     compute::HammingShortlist(layout.d, shortlisted));
    uint64_t seg_start = 0;
    for (const Segment& s : segments) {
      const uint64_t seg_end = seg_start + s.rows;
      const uint64_t from = std::max(begin, seg_start), to = std::min(end, seg_end);
      for (uint64_t r = from; r < to; r += kBlockRows) {
        const uint64_t stop = std::min(to, r + kBlockRows);
        if (!score_range(s, r - seg_start, stop - seg_start, layout, queries, scorers, skip_ids, scratch,
                         positions, parts[task], shortlist)) {
          failed[task] = 1;
          return;
        }
      }
      seg_start = seg_end;
    }
    for (size_t q = 0; q < shortlist.size(); ++q) {
      // Scored in row order, so that equal values keep the earlier row.
      for (uint64_t position : shortlist[q].rows()) {
        const Segment& s = segment_at(segments, position);
        const float v = scorers[q].ranking(s.payload + (position - s.first_position) * layout.width);
        parts[task][q].insert({position, compute::ranking_key(v, queries[q].metric), 0.0f, v});
      }
    }
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return not_applicable;

  for (size_t q = 0; q < nq; ++q) {
    HitList merged(capacity);
    for (const auto& part : parts)
      for (const TopkHit& h : part[q].hits()) merged.insert(h);
    out.lists[q] = merged.hits();
  }
  std::vector<uint64_t> wanted;
  for (const auto& list : out.lists)
    for (const TopkHit& h : list) wanted.push_back(h.row);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (uint64_t position : wanted) {
    const Segment& s = segment_at(segments, position);
    auto id = s.id_at(position - s.first_position);
    if (!id.ok()) return std::move(id).error();
    out.ids.emplace_back(position, *id);
  }
  return out;
}

}  // namespace

FastPath<StoredVectorHits> mmap_vector_topk(OnDemandStorage& t, const std::string& column,
                                            std::span<const PreparedQuery> queries, uint64_t k,
                                            const RowIdSet& skip_ids, CodeRows scoring) {
  if (queries.empty() || queries.front().values.empty() || k == 0) return not_applicable;
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const std::optional<size_t> col = footer.schema.column_index(column);
  if (!col) return not_applicable;
  Layout layout;
  layout.scoring = scoring;
  layout.code = footer.schema.columns[*col].second;
  layout.d = queries.front().values.size();
  const std::optional<uint64_t> width = payload_width(layout.code, layout.d);
  if (!width) return not_applicable;
  layout.width = *width;

  std::shared_ptr<const MappedFile> map;
  {
    auto locked = MappedTable::lock(t);
    if (!locked.ok()) return std::move(locked).error();
    if (!*locked) return not_applicable;
    map = (*locked)->map();
  }
  const Bytes bytes = map->bytes();

  StoredVectorHits out;
  std::vector<Segment> segments;
  uint64_t live = 0;
  for (uint64_t group = 0; group < footer.row_groups.size(); ++group) {
    const RowGroupMeta& g = footer.row_groups[group];
    const uint64_t first = out.positions;
    out.positions += g.row_count;
    if (g.row_count == 0) continue;
    auto block = row_group_block(bytes, g);
    if (!block.ok()) return std::move(block).error();
    auto opened = open_group_body(*block, g);
    if (!opened.ok()) return std::move(opened).error();
    auto body = std::make_unique<GroupBody>(std::move(opened).value());
    // A deleted row must never be scored: the bitmap and the count must agree.
    const uint64_t deleted = set_bits(body->deletion_vector(), body->rows);
    if (deleted != g.deleted_count || body->rows != g.row_count) return not_applicable;
    if (deleted == g.row_count) continue;
    live += g.row_count - deleted;
    auto section = column_section(*body, footer, group, *col);
    if (!section.ok()) return std::move(section).error();
    if (!*section) return not_applicable;
    Bytes chunk = (*section)->chunk;
    if (body->flags.encoded) {
      if (chunk.empty() || chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return not_applicable;
      chunk = chunk.subspan(1);
    }
    if (chunk.size() < 12) return not_applicable;
    Segment s;
    const uint64_t rows = load_le<uint64_t>(chunk.data());
    if (rows != g.row_count) return not_applicable;
    if (layout.code == type_code::kBinary) {
      // u64 rows, rows + 1 u32 offsets, u64 data length, the data.
      if (rows >= (chunk.size() - 8) / 4 || chunk.size() - 8 - 4 * (rows + 1) < 8) return not_applicable;
      s.offsets32 = chunk.data() + 8;
      const uint64_t at = 8 + 4 * (rows + 1) + 8;
      s.payload_bytes = load_le<uint64_t>(chunk.data() + at - 8);
      if (s.payload_bytes > chunk.size() - at) return not_applicable;
      s.payload = chunk.data() + at;
      s.nulls = (*section)->null_bitmap;
    } else {
      const uint32_t dim = load_le<uint32_t>(chunk.data() + 8);
      if (dim != layout.d) return not_applicable;
      uint64_t length = 0;
      if (__builtin_mul_overflow(rows, layout.width, &length)) return invalid_data("vector block length overflow");
      if (length > chunk.size() - 12) return not_applicable;
      s.payload = chunk.data() + 12;
    }
    s.rows = s.stored = rows;
    s.first_position = first;
    if (deleted != 0) s.deleted = body->deletion_vector();
    s.body = std::move(body);
    segments.push_back(std::move(s));
  }
  if (layout.code == type_code::kBinary && first_blob_fits(segments, layout, skip_ids) != true) return not_applicable;
  return score_segments(segments, layout, queries, k, live, skip_ids, std::move(out));
}

FastPath<StoredVectorHits> memory_vector_topk(OnDemandStorage& t, const std::string& column,
                                              std::span<const PreparedQuery> queries, uint64_t k,
                                              const RowIdSet& skip_ids, uint64_t first_position,
                                              CodeRows scoring) {
  if (queries.empty() || queries.front().values.empty() || k == 0) return not_applicable;
  // The read locks of the rows in memory, in the order every reader takes them.
  auto view = t.read_rows(row_field::kWholeRows);
  const auto& schema = view.schema();
  const auto& ids = view.ids();
  const auto& columns = view.columns();
  const auto& nulls = view.null_bitmaps();
  const auto& deleted = view.deleted();
  StoredVectorHits out;
  out.positions = ids.size();
  if (ids.empty()) {
    out.lists.resize(queries.size());
    return out;
  }
  const std::optional<size_t> col = schema.column_index(column);
  if (!col || *col >= columns.size()) return not_applicable;
  Layout layout;
  layout.scoring = scoring;
  layout.d = queries.front().values.size();
  Segment s;
  s.ids = &ids;
  s.rows = ids.size();
  s.first_position = first_position;
  if (std::any_of(deleted.begin(), deleted.end(), [](uint8_t b) { return b != 0; })) s.deleted = deleted;
  bool vectors = std::visit(
      [&](const auto& c) {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, ColumnData::FixedList> || std::is_same_v<K, ColumnData::Float16List>) {
          layout.code = std::is_same_v<K, ColumnData::FixedList> ? type_code::kFloat32Vector
                                                                 : type_code::kFloat16Vector;
          s.payload = c.data.data();
          return c.dim == layout.d;
        } else if constexpr (std::is_same_v<K, ColumnData::QuantizedList>) {
          layout.code = static_cast<StorageTypeCode>(18 + static_cast<uint8_t>(c.codec));
          s.payload = c.data.data();
          return c.dim == layout.d;
        } else if constexpr (std::is_same_v<K, ColumnData::Binary>) {
          layout.code = type_code::kBinary;
          if (c.offsets.size() < s.rows + 1) return false;
          s.payload = c.data.data();
          s.payload_bytes = c.data.size();
          s.offsets64 = c.offsets.data();
          if (*col < nulls.size()) s.nulls = nulls[*col];
          return true;
        } else {
          return false;
        }
      },
      columns[*col].variant());
  if (!vectors) return not_applicable;
  const std::optional<uint64_t> width = payload_width(layout.code, layout.d);
  if (!width) return not_applicable;
  layout.width = *width;
  s.stored = std::min<uint64_t>(s.rows, columns[*col].len());
  const uint64_t live = s.rows - std::min<uint64_t>(s.rows, set_bits(s.deleted, s.rows));
  std::vector<Segment> segments;
  segments.push_back(std::move(s));
  if (layout.code == type_code::kBinary && first_blob_fits(segments, layout, skip_ids) != true) return not_applicable;
  return score_segments(segments, layout, queries, k, live, skip_ids, std::move(out));
}

FastPath<StoredVectorHits> logged_vector_topk(OnDemandStorage& t, const std::string& column,
                                              std::span<const PreparedQuery> queries, uint64_t k,
                                              const RowIdSet& skip_ids, uint64_t first_position,
                                              const std::vector<uint64_t>& ids, CodeRows scoring) {
  if (queries.empty() || queries.front().values.empty() || k == 0) return not_applicable;
  Layout layout;
  layout.scoring = scoring;
  {
    auto schema = t.read_schema();
    const std::optional<size_t> col = schema->column_index(column);
    if (!col) return not_applicable;
    layout.code = schema->columns[*col].second;
  }
  layout.d = queries.front().values.size();
  const std::optional<uint64_t> width = payload_width(layout.code, layout.d);
  if (!width) return not_applicable;
  layout.width = *width;
  StoredVectorHits out;
  out.positions = ids.size();
  Segment s;
  s.ids = &ids;
  s.rows = ids.size();
  s.first_position = first_position;
  uint64_t live = 0;
  for (uint64_t id : ids) live += skip_ids.contains(id) ? 0 : 1;
  // No log row holds a vector: Binary rows read as NULL and are passed
  // over, vector rows as zero vectors.
  if (layout.code == type_code::kBinary) live = 0;
  std::vector<Segment> segments;
  segments.push_back(std::move(s));
  return score_segments(segments, layout, queries, k, live, skip_ids, std::move(out));
}

}  // namespace zarn::storage
