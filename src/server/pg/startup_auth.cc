/*
 * Handles the opening packet of a connection and the server side of SCRAM-SHA-256 password
 * authentication, on top of OpenSSL's hashing, base64 and random functions. parse_startup turns
 * the packet body into a StartupRequest whose kind tells which fields were filled. ScramServer is
 * used once per exchange: first() stores the header, the client's bare message, the joined nonce
 * and its own reply, and final() checks the client's answer against those stored texts, so first()
 * must have succeeded before it. Malformed input comes back as an error Result.
 */
#include "server/pg/startup_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "server/pg/messages.h"

namespace zarn::server::pg {

namespace {

// The major version sits in the high 16 bits and the minor in the low 16: 196608 is 3 * 65536,
// that is 3.0. The request codes below have 1234 in the high half, so parse_startup has to test
// them before it checks the major version.
constexpr int32_t kProtocol3 = 196608;
constexpr int32_t kSslRequest = 80877103;
constexpr int32_t kCancelRequest = 80877102;
constexpr int32_t kGssRequest = 80877104;

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

Error auth_error(std::string_view what) { return Error::make(ErrorKind::InvalidInput, "{}", what); }

// The value of "k=" among the comma-separated attributes, none when absent.
std::optional<std::string_view> attribute(std::string_view msg, char key) {
  size_t i = 0;
  while (i <= msg.size()) {
    size_t comma = msg.find(',', i);
    std::string_view part = msg.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    // Only the first two characters are compared, so a value may itself contain '=', as padded
    // base64 does. The first match wins: key 'r' in "n=u,r=abc" gives "abc". The result is a slice
    // of `msg` and lives no longer than it.
    if (part.size() >= 2 && part[0] == key && part[1] == '=') return part.substr(2);
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. 18 bytes need 24 characters plus 1; the resize below removes the
  // NUL from the string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return auth_error("malformed base64");
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return auth_error("malformed base64");
  size_t len = size_t(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    // The system generator failing is not recoverable for authentication.
    std::abort();
  }
  return out;
}

Result<StartupRequest> parse_startup(std::string_view body) {
  MessageReader r(body);
  ZARN_ASSIGN_OR_RETURN(int32_t code, r.int32());
  StartupRequest req;
  if (code == kSslRequest || code == kGssRequest) {
    req.kind = StartupRequest::Kind::EncryptionRequest;
    return req;
  }
  if (code == kCancelRequest) {
    req.kind = StartupRequest::Kind::Cancel;
    // The order of the two reads is the order on the wire: process id first, then the secret. A
    // packet too short for them returns the reader's error.
    ZARN_ASSIGN_OR_RETURN(req.process_id, r.int32());
    ZARN_ASSIGN_OR_RETURN(req.secret, r.int32());
    return req;
  }
  if ((code >> 16) != (kProtocol3 >> 16))
    return Error::make(ErrorKind::Unsupported, "unsupported frontend protocol {}.{}: the server speaks 3.0",
                       code >> 16, code & 0xFFFF);
  // For 196610 the high half is 3 and this gives 2, so a client asking for 3.2 is accepted here
  // and its minor version is passed on to the caller.
  req.minor_version = code & 0xFFFF;
  // The list of pairs ends with a single zero byte, so one remaining byte means no further pair.
  // "user\0bob\0\0" yields one parameter and stops at the last byte. A name sent twice keeps its
  // last value.
  while (r.remaining() > 1) {
    ZARN_ASSIGN_OR_RETURN(std::string_view name, r.cstring());
    ZARN_ASSIGN_OR_RETURN(std::string_view value, r.cstring());
    if (name.starts_with("_pq_.")) req.protocol_options.emplace_back(name);
    else req.params[std::string(name)] = std::string(value);
  }
  return req;
}

ScramServer::ScramServer(std::string password, std::string salt, std::string server_nonce, int iterations)
    : password_(std::move(password)), salt_(std::move(salt)), server_nonce_(std::move(server_nonce)),
      iterations_(iterations) {}

ScramServer ScramServer::with_random_nonce(std::string password) {
  return ScramServer(std::move(password), random_bytes(16), base64_encode(random_bytes(18)));
}

Result<std::string> ScramServer::first(std::string_view client_first) {
  // gs2 header: "n,," or "y,," (no channel binding); "p=" asks for binding
  // to a TLS channel this server never offers.
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') || client_first[1] != ',')
    return auth_error("malformed SCRAM message: channel binding is not supported");
  // For "n,,n=bob,r=abc" the second comma is at 2, which splits the message into the header "n,,"
  // and the bare part "n=bob,r=abc". Both are kept byte for byte, because final() compares the
  // header and hashes the bare part.
  size_t second_comma = client_first.find(',', 2);
  if (second_comma == std::string_view::npos) return auth_error("malformed SCRAM message");
  gs2_header_ = std::string(client_first.substr(0, second_comma + 1));
  client_first_bare_ = std::string(client_first.substr(second_comma + 1));
  std::optional<std::string_view> cnonce = attribute(client_first_bare_, 'r');
  if (!cnonce || cnonce->empty()) return auth_error("malformed SCRAM message: no nonce");
  // The joined nonce ties the exchange to both sides: the client has to send it back whole, and
  // final() compares it exactly.
  nonce_ = std::string(*cnonce) + server_nonce_;
  // The reply is stored as sent because it is part of the text both sides sign. Any difference
  // between the stored and the sent form would make a right password fail.
  server_first_ = "r=" + nonce_ + ",s=" + base64_encode(salt_) + ",i=" + std::to_string(iterations_);
  return server_first_;
}

Result<std::string> ScramServer::final(std::string_view client_final) {
  if (server_first_.empty()) return auth_error("SCRAM final message before the first");
  std::optional<std::string_view> binding = attribute(client_final, 'c');
  std::optional<std::string_view> nonce = attribute(client_final, 'r');
  const size_t proof_at = client_final.rfind(",p=");
  if (!binding || !nonce || proof_at == std::string_view::npos) return auth_error("malformed SCRAM message");
  // The client repeats the header from its first message in base64, so "n,," must come back as
  // "biws". This shows that the header was not changed on the way.
  if (*binding != base64_encode(gs2_header_)) return auth_error("SCRAM channel binding does not match");
  if (*nonce != nonce_) return auth_error("SCRAM nonce does not match");
  ZARN_ASSIGN_OR_RETURN(std::string proof, base64_decode(client_final.substr(proof_at + 3)));
  if (proof.size() != SHA256_DIGEST_LENGTH) return auth_error("malformed SCRAM proof");

  // Derivation runs from the password to a salted key, from that to the client key, and from that
  // by SHA-256 to the stored key. A different salt or iteration count than the client was told in
  // first() would give different keys.
  std::string salted(SHA256_DIGEST_LENGTH, '\0');
  PKCS5_PBKDF2_HMAC(password_.data(), int(password_.size()), reinterpret_cast<const unsigned char*>(salt_.data()),
                    int(salt_.size()), iterations_, EVP_sha256(), int(salted.size()),
                    reinterpret_cast<unsigned char*>(salted.data()));
  const std::string client_key = hmac(salted, "Client Key");
  const std::string stored_key = sha256(client_key);
  const std::string auth_message =
      client_first_bare_ + "," + server_first_ + "," + std::string(client_final.substr(0, proof_at));
  const std::string client_signature = hmac(stored_key, auth_message);
  std::string recovered_key(SHA256_DIGEST_LENGTH, '\0');
  // The client sent its key XORed with the signature, so XOR with the same signature gives the key
  // back. Its hash equals stored_key only if the client derived the same key, which takes the same
  // password.
  for (size_t i = 0; i < recovered_key.size(); ++i) recovered_key[i] = char(proof[i] ^ client_signature[i]);
  const std::string check = sha256(recovered_key);
  // CRYPTO_memcmp takes the same time wherever the first differing byte is, so the timing does not
  // tell how much of the hash matched.
  if (CRYPTO_memcmp(check.data(), stored_key.data(), check.size()) != 0)
    return Error::make(ErrorKind::InvalidInput, "password authentication failed");
  const std::string server_key = hmac(salted, "Server Key");
  // This signature comes from the same salted key, so the client can check in turn that the server
  // knows the password.
  return "v=" + base64_encode(hmac(server_key, auth_message));
}

}  // namespace zarn::server::pg
