#include "query/executor/routes/group/code_group_by.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/code_group_reads.h"
#include "query/executor/routes/group/coded_key_groups.h"
#include "query/executor/routes/group/key_order_picks.h"
#include "query/executor/routes/prefix_filters.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;
using storage::GroupCodes;
using storage::GroupKeyKind;
// What the statement reads, decided before the fold (code_group_reads.h).
using code_groups::bare;
using code_groups::case_count_range;
using code_groups::derived_key;
using code_groups::DerivedKey;
using code_groups::fused_where;
using code_groups::has_window;
using code_groups::items_fit;
using code_groups::value_columns;
using code_groups::Values;

enum class Shape : uint8_t { OneText, TwoKeys, Substr, ManyTexts };

struct Key {
  std::string name;  // the key column's name in the groups
  GroupKeyKind kind = GroupKeyKind::Text;
  std::shared_ptr<const GroupCodes> codes;
  uint32_t count = 0;  // codes, NULL's included
};

// Slots up to which a float-summing fold's lanes pick their rows whatever
// the table's size (see GroupCodeFoldRequest::picking_rows).
constexpr uint64_t kFewPickingSlots = 16;

std::optional<GroupKeyKind> key_kind(const BoundSelect& bound, const std::string& column) {
  const auto type = bound.column(column).type;
  if (type == storage::DataType::String) return GroupKeyKind::Text;
  if (type == storage::DataType::Int64) return GroupKeyKind::Integer;
  return std::nullopt;
}

// Every live row lies in the file's row groups (rows deleted there marked
// by their deletion vectors), nothing pending.
bool rows_all_in_file(storage::TableStorage& table) { return storage::settled_file_stamp(table).has_value(); }

struct Request {
  Shape shape = Shape::OneText;
  bool filtered = false;
  // The WHERE tested on the stored codes in the fold's own pass.
  bool fused = false;
  // Only the groups an ORDER BY of the one key under a LIMIT can show are
  // folded.
  bool key_limited = false;
};

// The groups of a SUBSTR of a text column: its distinct values (NULL a
// code of its own) and the group of each of the column's codes. The
// expression is evaluated once per distinct text, as the general road
// evaluates it per row.
struct DerivedGroups {
  std::vector<std::string> values;
  std::optional<uint16_t> null_code;
  std::vector<uint16_t> group_of;  // per code of the column
};

Result<std::optional<DerivedGroups>> substr_groups(const GroupCodes& column, const std::string& column_name,
                                                   const sql::SqlExpr& expr, const StoragePath& table_path) {
  arrow::StringBuilder texts;
  for (size_t c = 0; c < column.values.size(); ++c) {
    arrow::Status st = column.null_code == c ? texts.AppendNull() : texts.Append(column.values[c]);
    if (!st.ok()) return invalid_data("{}", st.ToString());
  }
  ArrayPtr array;
  if (auto st = texts.Finish(&array); !st.ok()) return invalid_data("{}", st.ToString());
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field(column_name, arrow::utf8(), true)}),
                                        array->length(), {array});
  ZARN_ASSIGN_OR_RETURN(ArrayPtr keys, evaluate_select_expr(batch, expr, table_path));
  if (keys->type_id() != arrow::Type::STRING || keys->length() != array->length())
    return std::optional<DerivedGroups>();
  const auto& strings = static_cast<const arrow::StringArray&>(*keys);
  DerivedGroups out;
  std::unordered_map<std::string, uint16_t> code_of;
  out.group_of.resize(strings.length());
  for (int64_t c = 0; c < strings.length(); ++c) {
    if (strings.IsNull(c)) {
      if (!out.null_code) {
        out.null_code = static_cast<uint16_t>(out.values.size());
        out.values.emplace_back();
      }
      out.group_of[c] = *out.null_code;
      continue;
    }
    auto [it, added] = code_of.try_emplace(std::string(strings.GetView(c)), static_cast<uint16_t>(out.values.size()));
    if (added) out.values.push_back(it->first);
    out.group_of[c] = it->second;
  }
  return std::optional<DerivedGroups>(std::move(out));
}

// Per row the code of its SUBSTR group, kept in the table's group codes
// beside the column's own codes: folds that add floats in
// row order read a code per row.
std::shared_ptr<const GroupCodes> substr_codes(storage::TableStorage& table, const GroupCodes& column,
                                               const std::string& column_name, const std::string& expr_text,
                                               DerivedGroups derived) {
  std::string cache_key(1, '\0');
  cache_key += "codes:substr:" + column_name + ":" + expr_text;
  auto cache = storage::derived_parts(table.path())->get<storage::GroupCodeCache>();
  if (auto hit = cache->use(cache_key);
      hit && hit->codes && hit->codes->row_count == column.row_count && hit->codes->values == derived.values)
    return hit->codes;
  auto out = std::make_shared<GroupCodes>();
  out->values = std::move(derived.values);
  out->null_code = derived.null_code;
  out->row_count = column.row_count;
  out->codes.resize(column.codes.size());
  const std::vector<uint16_t>& remap = derived.group_of;
  parallel::for_range(column.codes.size(), 1 << 16, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out->codes[i] = remap[column.codes[i]];
  });
  cache->insert(cache_key, storage::GroupCodesEntry{out, out->null_code.has_value(), std::nullopt});
  return out;
}

// The fold of the column's codes carried to the groups their values yield:
// each code's totals added to its group's in order of the codes' first rows,
// so that a group's first row is the earliest of its codes'. Exact for
// totals that do not depend on row order (counts, integer sums and
// extremes; not float sums or float extremes).
storage::GroupCodeFold fold_into_groups(const storage::GroupCodeFold& by_code, const std::vector<uint16_t>& group_of,
                                        uint64_t groups) {
  const size_t width = by_code.float_values.size();
  const size_t ranges = by_code.slots ? by_code.counted.size() / by_code.slots : 0;
  storage::GroupCodeFold out(groups, by_code.float_values, ranges);
  std::vector<uint64_t> met;
  for (uint64_t c = 0; c < by_code.slots; ++c)
    if (by_code.rows[c] != 0) met.push_back(c);
  std::sort(met.begin(), met.end(),
            [&](uint64_t a, uint64_t b) { return by_code.first_position[a] < by_code.first_position[b]; });
  for (uint64_t c : met) {
    const uint64_t g = group_of[c];
    if (out.rows[g] == 0) out.first_position[g] = by_code.first_position[c];
    out.rows[g] += by_code.rows[c];
    for (size_t j = 0; j < width; ++j) storage::add_later(out.values[g * width + j], by_code.values[c * width + j]);
    for (size_t k = 0; k < ranges; ++k) out.counted[g * ranges + k] += by_code.counted[c * ranges + k];
  }
  return out;
}

// Whether every total the calls read is one that does not depend on row
// order.
bool order_free(const Values& values) {
  for (size_t j = 0; j < values.columns.size(); ++j)
    if (values.floats[j] && (values.float_sums[j] || values.extremes[j])) return false;
  return true;
}

// COUNT(*) alone, over every row.
bool counts_only(const Values& values, const Request& want) {
  return values.columns.empty() && values.counted.empty() && !want.filtered && !want.fused;
}

Result<ArrayPtr> key_column(const Key& key, const std::vector<uint16_t>& codes) {
  arrow::Status st;
  ArrayPtr out;
  if (key.kind == GroupKeyKind::Text) {
    arrow::StringBuilder b;
    for (uint16_t c : codes) st &= key.codes->null_code == c ? b.AppendNull() : b.Append(key.codes->values[c]);
    st &= b.Finish(&out);
  } else {
    arrow::Int64Builder b;
    for (uint16_t c : codes) st &= key.codes->null_code == c ? b.AppendNull() : b.Append(key.codes->numbers[c]);
    st &= b.Finish(&out);
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// One aggregate call's value per group; not applicable for an integer sum
// beyond 64 bits (the general road's overflow error).
FastPath<ArrayPtr> aggregate_column(const AggregateCall& call, size_t column, bool floats,
                                    const storage::GroupCodeFold& fold, const std::vector<uint64_t>& slots) {
  arrow::Status st;
  ArrayPtr out;
  auto acc = [&](uint64_t s) -> const storage::GroupCodeAccumulator& { return fold.at(s, column); };
  auto each = [&](auto& builder, auto value) {
    for (uint64_t s : slots) {
      auto v = value(s);
      st &= v ? builder.Append(*v) : builder.AppendNull();
    }
    st &= builder.Finish(&out);
  };
  if (call.func == AggFunc::Count) {
    arrow::Int64Builder b;
    each(b, [&](uint64_t s) {
      return std::optional<int64_t>(static_cast<int64_t>(column == SIZE_MAX ? fold.rows[s] : acc(s).non_null));
    });
  } else if (call.func == AggFunc::Sum) {
    if (floats) {
      arrow::DoubleBuilder b;
      each(b, [&](uint64_t s) { return acc(s).non_null ? std::optional<double>(acc(s).float_sum) : std::nullopt; });
    } else {
      for (uint64_t s : slots)
        if (acc(s).int_sum > INT64_MAX || acc(s).int_sum < INT64_MIN) return not_applicable;
      arrow::Int64Builder b;
      each(b, [&](uint64_t s) {
        return acc(s).non_null ? std::optional<int64_t>(static_cast<int64_t>(acc(s).int_sum)) : std::nullopt;
      });
    }
  } else if (call.func == AggFunc::Avg) {
    arrow::DoubleBuilder b;
    each(b, [&](uint64_t s) -> std::optional<double> {
      const auto& a = acc(s);
      if (!a.non_null) return std::nullopt;
      const long double sum = floats ? static_cast<long double>(a.float_sum) : static_cast<long double>(a.int_sum);
      return static_cast<double>(sum / static_cast<int64_t>(a.non_null));
    });
  } else {
    const bool max = call.func == AggFunc::Max;
    if (floats) {
      arrow::DoubleBuilder b;
      each(b, [&](uint64_t s) {
        return acc(s).non_null ? std::optional<double>(max ? acc(s).float_max : acc(s).float_min) : std::nullopt;
      });
    } else {
      arrow::Int64Builder b;
      each(b, [&](uint64_t s) {
        return acc(s).non_null ? std::optional<int64_t>(max ? acc(s).int_max : acc(s).int_min) : std::nullopt;
      });
    }
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Over fewer stored rows, picking most of the codes costs little more than
// folding them all.
constexpr uint64_t kManyPicksRows = uint64_t{1} << 20;

// The fold of the groups an ORDER BY of the one key under a LIMIT can show:
// the first `budget` codes that have live rows, in that order. Not
// applicable when they are many of the codes over a large table (the fold
// of every code is then no dearer).
FastPath<storage::GroupCodeFold> fold_leading_keys(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                                   const Key& key, const storage::GroupCodeFoldRequest& request,
                                                   uint64_t budget) {
  budget = std::min<uint64_t>(budget, key.count);
  if (budget * 4 > key.count && key.codes->codes.size() > kManyPicksRows) return not_applicable;
  auto first = [&](const std::vector<uint16_t>& candidates) -> Result<std::vector<uint16_t>> {
    ZARN_ASSIGN_OR_RETURN(ArrayPtr values, key_column(key, candidates));
    return first_codes_in_order(candidates, values, key.name, stmt.order_by[0], budget);
  };
  std::vector<uint16_t> candidates(key.count);
  std::iota(candidates.begin(), candidates.end(), uint16_t{0});
  auto picked = first(candidates);
  if (!picked.ok()) return std::move(picked).error();
  auto fold = storage::fold_picked_codes(table.file_object(), request, picked.value());
  if (!fold.ok()) return fold;
  const std::vector<uint64_t>& rows = fold.value().rows;
  if (std::all_of(picked.value().begin(), picked.value().end(), [&](uint16_t c) { return rows[c] != 0; }))
    return fold;
  // A code whose rows are all deleted is no group: pick among the live ones.
  auto counts = storage::count_group_codes(table.file_object(), *key.codes, key.count);
  if (!counts.ok()) return std::move(counts).without_value<storage::GroupCodeFold>();
  candidates.clear();
  for (uint32_t c = 0; c < key.count; ++c)
    if (counts.value().rows[c] != 0) candidates.push_back(static_cast<uint16_t>(c));
  picked = first(candidates);
  if (!picked.ok()) return std::move(picked).error();
  return storage::fold_picked_codes(table.file_object(), request, picked.value());
}

// The slots with live rows in order of their first rows, as the general
// road numbers its groups. Sorted as (first row, slot) pairs: a sort
// through the slots' first rows cost a cache miss per compare over many
// groups. (No two groups share a first row.)
std::vector<uint64_t> slots_by_first_row(const storage::GroupCodeFold& fold) {
  std::vector<std::pair<uint64_t, uint64_t>> order;
  for (uint64_t s = 0; s < fold.slots; ++s)
    if (fold.rows[s] != 0) order.emplace_back(fold.first_position[s], s);
  std::sort(order.begin(), order.end());
  std::vector<uint64_t> slots(order.size());
  for (size_t i = 0; i < order.size(); ++i) slots[i] = order[i].second;
  return slots;
}

using KeyColumns = std::vector<std::pair<std::string, ArrayPtr>>;

// The groups' rows (key columns, then one column per aggregate call, in
// the slots' order) finished by the general aggregation's last steps.
FastPath<RouteAnswer> finish_groups(RouteInput& in, const AggregationPlan& plan, const Values& values,
                                    const storage::GroupCodeFold& fold, const std::vector<uint64_t>& slots,
                                    KeyColumns keys) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  auto add = [&](const std::string& name, ArrayPtr column) {
    fields.push_back(arrow::field(name, column->type(), true));
    columns.push_back(std::move(column));
  };
  for (auto& [name, column] : keys) add(name, std::move(column));
  const auto& calls = plan.calls.calls();
  for (size_t c = 0; c < calls.size(); ++c) {
    if (const std::vector<size_t>& ranges = values.counted_of_call[c]; !ranges.empty()) {
      arrow::Int64Builder b;
      arrow::Status st;
      for (uint64_t s : slots) {
        uint64_t n = 0;
        for (size_t k : ranges) n += fold.counted[s * values.counted.size() + k];
        st &= b.Append(static_cast<int64_t>(n));
      }
      ArrayPtr counts;
      st &= b.Finish(&counts);
      if (!st.ok()) return invalid_data("{}", st.ToString());
      add(calls[c].hidden, std::move(counts));
      continue;
    }
    const size_t column = values.of_call[c];
    const bool floats = column != SIZE_MAX && values.floats[column];
    auto out = aggregate_column(calls[c], column, floats, fold, slots);
    if (!out.ok()) return std::move(out).without_value<RouteAnswer>();
    add(calls[c].hidden, std::move(out).value());
  }
  Batch groups = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(slots.size()),
                                          std::move(columns));
  AggregationBudget budget = AggregationBudget::from_environment();
  auto answer = finish_aggregation(std::move(groups), plan, in.stmt, in.table_path, GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return RouteAnswer::finished(std::move(answer).value());
}

FastPath<RouteAnswer> answer_groups(RouteInput& in, Request want) {
  const sql::SelectStatement& stmt = in.stmt;
  if (!stmt.joins.empty() || stmt.distinct || stmt.distinct_on || has_window(stmt)) return not_applicable;
  const size_t key_count = want.shape == Shape::TwoKeys ? 2 : 1;
  if (stmt.group_by.size() != key_count) return not_applicable;
  if (stmt.where_clause.has_value() != want.filtered) return not_applicable;
  const bool expression_key = !stmt.group_by_exprs.empty() && stmt.group_by_exprs[0].has_value();
  std::optional<DerivedKey> derived_by;
  if (want.shape == Shape::Substr) {
    derived_by = derived_key(in.bound, stmt);
    if (!derived_by) return not_applicable;
  } else if (expression_key) {
    return not_applicable;
  }
  for (size_t i = 1; i < stmt.group_by_exprs.size(); ++i)
    if (stmt.group_by_exprs[i]) return not_applicable;
  std::optional<uint64_t> budget;
  if (want.key_limited) {
    if (want.shape != Shape::OneText || want.filtered || expression_key) return not_applicable;
    budget = leading_key_budget(stmt, bare(stmt.group_by[0]));
    if (!budget) return not_applicable;
  }

  storage::TableStorage& table = in.table;
  std::shared_ptr<const storage::ScanFilter> where;
  std::optional<storage::FusedWhere> fused;
  if (want.fused) {
    fused = fused_where(in.bound, *stmt.where_clause);
    if (!fused) return not_applicable;
  } else if (want.filtered) {
    auto filter = exact_fold_filter(table, *stmt.where_clause, in.names);
    if (!filter) filter = filter_with_prefixes(in.bound, *stmt.where_clause);
    if (!filter) return not_applicable;
    // Through the fold's row bitmaps, computed in parallel ahead of the
    // fold: cheaper than testing a range inline in its in-order float pass.
    where = std::make_shared<const storage::ScanFilter>(std::move(*filter));
  }

  auto aggregation = plan_aggregation(stmt);
  if (!aggregation.ok()) return not_applicable;
  const AggregationPlan& plan = aggregation.value();
  auto values = value_columns(in.bound, plan);
  if (!values) return not_applicable;
  if (budget && !values->counted.empty()) return not_applicable;

  // Keys: their columns, kinds and the shape's checks of the items.
  std::vector<Key> keys;
  const sql::SqlExpr::Function* substr = nullptr;
  std::string substr_text;
  if (want.shape == Shape::Substr) {
    substr = derived_by->call;
    substr_text = derived_by->name;
    if (!items_fit(stmt, plan, {}, {substr_text, sql::expr_text(*derived_by->expr)})) return not_applicable;
    keys.push_back(Key{substr->args[0].as<sql::SqlExpr::Column>()->name, GroupKeyKind::Text, nullptr, 0});
  } else {
    std::set<std::string> names;
    for (const std::string& text : stmt.group_by) names.insert(bare(text));
    if (!items_fit(stmt, plan, names, {})) return not_applicable;
    for (const std::string& text : stmt.group_by) {
      const std::string name = bare(text);
      auto kind = key_kind(in.bound, name);
      if (!kind) return not_applicable;
      keys.push_back(Key{name, *kind, nullptr, 0});
    }
    // Integer single keys are the numeric group scan's, but for the fused
    // fold and for counted conditions (ranges, NULL tests), which that scan
    // does not count; one text key is this one's.
    const bool counted_by_integer = want.shape == Shape::OneText && !values->counted.empty();
    if ((want.shape == Shape::OneText || want.shape == Shape::ManyTexts) && keys[0].kind != GroupKeyKind::Text &&
        !want.fused && !want.key_limited && !counted_by_integer)
      return not_applicable;
    if (want.shape == Shape::TwoKeys && keys[0].name == keys[1].name) return not_applicable;
  }
  if (!rows_all_in_file(table)) return not_applicable;
  if (want.shape == Shape::ManyTexts) {
    if (!values->counted.empty()) return not_applicable;
    storage::TextGroupFoldRequest request{keys[0].name, values->columns, values->float_sums};
    // COUNT(*) alone is counted over the column's wide codes, which the
    // second such statement's fold at a table stamp leaves in the cache:
    // hashing every row's text again cost ten times the count.
    const bool counts = counts_only(*values, want);
    bool declined = false;
    std::shared_ptr<const GroupCodes> wide;
    if (counts) wide = storage::current_wide_text_codes(table, keys[0].name, declined);
    storage::TextGroupFold texts;
    const std::vector<std::string>* key_texts = &texts.keys;
    std::optional<uint64_t> null_slot;
    if (wide) {
      const auto count = static_cast<uint32_t>(wide->values.size());
      auto counted = storage::count_wide_group_codes(table.file_object(), *wide, count);
      if (counted.applicable()) {
        if (!counted.ok()) return std::move(counted).without_value<RouteAnswer>();
        texts.fold.slots = count;
        texts.fold.rows = std::move(counted.value().rows);
        texts.fold.first_position = std::move(counted.value().first_position);
        key_texts = &wide->values;
        null_slot = wide->wide_null_code;
      } else {
        wide = nullptr;
      }
    }
    if (!wide) {
      auto folded = counts && !declined ? storage::fold_text_groups_keeping_codes(table, request)
                                        : storage::fold_text_groups(table.file_object(), request);
      if (!folded.ok()) return std::move(folded).without_value<RouteAnswer>();
      texts = std::move(folded).value();
      null_slot = texts.null_slot;
    }
    const storage::GroupCodeFold& fold = texts.fold;
    const std::vector<uint64_t> slots = slots_by_first_row(fold);
    arrow::StringBuilder b;
    arrow::Status st;
    for (uint64_t s : slots) st &= null_slot == s ? b.AppendNull() : b.Append((*key_texts)[s]);
    ArrayPtr key_column;
    st &= b.Finish(&key_column);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    return finish_groups(in, plan, *values, fold, slots, {{bare(stmt.group_by[0]), std::move(key_column)}});
  }

  for (Key& key : keys) {
    auto codes = storage::cached_file_group_codes(table, key.name, key.kind);
    if (!codes.ok()) return std::move(codes).without_value<RouteAnswer>();
    key.codes = std::move(codes).value();
    key.count = code_count(*key.codes);
  }
  std::shared_ptr<const GroupCodes> column_codes;  // SUBSTR: the column's own
  std::optional<DerivedGroups> derived;
  if (substr) {
    column_codes = keys[0].codes;
    auto groups = substr_groups(*column_codes, keys[0].name, *derived_by->expr, in.table_path);
    if (!groups.ok() || !*groups) return not_applicable;
    derived = std::move(**groups);
  }

  storage::GroupCodeFoldRequest request;
  request.first = keys[0].codes;
  request.first_count = keys[0].count;
  if (keys.size() == 2) {
    request.second = keys[1].codes;
    request.second_count = keys[1].count;
  }
  request.values = values->columns;
  request.float_sums = values->float_sums;
  request.extremes = values->extremes;
  request.where = where;
  request.counted = values->counted;
  // Few slots: the lanes pick their rows out of the held codes at any size.
  // Lists by lane would write and read every summed value once more, while
  // so few lanes read the values soon after the runs folded them.
  if (uint64_t{request.first_count} * request.second_count <= kFewPickingSlots)
    request.picking_rows = UINT64_MAX;
  if (request.first_count == 0 || request.second_count == 0) return not_applicable;
  // A SUBSTR's totals that do not depend on row order come from the fold of
  // the column's own codes; others need a code per row of the groups.
  const bool by_column_codes = substr && order_free(*values);
  if (substr && !by_column_codes) {
    const uint64_t groups = derived->values.size();
    keys[0].codes =
        substr_codes(table, *column_codes, keys[0].name, sql::expr_text(*derived_by->expr), std::move(*derived));
    keys[0].count = static_cast<uint32_t>(groups);
    request.first = keys[0].codes;
    request.first_count = keys[0].count;
  }
  storage::GroupCodeFold fold;
  if (budget) {
    auto folded = fold_leading_keys(table, stmt, keys[0], request, *budget);
    if (!folded.ok()) return std::move(folded).without_value<RouteAnswer>();
    fold = std::move(folded).value();
  } else if (keys.size() == 1 && counts_only(*values, want)) {
    auto counts = storage::count_group_codes(table.file_object(), *request.first, request.first_count);
    if (!counts.ok()) return std::move(counts).without_value<RouteAnswer>();
    fold.slots = request.first_count;
    fold.rows = std::move(counts.value().rows);
    fold.first_position = std::move(counts.value().first_position);
  } else {
    auto folded = want.fused ? storage::fused_fold_group_codes(table.file_object(), request, &*fused)
                             : storage::fold_group_codes(table.file_object(), request);
    if (!folded.ok()) return std::move(folded).without_value<RouteAnswer>();
    fold = std::move(folded).value();
  }
  if (by_column_codes) {
    fold = fold_into_groups(fold, derived->group_of, derived->values.size());
    auto groups = std::make_shared<GroupCodes>();
    groups->values = std::move(derived->values);
    groups->null_code = derived->null_code;
    keys[0].codes = std::move(groups);  // the groups' values; no codes per row
    keys[0].count = static_cast<uint32_t>(keys[0].codes->values.size());
  }

  const std::vector<uint64_t> slots = slots_by_first_row(fold);

  KeyColumns key_columns;
  auto add = [&](const std::string& name, ArrayPtr column) { key_columns.emplace_back(name, std::move(column)); };
  const uint64_t k2 = request.second_count;
  if (substr) {
    // The column's value in each group's first row, which the general road
    // keeps as the group's row.
    std::vector<uint16_t> first_codes;
    for (uint64_t s : slots) first_codes.push_back(column_codes->codes[fold.first_position[s]]);
    auto column = key_column(Key{keys[0].name, GroupKeyKind::Text, column_codes, 0}, first_codes);
    if (!column.ok()) return std::move(column).error();
    add(keys[0].name, std::move(column).value());
    std::vector<uint16_t> key_codes;
    for (uint64_t s : slots) key_codes.push_back(static_cast<uint16_t>(s));
    auto key = key_column(keys[0], key_codes);
    if (!key.ok()) return std::move(key).error();
    add(substr_text, std::move(key).value());
  } else {
    for (size_t k = 0; k < keys.size(); ++k) {
      std::vector<uint16_t> key_codes;
      for (uint64_t s : slots) key_codes.push_back(static_cast<uint16_t>(k == 0 ? s / k2 : s % k2));
      auto column = key_column(keys[k], key_codes);
      if (!column.ok()) return std::move(column).error();
      add(bare(stmt.group_by[k]), std::move(column).value());
    }
  }
  return finish_groups(in, plan, *values, fold, slots, std::move(key_columns));
}

}  // namespace

FastPath<RouteAnswer> cached_group_by(RouteInput& in) { return answer_groups(in, {Shape::OneText, false}); }
// One conditional count beside the key: the rows of each group in range.
FastPath<RouteAnswer> cached_case_count(RouteInput& in) {
  if (in.stmt.having) return not_applicable;
  auto aggregation = plan_aggregation(in.stmt);
  if (!aggregation.ok()) return not_applicable;
  const auto& calls = aggregation.value().calls.calls();
  if (calls.size() != 1 || !case_count_range(in.bound, calls[0])) return not_applicable;
  return answer_groups(in, {Shape::OneText, false});
}
FastPath<RouteAnswer> text_group_by(RouteInput& in) { return answer_groups(in, {Shape::ManyTexts, false}); }
FastPath<RouteAnswer> two_key_group_by(RouteInput& in) { return answer_groups(in, {Shape::TwoKeys, false}); }
FastPath<RouteAnswer> substr_group_by(RouteInput& in) { return answer_groups(in, {Shape::Substr, false}); }
// Under the "group" family, with a switch of its own ("keylimit") so that
// the routes it goes ahead of can still be run on these shapes.
FastPath<RouteAnswer> key_limited_group_by(RouteInput& in) {
  if (!route_family_enabled("keylimit")) return not_applicable;
  return answer_groups(in, {Shape::OneText, false, false, true});
}

FastPath<RouteAnswer> fused_group_by(RouteInput& in) {
  for (Shape shape : {Shape::OneText, Shape::TwoKeys, Shape::Substr}) {
    auto answer = answer_groups(in, {shape, true, true});
    if (answer.applicable()) return answer;
  }
  return not_applicable;
}

FastPath<RouteAnswer> range_filtered_group_by(RouteInput& in) {
  for (Shape shape : {Shape::OneText, Shape::TwoKeys, Shape::Substr}) {
    auto answer = answer_groups(in, {shape, true});
    if (answer.applicable()) return answer;
  }
  return not_applicable;
}

}  // namespace zarn::query::routes
