// Running a query as a stream of record batches: a plain scan of one table
// (SELECT * or named columns, an optional WHERE the storage filter answers
// exactly, nothing that needs every row first) hands each batch to the
// caller's sink as it is read, so the first rows leave before the scan ends
// and only one batch is held at a time. Any other statement is "not
// applicable": the caller runs it the ordinary way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/context.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// Receives each batch; answers false to stop the scan.
using BatchSink = std::function<bool(const std::shared_ptr<arrow::RecordBatch>&)>;

struct StreamOutcome {
  bool streamed = false;  // false: nothing was sent, run the text the ordinary way
  uint64_t rows = 0;      // rows handed to the sink (saturating)
};

// Every batch has the schema (names, types, order) the ordinary execution
// of the text gives; zero-row batches are not sent. A failure after some
// batches were sent is an error (those batches stay sent); a batch the road
// cannot convert before anything was sent makes the text not applicable,
// after that it is the invalid-data error "streaming scan met an
// unsupported batch after output started".
Result<StreamOutcome> execute_streaming(const ExecutionContext& ctx, std::string_view sql, const BatchSink& sink);

}  // namespace zarn::query
