#include "storage/reads/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <arrow/api.h>

#include "common/tasks/parallel.h"
#include "common/tasks/statement.h"

namespace zarn::storage {

namespace {

// What one source gave: its batches, or the failure that ended it.
struct Slot {
  bool done = false;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::optional<Error> error;
};

}  // namespace

struct ReadAhead::Shared {
  std::vector<BatchSource> sources;
  size_t window = 1;
  // A copy of the opening thread's statement: the scan may outlive the
  // scope that bound it there.
  std::unique_ptr<StatementState> statement;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;  // one per source
  size_t claimed = 0;       // sources a worker has taken
  size_t current = 0;       // the source the reader is at
  size_t taken = 0;         // batches of the current source handed out
  bool stop = false;
  std::vector<std::thread> threads;

  void work() {
    // The statement's token and tracker, and its loops kept on this thread:
    // the workers side by side already fill the pool's cores.
    StatementBinding bound(statement.get());
    parallel::InlineScope inline_loops;
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || claimed >= sources.size() || claimed < current + window; });
        if (stop || claimed >= sources.size()) return;
        i = claimed++;
      }
      Slot got;
      for (;;) {
        auto next = sources[i].next();
        if (!next.ok()) {
          got.error = std::move(next).error();
          break;
        }
        if (!*next) break;
        got.batches.push_back(std::move(**next));
      }
      std::lock_guard lock(mutex);
      got.done = true;
      slots[i] = std::move(got);
      changed.notify_all();
    }
  }
};

ReadAhead::ReadAhead(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<ReadAhead>> ReadAhead::start(std::vector<BatchSource> sources) {
  constexpr size_t kWorkers = 4;
  const size_t workers = std::min<size_t>(kWorkers, parallel::concurrency());
  return start(std::move(sources), workers, 2 * workers);
}

Result<std::unique_ptr<ReadAhead>> ReadAhead::start(std::vector<BatchSource> sources, size_t workers,
                                                    size_t window) {
  auto shared = std::make_shared<Shared>();
  shared->slots.resize(sources.size());
  shared->sources = std::move(sources);
  shared->window = std::max<size_t>(window, 1);
  if (const StatementState* s = current_statement()) shared->statement = s->copy();
  std::unique_ptr<ReadAhead> scan(new ReadAhead(shared));
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(shared->sources.size(), 1));
  for (size_t w = 0; w < workers; ++w) {
    // std::thread reports a refused thread only by throwing; the workers
    // started so far carry the scan alone.
    try {
      shared->threads.emplace_back([raw = shared.get()] { raw->work(); });
    } catch (const std::system_error& e) {
      if (shared->threads.empty()) return other_error("failed to spawn thread: {}", e.what());
      break;
    }
  }
  return scan;
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> ReadAhead::next() {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  while (s.current < s.slots.size()) {
    s.changed.wait(lock, [&] { return s.slots[s.current].done; });
    Slot& slot = s.slots[s.current];
    if (s.taken < slot.batches.size()) return Out(std::move(slot.batches[s.taken++]));
    if (slot.error) {
      Error error = std::move(*slot.error);
      s.current = s.slots.size();
      s.stop = true;
      s.changed.notify_all();
      return error;
    }
    slot = Slot{true, {}, std::nullopt};
    ++s.current;
    s.taken = 0;
    s.changed.notify_all();  // room for a worker to take the next source
  }
  return Out();
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  for (std::thread& t : shared_->threads)
    if (t.joinable()) t.join();
}

}  // namespace zarn::storage
