#include "storage/reads/batched_scan.h"

#include <algorithm>
#include <atomic>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/tasks/cancel.h"
#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/cell_updates/batch_overlay.h"
#include "storage/table/merging_reader.h"
#include "storage/reads/projected_reads.h"
#include "storage/reads/scan_dispatch.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

namespace {

bool filterable(DataType t) {
  switch (t) {
    case DataType::Bool: case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::Float32:
    case DataType::Float64: case DataType::String:
      return true;
    default:
      return false;
  }
}

// Every leaf names a column of the table of a kind the batch filter reads.
bool filter_columns_readable(const TableStorage& storage, const ScanFilter& f) {
  if (const auto* a = f.as<ScanFilter::And>())
    return filter_columns_readable(storage, *a->left) && filter_columns_readable(storage, *a->right);
  if (const auto* o = f.as<ScanFilter::Or>())
    return filter_columns_readable(storage, *o->left) && filter_columns_readable(storage, *o->right);
  std::string_view column;
  if (const auto* c = f.as<ScanFilter::Compare>()) column = c->column;
  if (const auto* r = f.as<ScanFilter::Range>()) column = r->column;
  if (const auto* in = f.as<ScanFilter::In>()) column = in->column;
  if (const auto* n = f.as<ScanFilter::IsNull>()) column = n->column;
  const auto type = storage.has_column(bare_column_ref(column));
  return type && filterable(*type);
}

// The requested names as columns of the table, and whether "_id" is wanted;
// none when a name is unknown.
struct Projection {
  std::optional<std::vector<std::string>> columns;  // none: every column
  bool include_id = true;
};
std::optional<Projection> resolve_names(const TableStorage& storage, const std::vector<std::string>& names) {
  Projection p;
  if (names.empty()) return p;
  p.include_id = false;
  p.columns.emplace();
  for (const std::string& name : names) {
    const std::string bare(bare_column_ref(name));
    if (bare == "_id") {
      p.include_id = true;
    } else if (storage.has_column(bare)) {
      p.columns->push_back(bare);
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

struct BatchSource::FirstReads {
  std::atomic<uint32_t> tried{0};  // groups read filter first
  std::atomic<uint32_t> most{0};   // of them, groups where most rows passed
  std::atomic<uint32_t> whole{0};  // groups read whole since
};

PendingStateSummary pending_state_summary(TableStorage& storage) {
  OnDemandStorage& t = storage.file_object();
  PendingStateSummary s;
  s.delta_file = !t.is_memory() && has_delta_file(t.path());
  s.pending_overlays = !t.read_delta_store()->empty();
  s.pending_rows = pending_row_count(t) != 0;
  s.buffered_rows = t.footer_offset() != 0 && t.holds_rows_in_memory();
  return s;
}

FastPath<std::vector<BatchSource>> scan_batches(TableStorage& storage, const BatchScanRequest& request,
                                                uint64_t partitions) {
  const auto projection = resolve_names(storage, request.names);
  if (!projection) return not_applicable;
  if (request.filter && !filter_columns_readable(storage, *request.filter)) return not_applicable;
  OnDemandStorage& t = storage.file_object();
  const PendingStateSummary pending = pending_state_summary(storage);
  // The cursors read only the file: rows held in memory would be missed.
  if (pending.pending_rows || pending.buffered_rows || t.is_memory()) return not_applicable;

  std::vector<BatchSource> sources;
  const auto first_reads = std::make_shared<BatchSource::FirstReads>();
  const bool overlay_path = pending.delta_file || pending.pending_overlays;
  if (!overlay_path) {
    auto cursors = mmap_batch_scan(t, projection->columns, projection->include_id, request.filter, partitions,
                                   request.dictionary_text);
    if (!cursors.ok()) return cursors.applicable() ? FastPath<std::vector<BatchSource>>(std::move(cursors).error())
                                                   : not_applicable;
    for (BatchCursor& cursor : cursors.value()) {
      BatchSource source;
      source.storage_ = &storage;
      source.first_reads_ = first_reads;
      source.filter_only_.assign(cursor.column_count(), false);
      for (const std::string& name : request.filter_only)
        if (const std::optional<size_t> at = cursor.column_at(name)) source.filter_only_[*at] = true;
      source.cursor_.emplace(std::move(cursor));
      source.keep_id_ = projection->include_id;
      sources.push_back(std::move(source));
    }
    return sources;
  }

  if (t.footer_offset() == 0) return not_applicable;
  PendingOverlay overlay;
  if (pending.pending_overlays) overlay = std::make_shared<const DeltaStore>(*t.read_delta_store());
  // A pending update may move a value into the filter's reach in a group
  // whose zone map rules the filter out: such groups are read as well.
  const ScanFilter* skip_filter = overlay && !overlay->updates().empty() ? nullptr : request.filter;
  const bool cursor_ids = projection->include_id || overlay != nullptr;
  auto cursors = mmap_batch_scan(t, projection->columns, cursor_ids, skip_filter, partitions);
  if (cursors.is_error()) return std::move(cursors).error();

  std::optional<std::vector<std::string>> log_columns;
  if (projection->columns) {
    log_columns.emplace();
    log_columns->push_back("_id");  // tells the log's rows from the file's
    log_columns->insert(log_columns->end(), projection->columns->begin(), projection->columns->end());
  }
  auto make = [&](std::optional<BatchCursor> cursor) {
    BatchSource source;
    source.storage_ = &storage;
    source.first_reads_ = first_reads;
    source.cursor_ = std::move(cursor);
    source.overlay_ = overlay;
    source.keep_id_ = projection->include_id;
    return source;
  };
  if (cursors.ok()) {
    for (BatchCursor& cursor : cursors.value()) sources.push_back(make(std::move(cursor)));
  } else {
    sources.push_back(make(std::nullopt));
  }
  BatchSource& last = sources.back();
  last.log_rows_read_ = false;
  last.log_columns_ = std::move(log_columns);
  return sources;
}

Result<std::shared_ptr<arrow::RecordBatch>> BatchSource::finish_file_batch(
    std::shared_ptr<arrow::RecordBatch> batch) const {
  if (!overlay_ && keep_id_) return batch;
  return merge_scanned_batch(overlay_.get(), keep_id_, batch);
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> BatchSource::next() {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  ZARN_TRY(check_cancelled());
  if (cursor_) {
    if (const std::optional<uint64_t> group = cursor_->next_group()) {
      ZARN_ASSIGN_OR_RETURN(auto batch, cursor_->read_group(*group));
      ZARN_ASSIGN_OR_RETURN(auto finished, finish_file_batch(std::move(batch)));
      return Out(std::move(finished));
    }
    cursor_.reset();
  }
  if (log_rows_read_) return Out();
  log_rows_read_ = true;
  // The log's rows alone: the file's row groups are the cursors' to read.
  ZARN_ASSIGN_OR_RETURN(auto log, read_log_rows_to_arrow(*storage_, log_columns_));
  if (!log || (*log)->num_rows() == 0) return Out();
  ZARN_ASSIGN_OR_RETURN(auto merged, merge_scanned_batch(overlay_.get(), keep_id_, *log));
  return Out(std::move(merged));
}

namespace {

// Groups read filter first before their outcome steers the sources, and
// one group in this many still read so once the sources read whole, in
// case later rows pass less.
constexpr uint32_t kFirstReadsTried = 4;
constexpr uint32_t kRetryEvery = 16;

// The columns a filter's leaves name, each once.
void filter_columns(const ScanFilter& f, std::vector<std::string_view>& out) {
  std::vector<const ScanFilter*> stack{&f};
  while (!stack.empty()) {
    const ScanFilter* node = stack.back();
    stack.pop_back();
    if (!node) continue;
    std::string_view column;
    if (const auto* a = node->as<ScanFilter::And>()) {
      stack.push_back(a->left.get());
      stack.push_back(a->right.get());
    } else if (const auto* o = node->as<ScanFilter::Or>()) {
      stack.push_back(o->left.get());
      stack.push_back(o->right.get());
    } else if (const auto* c = node->as<ScanFilter::Compare>()) {
      column = c->column;
    } else if (const auto* r = node->as<ScanFilter::Range>()) {
      column = r->column;
    } else if (const auto* in = node->as<ScanFilter::In>()) {
      column = in->column;
    } else if (const auto* n = node->as<ScanFilter::IsNull>()) {
      column = n->column;
    }
    if (!column.empty() && std::find(out.begin(), out.end(), column) == out.end()) out.push_back(column);
  }
}

}  // namespace

FastPath<BatchSource::PassingRows> BatchSource::read_passing_rows(uint64_t group, const PreparedScanFilter& filter,
                                                                 std::span<const RowTest> tests) {
  // Pending deletes and updates change rows after decoding: the tests then
  // wait for them.
  if (overlay_) return not_applicable;
  const BatchCursor& cursor = *cursor_;
  // Each step's columns among the cursor's; a name the scan lacks would
  // leave a test unjudged.
  auto columns_of = [&](const std::vector<std::string_view>& names) -> std::optional<std::vector<size_t>> {
    std::vector<size_t> at;
    for (std::string_view name : names) {
      const std::optional<size_t> i = cursor.column_at(name);
      if (!i) return std::nullopt;
      if (std::find(at.begin(), at.end(), *i) == at.end()) at.push_back(*i);
    }
    return at;
  };
  struct Step {
    std::vector<size_t> columns;
    const RowTest* test = nullptr;              // none: conjuncts of the filter
    std::vector<const ScanFilter*> conjuncts;  // of the filter's top-level AND
  };
  std::vector<Step> steps;
  auto add_tests = [&](bool first) {
    for (const RowTest& test : tests) {
      if (test.first != first) continue;
      auto at = columns_of(std::vector<std::string_view>(test.columns.begin(), test.columns.end()));
      if (!at) return false;
      steps.push_back({std::move(*at), &test, {}});
    }
    return true;
  };
  if (!add_tests(true)) return not_applicable;
  const size_t first_tests = steps.size();
  if (filter.filter()) {
    // The filter's conjuncts by the columns they read, in order of first
    // appearance: each step reads its columns for the rows the steps
    // before it kept (two bounds of one column stay one step).
    for (const ScanFilter* conjunct : filter_conjuncts(*filter.filter())) {
      std::vector<std::string_view> names;
      if (conjunct) filter_columns(*conjunct, names);
      auto at = columns_of(names);
      if (!at) return not_applicable;
      std::sort(at->begin(), at->end());
      auto same = std::find_if(steps.begin() + static_cast<std::ptrdiff_t>(first_tests), steps.end(),
                               [&](const Step& s) { return s.columns == *at; });
      if (same == steps.end()) same = steps.insert(steps.end(), Step{std::move(*at), nullptr, {}});
      same->conjuncts.push_back(conjunct);
    }
  }
  if (!add_tests(false)) return not_applicable;
  // Nothing to leave undecoded.
  if (steps.empty()) return not_applicable;

  auto opened = cursor.open_group(group);
  if (!opened.ok()) return std::move(opened).without_value<PassingRows>();
  const BatchCursor::GroupRows& rows = opened.value();
  std::optional<std::vector<uint32_t>> kept;  // none: every row
  // Arrays of columns read for every row, reused when every row passes.
  std::vector<std::shared_ptr<arrow::Array>> whole(cursor.column_count());
  std::vector<std::shared_ptr<arrow::Field>> whole_fields(cursor.column_count());
  for (const Step& step : steps) {
    // A step must read something to judge the rows by.
    if (step.columns.empty()) return not_applicable;
    if (!step.test && step.columns.size() == 1) {
      // Text comparisons of one column over its stored dictionary codes,
      // the column left undecoded.
      auto coded = rows.text_comparison_rows(step.columns[0], step.conjuncts, kept ? &*kept : nullptr);
      if (coded.is_error()) return std::move(coded).without_value<PassingRows>();
      if (coded.ok()) {
        if (coded.value().size() == (kept ? kept->size() : rows.rows())) continue;
        kept = std::move(coded).value();
        if (kept->empty()) break;
        continue;
      }
    }
    auto read = rows.read(step.columns, kept ? &*kept : nullptr, false);
    if (!read.ok()) return std::move(read).error();
    const std::shared_ptr<arrow::RecordBatch>& batch = read.value();
    if (!kept) {
      for (size_t i = 0; i < step.columns.size(); ++i) {
        whole[step.columns[i]] = batch->column(static_cast<int>(i));
        whole_fields[step.columns[i]] = batch->schema()->field(static_cast<int>(i));
      }
    }
    ScanBatch tested = project_scan_batch(batch, 0);
    if (!step.test) {
      auto chosen = narrow_scan_batch(std::move(tested), filter, step.conjuncts);
      if (!chosen.ok()) return std::move(chosen).without_value<PassingRows>();
      tested = std::move(chosen).value();
    } else {
      FastPath<bool> narrowed = step.test->narrow(tested);
      if (!narrowed.ok()) return std::move(narrowed).without_value<PassingRows>();
    }
    if (tested.selection.all) continue;
    std::vector<uint32_t>& passed = tested.selection.rows;
    // The rows passing are positions in the step's batch: those of the
    // group's live rows when it read only the kept ones.
    if (kept) {
      for (uint32_t& r : passed) r = (*kept)[r];
    }
    kept = std::move(passed);
    if (kept->empty()) break;
  }
  // The columns handed on: those read only for the filter stay behind.
  std::vector<size_t> all;
  for (size_t i = 0; i < cursor.column_count(); ++i)
    if (i >= filter_only_.size() || !filter_only_[i]) all.push_back(i);
  // Up to three rows in four passing: only they are read, but for the
  // columns a step read for every row, whose passing rows are taken from
  // what it read (a dictionary column is not built again for them).
  if (kept && 4 * kept->size() < 3 * rows.rows()) {
    std::vector<size_t> unread;
    for (size_t i : all)
      if (!whole[i]) unread.push_back(i);
    if (unread.size() == all.size() || kept->empty()) {
      auto read = rows.read(all, &*kept, cursor.include_id());
      if (!read.ok()) return std::move(read).error();
      return PassingRows{std::move(read).value(), std::nullopt};
    }
    std::shared_ptr<arrow::RecordBatch> other;
    if (!unread.empty() || cursor.include_id()) {
      auto read = rows.read(unread, &*kept, cursor.include_id());
      if (!read.ok()) return std::move(read).error();
      other = std::move(read).value();
    }
    ZARN_TRY(ensure_arrow_compute());
    const auto positions = std::make_shared<arrow::UInt32Array>(
        static_cast<int64_t>(kept->size()), arrow::Buffer::Wrap(kept->data(), kept->size()));
    arrow::compute::ExecContext ctx(memory::arrow_pool());
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    int next = 0;
    if (cursor.include_id()) {
      fields.push_back(other->schema()->field(next));
      arrays.push_back(other->column(next++));
    }
    for (size_t i : all) {
      if (!whole[i]) {
        fields.push_back(other->schema()->field(next));
        arrays.push_back(other->column(next++));
        continue;
      }
      auto taken = arrow::compute::Take(whole[i], positions, arrow::compute::TakeOptions::NoBoundsCheck(), &ctx);
      if (!taken.ok()) return arrow_invalid_data(taken.status());
      fields.push_back(whole_fields[i]);
      arrays.push_back(taken->make_array());
    }
    return PassingRows{arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(kept->size()),
                                               std::move(arrays)),
                       std::nullopt};
  }
  // Every row passing, or most (a gather by row then costs more than the
  // whole decode, and the passing rows are selected): the columns no step
  // read for every row are read whole and set beside the others, in the
  // cursor's order.
  std::vector<size_t> rest;
  for (size_t i : all)
    if (!whole[i]) rest.push_back(i);
  auto read = rows.read(rest, nullptr, cursor.include_id());
  if (!read.ok()) return std::move(read).error();
  const arrow::RecordBatch& other = *read.value();
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  int next = 0;
  if (cursor.include_id()) {
    fields.push_back(other.schema()->field(next));
    arrays.push_back(other.column(next++));
  }
  for (size_t i : all) {
    if (whole[i]) {
      fields.push_back(whole_fields[i]);
      arrays.push_back(whole[i]);
    } else {
      fields.push_back(other.schema()->field(next));
      arrays.push_back(other.column(next++));
    }
  }
  return PassingRows{arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(rows.rows()),
                                             std::move(arrays)),
                     std::move(kept), true};
}

bool BatchSource::read_whole_next() {
  const uint32_t tried = first_reads_->tried.load(std::memory_order_relaxed);
  const uint32_t most = first_reads_->most.load(std::memory_order_relaxed);
  if (tried < kFirstReadsTried || 4 * uint64_t{most} < 3 * uint64_t{tried}) return false;
  return first_reads_->whole.fetch_add(1, std::memory_order_relaxed) % kRetryEvery != kRetryEvery - 1;
}

FastPath<std::optional<ScanBatch>> BatchSource::next_selected(const PreparedScanFilter& filter, uint64_t base_row,
                                                              bool filter_first, std::span<const RowTest> tests) {
  using Out = std::optional<ScanBatch>;
  if (Status st = check_cancelled(); !st.ok()) return std::move(st).error();
  std::shared_ptr<arrow::RecordBatch> batch;
  if (cursor_) {
    if (const std::optional<uint64_t> group = cursor_->next_group()) {
      if (filter_first && !read_whole_next()) {
        auto passing = read_passing_rows(*group, filter, tests);
        if (passing.is_error()) return std::move(passing).error();
        if (passing.ok()) {
          PassingRows& got = passing.value();
          first_reads_->tried.fetch_add(1, std::memory_order_relaxed);
          if (got.most) first_reads_->most.fetch_add(1, std::memory_order_relaxed);
          auto finished = finish_file_batch(std::move(got.batch));
          if (!finished.ok()) return std::move(finished).error();
          ScanBatch out = project_scan_batch(std::move(finished).value(), base_row);
          if (got.selected) out.selection = RowSelection{false, std::move(*got.selected)};
          return Out(std::move(out));
        }
      }
      auto read = cursor_->read_group(*group);
      if (!read.ok()) return std::move(read).error();
      auto finished = finish_file_batch(std::move(read).value());
      if (!finished.ok()) return std::move(finished).error();
      batch = std::move(finished).value();
    } else {
      cursor_.reset();
    }
  }
  if (!batch) {
    auto next_batch = next();
    if (!next_batch.ok()) return std::move(next_batch).error();
    if (!*next_batch) return Out();
    batch = std::move(**next_batch);
  }
  auto selected = filter_scan_batch(project_scan_batch(std::move(batch), base_row), filter);
  if (!selected.ok()) return std::move(selected).without_value<Out>();
  for (const RowTest& test : tests) {
    FastPath<bool> narrowed = test.narrow(selected.value());
    if (!narrowed.ok()) return std::move(narrowed).without_value<Out>();
  }
  return Out(std::move(selected).value());
}

Result<std::optional<BatchSource>> open_batch_scan(TableStorage& storage, const BatchScanRequest& request) {
  auto sources = scan_batches(storage, request, 1);
  if (sources.is_error()) return std::move(sources).error();
  if (!sources.ok() || sources.value().empty()) return std::optional<BatchSource>();
  return std::optional<BatchSource>(std::move(sources.value().back()));
}

}  // namespace zarn::storage

namespace zarn::storage {

FastPath<ScanBatch> read_batches_for_group(TableStorage& storage, const BatchScanRequest& request) {
  const auto projection = resolve_names(storage, request.names);
  if (!projection) return not_applicable;
  if (request.filter && !filter_columns_readable(storage, *request.filter)) return not_applicable;
  ColumnNames names;
  if (!request.names.empty()) {
    names.emplace();
    if (projection->include_id) names->push_back("_id");
    names->insert(names->end(), projection->columns->begin(), projection->columns->end());
  }
  const PendingStateSummary pending = pending_state_summary(storage);
  const bool settled = !pending.delta_file && !pending.pending_overlays && !pending.pending_rows &&
                       !pending.buffered_rows;

  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<std::vector<uint64_t>> candidates;
  if (request.filter && settled) {
    auto found = scan_filter_candidates(storage, *request.filter);
    if (found.is_error()) return std::move(found).error();
    if (found.ok()) candidates = std::move(found).value();
  }
  if (candidates && candidates->empty()) {
    auto empty = read_rows_to_arrow(storage, names, 0, 0);
    if (!empty.ok()) return std::move(empty).error();
    batch = *empty;
  } else if (candidates && 4 * candidates->size() <= 3 * storage.cached_row_count()) {
    // Candidates are a superset of the matches: the filter below decides.
    auto rows = read_projected_to_arrow(storage, *candidates, names);
    if (!rows.ok()) return std::move(rows).error();
    batch = *rows;
    // That read always brings the row id; the general read only when asked.
    const int id = batch->schema()->GetFieldIndex("_id");
    if (!projection->include_id && id >= 0) {
      auto without = batch->RemoveColumn(id);
      if (!without.ok()) return arrow_invalid_data(without.status());
      batch = *without;
    }
  } else {
    auto all = read_rows_to_arrow(storage, names, 0, std::nullopt);
    if (!all.ok()) return std::move(all).error();
    batch = *all;
  }
  return filter_scan_batch(project_scan_batch(std::move(batch), 0), request.filter);
}

}  // namespace zarn::storage
