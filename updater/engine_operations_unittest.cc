/*
 * Tests the single operations of the update pipeline against the out-of-process unzipper and
 * patcher: zucc and puffdiff patching of a cached package, xz decoding, and CRX3 verification and
 * unpacking. OperationsTest::Run starts an operation built by a Maker and records the events and
 * states it reports along with its final OperationResult. It then drains the task queue, so
 * clean-up that runs after the answer has finished before any file is checked. Cache stores a base
 * package in the CrxCache, so a patch operation can find it by its hash. UnpackerTest signs CRX3
 * packages with one key, generated per suite, and runs Unpacker::Verify on them.
 */
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/utf_string_conversions.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/crx_test_writer.h"
#include "components/update_client/component_unpacker.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/op_patch.h"
#include "components/update_client/op_xz.h"
#include "components/update_client/pipeline_test_util.h"
#include "components/zucc/test/patch_writer.h"
#include "crypto/hash.h"
#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"
#include "updater/constants.h"
#include "updater/patcher.h"
#include "updater/test/scoped_worker_program.h"
#include "updater/test/worker_ipc_for_testing.h"
#include "updater/unzipper.h"
#include "updater/worker_launcher.h"

namespace update_client {
namespace {

// Builds the error that an unpack-stage failure reports, with extra code 0; for example,
// Unpack(kXzFailed) is {kUnpack, kXzFailed as int32_t, 0}.
CategorizedError Unpack(UnpackerError code) {
  return {ErrorCategory::kUnpack, static_cast<int32_t>(code), 0};
}

// Copies the bytes one for one, so binary patch output can be written with Write and compared as a
// string.
std::string Str(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The test data directory comes in as UTF-8 through UPDATE_CLIENT_TESTDATA_DIR and is widened
// before `name` is appended.
base::FilePath TestData(std::wstring_view name) {
  return base::FilePath(base::Utf8ToWide(UPDATE_CLIENT_TESTDATA_DIR))
      .AppendComponent(name);
}

// A patcher that answers a fixed code without touching the files.
class FixedPatcher : public Patcher {
 public:
  // `code` goes to every callback unchanged, so a test can check which code an operation accepts
  // as success.
  explicit FixedPatcher(int32_t code) : code_(code) {}
  // Like the real patchers, it lets go of the files before it answers.
  void ApplyPuffdiff(base::File a, base::File b, base::File c,
                     PatchCompleteCallback callback) const override {
    Answer(std::move(a), std::move(b), std::move(c), std::move(callback));
  }
  void ApplyZucc(base::File a, base::File b, base::File c,
                 PatchCompleteCallback callback) const override {
    Answer(std::move(a), std::move(b), std::move(c), std::move(callback));
  }

 private:
  ~FixedPatcher() override = default;
  // All three files are closed before the callback runs, so the operation can remove its input and
  // output as soon as it gets the answer.
  void Answer(base::File a, base::File b, base::File c,
              PatchCompleteCallback callback) const {
    a.Close();
    b.Close();
    c.Close();
    std::move(callback).Run(code_);
  }
  const int32_t code_;
};

// Everything Run gathers from one operation: the final result, each reported state in order, and
// each event flattened by EventText.
struct Outcome {
  OperationResult result;
  std::vector<int32_t> states;
  std::vector<std::string> events;
};

// The event's integers as "key=value " in key order.
std::string EventText(const base::ValueDict& event) {
  std::string text;
  // Values that are not integers are skipped; for example, {"eventtype": 61, "eventresult": 1,
  // "x": "s"} gives "eventresult=1 eventtype=61 " with its trailing space.
  for (const auto [key, value] : event) {
    if (value.is_int()) {
      text += key + "=" + std::to_string(value.GetInt()) + " ";
    }
  }
  return text;
}

class OperationsTest : public test::PipelineTest {
 protected:
  void SetUp() override {
    test::PipelineTest::SetUp();
    // Patches go through updater.exe in the patch-worker mode.
    updater::test::EnsureWorkerIpcForTesting();
    // Each fixture gets a fresh cache kept under its own directory.
    cache_ = base::MakeRefCounted<CrxCache>(dir().AppendComponent(L"cache"));
  }
  void TearDown() override {
    cache_.reset();
    test::PipelineTest::TearDown();
  }

  using EventCallback = base::RepeatingCallback<void(base::ValueDict)>;
  using StateCallback = base::RepeatingCallback<void(int32_t)>;
  using Maker = std::function<base::OnceClosure(
      EventCallback, StateCallback, const base::FilePath&,
      base::OnceCallback<void(const OperationResult&)>)>;

  // Runs the operation that `make` starts and waits for its answer and for
  // its clean-up.
  Outcome Run(Maker make, const base::FilePath& input) {
    Outcome outcome;
    base::RunLoop loop;
    bool done = false;
    // The first two callbacks only append to `outcome`, so they may run any number of times; the
    // final callback quits the loop.
    make(base::BindRepeating(
             [](Outcome* o, base::ValueDict event) {
               o->events.push_back(EventText(event));
             },
             &outcome),
         base::BindRepeating(
             [](Outcome* o, int32_t state) { o->states.push_back(state); },
             &outcome),
         input,
         base::BindOnce(
             [](Outcome* o, bool* done, base::RunLoop* loop,
                const OperationResult& result) {
               o->result = result;
               *done = true;
               loop->Quit();
             },
             &outcome, &done, &loop));
    // `done` covers an operation that answers before `make` returns; in that case the loop is not
    // run at all, because nothing would quit it.
    if (!done) loop.Run();
    // Tasks posted after the answer, such as deleting the input, run here, so callers can check
    // that the files are gone.
    RunUntilIdle();
    return outcome;
  }

  // Puts `contents` into the cache for an app; returns its hash.
  std::string Cache(const std::string& contents) {
    // The hex SHA-256 of the contents is the key that patch operations use to look up their base.
    const std::string hash = test::Sha256Hex(contents);
    const base::FilePath file = Write(L"put\\old.crx", contents);
    // Await runs the bound call and hands back the value its callback received.
    const CacheResult result = Await<const CacheResult&>(base::BindOnce(
        [](CrxCache* cache, base::FilePath file, std::string hash,
           base::OnceCallback<void(const CacheResult&)> callback) {
          cache->Put(file, "app", hash, std::move(callback));
        },
        cache_.get(), file, hash));
    // A successful Put answers with a path; any other alternative fails the test, but the hash is
    // still returned.
    EXPECT_TRUE(std::holds_alternative<base::FilePath>(result));
    return hash;
  }

  // `puff` chooses PuffOperation, otherwise ZuccOperation; `previous` is the cache hash of the
  // base and `out_hash` is the hash the patched file must have.
  Outcome Patch(bool puff, base::RefPtr<Patcher> patcher,
                const std::string& previous, const std::string& out_hash,
                const base::FilePath& patch) {
    return Run(
        [&](EventCallback events, StateCallback states,
            const base::FilePath& input,
            base::OnceCallback<void(const OperationResult&)> done) {
          // The two operations share one signature, so a single function pointer can call either
          // one.
          return (puff ? &PuffOperation : &ZuccOperation)(
              cache_, patcher, events, states, previous, out_hash,
              /*foreground=*/true, input, std::move(done));
        },
        patch);
  }

  // Each call gives the operation its own user-scope unzipper, which it then owns.
  Outcome Xz(const base::FilePath& input) {
    return Run(
        [](EventCallback events, StateCallback states,
           const base::FilePath& input,
           base::OnceCallback<void(const OperationResult&)> done) {
          return XzOperation(std::make_unique<updater::OutOfProcessUnzipper>(
                                 updater::UpdaterScope::kUser),
                             events, states, /*foreground=*/true, input,
                             std::move(done));
        },
        input);
  }

  base::RefPtr<CrxCache> cache_;
  // The real patcher, which sends each patch to the worker process that SetUp enables.
  base::RefPtr<Patcher> patcher_ =
      base::MakeRefCounted<updater::OutOfProcessPatcher>(
          updater::UpdaterScope::kUser);
};

TEST_F(OperationsTest, ZuccAppliesToTheCachedPackageAndChecksTheOutput) {
  const std::string old_image =
      "the previous package, version one " + std::string(300, 'o');
  const std::string new_image =
      "the next package, version two " + std::string(280, 'n');
  const zucc::test::Bytes old_bytes(old_image.begin(), old_image.end());
  const zucc::test::Bytes new_bytes(new_image.begin(), new_image.end());
  // The raw patch rewrites old_bytes into new_bytes; the bytes go back into a string so they can
  // be written as a file.
  const std::string patch = Str(zucc::test::WritePatch(zucc::test::MakeRawPatch(
      zucc::ByteView(old_bytes.data(), old_bytes.size()),
      zucc::ByteView(new_bytes.data(), new_bytes.size()), {{0, 0, 20}})));
  // Only the old image is cached; its hash is the base that most cases ask for.
  const std::string previous = Cache(old_image);

  // A default-constructed `error` marks the case that must succeed.
  struct Case {
    const char* name;
    std::string previous;
    std::string out_hash;
    CategorizedError error;
  } cases[] = {
      {"applies", previous, test::Sha256Hex(new_image), {}},
      {"output hash differs", previous, test::Sha256Hex("other"),
       Unpack(UnpackerError::kPatchedHashMismatch)},
      {"output hash malformed", previous, "..\\x",
       Unpack(UnpackerError::kPatchedHashMismatch)},
      {"previous not cached", test::Sha256Hex("never cached"),
       test::Sha256Hex(new_image), Unpack(UnpackerError::kCacheEntryNotFound)},
  };
  // The malformed hash "..\\x" can never match, so it fails the same way as a wrong hash, and no
  // file is named after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch is written again each round because every run deletes its input.
    const base::FilePath input = Write(L"download\\patch.zucc", patch);
    const base::FilePath out =
        input.DirName().AppendComponent(L"delta_patch_out");
    const Outcome outcome =
        Patch(false, patcher_, c.previous, c.out_hash, input);
    EXPECT_FALSE(base::PathExists(input)) << "the patch is always deleted";
    // State 5 is reported once per run, on success and on failure.
    EXPECT_EQ(outcome.states, std::vector<int32_t>{5});
    ASSERT_EQ(outcome.events.size(), 1u);
    if (c.error == CategorizedError()) {
      EXPECT_EQ(outcome.result, OperationResult(out));
      EXPECT_EQ(test::ReadFileOrEmpty(out), new_image);
      EXPECT_EQ(outcome.events[0], "eventresult=1 eventtype=61 ");
      // The output is removed so that the next case starts without it.
      ASSERT_TRUE(base::DeleteFileOrEmptyDir(out));
    } else {
      EXPECT_EQ(outcome.result, OperationResult(c.error));
      EXPECT_FALSE(base::PathExists(out));
      // On failure the event also carries the error category and the case's code, with eventresult
      // 0.
      EXPECT_EQ(outcome.events[0],
                "errorcat=2 errorcode=" + std::to_string(c.error.code) +
                    " eventresult=0 eventtype=61 ");
    }
  }
}

TEST_F(OperationsTest, PuffAppliesAndOnlyItsOwnSuccessCodeCounts) {
  const puffdiff::test::Layout old_layout = puffdiff::test::OldLayout(3000);
  const puffdiff::test::Layout new_layout = puffdiff::test::NewLayout(3000);
  const std::string previous = Cache(Str(old_layout.file));
  const std::string patch =
      Str(puffdiff::test::MakePatch(old_layout, new_layout));

  // The same patch is reused for the second run below, written again because the first run
  // consumed it.
  base::FilePath input = Write(L"download\\patch.puff", patch);
  Outcome outcome = Patch(true, patcher_, previous,
                          test::Sha256Hex(Str(new_layout.file)), input);
  const base::FilePath out =
      input.DirName().AppendComponent(L"delta_patch_out");
  EXPECT_EQ(outcome.result, OperationResult(out));
  EXPECT_EQ(test::ReadFileOrEmpty(out), Str(new_layout.file));
  EXPECT_EQ(outcome.events,
            std::vector<std::string>{"eventresult=1 eventtype=62 "});
  ASSERT_TRUE(base::DeleteFileOrEmptyDir(out));

  // 0 is the zucc apply's success, not the puffdiff apply's.
  input = Write(L"download\\patch.puff", patch);
  // FixedPatcher answers 0, which the puff operation does not count as success, so the run fails
  // even though the patch and base are valid; its input and output are still removed.
  outcome = Patch(true, base::MakeRefCounted<FixedPatcher>(0), previous,
                  test::Sha256Hex(Str(new_layout.file)), input);
  EXPECT_EQ(outcome.result,
            OperationResult(Unpack(UnpackerError::kDeltaOperationFailure)));
  EXPECT_FALSE(base::PathExists(input));
  EXPECT_FALSE(base::PathExists(out));
}

// A worker that dies halfway through writing the new file leaves nothing
// that the engine could keep or use.
TEST_F(OperationsTest, ACrashedPatchWorkerLeavesNoPartialOutput) {
  // For this scope the worker program is the misbehaving one, and the environment variable selects
  // its crash behaviour.
  updater::ScopedWorkerProgramForTesting program(
      base::FilePath(L"" MISBEHAVING_WORKER));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"NORV_MISBEHAVING_WORKER", L"crash"));
  const std::string previous =
      Cache("the previous package " + std::string(200, 'o'));
  // Both patch kinds go through the same worker, so both must clean up after the crash.
  for (bool puff : {false, true}) {
    SCOPED_TRACE(puff ? "puffdiff" : "zucc");
    // The patch contents don't matter, because the worker dies before producing anything usable.
    const base::FilePath input = Write(L"download\\patch.bin", "a patch");
    const base::FilePath out =
        input.DirName().AppendComponent(L"delta_patch_out");
    const Outcome outcome =
        Patch(puff, patcher_, previous, test::Sha256Hex("never made"), input);
    // The extra code kErrorIpcDisconnect is what separates a dead worker from a patch that failed.
    EXPECT_EQ(outcome.result,
              OperationResult(CategorizedError{
                  ErrorCategory::kUnpack,
                  static_cast<int32_t>(UnpackerError::kDeltaOperationFailure),
                  updater::kErrorIpcDisconnect}));
    EXPECT_FALSE(base::PathExists(out));
    EXPECT_FALSE(base::PathExists(input));
  }
  ::SetEnvironmentVariableW(L"NORV_MISBEHAVING_WORKER", nullptr);
}

TEST_F(OperationsTest, XzDecodesNextToItsInputAndConsumesIt) {
  std::string xz;
  ASSERT_TRUE(base::ReadFileToString(TestData(L"payload.xz"), &xz));
  base::FilePath input = Write(L"download\\payload.xz", xz);
  Outcome outcome = Xz(input);
  // The decoded file is named decoded_xz and sits beside the input.
  const base::FilePath out = input.DirName().AppendComponent(L"decoded_xz");
  EXPECT_EQ(outcome.result, OperationResult(out));
  EXPECT_EQ(test::ReadFileOrEmpty(out),
            test::ReadFileOrEmpty(TestData(L"payload.txt")));
  EXPECT_FALSE(base::PathExists(input));
  // An xz run reports state 4 once and one event of type 60.
  EXPECT_EQ(outcome.states, std::vector<int32_t>{4});
  EXPECT_EQ(outcome.events,
            std::vector<std::string>{"eventresult=1 eventtype=60 "});
  ASSERT_TRUE(base::DeleteFileOrEmptyDir(out));

  // A stream cut in half and a file that is not xz at all both fail with kXzFailed; the input is
  // consumed and no output is left.
  for (const std::string& bad :
       {xz.substr(0, xz.size() / 2), std::string("not xz at all")}) {
    input = Write(L"download\\payload.xz", bad);
    outcome = Xz(input);
    EXPECT_EQ(outcome.result,
              OperationResult(Unpack(UnpackerError::kXzFailed)));
    EXPECT_FALSE(base::PathExists(input));
    EXPECT_FALSE(base::PathExists(out)) << "no partial output is left";
  }
}

TEST_F(OperationsTest, DecodeXzNeverOverwritesAnExistingOutput) {
  // An existing file at the output path; DecodeXz has to refuse rather than replace it.
  const base::FilePath out = Write(L"out", "already here");
  updater::OutOfProcessUnzipper unzipper(updater::UpdaterScope::kUser);
  const bool ok = Await<bool>(base::BindOnce(
      [](updater::OutOfProcessUnzipper* unzipper, base::FilePath out,
         base::OnceCallback<void(bool)> callback) {
        unzipper->DecodeXz(TestData(L"payload.xz"), out, std::move(callback));
      },
      &unzipper, out));
  // The call answers false, and the file keeps its old contents.
  EXPECT_FALSE(ok);
  EXPECT_EQ(test::ReadFileOrEmpty(out), "already here");
}

class UnpackerTest : public test::PipelineTest {
 protected:
  // One EC P-256 key is generated per suite and shared by every test; TearDownTestSuite deletes
  // it.
  static void SetUpTestSuite() {
    key_ = new crypto::test::TestKeyPair(crypto::test::TestKeyPair::Generate(
        crypto::test::TestKeyType::kEcP256));
  }
  static void TearDownTestSuite() { delete key_; }

  // A given `signature` replaces the real one in the proof, which is how the bad-signature case is
  // built; the archive and the gzipped verified contents come from test data.
  std::string Package(std::optional<std::string> signature = std::nullopt) {
    crx_file::test::CrxTestPackage package;
    package.proofs = {
        {key_, crx_file::test::CrxTestProof::Kind::kEcdsa, signature}};
    EXPECT_TRUE(
        base::ReadFileToString(TestData(L"package.zip"), &package.archive));
    std::string verified;
    EXPECT_TRUE(base::ReadFileToString(TestData(L"verified_contents.json.gz"),
                                       &verified));
    package.verified_contents = verified;
    return crx_file::test::WriteCrx3(package);
  }

  // The name "UnpackerTest" also shows up in the temporary unpack folder's name, which
  // NothingUnverifiedIsUnpacked searches for; the Unpacker answers through `callback` once Verify
  // with crx_format 0 has finished.
  Unpacker::Result Unpack(const base::FilePath& crx,
                          std::vector<uint8_t> pk_hash) {
    return Await<const Unpacker::Result&>(base::BindOnce(
        [](base::FilePath crx, std::vector<uint8_t> pk_hash,
           base::OnceCallback<void(const Unpacker::Result&)> callback) {
          auto unpacker = base::MakeRefCounted<Unpacker>(
              "app", "UnpackerTest", crx,
              std::make_unique<updater::OutOfProcessUnzipper>(
                  updater::UpdaterScope::kUser),
              /*foreground=*/true, std::move(callback));
          unpacker->Verify(pk_hash, /*crx_format=*/0);
        },
        crx, pk_hash));
  }

  // The SHA-256 of the key's SPKI, which is the publisher hash that Verify is given for packages
  // signed with `key_`.
  std::vector<uint8_t> KeyHash() const {
    const auto hash = crypto::Sha256OfSpan(key_->spki());
    return std::vector<uint8_t>(hash.begin(), hash.end());
  }

  static crypto::test::TestKeyPair* key_;
};

crypto::test::TestKeyPair* UnpackerTest::key_ = nullptr;

TEST_F(UnpackerTest, AVerifiedPackageIsUnzippedWithItsVerifiedContents) {
  const Unpacker::Result result = Unpack(Write(L"p.crx", Package()), KeyHash());
  ASSERT_EQ(result.error, UnpackerError::kNone);
  EXPECT_FALSE(result.public_key.empty());
  EXPECT_EQ(test::ReadFileOrEmpty(result.unpack_path.AppendComponent(L"a.txt")),
            test::ReadFileOrEmpty(TestData(L"a.txt")));
  EXPECT_TRUE(base::PathExists(
      result.unpack_path.AppendComponent(L"dir").AppendComponent(L"b.txt")));
  // The unpacked metadata has to match the plain verified_contents.json, although the package
  // carried it gzipped.
  EXPECT_EQ(
      test::ReadFileOrEmpty(result.unpack_path.AppendComponent(L"_metadata")
                                .AppendComponent(L"verified_contents.json")),
      test::ReadFileOrEmpty(TestData(L"verified_contents.json")));
  // The unpack folder is left for the caller, so the test removes it.
  EXPECT_TRUE(base::DeletePathRecursively(result.unpack_path));
}

TEST_F(UnpackerTest, NothingUnverifiedIsUnpacked) {
  // 32 bytes of 7 form a key hash that matches no key in the packages.
  std::vector<uint8_t> other_key(32, 7);
  const struct {
    const char* name;
    std::string crx;
    std::vector<uint8_t> pk_hash;
    int32_t extended_error;
  } cases[] = {
      {"bad signature",
       Package(std::string(64, 'x')),
       {},
       static_cast<int32_t>(crx_file::Crx3VerifierResult::kSignatureInvalid)},
      {"another publisher's key", Package(), other_key,
       static_cast<int32_t>(crx_file::Crx3VerifierResult::kProofMissing)},
      {"not a package",
       "PK not a crx",
       {},
       static_cast<int32_t>(crx_file::Crx3VerifierResult::kHeaderInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Unpacker::Result result = Unpack(Write(L"p.crx", c.crx), c.pk_hash);
    // Each bad package fails as kInvalidFile, with the verifier's own result as the extended
    // error.
    EXPECT_EQ(result.error, UnpackerError::kInvalidFile);
    EXPECT_EQ(result.extended_error, c.extended_error);
    EXPECT_TRUE(result.unpack_path.empty());
  }
  // An empty path is rejected as kInvalidParams.
  EXPECT_EQ(Unpack(base::FilePath(), {}).error, UnpackerError::kInvalidParams);
  base::FilePath temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&temp));
  // Only the secure temp directory's top level is searched, for folders named like the Unpacker's;
  // finding none shows that no failed case left a folder behind.
  base::FileEnumerator folders(temp, false,
                               base::FileEnumerator::TYPE_DIRECTORIES,
                               L"UnpackerTest_quiren_Unpacker*");
  EXPECT_TRUE(folders.Next().empty()) << "no unpack folder was made";
}

}  // namespace
}  // namespace update_client
