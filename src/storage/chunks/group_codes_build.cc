#include "storage/chunks/group_codes_build.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hash_mix.h"
#include "common/tasks/parallel.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/packed_fields.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/chunks/group_codes_tasks.h"
#include "storage/table/result_caches.h"

namespace zarn::storage {

namespace {

constexpr uint32_t kLocalNull = UINT32_MAX;

// One row group coded against its own values.
struct LocalCodes {
  std::vector<uint32_t> codes;  // per row: index into texts/numbers, or kLocalNull
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
  bool fits = true;  // false: the chunk is not of the key's kind
  bool nulls = false;  // some row is NULL
  // A bit-packed integer chunk of narrow fields keeps no codes per row:
  // field_codes holds the local code of each field value (kLocalNull for
  // fields no non-NULL row holds), and the final codes are written from the
  // packed fields, read again from the map.
  std::vector<uint32_t> field_codes;
  Bytes packed;
  unsigned width = 0;
  Bytes null_bitmap;
  uint64_t rows = 0;
  // The range of `numbers`, offset so that unsigned order is theirs.
  uint64_t lo = UINT64_MAX, hi = 0;
  // A compressed block's body is gone once the group is coded: its packed
  // fields and NULL bits are kept here (a few bits a row).
  std::vector<uint8_t> kept;
};

// The widest range of numbers merged through a table of every number in it.
constexpr uint64_t kMaxNumberTable = uint64_t{1} << 20;

// The widest fields coded through a table of every field value.
constexpr unsigned kMaxTableWidth = 16;

// Whether bit r of the bitmap is set for some r < rows.
bool any_bit(Bytes bitmap, uint64_t rows) {
  const uint64_t whole = std::min<uint64_t>(bitmap.size(), rows / 8);
  for (uint64_t i = 0; i < whole; ++i)
    if (bitmap[i]) return true;
  for (uint64_t r = whole * 8; r < rows; ++r)
    if (bit_at(bitmap, r)) return true;
  return false;
}

// The header of a whole bit-packed chunk of exactly `rows` narrow fields,
// read where it lies; none for any other chunk (decoded instead).
std::optional<BitPackHeader> narrow_bitpack(Bytes chunk, bool encoded, uint64_t rows) {
  if (!encoded || chunk.empty() || static_cast<ChunkEncoding>(chunk[0]) != ChunkEncoding::BitPackInt64)
    return std::nullopt;
  const std::optional<BitPackHeader> h = complete_bitpack(chunk.subspan(1));
  if (!h || h->rows != rows || h->width == 0 || h->width > kMaxTableWidth) return std::nullopt;
  return h;
}

// Codes a bit-packed group from its fields: a value's code is its place in
// order of first appearance, as for decoded values, with no values or
// codes per row written.
// Numbers the value of a field met for the first time (wrapping, as unpacked).
[[gnu::noinline]] void first_meeting(LocalCodes& out, uint32_t& code, uint64_t value) {
  code = static_cast<uint32_t>(out.numbers.size());
  out.numbers.push_back(static_cast<int64_t>(value));
}

// `in_map`: the chunk lies in the mapped file, which outlives the build.
void code_packed_group(Bytes chunk, const BitPackHeader& h, Bytes nulls, uint64_t rows, bool in_map,
                       LocalCodes& out) {
  out.packed = chunk.subspan(1 + kBitPackHeader, h.packed_bytes);
  out.width = h.width;
  out.rows = rows;
  out.nulls = any_bit(nulls, rows);
  out.null_bitmap = out.nulls ? nulls.first(std::min<uint64_t>(nulls.size(), (rows + 7) / 8)) : Bytes{};
  if (!in_map) {
    out.kept.assign(out.packed.begin(), out.packed.end());
    out.kept.insert(out.kept.end(), out.null_bitmap.begin(), out.null_bitmap.end());
    out.packed = Bytes(out.kept).first(out.packed.size());
    out.null_bitmap = Bytes(out.kept).subspan(out.packed.size());
  }
  out.field_codes.assign(size_t{1} << h.width, kLocalNull);
  uint32_t* const table = out.field_codes.data();
  const uint64_t base = static_cast<uint64_t>(h.base);
  // Kept small, so that it stays inside the loop over the fields; a field
  // is met first only a few times a group.
  auto meet = [&](uint64_t field) {
    if (table[field] == kLocalNull) [[unlikely]]
      first_meeting(out, table[field], base + field);
  };
  if (out.nulls)
    for_each_field(out.packed, rows, h.width, [&](uint64_t r, uint64_t field) {
      if (!bit_at(nulls, r)) meet(field);
    });
  else
    for_each_field(out.packed, rows, h.width, [&](uint64_t, uint64_t field) { meet(field); });
}

// Writes a bit-packed group's final codes: each field's through the table
// of its code, then NULL's over the NULL rows.
void write_packed_codes(const LocalCodes& part, const std::vector<uint16_t>& remap, uint16_t null_code,
                        uint16_t* out) {
  std::vector<uint16_t> final_of(part.field_codes.size(), null_code);
  for (size_t f = 0; f < final_of.size(); ++f)
    if (part.field_codes[f] != kLocalNull) final_of[f] = remap[part.field_codes[f]];
  const uint16_t* const table = final_of.data();
  for_each_field(part.packed, part.rows, part.width, [&](uint64_t r, uint64_t field) { out[r] = table[field]; });
  if (!part.nulls) return;
  const Bytes nulls = part.null_bitmap;
  const uint64_t bytes = std::min<uint64_t>(nulls.size(), (part.rows + 7) / 8);
  for (uint64_t i = 0; i < bytes; ++i) {
    if (!nulls[i]) continue;
    for (unsigned b = 0; b < 8; ++b)
      if ((nulls[i] >> b) & 1 && i * 8 + b < part.rows) out[i * 8 + b] = null_code;
  }
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextCodes = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

uint32_t local_text(TextCodes& seen, LocalCodes& out, std::string_view text) {
  auto it = seen.find(text);
  if (it != seen.end()) return it->second;
  const auto code = static_cast<uint32_t>(out.texts.size());
  out.texts.emplace_back(text);
  seen.emplace(std::string(text), code);
  return code;
}

Status code_group(Bytes map, const FileFooter& footer, const GroupTask& task, size_t column, GroupKeyKind kind,
                  LocalCodes& out) {
  const RowGroupMeta& g = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, task.group, column));
  const uint64_t rows = body.rows;
  // A group written before the column existed holds only NULLs.
  if (!section) {
    out.codes.assign(rows, kLocalNull);
    return ok_status();
  }
  if (kind == GroupKeyKind::Integer) {
    if (auto h = narrow_bitpack(section->chunk, body.flags.encoded, rows)) {
      // A stored block's body is read where it lies; a compressed one's is restored apart.
      const auto at = reinterpret_cast<uintptr_t>(body.bytes().data()), from = reinterpret_cast<uintptr_t>(map.data());
      const bool in_map = at >= from && at - from <= map.size() && map.size() - (at - from) >= body.bytes().size();
      code_packed_group(section->chunk, *h, section->null_bitmap, rows, in_map, out);
      return ok_status();
    }
  }
  out.codes.assign(rows, kLocalNull);
  ZARN_ASSIGN_OR_RETURN(ColumnData data,
                        decode_chunk(section->chunk, footer.schema.columns[column].second, body.flags.encoded, rows));
  if (data.len() < rows) return invalid_data("group codes: column chunk holds {} of {} rows", data.len(), rows);
  const Bytes nulls = section->null_bitmap;
  if (kind == GroupKeyKind::Text) {
    if (auto* dict = data.get_if<ColumnData::StringDict>()) {
      const uint64_t entries = dict->entry_count();
      out.texts.reserve(entries);
      for (uint64_t e = 0; e < entries; ++e) {
        auto text = dict->entry(static_cast<uint32_t>(e + 1));
        if (!text) return invalid_data("group codes: dictionary entry {} out of range", e + 1);
        out.texts.emplace_back(*text);
      }
      for (uint64_t r = 0; r < rows; ++r) {
        const uint32_t index = dict->indices[r];
        if (index > entries) return invalid_data("group codes: dictionary index {} out of range", index);
        if (index != 0 && !bit_at(nulls, r)) out.codes[r] = index - 1;
      }
      return ok_status();
    }
    auto* text = data.get_if<ColumnData::String>();
    if (!text) {
      out.fits = false;
      return ok_status();
    }
    TextCodes seen;
    for (uint64_t r = 0; r < rows; ++r) {
      if (bit_at(nulls, r)) continue;
      const uint64_t from = text->offsets[r], to = text->offsets[r + 1];
      const std::string_view value(reinterpret_cast<const char*>(text->data.data()) + from, to - from);
      out.codes[r] = local_text(seen, out, value);
    }
    return ok_status();
  }
  auto* ints = data.get_if<ColumnData::Int64>();
  if (!ints) {
    out.fits = false;
    return ok_status();
  }
  const bool some_null = std::any_of(nulls.begin(), nulls.end(), [](uint8_t b) { return b != 0; });
  auto is_null = [&](uint64_t r) { return some_null && bit_at(nulls, r); };
  uint64_t lo = UINT64_MAX, hi = 0;  // the values' range, offset so that unsigned order is theirs
  for (uint64_t r = 0; r < rows; ++r) {
    if (is_null(r)) continue;
    const uint64_t v = static_cast<uint64_t>(ints->values[r]) ^ (uint64_t{1} << 63);
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (lo > hi) return ok_status();  // only NULLs
  // Values of a small range (most keys) find their codes in a table indexed
  // by the value's place in the range; others through a hash. Either way a
  // value's code is its place in order of first appearance.
  if (hi - lo < std::max<uint64_t>(2 * rows, 4096)) {
    std::vector<uint32_t> local(hi - lo + 1, kLocalNull);
    for (uint64_t r = 0; r < rows; ++r) {
      if (is_null(r)) continue;
      const int64_t v = ints->values[r];
      uint32_t& code = local[(static_cast<uint64_t>(v) ^ (uint64_t{1} << 63)) - lo];
      if (code == kLocalNull) {
        code = static_cast<uint32_t>(out.numbers.size());
        out.numbers.push_back(v);
      }
      out.codes[r] = code;
    }
    return ok_status();
  }
  std::unordered_map<int64_t, uint32_t> seen;
  for (uint64_t r = 0; r < rows; ++r) {
    if (is_null(r)) continue;
    const int64_t v = ints->values[r];
    auto [it, added] = seen.try_emplace(v, static_cast<uint32_t>(out.numbers.size()));
    if (added) out.numbers.push_back(v);
    out.codes[r] = it->second;
  }
  return ok_status();
}

// The distinct values of one group's column, as hashes (sorted, each once):
// the values the build would code (a dictionary's entries, the rows'
// non-NULL values); none when the chunk is not of the key's kind or cannot
// be read (the build tells those apart).
std::vector<uint64_t> group_value_hashes(Bytes map, const FileFooter& footer, const GroupTask& task, size_t column,
                                         GroupKeyKind kind) {
  std::vector<uint64_t> out;
  const RowGroupMeta& g = footer.row_groups[task.group];
  auto block = row_group_block(map, g);
  if (!block.ok()) return out;
  auto body = open_group_body(*block, g);
  if (!body.ok()) return out;
  auto section = find_column_section(*body, footer, task.group, column);
  if (!section.ok() || !*section) return out;
  const uint64_t rows = body->rows;
  if (kind == GroupKeyKind::Integer) {
    if (auto h = narrow_bitpack((*section)->chunk, body->flags.encoded, rows)) {
      // The fields met mark their values, with no values decoded.
      std::vector<uint8_t> met(size_t{1} << h->width, 0);
      const Bytes nulls = (*section)->null_bitmap;
      const Bytes packed = (*section)->chunk.subspan(1 + kBitPackHeader, h->packed_bytes);
      if (any_bit(nulls, rows))
        for_each_field(packed, rows, h->width, [&](uint64_t r, uint64_t field) {
          if (!bit_at(nulls, r)) met[field] = 1;
        });
      else
        for_each_field(packed, rows, h->width, [&](uint64_t, uint64_t field) { met[field] = 1; });
      for (size_t f = 0; f < met.size(); ++f)
        if (met[f]) out.push_back(mix64(static_cast<uint64_t>(h->base) + f));
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
  }
  auto data = decode_chunk((*section)->chunk, footer.schema.columns[column].second, body->flags.encoded, rows);
  if (!data.ok() || data->len() < rows) return out;
  const Bytes nulls = (*section)->null_bitmap;
  if (kind == GroupKeyKind::Text) {
    if (auto* dict = data->get_if<ColumnData::StringDict>()) {
      for (uint64_t e = 0; e < dict->entry_count(); ++e)
        if (auto text = dict->entry(static_cast<uint32_t>(e + 1))) out.push_back(std::hash<std::string_view>{}(*text));
    } else if (auto* text = data->get_if<ColumnData::String>()) {
      const char* bytes = reinterpret_cast<const char*>(text->data.data());
      for (uint64_t r = 0; r < rows && r + 1 < text->offsets.size(); ++r) {
        if (bit_at(nulls, r)) continue;
        const uint64_t from = text->offsets[r], to = text->offsets[r + 1];
        if (from <= to && to <= text->data.size())
          out.push_back(std::hash<std::string_view>{}(std::string_view(bytes + from, to - from)));
      }
    }
  } else if (auto* ints = data->get_if<ColumnData::Int64>()) {
    for (uint64_t r = 0; r < rows; ++r)
      if (!bit_at(nulls, r)) out.push_back(mix64(static_cast<uint64_t>(ints->values[r])));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether a few groups spread over the file already hold more distinct
// values than codes can number: told by hashes, which never count more
// values than there are (equal values hash alike), so that a column of too
// many values is declined without coding every group first.
bool sample_holds_too_many(Bytes map, const FileFooter& footer, const std::vector<GroupTask>& tasks, size_t column,
                           GroupKeyKind kind) {
  const size_t sampled = std::min<size_t>(tasks.size(), std::max<size_t>(2, parallel::concurrency()));
  if (sampled == 0) return false;
  std::vector<std::vector<uint64_t>> hashes(sampled);
  parallel::for_each(sampled, [&](size_t i) {
    hashes[i] = group_value_hashes(map, footer, tasks[i * tasks.size() / sampled], column, kind);
  });
  std::vector<uint64_t> all;
  for (const auto& h : hashes) {
    if (h.size() > kMaxGroupCodeCount) return true;
    all.insert(all.end(), h.begin(), h.end());
  }
  if (all.size() <= kMaxGroupCodeCount) return false;
  std::sort(all.begin(), all.end());
  return static_cast<size_t>(std::unique(all.begin(), all.end()) - all.begin()) > kMaxGroupCodeCount;
}

std::atomic<uint64_t> builds{0};

std::string cache_key(std::string_view column, GroupKeyKind kind) {
  // The leading NUL keeps these keys apart from every column name.
  std::string key(1, '\0');
  key += kind == GroupKeyKind::Text ? "codes:text:" : "codes:int:";
  key += column;
  return key;
}

// As build_file_group_codes; `too_many` tells a decline for the number of
// codes apart from the others.
FastPath<std::shared_ptr<const GroupCodes>> build_codes(OnDemandStorage& t, std::string_view column,
                                                        GroupKeyKind kind, bool& too_many) {
  builds.fetch_add(1, std::memory_order_relaxed);
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const std::optional<size_t> position = footer->schema.column_index(column);
  if (!position) return not_applicable;
  // Keys keep their kinds: other integer kinds answer in their own types.
  const StorageTypeCode code = footer->schema.columns[*position].second;
  const bool fits = kind == GroupKeyKind::Text ? (code == type_code::kString || code == type_code::kStringDict)
                                               : code == type_code::kInt64;
  if (!fits) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (sample_holds_too_many(mapped->bytes(), *footer, tasks, *position, kind)) {
    too_many = true;
    return not_applicable;
  }
  std::vector<LocalCodes> parts(tasks.size());
  std::vector<Status> results(tasks.size());
  const Bytes map = mapped->bytes();
  parallel::for_each(tasks.size(), [&](size_t i) {
    if (scan_cancelled()) return;
    results[i] = code_group(map, *footer, tasks[i], *position, kind, parts[i]);
    // Looked for here, side by side, rather than in the merge's serial loop.
    const std::vector<uint32_t>& local = parts[i].codes;
    parts[i].nulls = parts[i].nulls || std::find(local.begin(), local.end(), kLocalNull) != local.end();
    for (int64_t v : parts[i].numbers) {
      const uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
      parts[i].lo = std::min(parts[i].lo, u), parts[i].hi = std::max(parts[i].hi, u);
    }
  });
  ZARN_TRY(check_cancelled());
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!results[i].ok()) return std::move(results[i]).error();
    if (!parts[i].fits) return not_applicable;
  }

  // Merged in directory order: codes follow the first group holding a value.
  auto codes = std::make_shared<GroupCodes>();
  TextCodes texts;
  std::unordered_map<int64_t, uint32_t> numbers;
  // Numbers of a small range (most keys) find their codes in a table
  // indexed by their place in it, as each group's did, not through a hash.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const LocalCodes& part : parts) lo = std::min(lo, part.lo), hi = std::max(hi, part.hi);
  std::vector<uint32_t> number_table;
  if (lo <= hi && hi - lo < kMaxNumberTable) number_table.assign(hi - lo + 1, kLocalNull);
  std::vector<std::vector<uint16_t>> remaps(tasks.size());
  std::optional<uint32_t> null_code;
  uint64_t count = 0;
  auto next_code = [&]() -> std::optional<uint32_t> {
    if (count >= kMaxGroupCodeCount) {
      too_many = true;
      return std::nullopt;
    }
    return static_cast<uint32_t>(count++);
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    LocalCodes& part = parts[i];
    const size_t local = kind == GroupKeyKind::Text ? part.texts.size() : part.numbers.size();
    std::vector<uint16_t>& remap = remaps[i];
    remap.resize(local + 1);
    for (size_t v = 0; v < local; ++v) {
      uint32_t code;
      if (kind == GroupKeyKind::Text) {
        auto it = texts.find(part.texts[v]);
        if (it == texts.end()) {
          auto fresh = next_code();
          if (!fresh) return not_applicable;
          it = texts.emplace(part.texts[v], *fresh).first;
          codes->values.push_back(part.texts[v]);
        }
        code = it->second;
      } else if (!number_table.empty()) {
        const int64_t number = part.numbers[v];
        uint32_t& known = number_table[(static_cast<uint64_t>(number) ^ (uint64_t{1} << 63)) - lo];
        if (known == kLocalNull) {
          auto fresh = next_code();
          if (!fresh) return not_applicable;
          known = *fresh;
          codes->numbers.push_back(number);
        }
        code = known;
      } else {
        auto it = numbers.find(part.numbers[v]);
        if (it == numbers.end()) {
          auto fresh = next_code();
          if (!fresh) return not_applicable;
          it = numbers.emplace(part.numbers[v], *fresh).first;
          codes->numbers.push_back(part.numbers[v]);
        }
        code = it->second;
      }
      remap[v] = static_cast<uint16_t>(code);
    }
    part.texts.clear();
    part.numbers.clear();
    if (part.nulls && !null_code) {
      null_code = next_code();
      if (!null_code) return not_applicable;
      // A placeholder keeps every code an index of the value lists.
      if (kind == GroupKeyKind::Text)
        codes->values.emplace_back();
      else
        codes->numbers.push_back(0);
    }
    remap[local] = static_cast<uint16_t>(null_code.value_or(0));
  }
  if (null_code) codes->null_code = static_cast<uint16_t>(*null_code);

  uint64_t rows = stored_row_count(*footer);
  codes->codes.resize(rows);
  codes->row_count = rows;
  parallel::for_each(tasks.size(), [&](size_t i) {
    if (scan_cancelled()) return;
    const std::vector<uint16_t>& remap = remaps[i];
    const uint32_t null_slot = static_cast<uint32_t>(remap.size() - 1);
    uint16_t* out = codes->codes.data() + tasks[i].first_position;
    if (!parts[i].field_codes.empty()) return write_packed_codes(parts[i], remap, remap[null_slot], out);
    for (uint32_t c : parts[i].codes) *out++ = remap[c == kLocalNull ? null_slot : c];
  });
  ZARN_TRY(check_cancelled());
  return std::shared_ptr<const GroupCodes>(std::move(codes));
}

}  // namespace

FastPath<std::shared_ptr<const GroupCodes>> build_file_group_codes(OnDemandStorage& t, std::string_view column,
                                                                   GroupKeyKind kind) {
  bool too_many = false;
  return build_codes(t, column, kind, too_many);
}

uint64_t file_group_code_builds() { return builds.load(std::memory_order_relaxed); }

FastPath<std::shared_ptr<const GroupCodes>> cached_file_group_codes(TableStorage& table, std::string_view column,
                                                                    GroupKeyKind kind) {
  const std::string key = cache_key(column, kind);
  // Taken before the build: a write meanwhile leaves the entry in parts
  // nobody is handed.
  auto cache = derived_parts(table.path())->get<GroupCodeCache>();
  if (auto hit = cache->use(key)) {
    // An entry without codes: the column had too many values for this stamp.
    if (!hit->codes) return not_applicable;
    return hit->codes;
  }
  bool too_many = false;
  auto built = build_codes(table.file_object(), column, kind, too_many);
  if (!built.applicable() && too_many) {
    cache->insert(key, GroupCodesEntry{});
    return built;
  }
  if (!built.ok()) return built;
  const std::shared_ptr<const GroupCodes>& codes = built.value();
  GroupCodesEntry entry{codes, codes->null_code.has_value(), std::nullopt};
  cache->insert(key, entry);
  return built;
}

std::shared_ptr<const GroupCodes> current_file_text_codes(TableStorage& table, std::string_view column) {
  auto hit = derived_parts(table.path())->get<GroupCodeCache>()->peek(cache_key(column, GroupKeyKind::Text));
  return hit ? hit->codes : nullptr;
}

}  // namespace zarn::storage
