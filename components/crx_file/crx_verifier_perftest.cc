// Verifying a 100 MiB CRX3 package against its floor: SHA-256 over the same
// file bytes (read in large blocks) plus one RSA signature check.

#include <string>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/crx_test_writer.h"
#include "crypto/hash.h"
#include "crypto/sign.h"
#include "crypto/test/test_keys.h"

namespace {

// 100 << 20 is 104,857,600 bytes.
constexpr size_t kArchiveSize = 100 << 20;

// Builds one package signed by a fresh RSA key over a generated archive and writes it to a
// temporary folder; bytes keeps the whole file for the byte counts.
struct Fixture {
  Fixture()
      : key(crypto::test::TestKeyPair::Generate(
            crypto::test::TestKeyType::kRsa2048)) {
    CHECK(temp.CreateUniqueTempDir());
    path = temp.GetPath().AppendComponent(L"big.crx");
    crx_file::test::CrxTestPackage package;
    package.proofs = {{&key, crx_file::test::CrxTestProof::Kind::kRsa}};
    package.archive.resize(kArchiveSize);
    // Each shift-and-xor step updates x and its low byte becomes the next archive byte.
    uint64_t x = 88172645463325252ull;
    for (char& c : package.archive) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x);
    }
    bytes = crx_file::test::WriteCrx3(package);
    CHECK(base::WriteFile(path, bytes));
  }

  base::ScopedTempDir temp;
  crypto::test::TestKeyPair key;
  base::FilePath path;
  std::string bytes;
};

Fixture& Get() {
  // Destroyed at exit, so that the temporary folder goes too.
  static Fixture fixture;
  return fixture;
}

void BM_VerifyCrxPackage(benchmark::State& state) {
  Fixture& f = Get();
  // Each iteration verifies the whole file, asks for the key so its Base64 encoding is included,
  // and must end in kOk.
  for (auto _ : state) {
    std::string key;
    CHECK(crx_file::VerifyCrxPackage(
              f.path, crx_file::Crx3VerifierFormat::kAnyCrx3, {}, {}, &key,
              nullptr, nullptr) == crx_file::Crx3VerifierResult::kOk);
  }
  // Counts the whole file, preamble and header included, for every iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes.size());
}

// Reads the file in 1 MiB blocks through SHA-256, then checks one
// signature over a 32-byte digest.
void BM_Floor_Sha256FilePlusOneSignature(benchmark::State& state) {
  Fixture& f = Get();
  // The key, digest and signature are made before timing; each iteration opens and reads the file,
  // hashes it and checks one signature.
  std::optional<crypto::PublicKey> key =
      crypto::FromSubjectPublicKeyInfo(f.key.spki());
  const auto digest = crypto::Sha256OfString("message");
  const std::vector<uint8_t> signature =
      f.key.Sign(crypto::test::TestDigest::kSha256, digest);
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    base::File file(f.path,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
    crypto::DigestContext context(crypto::DigestKind::kSha256);
    for (;;) {
      const std::optional<size_t> read = file.ReadAtCurrentPosToSpan(buffer);
      CHECK(read);
      if (*read == 0) break;
      context.Update(std::span(buffer.data(), *read));
    }
    uint8_t out[32];
    // The file hash is discarded; the signature check uses the fixed digest made above.
    context.Finish(out);
    CHECK(crypto::VerifySignature(crypto::SignatureKind::kRsaPkcs1Sha256, *key,
                                  digest, signature));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes.size());
}

// SHA-256 over the bytes already in memory: the hashing alone.
void BM_Floor_Sha256InMemory(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    // Keeps the otherwise unused hash call from being optimised away.
    benchmark::DoNotOptimize(crypto::Sha256OfString(f.bytes));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes.size());
}

// Five iterations each, reported in milliseconds.
BENCHMARK(BM_VerifyCrxPackage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Floor_Sha256FilePlusOneSignature)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Floor_Sha256InMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
