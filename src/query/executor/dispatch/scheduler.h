// A pool of worker threads that run SQL texts queued by callers: the queue
// is bounded (a full queue refuses a job at once rather than letting callers
// pile up), every job runs under an execution context of its own (its
// directories, its cancel token and a fresh session, so a job never sees the
// SET variables of the job that ran before it on the same worker), and
// answers exactly once through its `JobReply`.
#pragma once

#include <arrow/record_batch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/tasks/cancel.h"

namespace zarn::query {

// The one answer of a job: its result as a batch (a count of affected rows
// as a one-row batch of the Int64 column "result"), or its error.
using JobOutcome = Result<std::shared_ptr<arrow::RecordBatch>>;

class JobReply {
 public:
  // The first answer stands; later ones are dropped.
  void send(JobOutcome outcome);
  // The job was dropped unrun: the waiter gets "Scheduler channel closed".
  void close();
  // The answer once there is one, waiting at most `timeout`; none while the
  // job is queued or running.
  std::optional<JobOutcome> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<JobOutcome> outcome_;
};

struct ScheduledJob {
  std::string sql;
  std::filesystem::path table_path;  // the default table; its folder is the database's
  std::optional<std::filesystem::path> root_dir;
  std::optional<std::filesystem::path> temp_dir;
  std::shared_ptr<CancelToken> cancel;
  std::shared_ptr<JobReply> reply;
};

class QueryScheduler {
 public:
  // Starts `workers` threads. Errors: invalid input "the query scheduler
  // needs at least one worker thread" for 0 (its jobs would never run);
  // "failed to spawn thread: {}" when the system refuses a thread.
  static Result<std::unique_ptr<QueryScheduler>> start(uint64_t workers, uint64_t max_queue);
  QueryScheduler(const QueryScheduler&) = delete;
  QueryScheduler& operator=(const QueryScheduler&) = delete;
  // Shuts down: running jobs finish and answer, queued ones are dropped
  // (their waiters get "Scheduler channel closed").
  ~QueryScheduler();

  // Queues the job at the back; false, at once, when `max_queue` jobs are
  // already waiting (running jobs do not count).
  bool submit(ScheduledJob job);
  // Jobs being run at this moment.
  uint64_t active() const { return shared_->active.load(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wakeup;
    std::deque<ScheduledJob> queue;
    bool shutdown = false;  // under `mutex`
    std::atomic<uint64_t> active{0};
  };
  QueryScheduler(uint64_t max_queue) : shared_(std::make_shared<Shared>()), max_queue_(max_queue) {}
  static void run_worker(std::shared_ptr<Shared> shared);
  void shut_down();

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
  uint64_t max_queue_;
};

// Runs one job on the calling thread as a worker does and answers it.
void run_scheduled_job(ScheduledJob& job);

}  // namespace zarn::query
