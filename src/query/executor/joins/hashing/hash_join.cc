#include "query/executor/joins/hashing/hash_join.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/dictionary_key_join.h"
#include "query/executor/joins/hashing/hash_table.h"
#include "query/executor/joins/hashing/probe_loop.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/outer_joins.h"

namespace zarn::query::joins {

namespace {

constexpr size_t kChargeEvery = 1 << 16;

// Charges the position lists as they grow.
class MatchCharges {
 public:
  MatchCharges(AggregationBudget* budget, uint64_t bytes_per_match) : budget_(budget), per_(bytes_per_match) {}
  Status after(size_t matches) {
    if (!budget_ || matches - charged_ < kChargeEvery) return ok_status();
    return at_end(matches);
  }
  Status at_end(size_t matches) {
    if (!budget_ || matches == charged_) return ok_status();
    Status st = budget_->charge((matches - charged_) * per_, "the join's rows", "add a more selective join key");
    charged_ = matches;
    return st;
  }
  // The bytes charged so far (taken back when the rows are given up).
  uint64_t charged() const { return charged_ * per_; }

 private:
  AggregationBudget* budget_;
  uint64_t per_;
  size_t charged_ = 0;
};


using Arrays = std::vector<std::shared_ptr<arrow::Array>>;

Result<std::vector<KeyCells>> cells_of(const Arrays& arrays, size_t from) {
  std::vector<KeyCells> out;
  for (size_t i = from; i < arrays.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(KeyCells k, KeyCells::make(arrays[i]));
    out.push_back(std::move(k));
  }
  return out;
}

// Probe rows per piece: pieces are probed in parallel. A shaped join holds
// one wave of pieces (one per worker) at a time, so its pieces are smaller.
constexpr int64_t kProbePiece = 1 << 16;
constexpr int64_t kShapedPiece = 1 << 14;
constexpr int64_t kFewestPieceRows = 1 << 13;
// A fold evaluates the statement's expressions and groups on its pieces,
// far more work a row than the probe: a few thousand rows already spread.
constexpr int64_t kFewestFoldRows = 1 << 11;

// The schema of pieces put together: a field is nullable when it is in any
// piece (RIGHT joins pad the left fields of some pieces only).
std::shared_ptr<arrow::Schema> pieces_schema(const std::vector<BatchPtr>& parts) {
  arrow::FieldVector fields = parts[0]->schema()->fields();
  for (const auto& p : parts)
    for (size_t i = 0; i < fields.size(); ++i)
      if (p->schema()->field(static_cast<int>(i))->nullable()) fields[i] = fields[i]->WithNullable(true);
  return arrow::schema(fields, parts[0]->schema()->metadata());
}

// The pairs of one piece of probe rows: left and right rows side by side,
// the bytes charged for them, the first failure and, for shaped joins, the
// piece's assembled rows.
struct ProbedPiece {
  std::vector<uint32_t> lrows, rrows;
  uint64_t charged = 0;
  Status status;
  BatchPtr rows;
};

// Probes rows [from, to) of `probe` against `table` into `piece`
// (probe_loop.h), charging the pairs to the budget as they grow.
template <class OnMatch, class OnUnmatched>
void probe_rows_into(ProbedPiece& piece, const KeyHashTable& table, const KeyCells& probe,
                     const std::vector<KeyCells>& probe_extra, int64_t from, int64_t to, AggregationBudget* budget,
                     uint64_t per_match, bool prefetch_build_rows, OnMatch on_match, OnUnmatched on_unmatched) {
  MatchCharges charges(budget, per_match);
  piece.status = probe_loop(table, probe, probe_extra, from, to, prefetch_build_rows, on_match, on_unmatched,
                            [&] { return charges.after(piece.lrows.size()); });
  if (piece.status.ok()) piece.status = charges.at_end(piece.lrows.size());
  piece.charged = charges.charged();
}

// Rows formed whole, handed to the fold as its one piece.
Result<BatchPtr> hand_over(BatchPtr rows, const JoinPieceFold* fold) {
  if (!fold) return rows;
  ZARN_TRY(fold->fold(0, std::move(rows)));
  ZARN_TRY(fold->close(0));
  return BatchPtr();
}

// A LEFT join whose right side is much the larger: the table is built over
// the left rows, the right rows probe it in pieces side by side, and the
// pairs are then put in the order probing with the left rows gives: left
// rows in order, each one's partners in ascending order, or one row padded
// with NULLs when it has none.
Result<BatchPtr> left_join_probing_right(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                         const KeyCells& lcells, const KeyCells& rcells,
                                         const std::vector<KeyCells>& lextra, const std::vector<KeyCells>& rextra,
                                         AggregationBudget* budget, const JoinOutputShaper* shape) {
  KeyHashTable table(lcells, &lextra, true, sparse_key_slots_enabled());
  const uint64_t per_match = 8 + bytes_per_row(*left) + bytes_per_row(*right);
  const int64_t n = rcells.length();
  const auto pieces = static_cast<size_t>(std::max<int64_t>(1, (n + kProbePiece - 1) / kProbePiece));
  std::vector<ProbedPiece> run(pieces);
  parallel::for_each(pieces, [&](size_t k) {
    ProbedPiece& piece = run[k];
    const int64_t from = static_cast<int64_t>(k) * kProbePiece, to = std::min(n, from + kProbePiece);
    probe_rows_into(
        piece, table, rcells, rextra, from, to, budget, per_match, /*prefetch_build_rows=*/false,
        [&](int64_t p, uint32_t b) {
          piece.lrows.push_back(b);
          piece.rrows.push_back(static_cast<uint32_t>(p));
        },
        [](int64_t) {});
  });
  for (auto& piece : run)
    if (!piece.status.ok()) return std::move(piece.status).error();
  // Counted per left row (a row without partners takes one padded row),
  // then placed: the pieces in right-row order keep each left row's
  // partners ascending.
  const auto m = static_cast<size_t>(left->num_rows());
  std::vector<uint64_t> count(m, 0), start(m + 1, 0);
  for (const auto& piece : run)
    for (uint32_t l : piece.lrows) ++count[l];
  for (size_t l = 0; l < m; ++l) start[l + 1] = start[l] + std::max<uint64_t>(count[l], 1);
  std::vector<uint32_t> lrows(start[m]), rrows(start[m], kNoRow);
  for (size_t l = 0; l < m; ++l) lrows[start[l]] = static_cast<uint32_t>(l);  // a padded row unless filled
  std::vector<uint64_t> at(start.begin(), start.end() - 1);
  for (auto& piece : run) {
    for (size_t i = 0; i < piece.lrows.size(); ++i) {
      const uint32_t l = piece.lrows[i];
      lrows[at[l]] = l;
      rrows[at[l]++] = piece.rrows[i];
    }
    std::vector<uint32_t>().swap(piece.lrows);
    std::vector<uint32_t>().swap(piece.rrows);
  }
  ZARN_ASSIGN_OR_RETURN(BatchPtr rows, assemble_join_output(left, right, right_key, lrows, rrows));
  if (!shape) return rows;
  return (*shape)(std::move(rows));
}

// The first key of each list is the hash table's; further keys (a key of
// several columns) are hashed and compared along. The probe runs in pieces
// on the data-parallel pool; their rows are put together in probe order.
Result<BatchPtr> build_and_probe(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                 const Arrays& lks, const Arrays& rks, sql::JoinType type, AggregationBudget* budget,
                                 const JoinOutputShaper* shape, const JoinPieceFold* fold) {
  if (left->num_rows() >= kNoRow || right->num_rows() >= kNoRow)
    return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  ZARN_ASSIGN_OR_RETURN(KeyCells lcells, KeyCells::make(lks[0]));
  ZARN_ASSIGN_OR_RETURN(KeyCells rcells, KeyCells::make(rks[0]));
  ZARN_ASSIGN_OR_RETURN(auto lextra, cells_of(lks, 1));
  ZARN_ASSIGN_OR_RETURN(auto rextra, cells_of(rks, 1));
  if (type == sql::JoinType::Left && right->num_rows() > 2 * left->num_rows() && join_fast_paths_enabled()) {
    ZARN_ASSIGN_OR_RETURN(auto rows,
                          left_join_probing_right(left, right, right_key, lcells, rcells, lextra, rextra, budget, shape));
    return hand_over(std::move(rows), fold);
  }
  // RIGHT probes with the right rows, keeping those without a partner.
  const bool build_left = type == sql::JoinType::Right ||
                          (type == sql::JoinType::Inner && right->num_rows() > 2 * left->num_rows());
  const KeyCells& build = build_left ? lcells : rcells;
  const KeyCells& probe = build_left ? rcells : lcells;
  const auto& build_extra = build_left ? lextra : rextra;
  const auto& probe_extra = build_left ? rextra : lextra;
  KeyHashTable table(build, &build_extra, true, sparse_key_slots_enabled());
  const uint64_t per_match = 8 + bytes_per_row(*left) + bytes_per_row(*right);

  auto probe_piece = [&](ProbedPiece& piece, int64_t from, int64_t to) {
    std::vector<uint32_t>& probe_rows = build_left ? piece.rrows : piece.lrows;
    std::vector<uint32_t>& build_rows = build_left ? piece.lrows : piece.rrows;
    probe_rows_into(
        piece, table, probe, probe_extra, from, to, budget, per_match, /*prefetch_build_rows=*/true,
        [&](int64_t p, uint32_t b) {
          probe_rows.push_back(static_cast<uint32_t>(p));
          build_rows.push_back(b);
        },
        [&](int64_t p) {
          // LEFT and RIGHT keep a probe row without a partner, padded.
          if (type == sql::JoinType::Left) {
            piece.lrows.push_back(static_cast<uint32_t>(p));
            piece.rrows.push_back(kNoRow);
          } else if (type == sql::JoinType::Right) {
            piece.lrows.push_back(kNoRow);
            piece.rrows.push_back(static_cast<uint32_t>(p));
          }
        });
  };

  const int64_t n = probe.length();
  // A fold takes pieces as a shaper does and folds them where they are
  // formed; what it holds of a piece is small, so its pieces are the
  // unshaped size and its waves a few pieces per worker, which wait less
  // on the slowest piece of a wave.
  const bool by_piece = shape || fold;
  const bool small = shape || (fold && fold->small_pieces);
  const size_t workers = std::max<size_t>(1, parallel::concurrency());
  // A probe side of few rows still gives every worker two pieces or so (a
  // hundred thousand rows made two pieces of the full size, two workers'
  // work while the others waited).
  const int64_t fair = (n + static_cast<int64_t>(2 * workers) - 1) / static_cast<int64_t>(2 * workers);
  const int64_t piece_rows =
      std::clamp<int64_t>(fair, fold ? kFewestFoldRows : kFewestPieceRows, small ? kShapedPiece : kProbePiece);
  const auto pieces = static_cast<size_t>(std::max<int64_t>(1, (n + piece_rows - 1) / piece_rows));
  const size_t wave = small ? workers : fold ? 4 * workers : pieces;
  std::vector<BatchPtr> parts;
  // Unshaped, the pieces' positions are gathered from where they lie.
  std::vector<ProbedPiece> kept_pieces;
  for (size_t w0 = 0; w0 < pieces; w0 += wave) {
    const size_t count = std::min(wave, pieces - w0);
    std::vector<ProbedPiece> run(count);
    parallel::for_each(count, [&](size_t k) {
      const int64_t from = static_cast<int64_t>(w0 + k) * piece_rows;
      const int64_t to = std::min(n, from + piece_rows);
      // Most probe rows meet at most one partner.
      run[k].lrows.reserve(static_cast<size_t>(to - from));
      run[k].rrows.reserve(static_cast<size_t>(to - from));
      probe_piece(run[k], from, to);
      if (!by_piece || !run[k].status.ok()) return;
      auto rows = fold && !fold->columns.empty()
                      ? assemble_join_columns(left, right, right_key, run[k].lrows, run[k].rrows, fold->columns)
                      : assemble_join_output(left, right, right_key, run[k].lrows, run[k].rrows);
      if (!rows.ok()) {
        run[k].status = std::move(rows).error();
        return;
      }
      std::vector<uint32_t>().swap(run[k].lrows);
      std::vector<uint32_t>().swap(run[k].rrows);
      if (fold) {
        run[k].status = fold->fold(w0 + k, std::move(*rows));
        return;
      }
      if (!shape) {
        run[k].rows = std::move(*rows);
        return;
      }
      // The piece's rows give way to what the next stage keeps of them,
      // on the worker that formed them (the pieces of a wave side by side).
      auto kept = (*shape)(std::move(*rows));
      if (!kept.ok()) {
        run[k].status = std::move(kept).error();
        return;
      }
      run[k].rows = std::move(kept).value();
    });
    for (size_t k = 0; k < run.size(); ++k) {
      ProbedPiece& piece = run[k];
      if (!piece.status.ok()) return std::move(piece.status).error();
      if (fold) {
        if (budget) budget->release(piece.charged);
        ZARN_TRY(fold->close(w0 + k));
        continue;
      }
      if (!shape) {
        kept_pieces.push_back(std::move(piece));
        continue;
      }
      BatchPtr kept = std::move(piece.rows);
      if (budget) {
        budget->release(piece.charged);
        ZARN_TRY(budget->charge(static_cast<uint64_t>(kept->num_rows()) * (8 + bytes_per_row(*kept)),
                                "the join's rows", "add a more selective join key"));
      }
      parts.push_back(std::move(kept));
    }
  }
  if (fold) return BatchPtr();
  if (!shape) {
    std::vector<PositionPiece> positions;
    for (const auto& piece : kept_pieces) positions.push_back({&piece.lrows, &piece.rrows});
    return assemble_join_output(left, right, right_key, positions);
  }
  return concat_batches(pieces_schema(parts), parts);
}

// The key columns of both sides, by name. Errors: "Left join key '{}' not
// found", "Right join key '{}' not found".
Status key_columns(const BatchPtr& left, const BatchPtr& right, const std::vector<std::string>& left_keys,
                   const std::vector<std::string>& right_keys, Arrays& lks, Arrays& rks) {
  for (size_t i = 0; i < left_keys.size(); ++i) {
    auto lk = column_named(*left, left_keys[i]);
    if (!lk) return not_found("Left join key '{}' not found", left_keys[i]);
    auto rk = column_named(*right, right_keys[i]);
    if (!rk) return not_found("Right join key '{}' not found", right_keys[i]);
    lks.push_back(lk);
    rks.push_back(rk);
  }
  return ok_status();
}

}  // namespace

std::shared_ptr<arrow::Array> column_named(const arrow::RecordBatch& b, const std::string& name) {
  int i = b.schema()->GetFieldIndex(name);
  if (i < 0) {
    // Duplicate names: the first one.
    for (int k = 0; k < b.num_columns(); ++k)
      if (b.schema()->field(k)->name() == name) return b.column(k);
    return nullptr;
  }
  return b.column(i);
}

Result<uint64_t> count_equi_join(const BatchPtr& left, const BatchPtr& right, const std::vector<std::string>& left_keys,
                                 const std::vector<std::string>& right_keys, sql::JoinType type) {
  if (type != sql::JoinType::Inner && type != sql::JoinType::Left)
    return unsupported("Join counts take INNER and LEFT joins");
  Arrays lks, rks;
  ZARN_TRY(key_columns(left, right, left_keys, right_keys, lks, rks));
  // The build side (the right one under LEFT) as its distinct keys, each
  // with the number of rows holding it; one representative row per key.
  const bool build_left = type == sql::JoinType::Inner && left->num_rows() < right->num_rows();
  const Arrays& build_keys = build_left ? lks : rks;
  const Arrays& probe_keys = build_left ? rks : lks;
  const int64_t build_rows = build_left ? left->num_rows() : right->num_rows();
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(build_keys, build_rows));
  std::vector<uint64_t> rows_per_key(groups.count(), 0);
  for (uint32_t g : groups.group_of_row) ++rows_per_key[g];
  std::vector<uint32_t> firsts(groups.first_row.begin(), groups.first_row.end());
  Arrays distinct;
  for (const auto& k : build_keys) {
    ZARN_ASSIGN_OR_RETURN(auto d, take_rows(k, firsts));
    distinct.push_back(std::move(d));
  }
  ZARN_ASSIGN_OR_RETURN(KeyCells bcells, KeyCells::make(distinct[0]));
  ZARN_ASSIGN_OR_RETURN(auto bextra, cells_of(distinct, 1));
  ZARN_ASSIGN_OR_RETURN(KeyCells pcells, KeyCells::make(probe_keys[0]));
  ZARN_ASSIGN_OR_RETURN(auto pextra, cells_of(probe_keys, 1));
  KeyHashTable table(bcells, &bextra, true, sparse_key_slots_enabled());
  // Each probe row adds the rows of its key (at least 1 under LEFT).
  const auto n = static_cast<size_t>(pcells.length());
  const size_t pieces = std::max<size_t>(1, (n + kProbePiece - 1) / kProbePiece);
  std::vector<uint64_t> totals(pieces, 0);
  parallel::for_each(pieces, [&](size_t k) {
    uint64_t sum = 0;
    const size_t to = std::min(n, (k + 1) * static_cast<size_t>(kProbePiece));
    for (size_t p = k * static_cast<size_t>(kProbePiece); p < to; ++p) {
      if (p + kProbeLookAhead < to) table.prefetch(pcells, static_cast<int64_t>(p + kProbeLookAhead), &pextra);
      uint64_t matches = 0;
      table.for_each_match(pcells, static_cast<int64_t>(p), [&](uint32_t g) { matches += rows_per_key[g]; }, &pextra);
      sum += matches == 0 && type == sql::JoinType::Left ? 1 : matches;
    }
    totals[k] = sum;
  });
  uint64_t total = 0;
  for (uint64_t t : totals)
    if (__builtin_add_overflow(total, t, &total)) return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  return total;
}


Result<BatchPtr> hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                           const std::string& right_key, sql::JoinType type, AggregationBudget* budget,
                           const JoinOutputShaper* shape, const JoinPieceFold* fold) {
  using J = sql::JoinType;
  switch (type) {
    case J::Semi:
    case J::Anti:
    case J::Full:
    case J::Cross: {
      Result<BatchPtr> rows = type == J::Full    ? full_outer_hash_join(left, right, left_key, right_key, budget)
                              : type == J::Cross ? cross_join(left, right, budget)
                                                 : semi_anti_hash_join(left, right, left_key, right_key, type == J::Anti);
      if (!rows.ok()) return rows;
      return hand_over(std::move(rows).value(), fold);
    }
    case J::Right:
    case J::Inner:
    case J::Left: break;
  }
  auto lk = column_named(*left, left_key);
  if (!lk) return not_found("Left join key '{}' not found", left_key);
  auto rk = column_named(*right, right_key);
  if (!rk) return not_found("Right join key '{}' not found", right_key);
  if (type != J::Right && join_fast_paths_enabled()) {
    FastPath<BatchPtr> lookup = dictionary_key_join(left, right, right_key, lk, rk, type);
    if (lookup.is_error()) return std::move(lookup).error();
    if (lookup.ok()) {
      if (fold) return hand_over(std::move(lookup).value(), fold);
      return shape ? (*shape)(std::move(lookup).value()) : std::move(lookup).value();
    }
  }
  return build_and_probe(left, right, right_key, {lk}, {rk}, type, budget, shape, fold);
}

Result<BatchPtr> hash_join_on_keys(const BatchPtr& left, const BatchPtr& right,
                                   const std::vector<std::string>& left_keys,
                                   const std::vector<std::string>& right_keys, sql::JoinType type,
                                   AggregationBudget* budget, const JoinOutputShaper* shape,
                                   const JoinPieceFold* fold) {
  if (left_keys.size() == 1) return hash_join(left, right, left_keys[0], right_keys[0], type, budget, shape, fold);
  if (type != sql::JoinType::Inner && type != sql::JoinType::Left && type != sql::JoinType::Right)
    return unsupported("Joins on several key columns support INNER, LEFT and RIGHT joins");
  Arrays lks, rks;
  ZARN_TRY(key_columns(left, right, left_keys, right_keys, lks, rks));
  return build_and_probe(left, right, right_keys[0], lks, rks, type, budget, shape, fold);
}

Result<BatchPtr> semi_anti_hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                     const std::string& right_key, bool anti) {
  auto lk = column_named(*left, left_key);
  if (!lk) return invalid_data("Left join key '{}' not found", left_key);
  auto rk = column_named(*right, right_key);
  if (!rk) return invalid_data("Right join key '{}' not found", right_key);
  ZARN_ASSIGN_OR_RETURN(auto keep, rows_by_partner(lk, rk, !anti));
  return take_batch_rows(left, keep);
}

Result<std::vector<uint32_t>> rows_by_partner(const std::shared_ptr<arrow::Array>& probe,
                                              const std::shared_ptr<arrow::Array>& build, bool matched) {
  ZARN_ASSIGN_OR_RETURN(KeyCells pcells, KeyCells::make(probe));
  ZARN_ASSIGN_OR_RETURN(KeyCells bcells, KeyCells::make(build));
  KeyHashTable table(bcells, nullptr, true, sparse_key_slots_enabled());
  std::vector<uint32_t> out;
  for (int64_t r = 0; r < pcells.length(); ++r) {
    if (r + kProbeLookAhead < pcells.length()) table.prefetch(pcells, r + kProbeLookAhead);
    if (table.contains(pcells, r) == matched) out.push_back(static_cast<uint32_t>(r));
  }
  return out;
}

}  // namespace zarn::query::joins
