/*
 * Joins through a map from right key text to its single row, and declines whenever a key column
 * falls outside what such a map can answer. Left rows are then walked in order, each adding at
 * most one pair of positions, and the output is assembled from those pairs. Declining happens
 * before any output is formed, so the caller can still run the general join.
 */
#include "query/executor/joins/hashing/dictionary_key_join.h"

#include <arrow/api.h>

#include <string_view>
#include <unordered_map>

#include "query/executor/expressions/arrow_kernels.h"

namespace zarn::query::joins {

namespace {

// The texts of a plain Utf8 array or of a dictionary's entries.
const arrow::StringArray* text_values(const arrow::Array& a) {
  if (a.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray*>(&a);
  if (is_string_dictionary(a))
    return static_cast<const arrow::StringArray*>(static_cast<const arrow::DictionaryArray&>(a).dictionary().get());
  return nullptr;
}

int64_t dictionary_index(const arrow::Array& a, int64_t row) {
  const auto& d = static_cast<const arrow::DictionaryArray&>(a);
  return d.GetValueIndex(row);
}

}  // namespace

FastPath<BatchPtr> dictionary_key_join(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                       const std::shared_ptr<arrow::Array>& lk, const std::shared_ptr<arrow::Array>& rk,
                                       sql::JoinType type) {
  // A RIGHT or FULL join would also need the right rows nobody matched, which a walk over left
  // rows never sees.
  if (type != sql::JoinType::Inner && type != sql::JoinType::Left) return not_applicable;
  const arrow::StringArray* rtext = text_values(*rk);
  const arrow::StringArray* ltext = text_values(*lk);
  // These counts cover the rows' own NULLs; a dictionary entry that is itself NULL is caught
  // later, where the entry is read.
  if (!rtext || !ltext || rk->null_count() > 0 || lk->null_count() > 0) return not_applicable;
  const bool rdict = rk->type_id() == arrow::Type::DICTIONARY, ldict = lk->type_id() == arrow::Type::DICTIONARY;
  std::unordered_map<std::string_view, uint32_t> rows;
  rows.reserve(static_cast<size_t>(rk->length()));
  for (int64_t r = 0; r < rk->length(); ++r) {
    const int64_t v = rdict ? dictionary_index(*rk, r) : r;
    if (rtext->IsNull(v)) return not_applicable;
    // The map holds one row per text, so right keys a, b, a decline at the third row. Its
    // string_view keys point into the right column's buffers, which outlive the map.
    if (!rows.emplace(rtext->GetView(v), static_cast<uint32_t>(r)).second) return not_applicable;
  }
  auto lookup = [&](int64_t v) -> uint32_t {
    if (ltext->IsNull(v)) return kNoRow;
    auto it = rows.find(ltext->GetView(v));
    return it == rows.end() ? kNoRow : it->second;
  };
  std::vector<uint32_t> per_entry;
  if (ldict) {
    per_entry.resize(static_cast<size_t>(ltext->length()));
    // With entries x, y and left indices 0, 0, 1, 0, two lookups here serve four rows.
    for (int64_t v = 0; v < ltext->length(); ++v) per_entry[v] = lookup(v);
  }
  std::vector<uint32_t> lrows, rrows;
  lrows.reserve(static_cast<size_t>(lk->length()));
  rrows.reserve(static_cast<size_t>(lk->length()));
  for (int64_t r = 0; r < lk->length(); ++r) {
    const uint32_t partner = ldict ? per_entry[static_cast<size_t>(dictionary_index(*lk, r))] : lookup(r);
    // Under LEFT the pair is kept with kNoRow, which pads the right columns with NULLs.
    if (partner == kNoRow && type == sql::JoinType::Inner) continue;
    lrows.push_back(static_cast<uint32_t>(r));
    rrows.push_back(partner);
  }
  auto out = assemble_join_output(left, right, right_key, lrows, rrows);
  if (!out.ok()) return std::move(out).error();
  return std::move(*out);
}

}  // namespace zarn::query::joins
