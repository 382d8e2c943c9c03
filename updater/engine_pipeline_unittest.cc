/*
 * Runs whole update pipelines end to end. MakePipeline turns an UpdateResponse::App into a chain
 * of operations that download from a local HTTP test server, check against a CrxCache in the test
 * directory, unpack out of process and hand the package to a RecordingInstaller.
 * PipelineRunTest::Start builds and starts a chain and records its events, its install progress
 * and its final result; it can also cancel the chain at the first event. The listed pipelines are
 * tried in order until one succeeds, and a cached package skips its download. A separate test
 * calls DownloadOperation directly to pin down how much free disk space a download needs.
 */
#include "components/update_client/pipeline.h"

#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/immediate_crash.h"
#include "base/utf_string_conversions.h"
#include "components/crx_file/test/crx_test_writer.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/op_download.h"
#include "components/update_client/pipeline_test_util.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "crypto/test/test_keys.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"
#include "updater/patcher.h"
#include "updater/unzipper.h"

namespace update_client {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

// What the pipelines read of the configurator, over the real downloaders,
// unzipper and patcher.
class PipelineConfigurator : public Configurator {
 public:
  // The downloaders fetch through the WinHttp test fetcher, so the local test server can be
  // reached.
  explicit PipelineConfigurator(base::RefPtr<CrxCache> cache)
      : cache_(std::move(cache)),
        downloaders_(MakeDownloaderFactory(
            base::MakeRefCounted<test::WinHttpTestFetcherFactory>())) {}

  // Zero delays, so nothing waits during the tests.
  base::TimeDelta RandomizedStartDelay() const override { return {}; }
  base::TimeDelta GetCheckPeriod() const override { return {}; }
  base::TimeDelta GetAuxiliaryDelay() const override { return {}; }
  base::TimeDelta GetUpdateDelay() const override { return {}; }
  std::vector<url::Url> GetUpdateUrls() const override { return {}; }
  std::vector<url::Url> GetPingUrls() const override { return {}; }
  std::string GetProdId() const override { return "PipelineTest"; }
  base::Version GetProductVersion() const override { return {}; }
  std::string GetChannel() const override { return {}; }
  std::string GetLang() const override { return {}; }
  std::string GetOsLongName() const override { return "Windows"; }
  std::map<std::string, std::string> GetExtraRequestParams() const override {
    return {};
  }
  std::string GetDownloadPreference() const override { return {}; }
  base::RefPtr<NetworkFetcherFactory> GetNetworkFetcherFactory() override {
    return nullptr;
  }
  base::RefPtr<DownloaderFactory> GetCrxDownloaderFactory() override {
    return downloaders_;
  }
  // Each call returns a new user-scope factory for the out-of-process unzipper; the patcher
  // factory below works the same way.
  base::RefPtr<UnzipperFactory> GetUnzipperFactory() override {
    return base::MakeRefCounted<updater::OutOfProcessUnzipperFactory>(
        updater::UpdaterScope::kUser);
  }
  base::RefPtr<PatcherFactory> GetPatcherFactory() override {
    return base::MakeRefCounted<updater::OutOfProcessPatcherFactory>(
        updater::UpdaterScope::kUser);
  }
  bool EnabledBackgroundDownloader() const override { return false; }
  bool EnabledCupSigning() const override { return false; }
  prefs::PrefService* GetPrefs() const override { return nullptr; }
  EnginePersistedData* GetEnginePersistedData() const override {
    return nullptr;
  }
  bool IsPerUserInstall() const override { return true; }
  std::unique_ptr<ProtocolFactory> GetProtocolHandlerFactory() const override {
    // The pipelines never ask for it.
    IMMEDIATE_CRASH();
  }
  std::optional<bool> IsMachineExternallyManaged() const override {
    return std::nullopt;
  }
  UpdaterStateProvider GetUpdaterStateProvider() const override { return {}; }
  // The same cache the fixture lists, so the tests can see what a pipeline stored.
  base::RefPtr<CrxCache> GetCrxCache() const override { return cache_; }
  bool AreUpdatesSuppressed() const override { return false; }

 private:
  ~PipelineConfigurator() override = default;

  base::RefPtr<CrxCache> cache_;
  base::RefPtr<DownloaderFactory> downloaders_;
};

// Records what it was asked to install; the app's installer itself is not
// under test here.
class RecordingInstaller : public CrxInstaller {
 public:
  // Counts the call, reads a.txt from the unpacked folder and copies the parameters when there are
  // any, then answers with a default InstallerResult.
  void Install(const base::FilePath& unpack_path, const std::string&,
               std::unique_ptr<InstallerParams> params,
               ProgressCallback progress, Callback callback) override {
    ++installs;
    unpacked_a_txt =
        test::ReadFileOrEmpty(unpack_path.AppendComponent(L"a.txt"));
    // `params` may be null, in which case the recorded strings stay empty.
    if (params) {
      run = params->run;
      arguments = params->arguments;
      install_data = params->server_install_data;
    }
    progress.Run(50);
    std::move(callback).Run(InstallerResult());
    progress.Run(99);  // After completion: must not reach the component.
  }
  bool GetInstalledFile(const std::string&, base::FilePath*) override {
    return false;
  }

  // Public fields, read by the tests after each run.
  int installs = 0;
  std::string unpacked_a_txt;
  std::string run, arguments, install_data;

 private:
  ~RecordingInstaller() override = default;
};

// `error` is set only when MakePipeline answers with an error; otherwise `outcome` holds the
// chain's final result, and events are kept as "pipeline id:" followed by " key=value" for each
// integer.
struct ChainRun {
  std::optional<CategorizedError> error;  // Set when no chain was made.
  CategorizedError outcome;
  std::vector<std::string> events;
  std::vector<int32_t> install_progress;
};

class PipelineRunTest : public test::PipelineTest {
 protected:
  // One key per suite, used to sign both packages in SetUp.
  static void SetUpTestSuite() {
    key_ = new crypto::test::TestKeyPair(crypto::test::TestKeyPair::Generate(
        crypto::test::TestKeyType::kEcP256));
  }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    test::PipelineTest::SetUp();
    crx_file::test::CrxTestPackage package;
    package.proofs = {{key_, crx_file::test::CrxTestProof::Kind::kEcdsa}};
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(base::Utf8ToWide(UPDATE_CLIENT_TESTDATA_DIR))
            .AppendComponent(L"package.zip"),
        &package.archive));
    // crx_ is properly signed; bad_crx_ has the same archive but 64 'x' bytes as its signature.
    crx_ = crx_file::test::WriteCrx3(package);
    package.proofs = {{key_, crx_file::test::CrxTestProof::Kind::kEcdsa,
                       std::string(64, 'x')}};
    bad_crx_ = crx_file::test::WriteCrx3(package);
    // The server starts before the configurator is made, and TearDown stops it before the
    // configurator is released.
    ASSERT_TRUE(server_.Start());
    cache_ = base::MakeRefCounted<CrxCache>(dir().AppendComponent(L"cache"));
    config_ = base::MakeRefCounted<PipelineConfigurator>(cache_);
  }
  void TearDown() override {
    server_.Stop();
    config_.reset();
    cache_.reset();
    test::PipelineTest::TearDown();
  }

  // Serves the two packages by path and answers 404 to anything else, such as /missing.crx.
  HttpResponse Serve(const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/app.crx") {
      response.body = crx_;
    } else if (request.target == "/bad.crx") {
      response.body = bad_crx_;
    } else {
      response.status = 404;
    }
    return response;
  }

  // The announced size and sha256_out are taken from `body`, so a download of that body checks
  // out.
  UpdateResponse::Operation Download(const std::string& path,
                                     const std::string& body) {
    UpdateResponse::Operation op;
    op.type = "download";
    op.urls = {url::Url(server_.GetUrl(path))};
    op.size = static_cast<int64_t>(body.size());
    op.sha256_out = test::Sha256Hex(body);
    return op;
  }
  // sha256_in names the package this step takes; path and arguments reach the installer as `run`
  // and `arguments`.
  UpdateResponse::Operation Crx3(const std::string& body) {
    UpdateResponse::Operation op;
    op.type = "crx3";
    op.sha256_in = test::Sha256Hex(body);
    op.path = "setup.exe";
    op.arguments = "--quiet";
    return op;
  }

  // Free space always reads as 1 << 40 bytes (1,099,511,627,776), far above what any download here
  // needs.
  ChainRun Start(const UpdateResponse::App& app,
                 bool cancel_on_first_event = false) {
    ChainRun run;
    base::RunLoop loop;
    base::OnceClosure cancel;
    MakePipeline(
        config_, base::BindRepeating([](const base::FilePath&) -> int64_t {
          return int64_t{1} << 40;
        }),
        /*is_foreground=*/true, "{session}", cache_, /*crx_format=*/0, "app",
        {}, "install-data", installer_,
        base::BindRepeating([](int32_t /*state*/) {}),
        base::BindRepeating(
            [](ChainRun* run, base::OnceClosure* cancel,
               bool cancel_on_first_event, base::ValueDict event) {
              // Every event is expected to carry a pipeline_id string, which is dereferenced
              // without a check.
              std::string text = *event.FindString("pipeline_id") + ":";
              for (const auto [key, value] : event) {
                if (value.is_int()) {
                  text += " " + key + "=" + std::to_string(value.GetInt());
                }
              }
              run->events.push_back(text);
              // Cancels as soon as the first event has been written.
              if (cancel_on_first_event && *cancel) std::move(*cancel).Run();
            },
            &run, &cancel, cancel_on_first_event),
        base::BindRepeating([](int64_t, int64_t) {}),
        base::BindRepeating(
            [](ChainRun* run, int32_t percent) {
              run->install_progress.push_back(percent);
            },
            &run),
        base::BindRepeating([](const InstallerResult&) {}), nullptr, app,
        base::BindOnce(
            [](ChainRun* run, base::RunLoop* loop, base::OnceClosure* cancel,
               PipelineResult result) {
              // MakePipeline answers either with an error, meaning no chain was made, or with a
              // start callback; running that callback starts the chain and returns the closure
              // that cancels it.
              if (auto* error = std::get_if<CategorizedError>(&result)) {
                run->error = *error;
                loop->Quit();
                return;
              }
              *cancel = std::get<PipelineStartCallback>(std::move(result))
                            .Run(base::BindOnce(
                                [](ChainRun* run, base::RunLoop* loop,
                                   const CategorizedError& outcome) {
                                  run->outcome = outcome;
                                  loop->Quit();
                                },
                                run, loop));
            },
            &run, &loop, &cancel));
    // Each path through the callbacks above ends in Quit, so the loop returns after either the
    // error or the chain's outcome.
    loop.Run();
    RunUntilIdle();
    return run;
  }

  // Lists the cache as app id and hash pairs.
  CacheEntries ListCache() {
    return Await<const CacheEntries&>(base::BindOnce(
        [](CrxCache* cache,
           base::OnceCallback<void(const CacheEntries&)> callback) {
          cache->ListHashesByAppId(std::move(callback));
        },
        cache_.get()));
  }

  static crypto::test::TestKeyPair* key_;
  std::string crx_;
  std::string bad_crx_;
  // The handler calls Serve on this fixture and reads crx_ and bad_crx_, which SetUp fills before
  // the server starts.
  TestHttpServer server_{[this](const HttpRequest& r) { return Serve(r); }};
  base::RefPtr<CrxCache> cache_;
  base::RefPtr<Configurator> config_;
  base::RefPtr<RecordingInstaller> installer_ =
      base::MakeRefCounted<RecordingInstaller>();
};

crypto::test::TestKeyPair* PipelineRunTest::key_ = nullptr;

// The "other" entry sits beside "install-data", so the tests show that only the chosen key reaches
// the installer.
UpdateResponse::App OkApp(std::vector<UpdateResponse::Pipeline> pipelines) {
  UpdateResponse::App app;
  app.app_id = "app";
  app.status = "ok";
  app.data = {{"other", "not this"}, {"install-data", "the install data"}};
  app.pipelines = std::move(pipelines);
  return app;
}

// "noupdate" gives a default CategorizedError and no chain; "error-internal" gives an update-check
// error.
TEST_F(PipelineRunTest, StatusesOtherThanOkMakeNoChain) {
  UpdateResponse::App app = OkApp({});
  app.status = "noupdate";
  EXPECT_EQ(Start(app).error, CategorizedError());
  app.status = "error-internal";
  EXPECT_EQ(Start(app).error,
            (CategorizedError{ErrorCategory::kUpdateCheck, 0, 0}));
}

TEST_F(PipelineRunTest, FallsBackAndInstallsAVerifiedPackageThenFindsItCached) {
  UpdateResponse::Operation unknown;
  unknown.type = "delta";
  UpdateResponse::Operation no_size = Download("/app.crx", crx_);
  no_size.size = 0;
  // The first three pipelines fail in different ways (unknown type, size 0, 404) before "good"
  // succeeds; each failure is reported and the next pipeline is tried.
  const UpdateResponse::App app = OkApp({
      {"unknown", {unknown, Crx3(crx_)}},
      {"nosize", {no_size, Crx3(crx_)}},
      {"missing", {Download("/missing.crx", crx_), Crx3(crx_)}},
      {"good", {Download("/app.crx", crx_), Crx3(crx_)}},
  });
  ChainRun run = Start(app);
  EXPECT_EQ(run.outcome, CategorizedError());
  EXPECT_EQ(
      run.events,
      (std::vector<std::string>{
          "unknown: errorcat=5 errorcode=-10014 eventresult=0 eventtype=64",
          "nosize: errorcat=5 errorcode=-10017 eventresult=0 eventtype=14",
          "missing: errorcode=404 eventresult=0 eventtype=14",
          "good: eventresult=1 eventtype=14",
          "good: eventresult=1 eventtype=63",
      }));
  EXPECT_EQ(installer_->installs, 1);
  EXPECT_EQ(installer_->unpacked_a_txt, "first file of the test package\n");
  EXPECT_EQ(installer_->run, "setup.exe");
  EXPECT_EQ(installer_->arguments, "--quiet");
  EXPECT_EQ(installer_->install_data, "the install data");
  // The -1 comes before the installer's own 50, and its 99 after completion is dropped.
  EXPECT_EQ(run.install_progress, (std::vector<int32_t>{-1, 50}))
      << "progress after the installer's completion is dropped";

  // The package is now cached: the download is skipped.
  const size_t requests = server_.requests().size();
  run = Start(OkApp({{"good", {Download("/app.crx", crx_), Crx3(crx_)}}}));
  EXPECT_EQ(run.outcome, CategorizedError());
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"good: eventresult=1 eventtype=63"}));
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(installer_->installs, 2);
}

// A package that does not verify never reaches the installer nor the
// cache: the app's verified package stays cached, and nothing of the bad
// one is left. It used to be cached first, replacing the good package, and
// then listed to the server and used as a patch base.
TEST_F(PipelineRunTest, APackageThatDoesNotVerifyNeverReachesTheInstaller) {
  // The first run installs and caches the good package.
  ASSERT_EQ(Start(OkApp({{"good", {Download("/app.crx", crx_), Crx3(crx_)}}}))
                .outcome,
            CategorizedError());
  const CacheEntries good = {{"app", test::Sha256Hex(crx_)}};
  EXPECT_EQ(ListCache(), good);

  const ChainRun run =
      Start(OkApp({{"bad", {Download("/bad.crx", bad_crx_), Crx3(bad_crx_)}}}));
  // The bad signature fails in the unpack step with code 2 and extra code 7, after the download
  // itself succeeded.
  EXPECT_EQ(run.outcome, (CategorizedError{ErrorCategory::kUnpack, 2, 7}));
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                "bad: eventresult=1 eventtype=14",
                "bad: errorcat=2 errorcode=2 eventresult=0 eventtype=63 "
                "extracode1=7"}));
  // The installer count stays at the 1 from the good run.
  EXPECT_EQ(installer_->installs, 1);
  EXPECT_EQ(ListCache(), good);
  // No cache file is named after the bad package's hash.
  EXPECT_FALSE(base::PathExists(
      dir().AppendComponent(L"cache").AppendUtf8(test::Sha256Hex(bad_crx_))));
}

TEST_F(PipelineRunTest, CancelAfterTheDownloadEndsTheChainWithoutFallback) {
  const ChainRun run =
      Start(OkApp({{"first", {Download("/app.crx", crx_), Crx3(crx_)}},
                   {"second", {Download("/app.crx", crx_), Crx3(crx_)}}}),
            /*cancel_on_first_event=*/true);
  // The chain ends with a service error 3, and the second pipeline is never tried.
  EXPECT_EQ(run.outcome, (CategorizedError{ErrorCategory::kService, 3, 0}));
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"first: eventresult=1 eventtype=14"}));
  EXPECT_EQ(installer_->installs, 0);
}

TEST_F(PipelineRunTest, DownloadsNeedTwiceTheirSizeFreeAndNoMore) {
  struct Case {
    int64_t size;
    int64_t free;
    CategorizedError error;
  };
  const int64_t n = static_cast<int64_t>(crx_.size());
  // With n the package size, a download needs more than 2n bytes free in whole halves: 2n + 2
  // passes, while 2n + 1 fails because (2n + 1) / 2 rounds down to n; -1 also fails.
  const Case cases[] = {
      {n, 2 * n + 2, {}},
      {n, 2 * n + 1, {ErrorCategory::kDownload, 13, 0}},
      {n, 2 * n, {ErrorCategory::kDownload, 13, 0}},
      {n, -1, {ErrorCategory::kDownload, 13, 0}},
      // Announced smaller than it is: refused as soon as its length shows
      // it, even with the right hash.
      {static_cast<int64_t>(crx_.size()) - 1,
       int64_t{1} << 40,
       {ErrorCategory::kDownload,
        static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.free);
    const size_t requests = server_.requests().size();
    // Each case sends the same request but replaces the announced size and the reported free space
    // with the case's own.
    UpdateResponse::Operation op = Download("/app.crx", crx_);
    std::vector<std::string> events;
    const OperationResult result = Await<const OperationResult&>(base::BindOnce(
        [](base::RefPtr<Configurator> config, UpdateResponse::Operation op,
           int64_t size, int64_t free, std::vector<std::string>* events,
           base::OnceCallback<void(const OperationResult&)> callback) {
          DownloadOperation(
              config, "app",
              base::BindRepeating(
                  [](int64_t free, const base::FilePath&) { return free; },
                  free),
              true, op.urls, size, op.sha256_out,
              base::BindRepeating(
                  [](std::vector<std::string>* events, base::ValueDict e) {
                    // Each event records which downloader was used; only "direct" is expected.
                    events->push_back(*e.FindString("downloader"));
                  },
                  events),
              base::BindRepeating([](int32_t) {}),
              base::BindRepeating([](int64_t, int64_t) {}), base::FilePath(),
              std::move(callback));
        },
        config_, op, c.size, c.free, &events));
    RunUntilIdle();
    if (c.error == CategorizedError()) {
      ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
      const base::FilePath file = std::get<base::FilePath>(result);
      EXPECT_EQ(test::ReadFileOrEmpty(file), crx_);
      // A successful download is removed with its whole directory, so the next case starts clean.
      EXPECT_TRUE(base::DeletePathRecursively(file.DirName()));
    } else {
      EXPECT_EQ(result, OperationResult(c.error));
    }
    // Mirrors the rule: for example, n = 1000 with free 2001 gives 1000 < 1000, false, so nothing
    // is fetched; the short-announced case is fetched and then refused once its length shows it.
    const bool fetched = c.size < c.free / 2;
    EXPECT_EQ(server_.requests().size(), requests + (fetched ? 1 : 0));
    EXPECT_EQ(events, fetched ? std::vector<std::string>{"direct"}
                              : std::vector<std::string>());
  }
}

}  // namespace
}  // namespace update_client
