#ifndef COMPONENTS_CRX_FILE_CRX_VERIFIER_H_
#define COMPONENTS_CRX_FILE_CRX_VERIFIER_H_

// Verification of CRX3 packages: a 12-byte preamble ("Cr24" or "CrOD",
// version 3, header size), a header of signature proofs, then a zip archive
// that every proof signs together with the header's signed data.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace crx_file {

enum class Crx3VerifierFormat : uint32_t {
  kAnyCrx3 = 0,
  // A proof by a publisher key or by the test publisher key.
  kWithTestPublisherProof = 1,
  // A proof by a publisher key.
  kWithPublisherProof = 2,
};

// Reported onward as a number: the values are fixed.
enum class Crx3VerifierResult : uint32_t {
  kOk = 0,
  kOkCrOD = 1,
  kFileUnreadable = 2,
  kHeaderInvalid = 3,
  kExpectedHashMalformed = 4,
  kFileHashMismatch = 5,
  kSignatureInitFailed = 6,
  kSignatureInvalid = 7,
  kProofMissing = 8,
};

// Verifies the package at `crx_path` with blocking reads, front to back, in
// memory bounded by the header. `required_key_hashes` are SHA-256 digests
// of DER public keys that must each have signed the package; an entry that
// is not 32 bytes is a broken invariant and stops the process.
// `required_file_hash`, when not empty, must be the SHA-256 of the whole
// file. On kOk or kOkCrOD, `public_key` (when given) receives Base64 of the
// key whose hash names the package and `crx_id` (when given) the package's
// id. `compressed_verified_contents` (when given) receives the header's
// verified-contents bytes as soon as the header parses, whatever the result.
Crx3VerifierResult VerifyCrxPackage(
    const base::FilePath& crx_path, Crx3VerifierFormat format,
    const std::vector<std::vector<uint8_t>>& required_key_hashes,
    const std::vector<uint8_t>& required_file_hash, std::string* public_key,
    std::string* crx_id, std::string* compressed_verified_contents);

// The SHA-256 digests of the DER public keys whose proofs count as a
// publisher's. The deployment sets them at build time.
struct PublisherKeyHashes {
  std::array<std::array<uint8_t, 32>, 2> publisher;
  std::array<uint8_t, 32> test_publisher;
};

// Those of this build.
const PublisherKeyHashes& BuiltInPublisherKeyHashes();
// The hashes packages are verified against: the built-in ones, from a file
// of its own (publisher_key_hashes.cc) that test programs replace at link
// time, since they sign with keys they make.
const PublisherKeyHashes& GetPublisherKeyHashes();

}  // namespace crx_file

#endif  // COMPONENTS_CRX_FILE_CRX_VERIFIER_H_
