// The Flight service over one data directory. Descriptor commands, tickets
// and action bodies are SQL text in UTF-8:
// - GetFlightInfo, PollFlightInfo and GetSchema answer the schema of a
//   query's result (cached while the tables are unchanged); they never run a
//   write: a text that writes is refused and changes nothing;
// - DoGet streams a query's result; a ticket that writes is refused, so a
//   ticket redeemed twice can never write twice;
// - DoAction runs a statement once (writes go here) and answers
//   {"affected_rows":N}; ListActions lists that one action, "sql";
// - Handshake and ListFlights answer empty streams (authentication, when a
//   password is set, is the middleware's: auth.h);
// - DoPut and DoExchange are not implemented.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <arrow/flight/server.h>

#include "server/flight/batch_stream.h"
#include "server/common/schema_cache.h"

namespace zarn::server::flight {

class FlightService : public arrow::flight::FlightServerBase {
 public:
  explicit FlightService(std::filesystem::path data_dir);

  arrow::Status ListFlights(const arrow::flight::ServerCallContext& context, const arrow::flight::Criteria* criteria,
                            std::unique_ptr<arrow::flight::FlightListing>* listings) override;
  arrow::Status GetFlightInfo(const arrow::flight::ServerCallContext& context,
                              const arrow::flight::FlightDescriptor& request,
                              std::unique_ptr<arrow::flight::FlightInfo>* info) override;
  arrow::Status PollFlightInfo(const arrow::flight::ServerCallContext& context,
                               const arrow::flight::FlightDescriptor& request,
                               std::unique_ptr<arrow::flight::PollInfo>* info) override;
  arrow::Status GetSchema(const arrow::flight::ServerCallContext& context,
                          const arrow::flight::FlightDescriptor& request,
                          std::unique_ptr<arrow::flight::SchemaResult>* schema) override;
  arrow::Status DoGet(const arrow::flight::ServerCallContext& context, const arrow::flight::Ticket& request,
                      std::unique_ptr<arrow::flight::FlightDataStream>* stream) override;
  arrow::Status DoPut(const arrow::flight::ServerCallContext& context,
                      std::unique_ptr<arrow::flight::FlightMessageReader> reader,
                      std::unique_ptr<arrow::flight::FlightMetadataWriter> writer) override;
  arrow::Status DoExchange(const arrow::flight::ServerCallContext& context,
                           std::unique_ptr<arrow::flight::FlightMessageReader> reader,
                           std::unique_ptr<arrow::flight::FlightMessageWriter> writer) override;
  arrow::Status DoAction(const arrow::flight::ServerCallContext& context, const arrow::flight::Action& action,
                         std::unique_ptr<arrow::flight::ResultStream>* result) override;
  arrow::Status ListActions(const arrow::flight::ServerCallContext& context,
                            std::vector<arrow::flight::ActionType>* actions) override;

  // Cancels the DoGet jobs still running and waits for them to end.
  void stop_jobs() { jobs_->cancel_and_wait(); }

 private:
  arrow::Result<std::shared_ptr<arrow::Schema>> schema_of(const std::string& sql);

  std::filesystem::path data_dir_;
  SchemaCache schema_cache_;
  std::shared_ptr<JobRegistry> jobs_;
};

}  // namespace zarn::server::flight
