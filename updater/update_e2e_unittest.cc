// The update engine against the real test update server, end to end: the
// server (started by the CTest fixture, see e2e_server_fixture.py) offers
// version 2 of apps registered at version 1; the engine checks with a
// signed request, downloads, verifies the CRX3 package against the test
// publisher key, unpacks, and runs the test installer through the
// updater's application installer. Hostile server behaviours must leave
// version 1 and its installation untouched.

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/command_line.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/cup_ecdsa.h"
#include "components/update_client/network.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/test/scoped_cup_key.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_client_errors.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_patches.h"
#include "updater/e2e_test_requests.h"
#include "updater/event_history.h"
#include "updater/external_constants.h"
#include "updater/installer.h"
#include "updater/patcher.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/service_test_fixture.h"
#include "updater/test/worker_ipc_for_testing.h"
#include "updater/unzipper.h"
#include "updater/update_service_impl.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

using update_client::ComponentSnapshot;
using update_client::ComponentState;
using update_client::ErrorCategory;

// The fixture's apps (e2e_server_fixture.py): the first offers version 2 as
// a full package, the second as an xz-compressed one, the third as a
// Windows Installer package.
constexpr char kFullApp[] = "{5e2a0d41-e2e-full}";
constexpr char kXzApp[] = "{5e2a0d42-e2e-xz}";
constexpr char kMsiApp[] = "{5e2a0d43-e2e-msi}";

using test::FromBuildTree;

std::vector<uint8_t> HexBytes(const std::string* hex) {
  std::vector<uint8_t> bytes;
  if (hex) base::HexToBytes(*hex, &bytes);
  return bytes;
}

// What the server wrote once ready.
struct ServerInfo {
  std::string url;
  update_client::CupKey cup_key;
  std::vector<uint8_t> publisher_key_hash;
  base::FilePath requests_log;
  // Per app, per version, per package kind: {"path", "sha256", ...}.
  base::ValueDict apps;

  // The local path of `app_id`'s `version` package of `kind`.
  base::FilePath PackagePath(const std::string& app_id,
                             const std::string& version,
                             const std::string& kind = "full") const {
    const base::ValueDict* releases = apps.FindDict(app_id);
    const base::ValueDict* release =
        releases ? releases->FindDict(version) : nullptr;
    const base::ValueDict* package =
        release ? release->FindDict(kind) : nullptr;
    const std::string* path = package ? package->FindString("path") : nullptr;
    return path ? FromBuildTree(*path) : base::FilePath();
  }

  static std::optional<ServerInfo> Read() {
    std::string text;
    if (!base::ReadFileToString(FromBuildTree(NORV_E2E_SERVER_INFO), &text)) {
      return std::nullopt;
    }
    std::optional<base::ValueDict> info = base::ReadJsonDict(text);
    if (!info) return std::nullopt;
    ServerInfo result;
    const std::string* url = info->FindString("url");
    const std::string* cup = info->FindString("cup_public_key");
    const std::string* log = info->FindString("requests_log");
    const std::optional<int32_t> version = info->FindInt("cup_key_version");
    if (!url || !cup || !log || !version) return std::nullopt;
    result.url = *url;
    result.cup_key.version = *version;
    std::optional<std::vector<uint8_t>> der = base::DecodeBase64(*cup);
    if (!der) return std::nullopt;
    result.cup_key.public_key_info = std::move(*der);
    result.publisher_key_hash =
        HexBytes(info->FindString("publisher_key_sha256"));
    if (result.publisher_key_hash.size() != 32) return std::nullopt;
    result.requests_log = FromBuildTree(*log);
    if (const base::ValueDict* apps = info->FindDict("apps")) {
      result.apps = apps->Clone();
    }
    return result;
  }
};

// Checks and pings through the protocol tests' WinHTTP fetcher; downloads
// straight through WinHTTP, without a proxy.
// The updater's own unzipper and patcher, a real CRX cache and WinHTTP;
// the persisted data is the update service's, over a preference file.
class E2eConfigurator final : public update_client::Configurator {
 public:
  E2eConfigurator(const std::string& server_url, prefs::PrefService* prefs,
                  update_client::EnginePersistedData* data,
                  const base::FilePath& cache)
      : url_(server_url + "update"),
        prefs_(prefs),
        data_(data),
        fetchers_(base::MakeRefCounted<
                  update_client::test::WinHttpTestFetcherFactory>()),
        cache_(base::MakeRefCounted<update_client::CrxCache>(cache)) {}

  base::RefPtr<update_client::NetworkFetcherFactory> fetchers() {
    return fetchers_;
  }

  base::TimeDelta RandomizedStartDelay() const override { return {}; }
  base::TimeDelta GetCheckPeriod() const override { return {}; }
  base::TimeDelta GetAuxiliaryDelay() const override { return {}; }
  base::TimeDelta GetUpdateDelay() const override { return {}; }
  std::vector<url::Url> GetUpdateUrls() const override {
    return {url::Url(url_)};
  }
  std::vector<url::Url> GetPingUrls() const override { return GetUpdateUrls(); }
  std::string GetProdId() const override { return "TarveluneUpdater"; }
  base::Version GetProductVersion() const override {
    return base::Version::ConstructFromString("1.0.0.0");
  }
  std::string GetChannel() const override { return {}; }
  std::string GetLang() const override { return {}; }
  std::string GetOsLongName() const override { return "Windows"; }
  std::map<std::string, std::string> GetExtraRequestParams() const override {
    return {};
  }
  std::string GetDownloadPreference() const override { return {}; }
  base::RefPtr<update_client::NetworkFetcherFactory> GetNetworkFetcherFactory()
      override {
    return fetchers_;
  }
  base::RefPtr<update_client::DownloaderFactory> GetCrxDownloaderFactory()
      override {
    return update_client::MakeDownloaderFactory(fetchers_);
  }
  base::RefPtr<update_client::UnzipperFactory> GetUnzipperFactory() override {
    return base::MakeRefCounted<OutOfProcessUnzipperFactory>(
        UpdaterScope::kUser);
  }
  base::RefPtr<update_client::PatcherFactory> GetPatcherFactory() override {
    return base::MakeRefCounted<OutOfProcessPatcherFactory>(
        UpdaterScope::kUser);
  }
  bool EnabledBackgroundDownloader() const override { return false; }
  bool EnabledCupSigning() const override { return true; }
  prefs::PrefService* GetPrefs() const override { return prefs_; }
  update_client::EnginePersistedData* GetEnginePersistedData() const override {
    return data_;
  }
  bool IsPerUserInstall() const override { return true; }
  std::unique_ptr<update_client::ProtocolFactory> GetProtocolHandlerFactory()
      const override {
    return std::make_unique<update_client::JsonProtocolFactory>();
  }
  std::optional<bool> IsMachineExternallyManaged() const override {
    return false;
  }
  update_client::UpdaterStateProvider GetUpdaterStateProvider() const override {
    return {};
  }
  base::RefPtr<update_client::CrxCache> GetCrxCache() const override {
    return cache_;
  }
  bool AreUpdatesSuppressed() const override { return false; }

 private:
  ~E2eConfigurator() override = default;

  const std::string url_;
  prefs::PrefService* const prefs_;
  update_client::EnginePersistedData* const data_;
  const base::RefPtr<update_client::test::WinHttpTestFetcherFactory> fetchers_;
  const base::RefPtr<update_client::CrxCache> cache_;
};

// One row of a run: what the server does and what the engine must answer.
struct Outcome {
  ComponentState state;
  ErrorCategory category;
  int32_t code;
};

class UpdateE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    // Patches go through updater.exe in the patch-worker mode.
    test::EnsureWorkerIpcForTesting();
    std::optional<ServerInfo> info = ServerInfo::Read();
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    info_ = std::move(*info);
    // The unzip and patch workers are the user scope's installed program,
    // which the "updater_installed" fixture copies from this build once per
    // run; a test run since may have removed or replaced it.
    const std::optional<base::FilePath> worker =
        GetUpdaterExecutablePath(UpdaterScope::kUser);
    std::string installed, built;
    ASSERT_TRUE(worker && base::ReadFileToString(*worker, &installed))
        << "no updater.exe in the user scope's install folder";
    ASSERT_TRUE(base::ReadFileToString(FromBuildTree(UPDATER_PROGRAM), &built));
    ASSERT_TRUE(installed == built)
        << worker->AsUtf8() << " is not this build's updater.exe";

    base::CreateGlobalThreadPool("UpdateE2eTest");
    base::ThreadPoolInitParams params(4);
    // The engine's pool workers live in the multi-threaded COM apartment.
    params.common_environment =
        base::ThreadPoolInitParams::CommonEnvironment::kComMta;
    base::GetGlobalThreadPool()->Start(params, nullptr);
    test::DeleteNorvKey(HKEY_CURRENT_USER);

    cup_key_.emplace(info_.cup_key);
    crx_file::PublisherKeyHashes hashes = {};
    std::copy(info_.publisher_key_hash.begin(), info_.publisher_key_hash.end(),
              hashes.test_publisher.begin());
    publisher_hashes_.emplace(hashes);

    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    prefs_ = CreatePrefService(temp_.GetPath(), registry,
                               base::TimeDelta::FromSeconds(10));
    ASSERT_TRUE(prefs_);
    data_ = base::MakeRefCounted<PersistedData>(UpdaterScope::kUser,
                                                prefs_.get(), nullptr);
    config_ = base::MakeRefCounted<E2eConfigurator>(
        info_.url, prefs_.get(), data_.get(),
        temp_.GetPath().AppendComponent(L"cache"));
    client_ = update_client::CreateUpdateClient(config_);
    SetBehaviour("normal");
  }

  void TearDown() override {
    // SetUp may have stopped before the server or the pool was there.
    if (config_) SetBehaviour("normal");
    if (client_) client_->Stop();
    client_ = nullptr;
    config_ = nullptr;
    if (base::GetGlobalThreadPool()) RunUntilIdle();
    data_ = nullptr;
    prefs_.reset();
    publisher_hashes_.reset();
    cup_key_.reset();
    if (base::GetGlobalThreadPool()) {
      base::GetGlobalThreadPool()->Shutdown();
      base::GetGlobalThreadPool()->JoinForTesting();
      base::SetGlobalThreadPool(nullptr);
    }
    test::DeleteNorvKey(HKEY_CURRENT_USER);
  }

  void RunUntilIdle() {
    for (int i = 0; i < 5; ++i) {
      base::GetGlobalThreadPool()->FlushForTesting();
      base::RunLoop loop;
      base::GetCurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, loop.MakeQuitWhenIdleClosure());
      loop.Run();
    }
  }

  // Switches the server's behaviour through its control endpoint.
  void SetBehaviour(const std::string& name) {
    std::unique_ptr<update_client::NetworkFetcher> fetcher =
        config_->fetchers()->Create();
    ASSERT_TRUE(fetcher);
    int32_t error = -1;
    base::RunLoop loop;
    fetcher->PostRequest(
        url::Url(info_.url + "control/behaviour"),
        "{\"name\":\"" + name + "\"}", "application/json", {},
        base::BindRepeating([](int32_t, int64_t) {}),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](int32_t* error, base::OnceClosure quit,
               std::optional<std::string> body, int32_t net_error,
               const std::string&, const std::string&, const std::string&,
               int64_t) {
              *error = body ? net_error : -1;
              std::move(quit).Run();
            },
            &error, loop.MakeQuitClosure()));
    loop.Run();
    ASSERT_EQ(error, 0) << "could not switch the server to " << name;
  }

  // The app at version 1: installed by the test installer, registered with
  // the update service.
  void InstallVersion1(const std::string& app_id) {
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    const base::FilePath installer =
        folder.AppendComponent(L"win").AppendComponent(L"test_installer.exe");
    const std::wstring command =
        base::QuoteProgramForCommandLine(installer.value()) + L" " +
        base::QuoteArgumentForCommandLine(base::Utf8ToWide("app=" + app_id)) +
        L" version=1";
    base::Process process =
        base::LaunchProcess(command, base::ProcessLaunchOptions());
    ASSERT_TRUE(process.HasValidHandle());
    uint32_t exit_code = 1;
    ASSERT_TRUE(process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60),
                                               &exit_code));
    ASSERT_EQ(exit_code, 0u);
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = "1";
    data_->RegisterApp(request);
    ASSERT_EQ(InstalledVersion(app_id), L"1");
  }

  // What the test installer last recorded as installed.
  std::wstring InstalledVersion(const std::string& app_id) {
    return test::ReadString(HKEY_CURRENT_USER, GetAppClientStateKeyUtf8(app_id),
                            L"TestVersion");
  }
  std::wstring InstallerRuns(const std::string& app_id) {
    base::win::RegistryKey key(HKEY_CURRENT_USER,
                               GetAppClientStateKeyUtf8(app_id).c_str(),
                               KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    DWORD runs = 0;
    if (key.ReadValueDW(L"TestRunCount", &runs) != ERROR_SUCCESS) return L"-";
    return std::to_wstring(runs);
  }

  // Updates `app_id` through the engine and answers its last snapshot;
  // `expected` is what the engine's completion must report.
  ComponentSnapshot Update(
      const std::string& app_id,
      update_client::Error expected = update_client::Error::NONE) {
    auto installer = base::MakeRefCounted<Installer>(
        UpdaterScope::kUser, app_id, "", "", "", "", "",
        /*rollback_allowed=*/false, std::nullopt, std::nullopt,
        /*update_disabled=*/false,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, data_,
        static_cast<int32_t>(
            crx_file::Crx3VerifierFormat::kWithTestPublisherProof),
        info_.publisher_key_hash);
    std::optional<update_client::CrxComponent> component;
    {
      base::RunLoop loop;
      installer->MakeCrxComponent(base::BindOnce(
          [](std::optional<update_client::CrxComponent>* component,
             base::OnceClosure quit, update_client::CrxComponent made) {
            *component = std::move(made);
            std::move(quit).Run();
          },
          &component, loop.MakeQuitClosure()));
      loop.Run();
    }
    EXPECT_EQ(component->version.GetString(), "1");

    ComponentSnapshot last;
    update_client::Error error = update_client::Error::SERVICE_FAILED;
    base::RunLoop loop;
    client_->Update(
        {app_id},
        base::BindRepeating(
            [](const update_client::CrxComponent& component,
               const std::vector<std::string>&,
               base::OnceCallback<void(const std::vector<std::optional<
                                           update_client::CrxComponent>>&)>
                   callback) { std::move(callback).Run({component}); },
            *component),
        base::BindRepeating(
            [](ComponentSnapshot* last, const ComponentSnapshot& snapshot) {
              *last = snapshot;
            },
            &last),
        /*is_foreground=*/true,
        base::BindOnce(
            [](update_client::Error* error, base::OnceClosure quit,
               update_client::Error result) {
              *error = result;
              std::move(quit).Run();
            },
            &error, loop.MakeQuitClosure()));
    loop.Run();
    EXPECT_EQ(error, expected);
    return last;
  }

  // The log entries of the requests the server received.
  std::vector<base::ValueDict> AllLoggedRequests() {
    // The server makes its log at the first request.
    std::string text;
    base::ReadFileToString(info_.requests_log, &text);
    return test::ParseJsonLines(text);
  }

  // The log entries of the requests of `kind`.
  std::vector<base::ValueDict> LoggedRequests(const std::string& kind) {
    std::vector<base::ValueDict> result;
    for (base::ValueDict& entry : AllLoggedRequests()) {
      const std::string* entry_kind = entry.FindString("kind");
      if (entry_kind && *entry_kind == kind) result.push_back(std::move(entry));
    }
    return result;
  }

  // The "eventresult" of every event of type `type` the server received
  // for `app_id`, in order, after the first `skip`.
  std::vector<int32_t> EventResults(const std::string& app_id, int32_t type,
                                    size_t skip = 0) {
    std::vector<int32_t> results =
        test::PingEventResults(AllLoggedRequests(), app_id, type);
    results.erase(results.begin(),
                  results.begin() + std::min(skip, results.size()));
    return results;
  }

  base::SingleThreadExecutor executor_;
  ServerInfo info_;
  std::optional<update_client::ScopedCupKeyForTesting> cup_key_;
  std::optional<crx_file::ScopedPublisherKeyHashesForTesting> publisher_hashes_;
  base::ScopedTempDir temp_;
  std::unique_ptr<prefs::PrefService> prefs_;
  base::RefPtr<PersistedData> data_;
  base::RefPtr<E2eConfigurator> config_;
  base::RefPtr<update_client::UpdateClient> client_;
};

// Each offered form of version 2 is checked, downloaded, verified, unpacked
// and installed; the installer's result comes back, the completion is
// pinged, and the app's registered version is 2.
TEST_F(UpdateE2eTest, UpdatesFromVersion1To2) {
  for (const char* app_id : {kFullApp, kXzApp}) {
    SCOPED_TRACE(app_id);
    InstallVersion1(app_id);
    const size_t completions = EventResults(app_id, 3).size();
    const size_t downloads = EventResults(app_id, 14).size();
    const ComponentSnapshot snapshot = Update(app_id);
    EXPECT_EQ(snapshot.state, ComponentState::kUpdated);
    EXPECT_EQ(snapshot.error_category, ErrorCategory::kNone);
    EXPECT_EQ(snapshot.error_code, 0);
    EXPECT_EQ(snapshot.next_version.GetString(), "2");
    ASSERT_TRUE(snapshot.installer_result);
    EXPECT_EQ(snapshot.installer_result->installer_cmd_line, "launch-2");

    EXPECT_EQ(InstalledVersion(app_id), L"2");
    EXPECT_EQ(InstallerRuns(app_id), L"2");
    EXPECT_EQ(data_->GetProductVersion(app_id).GetString(), "2");

    // Every check went out signed, over the body the server received.
    const std::vector<base::ValueDict> checks = LoggedRequests("update");
    ASSERT_FALSE(checks.empty());
    for (const base::ValueDict& check : checks) {
      const base::Value* matches = check.Find("cup2hreq_matches_body");
      EXPECT_TRUE(matches && matches->is_bool() && matches->GetBool());
    }
    // One completion event (type 3) with success, and a successful
    // download event (type 14) before it.
    EXPECT_EQ(EventResults(app_id, 3, completions), std::vector<int32_t>{1});
    EXPECT_EQ(EventResults(app_id, 14, downloads), std::vector<int32_t>{1});
  }
}

struct HostileRow {
  const char* behaviour;
  Outcome expected;
  update_client::Error completion = update_client::Error::NONE;
};

// Whatever the server does wrong, nothing is installed and the app stays
// at version 1; the completion event reports the failure.
TEST_F(UpdateE2eTest, HostileServerLeavesVersion1) {
  const HostileRow rows[] = {
      {"tamper_proof",
       {ComponentState::kUpdateError, ErrorCategory::kUpdateCheck,
        static_cast<int32_t>(
            update_client::ProtocolError::RESPONSE_NOT_TRUSTED)},
       update_client::Error::UPDATE_CHECK_FAILED},
      {"tamper_body",
       {ComponentState::kUpdateError, ErrorCategory::kUpdateCheck,
        static_cast<int32_t>(
            update_client::ProtocolError::RESPONSE_NOT_TRUSTED)},
       update_client::Error::UPDATE_CHECK_FAILED},
      {"hash_mismatch",
       {ComponentState::kUpdateError, ErrorCategory::kDownload,
        static_cast<int32_t>(
            update_client::CrxDownloaderError::HASH_MISMATCH)}},
      // Refused as soon as its length passes the announced size.
      {"larger_than_announced",
       {ComponentState::kUpdateError, ErrorCategory::kDownload,
        static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE))}},
      {"wrong_key",
       {ComponentState::kUpdateError, ErrorCategory::kUnpack,
        static_cast<int32_t>(update_client::UnpackerError::kInvalidFile)}},
  };
  InstallVersion1(kFullApp);
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.behaviour);
    const size_t completions = EventResults(kFullApp, 3).size();
    SetBehaviour(row.behaviour);
    const ComponentSnapshot snapshot = Update(kFullApp, row.completion);
    EXPECT_EQ(snapshot.state, row.expected.state);
    EXPECT_EQ(snapshot.error_category, row.expected.category);
    EXPECT_EQ(snapshot.error_code, row.expected.code);

    EXPECT_EQ(InstalledVersion(kFullApp), L"1");
    EXPECT_EQ(InstallerRuns(kFullApp), L"1");
    EXPECT_EQ(data_->GetProductVersion(kFullApp).GetString(), "1");
    // A response not trusted sends no ping (the server's word cannot be
    // relied on); every other failure reports itself.
    EXPECT_EQ(
        EventResults(kFullApp, 3, completions),
        std::vector<int32_t>(
            row.expected.category == ErrorCategory::kUpdateCheck ? 0 : 1, 0));
  }
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

using test::E2eConstants;

// The same server and apps, updated through the update service in this
// process, as the updater's modes do: registration, the engine with the
// updater's own configurator (its WinHTTP fetchers, CRX cache, unzipper,
// patcher and installer), the state callbacks and the history.
class UpdateServiceE2eTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    UpdateE2eTest::SetUp();
    if (HasFatalFailure()) return;
    ClearCrxCache();
    history_ = temp_.GetPath().AppendComponent(L"updater_history.jsonl");
    OpenHistoryLogFile(history_, kHistoryFileSizeLimit, UpdaterScope::kUser);
    service_config_ = base::MakeRefCounted<Configurator>(
        base::MakeRefCounted<test::BorrowedPrefs>(prefs_.get()),
        base::MakeRefCounted<E2eConstants>(info_.url), UpdaterScope::kUser);
    service_ = base::MakeRefCounted<UpdateServiceImpl>(UpdaterScope::kUser,
                                                       service_config_);
  }
  void TearDown() override {
    service_ = nullptr;
    service_config_ = nullptr;
    if (base::GetGlobalThreadPool()) RunUntilIdle();
    ClearCrxCache();
    UpdateE2eTest::TearDown();
  }

  // The service caches packages in the scope's own folder: a package kept
  // from another test would be installed without a download.
  static void ClearCrxCache() {
    if (std::optional<base::FilePath> cache =
            GetCrxCacheDirectory(UpdaterScope::kUser)) {
      base::DeletePathRecursively(*cache);
    }
  }

  struct ServiceOutcome {
    UpdateService::Result result = UpdateService::Result::kServiceFailed;
    std::vector<UpdateService::UpdateState::State> states;
    UpdateService::UpdateState last;
  };

  ServiceOutcome ServiceUpdate(const std::string& app_id) {
    ServiceOutcome out;
    base::RunLoop loop;
    service_->Update(
        app_id, "", UpdateService::Priority::kForeground,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
        base::BindRepeating(
            [](ServiceOutcome* out, const UpdateService::UpdateState& state) {
              out->states.push_back(state.state);
              out->last = state;
            },
            &out),
        base::BindOnce(
            [](ServiceOutcome* out, base::OnceClosure quit,
               UpdateService::Result result) {
              out->result = result;
              std::move(quit).Run();
            },
            &out, loop.MakeQuitClosure()));
    loop.Run();
    return out;
  }

  // The UPDATE END records of the history for `app_id`: each one's errors
  // ({category, code} pairs) after the START with that app.
  std::vector<std::vector<std::pair<int, int>>> UpdateEndErrors(
      const std::string& app_id) {
    RunUntilIdle();
    std::string text;
    base::ReadFileToString(history_, &text);
    std::vector<std::string> started;
    std::vector<std::vector<std::pair<int, int>>> ends;
    for (const std::string& line :
         base::SplitStringByChars(text, "\n", base::WhitespaceMode::Trim,
                                  base::SplitResultMode::WantNonEmpty)) {
      std::optional<base::ValueDict> record = base::ReadJsonDict(line);
      if (!record) continue;
      const std::string* type = record->FindString("eventType");
      const std::string* bound = record->FindString("bound");
      const std::string* id = record->FindString("eventId");
      if (!type || *type != "UPDATE" || !bound || !id) continue;
      const std::string* app = record->FindString("appId");
      if (*bound == "START") {
        if (app && *app == app_id) started.push_back(*id);
        continue;
      }
      if (std::find(started.begin(), started.end(), *id) == started.end())
        continue;
      std::vector<std::pair<int, int>> errors;
      if (const base::ValueList* list = record->FindList("errors")) {
        for (const base::Value& error : *list) {
          if (!error.is_dict()) continue;
          errors.emplace_back(error.GetDict().FindInt("category").value_or(-1),
                              error.GetDict().FindInt("code").value_or(-1));
        }
      }
      ends.push_back(std::move(errors));
    }
    return ends;
  }

  base::FilePath history_;
  base::RefPtr<Configurator> service_config_;
  base::RefPtr<UpdateService> service_;
};

using State = UpdateService::UpdateState::State;

TEST_F(UpdateServiceE2eTest, UpdatesRegisteredAppsToVersion2) {
  for (const char* app_id : {kFullApp, kXzApp}) {
    SCOPED_TRACE(app_id);
    InstallVersion1(app_id);
    const size_t completions = EventResults(app_id, 3).size();
    const ServiceOutcome out = ServiceUpdate(app_id);
    EXPECT_EQ(out.result, UpdateService::Result::kSuccess);
    EXPECT_EQ(out.last.state, State::kUpdated);
    EXPECT_EQ(out.last.next_version, "2");
    for (State state : {State::kCheckingForUpdates, State::kUpdateAvailable,
                        State::kDownloading, State::kInstalling}) {
      EXPECT_NE(std::find(out.states.begin(), out.states.end(), state),
                out.states.end())
          << static_cast<int>(state);
    }
    EXPECT_EQ(InstalledVersion(app_id), L"2");
    EXPECT_EQ(InstallerRuns(app_id), L"2");
    EXPECT_EQ(service_config_->GetPersistedData()
                  ->GetProductVersion(app_id)
                  .GetString(),
              "2");
    EXPECT_EQ(EventResults(app_id, 3, completions), std::vector<int32_t>{1});
    const auto ends = UpdateEndErrors(app_id);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].empty());
  }
}

// A hostile server: refused with the engine's error, nothing installed,
// version 1 kept, and the error recorded in the history.
TEST_F(UpdateServiceE2eTest, HostileServerIsRefusedAndRecorded) {
  struct Row {
    const char* behaviour;
    UpdateService::ErrorCategory category;
    int32_t code;
    // The call's result is the engine's: a failed check fails the call; an
    // app whose package is refused fails in its state, not in the result.
    UpdateService::Result result;
  };
  const Row rows[] = {
      {"tamper_body", UpdateService::ErrorCategory::kUpdateCheck,
       static_cast<int32_t>(update_client::ProtocolError::RESPONSE_NOT_TRUSTED),
       UpdateService::Result::kUpdateCheckFailed},
      {"hash_mismatch", UpdateService::ErrorCategory::kDownload,
       static_cast<int32_t>(update_client::CrxDownloaderError::HASH_MISMATCH),
       UpdateService::Result::kSuccess},
      {"wrong_key", UpdateService::ErrorCategory::kUnpack,
       static_cast<int32_t>(update_client::UnpackerError::kInvalidFile),
       UpdateService::Result::kSuccess},
  };
  InstallVersion1(kFullApp);
  size_t records = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    SetBehaviour(row.behaviour);
    const ServiceOutcome out = ServiceUpdate(kFullApp);
    EXPECT_EQ(out.result, row.result);
    EXPECT_EQ(out.last.state, State::kUpdateError);
    EXPECT_EQ(out.last.error_category, row.category);
    EXPECT_EQ(out.last.error_code, row.code);
    EXPECT_EQ(InstalledVersion(kFullApp), L"1");
    EXPECT_EQ(InstallerRuns(kFullApp), L"1");
    EXPECT_EQ(service_config_->GetPersistedData()
                  ->GetProductVersion(kFullApp)
                  .GetString(),
              "1");
    const auto ends = UpdateEndErrors(kFullApp);
    ASSERT_EQ(ends.size(), ++records);
    EXPECT_NE(std::find(ends.back().begin(), ends.back().end(),
                        std::make_pair(static_cast<int>(row.category),
                                       static_cast<int>(row.code))),
              ends.back().end());
  }
}

// Removes the test app's Windows Installer product from the prefix, so
// that every run installs it afresh.
void UninstallE2eMsi() {
  const std::wstring command =
      L"msiexec /qn /x " +
      base::QuoteArgumentForCommandLine(FromBuildTree(NORV_E2E_MSI).value());
  base::Process process =
      base::LaunchProcess(command, base::ProcessLaunchOptions());
  if (!process.HasValidHandle()) return;
  uint32_t exit_code = 0;
  process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &exit_code);
}

// Version 2 as a .msi: the service runs it through msiexec, and what the
// package wrote is what is installed.
TEST_F(UpdateServiceE2eTest, UpdatesAnAppWhoseInstallerIsAnMsi) {
  UninstallE2eMsi();
  InstallVersion1(kMsiApp);
  const size_t completions = EventResults(kMsiApp, 3).size();
  const ServiceOutcome out = ServiceUpdate(kMsiApp);
  EXPECT_EQ(out.result, UpdateService::Result::kSuccess);
  EXPECT_EQ(out.last.state, State::kUpdated);
  EXPECT_EQ(out.last.error_code, 0);
  EXPECT_EQ(InstalledVersion(kMsiApp), L"2");
  // The test installer ran once, for version 1; version 2 was msiexec's.
  EXPECT_EQ(InstallerRuns(kMsiApp), L"1");
  EXPECT_EQ(service_config_->GetPersistedData()
                ->GetProductVersion(kMsiApp)
                .GetString(),
            "2");
  EXPECT_EQ(EventResults(kMsiApp, 3, completions), std::vector<int32_t>{1});
  const auto ends = UpdateEndErrors(kMsiApp);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].empty());
  UninstallE2eMsi();
}

// The fixture's apps offered version 3 as a patch from version 2, then as
// the full package; each patch file is read by the server when it answers.
constexpr char kZuccApp[] = "{5e2a0d44-e2e-zucc}";
constexpr char kPuffApp[] = "{5e2a0d45-e2e-puff}";
constexpr char kFallbackApp[] = "{5e2a0d46-e2e-fallback}";

using Bytes = std::vector<uint8_t>;

using test::MakePuffPatch;
using test::MakeZuccPatch;

Bytes ReadBytes(const base::FilePath& path) {
  std::string text;
  EXPECT_TRUE(base::ReadFileToString(path, &text)) << path;
  return Bytes(text.begin(), text.end());
}

class UpdateServiceDiffE2eTest : public UpdateServiceE2eTest {
 protected:
  // Where the server reads `name`, one of the fixture's patch files.
  static base::FilePath PatchFile(const std::string& name) {
    return FromBuildTree(NORV_E2E_SERVER_INFO)
        .DirName()
        .AppendComponent(base::Utf8ToWide(name));
  }

  // The names of the files downloaded after the first `skip`.
  std::vector<std::string> Downloads(size_t skip) {
    std::vector<std::string> names;
    for (const base::ValueDict& entry : LoggedRequests("download")) {
      const std::string* path = entry.FindString("path");
      names.push_back(path ? path->substr(path->rfind('/') + 1) : "");
    }
    names.erase(names.begin(), names.begin() + std::min(skip, names.size()));
    return names;
  }

  // Installs version 1, then updates to 2 with the full package, which the
  // service keeps as the base of the next patch.
  void UpdateTo2(const std::string& app_id) {
    InstallVersion1(app_id);
    const ServiceOutcome out = ServiceUpdate(app_id);
    ASSERT_EQ(out.last.state, State::kUpdated);
    ASSERT_EQ(InstalledVersion(app_id), L"2");
  }
};

// Version 3 arrives as a patch from the cached version 2: only the patch is
// downloaded, and what it makes is the version 3 package.
TEST_F(UpdateServiceDiffE2eTest, AppliesZuccAndPuffdiffPatches) {
  struct Row {
    const char* app_id;
    const char* patch_file;
    Bytes (*make)(const Bytes&, const Bytes&);
    int32_t event_type;
    const char* suffix;
  };
  const Row rows[] = {
      {kZuccApp, "zucc.patch", &MakeZuccPatch, 61, ".zucc"},
      {kPuffApp, "puff.patch", &MakePuffPatch, 62, ".puff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app_id);
    UpdateTo2(row.app_id);
    if (HasFatalFailure()) return;
    const Bytes patch = row.make(ReadBytes(info_.PackagePath(row.app_id, "2")),
                                 ReadBytes(info_.PackagePath(row.app_id, "3")));
    ASSERT_TRUE(base::WriteFile(PatchFile(row.patch_file), patch));
    const size_t downloads = LoggedRequests("download").size();
    const size_t patched = EventResults(row.app_id, row.event_type).size();

    const ServiceOutcome out = ServiceUpdate(row.app_id);
    EXPECT_EQ(out.last.state, State::kUpdated);
    EXPECT_EQ(out.last.next_version, "3");
    EXPECT_EQ(InstalledVersion(row.app_id), L"3");
    EXPECT_EQ(service_config_->GetPersistedData()
                  ->GetProductVersion(row.app_id)
                  .GetString(),
              "3");
    const std::vector<std::string> names = Downloads(downloads);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(row.suffix)) << names[0];
    EXPECT_EQ(EventResults(row.app_id, row.event_type, patched),
              std::vector<int32_t>{1});
  }
}

// A patch that does not apply to the cached version 2 (it was made from
// version 1) fails in its pipeline; the full package behind it installs.
TEST_F(UpdateServiceDiffE2eTest, FailedPatchFallsBackToTheFullPackage) {
  UpdateTo2(kFallbackApp);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(base::WriteFile(
      PatchFile("fallback.patch"),
      MakeZuccPatch(ReadBytes(info_.PackagePath(kFallbackApp, "1")),
                    ReadBytes(info_.PackagePath(kFallbackApp, "3")))));
  const size_t downloads = LoggedRequests("download").size();
  const size_t patched = EventResults(kFallbackApp, 61).size();

  const ServiceOutcome out = ServiceUpdate(kFallbackApp);
  EXPECT_EQ(out.last.state, State::kUpdated);
  EXPECT_EQ(InstalledVersion(kFallbackApp), L"3");
  const std::vector<std::string> names = Downloads(downloads);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with(".zucc")) << names[0];
  EXPECT_TRUE(names[1].ends_with("-3.crx")) << names[1];
  EXPECT_EQ(EventResults(kFallbackApp, 61, patched), std::vector<int32_t>{0});
  const auto ends = UpdateEndErrors(kFallbackApp);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends.back().empty());
}

}  // namespace
}  // namespace updater
