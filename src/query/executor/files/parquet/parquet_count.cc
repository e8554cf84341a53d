/*
 * Counts the rows of a Parquet file whose column passes one numeric comparison, decoding as little
 * of that column as it can. The footer comes first: row groups whose statistics settle the
 * comparison are counted or dropped without touching their pages. The remaining groups are cut
 * into parts that tasks draw from one shared counter, each decoding its pages in batches and
 * adding to a tally of its own. The check that the file stayed unchanged runs after the tasks are
 * done and overrides their result.
 */
#include "query/executor/files/parquet/parquet_count.h"

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "query/executor/files/csv/csv_records.h"

namespace zarn::query::files {

namespace {

using Op = NumericRowFilter::Op;

// What a row group's footer statistics say of its rows under the filter.
enum class Verdict { NonePass, AllPass, Read };

// NaN equals nothing, so it passes Ne and fails the other five operators.
template <class T, class L>
bool compare(T x, Op op, L literal) {
  switch (op) {
    case Op::Eq: return x == literal;
    case Op::Ne: return !(x == literal);
    case Op::Lt: return x < literal;
    case Op::Le: return x <= literal;
    case Op::Gt: return x > literal;
    case Op::Ge: return x >= literal;
  }
  return true;
}

// Whether no value in [lo, hi] passes, and whether every one does.
template <class L>
std::pair<bool, bool> range_verdict(L lo, L hi, Op op, L literal) {
  // Needs lo <= hi. For [3, 9], Lt 10 gives {false, true}, Lt 3 gives {true, false} and Lt 5 gives
  // {false, false}, which leaves the group to be decoded. Ne is Eq with its two answers swapped.
  switch (op) {
    case Op::Eq: return {literal < lo || literal > hi, lo == literal && hi == literal};
    case Op::Ne: return {lo == literal && hi == literal, literal < lo || literal > hi};
    case Op::Lt: return {lo >= literal, hi < literal};
    case Op::Le: return {lo > literal, hi <= literal};
    case Op::Gt: return {hi <= literal, lo > literal};
    case Op::Ge: return {hi < literal, lo >= literal};
  }
  return {false, false};
}

// Statistics leave NaN out of a float column's minimum and maximum, and
// NaN passes '!=' alone: float groups are only ever ruled out, and never
// under '!='. Integer groups are decided either way; a group of NULLs
// alone passes nothing.
Verdict judge_group(const parquet::ColumnChunkMetaData& chunk, int64_t rows, const NumericRowFilter& f,
                    int64_t* passing) {
  if (!chunk.is_stats_set()) return Verdict::Read;
  const std::shared_ptr<parquet::Statistics> stats = chunk.statistics();
  if (!stats) return Verdict::Read;
  // Tested before the minimum and maximum, because a chunk of NULLs alone may carry neither and
  // would otherwise be decoded for nothing.
  if (stats->HasNullCount() && stats->null_count() >= rows) return Verdict::NonePass;
  if (!stats->HasMinMax()) return Verdict::Read;
  switch (chunk.type()) {
    case parquet::Type::DOUBLE: {
      if (std::isnan(f.literal) || f.op == Op::Ne) return Verdict::Read;
      const auto& typed = static_cast<const parquet::DoubleStatistics&>(*stats);
      if (std::isnan(typed.min()) || std::isnan(typed.max())) return Verdict::Read;
      return range_verdict(typed.min(), typed.max(), f.op, f.literal).first ? Verdict::NonePass : Verdict::Read;
    }
    case parquet::Type::INT32:
    case parquet::Type::INT64: {
      int64_t lo = 0, hi = 0;
      if (chunk.type() == parquet::Type::INT32) {
        const auto& typed = static_cast<const parquet::Int32Statistics&>(*stats);
        lo = typed.min(), hi = typed.max();
      } else {
        const auto& typed = static_cast<const parquet::Int64Statistics&>(*stats);
        lo = typed.min(), hi = typed.max();
      }
      // A reversed range would mislead range_verdict: with lo 9 and hi 2, Lt 5 would report that
      // nothing passes. Such a group is decoded instead.
      if (lo > hi) return Verdict::Read;
      // The literal is present here because count_opened turns away integer columns whose filter
      // has no integer literal.
      const auto [none, all] = range_verdict(lo, hi, f.op, *f.int_literal);
      if (none) return Verdict::NonePass;
      // A group wholly in range still loses its NULLs: 1000 rows with 40 NULLs count 960. Without
      // a null count that number is unknown, so the group is decoded.
      if (all && stats->HasNullCount()) {
        *passing = rows - stats->null_count();
        return Verdict::AllPass;
      }
      return Verdict::Read;
    }
    default: return Verdict::Read;
  }
}

// A stretch of one row group's column to decode: the data pages whose first
// row lies in [first, end).
struct Part {
  int group;
  // Rows are numbered from 0 within the group, not within the file.
  int64_t first;
  int64_t end;
};

template <class T, class L>
int64_t count_values(const T* values, int64_t n, Op op, L literal) {
  int64_t c = 0;
  // One loop per operator, so that each vectorises.
  switch (op) {
    // The operator is passed as a constant rather than as `op`, so the switch inside compare can
    // fold away once inlined. Each comparison adds 0 or 1, without a branch.
    case Op::Eq: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Eq, literal); break;
    case Op::Ne: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Ne, literal); break;
    case Op::Lt: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Lt, literal); break;
    case Op::Le: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Le, literal); break;
    case Op::Gt: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Gt, literal); break;
    case Op::Ge: for (int64_t i = 0; i < n; ++i) c += compare(values[i], Op::Ge, literal); break;
  }
  return c;
}

// Rows asked for per ReadBatch call; the value buffer and the levels must both have room for this
// many.
constexpr int64_t kBatch = 8192;

// The part's passing values, counted from the pages it owns (the others are
// passed over undecoded); NULLs never pass.
template <class PhysicalType>
int64_t count_part(parquet::ParquetFileReader& file, int leaf, const Part& part, const NumericRowFilter& f,
                   std::vector<uint8_t>& buffer, std::vector<int16_t>& levels) {
  using T = typename PhysicalType::c_type;
  std::shared_ptr<parquet::RowGroupReader> group = file.RowGroup(part.group);
  std::unique_ptr<parquet::PageReader> pages = group->GetColumnPageReader(leaf);
  int64_t at = 0;
  // A page belongs to the part its first row falls in, so a page crossing a boundary is counted
  // once. With pages starting at rows 0, 400 and 800, part [0, 500) takes the first two and [500,
  // 1000) the last. `at` must advance for skipped pages too, or later pages would be misplaced.
  pages->set_data_page_filter([&at, &part](const parquet::DataPageStats& page) {
    const int64_t first = at;
    at += page.num_values;
    return first < part.first || first >= part.end;  // true: skipped
  });
  std::shared_ptr<parquet::ColumnReader> column =
      parquet::ColumnReader::Make(file.metadata()->schema()->Column(leaf), std::move(pages), memory::arrow_pool());
  auto& typed = static_cast<parquet::TypedColumnReader<PhysicalType>&>(*column);
  buffer.resize(size_t(kBatch) * sizeof(T));
  levels.resize(size_t(kBatch));
  T* values = reinterpret_cast<T*>(buffer.data());
  int64_t passing = 0;
  while (typed.HasNext()) {
    int64_t read = 0;
    // `read` counts only the non-NULL values, packed at the front of the buffer. It can be 0 for a
    // batch of NULLs, which is why the loop ends on HasNext and not on `read`.
    typed.ReadBatch(kBatch, levels.data(), nullptr, values, &read);
    if constexpr (std::is_same_v<T, double>) passing += count_values(values, read, f.op, f.literal);
    else passing += count_values(values, read, f.op, *f.int_literal);
  }
  return passing;
}

FastPath<int64_t> count_opened(const std::string& path, const NumericRowFilter& filter,
                               std::shared_ptr<const FileBytes>* opened) {
  ZARN_ASSIGN_OR_RETURN(auto probe, open_parquet_reader(path, std::nullopt, false, {}, opened));
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = probe->GetSchema(&schema); !st.ok()) return invalid_data("{} (file '{}')", st.message(), path);
  const int at = schema->GetFieldIndex(filter.column);
  if (at < 0) return not_applicable;
  // Kinds the engine holds as they are, under a filter that decides alone
  // (an integer column compared with a fraction is the statement's to judge).
  switch (schema->field(at)->type()->id()) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
      if (!filter.int_literal) return not_applicable;
      break;
    case arrow::Type::DOUBLE: break;
    default: return not_applicable;
  }
  // Field and leaf numbers differ once a nested column comes earlier: after a struct of two leaves
  // at field 0, field 1 is leaf 2.
  const int leaf = probe->manifest().schema_fields[size_t(at)].column_index;
  if (leaf < 0) return not_applicable;
  const std::shared_ptr<parquet::FileMetaData> meta = probe->parquet_reader()->metadata();
  const parquet::ColumnDescriptor* descr = meta->schema()->Column(leaf);
  const parquet::Type::type physical = descr->physical_type();
  // Without repetition a page holds one value or NULL per row, which lets count_part use page
  // value counts as row numbers.
  if (descr->max_repetition_level() != 0 ||
      !(physical == parquet::Type::DOUBLE || physical == parquet::Type::INT32 || physical == parquet::Type::INT64))
    return not_applicable;

  // Groups the statistics decide are counted here; the rest are cut into
  // enough parts to keep every worker busy to the end.
  int64_t total = 0;
  std::vector<std::pair<int, int64_t>> undecided;
  try {
    for (int g = 0; g < meta->num_row_groups(); ++g) {
      const auto group = meta->RowGroup(g);
      const int64_t rows = group->num_rows();
      if (rows <= 0) continue;
      int64_t passing = 0;
      switch (judge_group(*group->ColumnChunk(leaf), rows, filter, &passing)) {
        case Verdict::NonePass: break;
        case Verdict::AllPass: total += passing; break;
        case Verdict::Read: undecided.emplace_back(g, rows); break;
      }
    }
  } catch (const std::exception& e) {
    return invalid_data("{} (file '{}')", e.what(), path);
  }
  // Also keeps the division by undecided.size() below from dividing by zero.
  if (undecided.empty()) return total;
  const size_t workers = std::max<size_t>(csv_chunk_count(), 1);
  // About two parts per worker, rounded up per group and held to 1 to 8. With 8 workers and 3
  // groups, (16 + 2) / 3 gives 6 parts each, 18 in all.
  const int64_t per_group =
      std::clamp<int64_t>(int64_t((2 * workers + undecided.size() - 1) / undecided.size()), 1, 8);
  std::vector<Part> parts;
  // Each end is computed exactly as the next part's start, so the parts cover the group without
  // gap or overlap: 1000 rows in 6 parts break at 166, 333, 500, 666 and 833.
  for (const auto& [g, rows] : undecided)
    for (int64_t k = 0; k < per_group; ++k) parts.push_back(Part{g, rows * k / per_group, rows * (k + 1) / per_group});

  const size_t tasks = std::min(workers, parts.size());
  std::atomic<size_t> next{0};
  std::vector<int64_t> counts(tasks, 0);
  std::vector<std::optional<Error>> errors(tasks);
  parallel::for_each(tasks, [&](size_t t) {
    auto run = [&]() -> Status {
      std::unique_ptr<parquet::arrow::FileReader> reader;
      std::vector<uint8_t> buffer;
      std::vector<int16_t> levels;
      for (size_t p = next.fetch_add(1); p < parts.size(); p = next.fetch_add(1)) {
        if (!reader) {
          // Only task 0 may take the reader already open; the others open their own, and only once
          // they have drawn a part. `meta` keeps the metadata alive after the move.
          if (t == 0) {
            reader = std::move(probe);
          } else {
            ZARN_ASSIGN_OR_RETURN(reader, open_parquet_reader(path, std::nullopt, false));
          }
        }
        parquet::ParquetFileReader& file = *reader->parquet_reader();
        try {
          // The stored type picks the decoder: INT8 and INT16 columns are held as INT32 in
          // Parquet.
          switch (physical) {
            case parquet::Type::DOUBLE:
              counts[t] += count_part<parquet::DoubleType>(file, leaf, parts[p], filter, buffer, levels);
              break;
            case parquet::Type::INT32:
              counts[t] += count_part<parquet::Int32Type>(file, leaf, parts[p], filter, buffer, levels);
              break;
            default: counts[t] += count_part<parquet::Int64Type>(file, leaf, parts[p], filter, buffer, levels); break;
          }
        } catch (const std::exception& e) {
          return invalid_data("{} (file '{}')", e.what(), path);
        }
      }
      return ok_status();
    };
    if (Status st = run(); !st.ok()) {
      errors[t] = std::move(st).error();
      // Moves the counter past the last part, so the other tasks stop after the part in hand.
      next.store(parts.size());
    }
  });
  // Read only after for_each has returned. If several tasks failed, the lowest-numbered one's
  // error is reported.
  for (size_t t = 0; t < tasks; ++t) {
    if (errors[t]) return std::move(*errors[t]);
    total += counts[t];
  }
  return total;
}

}  // namespace

FastPath<int64_t> parquet_filtered_count(const std::string& path, const NumericRowFilter& filter) {
  std::shared_ptr<const FileBytes> opened;
  // Held rather than returned at once, so that the check below also covers errors and "not
  // applicable".
  FastPath<int64_t> count = count_opened(path, filter, &opened);
  // A change under the readers is the error, whatever they made of it.
  if (opened) ZARN_TRY(opened->check_mapped_unchanged(path, "Parquet"));
  return count;
}

}  // namespace zarn::query::files
