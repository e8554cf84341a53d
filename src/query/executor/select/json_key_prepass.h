// Several GET_JSON_OBJECT items of a select list over one text column
// (`SELECT get_json_object(doc, '$.user'), get_json_object(doc, '$.city')`)
// answered in one pass that parses each row's document once, instead of once
// per item.
//
// Contract: an item's array equals what evaluating the item alone gives.
// Items are taken only as get_json_object(<column>, '<path literal>') where
// the column is a plain UTF-8 column of the batch and at least two such
// items name it; every other item is left to the evaluator.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// The arrays of the items answered by the pass, by their position in
// `items` (empty when no column has two such items).
Result<std::unordered_map<size_t, std::shared_ptr<arrow::Array>>> json_keys_in_one_pass(
    const arrow::RecordBatch& batch, const std::vector<sql::SelectColumn>& items);

}  // namespace zarn::query
