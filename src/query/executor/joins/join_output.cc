/*
 * Builds the result batches of joins from row positions. A join describes its output as pairs of
 * left and right positions, with kNoRow for an absent partner; these lists are merged into one
 * Arrow index array per side, and each output column is then one gather through that index, run in
 * parallel with the others. Positions that are exactly the source's rows in order skip the gather
 * and share the column. The same gathers serve row selection from a single batch, and helpers here
 * concatenate batches, adjust their columns and estimate their size. Parallel jobs write only to
 * their own slots, and errors are collected and returned after all have ended.
 */
#include "query/executor/joins/join_output.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <span>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include <arrow/array/concatenate.h>
#include <arrow/util/bit_util.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "kernels/gather/byte_gather.h"
#include "query/executor/aggregation/memory_budget.h"

namespace zarn::query::joins {

namespace {

// kNoRow becomes a NULL index, which a take turns into a NULL value.
Result<std::shared_ptr<arrow::UInt32Array>> position_array(const std::vector<uint32_t>& rows) {
  arrow::UInt32Builder b(memory::arrow_pool());
  arrow::Status st = b.Reserve(static_cast<int64_t>(rows.size()));
  for (uint32_t r : rows) {
    // The unchecked appends below are valid only after a successful Reserve, so a failure leaves
    // the loop and is reported at the end.
    if (!st.ok()) break;
    if (r == kNoRow) b.UnsafeAppendNull();
    else b.UnsafeAppend(r);
  }
  std::shared_ptr<arrow::UInt32Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Gathers of more rows than this run in stretches side by side: one gather
// of a join's text column held the output's assembly (TPC-H Q18 at scale 5:
// 2.1 million names, a seventh of the statement's processor time on one
// thread).
constexpr int64_t kSideBySideGather = int64_t{1} << 16;

// Values of `Width` bytes without NULLs at positions `idx` (none NULL, each
// in range), as Arrow's take gives them, copied word by word: the pieces of
// a streamed join gather a column or two of a few thousand rows each, where
// the take kernel's set-up and its per-row validity handling cost more than
// the copy.
template <size_t Width>
Result<std::shared_ptr<arrow::Array>> gather_words(const arrow::Array& a, const arrow::UInt32Array& idx) {
  using Word = std::conditional_t<Width == 8, uint64_t, uint32_t>;
  const int64_t n = idx.length();
  const uint32_t* const pos = idx.raw_values();
  const arrow::ArrayData& data = *a.data();
  // The offset counts values, not bytes, so it is added after the cast; without it a sliced array
  // would be read from its parent's start.
  const Word* const from = reinterpret_cast<const Word*>(data.buffers[1]->data()) + data.offset;
  auto values = arrow::AllocateBuffer(n * static_cast<int64_t>(Width), memory::arrow_pool());
  if (!values.ok()) return Error(ErrorKind::OutOfMemory, "join output: no memory for a column");
  Word* const to = reinterpret_cast<Word*>((*values)->mutable_data());
  parallel::for_range(static_cast<size_t>(n), static_cast<size_t>(kSideBySideGather), [&](size_t lo, size_t hi) {
    // Positions out of order (a dimension's rows, a lookup's partners)
    // miss the caches: their words are asked for a few rows ahead.
    constexpr size_t kAhead = 16;
    size_t i = lo;
    // Stops kAhead rows short so that the prefetch never reads a position past this stretch; the
    // second loop copies the rest. For rows 0 to 19 the first loop copies 0 to 3 and the second 4
    // to 19.
    for (; i + kAhead < hi; ++i) {
      __builtin_prefetch(from + pos[i + kAhead]);
      to[i] = from[pos[i]];
    }
    for (; i < hi; ++i) to[i] = from[pos[i]];
  });
  // No validity buffer and a NULL count of 0, which holds because neither the values nor the
  // positions contain NULLs.
  return arrow::MakeArray(arrow::ArrayData::Make(a.type(), n, {nullptr, std::move(*values)}, 0));
}

// The gathers above where they apply; none otherwise.
Result<std::shared_ptr<arrow::Array>> gather_side_by_side(const arrow::Array& array, const arrow::UInt32Array& idx) {
  // A null pointer in a successful result means these gathers do not apply. A NULL position would
  // need a validity bitmap, which they do not build from the index.
  if (idx.null_count() != 0) return std::shared_ptr<arrow::Array>();
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(array.type().get());
  const arrow::Type::type id = array.type_id();
  // The words of a dictionary array are only indices, and the array built by gather_words carries
  // no dictionary to read them with. Two buffers means validity and values, the layout the word
  // copy expects.
  if (fixed && array.null_count() == 0 && array.data()->buffers.size() == 2 && id != arrow::Type::DICTIONARY &&
      id != arrow::Type::EXTENSION && id != arrow::Type::BOOL) {
    if (fixed->bit_width() == 64) return gather_words<8>(array, idx);
    if (fixed->bit_width() == 32) return gather_words<4>(array, idx);
  }
  // Other columns are offered to gather_bytes; take_with tests its result for null too before it
  // falls back on Arrow.
  return kernels::gather_bytes(array, std::span<const uint32_t>(idx.raw_values(), static_cast<size_t>(idx.length())));
}

// Tries the direct gathers first and Arrow's take kernel second. Positions are not bounds-checked
// on either way, so each one that is not NULL must lie within the array.
Result<std::shared_ptr<arrow::Array>> take_with(const std::shared_ptr<arrow::Array>& array,
                                                const arrow::UInt32Array& idx) {
  ZARN_ASSIGN_OR_RETURN(auto gathered, gather_side_by_side(*array, idx));
  if (gathered) return gathered;
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  auto r = arrow::compute::Take(*array, idx, arrow::compute::TakeOptions::NoBoundsCheck(), &ctx);
  if (!r.ok()) return invalid_data("{}", r.status().ToString());
  return *r;
}

// Position lists in pieces as one gather's positions: none (`array` null)
// when they are exactly 0..source_rows-1.
struct Positions {
  // When this is null the source columns can be used as they are; `rows` is set in both cases.
  std::shared_ptr<arrow::UInt32Array> array;
  int64_t rows = 0;
  bool has_null = false;
};

// Cuts the pieces into stretches with known output offsets, so that both the identity test and the
// copy can run in parallel. Pieces of 70000 and 10 positions give stretches of 65536, 4464 and 10
// at offsets 0, 65536 and 70000.
Result<Positions> positions_of(const std::vector<const std::vector<uint32_t>*>& pieces, int64_t source_rows) {
  // Stretches of at most kStretch positions, each with its output offset.
  constexpr size_t kStretch = size_t{1} << 16;
  struct Stretch {
    const uint32_t* from;
    size_t count, at;
  };
  std::vector<Stretch> stretches;
  size_t total = 0;
  for (const auto* p : pieces)
    for (size_t i = 0; i < p->size(); i += kStretch) {
      const size_t count = std::min(kStretch, p->size() - i);
      stretches.push_back({p->data() + i, count, total});
      total += count;
    }
  Positions out;
  out.rows = static_cast<int64_t>(total);
  // Bytes and not vector<bool>, whose packed bits would make neighbouring tasks write to the same
  // byte.
  std::vector<uint8_t> identity(stretches.size(), 1);
  std::vector<int64_t> nulls(stretches.size(), 0);
  // Only a list as long as the source can be the identity, so the scan is skipped otherwise.
  if (static_cast<int64_t>(total) == source_rows) {
    parallel::for_each(stretches.size(), [&](size_t k) {
      const Stretch& s = stretches[k];
      for (size_t i = 0; i < s.count; ++i)
        if (s.from[i] != s.at + i) {
          identity[k] = 0;
          return;
        }
    });
    // No positions over an empty source also end here, and the empty columns are reused.
    if (std::all_of(identity.begin(), identity.end(), [](uint8_t v) { return v != 0; })) return out;
  }
  auto values = arrow::AllocateBuffer(static_cast<int64_t>(total * sizeof(uint32_t)), memory::arrow_pool());
  if (!values.ok()) return invalid_data("{}", values.status().ToString());
  auto* dst = reinterpret_cast<uint32_t*>((*values)->mutable_data());
  parallel::for_each(stretches.size(), [&](size_t k) {
    const Stretch& s = stretches[k];
    int64_t absent = 0;
    for (size_t i = 0; i < s.count; ++i) {
      const uint32_t r = s.from[i];
      absent += r == kNoRow;
      // An absent row stores 0 in the value buffer; its cleared validity bit is what marks it
      // NULL.
      dst[s.at + i] = r == kNoRow ? 0 : r;
    }
    nulls[k] = absent;
  });
  int64_t null_count = 0;
  for (int64_t n : nulls) null_count += n;
  std::shared_ptr<arrow::Buffer> validity;
  // The bitmap is built only when a row is absent, so the usual inner join keeps an index without
  // NULLs and with it the direct gathers.
  if (null_count > 0) {
    auto bits = arrow::AllocateBitmap(static_cast<int64_t>(total), memory::arrow_pool());
    if (!bits.ok()) return invalid_data("{}", bits.status().ToString());
    uint8_t* b = (*bits)->mutable_data();
    // Runs on one thread: a stretch can begin in the middle of a bitmap byte, and two tasks
    // setting bits in that byte would lose some.
    for (const Stretch& s : stretches)
      for (size_t i = 0; i < s.count; ++i) arrow::bit_util::SetBitTo(b, static_cast<int64_t>(s.at + i), s.from[i] != kNoRow);
    validity = std::move(*bits);
    out.has_null = true;
  }
  out.array = std::make_shared<arrow::UInt32Array>(static_cast<int64_t>(total), std::move(*values), std::move(validity),
                                                   null_count);
  return out;
}

// The length is compared first, since a list such as 0, 1 over three rows matches by value but
// leaves a row out.
bool is_identity(const std::vector<uint32_t>& rows, int64_t n) {
  if (static_cast<int64_t>(rows.size()) != n) return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != i) return false;
  return true;
}

// The join layout's fields; `right_key` empty keeps every right field.
arrow::FieldVector layout(const arrow::Schema& left, const arrow::Schema& right, const std::string& right_key,
                          std::vector<int>* right_columns) {
  // Left fields keep their names and places, and right fields follow. `right_columns` receives the
  // source index of each right field placed, in the same order, so the caller can pair fields with
  // columns.
  arrow::FieldVector fields = left.fields();
  std::unordered_set<std::string> placed;
  for (const auto& f : fields) placed.insert(f->name());
  for (int i = 0; i < right.num_fields(); ++i) {
    const auto& f = right.field(i);
    if (!right_key.empty() && f->name() == right_key) continue;
    // With `id` on both sides and another key, the right one becomes id_right.
    std::string name = placed.count(f->name()) ? f->name() + "_right" : f->name();
    // A right row may be absent in an outer join, so right fields are always nullable.
    fields.push_back(f->WithName(name)->WithNullable(true));
    // Recorded so that a later right field of the same name is renamed as well.
    placed.insert(name);
    right_columns->push_back(i);
  }
  return fields;
}

// The size of the third buffer, which for string and binary arrays holds the characters. It covers
// the whole buffer even when the array is a slice, so it can exceed what the rows use; arrays
// without that buffer count as 0.
int64_t value_bytes(const arrow::Array& a) {
  const auto& d = *a.data();
  if (d.buffers.size() < 3 || !d.buffers[2]) return 0;
  return d.buffers[2]->size();
}

}  // namespace

// Joins batches column by column. Plain fixed-width columns are allocated once and filled by one
// copy job per batch; the others go through Arrow's Concatenate, one job per column. The batches
// must agree in their number of columns.
Result<arrow::ArrayVector> concat_columns(const std::vector<BatchPtr>& batches) {
  if (batches.empty()) return arrow::ArrayVector{};
  const auto width = static_cast<size_t>(batches[0]->num_columns());
  arrow::ArrayVector columns(width);
  // A single batch hands out its own columns, shared and not copied.
  if (batches.size() == 1) return batches[0]->columns();
  int64_t rows = 0;
  std::vector<int64_t> at;  // each batch's first row in the result
  for (const auto& b : batches) {
    at.push_back(rows);
    rows += b->num_rows();
  }
  // Copies of a fixed-width column's pieces, (column, batch) by job.
  std::vector<std::pair<size_t, size_t>> copies;
  std::vector<uint8_t*> targets(width, nullptr);
  std::vector<int> widths(width, 0);
  std::vector<size_t> merged;  // the other columns
  for (size_t c = 0; c < width; ++c) {
    const auto& type = batches[0]->column(static_cast<int>(c))->type();
    const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(type.get());
    // Values must fill whole bytes to be copied with memcpy, which rules out booleans.
    bool plain = fixed && fixed->bit_width() % 8 == 0 && type->id() != arrow::Type::DICTIONARY &&
                 type->id() != arrow::Type::EXTENSION;
    for (const auto& b : batches) {
      const auto& a = *b->column(static_cast<int>(c));
      // One batch with a NULL, another type or another buffer layout sends the whole column to
      // Concatenate.
      plain = plain && a.null_count() == 0 && a.type()->Equals(*type) && a.data()->buffers.size() == 2;
    }
    if (!plain) {
      merged.push_back(c);
      continue;
    }
    widths[c] = fixed->bit_width() / 8;
    auto buffer = arrow::AllocateBuffer(rows * widths[c], memory::arrow_pool());
    if (!buffer.ok()) return invalid_data("{}", buffer.status().ToString());
    std::shared_ptr<arrow::Buffer> values = std::move(*buffer);
    // The raw pointer is taken before the buffer moves into the array. The array in `columns` then
    // owns the memory that the jobs below fill.
    targets[c] = values->mutable_data();
    columns[c] = arrow::MakeArray(arrow::ArrayData::Make(type, rows, {nullptr, std::move(values)}, 0));
    for (size_t b = 0; b < batches.size(); ++b) copies.emplace_back(c, b);
  }
  // One status per column is enough, as only the merge jobs can fail and each column has at most
  // one of them.
  std::vector<Status> failed(width);
  // Job numbers below copies.size() are copies and the rest are merges. Three batches with two
  // plain columns and one text column give 6 copies and 1 merge, so job 6 is merged[0].
  parallel::for_each(copies.size() + merged.size(), [&](size_t k) {
    if (k >= copies.size()) {
      const size_t c = merged[k - copies.size()];
      arrow::ArrayVector pieces;
      for (const auto& b : batches) pieces.push_back(b->column(static_cast<int>(c)));
      auto joined = arrow::Concatenate(pieces, memory::arrow_pool());
      if (joined.ok()) columns[c] = std::move(*joined);
      else failed[c] = invalid_data("{}", joined.status().ToString());
      return;
    }
    const auto [c, b] = copies[k];
    const arrow::ArrayData& piece = *batches[b]->column(static_cast<int>(c))->data();
    // Leaves before the value buffer of an empty piece is touched.
    if (piece.length == 0) return;
    // The offset of a sliced piece is in values, so it is scaled by the width to get bytes; the
    // target offset below is scaled likewise.
    const uint8_t* from = piece.buffers[1]->data() + piece.offset * widths[c];
    std::memcpy(targets[c] + at[b] * widths[c], from, static_cast<size_t>(piece.length * widths[c]));
  });
  for (auto& st : failed) ZARN_TRY(std::move(st));
  return columns;
}

// The result carries the given schema, not that of the parts, so the columns of the parts must
// match it in order and type.
Result<BatchPtr> concat_batches(const std::shared_ptr<arrow::Schema>& schema, const std::vector<BatchPtr>& parts) {
  int64_t rows = 0;
  std::vector<BatchPtr> pieces;
  for (const auto& p : parts) {
    rows += p->num_rows();
    // Empty parts add nothing and are left out; a lone part is kept even when empty, so its
    // columns are passed on.
    if (p->num_rows() > 0 || parts.size() == 1) pieces.push_back(p);
  }
  arrow::ArrayVector columns;
  // Reached without parts or when all of several are empty: the schema alone then supplies
  // zero-length columns of the right types.
  if (pieces.empty()) {
    for (int c = 0; c < schema->num_fields(); ++c) {
      auto empty = arrow::MakeEmptyArray(schema->field(c)->type(), memory::arrow_pool());
      if (!empty.ok()) return invalid_data("{}", empty.status().ToString());
      columns.push_back(*empty);
    }
  } else {
    ZARN_ASSIGN_OR_RETURN(columns, concat_columns(pieces));
  }
  return arrow::RecordBatch::Make(schema, rows, columns);
}

Result<std::shared_ptr<arrow::Array>> null_column(const std::shared_ptr<arrow::DataType>& type, int64_t rows) {
  auto a = arrow::MakeArrayOfNull(type, rows, memory::arrow_pool());
  if (!a.ok()) return invalid_data("{}", a.status().ToString());
  return *a;
}

// Only the top-level fields change; the new schema does not carry over the metadata of the old
// one.
std::shared_ptr<arrow::Schema> nullable_schema(const arrow::Schema& schema) {
  arrow::FieldVector fields;
  for (const auto& f : schema.fields()) fields.push_back(f->WithNullable(true));
  return arrow::schema(fields);
}

// Every column with a listed name goes, duplicates included, and names that are not found have no
// effect. The remaining arrays are shared.
Result<BatchPtr> drop_named_columns(const BatchPtr& batch, const std::vector<std::string>& names) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    const auto& f = batch->schema()->field(i);
    if (std::find(names.begin(), names.end(), f->name()) != names.end()) continue;
    fields.push_back(f);
    columns.push_back(batch->column(i));
  }
  // The row count is passed on explicitly, so it survives even when no column is left.
  return arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), columns);
}

// Ids are the row positions 0 to n - 1 within this batch, so ids from two batches overlap.
Result<BatchPtr> append_row_id_column(const BatchPtr& batch, const std::string& name) {
  arrow::UInt64Builder b(memory::arrow_pool());
  arrow::Status st = b.Reserve(batch->num_rows());
  for (int64_t i = 0; st.ok() && i < batch->num_rows(); ++i) b.UnsafeAppend(static_cast<uint64_t>(i));
  std::shared_ptr<arrow::Array> ids;
  if (st.ok()) st = b.Finish(&ids);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  arrow::FieldVector fields = batch->schema()->fields();
  // Not nullable, as every row gets an id.
  fields.push_back(arrow::field(name, arrow::uint64(), false));
  arrow::ArrayVector columns = batch->columns();
  columns.push_back(ids);
  return arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), columns);
}

// An estimate used to charge the memory budget. An int64, a boolean and a text column with 1000
// bytes over 100 rows give 8 + 1 + 8 + 10 = 27 bytes.
uint64_t bytes_per_row(const arrow::RecordBatch& batch) {
  uint64_t fixed = 0, variable = 0;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& a = *batch.column(i);
    if (auto* fw = dynamic_cast<const arrow::FixedWidthType*>(a.type().get())) {
      // A boolean is one bit wide, which the division turns into 0, so the minimum is one byte.
      fixed += static_cast<uint64_t>(std::max(fw->bit_width() / 8, 1));
    } else {
      // Columns of variable width count 8 bytes per row on top of their share of the value bytes.
      fixed += 8;
      variable += static_cast<uint64_t>(value_bytes(a));
    }
  }
  return fixed + (batch.num_rows() > 0 ? variable / static_cast<uint64_t>(batch.num_rows()) : 0);
}

// kNoRow entries come out as NULL; repeated and unordered positions are allowed.
Result<std::shared_ptr<arrow::Array>> take_rows(const std::shared_ptr<arrow::Array>& array,
                                                const std::vector<uint32_t>& rows) {
  ZARN_ASSIGN_OR_RETURN(auto idx, position_array(rows));
  return take_with(array, *idx);
}

Result<BatchPtr> take_batch_rows(const BatchPtr& batch, const std::vector<uint32_t>& rows) {
  // Selecting all rows in order returns the same batch without a copy.
  if (is_identity(rows, batch->num_rows())) return batch;
  ZARN_ASSIGN_OR_RETURN(auto idx, position_array(rows));
  // One gather per column, side by side.
  arrow::ArrayVector columns(static_cast<size_t>(batch->num_columns()));
  // One slot per column, so that parallel gathers never write to the same status.
  std::vector<Status> failed(columns.size());
  parallel::for_each(columns.size(), [&](size_t c) {
    auto t = take_with(batch->column(static_cast<int>(c)), *idx);
    if (t.ok()) columns[c] = std::move(*t);
    else failed[c] = std::move(t).error();
  });
  for (auto& st : failed) ZARN_TRY(std::move(st));
  return arrow::RecordBatch::Make(batch->schema(), static_cast<int64_t>(rows.size()), columns);
}

Result<BatchPtr> assemble_join_output(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                      const std::vector<uint32_t>& left_rows, const std::vector<uint32_t>& right_rows) {
  // The piece holds only pointers to the caller's lists, which outlive this call.
  return assemble_join_output(left, right, right_key, std::vector<PositionPiece>{{&left_rows, &right_rows}});
}

namespace {

// The joined rows of position pieces, all of the layout's columns or those
// at `only`.
Result<BatchPtr> assemble_pieces(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                 const std::vector<PositionPiece>& pieces, const std::vector<int>* only) {
  // Lays out the fields, turns the pieces into one position array per side, then gathers. The left
  // and right lists of each piece must be equally long, as row i of the output pairs the i-th
  // entries of both.
  std::vector<int> right_columns;
  arrow::FieldVector fields = layout(*left->schema(), *right->schema(), right_key, &right_columns);
  std::vector<const std::vector<uint32_t>*> lpieces, rpieces;
  for (const auto& p : pieces) {
    lpieces.push_back(p.left);
    rpieces.push_back(p.right);
  }
  ZARN_ASSIGN_OR_RETURN(Positions lpos, positions_of(lpieces, left->num_rows()));
  ZARN_ASSIGN_OR_RETURN(Positions rpos, positions_of(rpieces, right->num_rows()));
  // Left rows padded with NULLs (RIGHT joins) make the left fields nullable.
  if (lpos.has_null)
    for (size_t i = 0; i < static_cast<size_t>(left->num_columns()); ++i) fields[i] = fields[i]->WithNullable(true);
  // Each output column is one gather; they run side by side.
  std::vector<std::pair<std::shared_ptr<arrow::Array>, const arrow::UInt32Array*>> jobs;
  // Jobs are queued in the order of `fields`, left columns first, which lets one index address
  // both. A null position array marks a side whose rows are all kept in order.
  for (const auto& c : left->columns()) jobs.emplace_back(c, lpos.array.get());
  for (int i : right_columns) jobs.emplace_back(right->column(i), rpos.array.get());
  // Picks before gathering, so columns that are not asked for cost nothing. The indices may
  // reorder or repeat columns.
  if (only) {
    decltype(jobs) picked;
    arrow::FieldVector picked_fields;
    for (int c : *only) {
      if (c < 0 || static_cast<size_t>(c) >= jobs.size()) return invalid_data("joined column {} out of range", c);
      picked.push_back(jobs[static_cast<size_t>(c)]);
      picked_fields.push_back(fields[static_cast<size_t>(c)]);
    }
    jobs = std::move(picked);
    fields = std::move(picked_fields);
  }
  arrow::ArrayVector columns(jobs.size());
  std::vector<Status> failed(jobs.size());
  parallel::for_each(jobs.size(), [&](size_t k) {
    // The side is unchanged, so the output shares the source column.
    if (!jobs[k].second) {
      columns[k] = jobs[k].first;
      return;
    }
    auto t = take_with(jobs[k].first, *jobs[k].second);
    if (t.ok()) columns[k] = std::move(*t);
    else failed[k] = std::move(t).error();
  });
  for (auto& st : failed) ZARN_TRY(std::move(st));
  // The row count comes from the left positions, so it is right even when no columns were picked.
  return arrow::RecordBatch::Make(arrow::schema(fields), lpos.rows, columns);
}

}  // namespace

Result<BatchPtr> assemble_join_output(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                      const std::vector<PositionPiece>& pieces) {
  return assemble_pieces(left, right, right_key, pieces, nullptr);
}

// `columns` counts in the joined layout, where the right key is already gone. With three left
// columns and the right columns k, a, b joined on k, index 4 is b.
Result<BatchPtr> assemble_join_columns(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                       const std::vector<uint32_t>& left_rows,
                                       const std::vector<uint32_t>& right_rows, const std::vector<int>& columns) {
  return assemble_pieces(left, right, right_key, std::vector<PositionPiece>{{&left_rows, &right_rows}}, &columns);
}

// Pairs every left row with every right row. All limits are tested from the row counts and buffer
// sizes first, so that an oversized product fails before its position lists are allocated.
Result<BatchPtr> cross_join(const BatchPtr& left, const BatchPtr& right, AggregationBudget* budget) {
  const auto l = static_cast<uint64_t>(left->num_rows()), r = static_cast<uint64_t>(right->num_rows());
  uint64_t rows = 0;
  if (__builtin_mul_overflow(l, r, &rows))
    return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  // An empty side gives an empty result, for which the text limits have no meaning.
  if (rows != 0) {
    auto check = [](const arrow::RecordBatch& b, uint64_t other) -> Status {
      for (const auto& c : b.columns()) {
        const auto id = c->type_id();
        if (id != arrow::Type::STRING && id != arrow::Type::BINARY) continue;
        uint64_t total = 0;
        // Each value is repeated once for every row of the other side, and Arrow's 32-bit offsets
        // end at 2147483647. Text of 3000000 bytes against 1000 rows would need 3000000000 bytes
        // and is refused.
        if (__builtin_mul_overflow(static_cast<uint64_t>(value_bytes(*c)), other, &total) || total > 2147483647ULL)
          return invalid_data(
              "JOIN intermediate exceeds Arrow Utf8/Binary 32-bit offset capacity; use an equality join key or "
              "materialize normalized keys before joining");
      }
      return ok_status();
    };
    ZARN_TRY(check(*left, r));
    ZARN_TRY(check(*right, l));
  }
  if (budget) {
    uint64_t bytes = 0;
    // The extra 8 bytes are the two 32-bit positions kept per output row. An overflowing product
    // is charged as the largest value and does not wrap to a small one.
    if (__builtin_mul_overflow(rows, bytes_per_row(*left) + bytes_per_row(*right) + 8, &bytes)) bytes = UINT64_MAX;
    ZARN_TRY(budget->charge(bytes, "the join's rows", "add an equality join key"));
  }
  // With both sides non-empty neither has more rows than the product, so each position stays below
  // kNoRow and cannot be mistaken for an absent row.
  if (rows > kNoRow) return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  std::vector<uint32_t> lp, rp;
  lp.reserve(rows);
  rp.reserve(rows);
  // The right position runs fastest: 2 left and 3 right rows give left 0,0,0,1,1,1 and right
  // 0,1,2,0,1,2.
  for (uint32_t i = 0; i < l; ++i) {
    // Cancellation is polled once every 64 left rows, which keeps its cost out of the inner loop.
    if ((i & 63) == 0) ZARN_TRY(check_cancelled());
    for (uint32_t j = 0; j < r; ++j) {
      lp.push_back(i);
      rp.push_back(j);
    }
  }
  // The empty key keeps all right columns, as a product has no key column to drop.
  return assemble_join_output(left, right, "", lp, rp);
}

}  // namespace zarn::query::joins
