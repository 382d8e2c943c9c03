/*
 * Signs update requests and checks the server's proofs for them with a P-256 key built into the
 * program. SignRequest draws a fresh 32-byte nonce and stores both the cup2key text and the
 * SHA-256 of the body. ValidateResponse unwraps a proof, compares its request hash with the stored
 * one, and verifies the signature over both hashes and the cup2key text. Only the last SignRequest
 * counts, so one object serves one exchange at a time.
 */
#include "components/update_client/cup_ecdsa.h"

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/check.h"
#include "base/string_number_conversions.h"
#include "crypto/random.h"
#include "crypto/sign.h"

// The build settings NORV_CUP_KEY_VERSION and NORV_CUP_PUBLIC_KEY (Base64
// of the DER SubjectPublicKeyInfo) name the deployment's update server key.
#ifndef NORV_CUP_KEY_VERSION
#error "NORV_CUP_KEY_VERSION must be defined by the build"
#endif
#ifndef NORV_CUP_PUBLIC_KEY
#error "NORV_CUP_PUBLIC_KEY must be defined by the build"
#endif

namespace update_client {

namespace {

std::optional<crypto::PublicKey> ParseKey(const CupKey& key) {
  return crypto::FromSubjectPublicKeyInfo(key.public_key_info);
}

// Any failing CHECK here stops the process, because a built-in key that does not parse or is not
// elliptic-curve cannot be repaired at run time.
crypto::PublicKey ParseBuiltInKey(const CupKey& key) {
  CHECK(key.version > 0);
  std::optional<crypto::PublicKey> parsed = ParseKey(key);
  CHECK(parsed.has_value());
  CHECK(parsed->IsEc());
  return std::move(*parsed);
}

// Hexadecimal text of an even, non-zero number of digits, either case.
bool DecodeHex(std::string_view text, std::vector<uint8_t>* bytes) {
  // Empty and odd-length text is refused before decoding, so a dropped digit or a bare "0:" never
  // reaches HexToBytes.
  if (text.empty() || text.size() % 2 != 0) return false;
  return base::HexToBytes(text, bytes);
}

}  // namespace

CupKey GetBuiltInCupKey() {
  std::optional<std::vector<uint8_t>> der =
      base::DecodeBase64(NORV_CUP_PUBLIC_KEY);
  CHECK(der.has_value());
  return CupKey{NORV_CUP_KEY_VERSION, std::move(*der)};
}

CupEcdsa::CupEcdsa(const CupKey& key)
    : key_version_(key.version), public_key_(ParseBuiltInKey(key)) {}

std::string CupEcdsa::SignRequest(std::string_view request_body) {
  std::array<uint8_t, 32> nonce;
  crypto::FillRandomBytes(nonce);
  std::string encoded = base::EncodeBase64Url(nonce);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  request_query_cup2key_ = std::to_string(key_version_) + ":" + encoded;
  request_hash_ = crypto::Sha256OfString(request_body);
  return "cup2key=" + request_query_cup2key_ +
         "&cup2hreq=" + base::BytesToLowerHex(request_hash_);
}

bool CupEcdsa::ValidateResponse(std::string_view response_body,
                                std::string_view proof) const {
  // Calling this before SignRequest stops the process, because there is no request to bind the
  // proof to.
  CHECK(!request_query_cup2key_.empty());
  if (response_body.empty() || proof.empty()) return false;
  // The "W/" prefix goes first. Quotes are removed only when both ends have one, so "\"abc" keeps
  // its quote and then fails hex decoding.
  if (proof.starts_with("W/")) proof.remove_prefix(2);
  if (proof.size() >= 2 && proof.front() == '"' && proof.back() == '"') {
    proof.remove_prefix(1);
    proof.remove_suffix(1);
  }
  const size_t colon = proof.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon == proof.size() - 1) {
    return false;
  }
  std::vector<uint8_t> signature;
  if (!DecodeHex(proof.substr(0, colon), &signature) || signature.size() < 8 ||
      signature.size() > 72) {
    return false;
  }
  std::vector<uint8_t> server_request_hash;
  // The server must echo the exact 32-byte hash of the last request, so a proof made for another
  // body fails here.
  if (!DecodeHex(proof.substr(colon + 1), &server_request_hash) ||
      server_request_hash.size() != request_hash_.size() ||
      !std::equal(server_request_hash.begin(), server_request_hash.end(),
                  request_hash_.begin())) {
    return false;
  }

  const std::array<uint8_t, crypto::kSha256Length> response_hash =
      crypto::Sha256OfString(response_body);
  // The message is SHA-256 of request hash, response hash and cup2key. The cup2key text ties the
  // proof to the last nonce, so an older proof fails even for the same body.
  std::string signed_data(request_hash_.begin(), request_hash_.end());
  signed_data.append(response_hash.begin(), response_hash.end());
  signed_data += request_query_cup2key_;
  const std::array<uint8_t, crypto::kSha256Length> message =
      crypto::Sha256OfString(signed_data);
  return crypto::VerifySignature(crypto::SignatureKind::kEcdsaSha256,
                                 public_key_, message, signature);
}

}  // namespace update_client
