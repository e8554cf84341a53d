#include "kernels/fused/fused_sums.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "common/tasks/parallel.h"
#include "kernels/aggregates/group_values.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/api/group_codes.h"

namespace zarn::storage {

namespace {

// One Float64 column of one group, read for the selected rows only: plain
// values where they lie, a float dictionary by its codes, any other form
// decoded whole (only for a group some row of which passes).
struct FloatLane {
  enum class Kind : uint8_t { Absent, Plain, Dict };
  Kind kind = Kind::Absent;
  const uint8_t* data = nullptr;  // plain values, or the dictionary's codes
  FloatDict dict;
  Bytes nulls;
  bool some_null = false;
  ColumnData decoded;  // holds the values of a decoded chunk

  bool null_at(uint64_t r) const { return kind == Kind::Absent || (some_null && bit_at(nulls, r)); }
  double at(uint64_t r) const {
    if (kind == Kind::Plain) return load_le<double>(data + 8 * r);
    // A code past the dictionary reads as 0.0, as the decoder gives it.
    const uint32_t code = dict.code_at(r);
    return code < dict.entries ? dict.value(code) : 0.0;
  }
};

Status bind_float_lane(const OpenGroup& group, size_t column, FloatLane& lane) {
  const std::optional<ColumnGroup> g = group.column_group(column, type_code::kFloat64);
  lane.kind = FloatLane::Kind::Absent;
  if (!g) return ok_status();  // written before the column existed: NULL
  lane.nulls = g->null_bitmap;
  lane.some_null = std::any_of(lane.nulls.begin(), lane.nulls.end(), [](uint8_t b) { return b != 0; });
  if (const uint8_t* values = plain_eight_byte_values(*g)) {
    lane.kind = FloatLane::Kind::Plain;
    lane.data = values;
    return ok_status();
  }
  if (g->encoded && !g->chunk.empty() && g->chunk[0] == static_cast<uint8_t>(ChunkEncoding::FloatDict)) {
    Result<FloatDict> view = FloatDict::decode(g->chunk.subspan(1));
    if (view.ok() && view->rows >= g->rows && (view->width == 1 || view->width == 2) &&
        view->values.size() / 8 >= view->entries) {
      lane.kind = FloatLane::Kind::Dict;
      lane.dict = std::move(view).value();
      return ok_status();
    }
  }
  // Every other form (and the damaged ones, whose errors the decoder gives).
  ZARN_ASSIGN_OR_RETURN(lane.decoded, g->decode());
  const auto* v = lane.decoded.get_if<ColumnData::Float64>();
  if (!v || v->values.size() < g->rows) return short_chunk_error();
  lane.kind = FloatLane::Kind::Plain;
  lane.data = reinterpret_cast<const uint8_t*>(v->values.data());
  return ok_status();
}

struct Plan {
  const FileFooter* footer = nullptr;
  RowTest test;
  std::vector<size_t> columns;  // every column a group is opened for
  std::vector<size_t> factors;  // the distinct factor columns (schema positions)
  // Per term: its factors' places in `factors` (the second SIZE_MAX: none).
  std::vector<std::pair<size_t, size_t>> terms;
};

// One group's passing rows: their count and per term the non-NULL
// products in row order.
struct GroupOut {
  uint64_t rows = 0;
  std::vector<std::vector<double>> values;
  std::optional<Error> error;
  bool applicable = true;
};

Status sum_group(Bytes map, const Plan& plan, uint64_t group_index, GroupOut& out) {
  out.rows = 0;
  for (std::vector<double>& v : out.values) v.clear();
  const FileFooter& footer = *plan.footer;
  if (group_ruled_out(plan.test, footer, group_index)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenGroup group, open_group(map, footer, group_index, plan.columns));
  FastPath<PackedTest> bound = bind_packed_test(plan.test, group, footer.schema);
  if (bound.is_error()) return std::move(bound).error();
  if (!bound.ok()) {
    out.applicable = false;
    return ok_status();
  }
  const PackedTest& test = bound.value();
  const uint64_t rows = group.rows;
  const Bytes deleted = group.has_deletes ? group.body.deletion_vector() : Bytes{};
  // The selection first: a group none of whose rows pass reads no value.
  std::vector<uint64_t> selected((rows + 63) / 64);
  for (uint64_t w = 0; w < selected.size(); ++w) {
    uint64_t bits = packed_test_word(test, w);
    if (rows - 64 * w < 64) bits &= (uint64_t{1} << (rows - 64 * w)) - 1;
    if (!deleted.empty() && bits != 0) bits &= ~bitmap_word(deleted, 64 * w);
    selected[w] = bits;
    out.rows += static_cast<uint64_t>(std::popcount(bits));
  }
  if (out.rows == 0 || plan.terms.empty()) return ok_status();
  std::vector<FloatLane> lanes(plan.factors.size());
  for (size_t f = 0; f < lanes.size(); ++f) ZARN_TRY(bind_float_lane(group, plan.factors[f], lanes[f]));
  for (size_t k = 0; k < plan.terms.size(); ++k) {
    const FloatLane& a = lanes[plan.terms[k].first];
    const FloatLane* b = plan.terms[k].second == SIZE_MAX ? nullptr : &lanes[plan.terms[k].second];
    std::vector<double>& values = out.values[k];
    values.reserve(out.rows);
    auto each = [&](auto&& add) {
      for (uint64_t w = 0; w < selected.size(); ++w)
        for (uint64_t bits = selected[w]; bits != 0; bits &= bits - 1)
          add(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
    };
    const bool plain_pair = b && a.kind == FloatLane::Kind::Plain && b->kind == FloatLane::Kind::Plain &&
                            !a.some_null && !b->some_null;
    if (plain_pair) {
      // The common case: two plain columns without NULLs.
      const uint8_t* x = a.data;
      const uint8_t* y = b->data;
      each([&](uint64_t r) { values.push_back(load_le<double>(x + 8 * r) * load_le<double>(y + 8 * r)); });
    } else if (b) {
      each([&](uint64_t r) {
        if (a.null_at(r) || b->null_at(r)) return;
        values.push_back(a.at(r) * b->at(r));
      });
    } else {
      each([&](uint64_t r) {
        if (!a.null_at(r)) values.push_back(a.at(r));
      });
    }
  }
  return ok_status();
}

}  // namespace

FastPath<FusedSums> fused_filtered_sums(OnDemandStorage& t, const FusedWhere& where,
                                        const std::vector<FusedSumTerm>& terms) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  Plan plan;
  plan.footer = footer.get();
  std::optional<RowTest> test = compile_fused_where(where, footer->schema);
  if (!test) return not_applicable;
  plan.test = std::move(*test);
  row_test_columns(plan.test, plan.columns);
  auto factor_place = [&](const std::string& name) -> std::optional<size_t> {
    const std::optional<size_t> position = footer->schema.column_index(name);
    if (!position || footer->schema.columns[*position].second != type_code::kFloat64) return std::nullopt;
    auto at = std::find(plan.factors.begin(), plan.factors.end(), *position);
    if (at != plan.factors.end()) return static_cast<size_t>(at - plan.factors.begin());
    plan.factors.push_back(*position);
    if (std::find(plan.columns.begin(), plan.columns.end(), *position) == plan.columns.end())
      plan.columns.push_back(*position);
    return plan.factors.size() - 1;
  };
  for (const FusedSumTerm& term : terms) {
    if (term.factors.empty() || term.factors.size() > 2) return not_applicable;
    const std::optional<size_t> first = factor_place(term.factors[0]);
    if (!first) return not_applicable;
    size_t second = SIZE_MAX;
    if (term.factors.size() == 2) {
      const std::optional<size_t> place = factor_place(term.factors[1]);
      if (!place) return not_applicable;
      second = *place;
    }
    plan.terms.emplace_back(*first, second);
  }

  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);

  FusedSums answer;
  answer.sums.assign(terms.size(), 0.0);
  answer.counts.assign(terms.size(), 0);
  // Windows of groups tested side by side, then added in row order: the
  // values waiting are a window's at most.
  const size_t window = std::max<size_t>(1, 4 * parallel::concurrency());
  std::vector<GroupOut> outs(std::min(window, tasks.size()));
  for (GroupOut& out : outs) out.values.resize(terms.size());
  for (size_t begin = 0; begin < tasks.size(); begin += window) {
    const size_t count = std::min(window, tasks.size() - begin);
    parallel::for_each(count, [&](size_t i) {
      if (scan_cancelled()) return;
      GroupOut& out = outs[i];
      Status status = sum_group(map, plan, tasks[begin + i].group, out);
      if (!status.ok()) out.error = std::move(status).error();
    });
    ZARN_TRY(check_cancelled());
    // The first trouble in row order decides.
    for (size_t i = 0; i < count; ++i) {
      if (outs[i].error) return std::move(*outs[i].error);
      if (!outs[i].applicable) return not_applicable;
    }
    for (size_t i = 0; i < count; ++i) {
      answer.rows += outs[i].rows;
      for (size_t k = 0; k < terms.size(); ++k) {
        double acc = answer.sums[k];
        for (double v : outs[i].values[k]) acc += v;
        answer.sums[k] = acc;
        answer.counts[k] += outs[i].values[k].size();
      }
    }
  }
  return answer;
}

}  // namespace zarn::storage
