/*
 * Reads Parquet files into Arrow record batches, optionally narrowed to some columns, a row count
 * or the rows that pass a numeric comparison. Row reads go through read_pieces, which maps the
 * file, chooses the fields, decodes them, filters each batch, converts it to the engine's kinds
 * and finally checks that the mapped file did not change. Without a limit, a file of several row
 * groups is decoded by parallel tasks into slots that keep file order; otherwise the batches are
 * streamed one after another. Filter masks are bitmaps that are either applied at once or handed
 * back beside their batch.
 */
#include "query/executor/files/parquet/parquet_import.h"

#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/bitmap_ops.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <type_traits>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/file_bytes.h"
#include "query/executor/files/file_paths.h"
#include "query/executor/files/import_columns.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query::files {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using Op = NumericRowFilter::Op;

// A batch as read, with the rows of it that pass the filter option when
// they are marked rather than cut out (null: every row).
struct Piece {
  Batch batch;
  std::shared_ptr<arrow::BooleanArray> passing;
};

// Turns a three-way comparison of value against literal (negative, zero or positive) into the
// operator's answer: 3 against 5 gives -1, which passes Lt, Le and Ne.
bool passes(int c, Op op) {
  switch (op) {
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::Ge: return c >= 0;
  }
  return true;
}

bool passes_double(double x, const NumericRowFilter& f) {
  // NaN is settled first because both comparisons below are false for it, which would yield 0 and
  // make it look equal to the literal.
  if (std::isnan(x) || std::isnan(f.literal)) return f.op == Op::Ne;
  return passes(x < f.literal ? -1 : (x > f.literal ? 1 : 0), f.op);
}

// Bit i of the bitmap for value i, the comparison chosen once outside the
// loop; validity is ANDed in afterwards. A NaN fails every comparison but
// '!=', which it passes, as passes_double says.
template <class T, class L>
void compare_bits(const T* values, int64_t n, Op op, L literal, uint8_t* bits) {
  // Results a byte each first (a loop the compiler vectorises), then eight
  // of them folded into one bitmap byte by a multiplication.
  auto fill = [&](auto&& test) {
    uint8_t flags[64];
    for (int64_t i = 0; i < n; i += 64) {
      const int64_t count = std::min<int64_t>(64, n - i);
      for (int64_t k = 0; k < count; ++k) flags[k] = test(values[i + k]) ? 1 : 0;
      // The last block may be short. Clearing its tail keeps flags of the previous block out of
      // the final bitmap byte, since eight flags are loaded at a time.
      for (int64_t k = count; k < 64; ++k) flags[k] = 0;
      for (int64_t k = 0; k < count; k += 8) {
        uint64_t eight;
        std::memcpy(&eight, flags + k, 8);
        // With the first flag in the lowest byte (little-endian), flag j sits at bit 8j and one
        // term of the multiplier moves it to bit 56 + j; no two partial products share a bit, so
        // nothing carries. Flags 1,0,1,0,0,0,0,0 load as 0x10001, and the top byte becomes 0x05:
        // rows 0 and 2 pass.
        bits[(i + k) / 8] = static_cast<uint8_t>((eight * 0x0102040810204080ULL) >> 56);
      }
    }
  };
  switch (op) {
    case Op::Eq: return fill([&](T x) { return x == literal; });
    case Op::Ne: return fill([&](T x) { return !(x == literal); });
    case Op::Lt: return fill([&](T x) { return x < literal; });
    case Op::Le: return fill([&](T x) { return x <= literal; });
    case Op::Gt: return fill([&](T x) { return x > literal; });
    case Op::Ge: return fill([&](T x) { return x >= literal; });
  }
}

Result<std::shared_ptr<arrow::BooleanArray>> mask_from_bits(const arrow::Array& column,
                                                            const std::function<void(uint8_t*)>& write) {
  // Allocates one bit per row, lets `write` fill in the raw comparison and then clears the rows
  // that are NULL. The result carries no validity bitmap of its own, so a NULL reads as plain
  // false.
  const int64_t n = column.length();
  ZARN_ASSIGN_OR_RETURN_ARROW(std::shared_ptr<arrow::Buffer> buffer,
                              arrow::AllocateBitmap(n, memory::arrow_pool()));
  uint8_t* bits = buffer->mutable_data();
  if (n > 0) write(bits);
  if (column.null_count() > 0) {
    // The validity bitmap starts at the parent buffer's first row, so a sliced column needs its
    // offset here; the values `write` reads through raw_values() are already shifted.
    arrow::internal::BitmapAnd(bits, 0, column.null_bitmap_data(), column.offset(), n, 0, bits);
  }
  return std::make_shared<arrow::BooleanArray>(n, std::move(buffer));
}

template <class ArrayT, class L>
Result<std::shared_ptr<arrow::BooleanArray>> mask_of(const arrow::Array& column, Op op, L literal) {
  const auto& a = static_cast<const ArrayT&>(column);
  // The literal's type sets the width of the comparison, since narrower values are converted to
  // it. A float column is thus compared as doubles: a stored 0.1f widens to about 0.1000000015 and
  // is not equal to the literal 0.1.
  return mask_from_bits(column, [&](uint8_t* bits) { compare_bits(a.raw_values(), a.length(), op, literal, bits); });
}

void collect_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
  // Only leaves carry a column index; a nested field has a negative one and contributes its
  // children's instead, depth first, in schema order.
  if (f.column_index >= 0) out.push_back(f.column_index);
  for (const auto& c : f.children) collect_leaves(c, out);
}

Error parquet_error(const std::string& path, const arrow::Status& st) {
  return invalid_data("{} (file '{}')", st.message(), path);
}

// The reader's next batch, null at the end; what the Parquet library throws
// on a damaged file is invalid data like its failures.
Result<Batch> next_batch(arrow::RecordBatchReader& reader, const std::string& path) {
  Batch batch;
  arrow::Status st;
  try {
    st = reader.ReadNext(&batch);
  } catch (const std::exception& e) {
    return invalid_data("{} (file '{}')", e.what(), path);
  }
  if (!st.ok()) return parquet_error(path, st);
  return batch;
}

}  // namespace

bool filter_passes_int(const NumericRowFilter& f, int64_t x) {
  // Without an integer literal the filter cannot decide an integer column, so every value is kept
  // for the statement to judge.
  if (!f.int_literal) return true;
  return passes(x < *f.int_literal ? -1 : (x > *f.int_literal ? 1 : 0), f.op);
}

namespace {

// Integer columns are filtered only by integer literals: the statement's own
// comparison of an integer column with a fraction is its to judge (and to
// refuse), also over rows a filter would have dropped.
bool integer_filter_applies(const NumericRowFilter& f) { return f.int_literal.has_value(); }

}  // namespace

bool filter_passes_double(const NumericRowFilter& f, double x) { return passes_double(x, f); }

bool filter_passes_widened(const NumericRowFilter& f, double x) {
  switch (f.op) {
    // The tolerance covers only '=' and '!='; the ordering operators compare exactly. A NaN
    // difference fails both tests, so here NaN does not pass '!=' either, unlike in passes_double.
    case Op::Eq: return std::abs(x - f.literal) < 1e-12;
    case Op::Ne: return std::abs(x - f.literal) >= 1e-12;
    case Op::Lt: return x < f.literal;
    case Op::Le: return x <= f.literal;
    case Op::Gt: return x > f.literal;
    case Op::Ge: return x >= f.literal;
  }
  return true;
}

namespace {

// Integer values widened to doubles against a fractional literal.
template <class ArrayT>
Result<std::shared_ptr<arrow::BooleanArray>> widened_mask(const arrow::Array& column, const NumericRowFilter& f) {
  const auto* values = static_cast<const ArrayT&>(column).raw_values();
  return mask_from_bits(column, [&](uint8_t* bits) {
    // The loop only sets bits, so the buffer must start out cleared. The size rounds up to whole
    // bytes: 10 rows take 2.
    std::memset(bits, 0, size_t((column.length() + 7) / 8));
    for (int64_t i = 0; i < column.length(); ++i)
      if (filter_passes_widened(f, double(values[i]))) bits[i / 8] |= uint8_t(1u << (i % 8));
  });
}

}  // namespace

Result<std::shared_ptr<arrow::BooleanArray>> evaluate_numeric_row_filter(const arrow::Array& column,
                                                                         const NumericRowFilter& f) {
  // Floating columns come first because they use the double literal whether or not an integer one
  // is present. Integer columns then need either an exact integer literal or leave to widen;
  // whatever matches neither falls through to the mask that keeps everything.
  switch (column.type_id()) {
    case arrow::Type::FLOAT: return mask_of<arrow::FloatArray>(column, f.op, f.literal);
    case arrow::Type::DOUBLE: return mask_of<arrow::DoubleArray>(column, f.op, f.literal);
    default: break;
  }
  if (integer_filter_applies(f)) {
    const int64_t l = *f.int_literal;
    // Unsigned values against a negative literal: all above it.
    auto unsigned_mask = [&]<class ArrayT>(std::type_identity<ArrayT>) -> Result<std::shared_ptr<arrow::BooleanArray>> {
      // The cast is exact only from zero up: -1 would become the largest 64-bit value and reverse
      // the comparison. A negative literal is therefore answered for the whole column at once, so
      // '> -1' passes every non-NULL row and '= -1' passes none.
      if (l >= 0) return mask_of<ArrayT>(column, f.op, static_cast<uint64_t>(l));
      const bool all = passes(1, f.op);
      return mask_from_bits(column, [&](uint8_t* bits) { std::memset(bits, all ? 0xFF : 0, (column.length() + 7) / 8); });
    };
    switch (column.type_id()) {
      case arrow::Type::INT8: return mask_of<arrow::Int8Array>(column, f.op, l);
      case arrow::Type::INT16: return mask_of<arrow::Int16Array>(column, f.op, l);
      case arrow::Type::INT32: return mask_of<arrow::Int32Array>(column, f.op, l);
      case arrow::Type::INT64: return mask_of<arrow::Int64Array>(column, f.op, l);
      case arrow::Type::UINT8: return unsigned_mask(std::type_identity<arrow::UInt8Array>{});
      case arrow::Type::UINT16: return unsigned_mask(std::type_identity<arrow::UInt16Array>{});
      case arrow::Type::UINT32: return unsigned_mask(std::type_identity<arrow::UInt32Array>{});
      case arrow::Type::UINT64: return unsigned_mask(std::type_identity<arrow::UInt64Array>{});
      default: break;
    }
  } else if (f.widen_integers) {
    // Widening to double rounds 64-bit values beyond 2^53, which is why this path is taken only
    // when there is no integer literal to compare exactly.
    switch (column.type_id()) {
      case arrow::Type::INT8: return widened_mask<arrow::Int8Array>(column, f);
      case arrow::Type::INT16: return widened_mask<arrow::Int16Array>(column, f);
      case arrow::Type::INT32: return widened_mask<arrow::Int32Array>(column, f);
      case arrow::Type::INT64: return widened_mask<arrow::Int64Array>(column, f);
      case arrow::Type::UINT8: return widened_mask<arrow::UInt8Array>(column, f);
      case arrow::Type::UINT16: return widened_mask<arrow::UInt16Array>(column, f);
      case arrow::Type::UINT32: return widened_mask<arrow::UInt32Array>(column, f);
      case arrow::Type::UINT64: return widened_mask<arrow::UInt64Array>(column, f);
      default: break;
    }
  }
  // No comparison was made, so every row is kept. The validity bitmap is not consulted here, so
  // NULL rows stay too, unlike in the masks above.
  arrow::BooleanBuilder b(memory::arrow_pool());
  ZARN_TRY_ARROW(b.AppendValues(column.length(), true));
  std::shared_ptr<arrow::BooleanArray> out;
  ZARN_TRY_ARROW(b.Finish(&out));
  return out;
}

Result<std::unique_ptr<parquet::arrow::FileReader>> open_parquet_reader(
    const std::string& path, std::optional<uint64_t> limit, bool column_threads,
    const std::vector<int>& dictionary_leaves, std::shared_ptr<const FileBytes>* opened) {
  // Mapped whatever its size, as an input map: a file cut short under the
  // reader reads as zeros past its end rather than ending the process.
  ZARN_ASSIGN_OR_RETURN(FileBytes read, read_file_bytes(path, "Parquet", /*map_any_size=*/true));
  auto bytes = std::make_shared<const FileBytes>(std::move(read));
  // The reader outlives this function while the bytes are only a local, so their shared pointer is
  // passed into the buffer together with the view.
  auto file = std::make_shared<arrow::io::BufferReader>(buffer_keeping(bytes->view(), bytes));
  // Handed out before the footer is parsed, so that the caller can still test the mapping for
  // changes when opening fails below.
  if (opened) *opened = bytes;
  parquet::arrow::FileReaderBuilder builder;
  try {
    arrow::Status st = builder.Open(file);
    if (!st.ok()) return parquet_error(path, st);
  } catch (const std::exception& e) {
    return invalid_data("{} (file '{}')", e.what(), path);
  }
  parquet::ArrowReaderProperties props;
  props.set_use_threads(column_threads);
  // A small limit shrinks the batch so that few surplus rows are decoded: limit 10 gives batches
  // of 10, limit 100000 gives 8192, and limit 0 gives 1 because a batch size must be positive.
  props.set_batch_size(limit ? int64_t(std::clamp<uint64_t>(*limit, 1, 8192)) : 65536);
  for (int leaf : dictionary_leaves) props.set_read_dictionary(leaf, true);
  builder.properties(props);
  builder.memory_pool(memory::arrow_pool());
  std::unique_ptr<parquet::arrow::FileReader> reader;
  {
    arrow::Status st = builder.Build(&reader);
    if (!st.ok()) return parquet_error(path, st);
  }
  return reader;
}

namespace {

Result<std::unique_ptr<parquet::arrow::FileReader>> open_parquet(const std::string& path,
                                                                 std::optional<uint64_t> limit,
                                                                 bool column_threads = true,
                                                                 const std::vector<int>& dictionary_leaves = {},
                                                                 std::shared_ptr<const FileBytes>* opened = nullptr) {
  return open_parquet_reader(path, limit, column_threads, dictionary_leaves, opened);
}

// Every row group read and passed through `keep`. Each column chunk (a row
// group's field) is a unit of its own, taken in file order by tasks on the
// data-parallel pool that each hold a reader, so that a file of few row
// groups, or the last round of many, still keeps every worker busy; each
// group's fields are then joined into its batches, which come back in file
// order. The leaves named in `dictionary_leaves` come as dictionary arrays
// (the first reader, opened without them, then only gives the layout).
Result<std::vector<Piece>> read_groups_side_by_side(const std::string& path,
                                                   std::unique_ptr<parquet::arrow::FileReader> first,
                                                   const std::vector<std::vector<int>>& field_leaves,
                                                   const std::vector<int>& dictionary_leaves,
                                                   const std::function<Result<Piece>(Batch)>& keep) {
  const size_t groups = size_t(first->num_row_groups());
  const size_t fields = field_leaves.size();
  const size_t units = groups * fields;
  using Columns = std::vector<std::shared_ptr<arrow::ChunkedArray>>;
  // Every unit has a slot of its own, sized before the tasks start, so tasks can store their
  // columns without a lock and in any order while the file order is kept.
  std::vector<Columns> chunks(groups, Columns(fields));
  std::vector<std::shared_ptr<arrow::Field>> out_fields(fields);
  std::vector<int64_t> group_rows(groups);
  const auto meta = first->parquet_reader()->metadata();
  // The row counts are taken from the footer up front, as `first` may be moved into a task
  // afterwards.
  for (size_t g = 0; g < groups; ++g) group_rows[g] = meta->RowGroup(int(g))->num_rows();
  // There are never more tasks than units, and at least one even for a file with nothing to read.
  const size_t tasks = std::clamp<size_t>(csv_chunk_count(), 1, std::max<size_t>(units, 1));
  std::atomic<size_t> next{0};
  std::vector<std::optional<Error>> errors(tasks);
  std::mutex field_mutex;
  parallel::for_each(tasks, [&](size_t t) {
    auto run = [&]() -> Status {
      std::unique_ptr<parquet::arrow::FileReader> reader;
      // The shared counter hands each unit to exactly one task; a fast task simply takes more of
      // them.
      for (size_t u = next.fetch_add(1); u < units; u = next.fetch_add(1)) {
        // The reader is opened on the first unit a task gets, so a task that finds no work left
        // does not open the file again.
        if (!reader) {
          // Only task 0 may take `first`, as a second task moving it would be a race. It was
          // opened without dictionary leaves, so it cannot serve when some are wanted.
          if (t == 0 && dictionary_leaves.empty()) {
            reader = std::move(first);
          } else {
            ZARN_ASSIGN_OR_RETURN(reader, open_parquet(path, std::nullopt, false, dictionary_leaves));
          }
        }
        // Units run through all fields of one group before the next group: with 3 fields, unit 7
        // is group 2, field 1.
        const size_t g = u / fields, f = u % fields;
        arrow::Result<std::shared_ptr<arrow::Table>> table;
        try {
          table = reader->ReadRowGroup(int(g), field_leaves[f]);
        } catch (const std::exception& e) {
          return invalid_data("{} (file '{}')", e.what(), path);
        }
        if (!table.ok()) return parquet_error(path, table.status());
        // The slot holds a single column, so a unit whose leaves do not come back as one top-level
        // field is refused rather than partly dropped.
        if ((*table)->num_columns() != 1) return invalid_data("unexpected Parquet column layout (file '{}')", path);
        chunks[g][f] = (*table)->column(0);
        std::lock_guard lock(field_mutex);
        // The field is taken from a decoded table and not from the file's schema, because a leaf
        // read as a dictionary has a different type. Several tasks can finish the same field for
        // different groups, hence the lock.
        if (!out_fields[f]) out_fields[f] = (*table)->schema()->field(0);
      }
      return ok_status();
    };
    if (Status st = run(); !st.ok()) {
      errors[t] = std::move(st).error();
      next.store(units);  // the others stop at their next unit
    }
  });
  // All tasks have ended by now, so the errors can be read without a lock; the lowest-numbered
  // task's error is reported.
  for (auto& e : errors)
    if (e) return std::move(*e);
  // With no units no field was ever recorded, and the schema below would be built from null
  // fields. The caller replaces the empty result with an empty batch.
  if (units == 0) return std::vector<Piece>{};
  // Each group's fields joined into batches (cut where any column's chunk
  // ends) and kept, the groups side by side.
  const auto schema = arrow::schema(out_fields);
  // Each group collects its own pieces, so groups that finish out of order are still joined in
  // file order at the end.
  std::vector<std::vector<Piece>> per_group(groups);
  std::vector<std::optional<Error>> group_errors(groups);
  parallel::for_each(groups, [&](size_t g) {
    auto run = [&]() -> Status {
      const auto table = arrow::Table::Make(schema, chunks[g], group_rows[g]);
      arrow::TableBatchReader batches(*table);
      for (;;) {
        Batch batch;
        if (auto st = batches.ReadNext(&batch); !st.ok()) return parquet_error(path, st);
        if (!batch) break;
        ZARN_ASSIGN_OR_RETURN(Piece piece, keep(std::move(batch)));
        per_group[g].push_back(std::move(piece));
      }
      // Drops this group's hold on its decoded columns as soon as its pieces exist, instead of
      // keeping every group's until the end.
      chunks[g].clear();
      return ok_status();
    };
    if (Status st = run(); !st.ok()) group_errors[g] = std::move(st).error();
  });
  for (auto& e : group_errors)
    if (e) return std::move(*e);
  std::vector<Piece> out;
  for (auto& group : per_group)
    for (auto& b : group) out.push_back(std::move(b));
  return out;
}

}  // namespace

Result<int64_t> parquet_row_count(const std::string& path) {
  // Opening parses the footer, and the count comes from there; no row group is decoded.
  ZARN_ASSIGN_OR_RETURN(auto reader, open_parquet(path, std::nullopt));
  return reader->parquet_reader()->metadata()->num_rows();
}

Result<NumericRowFilter> parse_filter_text(std::string_view text) {
  auto refused = [&] { return invalid_input("filter must be a column, a comparison and a number: '{}'", text); };
  // The first operator character ends the column name, so a name containing one of these
  // characters cannot be used. 'price >= 10' splits into 'price', Ge and '10'.
  const size_t at = text.find_first_of("!<=>");
  if (at == std::string_view::npos) return refused();
  auto trim = sql::trim_unicode_whitespace;
  const std::string_view name = trim(text.substr(0, at));
  std::string_view rest = text.substr(at);
  using Op = NumericRowFilter::Op;
  Op op;
  // Two-character operators are tried before their one-character prefixes; otherwise '<=5' would
  // be taken as '<' followed by '=5'. A '!' without '=' matches nothing and is refused.
  if (rest.starts_with("!=")) op = Op::Ne, rest.remove_prefix(2);
  else if (rest.starts_with("<=")) op = Op::Le, rest.remove_prefix(2);
  else if (rest.starts_with(">=")) op = Op::Ge, rest.remove_prefix(2);
  else if (rest.starts_with("==")) op = Op::Eq, rest.remove_prefix(2);
  else if (rest.starts_with("<")) op = Op::Lt, rest.remove_prefix(1);
  else if (rest.starts_with(">")) op = Op::Gt, rest.remove_prefix(1);
  else if (rest.starts_with("=")) op = Op::Eq, rest.remove_prefix(1);
  else return refused();
  const std::string_view number = trim(rest);
  if (name.empty() || number.empty()) return refused();
  NumericRowFilter f{std::string(name), op, 0, std::nullopt};
  // An integer is tried first so that its exact value is kept beside the double: '10' sets both
  // literals, while '10.5' sets only the double. NaN is refused.
  if (auto i = parse_csv_int(number)) {
    f.int_literal = *i;
    f.literal = double(*i);
  } else if (auto d = parse_csv_float(number); d && !std::isnan(*d)) {
    f.literal = *d;
  } else {
    return refused();
  }
  f.widen_integers = true;
  return f;
}

Result<NumericRowFilter> parse_filter_option(std::string_view text, const arrow::Schema& schema) {
  ZARN_ASSIGN_OR_RETURN(NumericRowFilter f, parse_filter_text(text));
  const auto field = schema.GetFieldByName(f.column);
  if (!field) return invalid_input("filter column '{}' not found", f.column);
  const auto id = field->type()->id();
  if (!arrow::is_floating(id) && !arrow::is_integer(id))
    return invalid_input("filter column '{}' is not a number column", f.column);
  return f;
}

namespace {

// The read's pieces; with `mark_option` (and no limit) the filter option's
// rows are marked in each piece instead of cut out.
Result<std::vector<Piece>> read_opened_pieces(const std::string& path, const ParquetRead& read, bool mark_option,
                                              std::shared_ptr<const FileBytes>* opened) {
  // A limit counts rows that pass the filter option, so the failing ones have to be cut out before
  // they are counted.
  if (read.limit) mark_option = false;
  ZARN_ASSIGN_OR_RETURN(auto reader, open_parquet(path, read.limit, true, {}, opened));
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = reader->GetSchema(&schema); !st.ok()) return parquet_error(path, st);
  std::optional<NumericRowFilter> option_filter;
  if (read.filter_option) {
    // The option is resolved before the columns are chosen, because its column has to be read even
    // when the caller did not ask for it.
    ZARN_ASSIGN_OR_RETURN(auto f, parse_filter_option(*read.filter_option, *schema));
    option_filter = std::move(f);
  }

  std::vector<int> indices;
  if (read.columns) {
    std::vector<std::string> wanted = *read.columns;
    if (read.filter) wanted.push_back(read.filter->column);
    if (option_filter) wanted.push_back(option_filter->column);
    for (const auto& name : wanted) {
      // A requested '_id' that the file lacks is skipped, so it does not trigger the fallback to
      // every column.
      if (name == "_id" && schema->GetFieldIndex(name) < 0) continue;
      int i = schema->GetFieldIndex(name);
      if (i < 0) {  // not a plain column name: read every column
        indices.clear();
        break;
      }
      // A column can be both requested and filtered on; it is read once, at its first position.
      if (std::find(indices.begin(), indices.end(), i) == indices.end()) indices.push_back(i);
    }
  }
  // Reached after an unknown name, without a column list, and also when the list named nothing but
  // an absent '_id'.
  if (indices.empty())
    for (int i = 0; i < schema->num_fields(); ++i) indices.push_back(i);
  // The reader takes leaf columns: a nested field spans several.
  std::vector<int> leaves;
  std::vector<std::vector<int>> field_leaves;
  // The leaves are kept both per field, for the tasks that read one field at a time, and as one
  // flat list, for the streaming reader.
  for (int i : indices) {
    collect_leaves(reader->manifest().schema_fields[size_t(i)], field_leaves.emplace_back());
    leaves.insert(leaves.end(), field_leaves.back().begin(), field_leaves.back().end());
  }
  std::vector<int> all_groups(size_t(reader->num_row_groups()));
  for (size_t g = 0; g < all_groups.size(); ++g) all_groups[g] = int(g);

  // The order matters. The option's filter comes last, so a mask it leaves behind matches the rows
  // that remain after `filter` has cut the batch; the other way round, mask and batch would differ
  // in length.
  const NumericRowFilter* filters[] = {read.filter ? &*read.filter : nullptr,
                                       option_filter ? &*option_filter : nullptr};
  // Row groups may run this at the same time, so it only reads what it captures and keeps its
  // results in the local piece.
  auto keep_passing = [&](Batch batch) -> Result<Piece> {
    Piece piece;
    for (const NumericRowFilter* f : filters) {
      if (!f) continue;
      auto col = batch->GetColumnByName(f->column);
      // A filter whose column is not found in the batch is passed over, and its rows are kept.
      if (col) {
        ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_numeric_row_filter(*col, *f));
        if (mark_option && f == filters[1]) {
          piece.passing = std::move(mask);
          continue;
        }
        ZARN_ASSIGN_OR_RETURN_ARROW(auto filtered, arrow::compute::Filter(batch, mask));
        batch = filtered.record_batch();
      }
    }
    // The conversion comes after the filters, so rows that were cut out are not converted; rows
    // merely marked as failing still are.
    ZARN_ASSIGN_OR_RETURN(piece.batch, batch_in_engine_kinds(batch, "Parquet", path));
    return piece;
  };

  std::vector<Piece> batches;
  // A limited read stays on the streaming path, where it can stop after enough rows instead of
  // decoding every group.
  if (!read.limit && all_groups.size() > 1) {
    // An import copies text straight out of dictionary arrays: its text
    // columns are read as dictionaries rather than decoded row by row.
    std::vector<int> dictionary_leaves;
    if (mark_option) {
      for (int i : indices) {
        const int leaf = reader->manifest().schema_fields[size_t(i)].column_index;
        // Only a top-level string column has a leaf index of its own here; strings inside nested
        // fields are decoded as usual.
        if (leaf >= 0 && schema->field(i)->type()->id() == arrow::Type::STRING) dictionary_leaves.push_back(leaf);
      }
    }
    ZARN_ASSIGN_OR_RETURN(batches, read_groups_side_by_side(path, std::move(reader), field_leaves, dictionary_leaves,
                                                            keep_passing));
  } else {
    uint64_t rows = 0;
    auto batch_reader = reader->GetRecordBatchReader(all_groups, leaves);
    if (!batch_reader.ok()) return parquet_error(path, batch_reader.status());
    // The limit ends the loop only when `filter` is absent: rows kept under `filter` are judged
    // again by the WHERE, so stopping here could leave too few. A limit of 0 reads no batch at
    // all.
    while (!(read.limit && !read.filter && rows >= *read.limit)) {
      ZARN_ASSIGN_OR_RETURN(Batch batch, next_batch(**batch_reader, path));
      if (!batch) break;
      ZARN_ASSIGN_OR_RETURN(Piece piece, keep_passing(std::move(batch)));
      // The last batch is trimmed to what is still missing: with limit 10, 6 rows so far and a
      // piece of 7, only its first 4 are kept.
      if (read.limit && !read.filter && rows + uint64_t(piece.batch->num_rows()) > *read.limit)
        piece.batch = piece.batch->Slice(0, int64_t(*read.limit - rows));
      rows += uint64_t(piece.batch->num_rows());
      batches.push_back(std::move(piece));
    }
  }
  if (batches.empty()) {
    auto out_schema = arrow::schema({});
    arrow::FieldVector fields;
    for (int i : indices) fields.push_back(schema->field(i));
    arrow::ArrayVector empty;
    for (const auto& f : fields) {
      ZARN_ASSIGN_OR_RETURN_ARROW(auto a, arrow::MakeEmptyArray(f->type(), memory::arrow_pool()));
      empty.push_back(std::move(a));
    }
    // The empty batch goes through the same conversion as full ones, so callers see the same
    // column kinds whether or not the file had rows.
    ZARN_ASSIGN_OR_RETURN(Batch none, batch_in_engine_kinds(arrow::RecordBatch::Make(arrow::schema(fields), 0,
                                                                                       std::move(empty)),
                                                            "Parquet", path));
    batches.push_back(Piece{std::move(none), nullptr});
  }
  return batches;
}

Result<std::vector<Piece>> read_pieces(const std::string& path, const ParquetRead& read, bool mark_option) {
  std::shared_ptr<const FileBytes> opened;
  // The result is held instead of returned on failure, because a file changed during the read may
  // be what caused the failure, and that check must still run.
  Result<std::vector<Piece>> pieces = read_opened_pieces(path, read, mark_option, &opened);
  // A change under the readers is the error, whatever they made of it.
  if (opened) ZARN_TRY(opened->check_mapped_unchanged(path, "Parquet"));
  return pieces;
}

}  // namespace

Result<std::vector<Batch>> read_parquet_batches(const std::string& path, const ParquetRead& read) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Piece> pieces, read_pieces(path, read, false));
  std::vector<Batch> out;
  for (Piece& p : pieces) out.push_back(std::move(p.batch));
  return out;
}

Result<ParquetSelection> read_parquet_selection(const std::string& path, const ParquetRead& read) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Piece> pieces, read_pieces(path, read, true));
  ParquetSelection out;
  const bool marked = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.passing != nullptr; });
  for (Piece& p : pieces) {
    out.batches.push_back(std::move(p.batch));
    if (marked) out.passing.push_back(std::move(p.passing));
  }
  return out;
}

Result<Batch> read_parquet_file(const std::string& path, const ParquetRead& read) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Batch> batches, read_parquet_batches(path, read));
  return concat_batches_or_single(batches);
}

}  // namespace zarn::query::files
