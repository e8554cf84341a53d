/*
 * Turns Flight calls into SQL statements: the request's bytes pass sql_text, the text is checked
 * or run in an EngineSession made for that call, and engine errors go back through engine_status.
 * GetFlightInfo, PollFlightInfo and GetSchema meet in schema_of, which asks the cache before the
 * engine. DoGet checks its ticket first and then hands the text to start_batch_stream, together
 * with the job registry that stop_jobs cancels. The read-only check has to come before the
 * statement runs, since the refusal tells the client that nothing ran.
 */
#include "server/flight/flight_service.h"

#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/flight/types.h>

#include "data/utf8.h"
#include "server/flight/engine_session.h"

namespace zarn::server::flight {

namespace fl = arrow::flight;

namespace {

constexpr const char* kActionType = "sql";
constexpr const char* kActionDescription = "Execute DML/DDL. Body = UTF-8 SQL. Returns {affected_rows:N}.";

// An empty text counts as blank too, as the loop finds no character to object to, so sql_text
// needs no separate check for size.
bool blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The request's bytes as SQL text: valid UTF-8 and, where `empty_message`
// is given, not blank.
arrow::Result<std::string> sql_text(std::string_view bytes, const char* invalid_message, const char* empty_message) {
  if (!data::is_valid_utf8(bytes)) return arrow::Status::Invalid(invalid_message);
  if (empty_message && blank(bytes)) return arrow::Status::Invalid(empty_message);
  // Copied, because the view points into the request while DoGet moves the text on into its
  // stream.
  return std::string(bytes);
}

// `call` becomes the subject of the message, as in "A ticket answers queries only and ran
// nothing"; callers use it before executing anything, which keeps that true.
arrow::Status refuse_write(std::string_view call) {
  return arrow::Status::Invalid(call, " answers queries only and ran nothing; run writes with DoAction");
}

}  // namespace

FlightService::FlightService(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), jobs_(std::make_shared<JobRegistry>()) {}

arrow::Result<std::shared_ptr<arrow::Schema>> FlightService::schema_of(const std::string& sql) {
  // Stamped before the statement runs: a change made meanwhile leaves the
  // entry stale rather than a stale entry current.
  std::string stamp = data_stamp(data_dir_);
  if (auto cached = schema_cache_.find(sql, stamp)) return cached;
  EngineSession session(data_dir_);
  auto reads = session.reads_only(sql);
  if (!reads.ok()) return engine_status(reads.error());
  if (!*reads) return refuse_write("A schema request");
  std::shared_ptr<arrow::Schema> schema;
  // The first batch already carries the schema, so the sink keeps it and returns false to end the
  // run there.
  auto streamed = session.stream(sql, [&](const std::shared_ptr<arrow::RecordBatch>& batch) {
    schema = batch->schema();
    return false;
  });
  if (!streamed.ok()) return engine_status(streamed.error());
  // Still unset in two cases: the executor could not stream the text, or it streamed without
  // sending a batch. The text is then run to its end for one batch to read the schema from.
  if (!schema) {
    auto batch = session.execute(sql);
    if (!batch.ok()) return engine_status(batch.error());
    schema = (*batch)->schema();
  }
  // Reached only on success, so a failed or refused text leaves no entry and is examined again at
  // the next request.
  schema_cache_.insert(sql, std::move(stamp), schema);
  return schema;
}

arrow::Status FlightService::ListFlights(const fl::ServerCallContext&, const fl::Criteria*,
                                         std::unique_ptr<fl::FlightListing>* listings) {
  *listings = std::make_unique<fl::SimpleFlightListing>(std::vector<fl::FlightInfo>{});
  return arrow::Status::OK();
}

arrow::Status FlightService::GetFlightInfo(const fl::ServerCallContext&, const fl::FlightDescriptor& request,
                                           std::unique_ptr<fl::FlightInfo>* info) {
  // A descriptor that holds a path instead of a command leaves cmd empty and is refused here as
  // empty SQL.
  ARROW_ASSIGN_OR_RAISE(auto sql,
                        sql_text(request.cmd, "FlightDescriptor.cmd must be valid UTF-8 SQL", "Empty SQL"));
  ARROW_ASSIGN_OR_RAISE(auto schema, schema_of(sql));
  fl::FlightEndpoint endpoint;
  // The ticket is the SQL itself, so no query state has to be kept between this call and DoGet,
  // which checks the text anew. The endpoint names no location, which in Flight means that the
  // ticket is redeemed at this same service.
  endpoint.ticket.ticket = request.cmd;
  // -1 is Flight's value for an unknown total: rows and bytes are not counted, as schema_of stops
  // at the schema.
  ARROW_ASSIGN_OR_RAISE(auto made, fl::FlightInfo::Make(*schema, request, {endpoint}, -1, -1, false));
  *info = std::make_unique<fl::FlightInfo>(std::move(made));
  return arrow::Status::OK();
}

arrow::Status FlightService::PollFlightInfo(const fl::ServerCallContext& context, const fl::FlightDescriptor& request,
                                            std::unique_ptr<fl::PollInfo>* info) {
  std::unique_ptr<fl::FlightInfo> flight;
  ARROW_RETURN_NOT_OK(GetFlightInfo(context, request, &flight));
  // The schema is known at once: the query is always reported complete.
  *info = std::make_unique<fl::PollInfo>(std::move(flight), std::nullopt, 1.0, std::nullopt);
  return arrow::Status::OK();
}

arrow::Status FlightService::GetSchema(const fl::ServerCallContext&, const fl::FlightDescriptor& request,
                                       std::unique_ptr<fl::SchemaResult>* schema) {
  ARROW_ASSIGN_OR_RAISE(auto sql, sql_text(request.cmd, "cmd must be valid UTF-8 SQL", "Empty SQL"));
  ARROW_ASSIGN_OR_RAISE(auto result, schema_of(sql));
  ARROW_ASSIGN_OR_RAISE(*schema, fl::SchemaResult::Make(*result));
  return arrow::Status::OK();
}

arrow::Status FlightService::DoGet(const fl::ServerCallContext& context, const fl::Ticket& request,
                                   std::unique_ptr<fl::FlightDataStream>* stream) {
  ARROW_ASSIGN_OR_RAISE(auto sql,
                        sql_text(request.ticket, "Ticket must be valid UTF-8 SQL", "Empty SQL in ticket"));
  EngineSession check(data_dir_);
  auto reads = check.reads_only(sql);
  if (!reads.ok()) return engine_status(reads.error());
  // Decided before the stream is made, so a refused ticket fails the call itself and not a stream
  // already begun.
  if (!*reads) return refuse_write("A ticket");
  return start_batch_stream(data_dir_, std::move(sql), context, jobs_, stream);
}

arrow::Status FlightService::DoPut(const fl::ServerCallContext&, std::unique_ptr<fl::FlightMessageReader>,
                                   std::unique_ptr<fl::FlightMetadataWriter>) {
  return arrow::Status::NotImplemented("do_put not yet implemented");
}

arrow::Status FlightService::DoExchange(const fl::ServerCallContext&, std::unique_ptr<fl::FlightMessageReader>,
                                        std::unique_ptr<fl::FlightMessageWriter>) {
  return arrow::Status::NotImplemented("do_exchange not implemented");
}

arrow::Status FlightService::DoAction(const fl::ServerCallContext&, const fl::Action& action,
                                      std::unique_ptr<fl::ResultStream>* result) {
  // An action may come without a body; the empty view stands for it, so a null buffer is not
  // dereferenced.
  std::string_view body = action.body ? std::string_view(*action.body) : std::string_view();
  // No message for empty text is passed, so a blank body is not refused here but goes on to the
  // engine.
  ARROW_ASSIGN_OR_RAISE(auto sql, sql_text(body, "Action body must be valid UTF-8 SQL", nullptr));
  EngineSession session(data_dir_);
  auto count = session.execute_counting(sql);
  if (!count.ok()) return engine_status(count.error());
  std::vector<fl::Result> results(1);
  results[0].body = arrow::Buffer::FromString("{\"affected_rows\":" + std::to_string(*count) + "}");
  *result = std::make_unique<fl::SimpleResultStream>(std::move(results));
  return arrow::Status::OK();
}

arrow::Status FlightService::ListActions(const fl::ServerCallContext&, std::vector<fl::ActionType>* actions) {
  *actions = {fl::ActionType{kActionType, kActionDescription}};
  return arrow::Status::OK();
}

}  // namespace zarn::server::flight
