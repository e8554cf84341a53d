// The query scheduler from Python: `init_query_scheduler` starts a pool of
// worker threads for the calling Python thread (each thread has its own, as
// the scheduler slot is per thread, and a thread's pool is shut down when
// the thread ends); `submit_scheduled` queues a SQL text and answers a
// `ScheduledHandle` to wait for or cancel it; `execute_scheduled` and
// `execute_scheduled_batch` submit and wait. Waiting releases the
// interpreter lock and takes it back every tenth of a second to let Python
// run its signal handlers, so Ctrl-C reaches a waiting program.
#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "query/executor/dispatch/scheduler.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

constexpr const char* kRefused = "Scheduler not initialized or queue full";
constexpr uint64_t kDefaultWorkers = 4;
constexpr uint64_t kDefaultQueue = 1024;
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

std::unique_ptr<query::QueryScheduler>& scheduler_slot() {
  thread_local std::unique_ptr<query::QueryScheduler> slot;
  return slot;
}

struct ScheduledHandle {
  std::shared_ptr<query::JobReply> reply;  // null once waited
  std::shared_ptr<CancelToken> cancel;
  bool waiting = false;  // read and written with the interpreter lock held
};

struct Submitted {
  std::shared_ptr<query::JobReply> reply;
  std::shared_ptr<CancelToken> cancel;
};

struct JobTexts {
  std::string table_path;
  std::optional<std::string> root_dir, temp_dir;
};

std::optional<std::string> optional_text(const nb::object& obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_text(obj.ptr(), name);
}

JobTexts job_texts(const nb::object& table_path, const nb::object& root_dir, const nb::object& temp_dir) {
  return {arg_text(table_path.ptr(), "table_path"), optional_text(root_dir, "root_dir"),
          optional_text(temp_dir, "temp_dir")};
}

// None when the calling thread has no scheduler or its queue is full.
std::optional<Submitted> submit_job(std::string sql, const JobTexts& texts) {
  auto& scheduler = scheduler_slot();
  if (!scheduler) return std::nullopt;
  Submitted s{std::make_shared<query::JobReply>(), std::make_shared<CancelToken>()};
  query::ScheduledJob job{std::move(sql), texts.table_path, std::nullopt, std::nullopt, s.cancel, s.reply};
  if (texts.root_dir) job.root_dir = *texts.root_dir;
  if (texts.temp_dir) job.temp_dir = *texts.temp_dir;
  if (!scheduler->submit(std::move(job))) return std::nullopt;
  return s;
}

nb::tuple outcome_tuple(const query::JobOutcome& outcome) {
  if (outcome.ok()) return nb::make_tuple(true, "");
  return nb::make_tuple(false, outcome.error().message);
}

// Waits with the lock released; a signal handler's exception (Ctrl-C) is
// raised from here.
nb::tuple wait_outcome(query::JobReply& reply) {
  for (;;) {
    std::optional<query::JobOutcome> got;
    {
      nb::gil_scoped_release release;
      got = reply.wait_for(kSignalPoll);
    }
    if (got) return outcome_tuple(*got);
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

void init_query_scheduler(const nb::object& num_threads, const nb::object& max_queue) {
  const uint64_t workers = num_threads.is_none() ? kDefaultWorkers : arg_u64(num_threads.ptr(), "num_threads");
  const uint64_t bound = max_queue.is_none() ? kDefaultQueue : arg_u64(max_queue.ptr(), "max_queue");
  // Refused before the old scheduler goes: a bad call changes nothing.
  if (workers == 0)
    raise_error(invalid_input("init_query_scheduler() needs num_threads of at least 1 (0 workers would never run "
                              "a query)"),
                ErrorFamily::Argument);
  std::unique_ptr<query::QueryScheduler> old;
  Result<std::unique_ptr<query::QueryScheduler>> fresh = [&] {
    nb::gil_scoped_release release;
    return query::QueryScheduler::start(workers, bound);
  }();
  if (!fresh.ok()) raise_error(fresh.error(), ErrorFamily::Runtime);
  old = std::exchange(scheduler_slot(), std::move(fresh).value());
  // The old pool finishes its running jobs; its queued ones are dropped.
  nb::gil_scoped_release release;
  old.reset();
}

nb::tuple get_scheduler_status() {
  const auto& scheduler = scheduler_slot();
  if (!scheduler) return nb::make_tuple(false, -1);
  return nb::make_tuple(true, static_cast<int32_t>(scheduler->active()));
}

ScheduledHandle submit_scheduled(const nb::object& sql, const nb::object& table_path, const nb::object& root_dir,
                                 const nb::object& temp_dir) {
  std::string text = arg_text(sql.ptr(), "sql");
  auto submitted = submit_job(std::move(text), job_texts(table_path, root_dir, temp_dir));
  if (!submitted) raise(PyExc_RuntimeError, kRefused);
  return ScheduledHandle{std::move(submitted->reply), std::move(submitted->cancel)};
}

nb::tuple execute_scheduled(const nb::object& sql, const nb::object& table_path, const nb::object& root_dir,
                            const nb::object& temp_dir) {
  std::string text = arg_text(sql.ptr(), "sql");
  auto submitted = submit_job(std::move(text), job_texts(table_path, root_dir, temp_dir));
  if (!submitted) return nb::make_tuple(false, kRefused);
  try {
    return wait_outcome(*submitted->reply);
  } catch (...) {
    // Nobody can wait for the job any more: stop it.
    submitted->cancel->cancel();
    throw;
  }
}

nb::list execute_scheduled_batch(const nb::object& sqls, const nb::object& table_path, const nb::object& root_dir,
                                 const nb::object& temp_dir) {
  std::vector<std::string> texts = arg_text_list(sqls.ptr(), "sqls");
  nb::list out;
  if (texts.empty()) return out;
  const JobTexts job = job_texts(table_path, root_dir, temp_dir);
  std::vector<Submitted> submitted;
  for (auto& text : texts) {
    auto s = submit_job(std::move(text), job);
    if (!s) raise(PyExc_RuntimeError, kRefused);
    submitted.push_back(std::move(*s));
  }
  size_t i = 0;
  try {
    for (; i < submitted.size(); ++i) out.append(wait_outcome(*submitted[i].reply));
  } catch (...) {
    for (; i < submitted.size(); ++i) submitted[i].cancel->cancel();
    throw;
  }
  return out;
}

nb::tuple handle_wait(ScheduledHandle& h) {
  if (h.waiting) raise(PyExc_RuntimeError, "Already borrowed");
  if (!h.reply) raise(PyExc_RuntimeError, "already waited");
  h.waiting = true;
  std::shared_ptr<query::JobReply> reply = h.reply;
  try {
    nb::tuple outcome = wait_outcome(*reply);
    h.reply.reset();
    h.waiting = false;
    return outcome;
  } catch (...) {
    // Interrupted: the handle can still be waited for or cancelled.
    h.waiting = false;
    throw;
  }
}

void handle_cancel(ScheduledHandle& h) {
  if (h.reply) h.cancel->cancel();
}

constexpr const char* kInitDoc =
    "Initialize the query scheduler with specified number of threads and\n"
    "an optional bound on queued queries (admission control).";
constexpr const char* kStatusDoc = "Get scheduler status - returns (initialized: bool, active_count: int or -1)";
constexpr const char* kExecuteDoc =
    "Execute a query through the scheduler (for parallel execution)\n"
    "Returns a tuple of (success: bool, error_message: str)";
constexpr const char* kBatchDoc =
    "Execute multiple queries in parallel through the scheduler\n"
    "Returns list of (success: bool, error_message: str)";
constexpr const char* kHandleDoc = "Submit a query through the scheduler and return a cancellable handle.";
constexpr const char* kWaitDoc = "Block until the query finishes. Returns (success, error_message).";
constexpr const char* kCancelDoc = "Request cancellation; the query observes the token at its next batch boundary.";

}  // namespace

void register_scheduler_functions(nb::module_& m) {
  m.def("init_query_scheduler", &init_query_scheduler, nb::arg("num_threads").none() = nb::none(),
        nb::arg("max_queue").none() = nb::none(), kInitDoc);
  m.def("get_scheduler_status", &get_scheduler_status, kStatusDoc);
  m.def("execute_scheduled", &execute_scheduled, nb::arg("sql").none(), nb::arg("table_path").none(),
        nb::arg("root_dir").none() = nb::none(), nb::arg("temp_dir").none() = nb::none(), kExecuteDoc);
  m.def("execute_scheduled_batch", &execute_scheduled_batch, nb::arg("sqls").none(), nb::arg("table_path").none(),
        nb::arg("root_dir").none() = nb::none(), nb::arg("temp_dir").none() = nb::none(), kBatchDoc);
  m.def("submit_scheduled", &submit_scheduled, nb::arg("sql").none(), nb::arg("table_path").none(),
        nb::arg("root_dir").none() = nb::none(), nb::arg("temp_dir").none() = nb::none());
  auto cls = nb::class_<ScheduledHandle>(m, "ScheduledHandle", nb::is_final(), kHandleDoc);
  cls.attr("__module__") = "builtins";
  cls.def("wait", &handle_wait, kWaitDoc);
  cls.def("cancel", &handle_cancel, kCancelDoc);
}

}  // namespace zarn::python
