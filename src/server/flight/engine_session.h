// The Flight service's one door into the engine: every statement a Flight
// call runs goes through an `EngineSession`, and no other file of the
// service calls the executor. A session belongs to one call: it owns one
// engine session (query/session) with its own variables and memory budget,
// confined to the data directory (COPY and file sources cannot reach paths
// outside it), and the call's cancel token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/tasks/cancel.h"
#include "common/result.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {
class Session;
}

namespace zarn::server::flight {

class EngineSession {
 public:
  explicit EngineSession(std::filesystem::path data_dir);

  // Whether every statement of the text only reads; parse errors as errors.
  Result<bool> reads_only(std::string_view sql);

  // Runs the text to its end; its result as one batch (a count of affected
  // rows is one row of the Int64 column "result").
  Result<std::shared_ptr<arrow::RecordBatch>> execute(std::string_view sql);

  // Runs a write; the rows it affected (a row set counts its rows).
  Result<int64_t> execute_counting(std::string_view sql);

  // Streams the text's result batch by batch into `sink` (false stops it)
  // where the executor can; false when it cannot and nothing was sent.
  using Sink = std::function<bool(const std::shared_ptr<arrow::RecordBatch>&)>;
  Result<bool> stream(std::string_view sql, const Sink& sink);

  // Stops the running statement at its next batch boundary.
  void cancel() { cancel_->cancel(); }
  bool cancelled() const { return cancel_->cancelled(); }

 private:
  std::shared_ptr<query::Session> session_;
  std::shared_ptr<CancelToken> cancel_;
};

}  // namespace zarn::server::flight
