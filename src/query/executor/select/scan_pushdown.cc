#include "query/executor/select/scan_pushdown.h"

#include <arrow/record_batch.h>
#include <roaring/roaring64map.hh>

#include <cmath>
#include <limits>

#include "common/ascii.h"
#include "fts/posting.h"
#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/exact_literals.h"
#include "query/executor/expressions/predicate.h"
#include "query/executor/routes/route_support.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"
#include "storage/api/schema.h"

namespace zarn::query {

namespace {

using sql::BinaryOperator;
using sql::SqlExpr;
using storage::ScanFilter;
using storage::ScanValue;
using Kind = ScanValue::Kind;


std::optional<ScanValue> plain_literal(const data::Value& v) {
  using data::ValueKind;
  switch (v.kind()) {
    case ValueKind::Int8: return ScanValue::from_int(v.as_int8());
    case ValueKind::Int16: return ScanValue::from_int(v.as_int16());
    case ValueKind::Int32: return ScanValue::from_int(v.as_int32());
    case ValueKind::Int64: return ScanValue::from_int(v.as_int64());
    case ValueKind::UInt8: return ScanValue::from_uint(v.as_uint8());
    case ValueKind::UInt16: return ScanValue::from_uint(v.as_uint16());
    case ValueKind::UInt32: return ScanValue::from_uint(v.as_uint32());
    case ValueKind::UInt64: return ScanValue::from_uint(v.as_uint64());
    case ValueKind::Float32:
    case ValueKind::Float64: {
      const double d = v.kind() == ValueKind::Float32 ? double(v.as_float32()) : v.as_float64();
      if (!std::isfinite(d)) return std::nullopt;
      return ScanValue::from_float(d);
    }
    case ValueKind::String: return ScanValue::from_string(v.as_string());
    case ValueKind::Bool: return ScanValue::from_bool(v.as_bool());
    default: return std::nullopt;
  }
}

std::optional<ScanValue> negated(const ScanValue& v) {
  switch (v.kind()) {
    case Kind::Int:
      if (v.as_int() == std::numeric_limits<int64_t>::min()) return std::nullopt;
      return ScanValue::from_int(-v.as_int());
    case Kind::Float: return ScanValue::from_float(-v.as_float());
    default: return std::nullopt;
  }
}

// How the evaluator reads a column, as far as a pushed filter cares.
enum class ColumnKind { Signed, Unsigned, Float, Text, Boolean, Date, Timestamp };

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Decides, leaf by leaf, whether the filter answers as the evaluator does
// over the table's columns. Without a table every leaf passes: the plain
// conversion.
class Gate {
 public:
  Gate(const storage::TableStorage* table, const std::vector<std::string>* names, bool unsigned_columns = false)
      : table_(table), names_(names), unsigned_(unsigned_columns) {}

  // A text compared with a date or timestamp column reads as the evaluator
  // reads it: its days or microseconds since 1970, the column's stored
  // cells; with a UInt64 column, its number.
  ScanValue stored(const std::string& ref, ScanValue v) const {
    // The storage compares a UInt64 column with unsigned literals.
    if (table_ && v.kind() == Kind::Int && column(ref) == ColumnKind::Unsigned)
      return ScanValue::from_uint(static_cast<uint64_t>(v.as_int()));
    if (!table_ || v.kind() != Kind::String) return v;
    const auto kind = column(ref);
    if (kind == ColumnKind::Unsigned) return ScanValue::from_uint(*parse_unsigned_text(v.as_string()));
    if (kind == ColumnKind::Date) return ScanValue::from_int(*parse_date_to_days(v.as_string()));
    if (kind == ColumnKind::Timestamp) return ScanValue::from_int(*parse_timestamp_micros(v.as_string()));
    return v;
  }

  bool compare(const std::string& ref, BinaryOperator op, const ScanValue& v) const {
    auto kind = column(ref);
    if (!kind) return false;
    // NaN is unequal to every number for the evaluator, unordered for the filter.
    if (*kind == ColumnKind::Float && op == BinaryOperator::NotEq) return false;
    return fits(*kind, v);
  }
  bool range(const std::string& ref, const ScanValue& low, const ScanValue& high) const {
    auto kind = column(ref);
    return kind && fits(*kind, low) && fits(*kind, high);
  }
  // A column standing alone as a test: only a Boolean one, which keeps its
  // TRUE rows.
  bool boolean(const std::string& ref) const { return table_ && column(ref) == ColumnKind::Boolean; }
  bool in_list(const std::string& ref, const std::vector<data::Value>& values) const {
    if (!table_) return true;
    auto kind = column(ref);
    if (!kind || *kind == ColumnKind::Date || *kind == ColumnKind::Timestamp || *kind == ColumnKind::Unsigned)
      return false;
    for (const auto& v : values) {
      // The evaluator's IN answers NULL, not true, beside a NULL literal.
      if (v.is_null()) return false;
      auto lit = plain_literal(v);
      // A list must hold the column's own kind: the evaluator refuses others.
      if (!lit || !fits(*kind, *lit) || (*kind == ColumnKind::Float && lit->kind() != Kind::Float)) return false;
    }
    return true;
  }
  // IS NULL reads only the null bitmaps, alike for every kind the reads
  // hand back as plain values.
  bool is_null(const std::string& ref) const {
    if (!table_) return true;
    const auto type = column_type(ref);
    if (!type) return false;
    switch (*type) {
      case storage::DataType::Bool: case storage::DataType::Int8: case storage::DataType::Int16:
      case storage::DataType::Int32: case storage::DataType::Int64: case storage::DataType::UInt8:
      case storage::DataType::UInt16: case storage::DataType::UInt32: case storage::DataType::UInt64:
      case storage::DataType::Float32: case storage::DataType::Float64: case storage::DataType::String:
      case storage::DataType::Timestamp: case storage::DataType::Date:
        return true;
      default:
        return false;
    }
  }

 private:
  std::optional<ColumnKind> column(const std::string& ref) const {
    if (!table_) return ColumnKind::Signed;
    const auto type = column_type(ref);
    if (!type) return std::nullopt;
    switch (*type) {
      case storage::DataType::Bool: return ColumnKind::Boolean;
      case storage::DataType::Int8:
      case storage::DataType::Int16:
      case storage::DataType::Int32:
      case storage::DataType::Int64: return ColumnKind::Signed;
      case storage::DataType::UInt64:
        if (unsigned_) return ColumnKind::Unsigned;
        return std::nullopt;
      case storage::DataType::Float64: return ColumnKind::Float;
      case storage::DataType::String: return ColumnKind::Text;
      case storage::DataType::Date: return ColumnKind::Date;
      case storage::DataType::Timestamp: return ColumnKind::Timestamp;
      default: return std::nullopt;
    }
  }

  // The type of the column `ref` names, "_id" an Int64; none for a name the
  // table lacks, another table's, or one another column shares up to case.
  std::optional<storage::DataType> column_type(const std::string& ref) const {
    std::string_view text = trim_quotes(ref);
    if (auto dot = text.rfind('.'); dot != std::string_view::npos) {
      const std::string_view qualifier = trim_quotes(text.substr(0, dot));
      bool known = false;
      for (const auto& n : *names_) known = known || qualifier == n;
      if (!known) return std::nullopt;
    }
    const std::string_view bare = storage::bare_column_ref(ref);
    // The filter finds columns ignoring ASCII case, the evaluator by their
    // spelling: only a name no other column shares up to case is pushed.
    std::optional<storage::DataType> type;
    if (bare == "_id") type = storage::DataType::Int64;
    else if (iequals_ascii(bare, "_id")) return std::nullopt;
    for (const auto& [name, t] : table_->column_schema()) {
      if (!iequals_ascii(name, bare)) continue;
      if (name != bare || type) return std::nullopt;
      type = t;
    }
    return type;
  }

  bool fits(ColumnKind kind, const ScanValue& v) const {
    if (!table_) return true;
    constexpr int64_t kExactInDouble = int64_t(1) << 53;
    switch (kind) {
      // The evaluator refuses fractions against integers; integers go
      // through doubles against float columns only while doubles hold them.
      case ColumnKind::Signed: return v.kind() == Kind::Int;
      // The evaluator refuses negative numbers here and compares the rest
      // as unsigned, texts of digits too (values past Int64 are written so);
      // fractions it answers otherwise.
      case ColumnKind::Unsigned:
        return v.kind() == Kind::UInt || (v.kind() == Kind::Int && v.as_int() >= 0) ||
               (v.kind() == Kind::String && parse_unsigned_text(v.as_string()));
      case ColumnKind::Float:
        return v.kind() == Kind::Float ||
               (v.kind() == Kind::Int && v.as_int() >= -kExactInDouble && v.as_int() <= kExactInDouble);
      case ColumnKind::Text: return v.kind() == Kind::String;
      case ColumnKind::Boolean: return v.kind() == Kind::Bool;
      // The evaluator refuses numbers here, and texts that are no date (or
      // a day beyond 32 bits) or no timestamp.
      case ColumnKind::Date: {
        if (v.kind() != Kind::String) return false;
        const auto days = parse_date_to_days(v.as_string());
        return days && *days >= std::numeric_limits<int32_t>::min() && *days <= std::numeric_limits<int32_t>::max();
      }
      case ColumnKind::Timestamp:
        return v.kind() == Kind::String && parse_timestamp_micros(v.as_string()).has_value();
    }
    return false;
  }

  const storage::TableStorage* table_;
  const std::vector<std::string>* names_;
  bool unsigned_ = false;
};

std::optional<storage::ScanOperator> scan_operator(BinaryOperator op) {
  if (op > BinaryOperator::Ge) return std::nullopt;
  return storage::ScanOperator(int(op));
}

std::optional<ScanFilter> convert(const SqlExpr& expr, const Gate& gate) {
  const SqlExpr& e = sql::without_parens(expr);
  if (auto* b = e.as<SqlExpr::BinaryOp>()) {
    if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
      auto left = convert(*b->left, gate);
      if (!left) return std::nullopt;
      auto right = convert(*b->right, gate);
      if (!right) return std::nullopt;
      return b->op == BinaryOperator::And ? ScanFilter::both(std::move(*left), std::move(*right))
                                          : ScanFilter::either(std::move(*left), std::move(*right));
    }
    if (!scan_operator(b->op)) return std::nullopt;
    const SqlExpr* column = nullptr;
    const SqlExpr* operand = nullptr;
    BinaryOperator op = b->op;
    if (b->left->is<SqlExpr::Column>()) {
      column = &*b->left;
      operand = &*b->right;
    } else if (b->right->is<SqlExpr::Column>()) {
      column = &*b->right;
      operand = &*b->left;
      op = mirror_comparison(op);
    } else {
      return std::nullopt;
    }
    auto value = literal_to_scan_value(*operand);
    const std::string& ref = column->as<SqlExpr::Column>()->name;
    if (!value || !gate.compare(ref, op, *value)) return std::nullopt;
    return ScanFilter(ScanFilter::Compare{std::string(storage::bare_column_ref(ref)), *scan_operator(op),
                                          gate.stored(ref, std::move(*value))});
  }
  if (auto* in = e.as<SqlExpr::In>()) {
    if (in->negated || !gate.in_list(in->column, in->values)) return std::nullopt;
    std::vector<ScanValue> values;
    for (const auto& v : in->values) {
      if (v.is_null()) continue;
      auto lit = plain_literal(v);
      if (!lit) return std::nullopt;
      values.push_back(std::move(*lit));
    }
    return ScanFilter(ScanFilter::In{std::string(storage::bare_column_ref(in->column)), std::move(values)});
  }
  if (auto* bt = e.as<SqlExpr::Between>()) {
    if (bt->negated) return std::nullopt;
    auto low = literal_to_scan_value(*bt->low);
    if (!low) return std::nullopt;
    auto high = literal_to_scan_value(*bt->high);
    if (!high || !gate.range(bt->column, *low, *high)) return std::nullopt;
    return ScanFilter(ScanFilter::Range{std::string(storage::bare_column_ref(bt->column)),
                                        storage::ScanBound{gate.stored(bt->column, std::move(*low)), true},
                                        storage::ScanBound{gate.stored(bt->column, std::move(*high)), true}});
  }
  // WHERE b and WHERE NOT b over a Boolean column: b = TRUE and b = FALSE,
  // NULL kept by neither.
  const SqlExpr* alone = &e;
  bool truth = true;
  if (auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    alone = &sql::without_parens(*u->expr);
    truth = false;
  }
  if (auto* c = alone->as<SqlExpr::Column>()) {
    if (!gate.boolean(c->name)) return std::nullopt;
    return ScanFilter(ScanFilter::Compare{std::string(storage::bare_column_ref(c->name)), storage::ScanOperator::Eq,
                                          ScanValue::from_bool(truth)});
  }
  if (auto* n = e.as<SqlExpr::IsNull>()) {
    if (!gate.is_null(n->column)) return std::nullopt;
    return ScanFilter(ScanFilter::IsNull{std::string(storage::bare_column_ref(n->column)), n->negated});
  }
  return std::nullopt;
}

constexpr uint64_t kMatchedRowsReadById = 4096;

// The matched ids in table order. While no row is held in memory and every
// matched id has its live row in the table file, the file places them;
// otherwise a read of the "_id" column does.
Result<std::vector<uint64_t>> matched_ids_in_table_order(storage::TableStorage& table, const sql::RowIdSet& matched) {
  std::vector<uint64_t> ids;
  ids.reserve(fts::doc_count(matched));
  for (uint64_t id : matched) ids.push_back(id);
  if (table.buffer_is_empty()) {
    FastPath<std::vector<uint64_t>> places = storage::mmap_live_positions_of_ids(table.file_object(), ids);
    if (places.ok()) {
      std::vector<std::pair<uint64_t, uint64_t>> by_place;
      by_place.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) by_place.emplace_back(places.value()[i], ids[i]);
      std::sort(by_place.begin(), by_place.end());
      for (size_t i = 0; i < ids.size(); ++i) ids[i] = by_place[i].second;
      return ids;
    }
  }
  ZARN_ASSIGN_OR_RETURN(auto id_rows, storage::read_rows_to_arrow(table, std::vector<std::string>{"_id"}, 0,
                                                                  std::nullopt));
  std::optional<std::vector<uint64_t>> all_ids = storage::batch_row_ids(*id_rows);
  ids.clear();
  if (!all_ids) return ids;
  for (uint64_t id : *all_ids) {
    if (matched.contains(id)) ids.push_back(id);
  }
  return ids;
}

// True when `got` is `wanted` with some entries left out, in its order.
bool in_order_within(const std::vector<uint64_t>& got, const std::vector<uint64_t>& wanted) {
  size_t j = 0;
  for (uint64_t id : got) {
    while (j < wanted.size() && wanted[j] != id) ++j;
    if (j == wanted.size()) return false;
    ++j;
  }
  return true;
}

// A WHERE that is a resolved full-text match alone, with few rows: those
// rows taken by id instead of a read of every row. The rows taken must come
// back in table order (a row the file places but a pending delete drops is
// left out), else the general read answers.
FastPath<std::shared_ptr<arrow::RecordBatch>> read_matched_rows(storage::TableStorage& table, const SqlExpr& where) {
  const auto* match = sql::without_parens(where).as<SqlExpr::FtsResolved>();
  if (!match || !match->doc_ids || fts::doc_count(*match->doc_ids) > kMatchedRowsReadById) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, matched_ids_in_table_order(table, *match->doc_ids));
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::take_rows_by_ids(table, ids));
  std::vector<ScanValue> values;
  if (rows->num_columns() > 0) {
    std::optional<std::vector<uint64_t>> got = storage::batch_row_ids(*rows);
    if (!got || !in_order_within(*got, ids)) return not_applicable;
    for (uint64_t id : *got) values.push_back(ScanValue::from_int(int64_t(id)));
  }
  const ScanFilter filter(ScanFilter::In{"_id", std::move(values)});
  if (rows->num_columns() == 0) {
    // No row: the empty read of the table, shaped as the filtered reads shape it.
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(table, std::nullopt, 0, uint64_t{0}));
  }
  return storage::filter_and_project(rows, filter, storage::filter_output(table, std::nullopt));
}

}  // namespace

FastPath<std::vector<uint64_t>> few_enough_candidates(const storage::TableStorage& table,
                                                      FastPath<std::vector<uint64_t>> candidates,
                                                      std::optional<uint64_t> wanted) {
  // Rows read by position cost more than the same rows read in one pass:
  // past half of a large table, the whole read answers sooner (a read that
  // stops at a row budget reads only the first candidates; small tables
  // answer quickly either way).
  constexpr uint64_t kLargeTable = 32768;
  const uint64_t stored = table.file_object().total_row_count();
  if (candidates.ok() && !wanted && stored >= kLargeTable && candidates.value().size() > stored / 2)
    return not_applicable;
  return candidates;
}

bool plain_value_type(storage::DataType type, std::optional<storage::StorageTypeCode> code) {
  using T = storage::DataType;
  switch (type) {
    case T::Bool: case T::Int8: case T::Int16: case T::Int32: case T::Int64: case T::UInt8: case T::UInt16:
    case T::UInt32: case T::UInt64: case T::Float32: case T::Float64: case T::String: case T::Binary: case T::Date:
    case T::Timestamp:
      break;
    default:
      return false;
  }
  // Vectors pass for binary columns in the type above; the file's own code
  // tells them apart.
  return !code || (*code >= storage::type_code::kBool && *code <= storage::type_code::kDate);
}

bool reads_as_plain_value(const storage::TableStorage& table, std::string_view column) {
  const std::optional<storage::DataType> type = table.has_column(column);
  if (!type) return column == "_id";
  std::optional<storage::StorageTypeCode> code;
  auto schema = table.file_object().read_schema();
  for (const auto& [name, c] : schema->columns)
    if (name == column) {
      code = c;
      break;
    }
  return plain_value_type(*type, code);
}

std::optional<ScanValue> literal_to_scan_value(const SqlExpr& operand) {
  if (auto* lit = operand.as<SqlExpr::Literal>()) return plain_literal(lit->value);
  // Number literals with a fraction combined by + - * (0.06 - 0.01): the
  // value the evaluator computes for them, exactly in decimal.
  if (auto* b = operand.as<SqlExpr::BinaryOp>()) {
    if (auto exact = exact_literal_value(*b->left, b->op, *b->right))
      return std::isfinite(*exact) ? std::optional<ScanValue>(ScanValue::from_float(*exact)) : std::nullopt;
    // Integers combined by + - * (1 + 10): the evaluator's checked 64-bit
    // result; an overflow, which it reports, is left to it.
    auto l = literal_to_scan_value(*b->left), r = literal_to_scan_value(*b->right);
    if (!l || !r || l->kind() != ScanValue::Kind::Int || r->kind() != ScanValue::Kind::Int) return std::nullopt;
    int64_t v = 0;
    bool overflow = true;
    if (b->op == sql::BinaryOperator::Add) overflow = __builtin_add_overflow(l->as_int(), r->as_int(), &v);
    if (b->op == sql::BinaryOperator::Sub) overflow = __builtin_sub_overflow(l->as_int(), r->as_int(), &v);
    if (b->op == sql::BinaryOperator::Mul) overflow = __builtin_mul_overflow(l->as_int(), r->as_int(), &v);
    if (overflow) return std::nullopt;
    return ScanValue::from_int(v);
  }
  auto* u = operand.as<SqlExpr::UnaryOp>();
  if (!u || u->op != sql::UnaryOperator::Minus) return std::nullopt;
  auto* inner = u->expr->as<SqlExpr::Literal>();
  if (!inner) return std::nullopt;
  auto v = plain_literal(inner->value);
  if (!v) return std::nullopt;
  return negated(*v);
}

std::optional<ScanFilter> where_to_scan_filter(const SqlExpr& where) { return convert(where, Gate(nullptr, nullptr)); }

std::optional<ScanFilter> exact_scan_filter(const storage::TableStorage& table, const SqlExpr& where,
                                           const std::vector<std::string>& table_names) {
  return convert(where, Gate(&table, &table_names));
}

std::optional<ScanFilter> exact_fold_filter(const storage::TableStorage& table, const SqlExpr& where,
                                           const std::vector<std::string>& table_names) {
  return convert(where, Gate(&table, &table_names, true));
}

FastPath<std::shared_ptr<arrow::RecordBatch>> read_pushed_where(storage::TableStorage& table, const SqlExpr& where,
                                                                const std::vector<std::string>& table_names,
                                                                std::optional<uint64_t> wanted,
                                                                const storage::FilterOutput* wanted_columns) {
  // The filtered reads hand vectors, JSON, blobs and arrays back otherwise
  // than the merged read: a table holding one is read whole.
  for (const auto& [name, type] : table.column_schema())
    if (!reads_as_plain_value(table, name)) return not_applicable;
  FastPath<std::shared_ptr<arrow::RecordBatch>> matched = read_matched_rows(table, where);
  if (matched.applicable()) return matched;
  auto filter = exact_scan_filter(table, where, table_names);
  if (!filter) return not_applicable;
  const storage::FilterOutput output =
      wanted_columns ? *wanted_columns : storage::filter_output(table, std::nullopt);
  // Under a row budget the file's scans stop at the first candidates.
  storage::StoredPrefixScan prefix;
  if (wanted) prefix = [&](uint64_t limit) { return storage::scan_filter_candidate_prefix(table, *filter, limit); };
  return storage::read_filter_candidates(
      table, *filter, [&] { return few_enough_candidates(table, storage::scan_filter_candidates(table, *filter), wanted); },
      output, wanted, prefix);
}

storage::FilterOutput general_read_output(const storage::TableStorage& table, const sql::SelectStatement& stmt) {
  sql::SelectStatement answered = stmt;
  answered.where_clause.reset();
  return storage::filter_output(table, general_read_columns(answered));
}

}  // namespace zarn::query
