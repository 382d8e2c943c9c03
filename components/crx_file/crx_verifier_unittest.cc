/*
 * Tests VerifyCrxPackage on packages built by the CRX3 test writer. The fixture makes four key
 * pairs once per suite, and each test writes its packages to new files in its own temporary
 * folder; Verify runs the verifier without outputs. Cases cover the outputs on success and
 * failure, every refusal reason, required keys and publisher formats, the whole-file hash,
 * archives spanning several read blocks, and the process stop on a required hash of the wrong
 * length.
 */
#include "components/crx_file/crx_verifier.h"

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "components/crx_file/id_util.h"
#include "components/crx_file/test/crx_test_writer.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"
#include "crypto/hash.h"
#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"

namespace crx_file {
namespace {

using crypto::test::TestKeyPair;
using crypto::test::TestKeyType;
using test::CrxTestPackage;
using test::CrxTestProof;
using test::WriteCrx3;
using Kind = CrxTestProof::Kind;
using Result = Crx3VerifierResult;
using Format = Crx3VerifierFormat;

// The verifier hashes each proof key's SPKI the same way; this returns it in the vector form the
// required-hash argument takes.
std::vector<uint8_t> HashOf(const TestKeyPair& key) {
  const auto hash = crypto::Sha256OfSpan(key.spki());
  return {hash.begin(), hash.end()};
}

// The same hash as an array, the form PublisherKeyHashes holds.
std::array<uint8_t, 32> HashArrayOf(const TestKeyPair& key) {
  return crypto::Sha256OfSpan(key.spki());
}

class CrxVerifierTest : public testing::Test {
 protected:
  // Made once for the whole suite, shared by every test and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    developer_ = new TestKeyPair(TestKeyPair::Generate(TestKeyType::kRsa2048));
    second_ = new TestKeyPair(TestKeyPair::Generate(TestKeyType::kEcP256));
    publisher_ = new TestKeyPair(TestKeyPair::Generate(TestKeyType::kRsa2048));
    test_publisher_ =
        new TestKeyPair(TestKeyPair::Generate(TestKeyType::kEcP256));
  }
  static void TearDownTestSuite() {
    delete developer_;
    delete second_;
    delete publisher_;
    delete test_publisher_;
  }

  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  // Each call writes to a new name, p1, p2 and so on, so earlier cases' files are never
  // overwritten.
  base::FilePath Write(const std::string& bytes) {
    const base::FilePath path =
        temp_.GetPath().AppendComponent(L"p" + std::to_wstring(++count_));
    EXPECT_TRUE(base::WriteFile(path, bytes));
    return path;
  }

  Result Verify(const std::string& bytes, Format format = Format::kAnyCrx3,
                const std::vector<std::vector<uint8_t>>& required = {},
                const std::vector<uint8_t>& file_hash = {}) {
    return VerifyCrxPackage(Write(bytes), format, required, file_hash, nullptr,
                            nullptr, nullptr);
  }

  // A package signed by the developer key alone (RSA).
  static CrxTestPackage Developer() {
    CrxTestPackage package;
    package.proofs = {{developer_, Kind::kRsa}};
    package.archive = "zip archive bytes " + std::string(10000, 'z');
    return package;
  }

  static TestKeyPair* developer_;
  static TestKeyPair* second_;
  static TestKeyPair* publisher_;
  static TestKeyPair* test_publisher_;
  base::ScopedTempDir temp_;
  int count_ = 0;
};

TestKeyPair* CrxVerifierTest::developer_;
TestKeyPair* CrxVerifierTest::second_;
TestKeyPair* CrxVerifierTest::publisher_;
TestKeyPair* CrxVerifierTest::test_publisher_;

TEST_F(CrxVerifierTest, ValidPackagesGiveKeyAndId) {
  for (const char* magic : {"Cr24", "CrOD"}) {
    SCOPED_TRACE(magic);
    CrxTestPackage package = Developer();
    package.magic = magic;
    package.proofs.push_back({second_, Kind::kEcdsa});
    package.verified_contents = "gzipped";
    std::string public_key, crx_id, contents;
    // The required hashes are listed in the opposite order to the proofs; only the magic changes
    // the result.
    EXPECT_EQ(VerifyCrxPackage(Write(WriteCrx3(package)), Format::kAnyCrx3,
                               {HashOf(*second_), HashOf(*developer_)}, {},
                               &public_key, &crx_id, &contents),
              std::string(magic) == "Cr24" ? Result::kOk : Result::kOkCrOD);
    EXPECT_EQ(public_key, base::EncodeBase64(developer_->spki()));
    EXPECT_EQ(crx_id, id_util::GenerateCrxId(developer_->spki_string()));
    EXPECT_TRUE(id_util::IsValidCrxId(crx_id));
    EXPECT_EQ(contents, "gzipped");
  }
}

TEST_F(CrxVerifierTest, PackageKeyIsTheOneTheIdNames) {
  // The ECDSA proof comes second in the file but names the package.
  CrxTestPackage package = Developer();
  package.proofs.push_back({second_, Kind::kEcdsa});
  package.crx_id = test::CrxIdBytes(second_->spki());
  std::string public_key;
  EXPECT_EQ(VerifyCrxPackage(Write(WriteCrx3(package)), Format::kAnyCrx3, {},
                             {}, &public_key, nullptr, nullptr),
            Result::kOk);
  // The key named by crx_id is returned even though its proof was visited after the RSA one.
  EXPECT_EQ(public_key, base::EncodeBase64(second_->spki()));
}

TEST_F(CrxVerifierTest, DamagedFilesAreRefused) {
  const std::string good = WriteCrx3(Developer());
  auto with = [&](size_t at, std::string bytes) {
    std::string file = good;
    file.replace(at, bytes.size(), bytes);
    return file;
  };
  auto flip = [&](size_t at) {
    std::string file = good;
    file[at] ^= 0x01;
    return file;
  };
  // Reads the header size from its two low bytes, enough for this small header; the archive begins
  // after the 12-byte preamble.
  const size_t header_size = uint8_t(good[8]) | uint8_t(good[9]) << 8;
  const size_t archive_at = 12 + header_size;

  CrxTestPackage marker = Developer();
  marker.verified_contents = std::string("xxPK\x05\x06", 6);
  CrxTestPackage locator = Developer();
  locator.verified_contents = std::string("PK\x06\x07", 4);
  CrxTestPackage no_proofs = Developer();
  no_proofs.proofs.clear();
  CrxTestPackage wrong_id = Developer();
  wrong_id.crx_id = std::string(16, 'x');
  CrxTestPackage one_bad = Developer();
  one_bad.proofs.push_back({second_, Kind::kEcdsa, std::string(71, 'b')});
  CrxTestPackage ec_as_rsa = Developer();
  // An EC key declared as RSA, which makes VerifyInit fail.
  ec_as_rsa.proofs.push_back({second_, Kind::kRsa});

  struct Case {
    const char* name;
    std::string bytes;
    Result result;
  };
  // Worked cases: "short version" has 6 bytes, so the version read comes up short; 00 00 10 00
  // declares a 1 MiB header, far beyond a file of about 10 KB; 0x7FFFFFFF is one above the largest
  // accepted size; a size-0 header parses to no proofs; flipping a byte at archive_at + 5000 or
  // changing the archive's length fails every signature.
  const Case cases[] = {
      {"empty", "", Result::kHeaderInvalid},
      {"three bytes", "Cr2", Result::kHeaderInvalid},
      {"bad magic", with(0, "Cr23"), Result::kHeaderInvalid},
      {"version 2", with(4, std::string("\2\0\0\0", 4)),
       Result::kHeaderInvalid},
      {"version 4", with(4, std::string("\4\0\0\0", 4)),
       Result::kHeaderInvalid},
      {"short version", "Cr24\3\0", Result::kHeaderInvalid},
      {"header size 0x7FFFFFFF", with(8, "\xFF\xFF\xFF\x7F"),
       Result::kHeaderInvalid},
      {"header size 0xFFFFFFFF", with(8, "\xFF\xFF\xFF\xFF"),
       Result::kHeaderInvalid},
      {"header beyond the file", with(8, std::string("\0\0\x10\0", 4)),
       Result::kHeaderInvalid},
      {"header size 0", std::string("Cr24\3\0\0\0\0\0\0\0", 12) + "archive",
       Result::kProofMissing},
      {"header not a message", with(12, "\xFF\xFF\xFF"),
       Result::kHeaderInvalid},
      {"end-of-directory mark in the header", WriteCrx3(marker),
       Result::kHeaderInvalid},
      {"zip64 locator in the header", WriteCrx3(locator),
       Result::kHeaderInvalid},
      {"no proofs", WriteCrx3(no_proofs), Result::kProofMissing},
      {"no key yields the id", WriteCrx3(wrong_id), Result::kProofMissing},
      {"signature byte tampered", flip(archive_at - 40),
       Result::kSignatureInvalid},
      {"archive byte tampered", flip(archive_at + 5000),
       Result::kSignatureInvalid},
      {"archive truncated", good.substr(0, good.size() - 1),
       Result::kSignatureInvalid},
      {"archive extended", good + "x", Result::kSignatureInvalid},
      {"one of two proofs bad", WriteCrx3(one_bad), Result::kSignatureInvalid},
      {"ec key among rsa proofs", WriteCrx3(ec_as_rsa),
       Result::kSignatureInitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.bytes), c.result);
  }
  // A path that was never written cannot be opened.
  EXPECT_EQ(
      VerifyCrxPackage(temp_.GetPath().AppendComponent(L"missing"),
                       Format::kAnyCrx3, {}, {}, nullptr, nullptr, nullptr),
      Result::kFileUnreadable);
}

TEST_F(CrxVerifierTest, OutputsOnFailure) {
  CrxTestPackage package = Developer();
  package.verified_contents = "contents";
  std::string bytes = WriteCrx3(package);
  // Damages the last archive byte, so the header still parses and only the signatures fail.
  bytes.back() ^= 1;
  std::string public_key = "untouched", crx_id = "untouched", contents;
  EXPECT_EQ(VerifyCrxPackage(Write(bytes), Format::kAnyCrx3, {}, {},
                             &public_key, &crx_id, &contents),
            Result::kSignatureInvalid);
  EXPECT_EQ(public_key, "untouched");
  EXPECT_EQ(crx_id, "untouched");
  // Handed over as soon as the header parsed.
  EXPECT_EQ(contents, "contents");
}

TEST_F(CrxVerifierTest, RequiredKeysAndPublisherProofs) {
  // Only publisher_ counts as a publisher here, and test_publisher_ only where the format allows
  // it.
  ScopedPublisherKeyHashesForTesting publisher_keys(
      {{HashArrayOf(*publisher_), std::array<uint8_t, 32>{}},
       HashArrayOf(*test_publisher_)});
  const std::string developer_only = WriteCrx3(Developer());
  CrxTestPackage by_publisher = Developer();
  by_publisher.proofs.push_back({publisher_, Kind::kRsa});
  CrxTestPackage by_test_publisher = Developer();
  by_test_publisher.proofs.push_back({test_publisher_, Kind::kEcdsa});

  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    std::vector<std::vector<uint8_t>> required;
    Result result;
  };
  // "required key signed" lists the developer hash twice and still passes, since duplicates
  // collapse; "required key absent" fails on the second key alone.
  const Case cases[] = {
      {"no requirement", developer_only, Format::kAnyCrx3, {}, Result::kOk},
      {"required key signed",
       developer_only,
       Format::kAnyCrx3,
       {HashOf(*developer_), HashOf(*developer_)},
       Result::kOk},
      {"required key absent",
       developer_only,
       Format::kAnyCrx3,
       {HashOf(*developer_), HashOf(*second_)},
       Result::kProofMissing},
      {"publisher needed, developer only",
       developer_only,
       Format::kWithPublisherProof,
       {},
       Result::kProofMissing},
      {"test publisher allowed, developer only",
       developer_only,
       Format::kWithTestPublisherProof,
       {},
       Result::kProofMissing},
      {"publisher proof",
       WriteCrx3(by_publisher),
       Format::kWithPublisherProof,
       {},
       Result::kOk},
      {"publisher proof where test publisher allowed",
       WriteCrx3(by_publisher),
       Format::kWithTestPublisherProof,
       {},
       Result::kOk},
      {"test publisher proof",
       WriteCrx3(by_test_publisher),
       Format::kWithTestPublisherProof,
       {},
       Result::kOk},
      {"test publisher proof is not a publisher's",
       WriteCrx3(by_test_publisher),
       Format::kWithPublisherProof,
       {},
       Result::kProofMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.bytes, c.format, c.required), c.result);
  }
}

TEST_F(CrxVerifierTest, WholeFileHash) {
  const std::string bytes = WriteCrx3(Developer());
  const auto digest = crypto::Sha256OfString(bytes);
  std::vector<uint8_t> hash(digest.begin(), digest.end());
  EXPECT_EQ(Verify(bytes, Format::kAnyCrx3, {}, hash), Result::kOk);
  std::vector<uint8_t> wrong = hash;
  // One changed byte of a well-formed hash gives a mismatch.
  wrong[31] ^= 1;
  EXPECT_EQ(Verify(bytes, Format::kAnyCrx3, {}, wrong),
            Result::kFileHashMismatch);
  // 31 bytes cannot equal a SHA-256 digest, so the hash is malformed.
  std::vector<uint8_t> short_hash(hash.begin(), hash.end() - 1);
  EXPECT_EQ(Verify(bytes, Format::kAnyCrx3, {}, short_hash),
            Result::kExpectedHashMalformed);
  // The hash is only looked at once everything else passed.
  EXPECT_EQ(Verify(bytes.substr(0, bytes.size() - 1), Format::kAnyCrx3, {},
                   short_hash),
            Result::kSignatureInvalid);
}

// The archive is read in blocks far larger than the hashers' chunks: a
// package that spans several blocks and ends in a partial chunk must hash
// every byte exactly once, in order, for both the proofs and the file hash.
TEST_F(CrxVerifierTest, ArchiveAcrossReadBlocks) {
  CrxTestPackage package = Developer();
  package.archive.clear();
  // 700,001 bytes read as blocks of 262,144, 262,144 and 175,713; the last chunk is 700,001 - 170
  // × 4,096 = 3,681 bytes. Adding i / 4096 makes each chunk's pattern differ.
  for (size_t i = 0; package.archive.size() < 700'001; ++i)
    package.archive += char(i * 7 + i / 4096);
  const std::string bytes = WriteCrx3(package);
  const auto digest = crypto::Sha256OfString(bytes);
  const std::vector<uint8_t> hash(digest.begin(), digest.end());
  EXPECT_EQ(Verify(bytes, Format::kAnyCrx3, {}, hash), Result::kOk);
  // Without an expected hash the file digest is skipped, yet every block must still reach the
  // verifiers.
  EXPECT_EQ(Verify(bytes), Result::kOk);

  // One byte changed in the last block, then in the last partial chunk.
  for (size_t from_end : {5000u, 1u}) {
    SCOPED_TRACE(from_end);
    std::string damaged = bytes;
    damaged[damaged.size() - from_end] ^= 1;
    EXPECT_EQ(Verify(damaged), Result::kSignatureInvalid);
  }
}

TEST_F(CrxVerifierTest, RequiredHashOfWrongLengthStopsTheProcess) {
  const base::FilePath path = Write(WriteCrx3(Developer()));
  // A three-byte required hash fails the 32-byte CHECK_EQ before the file is opened.
  EXPECT_DEATH(VerifyCrxPackage(path, Format::kAnyCrx3, {{1, 2, 3}}, {},
                                nullptr, nullptr, nullptr),
               "");
}

}  // namespace
}  // namespace crx_file
