/*
 * Verifies a CRX3 package in one front-to-back read. The preamble and header go into a whole-file
 * SHA-256, and the header is parsed into signed data and key proofs. One signature verifier per
 * proof is primed with the signature context, the signed-data length and the signed data, then the
 * archive streams through all of them together. Proof keys cross off required key hashes, the key
 * whose CRX id equals the declared id becomes the package key, and publisher proofs are matched
 * against GetPublisherKeyHashes. The whole-file hash is finished and compared only after every
 * signature passed.
 */
#include "components/crx_file/crx_verifier.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/check_op.h"
#include "base/files/file.h"
#include "base/string_number_conversions.h"
#include "components/crx_file/crx3.pb.h"
#include "components/crx_file/id_util.h"
#include "crypto/hash.h"
#include "crypto/openssl_util.h"
#include "crypto/signature_verifier.h"

namespace crx_file {
namespace {

constexpr uint8_t kMagicCr24[4] = {'C', 'r', '2', '4'};
// Both magics are checked the same way; CrOD only changes a successful result to kOkCrOD.
constexpr uint8_t kMagicCrOD[4] = {'C', 'r', 'O', 'D'};
constexpr uint32_t kVersion = 3;
// Sizes from 0x7FFFFFFF up are refused, so the static_cast<int> of the header size before
// ParseFromArray keeps its value.
constexpr uint32_t kMaxHeaderSize = 0x7FFFFFFE;
// Magic, version and header size, four bytes each.
constexpr size_t kPreambleSize = 12;
constexpr size_t kArchiveChunk = 4096;
// One read fills 256 KiB, which the loop splits into 64 hashing chunks.
constexpr size_t kArchiveRead = 256 * 1024;
// The explicit length keeps the trailing NUL as the sixteenth byte; constructing from the literal
// alone would stop before it.
constexpr std::string_view kSignatureContext("CRX3 SignedData\0", 16);
// A header must never hide the end of a zip archive: a reader that looks for
// the archive from the end of the file would otherwise find one there.
constexpr uint8_t kEndOfCentralDirectory[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint8_t kZip64Locator[4] = {0x50, 0x4B, 0x06, 0x07};

using Hash = std::array<uint8_t, 32>;

// Turns a build-time hex setting into a 32-byte hash; a setting HexToByteSpan rejects stops the
// process and names the setting.
Hash HashFromHex(const char* hex) {
  Hash hash{};
  CHECK(base::HexToByteSpan(hex, hash)) << "bad key hash setting " << hex;
  return hash;
}

// Reinterprets the text's own memory as bytes, so the span is valid only while that storage lives.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A haystack shorter than four bytes never matches.
bool Contains(std::span<const uint8_t> haystack,
              std::span<const uint8_t, 4> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(),
                     needle.end()) != haystack.end();
}

// Reads a little-endian 32-bit field the lenient way: a read that fails
// outright leaves 0 and counts as a full read, a short one does not.
bool ReadUint32(base::File& file, crypto::DigestContext& digest,
                uint32_t* value) {
  uint8_t bytes[4] = {};
  std::optional<size_t> read = file.ReadAtCurrentPosToSpan(bytes);
  *value = 0;
  // Callers then see 0: version 0 fails the version test, and header size 0 gives an empty header.
  if (!read) return true;
  // Hashes whatever arrived, even on a short read.
  digest.Update(std::span(bytes, *read));
  if (*read != sizeof(bytes)) return false;
  *value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
           uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  return true;
}

// The hashers take the archive in chunks of `kArchiveChunk` bytes, but the
// file is read in much larger blocks: a system call per 4 KiB costs more
// than the hashing itself. `file_digest` is null when no caller wants the
// whole-file hash.
Crx3VerifierResult ReadAndVerifyArchive(
    base::File& file, crypto::DigestContext* file_digest,
    std::vector<std::unique_ptr<crypto::SignatureVerifier>>& verifiers) {
  // The buffer is left uninitialised; each pass uses only its first *read bytes.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kArchiveRead);
  const std::span<uint8_t> block(buffer.get(), kArchiveRead);
  bool read_error = false;
  for (;;) {
    std::optional<size_t> read = file.ReadAtCurrentPosToSpan(block);
    if (!read) {
      read_error = true;
      break;
    }
    // A zero-byte read is end of file; on a read error every verifier still finishes before the
    // result is reported.
    if (*read == 0) break;
    // A 5000-byte read gives chunks of 4096 and 904 bytes, fed in that order to the file digest
    // and to every verifier.
    for (size_t at = 0; at < *read; at += kArchiveChunk) {
      const std::span<const uint8_t> chunk =
          block.subspan(at, std::min(kArchiveChunk, *read - at));
      if (file_digest) file_digest->Update(chunk);
      for (auto& verifier : verifiers) verifier->VerifyUpdate(chunk);
    }
  }
  // The first verifier that fails ends the check; which proof failed is not reported.
  for (auto& verifier : verifiers) {
    if (!verifier->VerifyFinal()) return Crx3VerifierResult::kSignatureInvalid;
  }
  return read_error ? Crx3VerifierResult::kSignatureInvalid
                    : Crx3VerifierResult::kOk;
}

}  // namespace

Crx3VerifierResult VerifyCrxPackage(
    const base::FilePath& crx_path, Crx3VerifierFormat format,
    const std::vector<std::vector<uint8_t>>& required_key_hashes,
    const std::vector<uint8_t>& required_file_hash, std::string* public_key,
    std::string* crx_id, std::string* compressed_verified_contents) {
  // Runs before the file is opened, so a malformed requirement stops the process even when the
  // path does not exist.
  for (const auto& hash : required_key_hashes) CHECK_EQ(hash.size(), 32u);

  base::File file(crx_path,
                  base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  if (!file.IsValid()) return Crx3VerifierResult::kFileUnreadable;
  // Collects the preamble and header always, and the archive only when a file hash is expected.
  crypto::DigestContext file_digest(crypto::DigestKind::kSha256);

  uint8_t magic[4];
  if (!file.ReadAtCurrentPosAndCheck(magic))
    return Crx3VerifierResult::kHeaderInvalid;
  file_digest.Update(magic);
  // Any other magic is refused before more is read.
  const bool is_crod = std::memcmp(magic, kMagicCrOD, 4) == 0;
  if (!is_crod && std::memcmp(magic, kMagicCr24, 4) != 0)
    return Crx3VerifierResult::kHeaderInvalid;

  uint32_t version = 0;
  if (!ReadUint32(file, file_digest, &version) || version != kVersion)
    return Crx3VerifierResult::kHeaderInvalid;
  uint32_t header_size = 0;
  if (!ReadUint32(file, file_digest, &header_size) ||
      header_size > kMaxHeaderSize) {
    return Crx3VerifierResult::kHeaderInvalid;
  }
  // A declared size beyond the file could never be read in full: refuse it
  // before reserving memory for it.
  const int64_t file_length = file.GetLength();
  // GetLength is negative when it fails; the test is then skipped and the read below catches a
  // short file. A 100-byte file allows header sizes up to 88.
  if (file_length >= 0 &&
      int64_t{header_size} > file_length - int64_t{kPreambleSize}) {
    return Crx3VerifierResult::kHeaderInvalid;
  }
  // Bounded by the file size through the test above, or by kMaxHeaderSize when the length is
  // unknown.
  std::vector<uint8_t> header_bytes(header_size);
  if (header_size > 0) {
    std::optional<size_t> read = file.ReadAtCurrentPosToSpan(header_bytes);
    if (!read || *read != header_size)
      return Crx3VerifierResult::kHeaderInvalid;
  }
  file_digest.Update(header_bytes);
  // A header under four bytes cannot hold either marker.
  if (header_size >= 4 && (Contains(header_bytes, kEndOfCentralDirectory) ||
                           Contains(header_bytes, kZip64Locator))) {
    return Crx3VerifierResult::kHeaderInvalid;
  }

  CrxFileHeader header;
  if (!header.ParseFromArray(header_bytes.data(),
                             static_cast<int>(header_bytes.size()))) {
    return Crx3VerifierResult::kHeaderInvalid;
  }
  // Frees the raw bytes; the parsed header keeps its own fields.
  header_bytes = {};
  if (compressed_verified_contents && header.has_verified_contents())
    *compressed_verified_contents = header.verified_contents();

  SignedData signed_data;
  if (!signed_data.ParseFromString(header.signed_data()))
    return Crx3VerifierResult::kHeaderInvalid;
  // Each proof key's own id is compared with this one to find the package key.
  const std::string declared_id = id_util::GenerateCrxIdFromHex(
      base::BytesToUpperHex(AsBytes(signed_data.crx_id())));

  // Duplicates collapse, so a hash required twice is satisfied by one proof of that key.
  std::vector<Hash> outstanding;
  for (const auto& required : required_key_hashes) {
    Hash hash;
    std::copy(required.begin(), required.end(), hash.begin());
    if (std::find(outstanding.begin(), outstanding.end(), hash) ==
        outstanding.end()) {
      outstanding.push_back(hash);
    }
  }
  const PublisherKeyHashes& publisher_hashes = GetPublisherKeyHashes();
  const std::string& signed_bytes = header.signed_data();
  // Written little-endian between the context and the signed data; the header size limit keeps it
  // within 32 bits.
  const uint32_t signed_size = static_cast<uint32_t>(signed_bytes.size());
  const uint8_t signed_size_le[4] = {
      uint8_t(signed_size), uint8_t(signed_size >> 8),
      uint8_t(signed_size >> 16), uint8_t(signed_size >> 24)};

  struct ProofSet {
    const google::protobuf::RepeatedPtrField<AsymmetricKeyProof>* proofs;
    crypto::SignatureAlgorithm algorithm;
  };
  // RSA proofs are visited before ECDSA proofs.
  const ProofSet proof_sets[] = {
      {&header.rsa_proofs(), crypto::SignatureAlgorithm::kRsaPkcs1Sha256},
      {&header.ecdsa_proofs(), crypto::SignatureAlgorithm::kEcdsaSha256},
  };
  std::vector<std::unique_ptr<crypto::SignatureVerifier>> verifiers;
  verifiers.reserve(header.rsa_proofs_size() + header.ecdsa_proofs_size());
  const std::string* package_key = nullptr;
  bool publisher_signed = false;
  for (const ProofSet& set : proof_sets) {
    for (const AsymmetricKeyProof& proof : *set.proofs) {
      const std::string& key = proof.public_key();
      // If several keys yield the declared id, the last one visited becomes the package key.
      if (id_util::GenerateCrxId(key) == declared_id) package_key = &key;
      const Hash key_hash = crypto::Sha256OfString(key);
      // Proofs by keys that were not required leave outstanding unchanged.
      std::erase(outstanding, key_hash);
      // The test publisher hash counts only under kWithTestPublisherProof.
      if (key_hash == publisher_hashes.publisher[0] ||
          key_hash == publisher_hashes.publisher[1] ||
          (format == Crx3VerifierFormat::kWithTestPublisherProof &&
           key_hash == publisher_hashes.test_publisher)) {
        publisher_signed = true;
      }
      auto verifier = std::make_unique<crypto::SignatureVerifier>();
      // Any init failure, such as an EC key given as an RSA proof, ends verification at once with
      // kSignatureInitFailed.
      if (!verifier->VerifyInit(set.algorithm, AsBytes(proof.signature()),
                                AsBytes(key))) {
        return Crx3VerifierResult::kSignatureInitFailed;
      }
      // Every proof covers this prefix, then the archive bytes streamed later.
      verifier->VerifyUpdate(AsBytes(kSignatureContext));
      verifier->VerifyUpdate(signed_size_le);
      verifier->VerifyUpdate(AsBytes(signed_bytes));
      verifiers.push_back(std::move(verifier));
    }
  }
  // Checked before reading the archive. With no proofs, or no key yielding the declared id,
  // package_key stays null.
  if (!package_key || !outstanding.empty())
    return Crx3VerifierResult::kProofMissing;
  // kAnyCrx3 skips the publisher test; both other formats need a publisher proof.
  if (format != Crx3VerifierFormat::kAnyCrx3 && !publisher_signed)
    return Crx3VerifierResult::kProofMissing;

  // The whole-file digest is only compared, never handed out: without an
  // expected hash, hashing the archive a second time would be wasted.
  const bool wants_file_hash = !required_file_hash.empty();
  const Crx3VerifierResult archive_result = ReadAndVerifyArchive(
      file, wants_file_hash ? &file_digest : nullptr, verifiers);
  // A signature failure is reported ahead of any file-hash problem.
  if (archive_result != Crx3VerifierResult::kOk) return archive_result;

  if (wants_file_hash) {
    Hash file_hash;
    file_digest.Finish(file_hash);
    // The expected hash's length is only tested here, after every signature passed.
    if (required_file_hash.size() != file_hash.size())
      return Crx3VerifierResult::kExpectedHashMalformed;
    if (!crypto::SecureMemEqual(required_file_hash, file_hash))
      return Crx3VerifierResult::kFileHashMismatch;
  }

  // package_key points into header, which is still alive here; both outputs are written only on
  // success.
  if (public_key) *public_key = base::EncodeBase64(*package_key);
  if (crx_id) *crx_id = declared_id;
  return is_crod ? Crx3VerifierResult::kOkCrOD : Crx3VerifierResult::kOk;
}

// Built on first call; a malformed setting stops the process at that call.
const PublisherKeyHashes& BuiltInPublisherKeyHashes() {
  static const PublisherKeyHashes hashes = {
      {HashFromHex(NORV_CRX_PUBLISHER_KEY_HASH_1),
       HashFromHex(NORV_CRX_PUBLISHER_KEY_HASH_2)},
      HashFromHex(NORV_CRX_TEST_PUBLISHER_KEY_HASH)};
  return hashes;
}

}  // namespace crx_file
