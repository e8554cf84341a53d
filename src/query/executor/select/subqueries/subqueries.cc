#include "query/executor/select/subqueries/subqueries.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/format.h"
#include "common/tasks/cancel.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/select/subqueries/correlated_lookup.h"
#include "query/executor/select/subqueries/decorrelation.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using sql::SqlExpr;
using Batch = std::shared_ptr<arrow::RecordBatch>;

namespace {

bool is_subquery(const SqlExpr& e) {
  return e.is<SqlExpr::InSubquery>() || e.is<SqlExpr::ExistsSubquery>() || e.is<SqlExpr::ScalarSubquery>();
}

// The names the subquery's own FROM and JOIN tables go by: a table's alias,
// its name only when it has none (in `FROM t AS t2`, `t.k` is the outer
// row's: each alias is an instance of its own).
std::vector<std::string> inner_names(const sql::SelectStatement& sub) {
  std::vector<std::string> out;
  auto add = [&](const sql::FromItem& item) {
    if (auto* t = item.as<sql::FromItem::Table>()) {
      out.push_back(t->alias.value_or(t->table));
    } else if (auto* d = item.as<sql::FromItem::DirectFile>()) {
      out.push_back(d->alias.value_or(d->file));
    } else if (auto* q = item.as<sql::FromItem::Subquery>()) {
      out.push_back(q->alias);
    }
  };
  if (sub.from) add(*sub.from);
  for (const auto& j : sub.joins) add(j.right);
  return out;
}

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

// The columns of the subquery's own tables (and "_id"); none unless every
// FROM and JOIN item is a table that exists.
std::optional<std::vector<std::string>> own_columns(const sql::SelectStatement& sub, const fs::path& table_path) {
  std::vector<std::string> out{"_id"};
  std::vector<const sql::FromItem*> items;
  if (sub.from) items.push_back(&*sub.from);
  for (const auto& j : sub.joins) items.push_back(&j.right);
  for (const auto* item : items) {
    if (!item->as<sql::FromItem::Table>()) return std::nullopt;
    sql::SelectStatement single;
    single.from = *item;
    auto path = subquery_table_path(single, table_path);
    if (!path || !storage::table_present(*path)) return std::nullopt;
    auto table = get_or_open_table_storage(*path);
    if (!table.ok()) return std::nullopt;
    for (const auto& [name, type] : (*table)->column_schema()) out.push_back(name);
  }
  return out;
}

const sql::SelectStatement* subquery_statement(const SqlExpr& e) {
  if (auto* in = e.as<SqlExpr::InSubquery>()) return &*in->stmt;
  if (auto* ex = e.as<SqlExpr::ExistsSubquery>()) return &*ex->stmt;
  if (auto* sc = e.as<SqlExpr::ScalarSubquery>()) return &*sc->stmt;
  return nullptr;
}

sql::SelectStatement* subquery_statement(SqlExpr& e) {
  return const_cast<sql::SelectStatement*>(subquery_statement(std::as_const(e)));
}

// Whether a statement's own scope holds the reference as written: a
// qualified one by the name of one of its FROM or JOIN items, a bare one by
// a column of its tables. A bare name is taken as held where those columns
// are unknown, so that it is never bound to an outer row it may not name.
bool held_by_scope(std::string_view written, const std::vector<std::string>& names,
                   const std::vector<std::string>* columns) {
  std::string_view name = trim_double_quotes(written);
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    for (const auto& n : names)
      if (name.substr(0, dot) == n) return true;
    return false;
  }
  if (!columns) return true;
  for (const auto& c : *columns)
    if (c == name) return true;
  return false;
}

// The SELECT bodies of the statement's FROM and JOIN items that are derived
// tables.
std::vector<sql::SelectStatement*> derived_tables(sql::SelectStatement& s) {
  std::vector<sql::SelectStatement*> out;
  auto add = [&](sql::FromItem& item) {
    if (auto* q = std::get_if<sql::FromItem::Subquery>(&item.source))
      if (auto* body = q->stmt->as<sql::SelectStatement>()) out.push_back(body);
  };
  if (s.from) add(*s.from);
  for (auto& j : s.joins) add(j.right);
  return out;
}

std::vector<const sql::SelectStatement*> derived_tables(const sql::SelectStatement& s) {
  auto mutable_list = derived_tables(const_cast<sql::SelectStatement&>(s));
  return {mutable_list.begin(), mutable_list.end()};
}

// The subquery's outer references and, when every FROM and JOIN item is a
// table that exists, its tables' columns.
struct Correlation {
  std::optional<std::vector<std::string>> inner_columns;
  std::vector<std::string> refs;

  // The subquery as the once-for-all-rows road takes it, when it is correlated.
  std::optional<CorrelatedSubquery> once(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                         const fs::path& table_path) const {
    if (refs.empty() || !inner_columns) return std::nullopt;
    return CorrelatedSubquery{sub, outer, refs, *inner_columns, table_path};
  }
};

Correlation correlation_of(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                           const fs::path& table_path) {
  Correlation c;
  c.inner_columns = own_columns(sub, table_path);
  c.refs = correlated_outer_columns(sub, *outer.schema(), c.inner_columns ? &*c.inner_columns : nullptr, table_path);
  return c;
}

// The outer rows the statement must run for: one run for all rows when it
// is uncorrelated.
template <class PerRun>
Status for_each_run(const sql::SelectStatement& sub, const Correlation& correlation, const arrow::RecordBatch& outer,
                    const fs::path& table_path, PerRun per_run) {
  const auto& refs = correlation.refs;
  if (refs.empty()) {
    ZARN_ASSIGN_OR_RETURN(auto result, run_subquery(sub, table_path));
    return per_run(std::nullopt, *result);
  }
  if (correlation.inner_columns) {
    FastPath<bool> looked_up = answer_by_lookup(sub, outer, refs, *correlation.inner_columns, table_path,
                                                [&](int64_t row, const arrow::RecordBatch& r) { return per_run(row, r); });
    if (looked_up.is_error()) return std::move(looked_up).error();
    if (looked_up.ok()) return ok_status();
  }
  for (int64_t row = 0; row < outer.num_rows(); ++row) {
    ZARN_TRY(check_cancelled());
    ZARN_ASSIGN_OR_RETURN(auto bound, substitute_outer_refs(sub, outer, row, refs, table_path));
    ZARN_ASSIGN_OR_RETURN(auto result, run_subquery(bound, table_path));
    ZARN_TRY(per_run(row, *result));
  }
  return ok_status();
}

// IN and NOT IN by SQL's three-valued rule: against no rows the answer is
// false (NOT IN: true); otherwise a NULL left value, or a value matching no
// row of a subquery that returned a NULL, is unknown (NULL) either way.
Result<std::shared_ptr<arrow::Array>> in_subquery(const SqlExpr::InSubquery& node, const arrow::RecordBatch& outer,
                                                  const fs::path& table_path) {
  std::shared_ptr<arrow::Array> left;
  if (node.left) {
    ZARN_ASSIGN_OR_RETURN(left, evaluate_expr(outer, **node.left));
  } else {
    std::string_view name = trim_double_quotes(node.column);
    left = batch_column_by_name(outer, name);
    if (!left) return not_found("Column: {}", name);
  }
  enum : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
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
    const int first = star && r.num_columns() > 1 && r.schema()->field(0)->name() == "_id" ? 1 : 0;
    if (r.num_columns() - first > 1) return invalid_input("subquery has too many columns");
    if (r.num_rows() == 0) return keys;
    keys.any_row = true;
    const auto& col = *r.column(first);
    for (int64_t i = 0; i < col.length(); ++i) {
      if (col.IsNull(i)) {
        keys.any_null = true;
        continue;
      }
      data::Value v = storage::arrow_value_at(col, i);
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
    if (r.num_columns() - first != 1) return false;
    const auto& col = r.column(first);
    auto signed_integer = [](const arrow::DataType& t) { return arrow::is_integer(t.id()) && t.id() != arrow::Type::UINT64; };
    if (!signed_integer(*col->type()) || !signed_integer(*left->type())) return false;
    ZARN_ASSIGN_OR_RETURN_ARROW(auto values, arrow::compute::Cast(*col, arrow::int64()));
    ZARN_ASSIGN_OR_RETURN_ARROW(auto probes, arrow::compute::Cast(*left, arrow::int64()));
    const auto& v = static_cast<const arrow::Int64Array&>(*values);
    const auto& p = static_cast<const arrow::Int64Array&>(*probes);
    bool any_null = false;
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
    const bool by_bits =
        span != 0 && span <= std::max<uint64_t>(uint64_t{1} << 16, 64 * static_cast<uint64_t>(v.length()));
    std::vector<uint64_t> bits(by_bits ? (span + 63) / 64 : 0);
    std::unordered_set<int64_t> set;
    if (!by_bits) set.reserve(static_cast<size_t>(v.length()));
    for (int64_t i = 0; i < v.length(); ++i) {
      if (v.IsNull(i)) continue;
      if (by_bits) {
        const uint64_t at = static_cast<uint64_t>(v.Value(i)) - static_cast<uint64_t>(low);
        bits[at >> 6] |= uint64_t{1} << (at & 63);
      } else {
        set.insert(v.Value(i));
      }
    }
    auto holds = [&](int64_t x) {
      if (!by_bits) return set.count(x) > 0;
      const uint64_t at = static_cast<uint64_t>(x) - static_cast<uint64_t>(low);
      return at < span && (bits[at >> 6] >> (at & 63) & 1) != 0;
    };
    for (int64_t i = 0; i < p.length(); ++i) {
      uint8_t answer = kFalse;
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
                            ZARN_ASSIGN_OR_RETURN(bool done, integer_members(r));
                            if (done) return ok_status();
                          }
                          ZARN_ASSIGN_OR_RETURN(auto keys, keys_of(r));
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
  if (auto once = correlation.once(*node.stmt, outer, table_path)) {
    FastPath<std::shared_ptr<arrow::Array>> values = decorrelated_scalar(*once);
    if (values.is_error()) return std::move(values).error();
    if (values.ok()) return std::move(values).value();
  }
  std::vector<std::shared_ptr<arrow::Array>> cells(static_cast<size_t>(n));
  ZARN_TRY(for_each_run(*node.stmt, correlation, outer, table_path,
                        [&](std::optional<int64_t> row, const arrow::RecordBatch& r) -> Status {
                          if (r.num_rows() > 1) return invalid_data("Scalar subquery returned more than one row");
                          std::shared_ptr<arrow::Array> cell;
                          if (r.num_rows() == 1 && r.num_columns() > 0) cell = r.column(0)->Slice(0, 1);
                          if (row)
                            cells[static_cast<size_t>(*row)] = cell;
                          else
                            std::fill(cells.begin(), cells.end(), cell);
                          return ok_status();
                        }));
  std::shared_ptr<arrow::DataType> type;
  bool mixed = false;
  for (const auto& c : cells) {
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
        auto null = arrow::MakeArrayOfNull(type, 1);
        if (!null.ok()) return invalid_data("{}", null.status().ToString());
        pieces.push_back(*null);
      }
    }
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

SqlExpr literal(data::Value v) { return SqlExpr(SqlExpr::Literal{std::move(v)}); }


}  // namespace

const std::string* column_field(const SqlExpr& e) {
  if (auto* n = e.as<SqlExpr::Like>()) return &n->column;
  if (auto* n = e.as<SqlExpr::Regexp>()) return &n->column;
  if (auto* n = e.as<SqlExpr::In>()) return &n->column;
  if (auto* n = e.as<SqlExpr::InSubquery>()) return n->left ? nullptr : &n->column;
  if (auto* n = e.as<SqlExpr::Between>()) return &n->column;
  if (auto* n = e.as<SqlExpr::IsNull>()) return &n->column;
  return nullptr;
}

std::string* column_field(SqlExpr& e) { return const_cast<std::string*>(column_field(std::as_const(e))); }

std::shared_ptr<arrow::Array> outer_column(const arrow::RecordBatch& outer, std::string_view ref) {
  if (auto c = batch_column_by_name(outer, ref)) return c;
  std::string_view name = trim_double_quotes(ref);
  if (name.find('.') != std::string_view::npos) return nullptr;
  std::shared_ptr<arrow::Array> found;
  const auto& fields = outer.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i]->name();
    size_t dot = f.rfind('.');
    if (dot == std::string_view::npos || f.substr(dot + 1) != name) continue;
    if (found) return nullptr;  // ambiguous
    found = outer.column(static_cast<int>(i));
  }
  return found;
}

std::string value_key(const data::Value& v) {
  using K = data::ValueKind;
  auto num = [](auto x) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
  };
  switch (v.kind()) {
    case K::Bool: return v.as_bool() ? "b1" : "b0";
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

bool contains_subquery(const SqlExpr& expr) {
  std::vector<const SqlExpr*> stack{&expr};
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    if (is_subquery(*e)) return true;
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  return false;
}

std::vector<std::string> correlated_outer_columns(const sql::SelectStatement& sub, const arrow::Schema& outer,
                                                  const std::vector<std::string>* inner_columns,
                                                  const fs::path& table_path) {
  std::vector<std::string> refs;
  const std::vector<std::string> inner = inner_names(sub);
  auto add = [&](std::string_view name) {
    for (const auto& r : refs)
      if (r == name) return;
    refs.emplace_back(name);
  };
  auto consider = [&](std::string_view written) {
    std::string_view name = trim_double_quotes(written);
    size_t dot = name.find('.');
    std::string_view part = name;
    if (dot == std::string_view::npos) {
      if (!inner_columns) return;
      for (const auto& c : *inner_columns)
        if (c == name) return;
    } else {
      for (const auto& n : inner)
        if (name.substr(0, dot) == n) return;
      part = name.substr(dot + 1);
    }
    bool is_outer = false;
    for (const auto& f : outer.fields()) {
      std::string_view field = trim_double_quotes(f->name());
      size_t fdot = field.rfind('.');
      is_outer = is_outer || field == name || field == part ||
                 (fdot != std::string_view::npos && field.substr(fdot + 1) == part);
    }
    if (is_outer) add(name);
  };
  // The WHERE, HAVING and select list may all read the outer row.
  std::vector<const SqlExpr*> roots;
  if (sub.where_clause) roots.push_back(&*sub.where_clause);
  if (sub.having) roots.push_back(&*sub.having);
  for (const auto& item : sub.columns) {
    if (const auto* e = item.as<sql::SelectColumn::Expression>()) roots.push_back(&e->expr);
    if (const auto* c = item.as<sql::SelectColumn::Column>()) consider(c->name);
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) consider(c->column);
  }
  for (const auto& j : sub.joins) roots.push_back(&j.on);
  // A nested subquery's (or derived table's) references that neither it nor
  // this statement holds name the outer row too.
  auto nested = [&](const sql::SelectStatement& n) {
    const auto n_columns = own_columns(n, table_path);
    for (const auto& r : correlated_outer_columns(n, outer, n_columns ? &*n_columns : nullptr, table_path))
      if (!held_by_scope(r, inner, inner_columns)) add(r);
  };
  std::vector<const SqlExpr*> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->as<SqlExpr::Column>()) consider(c->name);
    if (const std::string* field = column_field(*e)) consider(*field);
    if (const sql::SelectStatement* n = subquery_statement(*e)) nested(*n);
    // Children in reverse so that references are listed left to right.
    std::vector<const SqlExpr*> children;
    for_each_child(*e, [&](const SqlExpr& c) { children.push_back(&c); });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  for (const sql::SelectStatement* d : derived_tables(sub)) nested(*d);
  return refs;
}

bool subqueries_uncorrelated(const SqlExpr& expr, const arrow::Schema& outer, const fs::path& table_path) {
  std::vector<const SqlExpr*> stack{&expr};
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    const sql::SelectStatement* sub = nullptr;
    if (auto* in = e->as<SqlExpr::InSubquery>()) sub = &*in->stmt;
    if (auto* ex = e->as<SqlExpr::ExistsSubquery>()) sub = &*ex->stmt;
    if (auto* sc = e->as<SqlExpr::ScalarSubquery>()) sub = &*sc->stmt;
    if (sub) {
      const auto inner = own_columns(*sub, table_path);
      if (!correlated_outer_columns(*sub, outer, inner ? &*inner : nullptr, table_path).empty()) return false;
    }
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  return true;
}

Result<sql::SelectStatement> substitute_outer_refs(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                                   int64_t row, const std::vector<std::string>& outer_refs,
                                                   const fs::path& table_path) {
  sql::SelectStatement out = sub;
  // The outer row's value of a reference, or none when it is not one.
  auto outer_value = [&](std::string_view written) -> std::optional<data::Value> {
    std::string_view name = trim_double_quotes(written);
    bool listed = false;
    for (const auto& r : outer_refs) listed = listed || r == name;
    if (!listed) return std::nullopt;
    auto column = outer_column(outer, name);
    if (!column) return std::nullopt;
    return storage::arrow_value_at(*column, row);
  };
  // Plain select items that name the outer row become its value.
  for (auto& item : out.columns) {
    std::optional<std::string> name, alias;
    if (const auto* c = item.as<sql::SelectColumn::Column>()) name = c->name, alias = c->name;
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) name = c->column, alias = c->alias;
    if (!name) continue;
    if (auto v = outer_value(*name)) item = sql::SelectColumn{sql::SelectColumn::Expression{literal(std::move(*v)), alias}};
  }
  // The outer row's references inside a nested subquery or derived table,
  // where no nearer scope holds them, take its values as well.
  // Whether any reference is bare: only those need the nested tables'
  // columns, which cost opening the tables on every outer row.
  const bool any_bare = std::any_of(outer_refs.begin(), outer_refs.end(), [](const std::string& r) {
    return trim_double_quotes(r).find('.') == std::string_view::npos;
  });
  auto substitute_nested = [&](sql::SelectStatement& nested) -> Status {
    const auto nested_columns = any_bare ? own_columns(nested, table_path) : std::nullopt;
    const std::vector<std::string> nested_names = inner_names(nested);
    std::vector<std::string> below;
    for (const auto& r : outer_refs)
      if (!held_by_scope(r, nested_names, nested_columns ? &*nested_columns : nullptr)) below.push_back(r);
    if (below.empty()) return ok_status();
    ZARN_ASSIGN_OR_RETURN(nested, substitute_outer_refs(nested, outer, row, below, table_path));
    return ok_status();
  };
  for (sql::SelectStatement* d : derived_tables(out)) ZARN_TRY(substitute_nested(*d));
  std::vector<SqlExpr*> stack;
  if (out.where_clause) stack.push_back(&*out.where_clause);
  if (out.having) stack.push_back(&*out.having);
  for (auto& item : out.columns)
    if (auto* e = std::get_if<sql::SelectColumn::Expression>(&item.item)) stack.push_back(&e->expr);
  for (auto& j : out.joins) stack.push_back(&j.on);
  while (!stack.empty()) {
    SqlExpr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->as<SqlExpr::Column>()) {
      if (auto v = outer_value(c->name)) *e = literal(std::move(*v));
      continue;
    }
    if (sql::SelectStatement* nested = subquery_statement(*e)) {
      ZARN_TRY(substitute_nested(*nested));
      if (auto* in = e->as<SqlExpr::InSubquery>(); in && !in->left) {
        if (auto v = outer_value(in->column)) {
          in->left = SqlExpr::Ptr(literal(std::move(*v)));
          in->column.clear();
        }
      }
      if (auto* in = e->as<SqlExpr::InSubquery>(); in && in->left) stack.push_back(&**in->left);
      continue;
    }
    if (const std::string* field = column_field(*e)) {
      if (auto v = outer_value(*field)) {
        if (auto* n = e->as<SqlExpr::IsNull>()) {
          *e = literal(data::Value::boolean(v->is_null() != n->negated));
          continue;
        }
        if (auto* n = e->as<SqlExpr::In>()) {
          if (v->is_null()) {
            *e = literal(data::Value());
            continue;
          }
          bool member = false;
          for (const auto& x : n->values) member = member || (!x.is_null() && value_key(x) == value_key(*v));
          *e = literal(data::Value::boolean(member != n->negated));
          continue;
        }
        if (auto* n = e->as<SqlExpr::Between>()) {
          SqlExpr ge(SqlExpr::BinaryOp{SqlExpr::Ptr(literal(*v)), sql::BinaryOperator::Ge, std::move(n->low)});
          SqlExpr le(SqlExpr::BinaryOp{SqlExpr::Ptr(literal(*v)), sql::BinaryOperator::Le, std::move(n->high)});
          SqlExpr both(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(ge)), sql::BinaryOperator::And, SqlExpr::Ptr(std::move(le))});
          bool negated = n->negated;
          *e = negated ? SqlExpr(SqlExpr::UnaryOp{sql::UnaryOperator::Not, SqlExpr::Ptr(std::move(both))})
                       : std::move(both);
          // The bounds may refer to the outer row too.
          stack.push_back(e);
          continue;
        }
        return unsupported("Statement type not supported");
      }
    }
    for_each_child(*e, [&](SqlExpr& c) { stack.push_back(&c); });
  }
  return out;
}

std::vector<const SqlExpr*> conjuncts_of(const SqlExpr& e) {
  std::vector<const SqlExpr*> out, stack{&e};
  while (!stack.empty()) {
    const SqlExpr* x = stack.back();
    stack.pop_back();
    if (const auto* p = x->as<SqlExpr::Paren>()) {
      stack.push_back(&*p->expr);
    } else if (const auto* b = x->as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And) {
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

namespace {

Result<Batch> take_rows(const Batch& rows, const std::vector<int64_t>& positions) {
  auto indices = std::make_shared<arrow::Int64Array>(static_cast<int64_t>(positions.size()),
                                                     arrow::Buffer::Wrap(positions));
  auto taken = arrow::compute::Take(arrow::Datum(rows), arrow::Datum(indices));
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return taken->record_batch();
}

// The rows of `rows` at `positions`, of the columns conjunct `c` may read:
// those whose name, without qualifier, quotes or case, is a name anywhere in
// it (subqueries included); every column when it holds a source whose
// names cannot be seen, or names none of them.
Result<Batch> rows_for_conjunct(const Batch& rows, const std::vector<int64_t>& positions, const SqlExpr& c) {
  std::vector<std::string> names;
  sql::collect_expr_columns_into(c, names);
  auto plain = [](std::string_view name) {
    std::string out;
    for (char ch : sql::bare_column_name(name))
      if (ch != '"') out += ascii_lower(ch);
    return out;
  };
  std::unordered_set<std::string> read;
  bool unknown = false;
  for (const auto& n : names) {
    unknown = unknown || n == sql::kUnknownNames;
    read.insert(plain(n));
  }
  std::vector<int> columns;
  for (int i = 0; i < rows->num_columns(); ++i)
    if (unknown || read.count(plain(rows->schema()->field(i)->name()))) columns.push_back(i);
  if (columns.empty() || columns.size() == static_cast<size_t>(rows->num_columns())) return take_rows(rows, positions);
  auto narrow = rows->SelectColumns(columns);
  if (!narrow.ok()) return invalid_data("{}", narrow.status().ToString());
  return take_rows(*narrow, positions);
}

}  // namespace

// The EXISTS node of a conjunct `EXISTS (...)` or `NOT EXISTS (...)`.
const SqlExpr::ExistsSubquery* exists_conjunct(const SqlExpr& c, bool* negated) {
  const SqlExpr* e = &c;
  *negated = false;
  while (const auto* p = e->as<SqlExpr::Paren>()) e = &*p->expr;
  if (const auto* u = e->as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    *negated = true;
    e = &*u->expr;
    while (const auto* p = e->as<SqlExpr::Paren>()) e = &*p->expr;
  }
  return e->as<SqlExpr::ExistsSubquery>();
}

// Conjuncts EXISTS and NOT EXISTS over one table linked alike to the rows
// (decorrelated_exists_together), answered from one read of it: the
// positions of the rows that pass them all, those conjuncts taken out of
// `conjuncts`; none where fewer than two such conjuncts are found or the
// read together does not apply (the "sharedexists" family).
Result<std::optional<std::vector<int64_t>>> exists_read_together(const Batch& rows,
                                                                 std::vector<const SqlExpr*>& conjuncts,
                                                                 const fs::path& table_path) {
  using Kept = std::optional<std::vector<int64_t>>;
  if (conjuncts.size() < 2 || rows->num_rows() == 0 || !route_family_enabled("sharedexists")) return Kept();
  std::vector<size_t> at;
  std::vector<bool> negated;
  std::vector<Correlation> correlations;
  std::vector<CorrelatedSubquery> subs;
  for (size_t k = 0; k < conjuncts.size(); ++k) {
    bool no = false;
    const auto* node = exists_conjunct(*conjuncts[k], &no);
    if (!node) continue;
    at.push_back(k);
    negated.push_back(no);
    correlations.push_back(correlation_of(*node->stmt, *rows, table_path));
  }
  if (at.size() < 2) return Kept();
  for (size_t j = 0; j < at.size(); ++j) {
    bool no = false;
    auto once = correlations[j].once(*exists_conjunct(*conjuncts[at[j]], &no)->stmt, *rows, table_path);
    if (!once) return Kept();
    subs.push_back(*once);
  }
  FastPath<std::vector<std::vector<uint8_t>>> flags = decorrelated_exists_together(subs);
  if (flags.is_error()) return std::move(flags).error();
  if (!flags.ok()) return Kept();
  const auto& found = flags.value();
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < rows->num_rows(); ++i) {
    bool pass = true;
    for (size_t j = 0; j < found.size() && pass; ++j) pass = (found[j][static_cast<size_t>(i)] != 0) != negated[j];
    if (pass) kept.push_back(i);
  }
  for (size_t j = at.size(); j-- > 0;) conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(at[j]));
  append_route_detail(" (EXISTS subqueries over one table read together)");
  return Kept(std::move(kept));
}

Result<std::optional<Batch>> filter_with_subqueries(const Batch& batch, const SqlExpr& where,
                                                    const fs::path& table_path) {
  if (!contains_subquery(where)) return std::optional<Batch>();
  std::vector<const SqlExpr*> plain, with_subqueries;
  for (const SqlExpr* c : conjuncts_of(where)) (contains_subquery(*c) ? with_subqueries : plain).push_back(c);
  Batch rows = batch;
  for (const SqlExpr* c : plain) {
    if (rows->num_rows() == 0) break;
    ZARN_ASSIGN_OR_RETURN(rows, filter_batch(rows, *c));
  }
  if (with_subqueries.empty()) return std::optional<Batch>(std::move(rows));
  // The rows still in question, by position in `rows`. Past the first
  // conjunct, a conjunct sees them through the columns it may read alone,
  // and every column is cut to the rows kept once at the end: a filtered
  // copy of every column per conjunct held the input twice over (TPC-H
  // Q21's 188,000 joined rows: 36 MB).
  std::vector<int64_t> kept;
  bool narrowed = false;
  ZARN_ASSIGN_OR_RETURN(auto together, exists_read_together(rows, with_subqueries, table_path));
  if (together) {
    kept = std::move(*together);
    narrowed = true;
  }
  for (size_t k = 0; k < with_subqueries.size(); ++k) {
    const SqlExpr& c = *with_subqueries[k];
    Batch input = rows;
    if (narrowed) {
      if (kept.empty()) break;
      ZARN_ASSIGN_OR_RETURN(input, rows_for_conjunct(rows, kept, c));
    }
    if (input->num_rows() == 0) break;
    ZARN_ASSIGN_OR_RETURN(auto resolved, resolve_subqueries(input, c, table_path));
    // The hidden answer columns are dropped again: only the rows change.
    ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*resolved->batch, resolved->expr));
    std::vector<int64_t> passed;
    for (int64_t i = 0; i < mask->length(); ++i)
      if (mask->IsValid(i) && mask->Value(i)) passed.push_back(narrowed ? kept[static_cast<size_t>(i)] : i);
    kept = std::move(passed);
    narrowed = true;
  }
  ZARN_ASSIGN_OR_RETURN(auto taken, take_rows(rows, kept));
  return std::optional<Batch>(std::move(taken));
}

Result<std::optional<ResolvedSubqueries>> resolve_subqueries(const Batch& batch, const SqlExpr& expr,
                                                             const fs::path& table_path) {
  if (!contains_subquery(expr)) return std::optional<ResolvedSubqueries>();
  ResolvedSubqueries out{batch, expr};
  std::vector<SqlExpr*> stack{&out.expr};
  int next = 0;
  while (!stack.empty()) {
    SqlExpr* e = stack.back();
    stack.pop_back();
    if (!is_subquery(*e)) {
      for_each_child(*e, [&](SqlExpr& c) { stack.push_back(&c); });
      continue;
    }
    // Answers are computed over the outer rows only: earlier hidden columns
    // are not outer columns.
    std::shared_ptr<arrow::Array> answers;
    if (auto* in = e->as<SqlExpr::InSubquery>()) {
      ZARN_ASSIGN_OR_RETURN(answers, in_subquery(*in, *batch, table_path));
    } else if (auto* ex = e->as<SqlExpr::ExistsSubquery>()) {
      ZARN_ASSIGN_OR_RETURN(answers, exists_subquery(*ex, *batch, table_path));
    } else {
      ZARN_ASSIGN_OR_RETURN(answers, scalar_subquery(*e->as<SqlExpr::ScalarSubquery>(), *batch, table_path));
    }
    std::string name = format("{}{}", kSubqueryColumnPrefix, next++);
    auto added = out.batch->AddColumn(out.batch->num_columns(), arrow::field(name, answers->type(), true), answers);
    if (!added.ok()) return invalid_data("{}", added.status().ToString());
    out.batch = *added;
    // A Boolean answer reads as "column = TRUE" (the same truth value), so
    // that it is a comparison wherever a predicate is expected.
    SqlExpr column(SqlExpr::Column{std::move(name)});
    if (answers->type_id() == arrow::Type::BOOL)
      *e = SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(column)), sql::BinaryOperator::Eq,
                                     SqlExpr::Ptr(literal(data::Value::boolean(true)))});
    else
      *e = std::move(column);
  }
  return std::optional<ResolvedSubqueries>(std::move(out));
}

namespace {

// With no table selected the default path is the database directory itself.
fs::path subquery_base_dir(const fs::path& default_table_path) {
  const bool is_table = default_table_path.extension() == ".zarn";
  return is_table && default_table_path.has_parent_path() ? default_table_path.parent_path() : default_table_path;
}

}  // namespace

std::optional<fs::path> subquery_table_path(const sql::SelectStatement& stmt, const fs::path& default_table_path) {
  if (!stmt.from) return std::nullopt;
  auto* t = stmt.from->as<sql::FromItem::Table>();
  if (!t) return std::nullopt;
  return resolve_table_path(t->table, subquery_base_dir(default_table_path), default_table_path);
}

Result<ExecutionResult> execute_subquery_select(const sql::SelectStatement& stmt, const fs::path& default_table_path) {
  // Joins are planned on the statement road.
  if (!stmt.joins.empty())
    return execute_statement(sql::SqlStatement(stmt), subquery_base_dir(default_table_path), default_table_path);
  const fs::path table_path = subquery_table_path(stmt, default_table_path).value_or(default_table_path);
  return execute_select(stmt, table_path, subquery_base_dir(default_table_path), default_table_path);
}

}  // namespace zarn::query
