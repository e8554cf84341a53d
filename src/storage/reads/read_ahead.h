// A batched scan decoded ahead of its reader: worker threads take the
// sources in order, each decoding one source's batches on its own thread,
// and the reader receives the batches in source order. At most `window`
// sources are decoded or waiting at a time, so a slow reader holds the
// workers back instead of letting batches pile up in memory. The workers
// work for the opening thread's statement: they see its cancel token and
// charge its memory tracker.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "storage/reads/batched_scan.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

class ReadAhead {
 public:
  // Starts `workers` threads (at least one) over the sources. The sources
  // borrow their table storage, which must outlive this object. Errors:
  // "failed to spawn thread: ..." when no thread could be started.
  static Result<std::unique_ptr<ReadAhead>> start(std::vector<BatchSource> sources, size_t workers, size_t window);
  // The same with the usual workers: up to four (no more than the pool
  // has), two sources decoded or waiting per worker.
  static Result<std::unique_ptr<ReadAhead>> start(std::vector<BatchSource> sources);

  // The next batch in source order, or none once every source is used up.
  // A source's failure is answered once its earlier sources' batches were
  // handed out; after it the scan answers none.
  Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> next();

  // Stops the workers (a batch being decoded is finished first) and waits
  // for them.
  ~ReadAhead();

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  struct Shared;
  explicit ReadAhead(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarn::storage
