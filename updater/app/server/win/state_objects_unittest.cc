/*
 * Checks the three state objects made with base::win::MakeAndInitialize: their getters copy out
 * the values given at initialization, each answers its neutral interface ids and those of the
 * current scope but not the other scope's, and the app state's IDispatch works through type
 * information loaded from the folder the test points at, or else answers the load's failure. The
 * fixture enters the multithreaded apartment and points the type-library lookup at the updater's
 * program folder before each test, then clears it afterwards. ErrorLines captures error-level log
 * lines so tests can count what the dispatch code logs when it fails.
 */
#include "updater/app/server/win/state_objects.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_variant.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/test/scoped_type_lib_folder.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Error lines logged while an object lives.
class ErrorLines {
 public:
  // Clears lines left by an earlier instance before installing the handler; the handler and the
  // list are process-wide, so only one instance should be alive at a time.
  ErrorLines() {
    lines().clear();
    logging::InstallLogMessageHandler(&Capture);
  }
  // Removes the handler; the captured lines stay readable until the next instance clears them.
  ~ErrorLines() { logging::InstallLogMessageHandler(nullptr); }

  // A function-local static, built on first use and shared by Capture and the tests' reads.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  // Keeps only error-level messages, dropping the part of `text` before `start`, and returns true
  // whatever the severity.
  static bool Capture(logging::LogSeverity severity, const char*, int,
                      size_t start, const std::string& text) {
    if (severity == logging::LOGGING_ERROR)
      lines().push_back(text.substr(start));
    return true;
  }
};

class StateObjectsTest : public ::testing::Test {
 protected:
  // The folder is a fixture member, so the pointer handed over stays valid for the whole test, as
  // SetTypeLibFolderForTesting requires.
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    SetTypeLibFolderForTesting(&program_folder_);
  }
  // Clears the pointer before the fixture and its program_folder_ go away, so no later lookup
  // reads a destroyed path.
  void TearDown() override { SetTypeLibFolderForTesting(nullptr); }

  // Shared app values: the empty brand code checks for an empty but non-null BSTR, and the brand
  // path's non-ASCII letter checks that wide paths come back unchanged.
  static UpdateService::AppState AppState() {
    UpdateService::AppState state;
    state.app_id = "{app}";
    state.version = "1.2.3";
    state.ap = "stable";
    state.brand_code = "";
    state.brand_path = base::FilePath(L"C:\\brand\\\u00e9");
    state.ecp = base::FilePath(L"C:\\app.exe");
    return state;
  }

  // Calls a text getter through a member pointer; a null BSTR fails the EXPECT_NE and yields
  // "<null>" rather than building a wstring from a null pointer.
  static std::wstring GetText(HRESULT (IUpdaterAppState::*getter)(BSTR*),
                              IUpdaterAppState* state) {
    base::win::OwnedBstr text;
    EXPECT_EQ((state->*getter)(text.Receive()), S_OK);
    EXPECT_NE(text.Get(), nullptr);
    return text.Get() ? text.Get() : L"<null>";
  }

  // Built with the fixture, before SetUp runs, which only checks whether entering the
  // multithreaded apartment succeeded.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  const base::FilePath program_folder_{UpdaterProgramFolderForTesting()};
};

// The cases vary only the next version and the progress: a dotted version passes through, an empty
// one stays empty, and "1.beta" does not parse and comes back empty; the int8_t progress of -1 or
// 0 comes back unchanged as a LONG.
TEST_F(StateObjectsTest, UpdateStateHandsOutItsValues) {
  struct Case {
    const char* next_version;
    int8_t install_progress;
    const wchar_t* expected_next_version;
    LONG expected_progress;
  } cases[] = {
      {"1.2.3", 100, L"1.2.3", 100},
      {"", -1, L"", -1},
      {"1.beta", 0, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_version);
    UpdateService::UpdateState state;
    state.app_id = "{app}";
    state.state = UpdateService::UpdateState::State::kUpdateError;
    state.next_version = c.next_version;
    state.install_progress = c.install_progress;
    state.error_category = UpdateService::ErrorCategory::kInstaller;
    state.error_code = -5;
    state.extra_code1 = 7;
    // UTF-8 bytes; the getter hands them out as the UTF-16 text checked below.
    state.installer_text = "\xC3\xA9rr";
    state.installer_cmd_line = "run.exe --x";
    ComPtr<UpdateStateImpl> object;
    ASSERT_EQ(base::win::MakeAndInitialize<UpdateStateImpl>(&object, state),
              S_OK);

    LONG value = 0;
    LONGLONG bytes = 0;
    // The same check as GetText, for IUpdateState getters on this case's object.
    const auto text = [&](HRESULT (IUpdateState::*getter)(BSTR*)) {
      base::win::OwnedBstr bstr;
      EXPECT_EQ((object.Get()->*getter)(bstr.Receive()), S_OK);
      EXPECT_NE(bstr.Get(), nullptr);
      return std::wstring(bstr.Get() ? bstr.Get() : L"<null>");
    };
    EXPECT_EQ(object->get_state(&value), S_OK);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(text(&IUpdateState::get_appId), L"{app}");
    EXPECT_EQ(text(&IUpdateState::get_nextVersion), c.expected_next_version);
    // Before any download the byte counts have no value.
    EXPECT_EQ(object->get_downloadedBytes(&bytes), S_OK);
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(object->get_totalBytes(&bytes), S_OK);
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(object->get_installProgress(&value), S_OK);
    EXPECT_EQ(value, c.expected_progress);
    EXPECT_EQ(object->get_errorCategory(&value), S_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(object->get_errorCode(&value), S_OK);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(object->get_extraCode1(&value), S_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(text(&IUpdateState::get_installerText), L"\u00e9rr");
    EXPECT_EQ(text(&IUpdateState::get_installerCommandLine), L"run.exe --x");
    // A null out pointer answers E_POINTER for a number getter and for a text getter alike.
    EXPECT_EQ(object->get_state(nullptr), E_POINTER);
    EXPECT_EQ(object->get_appId(nullptr), E_POINTER);
  }
}

// An empty message still comes back as an allocated empty BSTR, not null.
TEST_F(StateObjectsTest, CompleteStatusHandsOutCodeAndMessage) {
  ComPtr<CompleteStatusImpl> status;
  ASSERT_EQ(base::win::MakeAndInitialize<CompleteStatusImpl>(&status, 13,
                                                             std::wstring()),
            S_OK);
  LONG code = 0;
  base::win::OwnedBstr message;
  EXPECT_EQ(status->get_statusCode(&code), S_OK);
  EXPECT_EQ(code, 13);
  EXPECT_EQ(status->get_statusMessage(message.Receive()), S_OK);
  ASSERT_NE(message.Get(), nullptr);
  EXPECT_STREQ(message.Get(), L"");
  EXPECT_EQ(status->get_statusMessage(nullptr), E_POINTER);
}

// Which ids each object answers in each scope.
TEST_F(StateObjectsTest, ObjectsAnswerTheirScopeAndNeutralIdsOnly) {
  // Runs the user scope, then the system scope; the optional holds ScopedSystemScopeForTesting
  // only in the system pass and drops it at the end of that pass.
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system" : "user");
    std::optional<ScopedSystemScopeForTesting> scope;
    if (system) scope.emplace();
    // Each object must answer its own scope's id and refuse the other's, so the pair swaps with
    // the scope.
    const IID& own_state =
        system ? __uuidof(IUpdateStateSystem) : __uuidof(IUpdateStateUser);
    const IID& other_state =
        system ? __uuidof(IUpdateStateUser) : __uuidof(IUpdateStateSystem);
    const IID& own_app = system ? __uuidof(IUpdaterAppStateSystem)
                                : __uuidof(IUpdaterAppStateUser);
    const IID& other_app = system ? __uuidof(IUpdaterAppStateUser)
                                  : __uuidof(IUpdaterAppStateSystem);

    // Both objects are made inside this pass's scope.
    ComPtr<UpdateStateImpl> state;
    ASSERT_EQ(base::win::MakeAndInitialize<UpdateStateImpl>(
                  &state, UpdateService::UpdateState()),
              S_OK);
    ComPtr<UpdaterAppStateImpl> app;
    ASSERT_EQ(
        base::win::MakeAndInitialize<UpdaterAppStateImpl>(&app, AppState()),
        S_OK);

    // The update state has no IDispatch, while the dual app state answers it; neither answers the
    // other scope's id or another object's interface.
    struct Case {
      IUnknown* object;
      IID iid;
      HRESULT expected;
    } cases[] = {
        {state.Get(), IID_IUnknown, S_OK},
        {state.Get(), __uuidof(IUpdateState), S_OK},
        {state.Get(), own_state, S_OK},
        {state.Get(), other_state, E_NOINTERFACE},
        {state.Get(), IID_IDispatch, E_NOINTERFACE},
        {app.Get(), IID_IUnknown, S_OK},
        {app.Get(), IID_IDispatch, S_OK},
        {app.Get(), __uuidof(IUpdaterAppState), S_OK},
        {app.Get(), own_app, S_OK},
        {app.Get(), other_app, E_NOINTERFACE},
        {app.Get(), __uuidof(IUpdateState), E_NOINTERFACE},
    };
    for (const Case& c : cases) {
      // A non-null sentinel, so the test can see that a failing QueryInterface writes null instead
      // of leaving the pointer alone.
      void* out = reinterpret_cast<void*>(1);
      EXPECT_EQ(c.object->QueryInterface(c.iid, &out), c.expected)
          << base::WideToUtf8(StringFromGuid(c.iid));
      if (SUCCEEDED(c.expected)) {
        // One object answers under every id it accepts.
        ComPtr<IUnknown> identity;
        // COM identity: asking any returned interface for IUnknown must give the same pointer as
        // asking the object itself.
        ASSERT_EQ(static_cast<IUnknown*>(out)->QueryInterface(
                      IID_PPV_ARGS(&identity)),
                  S_OK);
        ComPtr<IUnknown> expected_identity;
        ASSERT_EQ(c.object->QueryInterface(IID_PPV_ARGS(&expected_identity)),
                  S_OK);
        EXPECT_EQ(identity, expected_identity);
        // Balances the reference added by the successful QueryInterface.
        static_cast<IUnknown*>(out)->Release();
      } else {
        EXPECT_EQ(out, nullptr);
      }
    }

    // Loaded from the scope's library: 1 for user, 4 for system.
    ComPtr<ITypeInfo> info;
    // The containing library also describes own_app, which shows that the library loaded matches
    // the scope set for this pass.
    ASSERT_EQ(app->GetTypeInfo(0, 0, &info), S_OK);
    ComPtr<ITypeLib> library;
    UINT index = 0;
    ASSERT_EQ(info->GetContainingTypeLib(&library, &index), S_OK);
    ComPtr<ITypeInfo> flavoured;
    EXPECT_EQ(library->GetTypeInfoOfGuid(own_app, &flavoured), S_OK);
  }
}

TEST_F(StateObjectsTest, AppStateGettersCopyItsTexts) {
  ComPtr<UpdaterAppStateImpl> app;
  ASSERT_EQ(base::win::MakeAndInitialize<UpdaterAppStateImpl>(&app, AppState()),
            S_OK);
  EXPECT_EQ(GetText(&IUpdaterAppState::get_appId, app.Get()), L"{app}");
  EXPECT_EQ(GetText(&IUpdaterAppState::get_version, app.Get()), L"1.2.3");
  EXPECT_EQ(GetText(&IUpdaterAppState::get_ap, app.Get()), L"stable");
  // An empty brand code is an empty, non-null BSTR.
  EXPECT_EQ(GetText(&IUpdaterAppState::get_brandCode, app.Get()), L"");
  EXPECT_EQ(GetText(&IUpdaterAppState::get_brandPath, app.Get()),
            L"C:\\brand\\\u00e9");
  EXPECT_EQ(GetText(&IUpdaterAppState::get_ecp, app.Get()), L"C:\\app.exe");
  EXPECT_EQ(app->get_ecp(nullptr), E_POINTER);
}

// Covers the late-bound path: the type information's count and bounds, the name-to-id lookup, a
// successful property get, and two failing Invoke calls whose errors are logged.
TEST_F(StateObjectsTest, DispatchGoesThroughTheProgramsTypeInformation) {
  ComPtr<UpdaterAppStateImpl> app;
  ASSERT_EQ(base::win::MakeAndInitialize<UpdaterAppStateImpl>(&app, AppState()),
            S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(app.As(&dispatch), S_OK);

  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  // Only index 0 exists, so index 1 answers E_INVALIDARG.
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, &info), E_INVALIDARG);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &info), S_OK);
  TYPEATTR* attr = nullptr;
  // The type information describes the neutral IUpdaterAppState id, not the scope's;
  // ReleaseTypeAttr must pair with GetTypeAttr.
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, __uuidof(IUpdaterAppState));
  info->ReleaseTypeAttr(attr);

  // GetIDsOfNames takes non-const LPOLESTR names, which is why the array is writable.
  wchar_t name[] = L"appId";
  LPOLESTR names[] = {name};
  DISPID member = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &member), S_OK);
  // The id of appId; the Invoke calls below reuse it.
  EXPECT_EQ(member, 0x60020000);

  // Installed after the lookups so that only the Invoke calls' logging counts; the successful get
  // logs nothing.
  ErrorLines errors;
  DISPPARAMS no_arguments = {};
  base::win::OwnedVariant result;
  ASSERT_EQ(dispatch->Invoke(member, IID_NULL, 0, DISPATCH_PROPERTYGET,
                             &no_arguments, result.Receive(), nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.type(), VT_BSTR);
  EXPECT_STREQ(result.get().bstrVal, L"{app}");
  EXPECT_TRUE(ErrorLines::lines().empty());

  // A member the interface lacks, then a getter given an argument: the type
  // information's failure, one error line each with the member id.
  base::win::OwnedVariant missing_result;
  // 4242 names no member of the interface.
  const HRESULT missing =
      dispatch->Invoke(4242, IID_NULL, 0, DISPATCH_METHOD, &no_arguments,
                       missing_result.Receive(), nullptr, nullptr);
  EXPECT_TRUE(FAILED(missing));
  base::win::OwnedVariant argument = base::win::OwnedVariant::FromInt32(1);
  VARIANT arguments[] = {argument.get()};
  // One positional argument and no named ones, which a property getter does not take.
  DISPPARAMS one_argument = {arguments, nullptr, 1, 0};
  UINT bad_argument = 0;
  base::win::OwnedVariant wrong_result;
  const HRESULT wrong =
      dispatch->Invoke(member, IID_NULL, 0, DISPATCH_PROPERTYGET, &one_argument,
                       wrong_result.Receive(), nullptr, &bad_argument);
  EXPECT_TRUE(FAILED(wrong));
  // One line per failed Invoke, in call order.
  ASSERT_EQ(ErrorLines::lines().size(), 2u);
  EXPECT_NE(
      ErrorLines::lines()[0].find("Invoke type_info_->Invoke failed, 4242, "),
      std::string::npos)
      << ErrorLines::lines()[0];
  // 1610743808 is 0x60020000 in decimal, so this line carries the id of appId.
  EXPECT_NE(ErrorLines::lines()[1].find("failed, 1610743808, "),
            std::string::npos)
      << ErrorLines::lines()[1];
}

// Beside a program file without the resources, or without a program file,
// IDispatch answers LoadTypeLib's failure; the object itself works.
TEST_F(StateObjectsTest, WithoutTheTypeLibraryOnlyDispatchFails) {
  // One folder holds a copy of the test program named updater.exe and the other holds nothing; the
  // loop runs the same checks in both.
  base::ScopedTempDir no_resources;
  ASSERT_TRUE(no_resources.CreateUniqueTempDir());
  base::FilePath test_program;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ExecutableFile, &test_program));
  // Named updater.exe because that is the file name the library path below uses.
  ASSERT_TRUE(base::CopyFile(
      test_program, no_resources.GetPath().AppendComponent(L"updater.exe")));
  base::ScopedTempDir no_program;
  ASSERT_TRUE(no_program.CreateUniqueTempDir());

  for (const base::ScopedTempDir* folder : {&no_resources, &no_program}) {
    SetTypeLibFolderForTesting(&folder->GetPath());
    // LoadTypeLib reads the trailing number as a resource index; its failure here is the HRESULT
    // that every IDispatch call below must answer.
    const std::wstring library =
        folder->GetPath().value() + L"\\updater.exe\\1";
    ComPtr<ITypeLib> expected_library;
    const HRESULT load_failure =
        ::LoadTypeLib(library.c_str(), &expected_library);
    ASSERT_TRUE(FAILED(load_failure));

    // Installed before the object is made, because the load fails and logs during initialization.
    ErrorLines errors;
    ComPtr<UpdaterAppStateImpl> app;
    ASSERT_EQ(
        base::win::MakeAndInitialize<UpdaterAppStateImpl>(&app, AppState()),
        S_OK);
    // The load failure is logged once but does not fail initialization.
    ASSERT_EQ(ErrorLines::lines().size(), 1u);
    EXPECT_NE(ErrorLines::lines()[0].find(
                  "InitializeTypeInfo ::LoadTypeLib failed, "),
              std::string::npos);

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(app.As(&dispatch), S_OK);
    UINT count = 0;
    ComPtr<ITypeInfo> info;
    wchar_t name[] = L"appId";
    LPOLESTR names[] = {name};
    DISPID member = 0;
    DISPPARAMS no_arguments = {};
    base::win::OwnedVariant result;
    // Each IDispatch method answers the load's failure.
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), load_failure);
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), load_failure);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &member),
              load_failure);
    EXPECT_EQ(
        dispatch->Invoke(0x60020000, IID_NULL, 0, DISPATCH_PROPERTYGET,
                         &no_arguments, result.Receive(), nullptr, nullptr),
        load_failure);
    // The getters need no type information, and the failed dispatch calls log nothing more.
    EXPECT_EQ(GetText(&IUpdaterAppState::get_appId, app.Get()), L"{app}");
    EXPECT_EQ(ErrorLines::lines().size(), 1u);
  }
}

// Each live object adds one to the module's object count, and its last release takes it back: here
// the count goes up by two and down again.
TEST_F(StateObjectsTest, ObjectsCountInTheModuleWhileTheyLive) {
  const ULONG before = base::win::ComServerModule::Get().GetObjectCount();
  ComPtr<UpdaterAppStateImpl> app;
  ASSERT_EQ(base::win::MakeAndInitialize<UpdaterAppStateImpl>(&app, AppState()),
            S_OK);
  ComPtr<CompleteStatusImpl> status;
  ASSERT_EQ(base::win::MakeAndInitialize<CompleteStatusImpl>(
                &status, 0, std::wstring(L"x")),
            S_OK);
  EXPECT_EQ(base::win::ComServerModule::Get().GetObjectCount(), before + 2);
  app.Reset();
  status.Reset();
  EXPECT_EQ(base::win::ComServerModule::Get().GetObjectCount(), before);
}

}  // namespace
}  // namespace updater
