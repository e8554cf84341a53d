/*
 * Runs queued SQL jobs on a pool of threads that share one block of state: the queue, the shutdown
 * flag and the count of running jobs. submit adds a job and wakes a worker, run_worker takes it
 * from the front, and run_scheduled_job executes it and sends the outcome to the JobReply its
 * caller waits on. Shutting down raises the flag, joins the workers and only then closes the
 * replies of jobs still queued.
 */
#include "query/executor/dispatch/scheduler.h"

#include <exception>
#include <system_error>

#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/dispatch/entry.h"

namespace zarn::query {

void JobReply::send(JobOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
  }
  ready_.notify_all();
}

void JobReply::close() { send(Error(ErrorKind::NotConnected, "Scheduler channel closed")); }

std::optional<JobOutcome> JobReply::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and an answer sent before the wait began. The outcome is
  // copied out, so asking again gives the same answer.
  ready_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
  return outcome_;
}

Result<std::unique_ptr<QueryScheduler>> QueryScheduler::start(uint64_t workers, uint64_t max_queue) {
  if (workers == 0) return invalid_input("the query scheduler needs at least one worker thread");
  std::unique_ptr<QueryScheduler> s(new QueryScheduler(max_queue));
  // Caps only the memory reserved up front: 10000 workers reserve 4096 slots and the vector grows
  // for the rest.
  s->workers_.reserve(static_cast<size_t>(std::min<uint64_t>(workers, 4096)));
  for (uint64_t i = 0; i < workers; ++i) {
    // std::thread reports a refused thread only by throwing; the workers
    // started so far are joined by the destructor.
    try {
      s->workers_.emplace_back(&QueryScheduler::run_worker, s->shared_);
    } catch (const std::system_error& e) {
      return other_error("failed to spawn thread: {}", e.what());
    }
  }
  return s;
}

QueryScheduler::~QueryScheduler() { shut_down(); }

void QueryScheduler::shut_down() {
  {
    // Set under the mutex so that a worker between testing its predicate and going to sleep cannot
    // miss the wakeup.
    std::lock_guard lock(shared_->mutex);
    shared_->shutdown = true;
  }
  shared_->wakeup.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  std::deque<ScheduledJob> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    // Submissions are refused by now and the workers are gone, so this takes the final queue; the
    // replies are then closed without holding the lock.
    dropped.swap(shared_->queue);
  }
  for (auto& job : dropped) job.reply->close();
}

bool QueryScheduler::submit(ScheduledJob job) {
  {
    std::lock_guard lock(shared_->mutex);
    // With max_queue 2 and two jobs waiting, a third is refused; a limit of 0 refuses every job.
    if (shared_->shutdown || shared_->queue.size() >= max_queue_) return false;
    shared_->queue.push_back(std::move(job));
  }
  shared_->wakeup.notify_one();
  return true;
}

void run_scheduled_job(ScheduledJob& job) {
  const std::filesystem::path& path = job.table_path;
  ExecutionContext ctx{.base_dir = path.has_parent_path() ? path.parent_path() : path,
                       .default_table_path = path,
                       .root_dir = job.root_dir,
                       .temp_dir = job.temp_dir,
                       // A session per job: SET lives as long as the job's text.
                       .session = std::make_shared<SessionVariables>(),
                       .file_access = std::nullopt,
                       .cancel = job.cancel,
                       .memory = nullptr};
  // The lambda catches the early return of the macro, so an error becomes the outcome and is still
  // sent to the waiter.
  JobOutcome outcome = [&]() -> JobOutcome {
    ZARN_ASSIGN_OR_RETURN(ExecutionResult result, execute_in_context(ctx, job.sql));
    return execution_result_to_batch(std::move(result));
  }();
  job.reply->send(std::move(outcome));
}

void QueryScheduler::run_worker(std::shared_ptr<Shared> shared) {
  for (;;) {
    ScheduledJob job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wakeup.wait(lock, [&] { return shared->shutdown || !shared->queue.empty(); });
      // Tested before the queue is touched, so a worker leaves even with jobs waiting; shut_down
      // closes those.
      if (shared->shutdown) return;
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    shared->active.fetch_add(1);
    // Whatever happens to the job, its waiter is answered and the count
    // stays right.
    try {
      run_scheduled_job(job);
    } catch (const std::exception& e) {
      job.reply->send(other_error("internal error while running the query: {}", e.what()));
    } catch (...) {
      job.reply->send(other_error("internal error while running the query"));
    }
    shared->active.fetch_sub(1);
  }
}

}  // namespace zarn::query
