// DoGet's result stream: the statement runs on a job thread of its own and
// hands its batches to the response through a channel that holds at most
// `kChannelCapacity` items, so a slow client slows the statement down
// instead of letting results pile up in memory. Where the executor can
// stream, batches leave as they are read; otherwise the finished result is
// sent in slices that share its buffers. Every message holds at most
// `kSliceRows` rows, and fewer where its rows' buffers would pass
// `kSliceBytes` (at least one row). A
// client that goes away (the response is dropped or the call is cancelled)
// cancels the statement's token, and the job ends at its next batch. A
// stream the server's stop cuts short ends with UNAVAILABLE, never as if
// it were whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <arrow/flight/server.h>

#include "common/result.h"

namespace zarn::server::flight {

class EngineSession;

inline constexpr size_t kChannelCapacity = 2;
inline constexpr int64_t kSliceRows = 65536;
inline constexpr int64_t kSliceBytes = int64_t{16} << 20;

// Counts the jobs still running, so that a stopping server can cancel them
// and wait for them to end.
class JobRegistry {
 public:
  class Ticket;
  // `stop` cancels the job's statement and unblocks its sends.
  std::unique_ptr<Ticket> enter(std::function<void()> stop);
  // Cancels every running job and waits until each has ended.
  void cancel_and_wait();

 private:
  friend class Ticket;
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t running_ = 0;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> stops_;
};

class JobRegistry::Ticket {
 public:
  Ticket(JobRegistry& registry, uint64_t id) : registry_(registry), id_(id) {}
  ~Ticket();

 private:
  JobRegistry& registry_;
  uint64_t id_;
};

// Starts the statement on its job thread and waits for its first batch (or
// its end, or its failure); the answer is the response stream, or the
// failure when nothing was produced. `context` must outlive the stream (it
// is the call's). The statement must be one that only reads.
arrow::Status start_batch_stream(const std::filesystem::path& data_dir, std::string sql,
                                 const arrow::flight::ServerCallContext& context,
                                 const std::shared_ptr<JobRegistry>& jobs,
                                 std::unique_ptr<arrow::flight::FlightDataStream>* stream);

// An engine error as the Flight status a client sees.
arrow::Status engine_status(const Error& error);

}  // namespace zarn::server::flight
