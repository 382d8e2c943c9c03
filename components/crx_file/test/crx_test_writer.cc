/*
 * Assembles CRX3 files for tests. It serializes a SignedData carrying the crx id, then builds the
 * message that each proof signs: a fixed label, the little-endian SignedData length, the
 * SignedData bytes and the archive. Each proof is signed with its key over that message unless a
 * signature is given. The file is then written as magic, version, header length, header and
 * archive.
 */
#include "components/crx_file/test/crx_test_writer.h"

#include "base/check.h"
#include "components/crx_file/crx3.pb.h"
#include "crypto/hash.h"

namespace crx_file::test {
namespace {

void AppendUint32(std::string& out, uint32_t value) {
  // Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(char(value >> (8 * i)));
}

}  // namespace

std::string CrxIdBytes(const std::vector<uint8_t>& spki) {
  const auto hash = crypto::Sha256OfSpan(spki);
  // Keeps the first 16 of the 32 digest bytes.
  return std::string(hash.begin(), hash.begin() + 16);
}

std::string WriteCrx3(const CrxTestPackage& package) {
  SignedData signed_data;
  // An explicit crx_id wins even when it matches no key; otherwise the first proof's key gives it,
  // and with no proofs the field stays unset.
  if (package.crx_id) {
    signed_data.set_crx_id(*package.crx_id);
  } else if (!package.proofs.empty()) {
    signed_data.set_crx_id(CrxIdBytes(package.proofs[0].key->spki()));
  }
  const std::string signed_bytes = signed_data.SerializeAsString();

  // The explicit length of 16 keeps the trailing NUL, which construction from the bare literal
  // would stop before.
  std::string message("CRX3 SignedData\0", 16);
  AppendUint32(message, static_cast<uint32_t>(signed_bytes.size()));
  message += signed_bytes;
  message += package.archive;

  CrxFileHeader header;
  for (const CrxTestProof& proof : package.proofs) {
    CHECK(proof.key);
    // Any kind other than kRsa goes to the ECDSA proofs.
    AsymmetricKeyProof* out = proof.kind == CrxTestProof::Kind::kRsa
                                  ? header.add_rsa_proofs()
                                  : header.add_ecdsa_proofs();
    out->set_public_key(proof.key->spki_string());
    if (proof.signature) {
      out->set_signature(*proof.signature);
    } else {
      // The signature covers the whole message, archive included, with a SHA-256 digest.
      const std::vector<uint8_t> signature =
          proof.key->Sign(crypto::test::TestDigest::kSha256, message);
      out->set_signature(std::string(signature.begin(), signature.end()));
    }
  }
  if (package.verified_contents)
    header.set_verified_contents(*package.verified_contents);
  header.set_signed_data(signed_bytes);
  const std::string header_bytes = header.SerializeAsString();

  // Magic and version are written as the package gives them, unchecked, so any value can be
  // written.
  std::string file = package.magic;
  AppendUint32(file, package.version);
  AppendUint32(file, static_cast<uint32_t>(header_bytes.size()));
  file += header_bytes;
  file += package.archive;
  return file;
}

}  // namespace crx_file::test
