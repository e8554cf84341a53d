// The answers of IN, EXISTS and scalar subqueries over a batch of outer
// rows: run once when uncorrelated, else once for all rows where the
// decorrelated or bucketed roads apply, else once per outer row.
#include "query/executor/select/subqueries/subqueries.h"

#include "query/executor/select/subqueries/subquery_internals.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/tasks/cancel.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/select/subqueries/correlated_lookup.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/index_reads.h"

namespace zarn::query {

namespace fs = std::filesystem;
using namespace subquery_internals;

namespace {

// A failed run or a failed conversion returns as the error. A good result arrives as one batch, so
// callers can index its rows and columns directly.
Result<Batch> run_subquery(const sql::SelectStatement& sub, const fs::path& table_path) {
  ZARN_ASSIGN_OR_RETURN(auto result, execute_subquery_select(sub, table_path));
  return execution_result_to_batch(std::move(result));
}

Result<std::shared_ptr<arrow::Array>> finish(arrow::ArrayBuilder& b) {
  std::shared_ptr<arrow::Array> out;
  arrow::Status st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// The outer rows the statement must run for: one run for all rows when it
// is uncorrelated.
template <class PerRun>
Status for_each_run(const sql::SelectStatement& sub, const Correlation& correlation, const arrow::RecordBatch& outer,
                    const fs::path& table_path, PerRun per_run) {
  // Answers reach the caller only through per_run: no row index means the result holds for every
  // outer row, an index means it holds for that row alone. An error from per_run ends the whole
  // run.
  const auto& refs = correlation.refs;
  if (refs.empty()) {
    ZARN_ASSIGN_OR_RETURN(auto result, run_subquery(sub, table_path));
    return per_run(std::nullopt, *result);
  }
  // The lookup needs the subquery's own columns, so it is tried only when they are known. It has
  // three outcomes: an error is passed on, success ends here, and anything else means the
  // statement did not suit it and the loop below runs instead.
  if (correlation.inner_columns) {
    FastPath<bool> looked_up = answer_by_lookup(sub, outer, refs, *correlation.inner_columns, table_path,
                                                [&](int64_t row, const arrow::RecordBatch& r) { return per_run(row, r); });
    if (looked_up.is_error()) return std::move(looked_up).error();
    if (looked_up.ok()) return ok_status();
  }
  for (int64_t row = 0; row < outer.num_rows(); ++row) {
    // Each turn of this loop runs a whole SELECT, so cancellation is tested per outer row rather
    // than once before the loop.
    ZARN_TRY(check_cancelled());
    // The row's values go into a new statement; `sub` keeps its outer references for the next row.
    ZARN_ASSIGN_OR_RETURN(auto bound, substitute_outer_refs(sub, outer, row, refs, table_path));
    ZARN_ASSIGN_OR_RETURN(auto result, run_subquery(bound, table_path));
    ZARN_TRY(per_run(row, *result));
  }
  return ok_status();
}

}  // namespace

namespace subquery_internals {

Correlation correlation_of(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                           const fs::path& table_path) {
  Correlation c;
  // The own columns have to be found first, because the search for outer references uses them to
  // tell a bare inner name from an outer one. A null pointer tells it that they are unknown.
  c.inner_columns = own_columns(sub, table_path);
  c.refs = correlated_outer_columns(sub, *outer.schema(), c.inner_columns ? &*c.inner_columns : nullptr, table_path);
  return c;
}

// IN and NOT IN by SQL's three-valued rule: against no rows the answer is
// false (NOT IN: true); otherwise a NULL left value, or a value matching no
// row of a subquery that returned a NULL, is unknown (NULL) either way.
Result<std::shared_ptr<arrow::Array>> in_subquery(const SqlExpr::InSubquery& node, const arrow::RecordBatch& outer,
                                                  const fs::path& table_path) {
  // The left side is either an expression, evaluated here once for the whole outer batch, or a
  // plain column name. Both give one value per outer row, which the code below indexes by outer
  // row number.
  std::shared_ptr<arrow::Array> left;
  if (node.left) {
    ZARN_ASSIGN_OR_RETURN(left, evaluate_expr(outer, **node.left));
  } else {
    std::string_view name = trim_double_quotes(node.column);
    left = batch_column_by_name(outer, name);
    if (!left) return not_found("Column: {}", name);
  }
  enum : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
  // Whichever way the answers are found, this holds plain IN membership. NOT is applied only when
  // the final column is built, so code that fills it must not look at `node.negated`.
  std::vector<uint8_t> member(static_cast<size_t>(outer.num_rows()), kFalse);
  struct Keys {
    std::unordered_set<std::string> values;
    bool any_row = false;
    bool any_null = false;
  };
  // `SELECT *` of a table leads with its row ids: the values tested are the
  // table's own first column.
  const bool star = sql::select_is_plain_star(node.stmt->columns);
  auto keys_of = [&](const arrow::RecordBatch& r) -> Result<Keys> {
    Keys keys;
    if (r.num_columns() == 0) return invalid_data("Subquery must return at least one column");
    // The row id is skipped only for a plain star with another column beside it. A star giving
    // `_id, a` tests `a`; one giving `_id, a, b` still has two columns left and is refused on the
    // next line.
    const int first = star && r.num_columns() > 1 && r.schema()->field(0)->name() == "_id" ? 1 : 0;
    if (r.num_columns() - first > 1) return invalid_input("subquery has too many columns");
    // The column checks come before this return, so a subquery with too many columns is an error
    // even when it yields no rows. With `any_row` left false, a NULL left value also answers
    // false.
    if (r.num_rows() == 0) return keys;
    keys.any_row = true;
    const auto& col = *r.column(first);
    for (int64_t i = 0; i < col.length(); ++i) {
      if (col.IsNull(i)) {
        keys.any_null = true;
        continue;
      }
      data::Value v = storage::arrow_value_at(col, i);
      // A slot that Arrow does not mark as null can still convert to a null value. It counts as
      // NULL here and in `left_key`, so both sides agree.
      if (v.is_null())
        keys.any_null = true;
      else
        keys.values.insert(value_key(v));
    }
    return keys;
  };
  auto left_key = [&](int64_t row) -> std::optional<std::string> {
    if (left->IsNull(row)) return std::nullopt;
    data::Value v = storage::arrow_value_at(*left, row);
    if (v.is_null()) return std::nullopt;
    return value_key(v);
  };
  const sql::SelectStatement& sub = *node.stmt;
  const Correlation correlation = correlation_of(sub, outer, table_path);
  bool answered = false;
  // This way is open only to a correlated subquery whose own columns are known. If it neither
  // fails nor succeeds, `answered` stays false and the per-run code below does the work.
  if (auto once = correlation.once(sub, outer, table_path)) {
    FastPath<std::vector<uint8_t>> members = decorrelated_in(*once, *left);
    if (members.is_error()) return std::move(members).error();
    if (members.ok()) {
      member = std::move(members).value();
      answered = true;
    }
  }
  // One run for every row, integers on both sides: the values as integers,
  // without a text key per value.
  auto integer_members = [&](const arrow::RecordBatch& r) -> Result<bool> {
    const int first = star && r.num_columns() > 1 && r.schema()->field(0)->name() == "_id" ? 1 : 0;
    // False means "not handled here", and the caller goes on to `keys_of`. That is also how a
    // wrong number of columns gets its error message, as this function raises none for it.
    if (r.num_columns() - first != 1) return false;
    const auto& col = r.column(first);
    // UINT64 is left out because its upper half does not fit the int64 values both sides are cast
    // to. Such columns are compared by text keys instead.
    auto signed_integer = [](const arrow::DataType& t) { return arrow::is_integer(t.id()) && t.id() != arrow::Type::UINT64; };
    if (!signed_integer(*col->type()) || !signed_integer(*left->type())) return false;
    ZARN_ASSIGN_OR_RETURN_ARROW(auto values, arrow::compute::Cast(*col, arrow::int64()));
    ZARN_ASSIGN_OR_RETURN_ARROW(auto probes, arrow::compute::Cast(*left, arrow::int64()));
    const auto& v = static_cast<const arrow::Int64Array&>(*values);
    const auto& p = static_cast<const arrow::Int64Array&>(*probes);
    bool any_null = false;
    // The limits start crossed, so `low > high` afterwards means that no non-null value was seen,
    // and the span becomes 0.
    int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.IsNull(i)) {
        any_null = true;
      } else {
        low = std::min(low, v.Value(i));
        high = std::max(high, v.Value(i));
      }
    }
    // Values of a narrow range as a bitmap over it (a bit a value, at most
    // 64 bits a subquery row), others in a hash set.
    const uint64_t span = low <= high ? static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1 : 0;
    // Values 5 and 70 give a span of 66, well under the floor of 65536, so the bitmap is used.
    // Above the floor the limit grows with the rows: 10,000 rows allow 640,000 bits. A span of 0
    // means no values, or the full int64 range, where the + 1 wraps around; both take the hash
    // set.
    const bool by_bits =
        span != 0 && span <= std::max<uint64_t>(uint64_t{1} << 16, 64 * static_cast<uint64_t>(v.length()));
    // Rounded up to whole 64-bit words: a span of 66 needs (66 + 63) / 64 = 2 words.
    std::vector<uint64_t> bits(by_bits ? (span + 63) / 64 : 0);
    std::unordered_set<int64_t> set;
    if (!by_bits) set.reserve(static_cast<size_t>(v.length()));
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.IsNull(i)) continue;
      if (by_bits) {
        // Subtracting as unsigned avoids signed overflow when the two values lie far apart. With
        // low 5, the value 70 is at offset 65, which is bit 1 of word 1.
        const uint64_t at = static_cast<uint64_t>(v.Value(i)) - static_cast<uint64_t>(low);
        bits[at >> 6] |= uint64_t{1} << (at & 63);
      } else {
        set.insert(v.Value(i));
      }
    }
    auto holds = [&](int64_t x) {
      if (!by_bits) return set.count(x) > 0;
      // A probe below `low` wraps to a huge offset, so the single test `at < span` rejects values
      // on both sides of the range. With low 5, probing 3 gives 2^64 - 2. The test must stay ahead
      // of the index into `bits`, which would otherwise read past the end.
      const uint64_t at = static_cast<uint64_t>(x) - static_cast<uint64_t>(low);
      return at < span && (bits[at >> 6] >> (at & 63) & 1) != 0;
    };
    for (int64_t i = 0; i < p.length(); ++i) {
      uint8_t answer = kFalse;
      // The length counts NULL rows too, so a subquery returning nothing but NULLs makes every
      // answer unknown, while one returning no rows leaves them false. A match is tested before
      // `any_null`, since a found value is true whatever NULLs stand beside it.
      if (v.length() > 0) {
        if (p.IsNull(i)) answer = kUnknown;
        else if (holds(p.Value(i))) answer = kTrue;
        else if (any_null) answer = kUnknown;
      }
      member[static_cast<size_t>(i)] = answer;
    }
    return true;
  };
  if (!answered)
    ZARN_TRY(for_each_run(sub, correlation, outer, table_path,
                        [&](std::optional<int64_t> row, const arrow::RecordBatch& r) -> Status {
                          if (!row) {
                            // Tried only when one result serves all rows, because
                            // `integer_members` writes an answer for the whole batch. For a single
                            // row's result it would overwrite the answers of the other rows.
                            ZARN_ASSIGN_OR_RETURN(bool done, integer_members(r));
                            if (done) return ok_status();
                          }
                          ZARN_ASSIGN_OR_RETURN(auto keys, keys_of(r));
                          // One result for all rows covers the whole batch; a result for row 3
                          // covers only the range 3 to 4, end excluded.
                          int64_t from = row.value_or(0), to = row ? *row + 1 : outer.num_rows();
                          for (int64_t i = from; i < to; ++i) {
                            uint8_t answer = kFalse;
                            if (keys.any_row) {
                              auto k = left_key(i);
                              if (!k)
                                answer = kUnknown;
                              else if (keys.values.count(*k))
                                answer = kTrue;
                              else if (keys.any_null)
                                answer = kUnknown;
                            }
                            member[static_cast<size_t>(i)] = answer;
                          }
                          return ok_status();
                        }));
  arrow::BooleanBuilder b;
  for (uint8_t m : member) {
    // Unknown stays NULL under NOT IN as well. Otherwise the comparison with `negated` flips the
    // answer: a match gives true for IN, and true != true, so false, for NOT IN.
    auto st = m == kUnknown ? b.AppendNull() : b.Append((m == kTrue) != node.negated);
    if (!st.ok()) return invalid_data("{}", st.ToString());
  }
  return finish(b);
}

Result<std::shared_ptr<arrow::Array>> exists_subquery(const SqlExpr::ExistsSubquery& node,
                                                      const arrow::RecordBatch& outer, const fs::path& table_path) {
  std::vector<uint8_t> found(static_cast<size_t>(outer.num_rows()), 0);
  const Correlation correlation = correlation_of(*node.stmt, outer, table_path);
  bool answered = false;
  if (auto once = correlation.once(*node.stmt, outer, table_path)) {
    FastPath<std::vector<uint8_t>> flags = decorrelated_exists(*once);
    if (flags.is_error()) return std::move(flags).error();
    if (flags.ok()) {
      found = std::move(flags).value();
      answered = true;
    }
  }
  if (!answered)
    ZARN_TRY(for_each_run(*node.stmt, correlation, outer, table_path,
                        [&](std::optional<int64_t> row, const arrow::RecordBatch& r) -> Status {
                          // Only the row count matters: a row holding nothing but NULLs still
                          // makes EXISTS true, and so the answer itself is never NULL.
                          bool any = r.num_rows() > 0;
                          if (row)
                            found[static_cast<size_t>(*row)] = any;
                          else
                            std::fill(found.begin(), found.end(), any);
                          return ok_status();
                        }));
  arrow::BooleanBuilder b;
  for (uint8_t f : found)
    if (auto st = b.Append(static_cast<bool>(f)); !st.ok()) return invalid_data("{}", st.ToString());
  return finish(b);
}

// One value per outer row. Rows answered by columns of one type keep that
// type; mixed answers widen as numbers, then text, then booleans.
Result<std::shared_ptr<arrow::Array>> scalar_subquery(const SqlExpr::ScalarSubquery& node,
                                                      const arrow::RecordBatch& outer, const fs::path& table_path) {
  const int64_t n = outer.num_rows();
  const Correlation correlation = correlation_of(*node.stmt, outer, table_path);
  // Success here returns the finished column directly, so the cell handling and type merging below
  // apply only to answers gathered run by run.
  if (auto once = correlation.once(*node.stmt, outer, table_path)) {
    FastPath<std::shared_ptr<arrow::Array>> values = decorrelated_scalar(*once);
    if (values.is_error()) return std::move(values).error();
    if (values.ok()) return std::move(values).value();
  }
  // A null pointer in a cell means that the subquery gave no row for that outer row, which SQL
  // reads as NULL.
  std::vector<std::shared_ptr<arrow::Array>> cells(static_cast<size_t>(n));
  // An answer for every row is held once, not copied into each row's cell
  // (a reference count moved per outer row, twice, on the statement's thread).
  std::optional<std::shared_ptr<arrow::Array>> every;
  bool any_cell = false;
  // Writes the shared answer out into the cells. It does nothing when there is none, so it can be
  // called before each per-row write.
  auto spread_every = [&] {
    if (every) std::fill(cells.begin(), cells.end(), *every);
    every.reset();
  };
  ZARN_TRY(for_each_run(*node.stmt, correlation, outer, table_path,
                        [&](std::optional<int64_t> row, const arrow::RecordBatch& r) -> Status {
                          // A single outer row with two matches fails the whole expression, not
                          // just that row's answer.
                          if (r.num_rows() > 1) return invalid_data("Scalar subquery returned more than one row");
                          std::shared_ptr<arrow::Array> cell;
                          // The slice shares the result's buffers and always has length 1, which
                          // is why later code reads index 0. Only the first column is used.
                          if (r.num_rows() == 1 && r.num_columns() > 0) cell = r.column(0)->Slice(0, 1);
                          if (row) {
                            // A shared answer held so far must reach the cells before this row's
                            // own answer is stored, or the later spreading would overwrite it.
                            spread_every();
                            any_cell = true;
                            cells[static_cast<size_t>(*row)] = cell;
                          } else if (any_cell) {
                            std::fill(cells.begin(), cells.end(), cell);
                          } else {
                            every = cell;
                          }
                          return ok_status();
                        }));
  // `every` being set and the pointer inside it being null are different things: the first says
  // that one run answered all rows, the second that this run returned no row.
  if (every && n > 0) {
    const auto& cell = *every;
    if (!cell || cell->IsNull(0)) {
      // A NULL answer gives an int64 column of NULLs whatever type the subquery's column had,
      // matching the default type used further down when no cell has a value.
      auto nulls = arrow::MakeArrayOfNull(arrow::int64(), n);
      if (nulls.ok()) return *nulls;
    } else if (auto scalar = cell->GetScalar(0); scalar.ok()) {
      auto repeated = arrow::MakeArrayFromScalar(**scalar, n);
      // If the repeated column cannot be built or comes out with another type, nothing is returned
      // here and the general path below builds it from the cells.
      if (repeated.ok() && (*repeated)->type()->Equals(*cell->type())) return *repeated;
    }
  }
  spread_every();
  std::shared_ptr<arrow::DataType> type;
  bool mixed = false;
  for (const auto& c : cells) {
    // NULL cells have no say in the type, so a NULL from a column of another type does not make
    // the answers mixed.
    if (!c || c->IsNull(0)) continue;
    if (!type)
      type = c->type();
    else if (!type->Equals(*c->type()))
      mixed = true;
  }
  if (!type) type = arrow::int64();
  // One answer for every row (a subquery that runs once): the column is
  // that value repeated, built at once rather than joined from n pieces.
  if (!mixed && n > 0 && std::all_of(cells.begin(), cells.end(), [&](const auto& c) { return c == cells[0]; })) {
    // The test above compares pointers, not values: equal numbers from separate runs do not count
    // as one answer, but rows that all lack an answer do.
    const auto& cell = cells[0];
    if (!cell || cell->IsNull(0)) {
      auto nulls = arrow::MakeArrayOfNull(type, n);
      if (nulls.ok()) return *nulls;
    } else if (auto scalar = cell->GetScalar(0); scalar.ok()) {
      auto repeated = arrow::MakeArrayFromScalar(**scalar, n);
      if (repeated.ok() && (*repeated)->type()->Equals(*cell->type())) return *repeated;
    }
  }
  if (!mixed) {
    arrow::ArrayVector pieces;
    for (const auto& c : cells) {
      if (c && !c->IsNull(0)) {
        pieces.push_back(c);
      } else {
        // A NULL cell may carry another type or no array at all, so a one-row NULL of the common
        // type takes its place; Concatenate accepts only arrays of one type.
        auto null = arrow::MakeArrayOfNull(type, 1);
        if (!null.ok()) return invalid_data("{}", null.status().ToString());
        pieces.push_back(*null);
      }
    }
    // An outer batch without rows ends up here. Concatenate refuses an empty list, so an empty
    // int64 array is returned instead.
    if (pieces.empty()) {
      auto empty = arrow::MakeArrayOfNull(type, 0);
      if (!empty.ok()) return invalid_data("{}", empty.status().ToString());
      return *empty;
    }
    auto joined = arrow::Concatenate(pieces);
    if (!joined.ok()) return invalid_data("{}", joined.status().ToString());
    return *joined;
  }
  // Mixed kinds: a float column when any answer is a float (integers
  // converted), else text, else booleans; other answers become NULL.
  std::vector<data::Value> values;
  bool any_float = false, any_text = false;
  for (const auto& c : cells) {
    values.push_back(c ? storage::arrow_value_at(*c, 0) : data::Value());
    any_float = any_float || values.back().kind() == data::ValueKind::Float64;
    any_text = any_text || values.back().kind() == data::ValueKind::String;
  }
  auto append_all = [&](auto& builder, auto take) -> Result<std::shared_ptr<arrow::Array>> {
    for (const auto& v : values)
      if (auto st = take(builder, v); !st.ok()) return invalid_data("{}", st.ToString());
    return finish(builder);
  };
  using K = data::ValueKind;
  // Float is tested first, so it wins over text: the answers 1 (Int64), 2.5 and 'x' become 1.0,
  // 2.5 and NULL.
  if (any_float) {
    arrow::DoubleBuilder b;
    return append_all(b, [](auto& bb, const data::Value& v) {
      if (v.kind() == K::Float64) return bb.Append(v.as_float64());
      if (v.kind() == K::Int64) return bb.Append(static_cast<double>(v.as_int64()));
      return bb.AppendNull();
    });
  }
  if (any_text) {
    arrow::StringBuilder b;
    return append_all(b, [](auto& bb, const data::Value& v) {
      return v.kind() == K::String ? bb.Append(v.as_string()) : bb.AppendNull();
    });
  }
  arrow::BooleanBuilder b;
  return append_all(b, [](auto& bb, const data::Value& v) {
    return v.kind() == K::Bool ? bb.Append(v.as_bool()) : bb.AppendNull();
  });
}

}  // namespace subquery_internals

std::string value_key(const data::Value& v) {
  using K = data::ValueKind;
  // to_chars writes no terminator, so the string ends at the returned pointer. The 32 bytes hold
  // any 64-bit integer and the shortest exact form of any double.
  auto num = [](auto x) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
  };
  switch (v.kind()) {
    case K::Bool: return v.as_bool() ? "b1" : "b0";
    // Integers of all widths share the prefix "i", so 7 gives "i7" from Int8 and from UInt64
    // alike. The prefix also keeps the text '7', keyed "s7", apart from the number.
    case K::Int8: return "i" + num(v.as_int8());
    case K::Int16: return "i" + num(v.as_int16());
    case K::Int32: return "i" + num(v.as_int32());
    case K::Int64: return "i" + num(v.as_int64());
    case K::UInt8: return "i" + num(v.as_uint8());
    case K::UInt16: return "i" + num(v.as_uint16());
    case K::UInt32: return "i" + num(v.as_uint32());
    case K::UInt64: return "i" + num(v.as_uint64());
    case K::Float32:
    case K::Float64: {
      double d = v.kind() == K::Float32 ? v.as_float32() : v.as_float64();
      // 3.0 becomes "i3" and meets the integer 3, while 3.5 becomes "f3.5"; -0.0 becomes "i0" like
      // 0. The bound keeps the cast inside int64, whose limit is about 9.22e18, and the finite
      // test keeps infinities and NaN away from it.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return "i" + num(static_cast<int64_t>(d));
      return "f" + num(d);
    }
    case K::String: return "s" + v.as_string();
    case K::Timestamp: return "t" + num(v.as_timestamp());
    case K::Date: return "d" + num(v.as_date());
    case K::Binary:
    case K::Blob:
    case K::FixedList: return "x" + std::string(v.as_bytes().begin(), v.as_bytes().end());
    case K::Json: return "j" + data::json_text(v.as_json());
    default: return "?";
  }
}

}  // namespace zarn::query
