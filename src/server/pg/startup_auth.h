// The opening of a connection: the startup packet (or an SSL/GSS
// encryption request, answered "N", or a CancelRequest naming another
// connection) and, when the server has a password, SCRAM-SHA-256
// authentication (salted PBKDF2-HMAC-SHA256, 4096 rounds; the password is
// never sent in clear).
#pragma once

#include <cstdint>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::server::pg {

struct StartupRequest {
  enum class Kind { Startup, EncryptionRequest, Cancel } kind = Kind::Startup;
  // Startup: the client's parameters (user, database, options, ...).
  std::map<std::string, std::string> params;
  // Startup: the minor protocol version asked for (3.x), and the "_pq_."
  // options sent, which this server knows none of.
  int32_t minor_version = 0;
  std::vector<std::string> protocol_options;
  // Cancel: the key data of the connection whose statement is to stop.
  int32_t process_id = 0;
  int32_t secret = 0;
};

// `body` is the packet after its length word. Major versions other than 3
// and malformed packets are errors.
Result<StartupRequest> parse_startup(std::string_view body);

// The server side of one SCRAM-SHA-256 exchange.
class ScramServer {
 public:
  // `salt` raw bytes, `server_nonce` printable without ','.
  ScramServer(std::string password, std::string salt, std::string server_nonce, int iterations = 4096);
  // With a random salt and nonce.
  static ScramServer with_random_nonce(std::string password);

  // client-first-message → server-first-message.
  Result<std::string> first(std::string_view client_first);
  // client-final-message → server-final-message ("v=..."); an error when the
  // proof does not match (wrong password) or the message is malformed.
  Result<std::string> final(std::string_view client_final);

 private:
  std::string password_, salt_, server_nonce_;
  int iterations_;
  std::string client_first_bare_, server_first_, nonce_, gs2_header_;
};

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// Random bytes from the system's generator.
std::string random_bytes(size_t n);

}  // namespace zarn::server::pg
