/*
 * Tests the relaunch decisions, the shell launch helper, the de-elevated launch, the tag's scope
 * preference, the mapping of integrity levels and the security token's privilege calls. Before
 * each ElevationTest case the fixture installs fake queries: the admin answer comes from
 * `g_admin`, UAC always reads as on, and the shell call fails with `g_shell_error` when that is
 * nonzero and otherwise runs the real ShellExecuteExW. The plain TEST cases install no fakes.
 * Several expectations hold only where, as under Wine, there is no shell window and processes run
 * at high integrity.
 */
#include "updater/win/installer/elevation.h"

#include <windows.h>

#include <string>
#include <variant>

#include "base/command_line.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "updater/win/installer/test/scoped_elevation_queries.h"

namespace updater {
namespace {

// The answer FakeIsAdmin gives; SetUp resets it to false and cases set it before calling a
// handler.
bool g_admin = false;
// When nonzero, FakeShellExecute sets it as the last error and fails without calling the shell; 0
// lets the real call run.
DWORD g_shell_error = 0;

bool FakeIsAdmin() { return g_admin; }
bool FakeUacOn() { return true; }
BOOL FakeShellExecute(SHELLEXECUTEINFOW* info) {
  if (g_shell_error) {
    ::SetLastError(g_shell_error);
    return FALSE;
  }
  return ::ShellExecuteExW(info);
}
// Fields in the order ElevationQueries declares them: admin check, UAC check, shell call.
const ElevationQueries kFakeQueries = {&FakeIsAdmin, &FakeUacOn,
                                       &FakeShellExecute};

class ElevationTest : public testing::Test {
 protected:
  // The globals are reset before the fakes are installed, so no value set by an earlier case
  // carries over.
  void SetUp() override {
    g_admin = false;
    g_shell_error = 0;
    SetElevationQueriesForTesting(&kFakeQueries);
  }
  // Null is passed so that later tests no longer see this fixture's fakes.
  void TearDown() override { SetElevationQueriesForTesting(nullptr); }
};

// The fixed program path in front lets the given switches parse as the setup program's own.
base::CommandLine SetupCommandLine(const std::wstring& arguments) {
  return base::CommandLine::FromString(L"C:\\setup\\Quorvex.exe " + arguments);
}

// The guards and the silent refusal are decided before anything starts:
// the program named does not even exist.
TEST_F(ElevationTest, RelaunchRefusedBeforeStarting) {
  // `admin` picks the handler: true calls HandleRunDeElevated, false calls HandleRunElevated.
  struct {
    bool admin;
    const wchar_t* arguments;
    ExitCode expected;
  } cases[] = {
      {false, L"--install=x --expect-elevated",
       ExitCode::kUnexpectedElevationLoop},
      {false, L"--install=x --silent",
       ExitCode::kUnexpectedElevationLoopSilent},
      // The loop guard wins over "silent".
      {false, L"--silent --expect-elevated",
       ExitCode::kUnexpectedElevationLoop},
      {true, L"--install=x --expect-de-elevated",
       ExitCode::kUnexpectedDeElevationLoop},
  };
  for (const auto& c : cases) {
    g_admin = c.admin;
    const base::CommandLine command_line = SetupCommandLine(c.arguments);
    const MetainstallerResult result = c.admin
                                           ? HandleRunDeElevated(command_line)
                                           : HandleRunElevated(command_line);
    EXPECT_EQ(result.exit_code, c.expected) << c.arguments;
    // A refusal carries no extra code, since nothing was started.
    EXPECT_EQ(result.extra_code, 0u) << c.arguments;
  }
}

TEST_F(ElevationTest, DeclinedPromptCarriesTheShellError) {
  // The fake shell call then fails as a declined prompt would, with ERROR_CANCELLED as the last
  // error.
  g_shell_error = ERROR_CANCELLED;
  const MetainstallerResult result =
      HandleRunElevated(SetupCommandLine(L"--install=x"));
  EXPECT_EQ(result.exit_code, ExitCode::kFailedToElevateMetainstaller);
  // HRESULT_FROM_WIN32(ERROR_CANCELLED): 0x80070000 | 1223 (0x4C7).
  EXPECT_EQ(result.extra_code, 0x800704C7u);
}

// Wine has no shell window: an elevated administrator cannot get a medium
// token for the copy, and says so with access denied.
TEST_F(ElevationTest, DeElevationWithoutShellWindow) {
  g_admin = true;
  // Stops the case on a system that has a shell window, where the access-denied outcome would not
  // follow.
  ASSERT_EQ(::GetShellWindow(), nullptr);
  const MetainstallerResult result =
      HandleRunDeElevated(SetupCommandLine(L"--install=x"));
  EXPECT_EQ(result.exit_code, ExitCode::kFailedToDeElevateMetainstaller);
  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), error 5 in the low word.
  EXPECT_EQ(result.extra_code, 0x80070005u);
}

TEST_F(ElevationTest, ShellExecuteWaitsForTheExitCode) {
  // `g_shell_error` is 0 here, so the real shell starts cmd.exe and its exit code 9 comes back
  // through the wait.
  const HResultOr<uint32_t> ran =
      ShellExecuteAndWait(L"cmd.exe", L"/c exit 9", L"open");
  ASSERT_TRUE(std::holds_alternative<uint32_t>(ran));
  EXPECT_EQ(std::get<uint32_t>(ran), 9u);

  const HResultOr<uint32_t> missing =
      ShellExecuteAndWait(L"C:\\no\\such\\program.exe", L"", L"open");
  ASSERT_TRUE(std::holds_alternative<HRESULT>(missing));
  EXPECT_TRUE(FAILED(std::get<HRESULT>(missing)));
}

// Not elevated, the copy starts the ordinary way.
TEST_F(ElevationTest, DeElevatedLaunchWhenNotAdmin) {
  // `g_admin` is still false from SetUp, so this takes the ordinary launch path.
  std::variant<base::Process, DWORD> started =
      RunDeElevated(base::CommandLine::FromString(L"cmd.exe /c exit 4"));
  ASSERT_TRUE(std::holds_alternative<base::Process>(started));
  uint32_t exit_code = 0;
  // The 60-second limit turns a hung child into a failure instead of a hung test.
  ASSERT_TRUE(std::get<base::Process>(started).WaitForExitWithTimeout(
      base::TimeDelta::FromSeconds(60), &exit_code))
      << "cmd.exe /c exit 4 did not end within 60 s";
  EXPECT_EQ(exit_code, 4u);

  // An elevated caller with no shell process to borrow a token from.
  g_admin = true;
  // A shell pid of 0 with an admin answer must yield error 5 (ERROR_ACCESS_DENIED); a process
  // coming back instead makes std::get throw.
  EXPECT_EQ(std::get<DWORD>(RunDeElevated(SetupCommandLine(L""), 0u)), 5u);
}

// Cases cover "prefers" against "true", a missing value, a tag under --handoff, a runtime-mode
// tag, an escaped app name before the value, an unknown value, and a command line without a tag.
TEST(ElevationTagTest, PrefersUserScope) {
  struct {
    const wchar_t* arguments;
    bool prefers;
  } cases[] = {
      {L"--install=appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&needsadmin="
       L"prefers",
       true},
      {L"--install=appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&needsadmin="
       L"true",
       false},
      {L"--install=appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}", false},
      {L"--handoff=appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&needsadmin="
       L"prefers",
       true},
      {L"--install=runtime=true&needsadmin=prefers", true},
      {L"--install=appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname="
       L"Setup%20Test&needsadmin=prefers",
       true},
      {L"--install=appguid=a&needsadmin=maybe", false},
      {L"--system", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TagPrefersUserScope(SetupCommandLine(c.arguments)), c.prefers)
        << c.arguments;
  }
}

// The table pins the edges: below 0x1000 is untrusted, 0x1000 low, 0x2000 through 0x2FFF medium,
// and 0x3000 and above, up to 0xFFFFFFFF, high.
TEST(IntegrityLevelTest, Levels) {
  struct {
    uint32_t rid;
    IntegrityLevel level;
  } cases[] = {
      {0, IntegrityLevel::kUntrusted},   {0xFFF, IntegrityLevel::kUntrusted},
      {0x1000, IntegrityLevel::kLow},    {0x2000, IntegrityLevel::kMedium},
      {0x2FFF, IntegrityLevel::kMedium}, {0x3000, IntegrityLevel::kHigh},
      {0x4000, IntegrityLevel::kHigh},   {0xFFFFFFFF, IntegrityLevel::kHigh},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntegrityLevelFromRid(c.rid), c.level) << c.rid;
  }
  EXPECT_EQ(GetTokenIntegrityLevel(nullptr), IntegrityLevel::kUnknown);
  // Wine runs every process at high integrity.
  EXPECT_EQ(GetProcessIntegrityLevel(::GetCurrentProcessId()),
            IntegrityLevel::kHigh);
  // A process id not expected to exist gives kUnknown.
  EXPECT_EQ(GetProcessIntegrityLevel(0xFFFFFFF0), IntegrityLevel::kUnknown);
}

// SetPrivilege reports whether the privilege was enabled before the change, so the third call,
// restoring the first call's prior state, sees the state the second call left (disabled).
TEST(SecurityTokenTest, PrivilegeChangeReportsThePreviousState) {
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentProcess(
          false, TOKEN_ADJUST_PRIVILEGES | TOKEN_DUPLICATE);
  ASSERT_TRUE(token);
  const auto first = token->SetPrivilege(SE_IMPERSONATE_NAME, true);
  ASSERT_TRUE(first.succeeded);
  const auto second = token->SetPrivilege(SE_IMPERSONATE_NAME, false);
  ASSERT_TRUE(second.succeeded);
  EXPECT_TRUE(second.was_enabled);
  const auto third =
      token->SetPrivilege(SE_IMPERSONATE_NAME, first.was_enabled);
  EXPECT_TRUE(third.succeeded);
  EXPECT_FALSE(third.was_enabled);
  // A privilege name the system does not know is reported as a failure.
  EXPECT_FALSE(token->SetPrivilege(L"SeNoSuchPrivilege", true).succeeded);

  std::optional<base::win::SecurityToken> primary =
      token->DuplicatePrimary(TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE);
  ASSERT_TRUE(primary);
  // The type starts as TokenImpersonation, so reading TokenPrimary proves the query wrote it.
  TOKEN_TYPE type = TokenImpersonation;
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(primary->get(), TokenType, &type,
                                    sizeof(type), &size));
  EXPECT_EQ(type, TokenPrimary);
}

}  // namespace
}  // namespace updater
