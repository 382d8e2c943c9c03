// The legacy COM API as its clients meet it: real activation of the
// test-only program as the machine-wide server, calls through the type
// library marshaller by vtable and late-bound by name, against the local
// test update server.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_service.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/server_process_test_util.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"
#include "updater/win/app_command.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Apps of the test update server: both offer release 1 to a new install.
constexpr char kInstallApp[] = "{5e2a0d41-e2e-full}";
constexpr char kOtherApp[] = "{5e2a0d42-e2e-xz}";
constexpr wchar_t kCommandId[] = L"legacycmd";
constexpr base::TimeDelta kStateWait = base::TimeDelta::FromSeconds(120);
constexpr LONG kInstallComplete = 14;

// Converts the UTF-8 app ids to wide text for BSTRs and registry paths.
std::wstring Wide(const char* text) { return base::Utf8ToWide(text); }

// A BSTR argument that lives for the statement.
base::win::OwnedBstr B(std::wstring_view text) {
  // The OwnedBstr is a temporary, so the pointer from Get() is only good until the end of the full
  // expression that uses it, which is one COM call.
  return base::win::OwnedBstr(text);
}

// The VARIANT borrows the BSTR and does not own it, so it must never be passed to VariantClear;
// the OwnedBstr the caller keeps frees it.
VARIANT Text(BSTR text) {
  VARIANT v;
  ::VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = text;
  return v;
}

// A by-reference text: the VARIANT points at the caller's BSTR variable, which must outlive every
// call that reads it.
VARIANT TextRef(BSTR* text) {
  VARIANT v;
  ::VariantInit(&v);
  V_VT(&v) = VT_BSTR | VT_BYREF;
  V_BSTRREF(&v) = text;
  return v;
}

// A number argument, used where a non-text value must end the run of texts that fill placeholders.
VARIANT Number(LONG number) {
  VARIANT v;
  ::VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = number;
  return v;
}

// Marks an optional Automation argument as left out, the usual DISP_E_PARAMNOTFOUND convention; it
// fills every unused slot of the nine-argument execute.
VARIANT Missing() {
  VARIANT v;
  ::VariantInit(&v);
  V_VT(&v) = VT_ERROR;
  V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
  return v;
}

// A late-bound property get by name; the result VARIANT, or none.
std::optional<VARIANT> GetByName(IDispatch* object, const wchar_t* name) {
  // Looks up the dispatch id of the name first, then invokes a property get with it; locale 0 is
  // passed to both calls.
  DISPID id = 0;
  LPOLESTR names = const_cast<LPOLESTR>(name);
  if (FAILED(object->GetIDsOfNames(IID_NULL, &names, 1, 0, &id))) {
    return std::nullopt;
  }
  VARIANT result;
  ::VariantInit(&result);
  // A property get takes no arguments, so the parameter block stays empty.
  DISPPARAMS none = {};
  if (FAILED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                            &result, nullptr, nullptr))) {
    return std::nullopt;
  }
  // The caller owns the returned VARIANT and must clear it, which releases a returned object or
  // frees a returned text.
  return result;
}

// Each test runs against a freshly reset machine scope, with both classes registered as local
// servers, and keeps the server process so that it can wait for that process to exit.
class LegacyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM is initialised as a multithreaded apartment by the member initialiser before SetUp runs;
    // nothing can be activated if that failed.
    ASSERT_TRUE(com_.Succeeded());
    test::StartThreadPool();
    RegisterTypeLibraries();
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(test::FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_info_ = std::move(*info);
    std::optional<base::FilePath> log = test::RequestLogOf(server_info_);
    ASSERT_TRUE(log);
    request_log_ = *log;
    // Only requests logged after this offset are read later, so requests left in the log by
    // earlier tests are never counted.
    log_offset_ = test::FileSize(request_log_);
    test::ResetScope(UpdaterScope::kSystem);
    MakeThisVersionActive(UpdaterScope::kSystem);
    // Both class ids start the same test program with "--server --system", so activating either
    // one launches the machine-wide server.
    for (const CLSID* clsid : {&__uuidof(PendraUpdate3WebSystemClass),
                               &__uuidof(PolicyStatusSystemClass)}) {
      servers_.push_back(
          std::make_unique<ScopedLocalServer>(*clsid, L"--server --system"));
    }
  }

  void TearDown() override {
    // A test that stopped early can leave its server running; it is killed here so that it cannot
    // serve the next test.
    if (server_ && server_->HasValidHandle()) {
      ::TerminateProcess(server_->GetHandle(), 1);
      WaitForExit(*server_);
    }
    servers_.clear();
    ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", nullptr);
    // The folder is set only by tests that registered a command.
    if (!command_folder_.empty()) base::DeletePathRecursively(command_folder_);
    test::ResetScope(UpdaterScope::kSystem);
    UnregisterTypeLibraries();
    test::StopThreadPool();
  }

  // Writes the program's constants, then reads them back as JSON and rewrites them with the test's
  // keep-alive and idle times in milliseconds.
  void WriteConstants(int command_limit_ms = 0) {
    ASSERT_TRUE(test::WriteProgramConstants(server_info_, TestProgram()));
    const base::FilePath file =
        TestProgram().DirName().AppendComponent(L"test_constants.json");
    std::string text;
    ASSERT_TRUE(base::ReadFileToString(file, &text));
    std::optional<base::ValueDict> constants = base::ReadJsonDict(text);
    ASSERT_TRUE(constants);
    constants->SetInt("server_keep_alive_ms", 1000);
    constants->SetInt("server_idle_ms", 300000);
    // Zero leaves the command time limit as the constants file already had it.
    if (command_limit_ms) {
      constants->SetInt("app_command_time_limit_ms", command_limit_ms);
    }
    const std::optional<std::string> json = base::ValueToJson(*constants);
    ASSERT_TRUE(json);
    ASSERT_TRUE(base::WriteFile(file, *json));
  }

  // The first call activates the update object and records the server process it started; later
  // calls reuse that object. A failure returns null and is recorded by EXPECT_EQ.
  ComPtr<IAppBundleWebSystem> NewBundle() {
    if (!update3web_) {
      EXPECT_EQ(
          ::CoCreateInstance(__uuidof(PendraUpdate3WebSystemClass), nullptr,
                             CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&update3web_)),
          S_OK);
      if (!update3web_) return nullptr;
      // The process is found right after the first activation, so this is the process that
      // ReleaseAndWaitForServer later waits on.
      server_ = FindServerProcess();
    }
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(update3web_->createAppBundleWeb(&dispatch), S_OK);
    ComPtr<IAppBundleWebSystem> bundle;
    if (dispatch) {
      // A bundle comes back as IDispatch and has to be queried for the machine-scope interface.
      EXPECT_EQ(dispatch.As(&bundle), S_OK);
    }
    return bundle;
  }

  // Index 0 is the bundle's first app; every test puts exactly one app in its bundle.
  static ComPtr<IAppWebSystem> AppOf(IAppBundleWebSystem* bundle) {
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(bundle->get_appWeb(0, &dispatch), S_OK);
    ComPtr<IAppWebSystem> app;
    if (dispatch) {
      EXPECT_EQ(dispatch.As(&app), S_OK);
    }
    return app;
  }

  // Registers the app command test child, copied under Program Files as a
  // machine-wide command must be, as `kCommandId` of `app_id`.
  void RegisterCommand(const char* app_id, bool with_placeholder) {
    base::FilePath program_files;
    ASSERT_TRUE(
        base::PathService::Get(base::PathKey::ProgramFilesDir, &program_files));
    // A folder per test: a command that outlives its test keeps its file.
    command_folder_ = program_files.AppendComponent(
        L"NorvLegacyCommandTest-" +
        base::Utf8ToWide(
            ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The folder is named after the current test, so a command left running by one test never
    // shares its file with another.
    ASSERT_TRUE(base::CreateDirectoryWithParents(command_folder_));
    const base::FilePath child =
        command_folder_.AppendComponent(L"command_child.exe");
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(APP_COMMAND_TEST_CHILD), child));
    // The path is quoted because it may contain spaces; with the placeholder the line reads
    // "<folder>\command_child.exe" %1, including the quotes.
    WriteCommandLine(
        app_id, kCommandId,
        L"\"" + child.value() + L"\"" + (with_placeholder ? L" %1" : L""));
  }

  static void WriteCommandLine(const char* app_id,
                               const std::wstring& command_id,
                               const std::wstring& format) {
    // Writes the command line under the app command key in HKLM; the WOW64 flag selects the
    // registry view of the key.
    base::win::RegistryKey key(
        HKEY_LOCAL_MACHINE, GetAppCommandKey(Wide(app_id), command_id).c_str(),
        AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(L"CommandLine", format.c_str()), ERROR_SUCCESS);
  }

  static void EnableUsageStats(const char* app_id) {
    // Sets usagestats to 1 in the app's client state; the tests show that command pings reach the
    // update server only when it is set.
    base::win::RegistryKey key(HKEY_LOCAL_MACHINE,
                               (kClientStateKey + Wide(app_id)).c_str(),
                               AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValueDW(L"usagestats", 1), ERROR_SUCCESS);
  }

  std::vector<base::ValueDict> CommandPings(const char* app_id) {
    // Reads only the log text past log_offset_, parses it one JSON object per line, and passes the
    // app id and 41 to test::PingEvents.
    return test::PingEvents(
        test::ParseJsonLines(test::TextSince(request_log_, log_offset_)),
        app_id, 41);
  }

  // Releases every object and waits for the server's end: every posted
  // task, a ping's included, has run by then.
  void ReleaseAndWaitForServer() {
    // This drops the fixture's last reference; the tests reset their own objects first, so after
    // this no client holds the server.
    update3web_.Reset();
    ASSERT_TRUE(server_);
    // An exit code of 0 is expected from a server that ended normally.
    EXPECT_EQ(WaitForExit(*server_), 0u);
  }

  // A member, so COM is up before SetUp and shut down after TearDown.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  base::ValueDict server_info_;
  base::FilePath request_log_;
  size_t log_offset_ = 0;
  base::FilePath command_folder_;
  std::vector<std::unique_ptr<ScopedLocalServer>> servers_;
  // Empty until the first activation; TearDown and ReleaseAndWaitForServer depend on it being set.
  std::optional<base::Process> server_;
  ComPtr<IPendraUpdate3WebSystem> update3web_;
};

// A bundle refuses what it cannot hold, then installs the app it holds:
// polled late-bound by name, the state reaches 14 and the app is
// registered at the version the server offered.
TEST_F(LegacyProcessTest, InstallEndsAt14WithTheAppRegistered) {
  WriteConstants();
  ComPtr<IAppBundleWebSystem> bundle = NewBundle();
  ASSERT_TRUE(bundle);

  ComPtr<IAppBundleWebUser> other_scope;
  // A machine-scope bundle refuses the user-scope interface.
  EXPECT_EQ(bundle->QueryInterface(IID_PPV_ARGS(&other_scope)), E_NOINTERFACE);
  // With no app in the bundle, each action returns E_UNEXPECTED.
  EXPECT_EQ(bundle->install(), E_UNEXPECTED);
  EXPECT_EQ(bundle->checkForUpdate(), E_UNEXPECTED);
  EXPECT_EQ(bundle->cancel(), E_UNEXPECTED);
  EXPECT_EQ(bundle->download(), E_UNEXPECTED);

  // Refused ids: an empty id, one with an unpaired surrogate, one of 16385 characters, and one
  // shaped like a registry path.
  const std::wstring unpaired(L"{a\xD800}");
  const std::wstring too_long(16385, L'a');
  for (const std::wstring& id :
       {std::wstring(), unpaired, too_long, std::wstring(L"..\\Clients\\x")}) {
    EXPECT_EQ(bundle->createApp(B(id).Get(), nullptr, nullptr, nullptr),
              E_INVALIDARG)
        << id.size();
  }
  // The 11-character language tag is refused, while the 10-character one below is accepted.
  EXPECT_EQ(bundle->createApp(B(Wide(kInstallApp)).Get(), nullptr,
                              B(L"en-US-abcde").Get(), nullptr),
            E_INVALIDARG);
  ASSERT_EQ(bundle->createApp(B(Wide(kInstallApp)).Get(), B(L"BRND").Get(),
                              B(L"en-US-abcd").Get(), nullptr),
            S_OK);
  // A bundle holds one app, so a second createApp or createInstalledApp gets E_UNEXPECTED.
  EXPECT_EQ(
      bundle->createApp(B(Wide(kInstallApp)).Get(), nullptr, nullptr, nullptr),
      E_UNEXPECTED);
  EXPECT_EQ(bundle->createInstalledApp(B(Wide(kInstallApp)).Get()),
            E_UNEXPECTED);

  ComPtr<IAppWebSystem> app = AppOf(bundle.Get());
  ASSERT_TRUE(app);
  base::win::OwnedBstr app_id;
  ASSERT_EQ(app->get_appId(app_id.Receive()), S_OK);
  // The whole text crossed the marshaller.
  EXPECT_EQ(std::wstring(app_id.Get()), Wide(kInstallApp));
  ComPtr<IDispatch> next;
  // There is no next version before an install has been started.
  EXPECT_EQ(app->get_nextVersionWeb(&next), E_FAIL);

  ASSERT_EQ(bundle->install(), S_OK);
  LONG state = 0;
  // Polls every 200 ms for at most kStateWait, so at most about 600 polls.
  const base::TimeTicks end = base::TimeTicksNow() + kStateWait;
  while (base::TimeTicksNow() < end) {
    // Reaches the state object and its value by name, as a late-bound client would.
    std::optional<VARIANT> current = GetByName(app.Get(), L"currentState");
    ASSERT_TRUE(current);
    ASSERT_EQ(V_VT(&*current), VT_DISPATCH);
    std::optional<VARIANT> value =
        GetByName(V_DISPATCH(&*current), L"stateValue");
    ::VariantClear(&*current);
    ASSERT_TRUE(value);
    ASSERT_EQ(V_VT(&*value), VT_I4);
    state = V_I4(&*value);
    // The loop also stops on 17, so that value fails the assertion below at once instead of
    // polling until the deadline.
    if (state == kInstallComplete || state == 17) break;
    ::Sleep(200);
  }
  ASSERT_EQ(state, kInstallComplete);

  ComPtr<IDispatch> current_version;
  ASSERT_EQ(app->get_currentVersionWeb(&current_version), S_OK);
  ComPtr<IAppVersionWebSystem> version;
  ASSERT_EQ(current_version.As(&version), S_OK);
  base::win::OwnedBstr text;
  ASSERT_EQ(version->get_version(text.Receive()), S_OK);
  // "1" is the release the test update server offers.
  EXPECT_EQ(std::wstring(text.Get()), L"1");

  // Every reference has to be dropped before the wait, or the server would not exit.
  app.Reset();
  bundle.Reset();
  current_version.Reset();
  version.Reset();
  ReleaseAndWaitForServer();
  EXPECT_EQ(test::RegisteredVersion(UpdaterScope::kSystem, kInstallApp), "1");
  EXPECT_EQ(test::InstalledVersion(UpdaterScope::kSystem, kInstallApp), L"1");
}

// The "0.0.0.0" registration of an app that was never installed goes with
// its bundle.
TEST_F(LegacyProcessTest, BundleReleasedBeforeInstallRemovesItsRegistration) {
  WriteConstants();
  {
    ComPtr<IAppBundleWebSystem> bundle = NewBundle();
    ASSERT_TRUE(bundle);
    ASSERT_EQ(
        bundle->createApp(B(Wide(kOtherApp)).Get(), nullptr, nullptr, nullptr),
        S_OK);
    ComPtr<IDispatch> current;
    ASSERT_EQ(AppOf(bundle.Get())->get_currentVersionWeb(&current), S_OK);
    std::optional<VARIANT> text = GetByName(current.Get(), L"version");
    ASSERT_TRUE(text);
    ASSERT_EQ(V_VT(&*text), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&*text)), L"0.0.0.0");
    ::VariantClear(&*text);
  }
  ComPtr<IAppBundleWebSystem> bundle = NewBundle();
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->createInstalledApp(B(Wide(kOtherApp)).Get()), S_OK);
  ComPtr<IDispatch> current;
  // The registration went with the released bundle, so the installed app has no current version.
  EXPECT_EQ(AppOf(bundle.Get())->get_currentVersionWeb(&current), E_FAIL);
  bundle.Reset();
  ReleaseAndWaitForServer();
  // Not registered: no version at all.
  EXPECT_EQ(test::RegisteredVersion(UpdaterScope::kSystem, kOtherApp),
            base::Version().GetString());
}

// With usage statistics on, a command's end reaches the update server
// once, however often `execute` is called; an unregistered command starts
// nothing.
TEST_F(LegacyProcessTest, AppCommandRunsAndPingsWithUsageStatsOn) {
  WriteConstants();
  RegisterCommand(kInstallApp, /*with_placeholder=*/true);
  EnableUsageStats(kInstallApp);
  ComPtr<IAppBundleWebSystem> bundle = NewBundle();
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->createInstalledApp(B(Wide(kInstallApp)).Get()), S_OK);
  ComPtr<IAppWebSystem> app = AppOf(bundle.Get());
  ASSERT_TRUE(app);

  ComPtr<IDispatch> none;
  // An unregistered command fails and leaves the output pointer null.
  EXPECT_TRUE(FAILED(app->get_command(B(L"unregistered").Get(), &none)));
  EXPECT_FALSE(none);

  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(app->get_command(B(kCommandId).Get(), &dispatch), S_OK);
  ComPtr<IAppCommandWebSystem> command;
  ASSERT_EQ(dispatch.As(&command), S_OK);
  UINT status = 0;
  ASSERT_EQ(command->get_status(&status), S_OK);
  // The status is 1 before execute is called, and with no exit code yet get_exitCode returns
  // S_FALSE.
  EXPECT_EQ(status, 1u);
  DWORD exit_code = 0;
  EXPECT_EQ(command->get_exitCode(&exit_code), S_FALSE);

  base::win::OwnedBstr argument(L"two words");
  // "two words" fills %1 as one argument; the child's output has to contain it whole.
  ASSERT_EQ(
      command->execute(Text(argument.Get()), Missing(), Missing(), Missing(),
                       Missing(), Missing(), Missing(), Missing(), Missing()),
      S_OK);
  // A command object that has already started refuses a second execute.
  EXPECT_EQ(
      command->execute(Missing(), Missing(), Missing(), Missing(), Missing(),
                       Missing(), Missing(), Missing(), Missing()),
      E_UNEXPECTED);
  const base::TimeTicks end = base::TimeTicksNow() + kStateWait;
  // The loop stops on status 4, a failing get_status, or the deadline; the assertion below tells
  // these apart.
  while (base::TimeTicksNow() < end &&
         SUCCEEDED(command->get_status(&status)) && status != 4) {
    ::Sleep(100);
  }
  ASSERT_EQ(status, 4u);
  ASSERT_EQ(command->get_exitCode(&exit_code), S_OK);
  base::win::OwnedBstr output;
  ASSERT_EQ(command->get_output(output.Receive()), S_OK);
  EXPECT_NE(std::wstring(output.Get()).find(L"two words"), std::wstring::npos)
      << base::WideToUtf8(output.Get());

  command.Reset();
  dispatch.Reset();
  app.Reset();
  bundle.Reset();
  ReleaseAndWaitForServer();
  const std::vector<base::ValueDict> pings = CommandPings(kInstallApp);
  // Exactly one ping, although execute was called twice.
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].FindInt("eventresult"), 1);
  // value_or(0) treats a missing field as 0, so an exit code of 0 still matches.
  EXPECT_EQ(pings[0].FindInt("errorcode").value_or(0),
            static_cast<int>(exit_code));
  EXPECT_EQ(pings[0].FindInt("extracode1").value_or(0), 0);
  const std::string* command_id = pings[0].FindString("appcommandid");
  ASSERT_TRUE(command_id);
  EXPECT_EQ(*command_id, base::WideToUtf8(kCommandId));
}

// What `execute` makes of its arguments and what each run reports: the
// leading texts, given or referred to, fill the placeholders (a null text
// is empty) and the first argument of another kind ends them; a start that
// fails returns its error, pings it with 74105 and may be tried again.
// Without usage statistics in the scope nothing reaches the update server.
TEST_F(LegacyProcessTest, AppCommandArgumentsAndFailedStarts) {
  WriteConstants();
  RegisterCommand(kInstallApp, /*with_placeholder=*/false);
  const std::wstring child =
      L"\"" + command_folder_.AppendComponent(L"command_child.exe").value() +
      L"\"";
  const std::wstring missing =
      L"\"" + command_folder_.AppendComponent(L"missing.exe").value() + L"\"";
  base::win::OwnedBstr a(L"a"), b(L"b"), c(L"c");
  // A named BSTR variable, so that TextRef can point at it for the whole test.
  BSTR b_text = b.Get();
  struct Case {
    std::wstring id;
    std::wstring format;
    std::vector<VARIANT> arguments;
    HRESULT expected;
    // What the child wrote of its arguments.
    std::string output;
  };
  // Worked rows: "texts" fills %1 with a and %2 with b by reference, then the number 3 ends the
  // texts and c is ignored; "null" puts an empty text between the brackets, giving [[]]; "omitted"
  // starts with an omitted argument and is refused; in "afternumber", %3 has no text before the
  // number, so it is refused.
  const Case cases[] = {
      {L"texts",
       child + L" %1 %2",
       {Text(a.Get()), TextRef(&b_text), Number(3), Text(c.Get())},
       S_OK,
       "[a]\n[b]\n"},
      {L"null", child + L" [%1]", {Text(nullptr)}, S_OK, "[[]]\n"},
      {L"omitted",
       child + L" %1",
       {Missing(), Text(a.Get())},
       E_INVALIDARG,
       ""},
      {L"afternumber",
       child + L" %1 %2 %3",
       {Text(a.Get()), Text(b.Get()), Number(3), Text(c.Get())},
       E_INVALIDARG,
       ""},
      {L"noprogram", missing, {}, kErrorAppCommandLaunchFailed, ""},
  };
  // Each row is written under its own command id, so one bundle can run every row.
  for (const Case& row : cases) {
    WriteCommandLine(kInstallApp, row.id, row.format);
  }
  // The first pass runs with usage statistics off; once turned on, they stay on for the second
  // pass.
  for (const bool usage_stats : {false, true}) {
    SCOPED_TRACE(usage_stats ? "usage stats on" : "usage stats off");
    if (usage_stats) EnableUsageStats(kInstallApp);
    // Re-read for each pass, so the second pass counts only its own pings.
    log_offset_ = test::FileSize(request_log_);
    // The previous pass reset update3web_, so this activates a new server and records its process.
    ComPtr<IAppBundleWebSystem> bundle = NewBundle();
    ASSERT_TRUE(bundle);
    ASSERT_EQ(bundle->createInstalledApp(B(Wide(kInstallApp)).Get()), S_OK);
    ComPtr<IAppWebSystem> app = AppOf(bundle.Get());
    ASSERT_TRUE(app);
    for (const Case& row : cases) {
      SCOPED_TRACE(base::WideToUtf8(row.id));
      ComPtr<IDispatch> dispatch;
      ASSERT_EQ(app->get_command(B(row.id).Get(), &dispatch), S_OK);
      ComPtr<IAppCommandWebSystem> command;
      ASSERT_EQ(dispatch.As(&command), S_OK);
      // Pads a copy of the row's arguments to the nine slots of execute with omitted arguments.
      std::vector<VARIANT> v = row.arguments;
      v.resize(9, Missing());
      const auto execute = [&] {
        return command->execute(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                v[8]);
      };
      ASSERT_EQ(execute(), row.expected);
      UINT status = 0;
      // A failed start leaves the status at 1 and can be tried again, with the same error.
      if (FAILED(row.expected)) {
        EXPECT_EQ(command->get_status(&status), S_OK);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(execute(), row.expected);
        continue;
      }
      const base::TimeTicks end = base::TimeTicksNow() + kStateWait;
      while (base::TimeTicksNow() < end &&
             SUCCEEDED(command->get_status(&status)) && status != 4) {
        ::Sleep(100);
      }
      ASSERT_EQ(status, 4u) << "the command did not end within "
                            << kStateWait.InSeconds() << " s";
      base::win::OwnedBstr output;
      ASSERT_EQ(command->get_output(output.Receive()), S_OK);
      const std::string text = base::WideToUtf8(output.Get());
      // The leading newline anchors the expected text to the start of a line of the child's
      // output.
      EXPECT_NE(text.find("\n" + row.output), std::string::npos) << text;
    }
    app.Reset();
    bundle.Reset();
    ReleaseAndWaitForServer();

    const std::vector<base::ValueDict> pings = CommandPings(kInstallApp);
    // Without usage statistics, not one command ping may reach the update server.
    if (!usage_stats) {
      EXPECT_TRUE(pings.empty()) << pings.size();
      continue;
    }
    for (const Case& row : cases) {
      SCOPED_TRACE(base::WideToUtf8(row.id));
      int count = 0;
      for (const base::ValueDict& ping : pings) {
        const std::string* id = ping.FindString("appcommandid");
        if (!id || *id != base::WideToUtf8(row.id)) continue;
        ++count;
        // Successful rows are only counted; failed rows also have their result and codes checked.
        if (SUCCEEDED(row.expected)) continue;
        EXPECT_EQ(ping.FindInt("eventresult"), 0);
        EXPECT_EQ(ping.FindInt("errorcode"), static_cast<int>(row.expected));
        EXPECT_EQ(ping.FindInt("extracode1"), 74105);
      }
      // A failed start is tried, and reported, twice.
      EXPECT_EQ(count, FAILED(row.expected) ? 2 : 1);
    }
  }
}

// A command past its time limit is reported as timed out.
TEST_F(LegacyProcessTest, CommandPastItsLimitPingsTimeout) {
  // The 1500 ms limit is shorter than the child's 4000 ms sleep set below, so the command must run
  // past it.
  WriteConstants(/*command_limit_ms=*/1500);
  RegisterCommand(kInstallApp, /*with_placeholder=*/false);
  EnableUsageStats(kInstallApp);
  // The server inherits this, and the command the server's environment.
  ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", L"4000");
  ComPtr<IAppBundleWebSystem> bundle = NewBundle();
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->createInstalledApp(B(Wide(kInstallApp)).Get()), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(AppOf(bundle.Get())->get_command(B(kCommandId).Get(), &dispatch),
            S_OK);
  ComPtr<IAppCommandWebSystem> command;
  ASSERT_EQ(dispatch.As(&command), S_OK);
  ASSERT_EQ(
      command->execute(Missing(), Missing(), Missing(), Missing(), Missing(),
                       Missing(), Missing(), Missing(), Missing()),
      S_OK);
  DWORD exit_code = 0;
  // Right after execute there is no exit code yet.
  EXPECT_EQ(command->get_exitCode(&exit_code), S_FALSE);
  command.Reset();
  dispatch.Reset();
  bundle.Reset();
  // The wait for the server's exit also covers the time limit and the ping that follows it.
  ReleaseAndWaitForServer();
  const std::vector<base::ValueDict> pings = CommandPings(kInstallApp);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].FindInt("eventresult"), 0);
  // The ping's errorcode is compared as a signed int.
  EXPECT_EQ(pings[0].FindInt("errorcode"), static_cast<int>(0x800705B4));
  EXPECT_EQ(pings[0].FindInt("extracode1"), 74106);
}

// The effective policies, plain and as value objects; late-bound names
// reach the value-object methods.
TEST_F(LegacyProcessTest, PolicyStatusReportsTheDefaults) {
  WriteConstants();
  ComPtr<IPolicyStatus2System> status2;
  ASSERT_EQ(::CoCreateInstance(__uuidof(PolicyStatusSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&status2)),
            S_OK);
  // The policy object has started the server, so its process is recorded for the wait at the end.
  server_ = FindServerProcess();
  ComPtr<IPolicyStatusSystem> status;
  ASSERT_EQ(status2.As(&status), S_OK);
  ComPtr<IPolicyStatus2User> other_scope;
  // The machine-scope object refuses the user-scope interface.
  EXPECT_EQ(status2.As(&other_scope), E_NOINTERFACE);

  DWORD minutes = 0;
  ASSERT_EQ(status->get_lastCheckPeriodMinutes(&minutes), S_OK);
  // 270 minutes is the default check period.
  EXPECT_EQ(minutes, 270u);
  base::win::OwnedBstr preference;
  // The download preference has no effective value here, so the call gives E_FAIL.
  EXPECT_EQ(status->get_downloadPreferenceGroupPolicy(preference.Receive()),
            E_FAIL);
  DWORD policy = 0;
  // An empty app id is refused before any query is made.
  EXPECT_EQ(status->get_effectivePolicyForAppUpdates(B(L"").Get(), &policy),
            E_INVALIDARG);

  ComPtr<IPolicyStatusValueSystem> value;
  ASSERT_EQ(status2->get_lastCheckPeriodMinutes(&value), S_OK);
  base::win::OwnedBstr source, text, conflict_source;
  ASSERT_EQ(value->get_source(source.Receive()), S_OK);
  ASSERT_EQ(value->get_value(text.Receive()), S_OK);
  ASSERT_EQ(value->get_conflictSource(conflict_source.Receive()), S_OK);
  // Starts as true, so a false result shows that the call really wrote it.
  VARIANT_BOOL has_conflict = VARIANT_TRUE;
  ASSERT_EQ(value->get_hasConflict(&has_conflict), S_OK);
  EXPECT_EQ(std::wstring(source.Get()), L"Default");
  EXPECT_EQ(std::wstring(text.Get()), L"270");
  EXPECT_EQ(has_conflict, VARIANT_FALSE);
  // With no conflict, the conflict source is still a non-null empty BSTR.
  ASSERT_NE(conflict_source.Get(), nullptr);
  EXPECT_EQ(std::wstring(conflict_source.Get()), L"");

  base::win::OwnedBstr version;
  ASSERT_EQ(status2->get_updaterVersion(version.Receive()), S_OK);
  EXPECT_EQ(base::WideToUtf8(version.Get()), kUpdaterVersion);
  DATE last_checked = 0;
  // With no check recorded, there is no last-checked time to report.
  EXPECT_EQ(status2->get_lastCheckedTime(&last_checked), E_FAIL);
  EXPECT_EQ(status2->refreshPolicies(), S_OK);

  // By name, the property resolves to the value-object method, so the result is an object, not a
  // number.
  std::optional<VARIANT> by_name =
      GetByName(status.Get(), L"lastCheckPeriodMinutes");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(V_VT(&*by_name), VT_DISPATCH);
  ::VariantClear(&*by_name);

  status.Reset();
  status2.Reset();
  value.Reset();
  // With every policy reference released, the server exits with code 0.
  EXPECT_EQ(WaitForExit(*server_), 0u);
}

}  // namespace
}  // namespace updater
