#include "storage/reads/filtered/candidate_reads.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/ascii.h"
#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_append.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan.h"

namespace zarn::storage {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using IdList = std::vector<uint64_t>;

// Stored candidates are read and checked this many at a time, so that a
// read that wants few rows reads little more than those.
constexpr size_t kChunkRows = 8192;

// Deeper filters take every log row as a candidate rather than recurse.
constexpr int kMaxLogFilterDepth = 32;


// A leaf's column as the table spells it; none for "_id" or a column the
// table lacks.
std::optional<std::string> table_column(const TableStorage& storage, const std::string& leaf) {
  std::vector<std::string> found = resolve_columns(storage, std::vector<std::string>{leaf});
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The table columns the filter's leaves name, once each.
std::vector<std::string> filter_columns(const TableStorage& storage, const ScanFilter& filter) {
  std::vector<std::string> out;
  std::vector<const ScanFilter*> todo{&filter};
  auto add = [&](const std::string& leaf) {
    std::string name = table_column(storage, leaf).value_or(leaf);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  while (!todo.empty()) {
    const ScanFilter* f = todo.back();
    todo.pop_back();
    if (auto* c = f->as<ScanFilter::Compare>()) add(c->column);
    else if (auto* r = f->as<ScanFilter::Range>()) add(r->column);
    else if (auto* in = f->as<ScanFilter::In>()) add(in->column);
    else if (auto* n = f->as<ScanFilter::IsNull>()) add(n->column);
    else if (auto* a = f->as<ScanFilter::And>()) todo.insert(todo.end(), {a->right.get(), a->left.get()});
    else if (auto* o = f->as<ScanFilter::Or>()) todo.insert(todo.end(), {o->right.get(), o->left.get()});
  }
  return out;
}

// Ids of the rows with a pending cell update of one of the columns,
// ascending.
IdList updated_ids(TableStorage& storage, const std::vector<std::string>& columns) {
  IdList out;
  auto store = storage.file_object().read_delta_store();
  if (std::none_of(columns.begin(), columns.end(), [&](const std::string& c) { return store->has_updates_for_column(c); }))
    return out;
  for (const auto& [id, updates] : store->updates()) {
    for (const auto& [name, record] : updates) {
      if (std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return iequals_ascii(c, name); })) {
        out.push_back(id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- log rows ---------------------------------------------------------------

std::optional<double> number_of(const ScanValue& v) {
  switch (v.kind()) {
    case ScanValue::Kind::Int: return static_cast<double>(v.as_int());
    case ScanValue::Kind::UInt: return static_cast<double>(v.as_uint());
    case ScanValue::Kind::Float: return v.as_float();
    default: return std::nullopt;
  }
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Log ids whose value lies in [low, high] as doubles (none for a NaN bound,
// which no value passes). Rounding to a double keeps order, so inclusive
// bounds rounded the same way find every row an exact comparison passes.
Result<std::optional<IdList>> logged_in_range(TableStorage& storage, const std::string& column, double low,
                                              double high) {
  if (std::isnan(low) || std::isnan(high)) return std::optional<IdList>(IdList{});
  ZARN_ASSIGN_OR_RETURN(IdList ids, delta_file_numeric_scan(storage.file_object(), column, low, high));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::optional<IdList>(std::move(ids));
}

// Ids of the log rows that may pass the filter, ascending; none standing
// for every log row.
Result<std::optional<IdList>> logged_candidates(TableStorage& storage, const ScanFilter& f, int depth) {
  using Many = std::optional<IdList>;
  if (depth > kMaxLogFilterDepth) return Many();
  if (auto* c = f.as<ScanFilter::Compare>()) {
    const std::optional<std::string> column = table_column(storage, c->column);
    if (!column) return Many();
    if (c->value.kind() == ScanValue::Kind::String) {
      if (c->op != ScanOperator::Eq) return Many();
      ZARN_ASSIGN_OR_RETURN(IdList ids, delta_file_string_scan(storage.file_object(), *column, c->value.as_string()));
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return Many(std::move(ids));
    }
    const std::optional<double> v = number_of(c->value);
    if (!v) return Many();
    switch (c->op) {
      case ScanOperator::Eq: return logged_in_range(storage, *column, *v, *v);
      case ScanOperator::NotEq:
        return std::isnan(*v) ? Many(IdList{}) : logged_in_range(storage, *column, -kInfinity, kInfinity);
      case ScanOperator::Lt:
      case ScanOperator::Le: return logged_in_range(storage, *column, -kInfinity, *v);
      case ScanOperator::Gt:
      case ScanOperator::Ge: return logged_in_range(storage, *column, *v, kInfinity);
    }
    return Many();
  }
  if (auto* r = f.as<ScanFilter::Range>()) {
    const std::optional<std::string> column = table_column(storage, r->column);
    const std::optional<double> low = r->low ? number_of(r->low->value) : -kInfinity;
    const std::optional<double> high = r->high ? number_of(r->high->value) : kInfinity;
    if (!column || !low || !high) return Many();
    return logged_in_range(storage, *column, *low, *high);
  }
  const ScanFilter::And* both = f.as<ScanFilter::And>();
  const ScanFilter::Or* either = f.as<ScanFilter::Or>();
  if (!both && !either) return Many();
  ZARN_ASSIGN_OR_RETURN(Many left, logged_candidates(storage, both ? *both->left : *either->left, depth + 1));
  ZARN_ASSIGN_OR_RETURN(Many right, logged_candidates(storage, both ? *both->right : *either->right, depth + 1));
  IdList out;
  if (both) {
    if (!left || !right) return left ? left : right;
    std::set_intersection(left->begin(), left->end(), right->begin(), right->end(), std::back_inserter(out));
  } else {
    if (!left || !right) return Many();
    std::set_union(left->begin(), left->end(), right->begin(), right->end(), std::back_inserter(out));
  }
  return Many(std::move(out));
}

// Every id of the log, in log order.
Result<IdList> logged_ids(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log, index));
  IdList out;
  for (const auto& ids : records) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

// ---- stored rows ------------------------------------------------------------

// The stored positions of the live stored rows among the ids (others left
// out), probed one by one, or found in the list of stored ids when a probe
// cannot serve.
Result<IdList> stored_positions(OnDemandStorage& t, const IdList& ids) {
  IdList out;
  for (uint64_t id : ids) {
    FastPath<std::optional<StoredRow>> row = find_row_by_id(t, id);
    if (row.is_error()) return std::move(row).error();
    if (!row.applicable()) {
      out.clear();
      ZARN_ASSIGN_OR_RETURN(const IdList stored, read_stored_ids(t));
      const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
      for (uint64_t p = 0; p < stored.size(); ++p)
        if (wanted.contains(stored[p])) out.push_back(p);
      return out;
    }
    if (row.value()) out.push_back(row.value()->position);
  }
  return out;
}

// The stored ids by position, read once per answer when needed.
struct StoredIds {
  std::optional<IdList> ids;
};

// The ids of the stored rows at the positions (ascending), read from the id
// sections of their groups alone; positions past the stored rows are left
// out. None when the file is not mapped or the positions do not ascend.
Result<std::optional<IdList>> ids_at_positions(OnDemandStorage& t, std::span<const uint64_t> positions) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return std::optional<IdList>();
  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return std::optional<IdList>();
  const std::vector<RowGroupMeta>& groups = footer->row_groups;
  IdList out;
  out.reserve(positions.size());
  uint64_t first = 0;  // the position of group g's first row
  size_t g = 0;
  std::optional<GroupBody> body;
  size_t opened = SIZE_MAX;
  for (uint64_t p : positions) {
    if (p < first) return std::optional<IdList>();
    while (g < groups.size() && p - first >= groups[g].row_count) first += groups[g++].row_count;
    if (g == groups.size()) break;
    if (opened != g) {
      ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped->bytes(), groups[g]));
      ZARN_ASSIGN_OR_RETURN(GroupBody read, open_group_body(block, groups[g]));
      if (read.rows != groups[g].row_count)
        return invalid_data("row group body holds {} of {} rows", read.rows, groups[g].row_count);
      body.emplace(std::move(read));
      opened = g;
    }
    ZARN_ASSIGN_OR_RETURN(uint64_t id, body->id_at(p - first));
    out.push_back(id);
  }
  return std::optional<IdList>(std::move(out));
}

// The stored rows at the positions (ascending; deleted rows left out), with
// the pending changes shown: read in place by position, else by id (which
// decodes whole the chunks the positional read cannot read in place), else
// through the general positional read.
Result<BatchPtr> stored_rows_at(TableStorage& storage, std::span<const uint64_t> positions,
                                const std::vector<std::string>& names, StoredIds& stored) {
  OnDemandStorage& t = storage.file_object();
  std::vector<std::string> with_id{"_id"};
  with_id.insert(with_id.end(), names.begin(), names.end());
  FastPath<ProjectedRows> rows = mmap_project_rows_at_positions(t, positions, with_id);
  if (rows.is_error()) return std::move(rows).error();
  if (!rows.applicable()) {
    // Only the positions' own ids, unless every stored id is at hand: the
    // list of them all cost more than reading few rows.
    std::optional<IdList> ids;
    if (!stored.ids) {
      ZARN_ASSIGN_OR_RETURN(ids, ids_at_positions(t, positions));
    }
    if (!ids) {
      if (!stored.ids) {
        ZARN_ASSIGN_OR_RETURN(stored.ids, read_stored_ids(t));
      }
      ids.emplace();
      for (uint64_t p : positions)
        if (p < stored.ids->size()) ids->push_back((*stored.ids)[p]);
    }
    rows = mmap_project_rows_by_ids(t, *ids, names);
    if (rows.is_error()) return std::move(rows).error();
    if (!rows.applicable()) return read_projected_to_arrow(storage, positions, names);
  }
  ZARN_ASSIGN_OR_RETURN(BatchPtr batch, projected_rows_to_batch(rows.value()));
  return apply_pending_deltas_to_batch(storage, std::move(batch));
}

// ---- the answer -------------------------------------------------------------

Result<BatchPtr> empty_output(const TableStorage& storage, const FilterOutput& output) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  auto add = [&](std::shared_ptr<arrow::Field> field) -> Status {
    auto array = arrow::MakeEmptyArray(field->type(), memory::arrow_pool());
    if (!array.ok()) return arrow_invalid_data(array.status());
    fields.push_back(std::move(field));
    arrays.push_back(std::move(*array));
    return ok_status();
  };
  if (output.want_id) ZARN_TRY(add(arrow::field("_id", arrow::int64(), false)));
  const ColumnTypes types = storage.column_schema();
  for (const std::string& name : output.columns) {
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& c) { return c.first == name; });
    ZARN_TRY(add(arrow::field(name, empty_read_type(it == types.end() ? DataType::String : it->second), true)));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 0, std::move(arrays));
}

// The rows of the batch that pass the filter (every row without one), with
// the output's columns.
FastPath<BatchPtr> project_passing(BatchPtr batch, const ScanFilter* filter, const FilterOutput& output) {
  auto filtered = filter_scan_batch(project_scan_batch(batch, 0), filter);
  if (!filtered.applicable()) return not_applicable;
  if (filtered.is_error()) return std::move(filtered).error();
  auto rows = scan_output_schema(std::move(filtered).value());
  if (!rows.ok()) return std::move(rows).error();
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  auto keep = [&](std::string_view name) {
    for (int c = 0; c < (*rows)->num_columns(); ++c) {
      if ((*rows)->schema()->field(c)->name() != name) continue;
      fields.push_back((*rows)->schema()->field(c));
      arrays.push_back((*rows)->column(c));
      return;
    }
  };
  if (output.want_id) keep("_id");
  for (const std::string& c : output.columns) keep(c);
  BatchPtr out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), (*rows)->num_rows(), std::move(arrays));
  ZARN_TRY_ARROW(out->Validate());
  return out;
}

// The checked pieces of the answer, in order.
class Answer {
 public:
  // No filter: every row read is kept.
  Answer(const ScanFilter* filter, const FilterOutput& output, std::optional<uint64_t> wanted)
      : filter_(filter), output_(output), wanted_(wanted) {}

  bool full() const { return wanted_ && passed_ >= *wanted_; }

  // Checks the rows read and keeps those that pass.
  FastPath<bool> add(Result<BatchPtr> rows) {
    if (!rows.ok()) return std::move(rows).error();
    if ((*rows)->num_columns() == 0) return true;
    FastPath<BatchPtr> kept = project_passing(std::move(*rows), filter_, output_);
    if (!kept.ok()) return kept.is_error() ? FastPath<bool>(std::move(kept).error()) : not_applicable;
    passed_ += static_cast<uint64_t>(kept.value()->num_rows());
    pieces_.push_back(std::move(kept).value());
    return true;
  }

  // The pieces as one batch; not applicable when their types cannot be
  // made one.
  FastPath<BatchPtr> finish(const TableStorage& storage) {
    // Empty pieces add nothing but may differ in type; one of them gives the
    // shape of an empty answer.
    if (passed_ > 0) std::erase_if(pieces_, [](const BatchPtr& b) { return b->num_rows() == 0; });
    if (pieces_.size() > 1 && passed_ == 0) pieces_.resize(1);
    if (pieces_.empty()) {
      auto empty = empty_output(storage, output_);
      if (!empty.ok()) return std::move(empty).error();
      return *empty;
    }
    if (pieces_.size() == 1) return pieces_.front();
    ZARN_TRY(ensure_arrow_compute());
    const BatchPtr& first = pieces_.front();
    arrow::ArrayVector columns;
    for (int c = 0; c < first->num_columns(); ++c) {
      const auto& type = first->schema()->field(c)->type();
      arrow::ArrayVector parts;
      for (const BatchPtr& piece : pieces_) {
        ArrayPtr part = piece->column(c);
        if (piece->num_columns() != first->num_columns() ||
            piece->schema()->field(c)->name() != first->schema()->field(c)->name())
          return not_applicable;
        if (!part->type()->Equals(*type)) {
          auto cast = arrow::compute::Cast(*part, type);
          if (!cast.ok()) return not_applicable;
          part = std::move(*cast);
        }
        parts.push_back(std::move(part));
      }
      auto joined = arrow::Concatenate(parts, memory::arrow_pool());
      if (!joined.ok()) return arrow_invalid_data(joined.status());
      columns.push_back(std::move(*joined));
    }
    BatchPtr out = arrow::RecordBatch::Make(first->schema(), static_cast<int64_t>(passed_), std::move(columns));
    ZARN_TRY_ARROW(out->Validate());
    return out;
  }

 private:
  const ScanFilter* filter_;
  const FilterOutput& output_;
  std::optional<uint64_t> wanted_;
  uint64_t passed_ = 0;
  std::vector<BatchPtr> pieces_;
};

// The rows held in memory that pass: the filter columns alone are read to
// find them, then their output columns.
FastPath<bool> add_memory_rows(TableStorage& storage, const ScanFilter& filter, const std::vector<std::string>& columns,
                               const std::vector<std::string>& names, Answer& answer) {
  OnDemandStorage& t = storage.file_object();
  auto values = in_memory_rows_to_batch(t, columns, true);
  if (!values.ok()) return std::move(values).error();
  if ((*values)->num_rows() == 0) return true;
  FastPath<BatchPtr> passing = filter_and_project(std::move(*values), filter, FilterOutput{{}, true});
  if (!passing.ok()) return passing.is_error() ? FastPath<bool>(std::move(passing).error()) : not_applicable;
  const IdList ids = batch_row_ids(*passing.value()).value_or(IdList{});
  if (ids.empty()) return true;
  return answer.add(in_memory_rows_with_ids(t, names, true, std::unordered_set<uint64_t>(ids.begin(), ids.end())));
}

// The log rows that may pass, in log order.
FastPath<bool> add_log_rows(TableStorage& storage, const ScanFilter& filter, const IdList& log_order,
                            const IdList& updated, Answer& answer) {
  ZARN_ASSIGN_OR_RETURN(std::optional<IdList> found, logged_candidates(storage, filter, 0));
  std::unordered_set<uint64_t> wanted;
  if (found) {
    wanted.insert(found->begin(), found->end());
    wanted.insert(updated.begin(), updated.end());
  }
  IdList ids;
  std::unordered_set<uint64_t> taken;
  for (uint64_t id : log_order)
    if ((!found || wanted.contains(id)) && taken.insert(id).second) ids.push_back(id);
  if (ids.empty()) return true;
  return answer.add(take_log_rows_by_ids(storage, ids));
}

// The stored rows at `positions` (ascending) read and checked a chunk at a
// time until the answer is full.
FastPath<bool> add_positions(TableStorage& storage, const IdList& positions, const std::vector<std::string>& names,
                             StoredIds& stored, Answer& answer) {
  for (size_t start = 0; start < positions.size() && !answer.full(); start += kChunkRows) {
    const size_t end = std::min(positions.size(), start + kChunkRows);
    const std::span<const uint64_t> chunk(positions.data() + start, end - start);
    FastPath<bool> added = answer.add(stored_rows_at(storage, chunk, names, stored));
    if (!added.ok()) return added;
  }
  return true;
}

// The positions of the stored rows with pending updates of filter columns
// (not the log's), found once, when first asked for.
class UpdatedPositions {
 public:
  UpdatedPositions(OnDemandStorage& t, const IdList& updated, const std::unordered_set<uint64_t>& logged) : t_(t) {
    for (uint64_t id : updated)
      if (!logged.contains(id)) ids_.push_back(id);
  }

  // Those in [from, to) merged into `positions` (ascending, kept so).
  Status merge_into(IdList& positions, uint64_t from = 0, uint64_t to = UINT64_MAX) {
    if (ids_.empty()) return ok_status();
    if (!found_) {
      ZARN_ASSIGN_OR_RETURN(found_, stored_positions(t_, ids_));
    }
    const size_t before = positions.size();
    for (uint64_t p : *found_)
      if (p >= from && p < to) positions.push_back(p);
    if (positions.size() != before) {
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    return ok_status();
  }

 private:
  OnDemandStorage& t_;
  IdList ids_;
  std::optional<IdList> found_;
};

// The first candidates of a read that wants `answer`'s rows only: the scan
// is asked for as many as the answer still wants, then, while candidates
// fail the check and the scan stopped early, for eight times as many, each
// round reading only the candidates past the last round's.
FastPath<bool> add_stored_prefix(TableStorage& storage, const StoredPrefixScan& scan_prefix, UpdatedPositions& updated,
                                 const std::vector<std::string>& names, uint64_t wanted, Answer& answer) {
  constexpr uint64_t kGrowth = 8;
  StoredIds stored;
  uint64_t done_below = 0;  // positions below it were read in an earlier round
  for (uint64_t limit = std::max<uint64_t>(wanted, 1);;
       limit = limit > UINT64_MAX / kGrowth ? UINT64_MAX : limit * kGrowth) {
    FastPath<CandidatePrefix> found = scan_prefix(limit);
    if (!found.ok()) return found.is_error() ? FastPath<bool>(std::move(found).error()) : not_applicable;
    const CandidatePrefix& prefix = found.value();
    // The scan saw every candidate up to its last one.
    const uint64_t covered = prefix.whole || prefix.positions.empty() ? UINT64_MAX : prefix.positions.back() + 1;
    IdList positions;
    for (uint64_t p : prefix.positions)
      if (p >= done_below) positions.push_back(p);
    ZARN_TRY(updated.merge_into(positions, done_below, covered));
    FastPath<bool> added = add_positions(storage, positions, names, stored, answer);
    if (!added.ok()) return added;
    if (answer.full() || covered == UINT64_MAX) return true;
    done_below = covered;
  }
}

// The stored rows the scan or the pending updates name, in file order.
FastPath<bool> add_stored_rows(TableStorage& storage, const StoredScan& scan_stored,
                               const StoredPrefixScan& scan_prefix, std::optional<uint64_t> wanted,
                               const IdList& updated, const std::unordered_set<uint64_t>& logged,
                               const std::vector<std::string>& names, Answer& answer) {
  UpdatedPositions updated_positions(storage.file_object(), updated, logged);
  if (scan_prefix && wanted) return add_stored_prefix(storage, scan_prefix, updated_positions, names, *wanted, answer);
  FastPath<IdList> scanned = scan_stored();
  if (!scanned.ok()) return scanned.is_error() ? FastPath<bool>(std::move(scanned).error()) : not_applicable;
  IdList positions = std::move(scanned).value();
  ZARN_TRY(updated_positions.merge_into(positions));
  StoredIds stored;
  return add_positions(storage, positions, names, stored, answer);
}

}  // namespace

FilterOutput filter_output(const TableStorage& storage, const ColumnNames& projection) {
  FilterOutput out;
  out.columns = resolve_columns(storage, projection);
  out.want_id = !projection || std::any_of(projection->begin(), projection->end(),
                                           [](const std::string& n) { return bare_column_ref(n) == "_id"; });
  return out;
}

FastPath<BatchPtr> filter_and_project(BatchPtr batch, const ScanFilter& filter, const FilterOutput& output) {
  return project_passing(std::move(batch), &filter, output);
}

FastPath<BatchPtr> read_filter_candidates(TableStorage& storage, const ScanFilter& filter,
                                          const StoredScan& scan_stored, const FilterOutput& output,
                                          std::optional<uint64_t> wanted, const StoredPrefixScan& scan_prefix) {
  OnDemandStorage& t = storage.file_object();
  const std::vector<std::string> columns = filter_columns(storage, filter);
  std::vector<std::string> names = output.columns;
  for (const std::string& c : columns)
    if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);

  // The sources in the merged read's order.
  const bool whole_in_memory = t.rows_live_in_memory();
  const bool logged = !t.is_memory() && has_delta_file(t.path());
  const IdList updated = updated_ids(storage, columns);
  IdList log_order;
  if (logged) {
    auto ids = logged_ids(t.path());
    if (!ids.ok()) return std::move(ids).error();
    log_order = std::move(*ids);
  }

  Answer answer(&filter, output, wanted);
  auto step = [&](FastPath<bool> done) -> std::optional<FastPath<BatchPtr>> {
    if (done.is_error()) return FastPath<BatchPtr>(std::move(done).error());
    if (!done.applicable()) return FastPath<BatchPtr>(not_applicable);
    return std::nullopt;
  };
  if (whole_in_memory) {
    if (auto stop = step(add_memory_rows(storage, filter, columns, names, answer))) return std::move(*stop);
  } else {
    const std::unordered_set<uint64_t> in_log(log_order.begin(), log_order.end());
    if (auto stop = step(add_stored_rows(storage, scan_stored, scan_prefix, wanted, updated, in_log, names, answer)))
      return std::move(*stop);
  }
  if (logged && !answer.full())
    if (auto stop = step(add_log_rows(storage, filter, log_order, updated, answer))) return std::move(*stop);
  if (!whole_in_memory && !answer.full() && t.holds_rows_in_memory())
    if (auto stop = step(add_memory_rows(storage, filter, columns, names, answer))) return std::move(*stop);
  return answer.finish(storage);
}

FastPath<BatchPtr> read_stored_positions(TableStorage& storage, std::span<const uint64_t> positions,
                                         const FilterOutput& output) {
  Answer answer(nullptr, output, std::nullopt);
  StoredIds stored;
  for (size_t start = 0; start < positions.size(); start += kChunkRows) {
    const size_t end = std::min(positions.size(), start + kChunkRows);
    FastPath<bool> added =
        answer.add(stored_rows_at(storage, positions.subspan(start, end - start), output.columns, stored));
    if (!added.ok()) return std::move(added).without_value<BatchPtr>();
  }
  return answer.finish(storage);
}

}  // namespace zarn::storage
