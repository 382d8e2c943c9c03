// The configuration of the test-only updater program: the shipped values,
// with the local test update server's URL, its CUP key and the test
// publisher's key hash, read once from test_constants.json beside the
// program, or from the file that "NORV_TEST_CONSTANTS" names. The test that
// starts the program writes that file first:
//   {"url": "http://127.0.0.1:PORT/", "cup_key_version": N,
//    "cup_public_key": "<Base64 DER>", "publisher_key_sha256": "<hex>",
//    "crash_upload_url": "<optional URL>",
//    "update_urls": ["<optional URL>", ...],
//    "managed_device": <optional true or false>,
//    "fetch_limits": {"stall_window_ms": N, "min_bytes_per_window": N,
//                     "rate_window_ms": N, "min_bytes_per_second": N}}
// where "fetch_limits" and each of its members are optional (the built-in
// limits otherwise), so that a test sees a slow server refused in seconds,
// and may add "server_keep_alive_ms" and "server_idle_ms" for a server
// that ends sooner than the shipped 10 and 300 seconds, and
// "app_command_time_limit_ms" for app commands that time out sooner than
// the shipped 900 seconds. "update_urls", when given, replaces the one
// update URL made from "url" with a list tried in order; "managed_device"
// says whether the machine counts as managed, so that its group policies
// prevail (not managed otherwise).
//
// "event_logging_permission_provider" names the app whose usage-stats
// consent lets the telemetry be uploaded (as shipped, none does), and
// "event_logging_url", when given, replaces the server's "staging/log/",
// so that a test can set the endpoint's answer through its query.
//
// "version" makes the program that version of the updater (this build's
// otherwise).
//
// The program also answers as a user that fits the user scope: under Wine
// every token is an elevated administrator's, which UAC would split, so the
// shipped program refuses the user scope; this one reports UAC off.
// This factory and the COM registration below replace the shipped ones at
// link time; the shipped program never contains them.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/path_service.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"
#include "components/update_client/cup_ecdsa.h"
#include "components/update_client/test/scoped_cup_key.h"
#include "components/winhttp/network_fetcher.h"
#include "components/winhttp/test/scoped_fetch_limits.h"
#include "installer/util/work_item_list.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/legacy_app_command.h"
#include "updater/app/server/win/test/scoped_app_command_completion_wait.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/external_constants.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"
#include "updater/win/app_command.h"
#include "updater/win/setup/com_registration.h"
#include "updater/win/setup/setup_impl.h"
#include "updater/win/test/scoped_app_command_time_limit.h"

namespace updater {
namespace {

// Set before the program's entry runs: the scope check comes early.
[[maybe_unused]] const bool kFittingUserSet = [] {
  SetSecurityQueriesForTesting(&AdminWithUacOffForTesting());
  return true;
}();

// The test constants file: beside the program, or where
// "NORV_TEST_CONSTANTS" says.
base::FilePath TestConstantsPath() {
  if (std::optional<std::string> named =
          base::Environment::Create()->GetVar("NORV_TEST_CONSTANTS")) {
    return base::FilePath(base::Utf8ToWide(*named));
  }
  base::FilePath folder;
  CHECK(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
  return folder.AppendComponent(L"test_constants.json");
}

// "version" in the test constants makes this build another version of the
// updater, so that one build installs as an older and a newer one; else
// the build's.
const base::Version& ProgramVersion() {
  static const base::Version* const version = [] {
    std::string text;
    std::optional<base::ValueDict> file;
    if (base::ReadFileToString(TestConstantsPath(), &text)) {
      file = base::ReadJsonDict(text);
    }
    const std::string* named = file ? file->FindString("version") : nullptr;
    if (!named) {
      return new base::Version(
          base::Version::ConstructFromString(kUpdaterVersion));
    }
    auto* parsed =
        new base::Version(base::Version::ConstructFromString(*named));
    CHECK(parsed->IsValid()) << "version is not a version: " << *named;
    return parsed;
  }();
  return *version;
}
// Read before the program's entry runs: the version names folders and
// services.
[[maybe_unused]] const bool kVersionRead = (ProgramVersion(), true);

// As the program decides it: a setup program passes the scope in its tag
// ("needsadmin") rather than as "--system".
bool IsSystemScope(const base::CommandLine& command_line) {
  return DecideUpdaterScope(command_line) == UpdaterScope::kSystem;
}

// Wine's COM, unlike Windows, reads an AppID's "LocalService" into a
// buffer of a class id's length (38 characters and the end), and a longer
// name reads as absent; it also passes "ServiceParams", not
// "ServiceParameters", to the service it starts. The internal service's
// name is longer than that, so a set-up by this program records a shorter
// name for it first, as the service item does when it replaces a service
// (every later step then uses the recorded one), and every COM service
// registration of system scope gets its parameters under Wine's name too.
void RecordShortInternalServiceName() {
  const std::wstring name = GetServiceName(true, GetUpdaterVersion());
  base::win::RegistryKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, kUpdateKey,
                 KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS) {
    return;
  }
  std::wstring recorded;
  if (key.ReadValue(name.c_str(), &recorded) == ERROR_SUCCESS) return;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  // A service already installed under its own name keeps it.
  if (service) return;
  key.WriteValue(
      name.c_str(),
      (L"NorvTestInternal" + base::Utf8ToWide(GetUpdaterVersion().GetString()))
          .c_str());
}

void AddWineServiceParams() {
  std::vector<CLSID> classes = GetInternalClassIds(UpdaterScope::kSystem);
  for (const CLSID& clsid : GetPublicClassIds(UpdaterScope::kSystem))
    classes.push_back(clsid);
  for (const CLSID& clsid : classes) {
    base::win::RegistryKey key(HKEY_LOCAL_MACHINE,
                               GetComAppIdRegistryPath(clsid).c_str(),
                               KEY_QUERY_VALUE | KEY_SET_VALUE);
    std::wstring parameters;
    if (!key.Valid() ||
        key.ReadValue(L"ServiceParameters", &parameters) != ERROR_SUCCESS) {
      continue;
    }
    key.WriteValue(L"ServiceParams", parameters.c_str());
  }
}

// "NORV_TEST_SETUP_FAIL_AT" = N fails item N of the set-up's list, so
// that a test sees the whole set-up rolled back from any step.
[[maybe_unused]] const bool kSetupHooksSet = [] {
  const base::CommandLine command_line =
      base::CommandLine::FromString(::GetCommandLineW());
  const bool system = IsSystemScope(command_line);
  if (system) {
    // What an earlier program registered without the parameters.
    AddWineServiceParams();
    if (command_line.HasSwitch("install") ||
        command_line.HasSwitch("handoff") || command_line.HasSwitch("update")) {
      RecordShortInternalServiceName();
    }
  }
  const std::optional<std::string> value =
      base::Environment::Create()->GetVar("NORV_TEST_SETUP_FAIL_AT");
  int32_t index = -1;
  if (value && !base::ParseDecimalInt(*value, &index)) index = -1;
  if (!system && index < 0) return true;
  SetSetupItemHookForTesting([index, system](int item) {
    // Each item runs after the ones before it succeeded: the service's
    // registration is in place once the item after it is asked.
    if (system) AddWineServiceParams();
    return item != index;
  });
  return true;
}();

// "NORV_TEST_UNINSTALL_EXIT_CODE" = N ends an "uninstall" run at once
// with N, so that a test sees how the program that started it takes a
// failed uninstall. Children inherit the variable; only the uninstaller
// obeys it.
[[maybe_unused]] const bool kUninstallExitCodeSet = [] {
  const std::optional<std::string> value =
      base::Environment::Create()->GetVar("NORV_TEST_UNINSTALL_EXIT_CODE");
  int32_t exit_code = 0;
  if (value && base::ParseDecimalInt(*value, &exit_code) &&
      base::CommandLine::FromString(::GetCommandLineW())
          .HasSwitch(kUninstallSwitch)) {
    ::ExitProcess(static_cast<UINT>(exit_code));
  }
  return true;
}();

struct TestServer {
  std::string url;
  std::string crash_url;
  std::vector<std::string> update_urls;
  std::optional<bool> managed;
  std::optional<base::TimeDelta> keep_alive;
  std::optional<base::TimeDelta> idle;
  std::optional<std::string> event_logging_provider;
  std::string event_logging_url;
};

class TestProgramConstants final : public DefaultExternalConstants {
 public:
  explicit TestProgramConstants(const TestServer& server)
      : e2e_(base::MakeRefCounted<test::E2eConstants>(server.url,
                                                      server.crash_url)),
        update_urls_(server.update_urls),
        managed_(server.managed),
        keep_alive_(server.keep_alive),
        idle_(server.idle),
        event_logging_provider_(server.event_logging_provider),
        event_logging_url_(server.event_logging_url) {}

  std::vector<std::string> UpdateUrls() const override {
    return update_urls_.empty() ? e2e_->UpdateUrls() : update_urls_;
  }
  std::string CrashUploadUrl() const override { return e2e_->CrashUploadUrl(); }
  std::string EventLoggingUrl() const override {
    return event_logging_url_.empty() ? e2e_->EventLoggingUrl()
                                      : event_logging_url_;
  }
  std::optional<std::string> EventLoggingPermissionProvider() const override {
    return event_logging_provider_;
  }
  std::string AppLogoUrl() const override { return e2e_->AppLogoUrl(); }
  bool UseCup() const override { return e2e_->UseCup(); }
  base::TimeDelta InitialDelay() const override { return e2e_->InitialDelay(); }
  int32_t CrxVerifierFormat() const override {
    return e2e_->CrxVerifierFormat();
  }
  std::optional<bool> ManagedDeviceOverride() const override {
    return managed_ ? managed_ : e2e_->ManagedDeviceOverride();
  }
  base::TimeDelta ServerKeepAliveTime() const override {
    return keep_alive_.value_or(
        DefaultExternalConstants::ServerKeepAliveTime());
  }
  base::TimeDelta ServerIdleTime() const override {
    return idle_.value_or(DefaultExternalConstants::ServerIdleTime());
  }

 private:
  ~TestProgramConstants() override = default;

  const base::RefPtr<test::E2eConstants> e2e_;
  const std::vector<std::string> update_urls_;
  const std::optional<bool> managed_;
  const std::optional<base::TimeDelta> keep_alive_;
  const std::optional<base::TimeDelta> idle_;
  const std::optional<std::string> event_logging_provider_;
  const std::string event_logging_url_;
};

// Reads the file and puts its keys in place of the built-in ones for the
// rest of the process; answers the server's URL and times. A missing or
// malformed file is a broken test set-up: the program stops.
TestServer LoadTestServer() {
  const base::FilePath path = TestConstantsPath();
  std::string text;
  CHECK(base::ReadFileToString(path, &text))
      << "no test constants at " << path.AsUtf8();
  std::optional<base::ValueDict> file = base::ReadJsonDict(text);
  CHECK(file) << "test constants are not a JSON object";
  const std::string* url = file->FindString("url");
  const std::optional<int32_t> version = file->FindInt("cup_key_version");
  const std::string* cup = file->FindString("cup_public_key");
  const std::string* hash = file->FindString("publisher_key_sha256");
  CHECK(url && version && cup && hash) << "test constants incomplete";

  std::optional<std::vector<uint8_t>> der = base::DecodeBase64(*cup);
  CHECK(der) << "cup_public_key is not Base64";
  // Both live as long as the process.
  new update_client::ScopedCupKeyForTesting(
      update_client::CupKey{*version, std::move(*der)});

  std::vector<uint8_t> hash_bytes;
  crx_file::PublisherKeyHashes hashes = {};
  CHECK(base::HexToBytes(*hash, &hash_bytes) &&
        hash_bytes.size() == hashes.test_publisher.size())
      << "publisher_key_sha256 is not a SHA-256 in hex";
  std::copy(hash_bytes.begin(), hash_bytes.end(),
            hashes.test_publisher.begin());
  new crx_file::ScopedPublisherKeyHashesForTesting(hashes);

  if (const base::ValueDict* limits = file->FindDict("fetch_limits")) {
    auto* fetch_limits = new winhttp::WinHttpFetcher::Limits();
    if (std::optional<int32_t> ms = limits->FindInt("stall_window_ms")) {
      fetch_limits->stall_window = base::TimeDelta::FromMilliseconds(*ms);
    }
    if (std::optional<int32_t> bytes =
            limits->FindInt("min_bytes_per_window")) {
      fetch_limits->min_bytes_per_window = *bytes;
    }
    if (std::optional<int32_t> ms = limits->FindInt("rate_window_ms")) {
      fetch_limits->rate_window = base::TimeDelta::FromMilliseconds(*ms);
    }
    if (std::optional<int32_t> rate = limits->FindInt("min_bytes_per_second")) {
      fetch_limits->min_bytes_per_second = *rate;
    }
    winhttp::SetFetchLimitsForTesting(fetch_limits);
  }
  const std::string* crash_url = file->FindString("crash_upload_url");
  const base::Value* managed = file->Find("managed_device");
  CHECK(!managed || managed->is_bool()) << "managed_device is not a bool";
  TestServer server{
      *url,
      crash_url ? *crash_url : std::string(),
      {},
      managed ? std::optional<bool>(managed->GetBool()) : std::nullopt,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      {}};
  if (const std::string* provider =
          file->FindString("event_logging_permission_provider")) {
    server.event_logging_provider = *provider;
  }
  if (const std::string* logging = file->FindString("event_logging_url")) {
    server.event_logging_url = *logging;
  }
  if (const base::ValueList* urls = file->FindList("update_urls")) {
    for (const base::Value& item : *urls) {
      CHECK(item.is_string()) << "update_urls holds a non-text";
      server.update_urls.push_back(item.GetString());
    }
  }
  if (const std::optional<int32_t> ms = file->FindInt("server_keep_alive_ms")) {
    server.keep_alive = base::TimeDelta::FromMilliseconds(*ms);
  }
  if (const std::optional<int32_t> ms = file->FindInt("server_idle_ms")) {
    server.idle = base::TimeDelta::FromMilliseconds(*ms);
  }
  if (const std::optional<int32_t> ms =
          file->FindInt("app_command_time_limit_ms")) {
    const base::TimeDelta limit = base::TimeDelta::FromMilliseconds(*ms);
    SetAppCommandTimeLimitForTesting(limit);
    SetAppCommandCompletionWaitForTesting(&limit);
  }
  return server;
}

}  // namespace

base::RefPtr<ExternalConstants> CreateExternalConstants() {
  static const TestServer* const server = new TestServer(LoadTestServer());
  return base::MakeRefCounted<TestProgramConstants>(*server);
}

// These two replace the shipped program's own at link time.
const base::Version& GetUpdaterVersion() { return ProgramVersion(); }
const base::Version& GetRunningVersion() { return ProgramVersion(); }

// Replaces the proxy's own at link time. Wine's COM reads no per-user
// classes, so no per-user server can be reached: the user scope's modes use
// the update service in their own process, as the user's server would serve
// it.
bool ServesScopeInProcess(UpdaterScope scope) {
  return scope == UpdaterScope::kUser;
}

// Replaces the set-up's own at link time. A take-over registers the
// public classes, and in the system scope this also writes Wine's name for
// their service's start parameters once the service is registered, so that
// the first activation after the take-over starts it as a COM service. The
// set-up's own registration gets them from its item hook.
void AddComRegistration(UpdaterScope scope, const base::FilePath& program,
                        bool is_internal, installer::WorkItemList& list) {
  if (scope != UpdaterScope::kSystem) {
    AddComServerWorkItems(program, is_internal, list);
    return;
  }
  AddComServiceWorkItems(program, is_internal, list);
  if (is_internal) return;
  list.AddCallbackWorkItem(
      base::BindOnce([](const installer::CallbackWorkItem&) {
        AddWineServiceParams();
        return true;
      }),
      base::BindOnce([](const installer::CallbackWorkItem&) {}));
}

}  // namespace updater
