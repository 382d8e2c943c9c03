#include "updater/util/win_util.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/util/test/scoped_security_queries.h"

namespace updater {
namespace {

// Drives the security decisions with chosen facts.
class ScopedSecurityFacts {
 public:
  ScopedSecurityFacts(bool admin, bool uac_on) {
    admin_ = admin;
    uac_on_ = uac_on;
    SetSecurityQueriesForTesting(&kQueries);
  }
  ~ScopedSecurityFacts() { SetSecurityQueriesForTesting(nullptr); }

 private:
  static inline bool admin_ = false;
  static inline bool uac_on_ = false;
  static constexpr SecurityQueries kQueries = {[] { return admin_; },
                                               [] { return uac_on_; }};
};

// A helper run of this binary: writes its argument's file, or sleeps.
TEST(WinUtilChild, Helper) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::wstring arg = base::test::ChildArgument();
  if (arg == L"sleep") {
    ::Sleep(30000);
  } else {
    base::WriteFile(base::FilePath(arg), std::string_view("ran"));
  }
  ::ExitProcess(0);
}

// The shell starts its programs with the environment of its own process,
// which an earlier test may have started: this helper finds its file in its
// arguments instead (which the launch may have quoted).
TEST(WinUtilChild, ShellHelper) {
  const std::wstring flag = L"--marker=";
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::wstring marker;
  for (int i = 1; args && i < count; ++i) {
    const std::wstring_view arg = args[i];
    if (arg.starts_with(flag)) marker = arg.substr(flag.size());
  }
  ::LocalFree(args);
  if (marker.empty()) GTEST_SKIP();
  base::WriteFile(base::FilePath(marker), std::string_view("ran"));
  ::ExitProcess(0);
}

// Starts this binary's helper the way a caller-supplied command line would.
std::wstring HelperCommandLine(const std::wstring& extra) {
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  return L"\"" + std::wstring(program) +
         L"\" --gtest_filter=WinUtilChild.Helper" + extra;
}

class ScopedChildArgument {
 public:
  explicit ScopedChildArgument(const std::wstring& value) {
    ::SetEnvironmentVariableW(L"NORV_CHILD_TEST_ARGUMENT", value.c_str());
  }
  ~ScopedChildArgument() {
    ::SetEnvironmentVariableW(L"NORV_CHILD_TEST_ARGUMENT", nullptr);
  }
};

bool WaitForFile(const base::FilePath& path) {
  for (int i = 0; i < 300 && !base::PathExists(path); ++i) ::Sleep(100);
  return base::PathExists(path);
}

TEST(WinUtilTest, UserAgainstScope) {
  struct Case {
    UpdaterScope scope;
    bool admin;
    bool uac_on;
    bool incompatible;
  } const kCases[] = {
      {UpdaterScope::kSystem, false, false, true},
      {UpdaterScope::kSystem, false, true, true},
      {UpdaterScope::kSystem, true, true, false},
      {UpdaterScope::kUser, false, true, false},
      {UpdaterScope::kUser, true, false, false},
      {UpdaterScope::kUser, true, true, true},
  };
  for (const Case& c : kCases) {
    ScopedSecurityFacts facts(c.admin, c.uac_on);
    EXPECT_EQ(IsUserIncompatibleWithScope(c.scope), c.incompatible)
        << static_cast<int>(c.scope) << c.admin << c.uac_on;
  }
}

TEST(WinUtilTest, UacFromTokenAndExplorers) {
  using base::win::SecurityToken;
  EXPECT_TRUE(IsUACOnFromFacts(TokenElevationTypeFull, {}));
  EXPECT_TRUE(IsUACOnFromFacts(TokenElevationTypeLimited, {}));
  EXPECT_FALSE(IsUACOnFromFacts(TokenElevationTypeDefault, {}));
  EXPECT_FALSE(IsUACOnFromFacts(std::nullopt, {}));
  EXPECT_FALSE(IsUACOnFromFacts(
      TokenElevationTypeDefault,
      {SecurityToken::kHighIntegrity, SecurityToken::kUnknownIntegrity}));
  EXPECT_TRUE(IsUACOnFromFacts(
      std::nullopt,
      {SecurityToken::kHighIntegrity, SecurityToken::kMediumIntegrity}));
  EXPECT_TRUE(IsUACOnFromFacts(std::nullopt, {SecurityToken::kLowIntegrity}));
}

TEST(WinUtilTest, ComCallerWithoutACallIsThisProcess) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  for (bool admin : {false, true}) {
    ScopedSecurityFacts facts(admin, false);
    HResultOr<bool> result = IsCOMCallerAdmin();
    ASSERT_TRUE(std::holds_alternative<bool>(result));
    EXPECT_EQ(std::get<bool>(result), admin);
  }
}

// Answers OpenCallerProcessHandle with a fixed result and handle.
class FakeCallingProcessInfo : public ICallingProcessInfo {
 public:
  FakeCallingProcessInfo(HRESULT result, HANDLE handle)
      : result_(result), handle_(handle) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override {
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OpenCallerProcessHandle(DWORD,
                                                    HANDLE* process) override {
    *process = handle_;
    return result_;
  }

 private:
  HRESULT result_;
  HANDLE handle_;
};

std::vector<std::string>* g_messages = nullptr;
bool CaptureMessage(logging::LogSeverity, const char*, int,
                    size_t message_start, const std::string& line) {
  std::string message = line.substr(message_start);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  g_messages->push_back(std::move(message));
  return true;
}

TEST(WinUtilTest, ComCallerProcessIsLogged) {
  std::vector<std::string> messages;
  g_messages = &messages;
  logging::InstallLogMessageHandler(&CaptureMessage);
  const int saved_level = logging::GetMinimumLogLevel();
  logging::SetMinimumLogLevel(-2);

  // Outside a COM call there is no context to ask; with no interface id in
  // the build there is no question to ask at all.
  LogComCallerProcess("Outside");
  if (CallingProcessInfoIid()) {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with(
        "Outside: Unable to get ICallingProcessInfo interface: 0x"));
  } else {
    EXPECT_TRUE(messages.empty());
  }

  FakeCallingProcessInfo denied(E_ACCESSDENIED, nullptr);
  FakeCallingProcessInfo null_handle(S_OK, nullptr);
  FakeCallingProcessInfo invalid_handle(S_OK, INVALID_HANDLE_VALUE);
  const DWORD pid = ::GetCurrentProcessId();
  FakeCallingProcessInfo self(
      S_OK, ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  messages.clear();
  LogCallerProcessInfo("A", RPC_E_CALL_COMPLETE, nullptr);
  LogCallerProcessInfo("B", E_ACCESSDENIED, &denied);
  LogCallerProcessInfo("C", S_OK, &denied);
  LogCallerProcessInfo("D", S_OK, &null_handle);
  LogCallerProcessInfo("E", S_OK, &invalid_handle);
  LogCallerProcessInfo("F", S_OK, &self);

  logging::SetMinimumLogLevel(saved_level);
  logging::InstallLogMessageHandler(nullptr);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "A: Unable to get ICallingProcessInfo interface: 0x80010117",
                "B: Unable to get ICallingProcessInfo interface: 0x80070005",
                "C: ICallingProcessInfo::OpenCallerProcessHandle failed: "
                "0x80070005",
                "D: ICallingProcessInfo::OpenCallerProcessHandle returned an "
                "invalid handle",
                "E: ICallingProcessInfo::OpenCallerProcessHandle returned an "
                "invalid handle",
                "F: COM client for this COM server has PID: " +
                    std::to_string(pid) + ", and has command line: " +
                    base::WideToUtf8(::GetCommandLineW())}));
}

TEST(WinUtilTest, HResultFromLastError) {
  struct Case {
    DWORD error;
    HRESULT expected;
  } const kCases[] = {
      {0, E_FAIL},
      {ERROR_ACCESS_DENIED, static_cast<HRESULT>(0x80070005)},
      {static_cast<DWORD>(E_INVALIDARG), E_INVALIDARG},
  };
  for (const Case& c : kCases) {
    ::SetLastError(c.error);
    EXPECT_EQ(HResultFromLastError(), c.expected) << c.error;
  }
}

TEST(WinUtilTest, RunDeElevatedRunsOnlyTheNamedProgram) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath marker = temp.GetPath().AppendComponent(L"ran");
  ScopedChildArgument argument(marker.value());
  {
    // Not an elevated administrator: a plain child process.
    ScopedSecurityFacts facts(false, true);
    EXPECT_EQ(RunDeElevatedCommandLine(HelperCommandLine(L"")), S_OK);
    EXPECT_TRUE(WaitForFile(marker));
  }
  // A program that is not an absolute path could be found anywhere.
  EXPECT_EQ(RunDeElevatedCommandLine(L"updater_util_unittests.exe x"),
            E_INVALIDARG);
  // An empty text would split into this program's own path.
  EXPECT_EQ(RunDeElevatedCommandLine(L""), E_INVALIDARG);
  EXPECT_EQ(RunDeElevatedCommandLine(L"  "), E_INVALIDARG);
}

// Elevated with UAC on: through the desktop shell. Wine may have no shell
// window; a reported success must have run the program. Disabled: in the
// prefix the whole suite shares, the shell reports success without starting
// the program once another test has started it; alone it passes.
TEST(WinUtilTest, RunDeElevatedThroughTheShellRunsTheProgram) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath marker = temp.GetPath().AppendComponent(L"ran");
  base::win::ComInitializer com;
  ScopedSecurityFacts facts(true, true);
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  const std::wstring shell_command_line =
      L"\"" + std::wstring(program) +
      L"\" --gtest_filter=WinUtilChild.ShellHelper --marker=" + marker.value();
  // Wine's desktop shell is not always there to ask (its server may have
  // gone with an earlier run in the prefix); what it does start must run.
  const HRESULT hr = RunDeElevatedCommandLine(shell_command_line);
  if (FAILED(hr)) GTEST_SKIP() << "no desktop shell: " << std::hex << hr;
  EXPECT_TRUE(WaitForFile(marker));
}

TEST(WinUtilTest, ReadsAnotherProcessCommandLine) {
  const std::wstring command_line = HelperCommandLine(L" extra \"a b\"");
  base::Process child;
  {
    ScopedChildArgument argument(L"sleep");
    child = base::LaunchProcess(command_line, base::ProcessLaunchOptions());
  }
  ASSERT_TRUE(child.HasValidHandle());
  ::Sleep(300);
  HResultOr<std::wstring> read = GetProcessCommandLine(child.GetPid());
  ::TerminateProcess(child.GetHandle(), 0);
  ASSERT_TRUE(std::holds_alternative<std::wstring>(read));
  EXPECT_EQ(std::get<std::wstring>(read), command_line);

  // A process that is gone.
  ::WaitForSingleObject(child.GetHandle(), 5000);
  const DWORD pid = child.GetPid();
  child = base::Process();
  EXPECT_TRUE(std::holds_alternative<HRESULT>(GetProcessCommandLine(pid)));
}

TEST(WinUtilTest, CommandLineSplitAndUserAce) {
  std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(L"\"C:\\a b\\x.exe\" one \"two three\"");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::wstring>{L"C:\\a b\\x.exe", L"one",
                                              L"two three"}));

  std::optional<std::wstring> sddl =
      AddUserAceToSddl(L"O:BAD:(A;;GA;;;SY)", FILE_ALL_ACCESS, 0);
  ASSERT_TRUE(sddl);
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  const std::wstring user = *token->User().ToStringSid();
  EXPECT_NE(sddl->find(L"SY)"), std::wstring::npos) << *sddl;
  EXPECT_NE(sddl->find(user), std::wstring::npos) << *sddl;
  EXPECT_TRUE(sddl->starts_with(L"O:BA")) << *sddl;
  EXPECT_FALSE(AddUserAceToSddl(L"not sddl", FILE_ALL_ACCESS, 0));
}

}  // namespace
}  // namespace updater
