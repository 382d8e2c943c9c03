/*
 * Tests the setup flow's helpers one at a time, without building a setup program: the argument
 * builder, the configuration parser, the offline folder search and the child-process runner. Each
 * test feeds one function a table of inputs, a temporary folder or a real system program. It then
 * checks the returned exit code and extra code, or the text left in the output buffer.
 */
#include "updater/win/installer/setup_flow.h"

#include <windows.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "updater/win/installer/string.h"

namespace updater {
namespace {

// The switches BuildUpdaterArguments adds when neither "enable-logging" nor "vmodule" is given;
// the expected texts below are built from this string.
constexpr wchar_t kLogging[] =
    L"--enable-logging --vmodule=*/components/winhttp/*=1,"
    L"*/components/update_client/*=2,*/quiren/enterprise_companion/*=2,"
    L"*/quiren/updater/*=2";

// The test program carries no tag, so nothing is added for "install".
TEST(BuildUpdaterArgumentsTest, Arguments) {
  // The cases show that switches keep their order and come before loose arguments ("plain" ends up
  // last). A given "enable-logging" and "vmodule" stop both additions.
  struct {
    const wchar_t* arguments;
    ExitCode code;
    std::wstring expected;
  } cases[] = {
      {L"", ExitCode::kInvalidOption, L""},
      {L"--install=appguid=x", ExitCode::kSuccess,
       std::wstring(L"--install=appguid=x ") + kLogging},
      {L"plain", ExitCode::kSuccess, std::wstring(kLogging) + L" plain"},
      {L"--enable-logging --vmodule=x=1 --silent", ExitCode::kSuccess,
       L"--enable-logging --vmodule=x=1 --silent"},
      // The legacy syntax arrives already converted; an empty "install"
      // is no install.
      {L"--install=", ExitCode::kSuccess,
       std::wstring(L"--install ") + kLogging},
  };
  for (const auto& c : cases) {
    wchar_t buffer[kArgumentCapacity + 1];
    // The seeded character shows that the empty-input failure still writes an empty string rather
    // than leaving the buffer untouched.
    buffer[0] = L'x';
    const MetainstallerResult result =
        BuildUpdaterArguments(base::CommandLine::FromString(
                                  std::wstring(L"Quorvex.exe ") + c.arguments),
                              buffer, kArgumentCapacity);
    EXPECT_EQ(result.exit_code, c.code) << c.arguments;
    EXPECT_EQ(std::wstring(buffer), c.expected) << c.arguments;
  }
}

// 8190 characters of text fit the buffer with its NUL; 8191 do not.
TEST(BuildUpdaterArgumentsTest, LongestText) {
  const size_t logging = std::wstring(kLogging).size();
  for (const size_t length : {size_t{8190}, size_t{8191}}) {
    // "--a=" + value + " " + logging switches.
    const std::wstring value(length - 4 - 1 - logging, L'v');
    wchar_t buffer[kArgumentCapacity + 1];
    const MetainstallerResult result = BuildUpdaterArguments(
        base::CommandLine::FromString(L"Quorvex.exe --a=" + value), buffer,
        kArgumentCapacity);
    if (length == 8190) {
      EXPECT_EQ(result.exit_code, ExitCode::kSuccess);
      EXPECT_EQ(SafeStrLen(buffer, kArgumentCapacity), 8190u);
    } else {
      EXPECT_EQ(result.exit_code, ExitCode::kCommandStringOverflow);
      // On overflow the buffer is left empty, not holding a cut-off text.
      EXPECT_STREQ(buffer, L"");
    }
  }
}

TEST(MetainstallerConfigurationTest, InvalidSwitch) {
  struct {
    const wchar_t* command_line;
    bool invalid;
  } cases[] = {
      {L"Quorvex.exe --invalid-switch", true},
      {L"Quorvex.exe --silent --INVALID-Switch", true},
      {L"Quorvex.exe --invalid-switch=1", false},
      {L"Quorvex.exe -invalid-switch", false},
      // Only arguments after the program count.
      {L"--invalid-switch --silent", false},
  };
  // The switch name matches regardless of case. A value or a single dash keeps it from matching,
  // and the first token is taken as the program.
  for (const auto& c : cases) {
    MetainstallerConfiguration config;
    // Parsing fails only on text that cannot be split, which none of these cases are.
    ASSERT_TRUE(ParseMetainstallerConfiguration(c.command_line, &config));
    EXPECT_EQ(config.invalid_switch, c.invalid) << c.command_line;
  }
}

TEST(FindOfflineInstallDirectoryTest, FirstGuidFolder) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  // Without any bin\Offline folder the search simply finds nothing.
  EXPECT_FALSE(FindOfflineInstallDirectory(temp.GetPath()));

  const base::FilePath offline =
      temp.GetPath().Append(base::FilePath(L"bin\\Offline"));
  ASSERT_TRUE(
      base::CreateDirectoryWithParents(offline.AppendComponent(L"app")));
  // A file named like a GUID is no offline folder.
  ASSERT_TRUE(base::WriteFile(
      offline.AppendComponent(L"{11111111-1111-1111-1111-111111111111}"), ""));
  // Neither a folder not named by a GUID nor a file named by one is taken.
  EXPECT_FALSE(FindOfflineInstallDirectory(temp.GetPath()));

  const base::FilePath guid =
      offline.AppendComponent(L"{8A69D345-D564-463C-AFF1-A69D9E530F96}");
  ASSERT_TRUE(base::CreateDirectoryWithParents(guid));
  const std::optional<base::FilePath> found =
      FindOfflineInstallDirectory(temp.GetPath());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value(), guid.value());
}

// The two missing-path outcomes carry the program's file attributes as the extra code, which is
// INVALID_FILE_ATTRIBUTES when the file is absent.
TEST(RunUpdaterProcessTest, Outcomes) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::wstring missing_file =
      temp.GetPath().AppendComponent(L"updater.exe").value();
  MetainstallerResult result =
      RunUpdaterProcess(missing_file.c_str(), L"--install=x");
  EXPECT_EQ(result.exit_code, ExitCode::kRunSetupFailedFileNotFound);
  EXPECT_EQ(result.extra_code, INVALID_FILE_ATTRIBUTES);

  const std::wstring missing_folder =
      temp.GetPath().Append(base::FilePath(L"bin\\updater.exe")).value();
  result = RunUpdaterProcess(missing_folder.c_str(), L"--install=x");
  EXPECT_EQ(result.exit_code, ExitCode::kRunSetupFailedPathNotFound);
  EXPECT_EQ(result.extra_code, INVALID_FILE_ATTRIBUTES);

  // A folder is no program.
  result = RunUpdaterProcess(temp.GetPath().value().c_str(), L"--install=x");
  EXPECT_EQ(result.exit_code, ExitCode::kRunSetupFailedCouldNotCreateProcess);
  // A start failure carries the system error, so only that it is nonzero is checked.
  EXPECT_NE(result.extra_code, 0u);

  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  // A real child ends with 5, which arrives as the extra code next to kChildProcessRan.
  result = RunUpdaterProcess(cmd.c_str(), L"/c exit 5");
  EXPECT_EQ(result.exit_code, ExitCode::kChildProcessRan);
  EXPECT_EQ(result.extra_code, 5u);

  // The whole command line, quoted path included, must fit the buffer.
  const std::wstring too_long(kArgumentCapacity - cmd.size() - 1, L'a');
  result = RunUpdaterProcess(cmd.c_str(), too_long.c_str());
  EXPECT_EQ(result.exit_code, ExitCode::kCommandStringOverflow);
}

}  // namespace
}  // namespace updater
