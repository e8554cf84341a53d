// The functions that sqlite3 also has agree with it on random inputs where
// both define the result. Deliberate differences, kept out of the inputs:
// - ABS of the smallest Int64 stays unchanged here; sqlite3 fails.
// - ROUND of an integer stays an integer here; negative digits round to tens
//   here (sqlite3 takes them as 0); halves follow double arithmetic here; the
//   digits of a column are its first row's for every row here.
// - UPPER, LOWER and TRIM map all of Unicode here, ASCII only in sqlite3.
// - SUBSTR treats a start below 1 as 1 here; sqlite3 counts 0 and negative
//   starts from before the text or from its end, and a negative length
//   backwards.
// - REPLACE with an empty pattern inserts the replacement between all
//   characters here; sqlite3 returns the text unchanged.
// - INSTR of the empty text is 0 here, also for an empty needle.
// - LENGTH and the date parts accept only text here.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <random>

#include "../expression_test_util.h"

namespace zarn::query {
namespace {

using Cell = std::optional<std::variant<int64_t, double, std::string>>;

// One row of sqlite3's answer as text ("NULL", decimal, shortest float).
class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  std::string eval(const std::string& sql, const std::vector<Cell>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, ("SELECT " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
      return std::string("prepare: ") + sqlite3_errmsg(db_);
    for (size_t i = 0; i < args.size(); ++i) {
      const int k = int(i) + 1;
      if (!args[i]) sqlite3_bind_null(st, k);
      else if (auto v = std::get_if<int64_t>(&*args[i])) sqlite3_bind_int64(st, k, *v);
      else if (auto d = std::get_if<double>(&*args[i])) sqlite3_bind_double(st, k, *d);
      else {
        const auto& s = std::get<std::string>(*args[i]);
        sqlite3_bind_text(st, k, s.data(), int(s.size()), SQLITE_TRANSIENT);
      }
    }
    std::string out;
    if (sqlite3_step(st) != SQLITE_ROW) out = std::string("step: ") + sqlite3_errmsg(db_);
    else switch (sqlite3_column_type(st, 0)) {
      case SQLITE_NULL: out = "NULL"; break;
      case SQLITE_INTEGER: out = std::to_string(sqlite3_column_int64(st, 0)); break;
      case SQLITE_FLOAT: out = float_text(sqlite3_column_double(st, 0)); break;
      default: out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)); break;
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string ours_at(const arrow::Array& a, int64_t r) {
  if (a.IsNull(r)) return "NULL";
  switch (a.type_id()) {
    case arrow::Type::INT64: return std::to_string(static_cast<const arrow::Int64Array&>(a).Value(r));
    case arrow::Type::DOUBLE: return float_text(static_cast<const arrow::DoubleArray&>(a).Value(r));
    default: return std::string(static_cast<const arrow::StringArray&>(a).GetView(r));
  }
}

std::shared_ptr<arrow::Array> column_of(const std::vector<Cell>& cells) {
  bool text = false, real = false;
  for (const auto& c : cells)
    if (c) text |= std::holds_alternative<std::string>(*c), real |= std::holds_alternative<double>(*c);
  if (text) {
    std::vector<std::optional<std::string>> v;
    for (const auto& c : cells) v.push_back(c ? std::optional(std::get<std::string>(*c)) : std::nullopt);
    return testing::texts(v);
  }
  if (real) {
    std::vector<std::optional<double>> v;
    for (const auto& c : cells) v.push_back(c ? std::optional(std::get<double>(*c)) : std::nullopt);
    return testing::float64s(v);
  }
  std::vector<std::optional<int64_t>> v;
  for (const auto& c : cells) v.push_back(c ? std::optional(std::get<int64_t>(*c)) : std::nullopt);
  return testing::int64s(v);
}

struct Check {
  const char* ours;    // over columns a, b, c
  const char* theirs;  // over parameters ?1, ?2, ?3
  std::function<std::vector<Cell>(std::mt19937_64&)> args;
};

// A random text of up to `max_len` characters drawn from `alphabet` (whole
// characters, so the text stays valid UTF-8).
std::string random_text(std::mt19937_64& rng, size_t max_len, std::vector<std::string> alphabet) {
  std::string s;
  const size_t n = rng() % (max_len + 1);
  for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

// Numbers kept away from the halves at 0, 1 and 2 digits.
double rounding_input(std::mt19937_64& g) {
  return double(int64_t(g() % 20001) - 10000) + double(g() % 100) / 100 + 0.003;
}

Cell maybe_null(std::mt19937_64& rng, Cell c) { return rng() % 8 == 0 ? std::nullopt : c; }

TEST(SqliteDifferential, SharedFunctionsAgree) {
  const std::vector<Check> checks = {
      {"ABS(a)", "abs(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, int64_t(g() % 2001) - 1000)}; }},
      {"ABS(a)", "abs(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, double(int64_t(g() % 2001) - 1000) / 8)}; }},
      {"ROUND(a)", "round(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, rounding_input(g))}; }},
      {"ROUND(a, 1)", "round(?1, 1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, rounding_input(g))}; }},
      {"ROUND(a, 2)", "round(?1, 2)", [](auto& g) { return std::vector<Cell>{maybe_null(g, rounding_input(g))}; }},
      {"LENGTH(a)", "length(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, random_text(g, 6, {"a", "é", " ", "c"}))}; }},
      {"UPPER(a)", "upper(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, random_text(g, 6, {"a", "B", " ", "c"}))}; }},
      {"LOWER(a)", "lower(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, random_text(g, 6, {"a", "B", " ", "c"}))}; }},
      {"SUBSTR(a, b, c)", "substr(?1, ?2, ?3)",
       [](auto& g) {
         return std::vector<Cell>{maybe_null(g, random_text(g, 8, {"a", "é", "b"})), int64_t(1 + g() % 10), int64_t(g() % 10)};
       }},
      {"SUBSTR(a, b)", "substr(?1, ?2)",
       [](auto& g) { return std::vector<Cell>{maybe_null(g, random_text(g, 8, {"a", "é", "b"})), int64_t(1 + g() % 10)}; }},
      {"TRIM(a)", "trim(?1)", [](auto& g) { return std::vector<Cell>{maybe_null(g, random_text(g, 6, {"a", " ", " ", "b"}))}; }},
      {"REPLACE(a, b, c)", "replace(?1, ?2, ?3)",
       [](auto& g) {
         std::string from = random_text(g, 2, {"a", "b"});
         if (from.empty()) from = "a";
         return std::vector<Cell>{maybe_null(g, random_text(g, 8, {"a", "b", "c"})), from, random_text(g, 3, {"x", "y"})};
       }},
      {"INSTR(a, b)", "instr(?1, ?2)",
       [](auto& g) {
         std::string hay = random_text(g, 8, {"a", "b", "é"});
         if (hay.empty()) hay = "a";
         return std::vector<Cell>{maybe_null(g, hay), random_text(g, 2, {"a", "b", "é"})};
       }},
      {"COALESCE(a, b, c)", "coalesce(?1, ?2, ?3)",
       [](auto& g) {
         return std::vector<Cell>{maybe_null(g, int64_t(g() % 5)), maybe_null(g, int64_t(g() % 5)), int64_t(g() % 5)};
       }},
      {"NULLIF(a, b)", "nullif(?1, ?2)",
       [](auto& g) { return std::vector<Cell>{maybe_null(g, int64_t(g() % 3)), maybe_null(g, int64_t(g() % 3))}; }},
      {"IFNULL(a, b)", "ifnull(?1, ?2)",
       [](auto& g) { return std::vector<Cell>{maybe_null(g, int64_t(g() % 9)), int64_t(g() % 9)}; }},
      {"YEAR(a) * 10000 + MONTH(a) * 100 + DAY(a)", "CAST(strftime('%Y%m%d', ?1) AS INTEGER)",
       [](auto& g) {
         const int64_t days = int64_t(g() % 80000) - 20000;
         char buf[32];
         time_t t = time_t(days * 86400);
         std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
         return std::vector<Cell>{maybe_null(g, std::string(buf))};
       }},
      {"HOUR(a) * 10000 + MINUTE(a) * 100 + SECOND(a)", "CAST(strftime('%H%M%S', ?1) AS INTEGER)",
       [](auto& g) {
         const int64_t secs = int64_t(g() % 4000000000LL);
         char buf[32];
         time_t t = time_t(secs);
         std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
         return std::vector<Cell>{maybe_null(g, std::string(buf))};
       }},
  };
  Sqlite db;
  std::mt19937_64 rng(2024);
  for (const auto& check : checks) {
    constexpr int kRows = 300;
    std::vector<std::vector<Cell>> rows;
    for (int r = 0; r < kRows; ++r) rows.push_back(check.args(rng));
    const size_t arity = rows[0].size();
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols;
    for (size_t k = 0; k < arity; ++k) {
      std::vector<Cell> col;
      for (const auto& row : rows) col.push_back(row[k]);
      cols.push_back({std::string(1, char('a' + k)), column_of(col)});
    }
    auto batch = testing::plain_and_dictionary(cols).first;
    auto ours = evaluate_expr(*batch, testing::parse_expr(check.ours));
    ASSERT_TRUE(ours.ok()) << check.ours << ": " << ours.error().message;
    int mismatches = 0;
    for (int r = 0; r < kRows && mismatches < 5; ++r) {
      const std::string want = db.eval(check.theirs, rows[size_t(r)]);
      const std::string got = ours_at(**ours, r);
      if (want != got) {
        ++mismatches;
        ADD_FAILURE() << check.ours << " row " << r << ": ours " << got << ", sqlite3 " << want;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::query
