#ifndef COMPONENTS_CRX_FILE_TEST_CRX_TEST_WRITER_H_
#define COMPONENTS_CRX_FILE_TEST_CRX_TEST_WRITER_H_

// Builds CRX3 package bytes for tests: a preamble, a header of proofs made
// with throw-away keys, and an archive.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/test/test_keys.h"

namespace crx_file::test {

struct CrxTestProof {
  enum class Kind { kRsa, kEcdsa };

  CrxTestProof(const crypto::test::TestKeyPair* key, Kind kind,
               std::optional<std::string> signature = std::nullopt)
      : key(key), kind(kind), signature(std::move(signature)) {}

  const crypto::test::TestKeyPair* key = nullptr;
  Kind kind = Kind::kRsa;
  // Written instead of the real signature, when set.
  std::optional<std::string> signature;
};

struct CrxTestPackage {
  std::string magic = "Cr24";
  uint32_t version = 3;
  std::vector<CrxTestProof> proofs;
  // Default: the id bytes of the first proof's key.
  std::optional<std::string> crx_id;
  std::optional<std::string> verified_contents;
  std::string archive = "PK\x05\x06" + std::string(18, '\0');
};

// The package file's bytes.
std::string WriteCrx3(const CrxTestPackage& package);

// The 16 id bytes of a DER public key: the start of its SHA-256.
std::string CrxIdBytes(const std::vector<uint8_t>& spki);

}  // namespace crx_file::test

#endif  // COMPONENTS_CRX_FILE_TEST_CRX_TEST_WRITER_H_
