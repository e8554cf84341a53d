/*
 * Decides from a call's authorization header whether the call may go on. StartCall sends a
 * Handshake through password_matches and issue_token, and any other method through token_known.
 * The set of issued tokens, guarded by the mutex, links the two paths: a token stored by one call
 * admits later ones.
 */
#include "server/flight/auth.h"

#include <cctype>
#include <optional>
#include <random>
#include <string_view>

#include <arrow/flight/server.h>
#include <arrow/flight/types.h>
#include <arrow/util/base64.h>

namespace zarn::server::flight {

namespace {

constexpr std::string_view kHeader = "authorization";
constexpr std::string_view kBasic = "Basic ";
constexpr std::string_view kBearer = "Bearer ";

// Answers the issued token in the Handshake's response headers.
class IssuedToken : public arrow::flight::ServerMiddleware {
 public:
  explicit IssuedToken(std::string token) : token_(std::move(token)) {}
  std::string name() const override { return "zarn-token"; }
  // Takes effect for a Handshake only, since StartCall installs this middleware on no other path.
  void SendingHeaders(arrow::flight::AddCallHeaders* outgoing) override {
    outgoing->AddHeader(std::string(kHeader), std::string(kBearer) + token_);
  }
  void CallCompleted(const arrow::Status&) override {}

 private:
  std::string token_;
};

// The value after `scheme` of the first authorization header using it
// (the scheme word compared without regard to case).
std::optional<std::string> credentials(const arrow::flight::CallHeaders& headers, std::string_view scheme) {
  auto [begin, end] = headers.equal_range(kHeader);
  for (auto it = begin; it != end; ++it) {
    std::string_view value = it->second;
    // A shorter value cannot hold the scheme, and value[i] below would read past its end.
    if (value.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(value[i])) == std::tolower(static_cast<unsigned char>(scheme[i]));
    if (same) return std::string(value.substr(scheme.size()));
  }
  return std::nullopt;
}

// Equal texts, compared in a time that does not tell how much of a guess
// was right. `secret` is never empty.
bool same_secret(std::string_view given, std::string_view secret) {
  // Starting from the lengths refuses a guess that repeats the secret: against `abc`, `abcabc`
  // matches byte for byte through the modulo, but 6 ^ 3 = 5 keeps diff nonzero. The loop has no
  // early exit, and its number of rounds depends on `given` alone.
  size_t diff = given.size() ^ secret.size();
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
  return diff == 0;
}

arrow::Status unauthenticated(std::string message) {
  return arrow::flight::MakeFlightError(arrow::flight::FlightStatusCode::Unauthenticated, std::move(message));
}

}  // namespace

bool TokenAuthFactory::password_matches(const std::string& encoded) const {
  auto decoded = arrow::util::base64_decode(encoded);
  if (!decoded.ok()) return false;
  const std::string& pair = *decoded;
  // The first colon ends the user name, so a password may itself hold colons: `u:a:b` gives `a:b`.
  const size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  return same_secret(std::string_view(pair).substr(colon + 1), password_);
}

std::string TokenAuthFactory::issue_token() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = random();
    // Eight words of eight hex digits make 64 characters, lowest four bits first: 0x1234abcd adds
    // `dcba4321`.
    for (int shift = 0; shift < 32; shift += 4) token.push_back(kHex[(word >> shift) & 0xF]);
  }
  std::lock_guard lock(mutex_);
  // Stored before the client is sent it, so the client's next call finds it; calls may run at the
  // same time, hence the lock.
  tokens_.insert(token);
  return token;
}

bool TokenAuthFactory::token_known(const std::string& token) {
  std::lock_guard lock(mutex_);
  return tokens_.count(token) > 0;
}

arrow::Status TokenAuthFactory::StartCall(const arrow::flight::CallInfo& info,
                                          const arrow::flight::ServerCallContext& context,
                                          std::shared_ptr<arrow::flight::ServerMiddleware>* middleware) {
  const auto& headers = context.incoming_headers();
  if (info.method == arrow::flight::FlightMethod::Handshake) {
    auto basic = credentials(headers, kBasic);
    // A missing header, another scheme, undecodable base64 and a wrong password all get the same
    // answer.
    if (!basic || !password_matches(*basic)) return unauthenticated("invalid user name or password");
    *middleware = std::make_shared<IssuedToken>(issue_token());
    return arrow::Status::OK();
  }
  auto bearer = credentials(headers, kBearer);
  if (!bearer || !token_known(*bearer))
    return unauthenticated("authentication required: call Handshake with basic credentials, then send its bearer token");
  return arrow::Status::OK();
}

}  // namespace zarn::server::flight
