#include "server/flight/batch_stream.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <variant>

#include <arrow/api.h>
#include <arrow/flight/types.h>
#include <arrow/util/byte_size.h>

#include "server/flight/engine_session.h"

namespace zarn::server::flight {

namespace {

// How often a waiting response looks whether its client is still there.
constexpr auto kClientPoll = std::chrono::milliseconds(50);

using Item = std::variant<std::shared_ptr<arrow::RecordBatch>, Error>;

class Channel {
 public:
  // Waits while the channel is full; false once the receiving side is gone.
  bool send(Item item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gone_ || items_.size() < kChannelCapacity; });
    if (gone_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    items_.clear();
    changed_.notify_all();
  }
  // The server stops: what is still to come never comes, and the receiver
  // must not take the cut-short stream for a whole one.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = gone_ = true;
    items_.clear();
    changed_.notify_all();
  }
  enum class Got { Item, End, Stopped, Nothing };
  // An item, the end of the stream, the server's stop, or nothing within
  // `wait`.
  Got receive(Item& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return stopped_ || done_ || !items_.empty(); })) return Got::Nothing;
    if (stopped_) return Got::Stopped;
    if (items_.empty()) return Got::End;
    out = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return Got::Item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool done_ = false;
  bool gone_ = false;
  bool stopped_ = false;
};

arrow::Status stopped_status() {
  return arrow::flight::MakeFlightError(arrow::flight::FlightStatusCode::Unavailable,
                                        "the server is shutting down; the statement was stopped");
}

// Rows per message: kSliceRows, or fewer where the rows are so wide that a
// message would pass kSliceBytes (gRPC refuses messages past 2 GiB, and
// large ones only hold memory longer).
int64_t slice_rows(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  const int64_t bytes = arrow::util::TotalBufferSize(batch);
  if (rows == 0 || bytes <= kSliceBytes) return kSliceRows;
  const double fitting = static_cast<double>(rows) * static_cast<double>(kSliceBytes) / static_cast<double>(bytes);
  return std::clamp<int64_t>(static_cast<int64_t>(fitting), 1, kSliceRows);
}

// Sends the batch in slices of at most slice_rows rows (a zero-row batch
// whole, so that its schema still reaches the client); false once the
// receiver is gone.
bool send_sliced(Channel& channel, const std::shared_ptr<arrow::RecordBatch>& batch) {
  const int64_t rows = batch->num_rows();
  const int64_t step = slice_rows(*batch);
  if (rows <= step) return channel.send(batch);
  for (int64_t at = 0; at < rows; at += step)
    if (!channel.send(batch->Slice(at, std::min(step, rows - at)))) return false;
  return true;
}

void run_statement(EngineSession& session, const std::string& sql, Channel& channel) {
  auto streamed = session.stream(sql, [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
    return send_sliced(channel, batch);
  });
  if (!streamed.ok()) {
    channel.send(std::move(streamed).error());
    return;
  }
  if (*streamed) return;
  auto batch = session.execute(sql);
  if (!batch.ok()) {
    channel.send(std::move(batch).error());
    return;
  }
  send_sliced(channel, *batch);
}

class ChannelReader : public arrow::RecordBatchReader {
 public:
  ChannelReader(std::shared_ptr<Channel> channel, std::shared_ptr<EngineSession> session,
                const arrow::flight::ServerCallContext& context, std::shared_ptr<arrow::RecordBatch> first)
      : channel_(std::move(channel)), session_(std::move(session)), context_(context), first_(std::move(first)),
        schema_(first_->schema()) {}
  ~ChannelReader() override {
    // The client has everything or is gone: either way the job must not wait
    // for a reader any more.
    channel_->drop_receiver();
    session_->cancel();
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    if (first_) {
      *out = std::move(first_);
      first_ = nullptr;
      if ((*out)->num_rows() > 0) return arrow::Status::OK();
    }
    for (;;) {
      Item item;
      switch (channel_->receive(item, kClientPoll)) {
        case Channel::Got::End:
          *out = nullptr;
          return arrow::Status::OK();
        case Channel::Got::Stopped:
          return stopped_status();
        case Channel::Got::Nothing:
          if (context_.is_cancelled()) {
            session_->cancel();
            return arrow::Status::Cancelled("client cancelled the call");
          }
          continue;
        case Channel::Got::Item:
          if (auto* error = std::get_if<Error>(&item)) return engine_status(*error);
          *out = std::move(std::get<0>(item));
          // Zero-row batches carry nothing the schema has not told already.
          if ((*out)->num_rows() == 0) continue;
          return arrow::Status::OK();
      }
    }
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<EngineSession> session_;
  const arrow::flight::ServerCallContext& context_;
  std::shared_ptr<arrow::RecordBatch> first_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace

std::unique_ptr<JobRegistry::Ticket> JobRegistry::enter(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  ++running_;
  const uint64_t id = next_id_++;
  stops_.emplace(id, std::move(stop));
  return std::make_unique<Ticket>(*this, id);
}

JobRegistry::Ticket::~Ticket() {
  std::lock_guard lock(registry_.mutex_);
  registry_.stops_.erase(id_);
  --registry_.running_;
  registry_.ended_.notify_all();
}

void JobRegistry::cancel_and_wait() {
  std::unique_lock lock(mutex_);
  for (auto& [id, stop] : stops_) stop();
  ended_.wait(lock, [&] { return running_ == 0; });
}

arrow::Status engine_status(const Error& error) {
  switch (error.kind) {
    case ErrorKind::InvalidInput:
      return arrow::Status::Invalid(error.message);
    case ErrorKind::NotFound:
      return arrow::Status::KeyError(error.message);
    case ErrorKind::AlreadyExists:
      return arrow::Status::AlreadyExists(error.message);
    case ErrorKind::Unsupported:
      return arrow::Status::NotImplemented(error.message);
    case ErrorKind::Interrupted:
      return arrow::flight::MakeFlightError(arrow::flight::FlightStatusCode::Cancelled, error.message);
    case ErrorKind::OutOfMemory:
      // A spent budget is no fault of the server's, so not INTERNAL; the
      // Flight transport has no RESOURCE_EXHAUSTED to send, so Arrow's own
      // memory status goes (gRPC UNKNOWN, its code in the status trailer).
      return arrow::Status::OutOfMemory(error.message);
    default:
      return arrow::flight::MakeFlightError(arrow::flight::FlightStatusCode::Internal, error.message);
  }
}

arrow::Status start_batch_stream(const std::filesystem::path& data_dir, std::string sql,
                                 const arrow::flight::ServerCallContext& context,
                                 const std::shared_ptr<JobRegistry>& jobs,
                                 std::unique_ptr<arrow::flight::FlightDataStream>* stream) {
  auto channel = std::make_shared<Channel>();
  auto session = std::make_shared<EngineSession>(data_dir);
  auto ticket = jobs->enter([weak_channel = std::weak_ptr<Channel>(channel), weak_session = std::weak_ptr<EngineSession>(session)] {
    if (auto s = weak_session.lock()) s->cancel();
    if (auto c = weak_channel.lock()) c->stop();
  });
  std::thread([channel, session, jobs, sql = std::move(sql), ticket = std::move(ticket)]() mutable {
    run_statement(*session, sql, *channel);
    channel->finish();
    ticket.reset();  // while `jobs` still holds the registry
  }).detach();

  // The response needs the result's schema first: wait for the first batch.
  for (;;) {
    Item item;
    switch (channel->receive(item, kClientPoll)) {
      case Channel::Got::Nothing:
        if (context.is_cancelled()) {
          channel->drop_receiver();
          session->cancel();
          return arrow::Status::Cancelled("client cancelled the call");
        }
        continue;
      case Channel::Got::Stopped:
        return stopped_status();
      case Channel::Got::End: {
        // Nothing at all was produced: an empty stream of no columns.
        auto empty = arrow::RecordBatch::Make(arrow::schema({}), 0, arrow::ArrayVector{});
        *stream = std::make_unique<arrow::flight::RecordBatchStream>(
            std::make_shared<ChannelReader>(channel, session, context, std::move(empty)));
        return arrow::Status::OK();
      }
      case Channel::Got::Item:
        if (auto* error = std::get_if<Error>(&item)) {
          channel->drop_receiver();
          return engine_status(*error);
        }
        *stream = std::make_unique<arrow::flight::RecordBatchStream>(
            std::make_shared<ChannelReader>(channel, session, context, std::move(std::get<0>(item))));
        return arrow::Status::OK();
    }
  }
}

}  // namespace zarn::server::flight
