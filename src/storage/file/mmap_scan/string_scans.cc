#include "storage/file/mmap_scan/string_scans.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/code_scan.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/mmap_scan/mapped_view.h"

namespace zarn::storage {

namespace {

std::string_view row_bytes(const ColumnData::String& s, uint64_t r) {
  const uint64_t start = s.offsets[r], end = s.offsets[r + 1];
  if (start > end || end > s.data.size()) return {};
  return {reinterpret_cast<const char*>(s.data.data()) + start, end - start};
}

std::string_view as_text(const uint8_t* data, uint64_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// The distinct values sought, with the range of their byte lengths for
// zone-map pruning and a quick length test before any byte is compared.
struct Wanted {
  std::vector<std::string> list;
  std::unordered_set<std::string_view> values;
  uint64_t shortest = std::numeric_limits<uint64_t>::max();
  uint64_t longest = 0;

  explicit Wanted(std::span<const std::string_view> given) : list(given.begin(), given.end()) {
    for (const std::string& v : list) {
      values.insert(v);
      shortest = std::min<uint64_t>(shortest, v.size());
      longest = std::max<uint64_t>(longest, v.size());
    }
  }
  bool contains(std::string_view v) const {
    if (v.size() < shortest || v.size() > longest) return false;
    return values.size() == 1 ? v == list.front() : values.count(v) > 0;
  }
};

// Matches a plain string chunk where it lies. False when its layout does
// not hold up (short areas, offsets out of order or past the data): the
// decoder then reports the damage.
bool scan_plain_strings(const Wanted& wanted, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  const auto payload = g.plain_payload();
  if (!payload || payload->size() < 8) return false;
  const Bytes p = *payload;
  const uint64_t count = load_le<uint64_t>(p.data());
  if (count >= (p.size() - 8) / 4) return false;
  const uint64_t data_at = 8 + 4 * (count + 1);
  if (p.size() - data_at < 8) return false;
  const uint64_t length = load_le<uint64_t>(p.data() + data_at);
  if (length > p.size() - data_at - 8) return false;
  const uint8_t* offsets = p.data() + 8;
  const uint8_t* data = p.data() + data_at + 8;
  auto offset = [&](uint64_t j) -> uint64_t { return load_le<uint32_t>(offsets + 4 * j); };
  for (uint64_t j = 0; j < count; ++j)
    if (offset(j + 1) < offset(j)) return false;
  if (offset(count) > length) return false;
  collect_rows(g, 0, std::min(g.rows, count), cap, g.all_live(), out, [&](uint64_t r) {
    const uint64_t start = offset(r);
    return wanted.contains(as_text(data + start, offset(r + 1) - start));
  });
  return true;
}

// Matches a dictionary chunk by code: each entry is compared once, then the
// rows' codes are tested (one sought code among one-byte codes by a byte
// search). Entry c spans offsets c - 1 to c, the last one to the end of the
// data, as the decoded column reads it. False when the chunk is another
// form or does not decode: the decoder then takes it.
bool scan_dictionary(const Wanted& wanted, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  Bytes payload = g.chunk;
  bool compact = false;
  if (g.encoded) {
    if (g.chunk.empty()) return false;
    if (g.chunk[0] == static_cast<uint8_t>(ChunkEncoding::StringDict)) compact = true;
    else if (g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return false;
    payload = g.chunk.subspan(1);
  }
  auto view = StringDict::decode(payload, compact);
  if (!view.ok()) return false;
  const uint64_t m = view->offset_count;
  std::vector<uint8_t> matching(m + 1, 0);
  uint64_t matched = 0;
  uint32_t only = 0;
  for (uint64_t c = 1; c <= m; ++c) {
    const uint64_t start = view->offset(c - 1), end = c < m ? view->offset(c) : view->data.size();
    if (start <= end && end <= view->data.size() && wanted.contains(as_text(view->data.data() + start, end - start))) {
      matching[c] = 1;
      ++matched;
      only = static_cast<uint32_t>(c);
    }
  }
  const uint64_t n = std::min(g.rows, view->rows);
  if (matched == 1) {
    for_each_code_match_visit(*view, only, n, [&](uint64_t r) {
      if (g.live(r)) out.push_back(g.first_position + r);
      return out.size() < cap;
    });
  } else if (matched > 1) {
    // One loop per code width, so that the width is not tested per row.
    auto match_codes = [&](auto width) {
      using Code = decltype(width);
      const uint8_t* codes = view->codes.data();
      collect_rows(g, 0, n, cap, g.all_live(), out, [&](uint64_t r) {
        const Code code = load_le<Code>(codes + sizeof(Code) * r);
        return code <= m && matching[code] != 0;
      });
    };
    if (view->width == 1) match_codes(uint8_t{});
    else if (view->width == 2) match_codes(uint16_t{});
    else match_codes(uint32_t{});
  }
  return true;
}

Status scan_string_group(const Wanted& wanted, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
  if (g.code == type_code::kString ? scan_plain_strings(wanted, g, cap, out) : scan_dictionary(wanted, g, cap, out))
    return ok_status();
  ZARN_ASSIGN_OR_RETURN(ColumnData values, g.decode());
  const uint64_t rows = std::min<uint64_t>(g.rows, values.len());
  if (const auto* s = values.get_if<ColumnData::String>()) {
    collect_rows(g, 0, rows, cap, false, out, [&](uint64_t r) { return wanted.contains(row_bytes(*s, r)); });
  } else if (const auto* d = values.get_if<ColumnData::StringDict>()) {
    std::vector<uint8_t> marked(d->entry_count() + 2, 0);  // by code; code 0 is NULL
    for (uint32_t code = 1; code < marked.size(); ++code) {
      const auto entry = d->entry(code);
      marked[code] = entry && wanted.contains(*entry);
    }
    collect_rows(g, 0, rows, cap, false, out, [&](uint64_t r) {
      const uint32_t c = d->indices[r];
      return c < marked.size() && marked[c];
    });
  }
  return ok_status();
}

bool is_string_code(StorageTypeCode code) { return code == type_code::kString || code == type_code::kStringDict; }

// Walks the string column for rows equal to one of the wanted values.
FastPath<std::vector<uint64_t>> scan_strings(OnDemandStorage& t, std::string_view column,
                                             std::span<const std::string_view> values,
                                             std::optional<uint64_t> limit, std::string_view not_open,
                                             bool fail_on_other_kind) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(column);
  if (!position) return not_applicable;
  const StorageTypeCode code = (*footer)->schema.columns[*position].second;
  if (!is_string_code(code)) {
    if (fail_on_other_kind) return invalid_input("column '{}' is not a string column", column);
    return not_applicable;
  }
  auto rows = filter_column_groups(t, **footer, *position, not_open, *string_group_filter(code, values), limit);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

}  // namespace

std::optional<GroupFilter> string_group_filter(StorageTypeCode code, std::span<const std::string_view> values) {
  if (!is_string_code(code)) return std::nullopt;
  const auto wanted = std::make_shared<const Wanted>(values);
  // String zone maps hold the shortest and longest byte length of a group.
  return GroupFilter{[wanted](const ZoneMapEntry& e) {
                       return !e.is_float && (e.min_int() > static_cast<int64_t>(wanted->longest) ||
                                              e.max_int() < static_cast<int64_t>(wanted->shortest));
                     },
                     [wanted](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                       return scan_string_group(*wanted, g, cap, out);
                     }};
}

FastPath<std::vector<uint64_t>> mmap_string_eq_scan(OnDemandStorage& t, std::string_view column,
                                                    std::string_view value, std::optional<uint64_t> limit) {
  const std::string_view one[] = {value};
  return scan_strings(t, column, one, limit, "File not open for string scan", true);
}

FastPath<std::vector<uint64_t>> mmap_string_in_scan(OnDemandStorage& t, std::string_view column,
                                                    std::span<const std::string> values,
                                                    std::optional<uint64_t> limit) {
  if (values.empty()) return std::vector<uint64_t>();
  if (values.size() == 1) return mmap_string_eq_scan(t, column, values[0], limit);
  const std::vector<std::string_view> list(values.begin(), values.end());
  return scan_strings(t, column, list, limit, "File not open for string IN scan", false);
}

FastPath<uint64_t> mmap_string_in_count(OnDemandStorage& t, std::string_view column,
                                        std::span<const std::string> values) {
  if (values.empty()) return uint64_t{0};
  auto rows = mmap_string_in_scan(t, column, values, std::nullopt);
  if (!rows.ok()) return rows.applicable() ? FastPath<uint64_t>(std::move(rows).error()) : not_applicable;
  return static_cast<uint64_t>(rows.value().size());
}

}  // namespace zarn::storage
