// Feeds mutated CRX3 packages to the verifier, with and without required
// keys and publisher proofs; a package that still verifies has its archive
// extracted, confined to its destination.

#include <cstdio>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/crx_test_writer.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"
#include "crypto/hash.h"
#include "crypto/test/test_keys.h"
#include "zip/test/zip_test_writer.h"
#include "zip/zip.h"

int main(int argc, char** argv) {
  using crx_file::Crx3VerifierFormat;
  using crx_file::Crx3VerifierResult;
  using crx_file::test::CrxTestPackage;
  using crx_file::test::CrxTestProof;
  using crypto::test::TestKeyPair;
  using crypto::test::TestKeyType;

  // Only fatal messages get through, so the many refused inputs log nothing.
  logging::SetMinimumLogLevel(logging::LOGGING_FATAL);
  const TestKeyPair rsa = TestKeyPair::Generate(TestKeyType::kRsa2048);
  const TestKeyPair ec = TestKeyPair::Generate(TestKeyType::kEcP256);
  // The EC key's hash fills every publisher slot, so any package with the EC proof passes under
  // both publisher formats.
  const auto publisher_hash = crypto::Sha256OfSpan(ec.spki());
  crx_file::ScopedPublisherKeyHashesForTesting publisher_keys(
      {{publisher_hash, publisher_hash}, publisher_hash});
  const std::vector<uint8_t> rsa_hash = [&] {
    const auto hash = crypto::Sha256OfSpan(rsa.spki());
    return std::vector<uint8_t>(hash.begin(), hash.end());
  }();

  // The entry "../up" climbs out of its folder; the extraction check below requires nothing to
  // land beside the destination.
  const std::string archive =
      zip::test::MakeTestZip({{"manifest.json", "{\"name\": \"x\"}"},
                              {"dir/", ""},
                              {"dir/file.bin", std::string(3000, 'b')},
                              {"../up", "u"}});
  // Seeds: an RSA proof alone, RSA plus EC with verified contents, and that second package under
  // the CrOD magic.
  std::vector<std::string> corpus;
  CrxTestPackage one;
  one.proofs = {{&rsa, CrxTestProof::Kind::kRsa}};
  one.archive = archive;
  corpus.push_back(crx_file::test::WriteCrx3(one));
  CrxTestPackage two = one;
  two.proofs.push_back({&ec, CrxTestProof::Kind::kEcdsa});
  two.verified_contents = "verified contents";
  corpus.push_back(crx_file::test::WriteCrx3(two));
  CrxTestPackage crod = two;
  crod.magic = "CrOD";
  corpus.push_back(crx_file::test::WriteCrx3(crod));

  base::ScopedTempDir temp;
  CHECK(temp.CreateUniqueTempDir());
  const base::FilePath package = temp.GetPath().AppendComponent(L"p.crx");
  const base::FilePath outer = temp.GetPath().AppendComponent(L"outer");
  const base::FilePath destination = outer.AppendComponent(L"dest");
  // Rewritten in place for every input: creating the file each time costs
  // Wine more than verifying it.
  base::File package_file(
      package, base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
  CHECK(package_file.IsValid());
  uint64_t count = 0;
  uint64_t verified = 0;

  // Runs once per mutated input: writes it over the same file, verifies it with a format and
  // requirement chosen from the input's count, and extracts every package that passes.
  auto target = [&](std::string_view bytes) {
    CHECK(package_file.SetLength(0));
    CHECK(package_file.Seek(base::File::FROM_BEGIN, 0) == 0);
    CHECK(package_file.WriteAtCurrentPosAndCheck(std::span(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    const uint64_t n = count++;
    // The count picks the format and the requirement: n = 5 gives 5 % 3 = 2, kWithPublisherProof,
    // and since 5 & 4 is nonzero the RSA key is also required.
    const Crx3VerifierFormat format = static_cast<Crx3VerifierFormat>(n % 3);
    std::vector<std::vector<uint8_t>> required;
    if (n & 4) required.push_back(rsa_hash);
    std::string public_key, crx_id, contents;
    const Crx3VerifierResult result = crx_file::VerifyCrxPackage(
        package, format, required, {}, &public_key, &crx_id, &contents);
    // Any value outside the result enum's 0 to 8 stops the run.
    CHECK(static_cast<uint32_t>(result) <= 8);
    if (result != Crx3VerifierResult::kOk &&
        result != Crx3VerifierResult::kOkCrOD) {
      return;
    }
    // A passing package must fill both outputs, the id with 32 characters.
    CHECK(!public_key.empty() && crx_id.size() == 32);
    ++verified;
    CHECK(base::CreateDirectoryWithParents(destination));
    zip::UnzipToDirectory(package, destination);
    // Non-recursive, so only direct children of outer are listed: destination must be the first
    // and only one.
    base::FileEnumerator around(outer, /*recursive=*/false,
                                base::FileEnumerator::TYPE_FILES |
                                    base::FileEnumerator::TYPE_DIRECTORIES);
    CHECK(around.Next() == destination);
    CHECK(around.Next().empty());
    // Removed so the next passing input extracts into a fresh folder.
    CHECK(base::DeletePathRecursively(destination));
  };
  // Extra tokens for the mutator: both magics, a version field of 3, the same bytes as the two zip
  // markers refused in a header, and several short byte strings.
  const int exit_code = base::test::MutationDriverMain(
      argc, argv, "crx3", corpus, target,
      {"Cr24", "CrOD", std::string("\3\0\0\0", 4), "PK\x05\x06", "PK\x06\x07",
       "\x12", "\x1a", "\x22", "\x82\xf1\x04", "\x0a", "\x0a\x10"});
  // Counts inputs that passed verification and extraction.
  std::printf("crx3: %llu inputs verified and extracted\n",
              static_cast<unsigned long long>(verified));
  return exit_code;
}
