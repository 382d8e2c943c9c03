#ifndef COMPONENTS_UPDATE_CLIENT_CUP_ECDSA_H_
#define COMPONENTS_UPDATE_CLIENT_CUP_ECDSA_H_

// The client update protocol over ECDSA P-256: each signed request carries
// a fresh nonce and the hash of its body in its query ("cup2key",
// "cup2hreq"); the server's proof must be an ECDSA signature, under the
// key that names the version in "cup2key", over the request hash, the
// response hash and that "cup2key" text. A proof thus binds the response
// to the last request signed and cannot be replayed for another.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "crypto/keypair.h"

namespace update_client {

// The server key a deployment builds in (see the README's build settings).
struct CupKey {
  int32_t version = 0;
  // DER SubjectPublicKeyInfo of a P-256 key.
  std::vector<uint8_t> public_key_info;
};

// The key of this build.
CupKey GetBuiltInCupKey();
// The key requests are signed for: the built-in one, from a file of its own
// (cup_key.cc) that test programs replace at link time, since they sign
// with a key pair they make.
CupKey GetCupKey();

class CupEcdsa {
 public:
  // A key that does not parse, is not an elliptic-curve key, or a version
  // below 1 stops the process: the key is built in.
  explicit CupEcdsa(const CupKey& key);
  CupEcdsa(const CupEcdsa&) = delete;
  CupEcdsa& operator=(const CupEcdsa&) = delete;

  // "cup2key=<version>:<nonce>&cup2hreq=<hex SHA-256 of body>", with a new
  // nonce each time; the last signing is what responses are checked
  // against.
  std::string SignRequest(std::string_view request_body);

  // Whether `proof` ("<hex DER signature>:<hex request hash>", possibly as
  // a quoted or weak entity tag) signs this response to the last request.
  // Only after `SignRequest`.
  bool ValidateResponse(std::string_view response_body,
                        std::string_view proof) const;

 private:
  int32_t key_version_;
  crypto::PublicKey public_key_;
  std::array<uint8_t, crypto::kSha256Length> request_hash_ = {};
  std::string request_query_cup2key_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CUP_ECDSA_H_
