#include "query/executor/preparse/table_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "query/executor/binder/bound_select.h"
#include "query/executor/core/context.h"
#include "query/executor/core/read_shapes.h"
#include "query/executor/core/table_names.h"
#include "query/executor/preparse/key_ids.h"
#include "query/executor/preparse/named_table.h"
#include "query/executor/routes/route_table.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/index_reads.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Sig = QuerySignature;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using Columns = std::optional<std::vector<std::string>>;

// Every projected name is a column spelled exactly as stored ("_id"
// included): another spelling is the general road's to resolve or refuse.
bool columns_exist(const storage::TableStorage& table, const Columns& columns) {
  if (!columns) return true;
  const std::vector<std::string> stored = table.column_names_with_id();
  for (const auto& c : *columns)
    if (std::find(stored.begin(), stored.end(), c) == stored.end()) return false;
  return true;
}

// Every output column reads as the same plain value by every road (not a
// vector, blob, JSON or array cell, which some reads hand back as stored
// bytes or not at all): the reads by id, by filter and by position are
// taken only then.
bool plain_output(const storage::TableStorage& table, const Columns& columns) {
  for (const auto& c : columns ? *columns : table.column_names_with_id())
    if (!reads_as_plain_value(table, c)) return false;
  return true;
}

std::optional<storage::DataType> column_type(const storage::TableStorage& table, const std::string& column) {
  if (column == "_id") return storage::DataType::Int64;
  return table.has_column(column);
}

// The batch's columns in projection order (the reads put "_id" first).
FastPath<Batch> in_projection_order(Batch batch, const Columns& columns) {
  if (!columns) return batch;
  Result<Batch> out = storage::project_batch_columns(std::move(batch), columns);
  if (!out.ok()) return std::move(out).error();
  if ((*out)->num_columns() != int(columns->size())) return not_applicable;
  return std::move(out).value();
}

// No rows: the projected columns of an empty read, as the general road
// shapes an empty answer.
FastPath<Batch> empty_answer(storage::TableStorage& table, const Columns& columns) {
  Result<Batch> empty = storage::read_rows_to_arrow(table, columns, 0, 0);
  if (!empty.ok()) return not_applicable;
  return in_projection_order(std::move(empty).value(), columns);
}

Batch window(const Batch& batch, uint64_t offset, uint64_t limit) {
  const uint64_t rows = uint64_t(batch->num_rows());
  const uint64_t start = std::min(offset, rows);
  const uint64_t length = std::min(rows - start, limit);
  return batch->Slice(int64_t(start), int64_t(length));
}

uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

FastPath<Batch> count_rows(storage::TableStorage& table) {
  // Counted from metadata only where the figure is the file's live row
  // count by construction: every live row in the file, the rows deleted
  // there counted off by its row groups. Rows held in memory, in the row
  // log or deleted and not yet marked in the file are left to the general
  // road's count.
  if (!storage::settled_file_stamp(table)) return not_applicable;
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(int64_t(table.active_row_count()));
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("COUNT(*)", arrow::int64(), false)}), 1, {column});
}

// One row by id.
// Ids past the largest Int64 are numbers the parser refuses.
FastPath<Batch> row_by_id(storage::TableStorage& table, uint64_t id, const Columns& columns) {
  if (id > uint64_t(INT64_MAX) || !plain_output(table, columns)) return not_applicable;
  const uint64_t ids[] = {id};
  Result<Batch> rows = storage::take_rows_by_ids(table, ids);
  if (!rows.ok()) return not_applicable;
  if ((*rows)->num_rows() == 0) return empty_answer(table, columns);
  return in_projection_order(std::move(rows).value(), columns);
}

// Rows by a list of ids, each once, in table order as the general road's
// filter over the whole table keeps them (table order is not id order once
// rows moved between memory, the row log and the file): the table's ids are
// read alone to find that order, then only the rows asked for.
FastPath<Batch> rows_by_ids(storage::TableStorage& table, std::vector<uint64_t> ids, const Columns& columns) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.back() > uint64_t(INT64_MAX) || !plain_output(table, columns)) return not_applicable;
  if (ids.size() == 1) return row_by_id(table, ids[0], columns);
  Result<Batch> all_ids = storage::read_rows_to_arrow(table, std::vector<std::string>{"_id"}, 0, std::nullopt);
  if (!all_ids.ok() || (*all_ids)->num_columns() != 1) return not_applicable;
  auto stored = std::dynamic_pointer_cast<arrow::Int64Array>((*all_ids)->column(0));
  if (!stored) return not_applicable;
  std::vector<uint64_t> in_order;
  for (int64_t i = 0; i < stored->length() && in_order.size() < ids.size(); ++i) {
    const uint64_t id = uint64_t(stored->Value(i));
    if (std::binary_search(ids.begin(), ids.end(), id)) in_order.push_back(id);
  }
  if (in_order.empty()) return empty_answer(table, columns);
  Result<Batch> rows = storage::take_rows_by_ids(table, in_order);
  if (!rows.ok() || (*rows)->num_rows() != int64_t(in_order.size())) return not_applicable;
  return in_projection_order(std::move(rows).value(), columns);
}

FastPath<Batch> whole_table(storage::TableStorage& table, const Columns& columns, uint64_t offset,
                            std::optional<uint64_t> limit) {
  Result<Batch> rows = [&]() -> Result<Batch> {
    // While every live row lies in the file, a deep window is read by the
    // positions of its rows instead of counted up to.
    if (limit && offset > 0 && storage::table_rows_in_file(table) && plain_output(table, columns)) {
      if (auto positions = storage::live_row_positions(table, offset, *limit)) {
        if (positions->empty()) return storage::read_rows_to_arrow(table, columns, 0, 0);
        return storage::read_projected_to_arrow(table, *positions, columns);
      }
    }
    // The general road's read: the window's rows counted from the start.
    if (!limit) return storage::read_rows_to_arrow(table, columns, 0, std::nullopt);
    Result<Batch> head = storage::read_rows_to_arrow(table, columns, 0, saturating_sum(offset, *limit));
    if (!head.ok()) return head;
    return window(*head, offset, *limit);
  }();
  if (!rows.ok()) return not_applicable;
  return in_projection_order(std::move(rows).value(), columns);
}

FastPath<Batch> string_equal(storage::TableStorage& table, const Columns& columns, const std::string& column,
                             const std::string& value, uint64_t offset, std::optional<uint64_t> limit) {
  if (column_type(table, column) != storage::DataType::String || !plain_output(table, columns)) return not_applicable;
  // These reads hand rows whose pending cell updates make them match after
  // the rows the file holds matching, not in table order: such a table is
  // left to the general road.
  if (!storage::delta_store_read(table.file_object())->updates().empty()) return not_applicable;
  // With LIMIT the window is pushed into the read, which stops at its end.
  Result<Batch> rows = limit ? storage::read_string_filter(table, columns, column, value, *limit, offset)
                             : storage::read_string_predicate_to_arrow(table, columns, column, value);
  if (!rows.ok()) return not_applicable;
  if ((*rows)->num_rows() == 0) return empty_answer(table, columns);
  return in_projection_order(std::move(rows).value(), columns);
}

// An integer column compares with integers only (the general road refuses
// a fraction there): each finite bound is an integer, or the next double
// past one (a strict comparison of an integer).
bool integral_bounds(double low, double high) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto integral = [](double v) { return std::isfinite(v) && std::floor(v) == v; };
  const bool low_ok = std::isinf(low) || integral(low) || integral(std::nextafter(low, -inf));
  const bool high_ok = std::isinf(high) || integral(high) || integral(std::nextafter(high, inf));
  return low_ok && high_ok;
}

FastPath<Batch> numeric_range(storage::TableStorage& table, const Columns& columns, const std::string& column,
                              double low, double high, uint64_t limit, uint64_t offset) {
  // The mapped scan reads the file's rows only, passing over those its
  // deletion vectors mark; the positional read takes the live rows it names.
  if (!storage::table_rows_in_file(table) || !plain_output(table, columns)) return not_applicable;
  const std::optional<storage::DataType> type = column_type(table, column);
  if (type == storage::DataType::Int64) {
    if (!integral_bounds(low, high)) return not_applicable;
  } else if (type != storage::DataType::Float64) {
    return not_applicable;
  }
  FastPath<std::vector<uint64_t>> found =
      storage::mmap_range_scan(table.file_object(), column, saturating_sum(offset, limit), low, high);
  if (!found.ok()) return not_applicable;
  std::vector<uint64_t> positions = std::move(found).value();
  const size_t start = size_t(std::min<uint64_t>(offset, positions.size()));
  const size_t end = size_t(std::min<uint64_t>(positions.size(), saturating_sum(start, limit)));
  if (start == end) return empty_answer(table, columns);
  Result<Batch> rows = storage::read_projected_to_arrow(
      table, std::span<const uint64_t>(positions.data() + start, end - start), columns);
  if (!rows.ok()) return not_applicable;
  return in_projection_order(std::move(rows).value(), columns);
}

// The select list's columns of a row read whole, as the general road's
// select list shows named columns: every field nullable, a column named twice
// shown twice. A dictionary column (which that road decodes) declines.
FastPath<Batch> listed_columns(const Batch& row, const std::vector<std::string>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const std::string& name : columns) {
    std::shared_ptr<arrow::Array> column = row->GetColumnByName(name);
    if (!column || column->type_id() == arrow::Type::DICTIONARY) return not_applicable;
    fields.push_back(arrow::field(name, column->type(), true));
    arrays.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), row->num_rows(), std::move(arrays));
}

// The row of one id, its columns among `wanted` ("_id" first): read for
// those alone while the table file holds the row and no row is held in
// memory (a key lookup then decodes no other column), else by the whole-row
// take. Each column reads as the whole-row take reads it.
Result<Batch> take_row_columns(storage::TableStorage& table, uint64_t id, const std::vector<std::string>& wanted) {
  const uint64_t ids[] = {id};
  if (table.buffer_is_empty()) {
    FastPath<storage::ProjectedRows> found = storage::mmap_project_rows_by_ids(table.file_object(), ids, wanted);
    if (found.ok() && found.value().found == 1) {
      Result<Batch> row = storage::projected_rows_to_batch(found.value());
      if (row.ok()) row = storage::apply_pending_deltas_to_batch(table, std::move(row).value());
      if (row.ok() && (*row)->num_rows() == 1) return row;
    }
  }
  return storage::take_rows_by_ids(table, ids);
}

// The listed columns of the row of an integer key a single-column index holds
// once, read by its id alone as the index route reads it. No row under the
// key: the empty answer. Several rows are left to the general road (it keeps
// them in the order of the access path it chooses), as are SELECT * (whose
// fields are those of whichever read the general road takes) and a key column
// of another kind (compared by the general road's own rules).
FastPath<Batch> row_by_key(const std::shared_ptr<storage::TableStorage>& owner, const fs::path& path,
                           const std::string& column, int64_t value, const Columns& columns) {
  storage::TableStorage& table = *owner;
  if (!columns || column_type(table, column) != storage::DataType::Int64 || !plain_output(table, columns))
    return not_applicable;
  const std::optional<std::vector<uint64_t>> ids = indexed_key_ids(path, column, data::Value::int64(value));
  if (!ids || ids->size() > 1) return not_applicable;
  // Whichever read the general road takes, its fields are those of the
  // table's read of the listed columns (the index route declines rows that
  // read otherwise); learned once while the table stands.
  Result<Batch> none = empty_read_of(owner, path, *columns);
  if (!none.ok()) return not_applicable;
  FastPath<Batch> shape = listed_columns(*none, *columns);
  if (ids->empty() || !shape.ok()) return shape;
  std::vector<std::string> wanted;
  for (const std::string& name : *columns)
    if (name != "_id" && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
  if (std::find(wanted.begin(), wanted.end(), column) == wanted.end()) wanted.push_back(column);
  Result<Batch> rows = take_row_columns(table, ids->front(), wanted);
  if (!rows.ok() || (*rows)->num_rows() != 1) return not_applicable;
  // The index is a guide: the row must hold the key.
  const auto key = std::dynamic_pointer_cast<arrow::Int64Array>((*rows)->GetColumnByName(column));
  if (!key || key->IsNull(0) || key->Value(0) != value) return not_applicable;
  FastPath<Batch> row = listed_columns(*rows, *columns);
  if (!row.ok()) return not_applicable;
  // Names and nullability agree by construction; the types must too.
  for (int c = 0; c < row.value()->num_columns(); ++c)
    if (!row.value()->column(c)->type()->Equals(*shape.value()->column(c)->type())) return not_applicable;
  return row;
}

// The shape's parameters, whichever of its variants (with or without a
// column list, a LIMIT) the text has.
template <class... Kinds, class F>
bool on_shape(const RouteInput& in, F&& f) {
  const Sig* sig = in.bound.signature;
  if (!sig) return false;
  bool taken = false;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr ((std::is_same_v<P, Kinds> || ...)) taken = f(p);
      },
      sig->kind);
  return taken;
}

template <class... Kinds>
bool text_shape(const RouteInput& in) {
  return on_shape<Kinds...>(in, [](const auto&) { return true; }) && columns_exist(in.table, in.bound.read_columns);
}

FastPath<RouteAnswer> answer_of(FastPath<Batch> batch) {
  if (!batch.ok()) return std::move(batch).without_value<RouteAnswer>();
  if (batch.value()->num_rows() == 0) return RouteAnswer::finished(ExecutionResult::empty(batch.value()->schema()));
  return RouteAnswer::finished(ExecutionResult::of_batch(std::move(batch).value()));
}

// Runs the shape's read with its parameters; a shape of no listed kind
// never passes its gate.
template <class... Kinds, class F>
FastPath<RouteAnswer> read_shape(RouteInput& in, F&& read) {
  FastPath<Batch> batch = not_applicable;
  on_shape<Kinds...>(in, [&](const auto& p) {
    batch = read(p);
    return true;
  });
  return answer_of(std::move(batch));
}

template <class P>
uint64_t offset_of(const P& p) {
  if constexpr (requires { p.offset; }) return p.offset;
  else return 0;
}

template <class P>
std::optional<uint64_t> limit_of(const P& p) {
  if constexpr (requires { p.limit; }) return p.limit;
  else return std::nullopt;
}

}  // namespace

// ---- the rows of the route table's first stage ----

bool text_counts_rows(const RouteInput& in) { return text_shape<Sig::CountStar>(in); }
bool text_reads_one_id(const RouteInput& in) { return text_shape<Sig::IdPointLookup, Sig::IdPointLookupProjected>(in); }
bool text_reads_ids(const RouteInput& in) { return text_shape<Sig::IdSetLookup, Sig::IdSetLookupProjected>(in); }
bool text_reads_table(const RouteInput& in) {
  return text_shape<Sig::Scan, Sig::ScanProjected, Sig::ScanLimit, Sig::ScanLimitProjected>(in);
}
bool text_reads_string_equal(const RouteInput& in) {
  return text_shape<Sig::StringFilterScan, Sig::StringFilterScanLimit, Sig::StringFilterScanProjected,
                    Sig::StringFilterScanLimitProjected>(in);
}
bool text_reads_numeric_range(const RouteInput& in) {
  return text_shape<Sig::NumericRangeScan, Sig::NumericRangeScanProjected>(in);
}
bool text_reads_like(const RouteInput& in) { return text_shape<Sig::LikeScan>(in); }
bool text_reads_integer_key(const RouteInput& in) {
  return in.bound.signature && in.bound.key && columns_exist(in.table, in.bound.read_columns);
}

FastPath<RouteAnswer> text_count_star(RouteInput& in) { return answer_of(count_rows(in.table)); }

FastPath<RouteAnswer> text_row_by_id(RouteInput& in) {
  return read_shape<Sig::IdPointLookup, Sig::IdPointLookupProjected>(
      in, [&](const auto& p) { return row_by_id(in.table, p.id, in.bound.read_columns); });
}

FastPath<RouteAnswer> text_rows_by_ids(RouteInput& in) {
  return read_shape<Sig::IdSetLookup, Sig::IdSetLookupProjected>(
      in, [&](const auto& p) { return rows_by_ids(in.table, p.ids, in.bound.read_columns); });
}

FastPath<RouteAnswer> text_whole_table(RouteInput& in) {
  return read_shape<Sig::Scan, Sig::ScanProjected, Sig::ScanLimit, Sig::ScanLimitProjected>(
      in, [&](const auto& p) { return whole_table(in.table, in.bound.read_columns, offset_of(p), limit_of(p)); });
}

// When an index of the column holds at most one row under the value, the
// shape declines and the planner answers from the index instead of a scan.
// (Several rows are left to the scan, which keeps them in table order; the
// index read gives them in id order.)
FastPath<RouteAnswer> text_string_equal(RouteInput& in) {
  return read_shape<Sig::StringFilterScan, Sig::StringFilterScanLimit, Sig::StringFilterScanProjected,
                    Sig::StringFilterScanLimitProjected>(in, [&](const auto& p) -> FastPath<Batch> {
    const std::optional<size_t> under_key = storage::rows_under_string_key(in.table_path, p.column, p.value);
    if (under_key && *under_key <= 1) return not_applicable;
    return string_equal(in.table, in.bound.read_columns, p.column, p.value, offset_of(p), limit_of(p));
  });
}

FastPath<RouteAnswer> text_numeric_range(RouteInput& in) {
  return read_shape<Sig::NumericRangeScan, Sig::NumericRangeScanProjected>(in, [&](const auto& p) {
    return numeric_range(in.table, in.bound.read_columns, p.column, p.low, p.high, p.limit, p.offset);
  });
}

// No storage read answers LIKE: the shape skips the parser only and runs
// the statement.
FastPath<RouteAnswer> text_like(RouteInput& in) {
  const auto* like = in.bound.signature->as<Sig::LikeScan>();
  if (column_type(in.table, like->column) != storage::DataType::String) return not_applicable;
  record_route("preparse_like_scan");
  const fs::path& path = in.table_path;
  Result<ExecutionResult> done = execute_select(like_select(in.names.front(), like->column, like->pattern), path,
                                                in.bound.table.base_dir, in.bound.table.default_table_path);
  if (!done.ok()) return std::move(done).error();
  return RouteAnswer::finished(std::move(done).value());
}

FastPath<RouteAnswer> text_row_by_key(RouteInput& in) {
  const IntegerEquality& eq = *in.bound.key;
  return answer_of(row_by_key(in.bound.table.storage, in.table_path, eq.column, eq.value, in.bound.read_columns));
}

sql::SelectStatement like_select(const std::string& table, const std::string& column, const std::string& pattern) {
  sql::SelectStatement stmt;
  stmt.columns.emplace_back(sql::SelectColumn::All{});
  stmt.from = sql::FromItem(sql::FromItem::Table{table, std::nullopt});
  stmt.where_clause = sql::SqlExpr{sql::SqlExpr::Like{column, pattern, false}};
  return stmt;
}

FastPath<ExecutionResult> answer_from_storage(std::string_view sql, const QuerySignature& signature,
                                              const fs::path& base_dir, const fs::path& default_table_path) {
  std::optional<IntegerEquality> key;
  if (signature.is<Sig::Generic>()) {
    key = integer_equality_of(sql);
    if (!key) return not_applicable;
  } else if (!bound_before_parse(signature)) {
    return not_applicable;
  }
  std::optional<std::string> name = from_table_as_written(sql);
  if (!name) return not_applicable;
  BoundTable table{nullptr, named_table_path(*name, base_dir, default_table_path), {*name}, base_dir,
                   default_table_path};
  table.storage = open_named_table_at(table.path, *name, base_dir);
  if (!table.storage) return not_applicable;
  const BoundSelect bound = bind_text(signature, std::move(key), table);
  sql::SelectStatement unparsed;
  RouteInput input(bound, unparsed);
  FastPath<RouteAnswer> routed = walk_routes(table_routes(), input);
  if (!routed.ok()) return std::move(routed).without_value<ExecutionResult>();
  return std::move(routed.value().result());
}

}  // namespace zarn::query
