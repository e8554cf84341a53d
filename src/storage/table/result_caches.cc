/*
 * Keeps yes-or-no answers in one map per kind, every access under a single mutex.
 */
#include "storage/table/result_caches.h"

namespace zarn::storage {

std::optional<bool> ColumnAnswers::lookup(ColumnAnswer kind, std::string_view column) const {
  std::lock_guard hold(lock_);
  // The enumerator's value is the index, so a fifth kind needs a larger array.
  const auto& answers = answers_[size_t(kind)];
  auto it = answers.find(std::string(column));
  if (it == answers.end()) return std::nullopt;
  return it->second;
}

void ColumnAnswers::store(ColumnAnswer kind, std::string_view column, bool value) {
  std::lock_guard hold(lock_);
  auto& answers = answers_[size_t(kind)];
  std::string key(column);
  // Overwriting a held column evicts nothing: at 128 answers, only a 129th name costs one.
  if (answers.size() >= kCapacity && !answers.contains(key)) answers.erase(answers.begin());
  answers.insert_or_assign(std::move(key), value);
}

size_t ColumnAnswers::size(ColumnAnswer kind) const {
  std::lock_guard hold(lock_);
  return answers_[size_t(kind)].size();
}

}  // namespace zarn::storage
