// Password protection of the Flight server. With a password set, Handshake
// takes HTTP basic credentials (any user name, the server's password) in its
// "authorization" header and answers a bearer token in the same header;
// every other call must carry "authorization: Bearer <token>" with a token
// this server issued, or it is refused as unauthenticated before it runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <arrow/flight/server_middleware.h>

namespace zarn::server::flight {

class TokenAuthFactory : public arrow::flight::ServerMiddlewareFactory {
 public:
  explicit TokenAuthFactory(std::string password) : password_(std::move(password)) {}

  arrow::Status StartCall(const arrow::flight::CallInfo& info, const arrow::flight::ServerCallContext& context,
                          std::shared_ptr<arrow::flight::ServerMiddleware>* middleware) override;

 private:
  bool password_matches(const std::string& credentials) const;
  std::string issue_token();
  bool token_known(const std::string& token);

  std::string password_;
  std::mutex mutex_;
  std::unordered_set<std::string> tokens_;
};

}  // namespace zarn::server::flight
