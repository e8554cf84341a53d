#include "kernels/groups/text_group_fold.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "common/hash_mix.h"
#include "common/memory.h"
#include "common/probe_table.h"
#include "common/tasks/parallel.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/group_codes.h"
#include "kernels/groups/text_keys.h"

namespace zarn::storage {

using namespace text_keys;

namespace {

// 128 parts: with 100,000 groups a part's index (some 800 keys) stays near
// the first-level cache during its merge, while a row group's rows still
// scatter to few enough places (64 and 256 parts measured slower).
constexpr unsigned kPartBits = 7;
constexpr size_t kParts = size_t{1} << kPartBits;

size_t part_of(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kPartBits)); }

struct Plan {
  const FileFooter* footer = nullptr;
  size_t key_column = 0;
  std::vector<size_t> value_columns;
  std::vector<bool> floats;
  std::vector<bool> float_sums;
};

// A key of one row group as its part's merge reads it.
struct PartKey {
  uint64_t hash = 0;
  const char* text = nullptr;
  uint32_t size = 0;
  uint32_t local = 0;   // its local key
  uint64_t rows = 0;    // its live rows
  uint64_t first = 0;   // its first live row's position
  uint32_t merged = 0;  // its index in its part, set by the merge
};

// A live row with a non-NULL key handed to its part's merge ungrouped. A
// short text is kept in the entry itself: the merge then reads the entries
// one after the other, not each row's text where the chunk holds it (a
// part's rows lie all over the chunk, so that every part would fetch most
// of its cache lines). Its hash is not kept: the merge hashes the text
// again, cheaper than the bytes it would add to every entry.
struct ScatteredText {
  static constexpr uint32_t kInline = 12;
  char bytes[kInline];  // the text up to kInline bytes, else its address in the key chunk
  uint32_t size;
  uint32_t row;     // row inside the row group
  uint32_t merged;  // its group's index in its part, set by the merge

  ScatteredText() = default;  // left unset: see Local::scattered
  ScatteredText(std::string_view text, uint32_t r) : size(static_cast<uint32_t>(text.size())), row(r), merged(0) {
    if (size <= kInline) {
      if (size) std::memcpy(bytes, text.data(), size);
    } else {
      const char* at = text.data();
      std::memcpy(bytes, &at, sizeof at);
    }
  }
  std::string_view text() const {
    if (size <= kInline) return {bytes, size};
    const char* at;
    std::memcpy(&at, bytes, sizeof at);
    return {at, size};
  }
};

// A local id of rows handed to the parts ungrouped.
constexpr uint32_t kScattered = UINT32_MAX;

// A plain text chunk's rows read where they lie: the stored 32-bit offsets
// and bytes, not a decoded copy (copying the texts and widening the offsets
// cost about as much as grouping them).
struct TextRows {
  const uint8_t* offsets = nullptr;  // count + 1 little-endian u32
  const char* bytes = nullptr;
  uint64_t size = 0;   // bytes
  uint64_t count = 0;  // rows

  uint64_t at(uint64_t i) const { return load_le<uint32_t>(offsets + 4 * i); }
  // Row r's text; none when its offsets are damaged.
  std::optional<std::string_view> row(uint64_t r) const {
    const uint64_t from = at(r), to = at(r + 1);
    if (from > to || to > size) return std::nullopt;
    return std::string_view(bytes + from, to - from);
  }
};

// The rows of a plain String chunk in place, or nothing when the chunk is
// not plain or fails a check the decoder makes (the decoder then gives its
// own error): offsets in order, ending inside the data.
std::optional<TextRows> plain_text_rows(Bytes chunk, bool encoded) {
  if (encoded) {
    if (chunk.empty() || chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return std::nullopt;
    chunk = chunk.subspan(1);
  }
  if (chunk.size() < 8) return std::nullopt;
  const uint64_t n = load_le<uint64_t>(chunk.data());
  if (n >= (chunk.size() - 8) / 4) return std::nullopt;
  const uint64_t pos = 8 + 4 * (n + 1);
  if (chunk.size() - pos < 8) return std::nullopt;
  const uint64_t len = load_le<uint64_t>(chunk.data() + pos);
  if (len > chunk.size() - pos - 8) return std::nullopt;
  TextRows out{chunk.data() + 8, reinterpret_cast<const char*>(chunk.data() + pos + 8), len, n};
  uint64_t last = out.at(0);
  for (uint64_t i = 1; i <= n; ++i) {
    const uint64_t next = out.at(i);
    if (next < last) return std::nullopt;
    last = next;
  }
  if (last > len) return std::nullopt;
  return out;
}

// One Int64 or Float64 column of a row group as the fold reads it.
struct ValueRead {
  const uint8_t* values = nullptr;
  Bytes nulls;
  bool present = false;
};

// Adds row r's values to a group's accumulators, one per value column.
inline void add_row(const Plan& plan, const ValueRead* columns, GroupCodeAccumulator* accs, uint64_t r) {
  for (size_t j = 0; j < plan.value_columns.size(); ++j) {
    const ValueRead& column = columns[j];
    if (!column.present || bit_at(column.nulls, r)) continue;
    if (plan.floats[j]) add_float(accs[j], load_le<double>(column.values + 8 * r));
    else add_int(accs[j], load_le<int64_t>(column.values + 8 * r));
  }
}

// One row group grouped against its own keys, or, when its first rows hold
// mostly distinct texts (a fold of the group would find each about once),
// its rows with a key handed to the parts by hash, in row order, for each
// part to group; the NULL key is still folded here.
struct Local {
  ColumnData data;                     // a decoded key chunk the texts point into
  GroupBody body;                      // or the row group's body, for a plain chunk
  TextRows plain;                      // a plain chunk's rows (also a decoded String's)
  std::vector<uint8_t> plain_offsets;  // a decoded String's offsets in 32 bits
  std::unique_ptr<char[]> packed;       // the live keys' texts, part after part
  std::vector<std::string_view> texts;  // per local key; the NULL key's is empty
  std::vector<uint64_t> hashes;        // per local key
  std::optional<uint32_t> null_local;  // the NULL key's local index
  std::vector<uint32_t> ids;           // per row: its local key (kept for the float sums)
  std::vector<uint64_t> rows, first;   // per local key: live rows, first live row position
  std::vector<GroupCodeAccumulator> values;  // local key × value columns
  // The keys with live rows, part after part (part p's from part_start[p]),
  // each with what its part's merge reads, so that the merge walks a run.
  std::vector<PartKey> keyed;
  std::vector<uint32_t> part_start;
  Status status = ok_status();
  bool fits = true;
  // Scattered rows: part p's are scattered[scatter_start[p] ..
  // scatter_start[p + 1]); the value columns the parts read, copied.
  bool scatter = false;
  uint64_t first_position = 0;
  std::vector<uint64_t> row_hashes;  // per row, while the group is folded
  // Entries, never zeroed first: each is written before it is read, and
  // zeroing them cost a pass over as many bytes as the scatter writes.
  std::unique_ptr<ScatteredText[]> scattered;
  size_t scattered_room = 0;
  std::vector<uint32_t> scatter_start;
  std::vector<std::vector<uint8_t>> value_bytes, value_nulls;
  std::vector<ValueRead> value_reads;

  // Ready for another row group, its arrays keeping their memory: fresh
  // pages cost more than the folding that fills them.
  void reset() {
    data = ColumnData();
    body = GroupBody();
    plain = TextRows();
    texts.clear();
    hashes.clear();
    null_local.reset();
    status = ok_status();
    fits = true;
    scatter = false;
    scatter_start.clear();
  }
};

constexpr uint64_t kSampleRows = 4096;

// Whether the first rows of a plain text chunk hold mostly distinct texts,
// told by their hashes (a choice of road, not an answer: a rare collision
// only makes it a little less exact), in a small table on the stack.
bool mostly_distinct(const TextRows& text, Bytes nulls, uint64_t rows) {
  if (rows < 2 * kSampleRows) return false;
  constexpr size_t kSlots = 2 * kSampleRows;
  uint64_t seen[kSlots] = {};  // 0: empty (a hash of 0 counts as 1)
  uint64_t sampled = 0, distinct = 0;
  for (uint64_t r = 0; r < rows && sampled < kSampleRows; ++r) {
    if (bit_at(nulls, r)) continue;
    const std::optional<std::string_view> value = text.row(r);
    if (!value) return false;  // the fold reports it
    const uint64_t hash = std::max<uint64_t>(1, TextHash{}(*value));
    ++sampled;
    size_t i = hash & (kSlots - 1);
    while (seen[i] != 0 && seen[i] != hash) i = (i + 1) & (kSlots - 1);
    if (seen[i] == 0) seen[i] = hash, ++distinct;
  }
  return sampled == kSampleRows && distinct * 2 > sampled;
}

Status text_ids(const GroupBody& body, const Plan& plan, uint64_t group, Bytes nulls, Local& out);

// The local key of NULL in a row group's keys, made on first use.
uint32_t null_local_id(Local& out) {
  if (!out.null_local) {
    out.null_local = static_cast<uint32_t>(out.texts.size());
    out.texts.emplace_back();
    out.hashes.resize(out.texts.size(), 0);
  }
  return *out.null_local;
}

// The local key of every row of the group's key column.
Status key_ids(const GroupBody& body, const Plan& plan, uint64_t group, Local& out) {
  const uint64_t rows = body.rows;
  out.ids.assign(rows, 0);
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section,
                        find_column_section(body, *plan.footer, group, plan.key_column));
  // A group written before the column existed holds only NULLs.
  if (!section) {
    if (rows) std::fill(out.ids.begin(), out.ids.end(), null_local_id(out));
    return ok_status();
  }
  const StorageTypeCode code = plan.footer->schema.columns[plan.key_column].second;
  const Bytes nulls = section->null_bitmap;
  std::optional<TextRows> in_place;
  if (code == type_code::kString) in_place = plain_text_rows(section->chunk, body.flags.encoded);
  if (in_place) {
    if (in_place->count < rows) return invalid_data("text groups: column chunk holds {} of {} rows", in_place->count, rows);
    out.plain = *in_place;
    return text_ids(body, plan, group, nulls, out);
  }
  ZARN_ASSIGN_OR_RETURN(out.data, decode_chunk(section->chunk, code, body.flags.encoded, rows));
  const ColumnData& data = out.data;
  if (data.len() < rows) return invalid_data("text groups: column chunk holds {} of {} rows", data.len(), rows);
  if (auto* dict = data.get_if<ColumnData::StringDict>()) {
    const uint64_t entries = dict->entry_count();
    out.texts.reserve(entries + 1);
    for (uint64_t e = 0; e < entries; ++e) {
      auto text = dict->entry(static_cast<uint32_t>(e + 1));
      if (!text) return invalid_data("text groups: dictionary entry {} out of range", e + 1);
      out.texts.emplace_back(*text);
    }
    for (uint64_t r = 0; r < rows; ++r) {
      const uint32_t index = dict->indices[r];
      if (index > entries) return invalid_data("text groups: dictionary index {} out of range", index);
      out.ids[r] = index != 0 && !bit_at(nulls, r) ? index - 1 : null_local_id(out);
    }
    return ok_status();
  }
  auto* text = data.get_if<ColumnData::String>();
  if (!text) {
    out.fits = false;
    return ok_status();
  }
  if (text->offsets.size() < rows + 1) return invalid_data("text groups: column chunk offsets too short");
  // The index keeps a text's length in 32 bits, and so do the rows' offsets.
  if (text->data.size() > UINT32_MAX) {
    out.fits = false;
    return ok_status();
  }
  out.plain_offsets.resize(4 * (rows + 1));
  for (uint64_t i = 0; i <= rows; ++i) {
    if (text->offsets[i] > UINT32_MAX) {
      out.fits = false;
      return ok_status();
    }
    store_le<uint32_t>(out.plain_offsets.data() + 4 * i, static_cast<uint32_t>(text->offsets[i]));
  }
  out.plain = TextRows{out.plain_offsets.data(), reinterpret_cast<const char*>(text->data.data()), text->data.size(), rows};
  return text_ids(body, plan, group, nulls, out);
}

// The local key of every row of a text chunk's rows (out.plain).
Status text_ids(const GroupBody& body, const Plan& plan, uint64_t group, Bytes nulls, Local& out) {
  const uint64_t rows = body.rows;
  const TextRows& text = out.plain;
  // The index keeps a text's length in 32 bits.
  if (text.size > UINT32_MAX) {
    out.fits = false;
    return ok_status();
  }
  auto row_text = [&](uint64_t r) { return text.row(r); };
  out.scatter = mostly_distinct(text, nulls, rows);
  if (out.scatter) {
    // Each row's hash, and the live rows of each part counted on the way
    // (scatter_rows places them).
    const bool deletions = plan.footer->row_groups[group].deleted_count != 0;
    out.row_hashes.resize(rows);
    out.scatter_start.assign(kParts + 1, 0);
    uint32_t* const counts = out.scatter_start.data() + 1;
    for (uint64_t r = 0; r < rows; ++r) {
      if (bit_at(nulls, r)) {
        out.ids[r] = null_local_id(out);
        continue;
      }
      const std::optional<std::string_view> value = row_text(r);
      if (!value) return invalid_data("text groups: text offsets out of range");
      out.ids[r] = kScattered;
      const uint64_t hash = TextHash{}(*value);
      out.row_hashes[r] = hash;
      if (!(deletions && body.is_deleted(r))) ++counts[part_of(hash)];
    }
    return ok_status();
  }
  TextIndex seen;
  std::vector<uint32_t> number_of;  // the index's numbers to local keys (NULL takes one of its own)
  for (uint64_t r = 0; r < rows; ++r) {
    if (bit_at(nulls, r)) {
      out.ids[r] = null_local_id(out);
      continue;
    }
    const std::optional<std::string_view> text_value = row_text(r);
    if (!text_value) return invalid_data("text groups: text offsets out of range");
    const std::string_view value = *text_value;
    auto [n, added] = seen.find_or_add(value, TextHash{}(value));
    if (added) {
      number_of.push_back(static_cast<uint32_t>(out.texts.size()));
      out.texts.push_back(value);
      out.hashes.push_back(seen.hashes()[n]);
    }
    out.ids[r] = number_of[n];
  }
  return ok_status();
}

// The live rows with a key placed part by part, each part's in row order
// (their counts are key_ids').
Status scatter_rows(const GroupBody& body, bool deletions, Local& out) {
  const TextRows& text = out.plain;
  // (key_ids counted each part's rows.)
  for (size_t p = 0; p < kParts; ++p) out.scatter_start[p + 1] += out.scatter_start[p];
  std::vector<uint32_t> next(out.scatter_start.begin(), out.scatter_start.end() - 1);
  const size_t entries = out.scatter_start[kParts];
  if (out.scattered_room < entries) {
    out.scattered = std::make_unique_for_overwrite<ScatteredText[]>(entries);
    out.scattered_room = entries;
  }
  for (uint64_t r = 0; r < body.rows; ++r) {
    if (out.ids[r] != kScattered || (deletions && body.is_deleted(r))) continue;
    const uint64_t from = text.at(r), to = text.at(r + 1);
    out.scattered[next[part_of(out.row_hashes[r])]++] =
        ScatteredText(std::string_view(text.bytes + from, to - from), static_cast<uint32_t>(r));
  }
  return ok_status();
}

Status fold_group(Bytes map, const Plan& plan, const GroupTask& task, Local& out) {
  const FileFooter& footer = *plan.footer;
  const RowGroupMeta& g = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  ZARN_TRY(key_ids(body, plan, task.group, out));
  if (!out.fits) return ok_status();
  const size_t width = plan.value_columns.size();
  std::vector<GroupColumnValues> values(width);
  std::vector<ValueRead>& reads = out.value_reads;
  reads.assign(width, ValueRead{});
  for (size_t j = 0; j < width; ++j) {
    ZARN_ASSIGN_OR_RETURN(values[j], decode_group_column(body, footer, task.group, plan.value_columns[j], plan.floats[j]));
    if (values[j].present && !values[j].values) {
      out.fits = false;
      return ok_status();
    }
    reads[j] = ValueRead{values[j].values, values[j].nulls, values[j].present};
  }
  out.first_position = task.first_position;
  const size_t keys = out.texts.size();
  out.rows.assign(keys, 0);
  out.first.assign(keys, UINT64_MAX);
  out.values.assign(keys * width, GroupCodeAccumulator{});
  const bool deletions = g.deleted_count != 0;
  for (uint64_t r = 0; r < body.rows; ++r) {
    if (deletions && body.is_deleted(r)) continue;
    const uint32_t l = out.ids[r];
    if (l == kScattered) continue;
    if (out.rows[l]++ == 0) out.first[l] = task.first_position + r;
    add_row(plan, reads.data(), out.values.data() + uint64_t{l} * width, r);
  }
  if (out.scatter) {
    ZARN_TRY(scatter_rows(body, g.deleted_count != 0, out));
    // The parts read the value columns after the body is gone: copies.
    out.value_bytes.resize(width), out.value_nulls.resize(width);
    for (size_t j = 0; j < width; ++j) {
      if (!reads[j].present) continue;
      out.value_bytes[j].assign(reads[j].values, reads[j].values + 8 * body.rows);
      out.value_nulls[j].assign(reads[j].nulls.begin(), reads[j].nulls.end());
      reads[j] = ValueRead{out.value_bytes[j].data(), Bytes(out.value_nulls[j].data(), out.value_nulls[j].size()), true};
    }
  } else {
    reads.clear();  // they point into this call's decoded columns
  }
  const size_t hashed = out.hashes.size();  // plain chunks hashed their texts already
  out.hashes.resize(keys);
  std::vector<uint32_t> part(keys, 0);
  out.part_start.assign(kParts + 1, 0);
  for (uint32_t l = 0; l < keys; ++l) {
    if (out.rows[l] == 0 || out.null_local == l) continue;
    if (l >= hashed || out.hashes[l] == 0) out.hashes[l] = TextHash{}(out.texts[l]);
    part[l] = static_cast<uint32_t>(part_of(out.hashes[l]));
    ++out.part_start[part[l] + 1];
  }
  for (size_t p = 0; p < kParts; ++p) out.part_start[p + 1] += out.part_start[p];
  // The keys' texts copied together too, part after part.
  size_t bytes = 0;
  for (uint32_t l = 0; l < keys; ++l)
    if (out.rows[l] != 0 && out.null_local != l) bytes += out.texts[l].size();
  out.packed = std::make_unique<char[]>(bytes + 1);
  std::vector<uint32_t> next(out.part_start.begin(), out.part_start.end() - 1);
  out.keyed.resize(out.part_start[kParts]);
  for (uint32_t l = 0; l < keys; ++l) {
    if (out.rows[l] == 0 || out.null_local == l) continue;
    out.keyed[next[part[l]]++] = PartKey{out.hashes[l], nullptr, static_cast<uint32_t>(out.texts[l].size()), l,
                                         out.rows[l], out.first[l], 0};
  }
  char* at = out.packed.get();
  for (PartKey& k : out.keyed) {
    if (k.size) std::memcpy(at, out.texts[k.local].data(), k.size);
    k.text = at;
    at += k.size;
  }
  // Scattered texts may point into a plain chunk: its body stays (a
  // restored body's bytes do not move with it).
  if (out.scatter) out.body = std::move(body);
  return ok_status();
}

// A row's place before the parts' bases are known: its group's index in
// its part above the part's number; NULL's group a mark of its own.
constexpr uint32_t kNullPlace = UINT32_MAX;
constexpr uint64_t kMostPlaces = (uint64_t{1} << (32 - kPartBits)) - 1;

uint32_t part_place(uint32_t merged, size_t part) {
  return static_cast<uint32_t>((uint64_t{merged} << kPartBits) | part);
}

// The places of a folded row group's rows (deleted rows: place 0, any
// group's), read from its keys' and its scattered rows' merged indices.
void write_part_places(const Local& local, uint32_t* out, uint64_t rows, bool deletions) {
  std::vector<uint32_t> place_of(local.texts.size(), 0);
  if (local.null_local) place_of[*local.null_local] = kNullPlace;
  for (size_t p = 0; p < kParts; ++p)
    for (uint32_t k = local.part_start[p]; k < local.part_start[p + 1]; ++k)
      place_of[local.keyed[k].local] = part_place(local.keyed[k].merged, p);
  // Every live scattered row is written below: the others only when some
  // rows are deleted (deleted rows are not scattered).
  const bool all = !local.scatter || deletions || local.ids.size() < rows;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint32_t l = r < local.ids.size() ? local.ids[r] : kScattered;
    if (l != kScattered) out[r] = place_of[l];
    else if (all) out[r] = 0;
  }
  if (!local.scatter) return;
  for (size_t p = 0; p < kParts; ++p)
    for (uint32_t k = local.scatter_start[p]; k < local.scatter_start[p + 1]; ++k)
      out[local.scattered[k].row] = part_place(local.scattered[k].merged, p);
}

// The groups of one part (or of the NULL key), merged in file order.
struct Merged {
  // Its texts are the groups' keys, copied together: a lookup reads a few
  // nearby blocks, not the row groups' chunks all over the file.
  TextIndex index;
  TextArena copies;
  std::vector<uint64_t> rows, first;
  std::vector<GroupCodeAccumulator> values;

  void add(size_t width) {
    rows.push_back(0);
    first.push_back(UINT64_MAX);
    values.resize(values.size() + width);
  }
  void fold(uint32_t m, const Local& local, uint32_t l, size_t width) { fold(m, local, l, local.rows[l], local.first[l], width); }
  void fold(uint32_t m, const Local& local, uint32_t l, uint64_t local_rows, uint64_t local_first, size_t width) {
    if (rows[m] == 0) first[m] = local_first;
    rows[m] += local_rows;
    for (size_t j = 0; j < width; ++j) add_later(values[uint64_t{m} * width + j], local.values[uint64_t{l} * width + j]);
  }
};

}  // namespace

FastPath<TextGroupFold> fold_text_groups(OnDemandStorage& t, const TextGroupFoldRequest& request) {
  ZARN_ASSIGN_OR_RETURN(std::optional<ChunkSource> source, ChunkSource::open(t));
  if (!source) return not_applicable;
  const SharedFooter& footer = source->shared_footer();
  Plan plan;
  plan.footer = footer.get();
  const std::optional<size_t> key = footer->schema.column_index(request.key);
  if (!key) return not_applicable;
  const StorageTypeCode key_code = footer->schema.columns[*key].second;
  if (key_code != type_code::kString && key_code != type_code::kStringDict) return not_applicable;
  plan.key_column = *key;
  for (size_t j = 0; j < request.values.size(); ++j) {
    const std::optional<size_t> position = footer->schema.column_index(request.values[j]);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer->schema.columns[*position].second;
    if (code != type_code::kInt64 && code != type_code::kFloat64) return not_applicable;
    plan.value_columns.push_back(*position);
    plan.floats.push_back(code == type_code::kFloat64);
    plan.float_sums.push_back(code == type_code::kFloat64 && j < request.float_sums.size() && request.float_sums[j]);
  }
  const size_t width = plan.value_columns.size();
  const bool float_sums = std::find(plan.float_sums.begin(), plan.float_sums.end(), true) != plan.float_sums.end();

  ZARN_ASSIGN_OR_RETURN(bool held, source->hold());
  if (!held) return not_applicable;
  const Bytes map = source->map();
  const std::vector<GroupTask> tasks = group_tasks(*footer);

  // Without float sums the row groups are taken a batch at a time, folded
  // side by side and then merged, the batch's locals kept for the next
  // (their memory reused); float sums read every group's locals at the end.
  // A batch is one row group per worker, the batches of even size: a
  // wider batch took fresh pages for every row group in it, and their
  // faults cost more than the merges the narrow batches add.
  const size_t batch_size = [&]() -> size_t {
    if (float_sums || tasks.empty()) return std::max<size_t>(1, tasks.size());
    const size_t most = std::max<size_t>(1, parallel::concurrency());
    const size_t batches = (tasks.size() + most - 1) / most;
    return (tasks.size() + batches - 1) / batches;
  }();
  std::vector<Local> locals(std::min(batch_size, tasks.size()));
  std::vector<Merged> parts(kParts);
  memory::ScratchVector<uint32_t> places(request.row_slots ? stored_row_count(*footer) : 0);
  Merged nulls;
  for (size_t batch_begin = 0; batch_begin < tasks.size(); batch_begin += batch_size) {
    const size_t batch = std::min(batch_size, tasks.size() - batch_begin);
    parallel::for_each(batch, [&](size_t i) {
      if (scan_cancelled()) return;
      Local& local = locals[i];
      local.reset();
      local.status = fold_group(map, plan, tasks[batch_begin + i], local);
    });
    ZARN_TRY(check_cancelled());
    for (size_t i = 0; i < batch; ++i) {
      Local& local = locals[i];
      if (!local.status.ok()) return std::move(local.status).error();
      if (!local.fits) return not_applicable;
    }

    // Parts merged in parallel, each walking the row groups in file order.
    parallel::for_each(kParts, [&](size_t p) {
      if (scan_cancelled()) return;
      Merged& merged = parts[p];
      for (size_t i = 0; i < batch; ++i) {
        Local& local = locals[i];
        if (local.scatter) {
          for (uint32_t k = local.scatter_start[p]; k < local.scatter_start[p + 1]; ++k) {
            ScatteredText& e = local.scattered[k];
            const std::string_view text = e.text();
            auto [m, added] = merged.index.find_or_add(text, TextHash{}(text),
                                                       [&](std::string_view t) { return merged.copies.keep(t); });
            if (added) merged.add(width);
            if (merged.rows[m]++ == 0) merged.first[m] = local.first_position + e.row;
            add_row(plan, local.value_reads.data(), merged.values.data() + uint64_t{m} * width, e.row);
            e.merged = m;
          }
        }
        for (uint32_t at = local.part_start[p]; at < local.part_start[p + 1]; ++at) {
          PartKey& k = local.keyed[at];
          auto [m, added] = merged.index.find_or_add(std::string_view(k.text, k.size), k.hash,
                                                     [&](std::string_view t) { return merged.copies.keep(t); });
          if (added) merged.add(width);
          merged.fold(m, local, k.local, k.rows, k.first, width);
          k.merged = m;
        }
      }
    });
    ZARN_TRY(check_cancelled());
    // The batch's rows take their groups' places in their parts while the
    // locals still hold them; the parts' bases are known only at the end.
    if (request.row_slots) {
      parallel::for_each(batch, [&](size_t i) {
        if (scan_cancelled()) return;
        const Local& local = locals[i];
        const RowGroupMeta& g = footer->row_groups[tasks[batch_begin + i].group];
        write_part_places(local, places.data() + tasks[batch_begin + i].first_position, g.row_count,
                          g.deleted_count != 0);
      });
      ZARN_TRY(check_cancelled());
    }
    for (size_t i = 0; i < batch; ++i) {
      const Local& local = locals[i];
      if (!local.null_local || local.rows[*local.null_local] == 0) continue;
      if (nulls.rows.empty()) {
        nulls.index.find_or_add({}, 0);
        nulls.add(width);
      }
      nulls.fold(0, local, *local.null_local, width);
    }
  }

  std::vector<uint64_t> base(kParts + 1, 0);
  std::vector<uint64_t> parts_sizes(kParts);
  for (size_t p = 0; p < kParts; ++p) base[p + 1] = base[p] + parts[p].rows.size(), parts_sizes[p] = parts[p].rows.size();
  TextGroupFold out;
  GroupCodeFold& fold = out.fold;
  fold.slots = base[kParts] + nulls.rows.size();
  fold.float_values = plan.floats;
  out.keys.reserve(fold.slots);
  fold.rows.reserve(fold.slots);
  fold.first_position.reserve(fold.slots);
  fold.values.reserve(fold.slots * width);
  auto append = [&](Merged& m) {
    for (std::string_view key : m.index.texts()) out.keys.emplace_back(key);
    fold.rows.insert(fold.rows.end(), m.rows.begin(), m.rows.end());
    fold.first_position.insert(fold.first_position.end(), m.first.begin(), m.first.end());
    fold.values.insert(fold.values.end(), m.values.begin(), m.values.end());
    m = Merged{};
  };
  for (Merged& m : parts) append(m);
  if (!nulls.rows.empty()) {
    out.null_slot = base[kParts];
    append(nulls);
  }
  if (request.row_slots && fold.slots <= WideCodes::kMaxCodes &&
      std::all_of(parts_sizes.begin(), parts_sizes.end(), [](uint64_t n) { return n <= kMostPlaces; })) {
    const uint32_t null_slot = static_cast<uint32_t>(out.null_slot.value_or(0));
    WideCodes& codes = out.row_slots;
    codes.low.resize(places.size());
    codes.high.resize(places.size());
    parallel::for_range(places.size(), size_t{1} << 20, [&](size_t from, size_t to) {
      for (size_t r = from; r < to; ++r) {
        const uint32_t place = places[r];
        const uint32_t slot = place == kNullPlace
                                  ? null_slot
                                  : static_cast<uint32_t>(base[place & (kParts - 1)] + (place >> kPartBits));
        codes.low[r] = static_cast<uint16_t>(slot);
        codes.high[r] = static_cast<uint8_t>(slot >> 16);
      }
    });
  }

  if (float_sums) {
    // In row order, group after group, as a serial fold adds them.
    for (size_t j = 0; j < width; ++j)
      if (plan.float_sums[j])
        for (uint64_t s = 0; s < fold.slots; ++s) fold.values[s * width + j].float_sum = 0.0;
    for (size_t i = 0; i < tasks.size(); ++i) {
      ZARN_TRY(check_cancelled());
      const Local& local = locals[i];
      const RowGroupMeta& g = footer->row_groups[tasks[i].group];
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
      ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
      std::vector<uint64_t> slot_of(local.texts.size(), 0);
      if (local.null_local) slot_of[*local.null_local] = out.null_slot.value_or(0);
      for (size_t p = 0; p < kParts; ++p)
        for (uint32_t i = local.part_start[p]; i < local.part_start[p + 1]; ++i)
          slot_of[local.keyed[i].local] = base[p] + local.keyed[i].merged;
      // Scattered rows: each row's slot.
      std::vector<uint64_t> row_slot;
      if (local.scatter) {
        row_slot.assign(body.rows, 0);
        for (uint64_t r = 0; r < body.rows; ++r)
          if (local.ids[r] != kScattered) row_slot[r] = slot_of[local.ids[r]];
        for (size_t p = 0; p < kParts; ++p)
          for (uint32_t i = local.scatter_start[p]; i < local.scatter_start[p + 1]; ++i)
            row_slot[local.scattered[i].row] = base[p] + local.scattered[i].merged;
      }
      for (size_t j = 0; j < width; ++j) {
        if (!plan.float_sums[j]) continue;
        ZARN_ASSIGN_OR_RETURN(GroupColumnValues column,
                              decode_group_column(body, *footer, tasks[i].group, plan.value_columns[j], true));
        if (!column.present) continue;
        if (!column.values) return not_applicable;
        const bool deletions = g.deleted_count != 0;
        for (uint64_t r = 0; r < body.rows; ++r) {
          if ((deletions && body.is_deleted(r)) || bit_at(column.nulls, r)) continue;
          const uint64_t slot = local.scatter ? row_slot[r] : slot_of[local.ids[r]];
          fold.values[slot * width + j].float_sum += load_le<double>(column.values + 8 * r);
        }
      }
    }
  }
  return out;
}

}  // namespace zarn::storage
