/*
 * Checks how installer outcomes become error triples and how real runs behave. A table test drives
 * MakeInstallerRunResult directly. The fixture tests run a test installer whose arguments, such as
 * dword:Name=value and exit=N, name the values it writes and how it exits, then read back the
 * registry and the returned triple. Each fixture test uses a fresh random app id and a 20 ms retry
 * delay. The MSI tests install and remove real packages with msiexec.
 */
#include "updater/win/installer_api.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/timer/timer.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/util/registry_util.h"
#include "updater/util/util.h"
#include "updater/win/test/scoped_installer_retry_delay.h"

namespace updater {
namespace {

// Long enough that only tests that set their own limit reach a timeout.
constexpr base::TimeDelta kLongEnough = base::TimeDelta::FromSeconds(120);

// Reads in the 32-bit view, the same view the code under test uses, so values it wrote are found.
std::optional<std::wstring> ReadString(HKEY root, const std::wstring& key_path,
                                       const wchar_t* name) {
  base::win::RegistryKey key(root, key_path.c_str(),
                             KEY_READ | KEY_WOW64_32KEY);
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

std::optional<DWORD> ReadDword(HKEY root, const std::wstring& key_path,
                               const wchar_t* name) {
  base::win::RegistryKey key(root, key_path.c_str(),
                             KEY_READ | KEY_WOW64_32KEY);
  DWORD value = 0;
  if (key.ReadValueDW(name, &value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Compares all five fields, so an unexpected text or command line fails the test too.
void ExpectResult(const InstallerRunResult& result, int32_t category,
                  int32_t code, int32_t extra, const std::string& text = "",
                  const std::string& cmd_line = "") {
  EXPECT_EQ(result.category, category);
  EXPECT_EQ(result.code, code);
  EXPECT_EQ(result.extra, extra);
  EXPECT_EQ(result.installer_text, text);
  EXPECT_EQ(result.installer_cmd_line, cmd_line);
}

// Brace initialisation sets only the triple; this helper builds results that also carry a text and
// a command.
InstallerRunResult R(int32_t category, int32_t code, int32_t extra,
                     const std::string& text = "",
                     const std::string& cmd_line = "") {
  InstallerRunResult result(category, code, extra);
  result.installer_text = text;
  result.installer_cmd_line = cmd_line;
  return result;
}

TEST(MakeInstallerRunResultTest, OutcomeAndExitCodeGiveTheTriple) {
  using Kind = InstallerResultKind;
  // Wraps the given fields into an outcome, as GetInstallerOutcome would return it.
  auto outcome = [](std::optional<Kind> kind, std::optional<int32_t> error,
                    std::optional<int32_t> extra = std::nullopt,
                    std::optional<std::string> text = std::nullopt,
                    std::optional<std::string> cmd = std::nullopt) {
    InstallerOutcome o;
    o.installer_result = kind;
    o.installer_error = error;
    o.installer_extracode1 = extra;
    o.installer_text = text;
    o.installer_cmd_line = cmd;
    return std::optional<InstallerOutcome>(o);
  };
  // Kind 1 with error 1641 and exit 9 keeps 1641 as a restart code in category 0. Kind 3 with
  // error 0 falls back to 74103. An error, extra code, text and command written without a kind are
  // all dropped, and exit 0 then gives success. Kind 0 keeps extra 4 and the command but not the
  // text.
  const struct {
    const char* name;
    std::optional<InstallerOutcome> outcome;
    int exit_code;
    InstallerRunResult expected;
  } cases[] = {
      {"nothing written, exit 0", outcome({}, {}), 0, {0, 0, 0}},
      {"no key, exit 0", std::nullopt, 0, {0, 0, 0}},
      {"no key, exit 5", std::nullopt, 5, {7, 5, 0}},
      {"kind 4, exit 0", outcome(Kind::kExitCode, {}), 0, {0, 0, 0}},
      {"kind 4, exit 5", outcome(Kind::kExitCode, {}), 5, {7, 5, 0}},
      {"kind 1 with 3010",
       outcome(Kind::kFailedCustomError, 3010),
       0,
       {0, 3010, 0}},
      {"kind 1 with 1641",
       outcome(Kind::kFailedCustomError, 1641),
       9,
       {0, 1641, 0}},
      {"kind 1 without codes",
       outcome(Kind::kFailedCustomError, {}),
       0,
       {7, 74103, 0}},
      {"kind 3, error 0, exit 0",
       outcome(Kind::kFailedSystemError, 0),
       0,
       {7, 74103, 0}},
      {"error without a kind is ignored",
       outcome({}, 123, 7, "t", "c"),
       0,
       {0, 0, 0}},
      {"extra code kept on failure",
       outcome(Kind::kFailedMsiError, 1603, 9),
       0,
       {7, 1603, 9}},
      {"kind 0 launches", outcome(Kind::kSuccess, {}, 4, "t", "run.exe"), 0,
       R(0, 0, 4, "", "run.exe")},
      {"kind 2 drops the command",
       outcome(Kind::kFailedMsiError, 5, {}, "failed", "run.exe"), 0,
       R(7, 5, 0, "failed")},
      {"negative exit code", std::nullopt, -1, {7, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(MakeInstallerRunResult(c.outcome, c.exit_code),
                 c.expected.category, c.expected.code, c.expected.extra,
                 c.expected.installer_text, c.expected.installer_cmd_line);
  }
}

// An app of its own in the registry for each test, removed afterwards.
class InstallerApiTest : public ::testing::Test {
 protected:
  // The random id keeps each test's key apart from other tests and from real apps.
  void SetUp() override {
    app_id_ = "{" + base::GenerateRandomUuid() + "}";
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    folder_ = folder;
    installer_ = folder.AppendComponent(L"test_installer.exe");
    ASSERT_TRUE(base::PathExists(installer_));
    // A 20 ms delay keeps retries quick while their waits can still be measured.
    SetInstallerRetryDelayForTesting(base::TimeDelta::FromMilliseconds(20));
  }
  void TearDown() override {
    // Restores the default delay and deletes the id's key under both HKCU and HKLM, since
    // system-scope runs write under HKLM.
    SetInstallerRetryDelayForTesting(std::nullopt);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      base::win::RegistryKey key(root, L"Software\\Norv\\Update\\ClientState",
                                 KEY_ALL_ACCESS | KEY_WOW64_32KEY);
      key.DeleteKey(base::Utf8ToWide(app_id_).c_str(), true);
    }
  }

  std::wstring AppKey() const { return GetAppClientStateKeyUtf8(app_id_); }
  // Creates or opens the app's key with all access in the 32-bit view; tests use it to prepare
  // values before the code under test reads them.
  base::win::RegistryKey CreateAppKey(HKEY root = HKEY_CURRENT_USER) {
    return base::win::RegistryKey(root, AppKey().c_str(),
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  }

  // Every run names this test's app id to the installer. progress_ is emptied first, so only this
  // run's callbacks are recorded.
  InstallerRunResult Run(const std::string& arguments,
                         UpdaterScope scope = UpdaterScope::kUser,
                         base::TimeDelta timeout = kLongEnough,
                         bool usage_stats = false,
                         const std::optional<base::FilePath>& data = {},
                         std::optional<base::FilePath> installer = {}) {
    progress_.clear();
    return RunApplicationInstaller(
        AppInfo(scope, app_id_), installer.value_or(installer_),
        "app=" + app_id_ + " " + arguments, data, usage_stats, timeout,
        base::BindRepeating([](std::vector<int>* seen,
                               int percent) { seen->push_back(percent); },
                            &progress_));
  }

  std::string app_id_;
  base::ScopedTempDir temp_;
  base::FilePath folder_;
  base::FilePath installer_;
  std::vector<int> progress_;
};

TEST_F(InstallerApiTest, OutcomeIsReadThenMovedToTheLastCopies) {
  base::win::RegistryKey key = CreateAppKey();
  // Progress is not among the moved values, so it must survive GetInstallerOutcome and go only at
  // ClearInstallerOutcome.
  key.WriteValueDW(L"InstallerProgress", 50);
  const DWORD two = 2;
  // A 4-byte binary value reads like a DWORD.
  key.WriteValueRaw(L"InstallerResult", &two, sizeof(two), REG_BINARY);
  key.WriteValueDW(L"InstallerError", 1603);
  key.WriteValue(L"InstallerResultUIString", L"Disk full");
  key.WriteValue(L"InstallerSuccessLaunchCmdLine", L"x.exe");

  std::optional<InstallerOutcome> outcome =
      GetInstallerOutcome(UpdaterScope::kUser, app_id_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->installer_result, InstallerResultKind::kFailedMsiError);
  EXPECT_EQ(outcome->installer_error, 1603);
  EXPECT_FALSE(outcome->installer_extracode1);
  EXPECT_EQ(outcome->installer_text, "Disk full");
  EXPECT_EQ(outcome->installer_cmd_line, "x.exe");

  EXPECT_FALSE(key.HasValue(L"InstallerResult"));
  EXPECT_FALSE(key.HasValue(L"InstallerResultUIString"));
  EXPECT_TRUE(key.HasValue(L"InstallerProgress"));
  DWORD type = 0;
  DWORD size = 0;
  // The Last copy keeps REG_BINARY because CopyRegistryValue writes the type and bytes unchanged.
  ASSERT_EQ(key.ReadValueRaw(L"LastInstallerResult", nullptr, &size, &type),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // The Last values are also copied up to Software\Norv\Update.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Software\\Norv\\Update",
                       L"LastInstallerResultUIString"),
            L"Disk full");
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, L"Software\\Norv\\Update",
                      L"LastInstallerError"),
            1603u);

  // The next run starts without the reported values; "Last" ones stay.
  key.WriteValueDW(L"InstallerResult", 0);
  EXPECT_TRUE(ClearInstallerOutcome(UpdaterScope::kUser, app_id_));
  EXPECT_FALSE(key.HasValue(L"InstallerResult"));
  EXPECT_FALSE(key.HasValue(L"InstallerProgress"));
  EXPECT_TRUE(key.HasValue(L"LastInstallerError"));
}

TEST_F(InstallerApiTest, MissingKeyGivesNoOutcomeAndIsNeverCreated) {
  // Without the app key there is no outcome, clearing succeeds with nothing to do, and neither
  // call creates the key.
  EXPECT_FALSE(GetInstallerOutcome(UpdaterScope::kUser, app_id_));
  EXPECT_TRUE(ClearInstallerOutcome(UpdaterScope::kUser, app_id_));
  EXPECT_FALSE(ClientStateAppKeyExists(UpdaterScope::kUser, app_id_));
  EXPECT_FALSE(GetInstallerOutcome(UpdaterScope::kUser, ""));
  // An empty id and bytes that are not UTF-8 are refused before any key is opened.
  EXPECT_FALSE(GetInstallerOutcome(UpdaterScope::kUser, "\xff\xfe"));
}

TEST_F(InstallerApiTest, LookupAppVersionPrefersAValidPv) {
  const base::Version fallback = base::Version::ConstructFromString("1.0");
  const std::wstring clients = GetAppClientsKeyUtf8(app_id_);
  // Each "pv" as written (none first) and the version read.
  const struct {
    const wchar_t* pv;
    const char* expected;
  } cases[] = {
      {nullptr, "1.0"}, {L"not a version", "1.0"}, {L"2.3.4", "2.3.4"}};
  // The cases run in order on one key: before pv exists, and with a pv that does not parse, the
  // fallback 1.0 comes back.
  for (const auto& c : cases) {
    if (c.pv) {
      base::win::RegistryKey(HKEY_CURRENT_USER, clients.c_str(),
                             KEY_ALL_ACCESS | KEY_WOW64_32KEY)
          .WriteValue(L"pv", c.pv);
    }
    EXPECT_EQ(LookupAppVersion(UpdaterScope::kUser, app_id_, {}, "", fallback)
                  .GetString(),
              c.expected);
  }
  // TearDown cleans only ClientState, so the Clients key written here is removed by the test
  // itself.
  base::win::RegistryKey(HKEY_CURRENT_USER, L"Software\\Norv\\Update\\Clients",
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY)
      .DeleteKey(base::Utf8ToWide(app_id_).c_str(), true);
  // LookupAppString always returns its default.
  EXPECT_EQ(LookupAppString({}, "k", "brand"), "brand");
}

TEST_F(InstallerApiTest, ExeSuccessGetsTheEnvironmentDataAndProgress) {
  const std::optional<base::FilePath> data =
      WriteInstallerDataToTempFile(temp_.GetPath(), "{\"distribution\":1}");
  ASSERT_TRUE(data);
  // Kind 0 makes this a success, so extra code 3 and go.exe come back and there is no text. The
  // written progress of 250 must arrive as 100.
  ExpectResult(
      Run("dword:InstallerResult=0 dword:InstallerExtraCode1=3 "
          "dword:InstallerProgress=250 sz:InstallerSuccessLaunchCmdLine=go.exe "
          "sleep=1500",
          UpdaterScope::kUser, kLongEnough, /*usage_stats=*/true, data),
      0, 0, 3, "", "go.exe");
  // User scope shows up as "0" and usage stats turned on as "1".
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, AppKey(), L"TestEnvIsMachine"), L"0");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, AppKey(), L"TestEnvUsageStats"),
            L"1");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, AppKey(), L"TestInstallerData"),
            L"{\"distribution\":1}");
  // Once at the start (the value may not be written yet), then capped.
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.back(), 100);
  // The extra code was moved to its Last copy after the run.
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, AppKey(), L"LastInstallerExtraCode1"),
            3u);
}

TEST_F(InstallerApiTest, ExeFailuresBecomeTheInstallerTriple) {
  // Kind 2 with exit 0 and no error gives 74103, keeping Oops but dropping the command. Exit 3010
  // alone becomes kind 4 with a restart code in category 0. An error with no kind is ignored, so
  // exit 0 means success. A kind of 4000000000 and a 5-byte binary extra are unread, so exit 9
  // alone gives {7, 9, 0}.
  const struct {
    const char* arguments;
    InstallerRunResult expected;
  } cases[] = {
      {"exit=5 dword:InstallerResult=4", {7, 5, 0}},
      {"exit=0 dword:InstallerResult=4", {0, 0, 0}},
      {"exit=0 dword:InstallerResult=2 sz:InstallerResultUIString=Oops "
       "sz:InstallerSuccessLaunchCmdLine=go.exe",
       R(7, 74103, 0, "Oops")},
      {"exit=3010", {0, 3010, 0}},
      {"exit=0 dword:InstallerError=55", {0, 0, 0}},
      // Garbage and over-long values read as absent: the exit code decides.
      {"exit=0 sz:InstallerResult=garbage bin:InstallerError=0102 "
       "long:InstallerResultUIString=70000 "
       "badtext:InstallerSuccessLaunchCmdLine",
       {0, 0, 0}},
      {"exit=9 dword:InstallerResult=4000000000 "
       "bin:InstallerExtraCode1=0102030405 dword:InstallerResultUIString=3",
       {7, 9, 0}},
      {"exit=0 dword:InstallerResult=1 dword:InstallerError=6 "
       "long:InstallerResultUIString=5000",
       {7, 6, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // No case expects a command line, so ExpectResult's empty default applies to every case.
    ExpectResult(Run(c.arguments), c.expected.category, c.expected.code,
                 c.expected.extra, c.expected.installer_text);
  }
}

TEST_F(InstallerApiTest, SystemScopeWritesUnderTheMachine) {
  // Kind 1 with error 77 gives {7, 77, 0}; the values and their Last copies land under HKLM.
  ExpectResult(Run("dword:InstallerResult=1 dword:InstallerError=77",
                   UpdaterScope::kSystem),
               7, 77, 0);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, AppKey(), L"TestEnvIsMachine"),
            L"1");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, AppKey(), L"TestEnvUsageStats"),
            L"0");
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, L"Software\\Norv\\Update",
                      L"LastInstallerError"),
            77u);
}

TEST_F(InstallerApiTest, AnotherInstallationInProgressIsRetried) {
  // Two busy answers, then success on the third run.
  base::Stopwatch stopwatch;
  stopwatch.Start();
  // With a 20 ms first delay, the two waits are 20 and 40 ms, so at least 60 ms pass and the run
  // count reaches 3.
  ExpectResult(Run("exit1618=2"), 0, 0, 0);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, AppKey(), L"TestRunCount"), 3u);
  EXPECT_GE(stopwatch.Elapsed(), base::TimeDelta::FromMilliseconds(60));

  // Busy throughout: four runs, then the in-progress error.
  CreateAppKey().DeleteValue(L"TestRunCount");
  // The run count carries over between runs, so it is reset before each case. Attempts 0 to 3 each
  // answer 1618, and attempt 4 exceeds kMaxAttempt, giving the in-progress error after four runs.
  ExpectResult(Run("exit1618=100"), 3, kErrorMsiInstallAlreadyRunning, 0);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, AppKey(), L"TestRunCount"), 4u);

  // The time limit ends the retries too, even with attempts left.
  SetInstallerRetryDelayForTesting(base::TimeDelta::FromSeconds(3));
  CreateAppKey().DeleteValue(L"TestRunCount");
  // The first run answers 1618 and the 3-second wait overruns the 2-second limit, so the loop
  // returns before a second run.
  ExpectResult(
      Run("exit1618=100", UpdaterScope::kUser, base::TimeDelta::FromSeconds(2)),
      3, kErrorMsiInstallAlreadyRunning, 0);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, AppKey(), L"TestRunCount"), 1u);
}

TEST_F(InstallerApiTest, AnInstallerThatNeverEndsIsAbandonedAtTheLimit) {
  base::Stopwatch stopwatch;
  stopwatch.Start();
  // The 2-second limit ends the wait with the timed-out code.
  ExpectResult(Run("sleep=forever", UpdaterScope::kUser,
                   base::TimeDelta::FromSeconds(2)),
               3, kErrorApplicationInstallerTimedOut, 0);
  EXPECT_LT(stopwatch.Elapsed(), base::TimeDelta::FromSeconds(30));
  // Left running; the test ends it.
  const std::optional<DWORD> pid =
      ReadDword(HKEY_CURRENT_USER, AppKey(), L"TestPid");
  ASSERT_TRUE(pid);
  base::Process installer =
      base::Process::OpenById(*pid, PROCESS_TERMINATE | SYNCHRONIZE |
                                        PROCESS_QUERY_LIMITED_INFORMATION);
  ASSERT_TRUE(installer.HasValidHandle());
  uint32_t exit_code = 0;
  // A zero wait that sees no exit shows the installer was left running; it is then ended so it
  // does not outlive the test.
  EXPECT_FALSE(installer.WaitForExitWithTimeout(base::TimeDelta(), &exit_code));
  EXPECT_TRUE(installer.Terminate(1, /*wait=*/true));
}

TEST_F(InstallerApiTest, ExtensionDecidesWhatRunsAndMissingFilesFail) {
  // Capitals still run as an .exe.
  const base::FilePath capitals = temp_.GetPath().AppendComponent(L"SETUP.EXE");
  ASSERT_TRUE(base::CopyFile(installer_, capitals));
  // SETUP.EXE runs once, so the extension match ignores case.
  ExpectResult(
      Run("exit=0", UpdaterScope::kUser, kLongEnough, false, {}, capitals), 0,
      0, 0);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, AppKey(), L"TestRunCount"), 1u);

  const base::FilePath zip = temp_.GetPath().AppendComponent(L"setup.zip");
  ASSERT_TRUE(base::CopyFile(installer_, zip));
  // A .zip is refused before any launch, with the invalid-extension extra code.
  ExpectResult(Run("", UpdaterScope::kUser, kLongEnough, false, {}, zip), 3,
               kErrorApplicationInstallerFailed, kExtraInvalidFileExtension);

  const InstallerRunResult missing =
      Run("", UpdaterScope::kUser, kLongEnough, false, {},
          temp_.GetPath().AppendComponent(L"missing.exe"));
  EXPECT_EQ(missing.category, 3);
  EXPECT_EQ(missing.code, kErrorApplicationInstallerLaunchFailed);
  // The extra holds the HRESULT of the failed start, so it is nonzero.
  EXPECT_NE(missing.extra, 0);
}

// Real packages through the prefix's msiexec.
class InstallerApiMsiTest : public InstallerApiTest {
 protected:
  // A quiet uninstall that waits for msiexec to finish, so a product from an earlier run does not
  // change the package's behaviour and none is left installed.
  void RemoveProduct(const base::FilePath& msi) {
    base::ProcessLaunchOptions options;
    options.wait_for_exit = true;
    base::LaunchProcess(L"msiexec /qn /x \"" + msi.value() + L"\"", options);
  }
  InstallerRunResult RunMsi(const base::FilePath& msi, const char* app_id,
                            const std::optional<base::FilePath>& data = {}) {
    // The MSI tests use fixed ids instead of the random one; TearDown cleans whichever id is
    // current.
    app_id_ = app_id;
    // The app's key must exist for the outcome to be read; the package's
    // own values land in it.
    CreateAppKey();
    progress_.clear();
    // Progress is not checked for packages, so the callback does nothing.
    return RunApplicationInstaller(AppInfo(UpdaterScope::kUser, app_id_), msi,
                                   "", data, false, kLongEnough,
                                   base::BindRepeating([](int) {}));
  }
};

TEST_F(InstallerApiMsiTest, PackagesReportThroughTheRegistry) {
  const base::FilePath ok = temp_.GetPath().AppendComponent(L"ok.msi");
  const base::FilePath fail = temp_.GetPath().AppendComponent(L"fail.msi");
  ASSERT_TRUE(
      base::CopyFile(folder_.AppendComponent(L"installer_api_ok.msi"), ok));
  ASSERT_TRUE(
      base::CopyFile(folder_.AppendComponent(L"installer_api_fail.msi"), fail));
  RemoveProduct(ok);
  RemoveProduct(fail);

  const std::optional<base::FilePath> data =
      WriteInstallerDataToTempFile(temp_.GetPath(), "d");
  ASSERT_TRUE(data);
  // The ok package reports success with extra 42 and a command that names the data file; its
  // outcome is read from the key RunMsi created.
  ExpectResult(RunMsi(ok, "{5E1C9A7B-MSI-OK}", data), 0, 0, 42, "",
               "launch.exe " + base::WideToUtf8(data->value()));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, AppKey(), L"TestEnvIsMachine"), L"0");
  // A log file next to the package is expected from the MSI command line.
  EXPECT_TRUE(base::PathExists(base::FilePath(ok.value() + L".log")));
  RemoveProduct(ok);
  // TearDown is called by hand because app_id_ changes with the next package; the fixture's own
  // TearDown cleans the last id.
  TearDown();

  // The failing package names error 7777 and a text, which gives category 7.
  ExpectResult(RunMsi(fail, "{5E1C9A7B-MSI-FAIL}"), 7, 7777, 0,
               "The test package failed.");
  RemoveProduct(fail);
  TearDown();

  // Not a package at all: msiexec's own exit code is the error.
  const base::FilePath junk = temp_.GetPath().AppendComponent(L"junk.msi");
  ASSERT_TRUE(base::WriteFile(junk, std::string_view("not a package")));
  // A file that is not a package leaves no result kind, so msiexec's nonzero exit code becomes the
  // error in category 7.
  const InstallerRunResult result = RunMsi(junk, "{5E1C9A7B-MSI-JUNK}");
  EXPECT_EQ(result.category, 7);
  EXPECT_NE(result.code, 0);
}

}  // namespace
}  // namespace updater
