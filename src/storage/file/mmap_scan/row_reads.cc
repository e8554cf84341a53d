#include "storage/file/mmap_scan/row_reads.h"

#include <algorithm>

#include "common/ascii.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/covering_groups.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// The order of ProjectedValues' alternatives.
enum class Kind : uint8_t { Int64 = 0, Float64 = 1, Utf8 = 2, Bool = 3, Binary = 4 };


Kind kind_of(StorageTypeCode c) {
  if (c == type_code::kBool) return Kind::Bool;
  if (is_int64_code(c)) return Kind::Int64;
  if (is_float_code(c)) return Kind::Float64;
  if (c == type_code::kBinary) return Kind::Binary;
  return Kind::Utf8;
}

// Codes whose values no one-value rule reads: a by-id read declines them
// rather than answer every value as NULL.
bool has_value_kind(StorageTypeCode c) {
  return c == type_code::kBool || is_int64_code(c) || is_float_code(c) || c == type_code::kString ||
         c == type_code::kStringDict || c == type_code::kBinary;
}

ProjectedValues null_values(Kind kind, size_t n) {
  switch (kind) {
    case Kind::Int64: return std::vector<std::optional<int64_t>>(n);
    case Kind::Float64: return std::vector<std::optional<double>>(n);
    case Kind::Utf8: return std::vector<std::optional<std::string>>(n);
    case Kind::Bool: return std::vector<std::optional<bool>>(n);
    case Kind::Binary: return std::vector<std::optional<std::vector<uint8_t>>>(n);
  }
  return {};
}

// Text copied out of the file: invalid UTF-8 reads as the empty text.
std::string checked_text(Bytes bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return is_valid_utf8(s) ? std::string(s) : std::string();
}

struct OutColumn {
  std::string name;
  size_t position = 0;  // schema position; unused for the id column
  StorageTypeCode code = 0;
  Kind kind = Kind::Utf8;
  ProjectedValues values;
};

enum class Mode { ById, ByPosition };
enum class Step { Go, Decline };

// One request that falls into a group: its index in the input and the id
// (by id) or the row within the group (by position).
struct Request {
  size_t index = 0;
  uint64_t key = 0;
};
struct Hit {
  size_t request = 0;
  uint64_t row = 0;
};

// A group's body as the point reads see it: read in place.
struct PlainBody {
  Bytes bytes;
  uint64_t rows = 0;
  uint64_t id_bytes = 0;
  uint64_t dv_bytes = 0;
  uint64_t first_id = 0;
  bool implicit_ids = false;

  bool deleted(uint64_t row) const {
    const uint64_t at = id_bytes + row / 8;
    return at >= bytes.size() || ((bytes[at] >> (row % 8)) & 1);  // unreadable counts as not live
  }
  std::optional<uint64_t> id_at(uint64_t row) const {
    if (implicit_ids) {
      uint64_t id = 0;
      if (!add_fits(first_id, row, id)) return std::nullopt;
      return id;
    }
    if (8 * row + 8 > bytes.size()) return std::nullopt;
    return load_le<uint64_t>(bytes.data() + 8 * row);
  }
};

// The row holding an id, by the dense guess first, then by binary search.
std::optional<uint64_t> row_of_id(const PlainBody& b, uint64_t id) {
  const uint64_t guess = id >= b.first_id ? id - b.first_id : 0;
  if (guess < b.rows) {
    auto stored = b.id_at(guess);
    if (stored && *stored == id) return guess;
  }
  if (b.implicit_ids) return std::nullopt;
  uint64_t lo = 0, hi = b.rows;  // the section lies inside the body
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (load_le<uint64_t>(b.bytes.data() + 8 * mid) <= id) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0 || load_le<uint64_t>(b.bytes.data() + 8 * (lo - 1)) != id) return std::nullopt;
  return lo - 1;
}

template <class T>
void set(ProjectedValues& values, size_t request, T value) {
  std::get<std::vector<std::optional<T>>>(values)[request] = std::move(value);
}

// Reads the values of one column for the group's hits. Go also when values
// stay NULL; Decline when the by-position read cannot read them in place.
Result<Step> read_column(Mode mode, const PlainBody& b, uint64_t region, OutColumn& c, std::span<const Hit> hits) {
  if (region > b.bytes.size() || b.bytes.size() - region <= b.dv_bytes)
    return mode == Mode::ById ? Step::Go : Step::Decline;
  const Bytes nulls = b.bytes.subspan(region, b.dv_bytes);
  const Bytes chunk = b.bytes.subspan(region + b.dv_bytes);
  const uint8_t encoding = chunk[0];
  const Bytes p = chunk.subspan(1);
  const uint64_t len = p.size();
  const bool plain = encoding == 0;
  auto each = [&](auto&& read) {
    for (const Hit& h : hits)
      if (!bit_at(nulls, h.row)) read(h.request, h.row);
  };

  if (c.kind == Kind::Int64 && is_int64_code(c.code) && plain && len >= 8) {
    each([&](size_t q, uint64_t r) {
      if (8 * r + 16 <= len) set(c.values, q, load_le<int64_t>(p.data() + 8 + 8 * r));
    });
  } else if (c.kind == Kind::Float64 && is_float_code(c.code) && plain && len >= 8) {
    each([&](size_t q, uint64_t r) {
      if (8 * r + 16 <= len) set(c.values, q, load_le<double>(p.data() + 8 + 8 * r));
    });
  } else if (c.kind == Kind::Bool && c.code == type_code::kBool && plain && len >= 8) {
    each([&](size_t q, uint64_t r) {
      if (8 + r / 8 < len) set(c.values, q, bool((p[8 + r / 8] >> (r % 8)) & 1));
    });
  } else if (c.kind == Kind::Utf8 && c.code == type_code::kString && plain && len >= 8) {
    const uint64_t n = load_le<uint64_t>(p.data());
    uint64_t d = 0;
    if (!mul_fits(n, 4, d) || !add_fits(d, 20, d) || d > len) return mode == Mode::ById ? Step::Go : Step::Decline;
    each([&](size_t q, uint64_t r) {
      if (r >= n || 4 * r + 16 > len) return;
      const uint64_t start = load_le<uint32_t>(p.data() + 8 + 4 * r);
      const uint64_t end = load_le<uint32_t>(p.data() + 12 + 4 * r);
      if (start <= end && d + end <= len) set(c.values, q, checked_text(p.subspan(d + start, end - start)));
    });
  } else if (c.kind == Kind::Utf8 && c.code == type_code::kStringDict && (encoding == 0 || encoding == 4)) {
    ZARN_ASSIGN_OR_RETURN(StringDict dict, StringDict::decode(p, encoding == 4));
    each([&](size_t q, uint64_t r) {
      const auto code = dict.code_at(r);
      if (!code) return;
      if (auto text = dict.entry(*code))
        set(c.values, q, checked_text(Bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size())));
    });
  } else if (c.kind == Kind::Int64 && is_int64_code(c.code) && encoding == 2) {
    each([&](size_t q, uint64_t r) {
      if (auto v = bitpack_value_at(p, r)) set(c.values, q, *v);
    });
  } else if (c.kind == Kind::Int64 && is_int64_code(c.code) && encoding == 1 && mode == Mode::ById &&
             rle_int64_value_at(chunk, 0, b.rows)) {
    // A few values of a sound run-length chunk: its runs walked, not
    // expanded (a damaged one is decoded whole below, which reports it).
    each([&](size_t q, uint64_t r) {
      if (auto v = rle_int64_value_at(chunk, r, b.rows)) set(c.values, q, *v);
    });
  } else if (c.kind == Kind::Float64 && is_float_code(c.code) && encoding == 5) {
    ZARN_ASSIGN_OR_RETURN(FloatDict dict, FloatDict::decode(p));
    each([&](size_t q, uint64_t r) {
      if (r >= dict.rows) return;
      const uint32_t code = dict.code_at(r);
      if (code < dict.entries) set(c.values, q, dict.value(code));
    });
  } else {
    // No one-value reader: the chunk is decoded whole (for reads by
    // position too: the caller's other road reads every chunk of the table).
    ZARN_ASSIGN_OR_RETURN(auto decoded, read_column_encoded(chunk, c.code, b.rows));
    const ColumnData& col = decoded.column;
    // Cells of other forms (vectors, blobs) stay NULL below: a read by
    // position leaves such a column to its caller's other road.
    const bool read_below = (c.kind == Kind::Int64 && col.get_if<ColumnData::Int64>()) ||
                            (c.kind == Kind::Float64 && col.get_if<ColumnData::Float64>()) ||
                            (c.kind == Kind::Bool && col.get_if<ColumnData::Bool>()) ||
                            (c.kind == Kind::Utf8 && col.get_if<ColumnData::String>()) ||
                            (c.kind == Kind::Binary && col.get_if<ColumnData::Binary>());
    if (mode == Mode::ByPosition && !read_below) return Step::Decline;
    each([&](size_t q, uint64_t r) {
      if (r >= col.len()) return;
      switch (c.kind) {
        case Kind::Int64:
          if (auto* v = col.get_if<ColumnData::Int64>()) set(c.values, q, v->values[r]);
          break;
        case Kind::Float64:
          if (auto* v = col.get_if<ColumnData::Float64>()) set(c.values, q, v->values[r]);
          break;
        case Kind::Bool:
          if (auto* v = col.get_if<ColumnData::Bool>()) set(c.values, q, bool((v->data[r / 8] >> (r % 8)) & 1));
          break;
        case Kind::Utf8:
          if (auto* v = col.get_if<ColumnData::String>())
            set(c.values, q, checked_text(Bytes(v->data).subspan(v->offsets[r], v->offsets[r + 1] - v->offsets[r])));
          break;
        case Kind::Binary:
          if (auto* v = col.get_if<ColumnData::Binary>())
            set(c.values, q, std::vector<uint8_t>(v->data.begin() + v->offsets[r], v->data.begin() + v->offsets[r + 1]));
          break;
      }
    });
  }
  return Step::Go;
}

// What both reads share once their requests are placed in groups.
struct Plan {
  Mode mode;
  std::vector<OutColumn> columns;  // the schema columns read
  std::vector<std::vector<Request>> per_group;
  std::vector<uint8_t> found;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> positions;  // of found requests, in the file's row order
};

// Walks the groups with requests under the file and map locks, marks the
// found requests and reads their values.
FastPath<bool> walk_groups(OnDemandStorage& t, const FileFooter& footer, Plan& plan) {
  auto locked = MappedTable::lock(t);
  if (!locked.ok()) return std::move(locked).error();
  if (!*locked) return not_applicable;
  const Bytes map = (*locked)->bytes();
  plan.positions.assign(plan.found.size(), 0);
  uint64_t group_start = 0;
  for (size_t k = 0; k < plan.per_group.size(); ++k) {
    const std::vector<Request>& requests = plan.per_group[k];
    const RowGroupMeta& g = footer.row_groups[k];
    const uint64_t start = group_start;
    group_start += g.row_count;
    if (requests.empty()) continue;
    auto block_or = row_group_block(map, g);
    if (!block_or.ok()) return std::move(block_or).error();
    const Bytes block = *block_or;
    if (block.size() < kRowGroupHeaderSize) {
      if (plan.mode == Mode::ById) continue;
      return not_applicable;
    }
    if (block[28] != block_codec::kNone || block[29] == 0) return not_applicable;
    PlainBody b{block.subspan(kRowGroupHeaderSize), g.row_count, 0, bitmap_bytes(g.row_count), g.first_id,
                block[30] == 1};
    b.id_bytes = b.implicit_ids ? 0 : 8 * b.rows;
    if (b.bytes.size() < b.id_bytes) {
      if (plan.mode == Mode::ById) continue;
      return not_applicable;
    }
    if (plan.mode == Mode::ByPosition && b.bytes.size() - b.id_bytes < b.dv_bytes) return not_applicable;

    std::vector<Hit> hits;
    for (const Request& rq : requests) {
      std::optional<uint64_t> row;
      std::optional<uint64_t> id;
      if (plan.mode == Mode::ById) {
        row = row_of_id(b, rq.key);
        id = rq.key;
      } else if (rq.key < b.rows) {
        row = rq.key;
        id = b.id_at(rq.key);
      }
      // Deletion bits are always honoured, whatever the directory counts.
      if (!row || !id || b.deleted(*row)) continue;
      plan.found[rq.index] = 1;
      plan.ids[rq.index] = *id;
      plan.positions[rq.index] = start + *row;
      hits.push_back({rq.index, *row});
    }
    if (hits.empty()) continue;
    const std::vector<uint32_t>& entry = footer.chunk_index[k];
    for (OutColumn& c : plan.columns) {
      if (c.position >= entry.size()) continue;  // the group predates the column: NULL
      auto step = read_column(plan.mode, b, entry[c.position], c, hits);
      if (!step.ok()) return std::move(step).error();
      if (*step == Step::Decline) return not_applicable;
    }
  }
  return true;
}

// Keeps the entries of found requests, in request order.
template <class T>
std::vector<T> keep_found(std::vector<T> all, const std::vector<uint8_t>& found) {
  std::vector<T> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (found[i]) out.push_back(std::move(all[i]));
  return out;
}

ProjectedRows assemble(Plan& plan, bool with_id) {
  ProjectedRows out;
  out.found = std::count(plan.found.begin(), plan.found.end(), uint8_t{1});
  if (out.found == 0) return out;
  if (with_id) {
    std::vector<std::optional<int64_t>> ids;
    for (size_t i = 0; i < plan.ids.size(); ++i)
      if (plan.found[i]) ids.push_back(static_cast<int64_t>(plan.ids[i]));
    out.columns.push_back({"_id", std::move(ids)});
  }
  for (OutColumn& c : plan.columns) {
    ProjectedValues values = std::visit(
        [&](auto& v) -> ProjectedValues { return keep_found(std::move(v), plan.found); }, c.values);
    out.columns.push_back({c.name, std::move(values), c.code});
  }
  return out;
}

OutColumn out_column(const TableSchema& schema, size_t position, size_t requests) {
  const auto& [name, code] = schema.columns[position];
  return OutColumn{name, position, code, kind_of(code), null_values(kind_of(code), requests)};
}

// Every group with requests needs a chunk-index entry (by id, one offset
// for every schema column).
bool groups_indexed(const FileFooter& footer, const Plan& plan) {
  for (size_t k = 0; k < plan.per_group.size(); ++k) {
    if (plan.per_group[k].empty()) continue;
    if (k >= footer.chunk_index.size() || footer.chunk_index[k].empty()) return false;
    if (plan.mode == Mode::ById && footer.chunk_index[k].size() < footer.schema.columns.size()) return false;
  }
  return true;
}

// The row groups that hold rows, in file order (their id ranges ascend).
std::vector<size_t> groups_with_rows(const FileFooter& footer) {
  std::vector<size_t> groups;
  for (size_t k = 0; k < footer.row_groups.size(); ++k)
    if (footer.row_groups[k].row_count != 0) groups.push_back(k);
  return groups;
}

// Of those groups, the one whose id range holds the id: the first whose last
// id reaches it, when its first id does not pass it; none otherwise.
std::optional<size_t> group_of_id(const FileFooter& footer, const std::vector<size_t>& groups, uint64_t id) {
  auto it = std::lower_bound(groups.begin(), groups.end(), id,
                             [&](size_t k, uint64_t wanted) { return footer.row_groups[k].last_id < wanted; });
  if (it == groups.end() || footer.row_groups[*it].first_id > id) return std::nullopt;
  return *it;
}

}  // namespace

FastPath<ProjectedRows> mmap_project_rows_by_ids(OnDemandStorage& t, std::span<const uint64_t> ids,
                                                 const std::optional<std::vector<std::string>>& columns) {
  if (ids.empty()) return ProjectedRows{};
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const TableSchema& schema = footer.schema;
  // The groups are placed by a binary search of their ranges below; a file
  // whose ranges overlap is left to the readers that try every covering group.
  if (!id_ranges_ascending(footer.row_groups)) return not_applicable;

  Plan plan{Mode::ById, {}, std::vector<std::vector<Request>>(footer.row_groups.size()),
            std::vector<uint8_t>(ids.size(), 0), std::vector<uint64_t>(ids.size(), 0), {}};
  std::vector<size_t> positions;
  if (columns) {
    for (const std::string& name : *columns) {
      auto position = schema.column_index(name);
      if (!position) return not_applicable;
      positions.push_back(*position);
    }
  } else {
    for (size_t i = 0; i < schema.columns.size(); ++i) positions.push_back(i);
  }
  for (size_t position : positions) {
    if (!has_value_kind(schema.columns[position].second)) return not_applicable;
    plan.columns.push_back(out_column(schema, position, ids.size()));
  }

  const std::vector<size_t> groups = groups_with_rows(footer);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (std::optional<size_t> k = group_of_id(footer, groups, ids[i])) plan.per_group[*k].push_back({i, ids[i]});
  }
  if (!groups_indexed(footer, plan)) return not_applicable;
  auto walked = walk_groups(t, footer, plan);
  if (!walked.ok()) return walked.applicable() ? FastPath<ProjectedRows>(std::move(walked).error()) : not_applicable;
  return assemble(plan, true);
}

FastPath<std::vector<uint64_t>> mmap_live_positions_of_ids(OnDemandStorage& t, std::span<const uint64_t> ids) {
  if (ids.empty()) return std::vector<uint64_t>{};
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  if (!id_ranges_ascending(footer.row_groups)) return not_applicable;
  Plan plan{Mode::ById, {}, std::vector<std::vector<Request>>(footer.row_groups.size()),
            std::vector<uint8_t>(ids.size(), 0), std::vector<uint64_t>(ids.size(), 0), {}};
  const std::vector<size_t> groups = groups_with_rows(footer);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<size_t> k = group_of_id(footer, groups, ids[i]);
    if (!k) return not_applicable;
    plan.per_group[*k].push_back({i, ids[i]});
  }
  auto walked = walk_groups(t, footer, plan);
  if (!walked.ok()) return walked.applicable() ? FastPath<std::vector<uint64_t>>(std::move(walked).error()) : not_applicable;
  if (std::find(plan.found.begin(), plan.found.end(), uint8_t{0}) != plan.found.end()) return not_applicable;
  return std::move(plan.positions);
}

FastPath<ProjectedRows> mmap_project_rows_at_positions(OnDemandStorage& t, std::span<const uint64_t> positions,
                                                       const std::optional<std::vector<std::string>>& columns) {
  if (positions.empty()) return ProjectedRows{};
  auto footer_or = load_footer_cached(t);
  if (!footer_or.ok()) return std::move(footer_or).error();
  if (!*footer_or) return not_applicable;
  const FileFooter& footer = **footer_or;
  const TableSchema& schema = footer.schema;

  Plan plan{Mode::ByPosition, {}, std::vector<std::vector<Request>>(footer.row_groups.size()),
            std::vector<uint8_t>(positions.size(), 0), std::vector<uint64_t>(positions.size(), 0), {}};
  bool with_id = !columns;
  if (columns) {
    for (const std::string& name : *columns) {
      if (iequals_ascii(name, "_id")) {
        with_id = true;
      } else if (!schema.column_index(name)) {
        return not_applicable;
      }
    }
  }
  for (size_t p = 0; p < schema.columns.size(); ++p) {
    const bool wanted = !columns || std::any_of(columns->begin(), columns->end(), [&](const std::string& name) {
                          return iequals_ascii(name, schema.columns[p].first);
                        });
    if (wanted) plan.columns.push_back(out_column(schema, p, positions.size()));
  }

  // Each group's first position is the sum of the row counts before it.
  std::vector<uint64_t> ends;
  uint64_t end = 0;
  for (const RowGroupMeta& g : footer.row_groups) ends.push_back(end += g.row_count);
  for (size_t i = 0; i < positions.size(); ++i) {
    auto it = std::upper_bound(ends.begin(), ends.end(), positions[i]);
    if (it == ends.end()) continue;
    const size_t k = it - ends.begin();
    plan.per_group[k].push_back({i, positions[i] - (*it - footer.row_groups[k].row_count)});
  }
  if (!groups_indexed(footer, plan)) return not_applicable;
  auto walked = walk_groups(t, footer, plan);
  if (!walked.ok()) return walked.applicable() ? FastPath<ProjectedRows>(std::move(walked).error()) : not_applicable;
  return assemble(plan, with_id);
}

}  // namespace zarn::storage
