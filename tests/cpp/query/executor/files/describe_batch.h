// The text form of a record batch that the reader tests compare:
// "name:type " per column, then "|" and the row's cells ("NULL" for null).
#pragma once

#include <arrow/api.h>

#include <memory>
#include <string>

namespace zarn::query::files {

inline std::string describe(const std::shared_ptr<arrow::RecordBatch>& b) {
  std::string out;
  for (const auto& f : b->schema()->fields()) out += f->name() + ":" + f->type()->ToString() + " ";
  for (int64_t r = 0; r < b->num_rows(); ++r) {
    out += "|";
    for (int c = 0; c < b->num_columns(); ++c) {
      auto s = b->column(c)->GetScalar(r).ValueOrDie();
      out += (s->is_valid ? s->ToString() : "NULL") + (c + 1 < b->num_columns() ? "," : "");
    }
  }
  return out;
}

}  // namespace zarn::query::files
