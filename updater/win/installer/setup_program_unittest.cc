// The setup program run whole. Each test assembles a setup program the way
// a release is made: Debian's 7z packs a payload (here a stand-in for
// updater.exe that records how it was started), UpdateResourceW puts it
// into a copy of the test-only Quorvex.exe as resource "B7", and
// osslsigncode signs the copy with a tag certificate. The failure pings go
// to the local test update server, whose request log the tests read.

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "updater/e2e_test_requests.h"
#include "updater/win/installer/exit_code.h"
#include "updater/win/installer/installer_error.h"
#include "updater/win/installer/setup_test_util.h"

namespace updater {
namespace {

using test::RunHostShell;
using test::ToWindowsPath;

constexpr char kUpdaterAppId[] = "{6e8ffa8f-e7e2-4000-9884-589283c27015}";
constexpr char kAppGuid[] = "{8A69D345-D564-463C-AFF1-A69D9E530F96}";
constexpr char kOfflineGuid[] = "{9C8D4F8E-2A45-4B7B-9E05-1A0F2B3C4D5E}";
constexpr DWORD kRunLimitMs = 90000;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The Linux folder where one test assembles and runs its program.
std::string WorkDir() {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  return std::string(SETUP_TEST_DIR) + "/" + info->name();
}

enum class Payload {
  kStandIn,    // bin\updater.exe and bin\uninstall.cmd
  kOffline,    // and bin\Offline\{GUID}\OfflineManifest.gup
  kNoUpdater,  // bin\uninstall.cmd alone
  kLarge,      // the stand-in and 16 MiB more to unpack
};

struct RunResult {
  uint32_t exit_code = 0;
  // The error box's caption and text, when one was shown.
  std::wstring box_caption;
  std::wstring box_text;
  // Whether the splash window was seen while the program ran.
  bool splash_seen = false;
};

class SetupProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = WorkDir();
    RunHostShell("rm -rf " + Quote(dir_) + " && mkdir -p " + Quote(dir_));
    ASSERT_TRUE(base::DirectoryExists(base::FilePath(ToWindowsPath(dir_))));
    record_ = ToWindowsPath(dir_ + "/record.txt");
    ::SetEnvironmentVariableW(L"NORV_STAND_IN_RECORD", record_.c_str());
    ::SetEnvironmentVariableW(L"NORV_STAND_IN_EXIT_CODE", nullptr);
    ASSERT_TRUE(base::GetSecureTempDirectory(&secure_temp_));
    temp_before_ = NorvTempFolders();
    pings_before_ = Pings().size();
  }

  void TearDown() override {
    // Neither the extraction nor the unpack folder is left.
    std::set<std::wstring> after = NorvTempFolders();
    for (const std::wstring& folder : after) {
      EXPECT_TRUE(temp_before_.count(folder)) << "left behind: " << folder;
    }
  }

  // Builds Quorvex.exe in the work folder with `payload` under the
  // resource name `resource`, tagged with `tag` (none when empty), and
  // test_constants.json with `setup` (a JSON object text) beside it.
  void MakeProgram(Payload payload, const std::string& tag,
                   const std::string& setup = "{}",
                   const wchar_t* resource = L"UPDATER.PACKED.7Z") {
    const std::string p = dir_ + "/payload";
    std::string script = "set -e; mkdir -p " + Quote(p + "/bin") + "; cd " +
                         Quote(p) + "; echo '@exit /b 0' > bin/uninstall.cmd; ";
    if (payload != Payload::kNoUpdater) {
      script += "cp " + Quote(SETUP_STAND_IN) + " bin/updater.exe; ";
    }
    if (payload == Payload::kLarge) {
      script += "head -c 16777216 /dev/urandom > bin/filler.bin; ";
    }
    if (payload == Payload::kOffline) {
      const std::string offline = std::string("bin/Offline/") + kOfflineGuid;
      script += "mkdir -p '" + offline + "'; echo '<response/>' > '" + offline +
                "/OfflineManifest.gup'; ";
    }
    script += "echo staged";
    ASSERT_NE(RunHostShell(script).find("staged"), std::string::npos);

    const std::string program = dir_ + "/Quorvex.exe";
    ASSERT_EQ(test::MakeSetupProgram(QUORVEX_TEST_PROGRAM, p, MAKE_TAGGED_SETUP,
                                     tag, program, resource),
              "");
    program_ = ToWindowsPath(program);
    ASSERT_TRUE(base::PathExists(base::FilePath(program_)));

    const std::string constants =
        "{\"url\": \"" + ServerUrl() + "\", \"setup\": " + setup + "}";
    ASSERT_TRUE(base::WriteFile(
        base::FilePath(ToWindowsPath(dir_ + "/test_constants.json")),
        constants));
  }

  // Runs the program with `arguments` until it ends; an error box that it
  // shows is read and then closed with xdotool.
  RunResult Run(const std::wstring& arguments) {
    RunResult result;
    std::wstring command_line = L"\"" + program_ + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(::CreateProcessW(program_.c_str(), command_line.data(), nullptr,
                                 nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &info))
        << ::GetLastError();
    if (!info.hProcess) return result;
    ::CloseHandle(info.hThread);
    const DWORD start = ::GetTickCount();
    DWORD closed_at = 0;
    while (::WaitForSingleObject(info.hProcess, 10) == WAIT_TIMEOUT) {
      HWND splash = ::FindWindowW(L"NorvSetupSplashScreen", nullptr);
      if (splash && ::IsWindowVisible(splash)) result.splash_seen = true;
      if (::GetTickCount() - start > kRunLimitMs) {
        ADD_FAILURE() << "the setup program did not end";
        ::TerminateProcess(info.hProcess, 1);
        break;
      }
      HWND box = test::FindMessageBox();
      if (!box) continue;
      if (!closed_at) {
        result.box_caption = test::WindowText(box);
        result.box_text = test::MessageBoxText(box);
        EXPECT_TRUE(
            test::CloseWindowWithXdotool(base::WideToUtf8(result.box_caption)));
        closed_at = ::GetTickCount();
      } else if (::GetTickCount() - closed_at > 10000) {
        ADD_FAILURE() << "Escape did not close the box";
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        closed_at = ::GetTickCount();
      }
    }
    DWORD exit_code = 0;
    ::GetExitCodeProcess(info.hProcess, &exit_code);
    ::CloseHandle(info.hProcess);
    result.exit_code = exit_code;
    return result;
  }

  void SetStandInExitCode(int code) {
    ::SetEnvironmentVariableW(L"NORV_STAND_IN_EXIT_CODE",
                              std::to_wstring(code).c_str());
  }

  // The stand-in's records: path, command line, whether uninstall.cmd was
  // beside it; three lines per start.
  std::vector<std::string> Record() {
    std::string text;
    base::ReadFileToString(base::FilePath(record_), &text);
    return base::SplitStringByChars(text, "\n", base::WhitespaceMode::Trim,
                                    base::SplitResultMode::WantNonEmpty);
  }

  static base::ValueDict ServerInfo() {
    std::string text;
    base::ReadFileToString(base::FilePath(ToWindowsPath(NORV_E2E_SERVER_INFO)),
                           &text);
    std::optional<base::ValueDict> info = base::ReadJsonDict(text);
    return info ? std::move(*info) : base::ValueDict();
  }
  static std::string ServerUrl() {
    const base::ValueDict info = ServerInfo();
    const std::string* url = info.FindString("url");
    return url ? *url : std::string();
  }

  // The setup program's failure pings, in order. Other entries install
  // the updater meanwhile and ping the same server for the same app: only
  // the setup program's pings carry its exit codes (73xxx) with no error
  // category.
  static std::vector<base::ValueDict> Pings() {
    const base::ValueDict info = ServerInfo();
    const std::string* log = info.FindString("requests_log");
    std::string text;
    if (log) base::ReadFileToString(base::FilePath(ToWindowsPath(*log)), &text);
    std::vector<base::ValueDict> pings;
    for (base::ValueDict& event :
         test::PingEvents(test::ParseJsonLines(text), kUpdaterAppId, 2)) {
      const int code = event.FindInt("errorcode").value_or(0);
      if (code / 1000 == 73 && event.FindInt("errorcat").value_or(0) == 0) {
        pings.push_back(std::move(event));
      }
    }
    return pings;
  }
  std::vector<base::ValueDict> NewPings() {
    std::vector<base::ValueDict> pings = Pings();
    pings.erase(pings.begin(),
                pings.begin() + std::min(pings_before_, pings.size()));
    return pings;
  }
  void ExpectOnePing(ExitCode code, uint32_t extra_code) {
    const std::vector<base::ValueDict> pings = NewPings();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].FindInt("eventresult").value_or(-1), 0);
    EXPECT_EQ(pings[0].FindInt("errorcode").value_or(0),
              static_cast<int32_t>(code));
    EXPECT_EQ(pings[0].FindInt("extracode1").value_or(0),
              static_cast<int32_t>(extra_code));
  }

  std::set<std::wstring> NorvTempFolders() const {
    std::set<std::wstring> folders;
    base::FileEnumerator entries(
        secure_temp_, false, base::FileEnumerator::TYPE_DIRECTORIES, L"Norv*");
    for (base::FilePath path = entries.Next(); !path.empty();
         path = entries.Next()) {
      folders.insert(path.value());
    }
    return folders;
  }

  std::string dir_;
  std::wstring record_;
  std::wstring program_;
  base::FilePath secure_temp_;
  std::set<std::wstring> temp_before_;
  size_t pings_before_ = 0;
};

// `global` comes first: what follows "appguid" belongs to that app.
std::string Tag(const std::string& needs_admin,
                const std::string& global = std::string()) {
  return global + std::string("appguid=") + kAppGuid +
         "&appname=Setup%20Test&needsadmin=" + needs_admin;
}

TEST_F(SetupProgramTest, NoTagNoArguments) {
  MakeProgram(Payload::kStandIn, "");
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 73118u);
  EXPECT_EQ(run.box_caption, L"Tarvelune Installer");
  EXPECT_EQ(run.box_text, GetLocalizedMetainstallerErrorString(
                              ExitCode::kInvalidOption, 0, L""));
  EXPECT_NE(run.box_text.find(L"INVALID_OPTION"), std::wstring::npos)
      << run.box_text;
  ExpectOnePing(ExitCode::kInvalidOption, 0);
  EXPECT_TRUE(Record().empty());
}

TEST_F(SetupProgramTest, SilentFailureShowsNoBoxButPings) {
  MakeProgram(Payload::kStandIn, "", R"({"admin": "no"})");
  const RunResult run = Run(L"--silent --invalid-switch");
  EXPECT_EQ(run.exit_code, 73118u);
  EXPECT_TRUE(run.box_caption.empty());
  ExpectOnePing(ExitCode::kInvalidOption, 0);
  EXPECT_TRUE(Record().empty());
}

// Seen from outside: the splash shows while a large payload unpacks,
// except with "silent".
TEST_F(SetupProgramTest, SplashShowsUnlessSilent) {
  MakeProgram(Payload::kLarge, Tag("true"));
  EXPECT_TRUE(Run(L"").splash_seen);
  EXPECT_FALSE(Run(L"--silent").splash_seen);
  EXPECT_EQ(Record().size(), 6u);
}

TEST_F(SetupProgramTest, ResourceNotNamedForTheUpdater) {
  MakeProgram(Payload::kStandIn, Tag("true"), "{}", L"PAYLOAD.7Z");
  const RunResult run = Run(L"--silent");
  EXPECT_EQ(run.exit_code, 73057u);
  ExpectOnePing(ExitCode::kUnpackingFailed, 0);
  EXPECT_TRUE(Record().empty());
}

// The box speaks the tag's language and names its bundle.
TEST_F(SetupProgramTest, PayloadWithoutUpdater) {
  MakeProgram(Payload::kNoUpdater,
              Tag("true", "lang=de&bundlename=Setup%20Test%20Bundle&"));
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 73122u);
  EXPECT_EQ(run.box_caption, L"Setup Test Bundle-Installationsprogramm");
  EXPECT_EQ(run.box_text,
            GetLocalizedMetainstallerErrorString(
                ExitCode::kRunSetupFailedFileNotFound, 0xFFFFFFFF, L"de"));
  ExpectOnePing(ExitCode::kRunSetupFailedFileNotFound, 0xFFFFFFFF);
}

TEST_F(SetupProgramTest, UpdaterExitCodePassesOn) {
  const std::string tag = Tag("true");
  MakeProgram(Payload::kStandIn, tag);
  SetStandInExitCode(5);
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 5u);
  EXPECT_TRUE(run.box_caption.empty());
  EXPECT_TRUE(NewPings().empty());

  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  // bin\updater.exe in a private folder that is gone now.
  const base::FilePath updater(base::Utf8ToWide(record[0]));
  EXPECT_EQ(updater.BaseName().value(), L"updater.exe");
  EXPECT_TRUE(base::FilePath(secure_temp_).IsParentOf(updater)) << record[0];
  EXPECT_FALSE(base::PathExists(updater.DirName().DirName()));
  EXPECT_NE(record[1].find("--install=" + tag + " "), std::string::npos)
      << record[1];
  EXPECT_NE(record[1].find(" --enable-logging --vmodule=*/components/winhttp/*"
                           "=1,*/components/update_client/*=2,"
                           "*/quiren/enterprise_companion/*=2,"
                           "*/quiren/updater/*=2"),
            std::string::npos)
      << record[1];
  EXPECT_EQ(record[1].find("offlinedir"), std::string::npos);
  // Beside it and with no handle of the setup program still open on either
  // file: a program started while its file is still held fails to start.
  EXPECT_EQ(record[2], "uninstall.cmd beside");
}

// A non-empty "install" on the command line wins over the file's tag.
TEST_F(SetupProgramTest, OfflinePayloadAndGivenInstall) {
  MakeProgram(Payload::kOffline, Tag("true"));
  const std::string given = Tag("true", "lang=fr&");
  const RunResult run = Run(L"--install=" + base::Utf8ToWide(given));
  EXPECT_EQ(run.exit_code, 0u);
  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_NE(record[1].find("--install=" + given + " "), std::string::npos)
      << record[1];
  EXPECT_NE(record[1].find(std::string(" --offlinedir=") + kOfflineGuid),
            std::string::npos)
      << record[1];
  EXPECT_EQ(record[1].find("Offline\\"), std::string::npos) << record[1];
}

// Wine's "runas" starts the copy at once: here only the copy is told it is
// elevated, so it goes on and runs the updater.
TEST_F(SetupProgramTest, ElevatedCopyRunsTheFlow) {
  MakeProgram(Payload::kStandIn, Tag("true"), R"({"admin": "until-elevated"})");
  SetStandInExitCode(7);
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 7u);
  EXPECT_TRUE(run.box_caption.empty());
  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_NE(record[1].find("--expect-elevated"), std::string::npos)
      << record[1];
  EXPECT_TRUE(NewPings().empty());
}

TEST_F(SetupProgramTest, LoopGuards) {
  MakeProgram(Payload::kStandIn, Tag("true"), R"({"admin": "no"})");
  EXPECT_EQ(Run(L"--silent --expect-elevated").exit_code, 73113u);
  // A machine install that silence keeps from prompting.
  EXPECT_EQ(Run(L"--silent").exit_code, 73115u);
  EXPECT_TRUE(Record().empty());
}

TEST_F(SetupProgramTest, DeElevationLoopGuard) {
  MakeProgram(Payload::kStandIn, Tag("false"), R"({"uac_on": 1})");
  EXPECT_EQ(Run(L"--silent --expect-de-elevated").exit_code, 73114u);
  ExpectOnePing(ExitCode::kUnexpectedDeElevationLoop, 0);
}

// Wine's administrator has no shell window whose token a per-user copy
// could take; told it is no administrator, the program installs per-user
// in its own process.
TEST_F(SetupProgramTest, UserScope) {
  MakeProgram(Payload::kStandIn, Tag("false"));
  const RunResult refused = Run(L"--silent");
  EXPECT_EQ(refused.exit_code, 73120u);
  ExpectOnePing(ExitCode::kFailedToDeElevateMetainstaller, 0x80070005);

  MakeProgram(Payload::kStandIn, Tag("false"), R"({"admin": "no"})");
  EXPECT_EQ(Run(L"").exit_code, 0u);
  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[1].find("prefers-user"), std::string::npos) << record[1];
  EXPECT_EQ(record[1].find("expect-"), std::string::npos) << record[1];
}

TEST_F(SetupProgramTest, DeclinedElevationPrompt) {
  MakeProgram(Payload::kStandIn, Tag("true"),
              R"({"admin": "no", "shell_execute_error": 1223})");
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 73119u);
  EXPECT_EQ(run.box_text,
            GetLocalizedMetainstallerErrorString(
                ExitCode::kFailedToElevateMetainstaller, 0x800704C7, L""));
  EXPECT_EQ(
      run.box_text.rfind(L"Failed to run setup with elevated privileges. ", 0),
      0u)
      << run.box_text;
  ExpectOnePing(ExitCode::kFailedToElevateMetainstaller, 0x800704C7);
  EXPECT_TRUE(Record().empty());
}

// A tag that only prefers a machine install goes on per-user.
TEST_F(SetupProgramTest, DeclinedPromptWhenUserScopeWillDo) {
  MakeProgram(Payload::kStandIn, Tag("prefers"),
              R"({"admin": "no", "shell_execute_error": 1223})");
  const RunResult run = Run(L"");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_TRUE(run.box_caption.empty());
  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_NE(record[1].find(" --prefers-user"), std::string::npos) << record[1];
  EXPECT_TRUE(NewPings().empty());
}

TEST_F(SetupProgramTest, ArgumentsTooLong) {
  MakeProgram(Payload::kStandIn, "", R"({"admin": "no"})");
  const RunResult run = Run(L"--silent --a=" + std::wstring(8191, L'a'));
  EXPECT_EQ(run.exit_code, 73105u);
  ExpectOnePing(ExitCode::kCommandStringOverflow, 0);
}

}  // namespace
}  // namespace updater
