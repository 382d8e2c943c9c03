#ifndef COMPONENTS_UPDATE_CLIENT_TEST_CUP_SIGNER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_CUP_SIGNER_H_

// The server's side of the client update protocol, with a P-256 key pair
// made when the signer is.

#include <string>
#include <string_view>

#include "components/update_client/cup_ecdsa.h"
#include "crypto/test/test_keys.h"

namespace update_client::test {

class CupSigner {
 public:
  explicit CupSigner(int32_t key_version = 7);

  // The key a client needs to trust this signer.
  CupKey key() const;

  // The proof "<hex signature>:<hex request hash>" for `response_body`
  // answering a request sent to `target` (a path with the signed query)
  // with `request_body`; empty when the query lacks "cup2key".
  std::string Prove(std::string_view target, std::string_view request_body,
                    std::string_view response_body) const;

  // The same over an explicit "cup2key" value and request hash (hex).
  std::string ProveWith(const std::string& cup2key,
                        const std::string& request_hash_hex,
                        std::string_view response_body) const;

 private:
  int32_t key_version_;
  crypto::test::TestKeyPair key_pair_;
};

// The value of `name` in the query of `target`, or empty.
std::string QueryValue(std::string_view target, std::string_view name);

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_CUP_SIGNER_H_
