// Random tables for differential tests of the read roads: several row
// groups of every scalar column kind with NULLs, then (unless settled) rows
// held in memory, rows in the pending-row log, soft deletes and cell updates.
// Batches are compared as cells, whatever Arrow type a road gives a column,
// and filters are checked by a naive row-by-row evaluation that compares
// numbers exactly.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "storage/table/table_storage.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/file/mmap_scan/scan_filter.h"
#include "storage/table/table_writes.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"

namespace zarn::testing {

// ---- cells ------------------------------------------------------------------

// A cell as tests compare it: timestamps read as integers, binaries as text,
// dictionary cells as their value.
using Cell = std::variant<std::monostate, bool, int64_t, double, std::string>;
using CellRow = std::map<std::string, Cell>;

inline bool same_cell(const Cell& a, const Cell& b) {
  // NaN equals NaN here: both roads read the same stored value.
  if (std::holds_alternative<double>(a) && std::holds_alternative<double>(b)) {
    const double x = std::get<double>(a), y = std::get<double>(b);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a == b;
}

inline std::string cell_text(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return "NULL";
  if (auto* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return std::to_string(*d);
  return "'" + std::get<std::string>(c) + "'";
}

inline Cell cell_at(const arrow::Array& a, int64_t i) {
  if (a.IsNull(i)) return {};
  switch (a.type_id()) {
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(a).Value(i);
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(i);
    case arrow::Type::UINT64: return static_cast<int64_t>(static_cast<const arrow::UInt64Array&>(a).Value(i));
    case arrow::Type::TIMESTAMP: return static_cast<const arrow::TimestampArray&>(a).Value(i);
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleArray&>(a).Value(i);
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(a).GetView(i));
    case arrow::Type::LARGE_STRING: return std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(i));
    case arrow::Type::BINARY: return std::string(static_cast<const arrow::BinaryArray&>(a).GetView(i));
    case arrow::Type::LARGE_BINARY: return std::string(static_cast<const arrow::LargeBinaryArray&>(a).GetView(i));
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      return cell_at(*d.dictionary(), d.GetValueIndex(i));
    }
    default: ADD_FAILURE() << "unexpected type " << a.type()->ToString(); return {};
  }
}

// The batch's rows in batch order, keyed by column name ("_id" included).
inline std::vector<CellRow> batch_rows(const arrow::RecordBatch& b) {
  std::vector<CellRow> out(static_cast<size_t>(b.num_rows()));
  for (int c = 0; c < b.num_columns(); ++c)
    for (int64_t r = 0; r < b.num_rows(); ++r) out[r][b.schema()->field(c)->name()] = cell_at(*b.column(c), r);
  return out;
}

inline uint64_t row_id(const CellRow& row) {
  auto it = row.find("_id");
  return it != row.end() && std::holds_alternative<int64_t>(it->second)
             ? static_cast<uint64_t>(std::get<int64_t>(it->second))
             : 0;
}

// Both row lists hold the same rows in the same order, with the same cells
// in the columns they share; `what` names the comparison in failures.
inline void expect_same_rows(const std::vector<CellRow>& got, const std::vector<CellRow>& want,
                             const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << what << ": columns of row " << r;
    for (const auto& [name, cell] : want[r]) {
      auto it = got[r].find(name);
      ASSERT_NE(it, got[r].end()) << what << ": no column " << name;
      EXPECT_TRUE(same_cell(it->second, cell))
          << what << ": row " << r << " (id " << row_id(want[r]) << ") column " << name << " got "
          << cell_text(it->second) << " want " << cell_text(cell);
    }
  }
}

// ---- naive filter -------------------------------------------------------------

// -1, 0, 1, or none when the two cannot be compared (NULL, NaN, mixed kinds).
inline std::optional<int> naive_order(const Cell& c, const storage::ScanValue& v) {
  using K = storage::ScanValue::Kind;
  auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  // long double holds every int64 and every double exactly.
  auto number = [&](long double x) -> std::optional<int> {
    switch (v.kind()) {
      case K::Int: return sign(x, static_cast<long double>(v.as_int()));
      case K::UInt: return sign(x, static_cast<long double>(v.as_uint()));
      case K::Float:
        if (std::isnan(v.as_float()) || std::isnan(x)) return std::nullopt;
        return sign(x, static_cast<long double>(v.as_float()));
      default: return std::nullopt;
    }
  };
  if (auto* i = std::get_if<int64_t>(&c)) return number(static_cast<long double>(*i));
  if (auto* d = std::get_if<double>(&c)) return number(static_cast<long double>(*d));
  if (auto* s = std::get_if<std::string>(&c))
    return v.kind() == K::String ? std::optional<int>(s->compare(v.as_string()) < 0 ? -1 : (*s == v.as_string() ? 0 : 1))
                                 : std::nullopt;
  if (auto* b = std::get_if<bool>(&c)) return v.kind() == K::Bool ? std::optional<int>(sign(*b, v.as_bool())) : std::nullopt;
  return std::nullopt;
}

inline bool naive_matches(const storage::ScanFilter& f, const CellRow& row) {
  using storage::ScanFilter;
  using storage::ScanOperator;
  auto cell = [&](const std::string& column) {
    auto it = row.find(std::string(storage::bare_column_ref(column)));
    return it == row.end() ? Cell{} : it->second;
  };
  if (auto* c = f.as<ScanFilter::Compare>()) {
    const auto o = naive_order(cell(c->column), c->value);
    if (!o) return false;
    switch (c->op) {
      case ScanOperator::Eq: return *o == 0;
      case ScanOperator::NotEq: return *o != 0;
      case ScanOperator::Lt: return *o < 0;
      case ScanOperator::Le: return *o <= 0;
      case ScanOperator::Gt: return *o > 0;
      case ScanOperator::Ge: return *o >= 0;
    }
  }
  if (auto* r = f.as<ScanFilter::Range>()) {
    const Cell x = cell(r->column);
    if (r->low) {
      const auto o = naive_order(x, r->low->value);
      if (!o || *o < 0 || (*o == 0 && !r->low->inclusive)) return false;
    }
    if (r->high) {
      const auto o = naive_order(x, r->high->value);
      if (!o || *o > 0 || (*o == 0 && !r->high->inclusive)) return false;
    }
    return naive_order(x, r->low ? r->low->value : r->high ? r->high->value : storage::ScanValue::from_int(0))
        .has_value();
  }
  if (auto* in = f.as<ScanFilter::In>()) {
    for (const auto& v : in->values)
      if (naive_order(cell(in->column), v) == 0) return true;
    return false;
  }
  if (auto* n = f.as<ScanFilter::IsNull>())
    return std::holds_alternative<std::monostate>(cell(n->column)) != n->negated;
  if (auto* a = f.as<ScanFilter::And>()) return naive_matches(*a->left, row) && naive_matches(*a->right, row);
  if (auto* o = f.as<ScanFilter::Or>()) return naive_matches(*o->left, row) || naive_matches(*o->right, row);
  return false;
}

inline std::vector<CellRow> naive_filter(const std::vector<CellRow>& rows, const storage::ScanFilter& f) {
  std::vector<CellRow> out;
  for (const CellRow& r : rows)
    if (naive_matches(f, r)) out.push_back(r);
  return out;
}

// ---- the random table -----------------------------------------------------------

// Columns, by the kind of value stored: i Int64 (small values and values
// beyond 2^53), f Float64 (quarters, some NaN), s String (few distinct), w
// String (many distinct), b Bool, bin Binary, ts Timestamp.
inline const std::vector<std::string>& random_table_columns() {
  static const std::vector<std::string> names = {"i", "f", "s", "w", "b", "bin", "ts"};
  return names;
}

inline constexpr int64_t kTwo53 = int64_t{1} << 53;

struct RandomTable {
  std::string path;
  std::shared_ptr<storage::TableStorage> storage;
  // Nothing pending: no rows in memory or in the pending-row log, no soft
  // deletes or cell updates.
  bool settled = false;
};

class RandomTableBuilder {
 public:
  explicit RandomTableBuilder(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

  int64_t random_int() {
    static const int64_t special[] = {kTwo53,     kTwo53 + 1, kTwo53 + 2, -kTwo53 - 1,
                                      std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    return pick(8) == 0 ? special[pick(6)] : int64_t{pick(21) - 10};
  }
  double random_float() { return pick(25) == 0 ? std::nan("") : (pick(41) - 20) / 4.0; }

  data::Value random_value(const std::string& column, bool nullable) {
    using data::Value;
    if (nullable && pick(6) == 0) return Value::null();
    if (column == "i") return Value::int64(random_int());
    if (column == "f") return Value::float64(random_float());
    if (column == "s") return Value::string("s" + std::to_string(pick(5)));
    if (column == "w") return Value::string("w" + std::to_string(pick(100000)));
    if (column == "b") return Value::boolean(pick(2) == 1);
    if (column == "bin") return Value::binary(data::Value::Bytes{uint8_t(pick(4)), uint8_t(pick(256))});
    return Value::timestamp(int64_t{pick(1000)} * 1000000);
  }

  storage::ValueRow random_row(bool nullable) {
    storage::ValueRow row;
    for (const std::string& c : random_table_columns()) row[c] = random_value(c, nullable);
    return row;
  }

  // Where the rows sit before the pending changes come: in the table file's
  // row groups; decoded into memory from there, as the reads of a
  // whole-table object take them; or in memory in a table never saved (no
  // row groups). Appended: the same rows as File, but the groups after the
  // first are stored one row per save by an opened object, whose appends
  // fold the small groups at the end of the file.
  enum class Holding { File, Decoded, NeverSaved, Appended };

  // `groups` row groups of 1 to 40 rows; then, unless settled, any mix of
  // pending rows (in memory and in the log), soft deletes and cell updates.
  RandomTable build(const std::filesystem::path& dir, bool settled, Holding holding = Holding::File) {
    RandomTable t;
    t.path = (dir / "random.zarn").string();
    t.settled = settled;
    {
      auto created = storage::open_or_create_table_storage(t.path, storage::Durability::Fast);
      EXPECT_TRUE(created.ok()) << created.error().message;
      if (!created.ok()) return t;
      auto s = *created;
      const int groups = 1 + pick(3);
      for (int g = 0; g < groups; ++g) {
        std::vector<storage::ValueRow> rows(1 + pick(40));
        for (size_t r = 0; r < rows.size(); ++r) rows[r] = random_row(/*nullable=*/g > 0 || r > 0);
        if (holding == Holding::Appended && g > 0) {
          for (const storage::ValueRow& row : rows) {
            EXPECT_TRUE(storage::append_rows(*s, std::span<const storage::ValueRow>(&row, 1)).ok());
            auto saved = s->save();
            EXPECT_TRUE(saved.ok()) << saved.error().message;
          }
          continue;
        }
        EXPECT_TRUE(storage::append_rows(*s, rows).ok());
        if (holding == Holding::NeverSaved) continue;
        auto flushed = storage::flush_delta_log(*s);
        EXPECT_TRUE(flushed.ok()) << flushed.error().message;
        if (holding == Holding::Appended) {
          // The writing object holds every row and would write the file
          // anew; an opened one appends.
          auto opened = storage::open_table_storage(t.path, storage::Durability::Fast);
          EXPECT_TRUE(opened.ok()) << opened.error().message;
          if (!opened.ok()) return t;
          s = *opened;
        }
      }
      if (holding == Holding::NeverSaved) t.storage = s;
    }
    if (holding != Holding::NeverSaved) {
      auto opened = holding == Holding::Decoded ? storage::open_or_create_table_storage(t.path, storage::Durability::Fast)
                                                : storage::open_table_storage(t.path, storage::Durability::Fast);
      EXPECT_TRUE(opened.ok()) << opened.error().message;
      if (!opened.ok()) return t;
      t.storage = *opened;
    }
    if (settled) return t;

    storage::TableStorage& s = *t.storage;
    if (pick(2) == 0) {
      // The pending-row log keeps no NULLs and no binaries.
      std::vector<storage::ValueRow> rows(1 + pick(5));
      for (auto& row : rows) {
        row = random_row(false);
        row.erase("bin");
      }
      auto ids = storage::append_delta_rows(s, std::span<const storage::ValueRow>(rows));
      EXPECT_TRUE(ids.ok()) << ids.error().message;
    }
    if (pick(2) == 0) {
      std::vector<storage::ValueRow> rows(1 + pick(5));
      for (auto& row : rows) row = random_row(true);
      EXPECT_TRUE(storage::append_rows(s, rows).ok());
    }
    const uint64_t max_id = s.file_object().next_id();
    if (pick(3) != 0) {
      std::vector<uint64_t> ids;
      for (int k = pick(8); k >= 0; --k) ids.push_back(1 + pick(static_cast<int>(max_id)));
      storage::mark_rows_deleted(s, ids);
    }
    if (pick(3) != 0) {
      std::vector<storage::CellUpdate> updates;
      for (int k = pick(8); k >= 0; --k) {
        const auto& names = random_table_columns();
        const std::string& column = names[pick(static_cast<int>(names.size()))];
        // Updates keep the column's kind; binaries are left alone.
        if (column == "bin") continue;
        updates.push_back({column, uint64_t(1 + pick(static_cast<int>(max_id))), random_value(column, true)});
      }
      storage::record_delta_updates(s, updates);
    }
    return t;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace zarn::testing
