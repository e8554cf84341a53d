// The UNIQUE and PRIMARY KEY test of INSERT and UPDATE: the new values of a
// column must differ from one another and from the values of the stored rows
// that keep theirs. NULLs never collide.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/header.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// `stored` holds "_id" and the column; rows whose id is in `replaced` are
// left out (their values are being overwritten). Invalid input
// "{} constraint violated: duplicate value in column '{}'" with the label
// "PRIMARY KEY" or "UNIQUE".
Status check_unique_values(const storage::ColumnMeta& meta, const std::string& column,
                           const std::vector<data::Value>& new_values, const arrow::RecordBatch& stored,
                           const std::unordered_set<uint64_t>& replaced);

}  // namespace zarn::query
