/*
 * Runs each back-fill on its own thread and keeps its Job in a process-wide map until a caller
 * takes it out. Whoever removes an entry joins its thread before letting the Job go, since the
 * thread works through a raw pointer to it. The registry lock covers map access and thread
 * creation, while joins and waits happen after it is released, so a long back-fill does not block
 * calls for other tables.
 */
#include "fts/upkeep/backfill_registry.h"

#include "common/registry.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fts/records.h"

namespace zarn::fts {

namespace fs = std::filesystem;

namespace {

struct Job {
  std::thread thread;
  std::atomic<bool> done{false};
  // Guards `failure` and pairs with `finished`; `done` is also read without it, under the registry
  // lock alone.
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Error> failure;
};

using Key = std::pair<std::string, std::string>;

std::mutex registry_mutex;
std::map<Key, std::shared_ptr<Job>>& jobs() {
  static Lazy<std::map<Key, std::shared_ptr<Job>>> all;
  return *all;
}

// Purely textual: "/data/./db/" and "/data/db" give one key, but a relative and an absolute path
// to the same directory give two.
Key key_of(const fs::path& dir, std::string_view table) {
  std::string d = dir.lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return {d, std::string(table)};
}

void wait_for(const std::shared_ptr<Job>& job) {
  if (job && job->thread.joinable()) job->thread.join();
}

// Erasing under the lock hands the job to one caller only, so two callers cannot join the same
// thread.
std::shared_ptr<Job> take(const Key& key) {
  std::lock_guard lock(registry_mutex);
  auto it = jobs().find(key);
  if (it == jobs().end()) return nullptr;
  std::shared_ptr<Job> job = std::move(it->second);
  jobs().erase(it);
  return job;
}

}  // namespace

Status start_backfill(const fs::path& database_dir, std::string_view table, std::function<Status()> work) {
  const Key key = key_of(database_dir, table);
  wait_for(take(key));
  auto job = std::make_shared<Job>();
  Job* raw = job.get();
  {
    std::lock_guard lock(registry_mutex);
    try {
      // Capturing the shared_ptr instead could let the thread drop the last reference and destroy
      // its own joinable std::thread, which terminates the process.
      raw->thread = std::thread([raw, work = std::move(work)] {
        Status status = work();
        std::lock_guard held(raw->mutex);
        if (!status.ok()) raw->failure = status.error();
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // notification.
        raw->done.store(true);
        raw->finished.notify_all();
      });
    } catch (const std::system_error& e) {
      return fts_flush_error(std::string("cannot start the back-fill thread: ") + e.what());
    }
    jobs()[key] = std::move(job);
  }
  return ok_status();
}

Status take_backfill_failure(const fs::path& database_dir, std::string_view table) {
  const Key key = key_of(database_dir, table);
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(registry_mutex);
    auto it = jobs().find(key);
    if (it == jobs().end() || !it->second->done.load()) return ok_status();
    job = std::move(it->second);
    jobs().erase(it);
  }
  // `done` is set shortly before the thread ends, so it must still be joined here.
  wait_for(job);
  std::lock_guard held(job->mutex);
  if (!job->failure) return ok_status();
  return *job->failure;
}

bool backfill_running(const fs::path& database_dir, std::string_view table) {
  std::lock_guard lock(registry_mutex);
  auto it = jobs().find(key_of(database_dir, table));
  return it != jobs().end() && !it->second->done.load();
}

void wait_for_backfill(const fs::path& database_dir, std::string_view table) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(registry_mutex);
    auto it = jobs().find(key_of(database_dir, table));
    if (it == jobs().end()) return;
    // Copied, not moved: the entry keeps its failure, and the Job outlives a concurrent removal.
    job = it->second;
  }
  std::unique_lock held(job->mutex);
  job->finished.wait(held, [&] { return job->done.load(); });
}

void join_backfill(const fs::path& database_dir, std::string_view table) {
  wait_for(take(key_of(database_dir, table)));
}

void join_backfills_under(const fs::path& database_dir) {
  const std::string dir = key_of(database_dir, "").first;
  std::vector<std::shared_ptr<Job>> taken;
  {
    std::lock_guard lock(registry_mutex);
    for (auto it = jobs().begin(); it != jobs().end();) {
      // Matches the directory exactly; tables in its subdirectories have other keys and are left
      // running.
      if (it->first.first == dir) {
        taken.push_back(std::move(it->second));
        it = jobs().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& job : taken) wait_for(job);
}

}  // namespace zarn::fts
