#include "query/executor/select/subqueries/decorrelation.h"

#include "query/executor/select/subqueries/decorrelation_internals.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/hash_mix.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/select/generic_path.h"
#include "common/rank_bitmap.h"
#include "query/executor/select/integer_key_groups.h"
#include "storage/api/index_reads.h"

namespace zarn::query {

namespace fs = std::filesystem;
using namespace decorrelation_internals;

namespace {

constexpr std::string_view kValueName = "__zarn_value";

bool mentions_row_id(const SqlExpr& e) {
  SqlExpr copy = e;
  bool found = false;
  for_each_column_name(copy, [&](std::string& name) { found = found || names_row_id(name); });
  return found;
}

bool item_aggregates(const sql::SelectColumn& item) {
  if (item.as<sql::SelectColumn::Aggregate>()) return true;
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) return expr_contains_aggregate_or_window(e->expr);
  return false;
}

bool item_is_window(const sql::SelectColumn& item) {
  if (item.as<sql::SelectColumn::WindowFunction>()) return true;
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) return expr_contains_window(e->expr);
  return false;
}

// The one select item as a value column named kValueName; none for `*` and
// the like, subqueries and windows.
std::optional<sql::SelectColumn> value_item(const sql::SelectColumn& item) {
  if (const auto* c = item.as<sql::SelectColumn::Column>())
    return sql::SelectColumn{sql::SelectColumn::ColumnAlias{c->name, std::string(kValueName)}};
  if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>())
    return sql::SelectColumn{sql::SelectColumn::ColumnAlias{c->column, std::string(kValueName)}};
  if (const auto* a = item.as<sql::SelectColumn::Aggregate>())
    return sql::SelectColumn{sql::SelectColumn::Aggregate{a->func, a->column, a->distinct, std::string(kValueName)}};
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) {
    if (contains_subquery(e->expr) || expr_contains_window(e->expr)) return std::nullopt;
    return sql::SelectColumn{sql::SelectColumn::Expression{e->expr, std::string(kValueName)}};
  }
  return std::nullopt;
}

// answers[picks[i]] for every i, a NULL where picks[i] < 0. Values of a
// fixed width of whole bytes are copied side by side in parallel slices;
// other kinds go through Arrow's take.
Result<ArrayPtr> answers_at(const ArrayPtr& answers, const std::vector<int64_t>& picks) {
  const auto n = static_cast<int64_t>(picks.size());
  const arrow::DataType& type = *answers->type();
  const bool plain_width = arrow::is_primitive(type.id()) && type.id() != arrow::Type::BOOL &&
                           type.id() != arrow::Type::NA && answers->data()->buffers.size() == 2;
  if (!plain_width) {
    std::vector<int64_t> positions(picks.size());
    std::vector<uint8_t> valid(picks.size());
    for (size_t i = 0; i < picks.size(); ++i) {
      positions[i] = std::max<int64_t>(picks[i], 0);
      valid[i] = picks[i] >= 0;
    }
    arrow::Int64Builder indices(memory::arrow_pool());
    ZARN_TRY_ARROW(indices.AppendValues(positions.data(), n, valid.data()));
    std::shared_ptr<arrow::Array> index_array;
    ZARN_TRY_ARROW(indices.Finish(&index_array));
    arrow::compute::ExecContext ctx(memory::arrow_pool());
    ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(answers, index_array,
                                                                 arrow::compute::TakeOptions::Defaults(), &ctx));
    return taken.make_array();
  }
  const auto width = static_cast<size_t>(type.byte_width());
  const arrow::ArrayData& in = *answers->data();
  const uint8_t* from = in.buffers[1]->data() + static_cast<size_t>(in.offset) * width;
  ZARN_ASSIGN_OR_RETURN_ARROW(auto values, arrow::AllocateBuffer(n * static_cast<int64_t>(width), memory::arrow_pool()));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto validity, arrow::AllocateEmptyBitmap(n, memory::arrow_pool()));
  uint8_t* to = values->mutable_data();
  uint8_t* bits = validity->mutable_data();
  // Slices of whole bytes of the validity bitmap: no two write one byte.
  std::atomic<int64_t> nulls{0};
  parallel::for_range(static_cast<size_t>((n + 7) / 8), 8192, [&](size_t lo, size_t hi) {
    int64_t missing = 0;
    const auto end = std::min(n, static_cast<int64_t>(hi) * 8);
    for (int64_t i = static_cast<int64_t>(lo) * 8; i < end; ++i) {
      const int64_t p = picks[static_cast<size_t>(i)];
      if (p < 0 || answers->IsNull(p)) {
        std::memset(to + static_cast<size_t>(i) * width, 0, width);
        ++missing;
        continue;
      }
      std::memcpy(to + static_cast<size_t>(i) * width, from + static_cast<size_t>(p) * width, width);
      arrow::bit_util::SetBit(bits, i);
    }
    nulls += missing;
  });
  const int64_t null_count = nulls.load();
  std::shared_ptr<arrow::Buffer> validity_buffer = null_count > 0 ? std::shared_ptr<arrow::Buffer>(std::move(validity)) : nullptr;
  return arrow::MakeArray(arrow::ArrayData::Make(answers->type(), n, {validity_buffer, std::shared_ptr<arrow::Buffer>(std::move(values))}, null_count));
}

// Each outer row's answer row where integer keys (one or two) link them:
// each row's key values, less their column's least inner value, packed into
// one word; a key whose words span a range at most a few times the rows
// leads to its row through a table over that range, others through a hash
// table of the words. A NULL key matches nothing, nor does an outer value
// outside its column's inner range; a key of several inner rows declines
// for an aggregate (groups `=` joins, as group_keys finds them) and is an
// error for a plain column only where an outer row asks for it. Not
// applicable to other keys, or words wider than 62 bits.
struct KeyPicks {
  // repeated: some key is held by several inner rows (each then leads to
  // the last of them).
  bool applies = false, declined = false, several_asked = false, any_missing = false, repeated = false;
  std::vector<int64_t> rows;
};

// Each outer row's answer row by `find(i)` (the row, -1 for none, and
// whether several inner rows hold its key), in parallel slices, with
// whether some row found none and some found several.
template <class Find>
void pick_rows(KeyPicks& out, int64_t n_outer, Find&& find) {
  out.rows.assign(static_cast<size_t>(n_outer), -1);
  std::atomic<bool> missing{false}, asked{false};
  parallel::for_range(static_cast<size_t>(n_outer), 65536, [&](size_t lo, size_t hi) {
    bool none = false, twice = false;
    for (size_t i = lo; i < hi; ++i) {
      const auto [row, several] = find(static_cast<int64_t>(i));
      out.rows[i] = row;
      none = none || row < 0;
      twice = twice || several;
    }
    if (none) missing = true;
    if (twice) asked = true;
  });
  out.any_missing = missing.load();
  out.several_asked = asked.load();
}

// Inner rows listed by first key at most this long; a longer list takes
// the table of packed words.
constexpr uint32_t kMaxFirstKeyList = 16;

// An integer key column read without Arrow's calls per row.
struct RawKeys {
  const int64_t* values;
  const uint8_t* validity;  // null: no NULLs
  int64_t offset;
  explicit RawKeys(const arrow::Int64Array& a)
      : values(a.raw_values()), validity(a.null_count() > 0 ? a.null_bitmap_data() : nullptr), offset(a.offset()) {}
  bool null(int64_t row) const { return validity && !arrow::bit_util::GetBit(validity, offset + row); }
};

// picks_by_integer_keys over two keys whose first one's range `span0` from
// `low0` a bitmap holds and whose second one's range `span1` from `low1`
// fits 32 bits: the first key's rank among those the inner rows hold leads
// to the list of their second keys and rows, in inner order (the last match
// answers, as in the table of words). The bitmap and the lists of 8 bytes an
// entry take a fraction of the memory of a hash table of every pair. None
// where some first key has a long list.
std::optional<KeyPicks> picks_by_first_key_lists(const std::vector<const arrow::Int64Array*>& inner_columns,
                                                 const std::vector<const arrow::Int64Array*>& outer_columns,
                                                 uint64_t low0, uint64_t span0, uint64_t low1, uint64_t span1,
                                                 bool aggregate) {
  const int64_t n_inner = inner_columns[0]->length(), n_outer = outer_columns[0]->length();
  const RawKeys inner[2] = {RawKeys(*inner_columns[0]), RawKeys(*inner_columns[1])};
  const RawKeys outer[2] = {RawKeys(*outer_columns[0]), RawKeys(*outer_columns[1])};
  // A row's first key's and second key's offsets, none for a NULL or a
  // value outside the inner range.
  auto offsets = [&](const RawKeys* columns, int64_t row) -> std::optional<std::pair<uint64_t, uint32_t>> {
    if (columns[0].null(row) || columns[1].null(row)) return std::nullopt;
    const uint64_t at0 = static_cast<uint64_t>(columns[0].values[row]) - low0;
    const uint64_t at1 = static_cast<uint64_t>(columns[1].values[row]) - low1;
    if (at0 >= span0 || at1 >= span1) return std::nullopt;
    return std::pair{at0, static_cast<uint32_t>(at1)};
  };
  RankBitmap firsts(span0);
  for (int64_t i = 0; i < n_inner; ++i)
    if (auto at = offsets(inner, i)) firsts.mark(at->first);
  firsts.rank_marks();
  const auto lists = static_cast<size_t>(firsts.count());
  std::vector<uint32_t> start(lists + 1, 0);
  for (int64_t i = 0; i < n_inner; ++i)
    if (auto at = offsets(inner, i))
      if (++start[static_cast<size_t>(firsts.rank(at->first)) + 1] > kMaxFirstKeyList) return std::nullopt;
  for (size_t r = 0; r < lists; ++r) start[r + 1] += start[r];
  struct Entry {
    uint32_t second;
    int32_t row;
  };
  std::vector<Entry> entries(start[lists]);
  std::vector<uint32_t> end(start.begin(), start.end() - 1);
  KeyPicks out;
  out.applies = true;
  for (int64_t i = 0; i < n_inner; ++i) {
    auto at = offsets(inner, i);
    if (!at) continue;
    const auto r = static_cast<size_t>(firsts.rank(at->first));
    for (uint32_t e = start[r]; e < end[r]; ++e)
      if (entries[e].second == at->second) out.repeated = true;
    if (out.repeated && aggregate) {
      out.declined = true;
      return out;
    }
    entries[end[r]++] = Entry{at->second, static_cast<int32_t>(i)};
  }
  pick_rows(out, n_outer, [&](int64_t i) -> std::pair<int64_t, bool> {
    auto at = offsets(outer, i);
    const int64_t r = at ? firsts.rank(at->first) : -1;
    if (r < 0) return {-1, false};
    int64_t found = -1;
    int matches = 0;
    for (uint32_t e = start[static_cast<size_t>(r)]; e < start[static_cast<size_t>(r) + 1]; ++e)
      if (entries[e].second == at->second) found = entries[e].row, ++matches;
    return {found, matches > 1};
  });
  return out;
}

Result<KeyPicks> picks_by_integer_keys(const std::vector<ArrayPtr>& inner_keys, const std::vector<ArrayPtr>& outer_keys,
                                       bool aggregate) {
  KeyPicks out;
  const size_t keys = inner_keys.size();
  if (keys == 0 || keys > 2 || outer_keys.size() != keys) return out;
  for (size_t k = 0; k < keys; ++k)
    if (!narrow_integer(*inner_keys[k]->type()) || !narrow_integer(*outer_keys[k]->type())) return out;
  auto as_int64 = [](const ArrayPtr& a) -> Result<ArrayPtr> {
    if (a->type_id() == arrow::Type::INT64) return a;
    ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(*a, arrow::int64()));
    return ArrayPtr(cast);
  };
  std::vector<ArrayPtr> held;
  std::vector<const arrow::Int64Array*> inner, outer;
  for (size_t side = 0; side < 2; ++side)
    for (const auto& a : side == 0 ? inner_keys : outer_keys) {
      ZARN_ASSIGN_OR_RETURN(auto cast, as_int64(a));
      held.push_back(cast);
      (side == 0 ? inner : outer).push_back(static_cast<const arrow::Int64Array*>(cast.get()));
    }
  const int64_t n_inner = inner[0]->length(), n_outer = outer[0]->length();
  if (n_inner >= std::numeric_limits<int32_t>::max()) return out;
  auto has_null = [](const std::vector<const arrow::Int64Array*>& columns, int64_t row) {
    for (const auto* c : columns)
      if (c->IsNull(row)) return true;
    return false;
  };
  std::vector<uint64_t> low(keys, 0), span(keys, 0);
  std::vector<int> shift(keys, 0);
  int bits = 0;
  const bool nulls = std::any_of(inner.begin(), inner.end(), [](const auto* c) { return c->null_count() > 0; });
  for (size_t k = 0; k < keys; ++k) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    const int64_t* values = inner[k]->raw_values();
    for (int64_t i = 0; i < n_inner; ++i) {
      if (nulls && has_null(inner, i)) continue;
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
    }
    if (lo > hi) lo = hi = 0;  // no inner key: nothing matches
    low[k] = static_cast<uint64_t>(lo);
    span[k] = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    if (span[k] == 0) return out;
    shift[k] = std::bit_width(span[k] - 1);
    bits += shift[k];
  }
  const uint64_t sides = static_cast<uint64_t>(n_inner + n_outer);
  const bool wide = bits > 62 || (uint64_t{1} << bits) > std::max<uint64_t>(uint64_t{1} << 20, 8 * sides);
  if (keys == 2 && wide && span[0] <= std::max<uint64_t>(uint64_t{1} << 20, 8 * sides) &&
      span[1] <= std::numeric_limits<uint32_t>::max())
    if (auto listed = picks_by_first_key_lists(inner, outer, low[0], span[0], low[1], span[1], aggregate))
      return std::move(*listed);
  if (bits > 62) return out;
  // The packed word of a row's key, none for a NULL or a value outside the
  // inner range.
  auto word = [&](const std::vector<const arrow::Int64Array*>& columns, int64_t row) -> std::optional<uint64_t> {
    uint64_t w = 0;
    for (size_t k = 0; k < keys; ++k) {
      if (columns[k]->IsNull(row)) return std::nullopt;
      const uint64_t at = static_cast<uint64_t>(columns[k]->Value(row)) - low[k];
      if (at >= span[k]) return std::nullopt;
      w = (w << shift[k]) | at;
    }
    return w;
  };
  const uint64_t words = uint64_t{1} << bits;
  const bool direct = words <= std::max<uint64_t>(uint64_t{1} << 20, 8 * static_cast<uint64_t>(n_inner + n_outer));
  // Direct: a slot is a present word's rank among the words present over
  // their range. Else slots by open addressing.
  RankBitmap marks(direct ? words : 0);
  size_t capacity = 0;
  if (direct) {
    for (int64_t i = 0; i < n_inner; ++i)
      if (auto w = word(inner, i)) marks.mark(*w);
    marks.rank_marks();
    capacity = static_cast<size_t>(marks.count());
  } else {
    capacity = std::bit_ceil(std::max<size_t>(16, 2 * static_cast<size_t>(n_inner)));
  }
  const size_t mask = capacity - 1;
  std::vector<int32_t> row_at(capacity, -1);
  std::vector<uint64_t> word_at(direct ? 0 : capacity);
  auto slot_of = [&](uint64_t w, bool add) -> int64_t {
    if (direct) return marks.rank(w);
    for (size_t at = mix64(w) & mask;; at = (at + 1) & mask) {
      if (row_at[at] < 0) return add ? static_cast<int64_t>(at) : -1;
      if (word_at[at] == w) return static_cast<int64_t>(at);
    }
  };
  out.applies = true;
  std::vector<uint8_t> several;
  for (int64_t i = 0; i < n_inner; ++i) {
    auto w = word(inner, i);
    if (!w) continue;
    const auto at = static_cast<size_t>(slot_of(*w, true));
    if (row_at[at] >= 0) {
      if (aggregate) {
        out.declined = true;
        return out;
      }
      if (several.empty()) several.assign(capacity, 0);
      several[at] = 1;
      out.repeated = true;
    }
    row_at[at] = static_cast<int32_t>(i);
    if (!direct) word_at[at] = *w;
  }
  pick_rows(out, n_outer, [&](int64_t i) -> std::pair<int64_t, bool> {
    auto w = word(outer, i);
    const int64_t at = w ? slot_of(*w, false) : -1;
    if (at < 0) return {-1, false};
    return {row_at[static_cast<size_t>(at)], !several.empty() && several[static_cast<size_t>(at)]};
  });
  return out;
}

}  // namespace

namespace decorrelation_internals {

std::string key_name(size_t i) { return format("__zarn_key_{}", i); }

bool listed(const std::vector<std::string>& names, std::string_view x) {
  x = trim_double_quotes(x);
  for (const auto& n : names)
    if (n == x) return true;
  return false;
}

bool names_row_id(std::string_view name) {
  name = trim_double_quotes(name);
  size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name : name.substr(dot + 1)) == "_id";
}

std::optional<Split> split_of(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!joins::join_fast_paths_enabled()) return std::nullopt;
  if (!s.from || !s.where_clause || s.distinct_on || s.window_row_number_limit) return std::nullopt;
  if (sub.outer.num_rows() > std::numeric_limits<int32_t>::max()) return std::nullopt;
  {
    // The joins are read as they stand: an ON that names the outer row keeps
    // the run per outer row.
    sql::SelectStatement joins_only;
    joins_only.from = s.from;
    joins_only.joins = s.joins;
    if (!correlated_outer_columns(joins_only, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty())
      return std::nullopt;
  }
  Split out;
  for (const SqlExpr* c : conjuncts_of(*s.where_clause)) {
    if (contains_subquery(*c) || mentions_row_id(*c) || expr_contains_aggregate_or_window(*c)) return std::nullopt;
    sql::SelectStatement probe;
    probe.from = s.from;
    probe.joins = s.joins;
    probe.where_clause = *c;
    if (correlated_outer_columns(probe, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty()) {
      out.plain.push_back(c);
      continue;
    }
    const auto* eq = c->as<SqlExpr::BinaryOp>();
    const auto* l = eq && eq->op == sql::BinaryOperator::Eq ? eq->left->as<SqlExpr::Column>() : nullptr;
    const auto* r = eq && eq->op == sql::BinaryOperator::Eq ? eq->right->as<SqlExpr::Column>() : nullptr;
    if (l && r && listed(sub.outer_refs, l->name) != listed(sub.outer_refs, r->name)) {
      const auto* inner = listed(sub.outer_refs, l->name) ? r : l;
      const auto* outer = inner == l ? r : l;
      auto values = outer_column(sub.outer, trim_double_quotes(outer->name));
      if (!values) return std::nullopt;
      out.inner_keys.emplace_back(trim_double_quotes(inner->name));
      out.outer_keys.push_back(std::move(values));
      continue;
    }
    out.residual.push_back(c);
  }
  if (out.inner_keys.empty()) return std::nullopt;
  return out;
}

// The subquery's own rows under the conjuncts free of the outer row: the
// keys first (named key_name(i)), then `items`.
sql::SelectStatement inner_read(const sql::SelectStatement& s, const Split& split,
                                std::vector<sql::SelectColumn> items) {
  sql::SelectStatement read;
  read.from = s.from;
  read.joins = s.joins;
  read.where_clause = joins::and_all(split.plain);
  for (size_t i = 0; i < split.inner_keys.size(); ++i)
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{split.inner_keys[i], key_name(i)}});
  for (auto& item : items) read.columns.push_back(std::move(item));
  return read;
}

Result<Batch> run(const sql::SelectStatement& stmt, const fs::path& table_path) {
  ZARN_TRY(check_cancelled());
  ZARN_ASSIGN_OR_RETURN(auto result, execute_subquery_select(stmt, table_path));
  ZARN_TRY(check_cancelled());
  return execution_result_to_batch(std::move(result));
}

bool narrow_integer(const arrow::DataType& t) { return arrow::is_integer(t.id()) && t.id() != arrow::Type::UINT64; }

}  // namespace decorrelation_internals

namespace {

// The statement's shape keeps no row of its own apart: no grouping, order,
// limit or window, and nothing outside the WHERE reads the outer row.
bool plain_rows_shape(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) return false;
  sql::SelectStatement outside = s;
  outside.where_clause.reset();
  return correlated_outer_columns(outside, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty();
}

}  // namespace

namespace decorrelation_internals {

// None when a key pairs columns of two kinds.
Result<std::optional<KeyGroups>> group_keys(const std::vector<ArrayPtr>& inner, const std::vector<ArrayPtr>& outer) {
  for (size_t k = 0; k < inner.size(); ++k) {
    const KeyFamily f = key_family(*inner[k]->type());
    if (f == KeyFamily::Other || f != key_family(*outer[k]->type())) return std::optional<KeyGroups>();
  }
  KeyGroups g;
  const int64_t n_inner = inner.empty() ? 0 : inner[0]->length();
  const int64_t n_outer = outer[0]->length();
  g.inner.assign(static_cast<size_t>(n_inner), -1);
  g.outer.assign(static_cast<size_t>(n_outer), -1);
  auto integer = [](const ArrayPtr& a) { return narrow_integer(*a->type()); };
  const bool integers =
      std::all_of(inner.begin(), inner.end(), integer) && std::all_of(outer.begin(), outer.end(), integer);
  if (integers && !inner.empty() && n_inner < std::numeric_limits<int32_t>::max()) {
    // Integer keys: by value, without rendering them.
    std::vector<ArrayPtr> held;
    std::vector<const arrow::Int64Array*> in, out;
    for (size_t side = 0; side < 2; ++side) {
      for (const auto& a : side == 0 ? inner : outer) {
        ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(*a, arrow::int64()));
        held.push_back(cast);
        (side == 0 ? in : out).push_back(static_cast<const arrow::Int64Array*>(held.back().get()));
      }
    }
    IntegerKeyNumbers numbers = number_integer_keys(in, out);
    g.inner = std::move(numbers.inner);
    g.outer = std::move(numbers.outer);
    g.count = numbers.count;
    return std::optional<KeyGroups>(std::move(g));
  }
  std::unordered_map<std::string, int32_t> ids;
  for (int64_t i = 0; i < n_inner; ++i) {
    auto key = correlation_key(inner, i);
    if (!key) continue;
    auto [it, added] = ids.try_emplace(std::move(*key), g.count);
    if (added) ++g.count;
    g.inner[static_cast<size_t>(i)] = it->second;
  }
  for (int64_t i = 0; i < n_outer; ++i) {
    auto key = correlation_key(outer, i);
    if (!key) continue;
    if (auto it = ids.find(*key); it != ids.end()) g.outer[static_cast<size_t>(i)] = it->second;
  }
  return std::optional<KeyGroups>(std::move(g));
}

std::vector<ArrayPtr> key_columns(const arrow::RecordBatch& read, size_t keys) {
  std::vector<ArrayPtr> out;
  for (size_t i = 0; i < keys; ++i) out.push_back(read.column(static_cast<int>(i)));
  return out;
}

}  // namespace decorrelation_internals

KeyFamily key_family(const arrow::DataType& t) {
  if (arrow::is_integer(t.id()) || arrow::is_floating(t.id())) return KeyFamily::Number;
  switch (t.id()) {
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: return KeyFamily::Text;
    case arrow::Type::DATE32: case arrow::Type::DATE64: return KeyFamily::Date;
    case arrow::Type::TIMESTAMP: return KeyFamily::Time;
    case arrow::Type::BOOL: return KeyFamily::Bool;
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: return KeyFamily::Bytes;
    case arrow::Type::DICTIONARY:
      return key_family(*static_cast<const arrow::DictionaryType&>(t).value_type());
    default: return KeyFamily::Other;
  }
}

std::optional<std::string> correlation_key(const std::vector<std::shared_ptr<arrow::Array>>& columns, int64_t row) {
  std::string key;
  for (const auto& c : columns) {
    if (c->IsNull(row)) return std::nullopt;
    data::Value v = storage::arrow_value_at(*c, row);
    if (v.is_null()) return std::nullopt;
    if (v.kind() == data::ValueKind::Float64 && std::isnan(v.as_float64())) return std::nullopt;
    if (v.kind() == data::ValueKind::Float32 && std::isnan(v.as_float32())) return std::nullopt;
    std::string part = value_key(v);
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

FastPath<std::vector<uint8_t>> decorrelated_in(const CorrelatedSubquery& sub, const arrow::Array& left) {
  const auto& s = sub.stmt;
  if (s.columns.size() != 1 || !plain_rows_shape(sub) || item_aggregates(s.columns[0])) return not_applicable;
  auto value = value_item(s.columns[0]);
  if (!value) return not_applicable;
  auto split = split_of(sub);
  if (!split || !split->residual.empty()) return not_applicable;
  const size_t keys = split->inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, *split, inner_read(s, *split, {std::move(*value)})));
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, keys), split->outer_keys));
  if (!grouped) return not_applicable;
  // Per key: the values' keys (tagged with the key's number) and whether
  // one of them is NULL.
  const auto& values = *read->column(static_cast<int>(keys));
  std::unordered_set<std::string> members;
  std::vector<uint8_t> any_null(static_cast<size_t>(grouped->count), 0);
  auto tagged = [](int32_t g, const data::Value& v) { return std::to_string(g) + ':' + value_key(v); };
  for (int64_t i = 0; i < values.length(); ++i) {
    const int32_t g = grouped->inner[static_cast<size_t>(i)];
    if (g < 0) continue;
    data::Value v = values.IsNull(i) ? data::Value() : storage::arrow_value_at(values, i);
    if (v.is_null())
      any_null[static_cast<size_t>(g)] = 1;
    else
      members.insert(tagged(g, v));
  }
  enum : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
  std::vector<uint8_t> out(grouped->outer.size(), kFalse);
  for (size_t i = 0; i < out.size(); ++i) {
    const int32_t g = grouped->outer[i];
    if (g < 0) continue;  // no rows for this outer row
    data::Value v = left.IsNull(static_cast<int64_t>(i)) ? data::Value()
                                                         : storage::arrow_value_at(left, static_cast<int64_t>(i));
    if (v.is_null())
      out[i] = kUnknown;
    else if (members.count(tagged(g, v)))
      out[i] = kTrue;
    else if (any_null[static_cast<size_t>(g)])
      out[i] = kUnknown;
  }
  return out;
}

// The answers of a scalar aggregate and the row of them answering each
// outer row (-1: none).
struct ScalarAnswers {
  Batch rows;  // the keys' columns, then the answers
  std::vector<int64_t> picks;
  bool any_missing = false;
};

constexpr std::string_view kOuterRowName = "__zarn_outer_row";

// A scalar aggregate linked by two integer keys over one stored table,
// grouped by the outer row each inner row's keys lead to instead of by the
// keys themselves: the outer keys' table (built once, probed by the inner
// rows in parallel) stands in for numbering the pairs of keys and then
// looking every outer key up among them, and the outer rows' numbers are a
// narrow range the grouping numbers through a direct table. Each group holds
// the rows of one pair of keys some outer row holds, in the order of the
// grouping by the keys, so each answer is the same. Inner rows of keys no
// outer row holds group apart under one number past the outer rows (their
// answer read by no one, as before). The "outerrows" family; not applicable
// under HAVING (a group no outer row asks for would no longer meet it).
FastPath<ScalarAnswers> grouped_by_outer_rows(const CorrelatedSubquery& sub, const Split& split,
                                              const sql::SelectStatement& read, Batch* none_read) {
  if (split.inner_keys.size() != 2 || read.having || !route_family_enabled("outerrows")) return not_applicable;
  for (const auto& k : split.outer_keys)
    if (!narrow_integer(*k->type())) return not_applicable;
  FastPath<InnerRows> read_rows = read_inner_rows(sub, split, read, none_read);
  if (!read_rows.ok()) return std::move(read_rows).without_value<ScalarAnswers>();
  InnerRows kept = std::move(read_rows).value();
  std::vector<ArrayPtr> inner_keys;
  for (const auto& k : split.inner_keys) {
    ArrayPtr column = kept.rows->GetColumnByName(std::string(trim_double_quotes(strip_table_qualifier(k))));
    if (!column || !narrow_integer(*column->type())) return not_applicable;
    inner_keys.push_back(std::move(column));
  }
  // Each inner row's outer row: the last outer row of its keys.
  ZARN_ASSIGN_OR_RETURN(KeyPicks to_outer, picks_by_integer_keys(split.outer_keys, inner_keys, false));
  if (!to_outer.applies) return not_applicable;
  const auto n = static_cast<int64_t>(sub.outer.num_rows());
  // And each outer row's: itself, or the last one of its keys where several
  // hold them.
  std::vector<int64_t> outer_rep;
  if (to_outer.repeated) {
    ZARN_ASSIGN_OR_RETURN(KeyPicks same, picks_by_integer_keys(split.outer_keys, split.outer_keys, false));
    if (!same.applies) return not_applicable;
    outer_rep = std::move(same.rows);
  }
  arrow::Int64Builder numbers(memory::arrow_pool());
  ZARN_TRY_ARROW(numbers.Resize(static_cast<int64_t>(to_outer.rows.size())));
  for (int64_t r : to_outer.rows) numbers.UnsafeAppend(r < 0 ? n : r);
  ArrayPtr outer_rows;
  ZARN_TRY_ARROW(numbers.Finish(&outer_rows));
  Batch rows;
  ZARN_ASSIGN_OR_RETURN_ARROW(rows, kept.rows->AddColumn(kept.rows->num_columns(),
                                                         arrow::field(std::string(kOuterRowName), arrow::int64()),
                                                         outer_rows));
  sql::SelectStatement grouped = read;
  if (kept.where_applied) grouped.where_clause.reset();
  grouped.columns.erase(grouped.columns.begin(), grouped.columns.begin() + static_cast<std::ptrdiff_t>(split.inner_keys.size()));
  grouped.columns.insert(grouped.columns.begin(),
                         sql::SelectColumn{sql::SelectColumn::ColumnAlias{std::string(kOuterRowName), key_name(0)}});
  grouped.group_by = {std::string(kOuterRowName)};
  grouped.group_by_exprs = {std::nullopt};
  ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(rows, grouped, sub.table_path));
  ScalarAnswers out;
  ZARN_ASSIGN_OR_RETURN(out.rows, execution_result_to_batch(std::move(result)));
  const auto* group_outer = dynamic_cast<const arrow::Int64Array*>(out.rows->column(0).get());
  if (!group_outer || group_outer->null_count() > 0) return not_applicable;
  std::vector<int64_t> group_of(static_cast<size_t>(n), -1);
  for (int64_t g = 0; g < group_outer->length(); ++g) {
    const int64_t at = group_outer->Value(g);
    if (at < 0 || at > n) return not_applicable;
    if (at < n) group_of[static_cast<size_t>(at)] = g;
  }
  out.picks.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t rep = outer_rep.empty() ? i : outer_rep[static_cast<size_t>(i)];
    out.picks[static_cast<size_t>(i)] = rep < 0 ? -1 : group_of[static_cast<size_t>(rep)];
    out.any_missing = out.any_missing || out.picks[static_cast<size_t>(i)] < 0;
  }
  append_route_detail(" (grouped by outer row)");
  return out;
}

FastPath<std::shared_ptr<arrow::Array>> decorrelated_scalar(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (s.columns.size() != 1 || s.distinct || item_is_window(s.columns[0])) return not_applicable;
  const bool aggregate = item_aggregates(s.columns[0]);
  {
    // Grouping and HAVING are the aggregate's own: checked apart.
    sql::SelectStatement shape = s;
    if (aggregate) shape.having.reset();
    if (!plain_rows_shape(CorrelatedSubquery{shape, sub.outer, sub.outer_refs, sub.inner_columns, sub.table_path}))
      return not_applicable;
    if (aggregate && s.having) {
      sql::SelectStatement having_only;
      having_only.from = s.from;
      having_only.joins = s.joins;
      having_only.where_clause = *s.having;
      if (!correlated_outer_columns(having_only, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty())
        return not_applicable;
    }
    if (!aggregate && s.having) return not_applicable;
  }
  auto value = value_item(s.columns[0]);
  if (!value) return not_applicable;
  auto split = split_of(sub);
  if (!split || !split->residual.empty()) return not_applicable;
  const size_t keys = split->inner_keys.size();
  sql::SelectStatement read = inner_read(s, *split, {std::move(*value)});
  if (aggregate) {
    for (const auto& k : split->inner_keys) {
      read.group_by.push_back(k);
      read.group_by_exprs.emplace_back(std::nullopt);
    }
    read.having = s.having;
  }
  Batch none_read;
  const int64_t n = sub.outer.num_rows();
  std::vector<int64_t> picks;
  bool any_missing = false;
  ArrayPtr answers;
  FastPath<ScalarAnswers> by_outer_row = aggregate ? grouped_by_outer_rows(sub, *split, read, &none_read)
                                                   : FastPath<ScalarAnswers>(not_applicable);
  if (by_outer_row.is_error()) return std::move(by_outer_row).error();
  if (by_outer_row.ok()) {
    ScalarAnswers got = std::move(by_outer_row).value();
    answers = got.rows->column(1);
    picks = std::move(got.picks);
    any_missing = got.any_missing;
  }
  Batch rows;
  if (!answers) {
    ZARN_ASSIGN_OR_RETURN(rows, run_inner(sub, *split, read, false, &none_read));
    answers = rows->column(static_cast<int>(keys));
  }
  ZARN_ASSIGN_OR_RETURN(auto by_range, rows ? picks_by_integer_keys(key_columns(*rows, keys), split->outer_keys, aggregate)
                                            : Result<KeyPicks>(KeyPicks{}));
  if (by_range.declined) return not_applicable;
  if (!rows) {
    // Answered grouped by outer row.
  } else if (by_range.applies) {
    if (by_range.several_asked) return invalid_data("Scalar subquery returned more than one row");
    picks = std::move(by_range.rows);
    any_missing = by_range.any_missing;
  } else {
    ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split->outer_keys));
    if (!grouped) return not_applicable;
    // The row answering each key: one per key, or the error of a scalar
    // subquery with more rows for an outer row that asks for it.
    std::vector<int64_t> row_of(static_cast<size_t>(grouped->count), -1);
    std::vector<uint8_t> several(static_cast<size_t>(grouped->count), 0);
    for (size_t i = 0; i < grouped->inner.size(); ++i) {
      const int32_t g = grouped->inner[i];
      if (g < 0) continue;
      if (row_of[static_cast<size_t>(g)] >= 0) {
        // Groups the aggregation told apart that `=` joins (a float key):
        // the road per key answers.
        if (aggregate) return not_applicable;
        several[static_cast<size_t>(g)] = 1;
      }
      row_of[static_cast<size_t>(g)] = static_cast<int64_t>(i);
    }
    picks.assign(static_cast<size_t>(n), -1);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t g = grouped->outer[static_cast<size_t>(i)];
      if (g >= 0 && several[static_cast<size_t>(g)]) return invalid_data("Scalar subquery returned more than one row");
      picks[static_cast<size_t>(i)] = g < 0 ? -1 : row_of[static_cast<size_t>(g)];
      any_missing = any_missing || picks[static_cast<size_t>(i)] < 0;
    }
  }
  if (aggregate && any_missing) {
    // Keys without inner rows take the aggregate over no rows.
    sql::SelectStatement empty = s;
    empty.where_clause = SqlExpr(SqlExpr::Literal{data::Value::boolean(false)});
    // Over no rows of the columns read for the other keys where there are
    // some: the table is not read again.
    Batch none;
    if (none_read) {
      ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(none_read, empty, sub.table_path));
      ZARN_ASSIGN_OR_RETURN(none, execution_result_to_batch(std::move(result)));
    } else {
      ZARN_ASSIGN_OR_RETURN(none, run(empty, sub.table_path));
    }
    if (none->num_rows() > 1) return invalid_data("Scalar subquery returned more than one row");
    if (none->num_rows() == 1 && none->num_columns() > 0 && !none->column(0)->IsNull(0)) {
      ArrayPtr cell = none->column(0);
      if (!cell->type()->Equals(*answers->type())) {
        if (answers->length() > 0) return not_applicable;
        answers = cell;
      } else {
        ZARN_ASSIGN_OR_RETURN_ARROW(answers, arrow::Concatenate({answers, cell}));
      }
      for (auto& p : picks)
        if (p < 0) p = answers->length() - 1;
    }
  }
  if (answers->length() == 0) {
    ArrayPtr out;
    ZARN_ASSIGN_OR_RETURN_ARROW(out, arrow::MakeArrayOfNull(arrow::int64(), n));
    return out;
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr out, answers_at(answers, picks));
  // As the road per row: answers that are all NULL make an integer column.
  if (out->null_count() == out->length()) {
    ZARN_ASSIGN_OR_RETURN_ARROW(out, arrow::MakeArrayOfNull(arrow::int64(), n));
  }
  return out;
}

}  // namespace zarn::query
