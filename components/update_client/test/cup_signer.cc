/*
 * Builds the proof an update server attaches to a response, so that a client holding the matching
 * key can check it. Prove takes the "cup2key" value from the request target's query and hashes the
 * request body. ProveWith then signs SHA-256 over the request hash bytes, the response hash bytes
 * and the cup2key text, in that order, with the P-256 key pair made when the signer is
 * constructed.
 */
#include "components/update_client/test/cup_signer.h"

#include <vector>

#include "base/string_number_conversions.h"
#include "crypto/hash.h"

namespace update_client::test {

// Each signer generates a fresh key pair, so its proofs verify only against its own key().
CupSigner::CupSigner(int32_t key_version)
    : key_version_(key_version),
      key_pair_(crypto::test::TestKeyPair::Generate(
          crypto::test::TestKeyType::kEcP256)) {}

CupKey CupSigner::key() const { return CupKey{key_version_, key_pair_.spki()}; }

// Returns the first value whose name matches exactly, without decoding it. For
// "/u?a=1&cup2key=7:ab" and "cup2key" it gives "7:ab"; "cup2keyx=1" or a bare "cup2key" does not
// match. A target with no '?' gives empty.
std::string QueryValue(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string();
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string();
}

std::string CupSigner::Prove(std::string_view target,
                             std::string_view request_body,
                             std::string_view response_body) const {
  const std::string cup2key = QueryValue(target, "cup2key");
  if (cup2key.empty()) return std::string();
  return ProveWith(cup2key,
                   base::BytesToLowerHex(crypto::Sha256OfString(request_body)),
                   response_body);
}

std::string CupSigner::ProveWith(const std::string& cup2key,
                                 const std::string& request_hash_hex,
                                 std::string_view response_body) const {
  std::vector<uint8_t> request_hash;
  // The request hash arrives as hex but is signed as raw bytes; the proof repeats the hex exactly
  // as given.
  base::HexToBytes(request_hash_hex, &request_hash);
  const auto response_hash = crypto::Sha256OfString(response_body);
  std::string data(request_hash.begin(), request_hash.end());
  data.append(response_hash.begin(), response_hash.end());
  data += cup2key;
  const auto message = crypto::Sha256OfString(data);
  const std::vector<uint8_t> signature =
      key_pair_.Sign(crypto::test::TestDigest::kSha256,
                     std::span<const uint8_t>(message.data(), message.size()));
  return base::BytesToLowerHex(signature) + ":" + request_hash_hex;
}

}  // namespace update_client::test
