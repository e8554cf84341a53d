// Row operations on whole batches that DISTINCT, DISTINCT ON and the set
// operations share. Rows are told apart by their values (NULL is a value of
// its own, never 0, false or ""; floats numerically, every NaN one value;
// dictionary-encoded text by its text): a hash only picks a bucket, it never
// decides that two rows are equal. Surviving rows keep their input order,
// and when nothing is removed the input batch itself is the result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The rows at `rows`, in list order, same schema; a negative position gives
// a row of NULLs. Arrow failures: invalid data with Arrow's text.
Result<BatchPtr> take_batch_rows(const BatchPtr& batch, const std::vector<int64_t>& rows);

// The first row of each distinct row of values.
Result<BatchPtr> distinct_batch_rows(const BatchPtr& batch);

// The first row of each distinct combination of the key columns' values,
// all columns kept. Keys are matched to field names exactly; a name that is
// no field is ignored, and with none left every row is kept.
Result<BatchPtr> distinct_on_rows(const BatchPtr& batch, const std::vector<std::string>& keys);

// The rows of `left` followed by those of `right`, under the left names.
// Dictionary-encoded text is decoded first; integers of two widths become
// Int64, floats Float64, texts and binaries of two offset widths the wider
// form, and an integer beside a date or timestamp is read as one; a column
// holding only NULLs takes the other side's type. Other columns must have
// one type on both sides: invalid data with Arrow's text otherwise. A field is nullable when
// either side's is.
Result<BatchPtr> concatenate_rows(const BatchPtr& left, const BatchPtr& right);
// The same over several batches (at least one), names from the first.
Result<BatchPtr> concatenate_rows(const std::vector<BatchPtr>& parts);

}  // namespace zarn::query
