/*
 * Answers two kinds of statement straight from a CSV file: grouping by one integer or text column,
 * and COUNT(DISTINCT column) without groups. Both first check the statement and the column types,
 * and return not_applicable for shapes they do not cover. The scan then fills one private
 * structure per piece, PieceGroups or sets of distinct values, and these are merged once it has
 * ended. The merged results become a batch whose columns carry the hidden names of the planned
 * calls, and finish_aggregation turns that batch into the answer.
 */
#include "query/executor/files/csv/csv_groups.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/hash_mix.h"
#include "common/memory.h"
#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/group_reads.h"
#include "query/executor/core/table_names.h"
#include "query/executor/files/csv/csv_piece_scan.h"

namespace zarn::query::files {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using Batch = std::shared_ptr<arrow::RecordBatch>;


using storage::float_less;
using Totals = storage::GroupTotals;

enum class Kind : uint8_t { Int, Float, Text };

// An empty result stands for a column type this code cannot handle, and the callers then give up
// with not_applicable.
std::optional<Kind> kind_of(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64: return Kind::Int;
    case arrow::Type::DOUBLE: return Kind::Float;
    case arrow::Type::STRING: return Kind::Text;
    default: return std::nullopt;
  }
}

// A key as parsed: NULL, an integer or a text.
struct Key {
  // NULL has its own flag because 0 and the empty text are ordinary keys. Equality also compares
  // number and text, so these must be the same in all NULL keys: visit leaves number at 0 and
  // group_of stores an empty text.
  bool null = false;
  int64_t number = 0;
  std::string text;
  bool operator==(const Key& o) const { return null == o.null && number == o.number && text == o.text; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    // The multiplication binds before the xor. A collision costs an extra comparison and no more,
    // since operator== decides whether keys match.
    return k.null ? 0x9e37 : std::hash<std::string>{}(k.text) ^ std::hash<int64_t>{}(k.number) * 31;
  }
};

// One value column the calls read.
struct Slot {
  // Position in the schema. Calls on the same column share a slot, so SUM(a), AVG(a) and COUNT(b)
  // need two.
  int field = 0;
  Kind kind = Kind::Int;
};

// A value field of the record at hand, parsed once.
struct Cell {
  // number and real hold good just when present is true and the slot has the matching kind;
  // otherwise they may be left from an earlier record. Text slots set present alone.
  bool present = false;
  int64_t number = 0;
  double real = 0.0;
};

struct TextHash {
  using is_transparent = void;
  // The standard gives a string and a view of the same characters the same hash, which lookup by
  // view depends on. The is_transparent tag above lets find take the view without building a
  // string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The groups of one piece, in order of first appearance. Texts are looked
// up by view, so that a row of a known group allocates nothing.
struct PieceGroups {
  // Both maps and null_group hand out numbers from one sequence, the positions in keys. A query
  // has a single key column, so just one of the two maps is filled.
  std::unordered_map<int64_t, uint32_t> by_number;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> by_text;
  std::optional<uint32_t> null_group;
  std::vector<Key> keys;
  std::vector<uint64_t> rows;
  // With two slots, group 3 and slot 1 land at 3 * 2 + 1 = 7. When a query has no slots, as with
  // COUNT(*) alone, this stays empty.
  std::vector<Totals> totals;                         // group * slots + slot
  std::vector<std::pair<uint32_t, double>> floats;    // per float value in file order: (group * slots + slot, value)
  std::vector<Cell> cells;                            // per slot, the record at hand

  // The group of a key (a new one at the end when unseen).
  uint32_t group_of(bool null, int64_t number, std::optional<std::string_view> text, size_t slots) {
    // The number a new group would get. A known group has a smaller one, so g == next below is
    // true exactly for an unseen key.
    const auto next = static_cast<uint32_t>(keys.size());
    uint32_t g = next;
    // NULL is tested before text because visit passes the field's text along even for a NULL key.
    if (null) {
      if (!null_group) null_group = next;
      g = *null_group;
    } else if (text) {
      // The string is built only after the lookup by view has failed.
      auto it = by_text.find(*text);
      if (it == by_text.end()) it = by_text.emplace(std::string(*text), next).first;
      g = it->second;
    } else {
      g = by_number.try_emplace(number, next).first->second;
    }
    if (g == next) {
      // keys, rows and totals grow together here; a group missing from one of them would break the
      // indexing by group number.
      keys.push_back(Key{null, number, null || !text ? std::string() : std::string(*text)});
      rows.push_back(0);
      totals.resize(totals.size() + slots);
    }
    return g;
  }
};

// The distinct values of one column, by open addressing on mixed hashes in a
// table kept at most half full: a value met before costs one probe or two.
class DistinctInts {
 public:
  void insert(int64_t v) {
    // The smallest int64_t marks free entries in the table, so as a value it is remembered in a
    // flag.
    if (v == kEmpty) {
      has_empty_ = true;
      return;
    }
    // Runs before mask is computed, so an empty table gets its first 64 entries here. With 64
    // entries, 32 values fit; the next insert sees 33 * 2 = 66 and doubles the table.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    // The mask works as a modulo because the size is a power of two: 64, doubled each time. The
    // loop ends because at least half of the entries are free.
    for (size_t i = mix64(uint64_t(v)) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == v) return;
      if (slots_[i] == kEmpty) {
        slots_[i] = v;
        ++size_;
        return;
      }
    }
  }
  // Free entries of the other table carry the marker value and are skipped, which is why the flag
  // is merged separately.
  void merge(const DistinctInts& o) {
    has_empty_ |= o.has_empty_;
    for (int64_t v : o.slots_)
      if (v != kEmpty) insert(v);
  }
  size_t size() const { return size_ + (has_empty_ ? 1 : 0); }

 private:
  static constexpr int64_t kEmpty = std::numeric_limits<int64_t>::min();
  // The old values go back in through insert, which counts them again, hence the reset of size_.
  // It cannot call grow again on the way, as the values fill at most a quarter of the doubled
  // table.
  void grow() {
    std::vector<int64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), kEmpty);
    size_ = 0;
    for (int64_t v : old)
      if (v != kEmpty) insert(v);
  }
  std::vector<int64_t> slots_;
  size_t size_ = 0;
  bool has_empty_ = false;
};

// The distinct texts of one column: each text's bytes kept once, found by
// open addressing on its hash.
class DistinctTexts {
 public:
  void insert(std::string_view text) { insert(text, std::hash<std::string_view>{}(text)); }
  // Uses the hashes kept by the other set, so no text is hashed a second time.
  void merge(const DistinctTexts& o) {
    for (size_t k = 0; k < o.hashes_.size(); ++k) insert(o.text(k), o.hashes_[k]);
  }
  size_t size() const { return hashes_.size(); }

 private:
  // Text k runs from the end of the one before it to its own end. After ab and c, bytes_ is abc
  // and ends_ is 2, 3, so text(1) is the one byte at 2. The view is good until bytes_ next grows.
  std::string_view text(size_t k) const {
    const size_t begin = k ? size_t(ends_[k - 1]) : 0;
    return std::string_view(bytes_).substr(begin, size_t(ends_[k]) - begin);
  }
  void insert(std::string_view t, size_t hash) {
    if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix64(hash) & mask;; i = (i + 1) & mask) {
      const uint32_t at = slots_[i];
      if (at == 0) {
        // Taken before hashes_ grows, so the stored number is one more than the new text's
        // position, and 0 stays free to mean empty.
        slots_[i] = uint32_t(hashes_.size() + 1);
        hashes_.push_back(hash);
        bytes_.append(t);
        ends_.push_back(bytes_.size());
        return;
      }
      // Comparing the full hashes first spares most byte comparisons; the bytes still decide, as
      // different texts can share a hash.
      if (hashes_[at - 1] == hash && text(at - 1) == t) return;
    }
  }
  // Places the texts again from their kept hashes. They are already known to differ, so the first
  // free entry is taken without comparing.
  void grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < hashes_.size(); ++k) {
      size_t i = mix64(hashes_[k]) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = uint32_t(k + 1);
    }
  }
  std::vector<uint32_t> slots_;  // 0: empty, else 1 + the text's number
  std::vector<size_t> hashes_;
  std::vector<uint64_t> ends_;
  std::string bytes_;
};

Result<ArrayPtr> finished(arrow::ArrayBuilder& b) {
  ArrayPtr out;
  if (auto st = b.Finish(&out); !st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Builds a column of n rows by calling value(0) to value(n - 1) in order. value returns an
// optional, and an empty one becomes NULL.
template <class Builder, class F>
Result<ArrayPtr> column_of(size_t n, F value) {
  Builder b(memory::arrow_pool());
  for (size_t g = 0; g < n; ++g) {
    auto v = value(g);
    if (auto st = v ? b.Append(*v) : b.AppendNull(); !st.ok()) return invalid_data("{}", st.ToString());
  }
  return finished(b);
}

// A NULL field passes no comparison. csv_group_by refuses filters on text columns, so a kind other
// than Int is Float here.
bool passes(const NumericRowFilter& f, Kind kind, const CsvField& field) {
  if (csv_numeric_null(field)) return false;
  if (kind == Kind::Int) {
    auto v = parse_csv_int(field.text);
    return v && filter_passes_int(f, *v);
  }
  auto v = parse_csv_float(field.text);
  return v && filter_passes_double(f, *v);
}

// The file's scan, when it has records: without any, the general road
// tells the types of no rows.
FastPath<CsvPieceScan> open_records(const std::string& path, const CopyOptions& options) {
  // An error from open goes back to the caller unchanged. value() may be asked only once
  // applicable() and ok() both hold, so the order of the tests matters.
  auto opened = CsvPieceScan::open(path, options);
  if (opened.applicable() && opened.ok() && opened.value().no_records()) return not_applicable;
  return opened;
}

}  // namespace

FastPath<ExecutionResult> csv_group_by(const sql::SelectStatement& stmt, const std::string& path,
                                       const CopyOptions& options, const std::vector<NumericRowFilter>& filters) {
  // Exactly one group-by entry is accepted, and it must be a plain column, not an expression.
  if (stmt.group_by.size() != 1 || (!stmt.group_by_exprs.empty() && stmt.group_by_exprs[0]) || stmt.distinct ||
      stmt.distinct_on || !stmt.joins.empty() || stmt.window_row_number_limit)
    return not_applicable;
  auto plan = plan_aggregation(stmt);
  if (!plan.ok()) return not_applicable;
  const std::string key_name = bare_name(stmt.group_by[0]);

  auto opened = open_records(path, options);
  if (!opened.applicable()) return not_applicable;
  if (!opened.ok()) return std::move(opened).error();
  const CsvPieceScan scan = std::move(opened).value();
  const arrow::Schema& schema = scan.schema();

  const int key_field = schema.GetFieldIndex(key_name);
  if (key_field < 0) return not_applicable;
  const auto key_kind = kind_of(*schema.field(key_field)->type());
  // A floating key is refused because Key can hold just an integer or a text.
  if (!key_kind || *key_kind == Kind::Float) return not_applicable;

  // Value slots and, per call, its slot (none: COUNT(*)).
  std::vector<Slot> slots;
  std::vector<std::optional<size_t>> slot_of_call;
  GroupReadable readable;
  // Collects the column names the final batch will have: the key and one hidden name per call. The
  // statement is tested against them after the loop, once the set is complete.
  readable.names.insert(key_name);
  for (const AggregateCall& call : plan.value().calls.calls()) {
    if (!is_foldable_call(call)) return not_applicable;
    readable.names.insert(call.hidden);
    if (!call.arg) {
      slot_of_call.push_back(std::nullopt);
      continue;
    }
    const auto* column = call.arg->as<sql::SqlExpr::Column>();
    if (!column) return not_applicable;
    const int field = schema.GetFieldIndex(bare_name(column->name));
    if (field < 0) return not_applicable;
    const auto kind = kind_of(*schema.field(field)->type());
    // COUNT needs to know only whether a text is present. The other functions would need its
    // value, which Cell has no place for.
    if (!kind || (*kind == Kind::Text && call.func != AggFunc::Count)) return not_applicable;
    size_t s = 0;
    while (s < slots.size() && slots[s].field != field) ++s;
    if (s == slots.size()) slots.push_back({field, *kind});
    slot_of_call.push_back(s);
  }
  if (!reads_keys_and_aggregates(stmt, plan.value(), readable)) return not_applicable;
  std::vector<std::pair<int, Kind>> filter_fields;
  for (const auto& f : filters) {
    const int field = schema.GetFieldIndex(f.column);
    if (field < 0) return not_applicable;
    const auto kind = kind_of(*schema.field(field)->type());
    if (!kind || *kind == Kind::Text || (*kind == Kind::Int && !f.int_literal)) return not_applicable;
    filter_fields.emplace_back(field, *kind);
  }

  const size_t ns = slots.size();
  std::vector<PieceGroups> pieces;
  // Gives each piece its own groups and its own cells, so visit can write without locks and reuses
  // the cells from record to record.
  auto start = [&](size_t n) {
    pieces.assign(n, PieceGroups{});
    for (PieceGroups& pg : pieces) pg.cells.resize(ns);
  };
  auto visit = [&](size_t p, const std::vector<CsvField>& record) {
    PieceGroups& pg = pieces[p];
    // Every needed value is parsed, also on rows the filters drop: a value
    // that does not fit would change the column's type on the general road.
    for (size_t s = 0; s < ns; ++s) {
      const CsvField& f = record[size_t(slots[s].field)];
      Cell& c = pg.cells[s];
      if (slots[s].kind == Kind::Text) {
        c.present = !csv_text_null(f);
        continue;
      }
      c.present = !csv_numeric_null(f);
      if (!c.present) continue;
      if (slots[s].kind == Kind::Int) {
        auto v = parse_csv_int(f.text);
        if (!v) return false;
        c.number = *v;
      } else {
        auto v = parse_csv_float(f.text);
        if (!v) return false;
        c.real = *v;
      }
    }
    // The key is parsed before the filters run, for the same reason as the values: a key that does
    // not fit must end the attempt even on a row that would be dropped.
    const CsvField& kf = record[size_t(key_field)];
    bool null = false;
    int64_t number = 0;
    std::optional<std::string_view> text;
    if (*key_kind == Kind::Int) {
      null = csv_numeric_null(kf);
      if (!null) {
        auto v = parse_csv_int(kf.text);
        if (!v) return false;
        number = *v;
      }
    } else {
      null = csv_text_null(kf);
      text = kf.text;
    }
    // The filters come before group_of, so a key whose rows are all dropped never becomes a group.
    for (size_t i = 0; i < filters.size(); ++i)
      if (!passes(filters[i], filter_fields[i].second, record[size_t(filter_fields[i].first)])) return true;
    const uint32_t g = pg.group_of(null, number, text, ns);
    ++pg.rows[g];
    for (size_t s = 0; s < ns; ++s) {
      const Cell& c = pg.cells[s];
      if (!c.present) continue;
      // The reference is taken after group_of, which may resize totals and would leave an earlier
      // one dangling.
      Totals& t = pg.totals[g * ns + s];
      // True for the group's first value in this slot, which is stored as minimum and maximum
      // without being compared to what was there.
      const bool first = t.non_null++ == 0;
      if (slots[s].kind == Kind::Int) {
        t.int_sum += c.number;
        if (first || c.number < t.int_min) t.int_min = c.number;
        if (first || c.number > t.int_max) t.int_max = c.number;
      } else if (slots[s].kind == Kind::Float) {
        // Float values are set aside instead of summed, since their sum must be built in file
        // order across all pieces. A text slot takes neither branch and just has its non_null
        // counted.
        pg.floats.emplace_back(uint32_t(g * ns + s), c.real);
        if (first || float_less(c.real, t.float_min)) t.float_min = c.real;
        if (first || float_less(t.float_max, c.real)) t.float_max = c.real;
      }
    }
    return true;
  };
  const bool ran = scan.run(start, visit);
  // A failed check is returned as an error, and it comes before the test of ran, so it is not
  // hidden by not_applicable.
  ZARN_TRY(scan.check_unchanged());
  if (!ran) return not_applicable;

  // Pieces in file order: groups keep their first appearance, float sums
  // are added value by value in file order.
  std::unordered_map<Key, uint32_t, KeyHash> index;
  // Points into the keys of pieces, which must stay alive and unchanged until the key column is
  // built.
  std::vector<const Key*> keys;
  std::vector<uint64_t> rows;
  std::vector<Totals> totals;
  for (const PieceGroups& pg : pieces) {
    // Translates the piece's group numbers into those of the whole file. If the first piece saw a,
    // b and the second b, c, then global is 0, 1 for the first and 1, 2 for the second.
    std::vector<uint32_t> global(pg.keys.size());
    for (size_t g = 0; g < pg.keys.size(); ++g) {
      auto [it, fresh] = index.try_emplace(pg.keys[g], uint32_t(keys.size()));
      if (fresh) {
        keys.push_back(&pg.keys[g]);
        rows.push_back(0);
        totals.resize(totals.size() + ns);
      }
      const uint32_t to = it->second;
      global[g] = to;
      rows[to] += pg.rows[g];
      for (size_t s = 0; s < ns; ++s) storage::add_later(totals[to * ns + s], pg.totals[g * ns + s]);
    }
    // Takes the position apart and rebuilds it with the global group. With ns = 2, at = 5 is group
    // 2, slot 1; if global[2] is 4, the value goes to 4 * 2 + 1 = 9. This needs global complete,
    // so it follows the loop. ns is not 0 here, since a float value implies a slot.
    for (const auto& [at, v] : pg.floats) totals[global[at / ns] * ns + at % ns].float_sum += v;
  }
  const size_t n = keys.size();
  if (n == 0) return not_applicable;  // the general road tells the types of no rows

  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  // Adds name and array together, so that fields and columns stay in step, and passes on a failure
  // from building the column.
  auto add = [&](const std::string& name, Result<ArrayPtr> column) -> Status {
    if (!column.ok()) return std::move(column).error();
    fields.push_back(arrow::field(name, column.value()->type(), true));
    columns.push_back(std::move(column).value());
    return ok_status();
  };
  Status st = ok_status();
  if (*key_kind == Kind::Int)
    st = add(key_name, column_of<arrow::Int64Builder>(n, [&](size_t g) {
      return keys[g]->null ? std::nullopt : std::optional<int64_t>(keys[g]->number);
    }));
  else
    st = add(key_name, column_of<arrow::StringBuilder>(n, [&](size_t g) {
      return keys[g]->null ? std::nullopt : std::optional<std::string_view>(keys[g]->text);
    }));
  if (!st.ok()) return std::move(st).error();
  const auto& calls = plan.value().calls.calls();
  // Ends at the first column that fails; st is then returned after the loop.
  for (size_t c = 0; c < calls.size() && st.ok(); ++c) {
    const AggregateCall& call = calls[c];
    const std::optional<size_t> slot = slot_of_call[c];
    // May be called only when the call has a slot. COUNT(*) has none and reads rows[g] instead.
    auto t = [&](size_t g) -> const Totals& { return totals[g * ns + *slot]; };
    // Tells a group with values from one where the column is NULL throughout. SUM, AVG, MIN and
    // MAX give NULL for the latter, while COUNT gives 0.
    auto present = [&](size_t g) { return t(g).non_null > 0; };
    const bool floats = slot && slots[*slot].kind == Kind::Float;
    Result<ArrayPtr> out = ArrayPtr();
    if (call.func == AggFunc::Count) {
      out = column_of<arrow::Int64Builder>(
          n, [&](size_t g) { return std::optional<int64_t>(int64_t(slot ? t(g).non_null : rows[g])); });
    } else if (call.func == AggFunc::Sum && floats) {
      out = column_of<arrow::DoubleBuilder>(
          n, [&](size_t g) { return present(g) ? std::optional<double>(t(g).float_sum) : std::nullopt; });
    } else if (call.func == AggFunc::Sum) {
      // Tested for all groups before the column is built, so the cast to int64_t below cannot cut
      // a sum short. One group out of range gives up the whole answer.
      for (size_t g = 0; g < n; ++g)
        if (t(g).int_sum > INT64_MAX || t(g).int_sum < INT64_MIN) return not_applicable;
      out = column_of<arrow::Int64Builder>(
          n, [&](size_t g) { return present(g) ? std::optional<int64_t>(int64_t(t(g).int_sum)) : std::nullopt; });
    } else if (call.func == AggFunc::Avg) {
      out = column_of<arrow::DoubleBuilder>(n, [&](size_t g) -> std::optional<double> {
        if (!present(g)) return std::nullopt;
        // The division is done as long double and rounded once to double, for both kinds of sum.
        const long double sum = floats ? static_cast<long double>(t(g).float_sum) : static_cast<long double>(t(g).int_sum);
        return static_cast<double>(sum / static_cast<int64_t>(t(g).non_null));
      });
    } else {
      const bool max = call.func == AggFunc::Max;
      if (floats)
        out = column_of<arrow::DoubleBuilder>(n, [&](size_t g) {
          return present(g) ? std::optional<double>(max ? t(g).float_max : t(g).float_min) : std::nullopt;
        });
      else
        out = column_of<arrow::Int64Builder>(n, [&](size_t g) {
          return present(g) ? std::optional<int64_t>(max ? t(g).int_max : t(g).int_min) : std::nullopt;
        });
    }
    st = add(call.hidden, std::move(out));
  }
  if (!st.ok()) return std::move(st).error();
  // One row per group, in the order the keys first appear in the file among the rows that passed.
  Batch batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), int64_t(n), std::move(columns));
  AggregationBudget budget = AggregationBudget::from_environment();
  auto answer = finish_aggregation(std::move(batch), plan.value(), stmt, StoragePath(), GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

FastPath<ExecutionResult> csv_count_distinct(const sql::SelectStatement& stmt, const std::string& path,
                                             const CopyOptions& options) {
  // There is no filter parameter here, so a WHERE clause has to be refused along with the other
  // shapes.
  if (stmt.where_clause || !stmt.group_by.empty() || stmt.having || stmt.distinct || stmt.distinct_on ||
      !stmt.joins.empty() || stmt.window_row_number_limit)
    return not_applicable;
  auto plan = plan_aggregation(stmt);
  if (!plan.ok()) return not_applicable;
  auto opened = open_records(path, options);
  if (!opened.applicable()) return not_applicable;
  if (!opened.ok()) return std::move(opened).error();
  const CsvPieceScan scan = std::move(opened).value();
  const arrow::Schema& schema = scan.schema();

  GroupReadable readable;
  // Entry i belongs to call i. The sets in PieceSets and the result columns rely on this same
  // order.
  std::vector<std::pair<int, Kind>> targets;  // per call
  for (const AggregateCall& call : plan.value().calls.calls()) {
    // A single call that is not COUNT(DISTINCT ...) with an argument rules out the statement, as
    // the sets cannot supply rows or sums.
    if (!call.distinct || call.func != AggFunc::Count || !call.arg) return not_applicable;
    const auto* column = call.arg->as<sql::SqlExpr::Column>();
    if (!column) return not_applicable;
    const int field = schema.GetFieldIndex(bare_name(column->name));
    if (field < 0) return not_applicable;
    const auto kind = kind_of(*schema.field(field)->type());
    // Sets exist for integers and texts only, so a floating column is refused.
    if (!kind || *kind == Kind::Float) return not_applicable;
    targets.emplace_back(field, *kind);
    readable.names.insert(call.hidden);
  }
  // Also refuses a statement without aggregate calls, which would leave no column to build.
  if (targets.empty() || !reads_keys_and_aggregates(stmt, plan.value(), readable)) return not_applicable;

  // Both vectors get one set per target, though a target fills just the one of its kind. That
  // keeps i valid as an index in either.
  struct PieceSets {
    std::vector<DistinctInts> numbers;
    std::vector<DistinctTexts> texts;
  };
  std::vector<PieceSets> pieces;
  auto start = [&](size_t n) {
    pieces.assign(n, PieceSets{std::vector<DistinctInts>(targets.size()), std::vector<DistinctTexts>(targets.size())});
  };
  auto visit = [&](size_t p, const std::vector<CsvField>& record) {
    for (size_t i = 0; i < targets.size(); ++i) {
      const CsvField& f = record[size_t(targets[i].first)];
      if (targets[i].second == Kind::Int) {
        // NULLs are not counted as a value, so the field is skipped and the record's other targets
        // are still read.
        if (csv_numeric_null(f)) continue;
        auto v = parse_csv_int(f.text);
        if (!v) return false;
        pieces[p].numbers[i].insert(*v);
      } else if (!csv_text_null(f)) {
        pieces[p].texts[i].insert(f.text);
      }
    }
    return true;
  };
  const bool ran = scan.run(start, visit);
  ZARN_TRY(scan.check_unchanged());
  if (!ran) return not_applicable;

  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const auto& calls = plan.value().calls.calls();
  // Sizes of the pieces' sets cannot be added up, since a value may occur in several: 1, 2 and 2,
  // 3 make three distinct values, not four. The sets are merged first, and the order of the pieces
  // does not affect the count.
  for (size_t i = 0; i < targets.size(); ++i) {
    int64_t count = 0;
    if (targets[i].second == Kind::Int) {
      DistinctInts all;
      for (auto& pc : pieces) all.merge(pc.numbers[i]);
      count = int64_t(all.size());
    } else {
      DistinctTexts all;
      for (auto& pc : pieces) all.merge(pc.texts[i]);
      count = int64_t(all.size());
    }
    auto column = column_of<arrow::Int64Builder>(1, [&](size_t) { return std::optional<int64_t>(count); });
    if (!column.ok()) return std::move(column).error();
    fields.push_back(arrow::field(calls[i].hidden, arrow::int64(), true));
    columns.push_back(std::move(column).value());
  }
  // One row holding one count per call, under the hidden names that were put into readable above.
  Batch batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(columns));
  AggregationBudget budget = AggregationBudget::from_environment();
  auto answer = finish_aggregation(std::move(batch), plan.value(), stmt, StoragePath(), GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query::files
