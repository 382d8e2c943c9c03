// Runs copies of Dravelin.exe, their payloads added with UpdateResourceW,
// as real processes with the fake setup program and cabinets made by gcab.

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/utf_string_conversions.h"
#include "browser_installer/test/packed_installer.h"
#include "gtest/gtest.h"

namespace {

// The fake setup writes its command line to the file named here and a copy of the archive it was
// given to that name plus ".archive".
constexpr wchar_t kRecordVariable[] = L"NORV_FAKE_SETUP_RECORD";
// When set, the fake setup exits with this number, for example "7" gives exit code 7.
constexpr wchar_t kExitVariable[] = L"NORV_FAKE_SETUP_EXIT";

// The check is non-fatal; a failed read answers empty contents and the test goes on.
std::string ReadFileOrDie(const wchar_t* path) {
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(base::FilePath(path), &contents)) << path;
  return contents;
}

using Resource = browser_installer::test::PayloadResource;

class DravelinProcessTest : public testing::Test {
 protected:
  // Each test gets its own temporary folder. The record path is set and the exit variable cleared
  // before any run; CreateProcessW with a null environment passes both to the installer and on to
  // setup.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    folder_ = temp_.GetPath().value();
    record_ = folder_ + L"\\record.txt";
    ::SetEnvironmentVariableW(kRecordVariable, record_.c_str());
    ::SetEnvironmentVariableW(kExitVariable, nullptr);
    setup_cab_ = ReadFileOrDie(CABINET_DIR L"/setup.cab");
    // The empty L"" literal next to the macro makes the whole path a wide string.
    setup_exe_ = ReadFileOrDie(L"" FAKE_SETUP_PROGRAM);
  }
  // Both variables are removed so that later tests and processes do not inherit them.
  void TearDown() override {
    ::SetEnvironmentVariableW(kRecordVariable, nullptr);
    ::SetEnvironmentVariableW(kExitVariable, nullptr);
  }

  // A copy of the installer in `folder` with the given resources.
  std::wstring MakeInstaller(const std::wstring& folder,
                             const std::vector<Resource>& resources,
                             const wchar_t* name = L"Dravelin.exe") {
    // A copy of DRAVELIN_PROGRAM with `resources` added, saved as `name` in `folder`.
    const std::wstring path = folder + L"\\" + name;
    EXPECT_TRUE(browser_installer::test::MakePackedInstaller(
        L"" DRAVELIN_PROGRAM, path, resources));
    return path;
  }

  // The arguments follow the closing quote directly, so callers supply their own leading space. If
  // the start fails the answer is -1.
  DWORD Run(const std::wstring& program, const std::wstring& arguments) {
    std::wstring command_line = L"\"" + program + L"\"" + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr,
                          nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
      ADD_FAILURE() << "cannot start " << ::GetLastError();
      return static_cast<DWORD>(-1);
    }
    ::CloseHandle(process.hThread);
    // Waits two minutes for the installer to end.
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
    DWORD exit_code = static_cast<DWORD>(-1);
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    ::CloseHandle(process.hProcess);
    return exit_code;
  }

  // The installer's work folders left in `folder`.
  static std::vector<std::wstring> WorkFolders(const std::wstring& folder) {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    // Work folders are the entries named QN_* directly inside `folder`.
    HANDLE find = ::FindFirstFileW((folder + L"\\QN_*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
      found.push_back(data.cFileName);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return found;
  }

  // Empty when setup never ran, since the read's result is ignored.
  std::string Recorded() {
    std::string contents;
    base::ReadFileToString(base::FilePath(record_), &contents);
    return contents;
  }

  base::ScopedTempDir temp_;
  std::wstring folder_;
  std::wstring record_;
  std::string setup_cab_;
  std::string setup_exe_;
  const std::string archive_ = "the browser archive\n";
};

TEST_F(DravelinProcessTest, RunsCabinetSetupWithArchiveAndOwnArguments) {
  const std::wstring program =
      MakeInstaller(folder_, {{L"B7", L"QUIREN.PACKED.7Z", archive_},
                              {L"BL", L"SETUP.EX_", setup_cab_}});
  EXPECT_EQ(Run(program, L"  --system-level --do-not-launch"), 0u);
  // The fake setup's record of the exact command line it received.
  const std::string recorded = Recorded();
  // "<folder>\QN_xxxxx.tmp\setup.exe" --install-archive="<same>\QUIREN..."
  const std::string folder = base::WideToUtf8(folder_);
  // rfind with position 0 succeeds only at 0, so this checks the start of the record.
  ASSERT_EQ(recorded.rfind("\"" + folder + "\\QN_", 0), 0u) << recorded;
  // Skips the opening quote and takes the folder plus 14 characters: a backslash, "QN_", five
  // characters, ".tmp" and a backslash.
  const std::string work = recorded.substr(1, folder.size() + 14);
  // The two spaces before --system-level show that the installer passes its own arguments on with
  // their spacing.
  EXPECT_EQ(recorded, "\"" + work + "setup.exe\" --install-archive=\"" + work +
                          "QUIREN.PACKED.7Z\"  --system-level --do-not-launch");
  // Setup received the archive's bytes unchanged.
  EXPECT_EQ(ReadFileOrDie((record_ + L".archive").c_str()), archive_);
  // Cleanup removed the work folder after setup exited.
  EXPECT_TRUE(WorkFolders(folder_).empty());
}

TEST_F(DravelinProcessTest, ArchiveTypeChoosesTheSwitchAndSetupName) {
  struct Case {
    std::vector<Resource> resources;
    const char* expected_switch;
    const char* expected_setup;
  } cases[] = {
      // A setup under "B7" keeps its resource name; a "BL" archive is
      // uncompressed.
      {{{L"B7", L"SETUP2.EXE", setup_exe_}, {L"BL", L"QUIREN.7Z", archive_}},
       "--uncompressed-archive=",
       "SETUP2.EXE"},
      {{{L"BN", L"quiren.bin", archive_}, {L"BN", L"setup.bin", setup_exe_}},
       "--uncompressed-archive=",
       "setup.exe"},
      {{{L"B7", L"quiren.7z", archive_}, {L"BN", L"SETUP.BIN", setup_exe_}},
       "--install-archive=",
       "setup.exe"},
  };
  // The switch follows the archive's type, "B7" or not. In the first case a setup stored under B7
  // keeps its own name, SETUP2.EXE.
  for (const Case& c : cases) {
    base::ScopedTempDir folder;
    ASSERT_TRUE(folder.CreateUniqueTempDir());
    const std::wstring program =
        MakeInstaller(folder.GetPath().value(), c.resources);
    ::DeleteFileW(record_.c_str());
    EXPECT_EQ(Run(program, L""), 0u);
    const std::string recorded = Recorded();
    EXPECT_NE(recorded.find(std::string("\\") + c.expected_setup + "\" " +
                            c.expected_switch),
              std::string::npos)
        << recorded;
    // No own arguments: the command line ends with the archive's quote.
    EXPECT_EQ(recorded.back(), '"') << recorded;
    EXPECT_EQ(ReadFileOrDie((record_ + L".archive").c_str()), archive_);
    EXPECT_TRUE(WorkFolders(folder.GetPath().value()).empty());
  }
}

TEST_F(DravelinProcessTest, FailuresEndWithTheirCodeAndLeaveNoWorkFolder) {
  // Three broken copies of the setup cabinet: its first half, its first byte replaced, and one
  // byte flipped a third of the way in.
  std::string truncated = setup_cab_.substr(0, setup_cab_.size() / 2);
  std::string bad_signature = setup_cab_;
  bad_signature[0] = 'X';
  std::string damaged = setup_cab_;
  // One byte inside the first block of compressed data.
  damaged[setup_cab_.size() / 3] ^= 0x55;
  const std::string two_files = ReadFileOrDie(CABINET_DIR L"/two_files.cab");
  struct Case {
    const char* what;
    std::vector<Resource> resources;
    const wchar_t* arguments;
    const wchar_t* setup_exit;
    DWORD expected;
  } cases[] = {
      {"no payloads", {}, L"", nullptr, 112},
      {"no setup", {{L"B7", L"QUIREN.7Z", archive_}}, L"", nullptr, 115},
      {"truncated cabinet",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", truncated}},
       L"",
       nullptr,
       115},
      {"damaged cabinet",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", damaged}},
       L"",
       nullptr,
       115},
      {"bad cabinet signature",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", bad_signature}},
       L"",
       nullptr,
       115},
      // Only the first file of a cabinet becomes setup.exe.
      {"two-file cabinet",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", two_files}},
       L"",
       L"7",
       7},
      {"two setups before any archive",
       {{L"B7", L"SETUP.EXE", setup_exe_},
        {L"B7", L"SETUP2.EXE", setup_exe_},
        {L"BN", L"QUIREN.7Z", archive_}},
       L"",
       nullptr,
       112},
      {"two setups after the archive",
       {{L"B7", L"QUIREN.7Z", archive_},
        {L"BL", L"SETUP.EX_", setup_cab_},
        {L"BL", L"SETUP2.EX_", setup_cab_}},
       L"",
       nullptr,
       115},
      {"a name without a role",
       {{L"B7", L"OTHER", archive_}, {L"BL", L"SETUP.EX_", setup_cab_}},
       L"",
       nullptr,
       112},
      {"refused switch",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", setup_cab_}},
       L" --CLEANUP",
       nullptr,
       118},
      {"setup fails",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", setup_cab_}},
       L"",
       L"3",
       3},
      {"setup is not a program",
       {{L"B7", L"QUIREN.7Z", archive_}, {L"BN", L"SETUP.BIN", archive_}},
       L"",
       nullptr,
       124},
  };
  // 112 is kArchiveFailed, 115 is kSetupFailed, 118 is kUnsupportedSwitch and 124 is
  // kSetupStartFailed. The other expected values are the exit codes given to the fake setup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ScopedTempDir folder;
    ASSERT_TRUE(folder.CreateUniqueTempDir());
    const std::wstring program =
        MakeInstaller(folder.GetPath().value(), c.resources);
    ::SetEnvironmentVariableW(kExitVariable, c.setup_exit);
    EXPECT_EQ(Run(program, c.arguments), c.expected);
    // Every failure, the installer's own or setup's, leaves no work folder behind.
    EXPECT_TRUE(WorkFolders(folder.GetPath().value()).empty());
  }
}

TEST_F(DravelinProcessTest, CleanupValueZeroKeepsTheUnpackedFiles) {
  const std::wstring program = MakeInstaller(
      folder_,
      {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", setup_cab_}});
  HKEY key = nullptr;
  // Created with write access only, because the test sets the value and never reads it.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Norv", 0, nullptr,
                              0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  struct Case {
    DWORD type;
    const wchar_t* value;
    bool kept;
  } cases[] = {{REG_SZ, L"0", true},
               {REG_SZ, L"00", false},
               {REG_SZ, L"", false},
               {REG_SZ, L"1", false},
               // The same bytes under other types: 0x00000030 is "0".
               {REG_EXPAND_SZ, L"0", false},
               {REG_DWORD, L"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.type << " " << base::WideToUtf8(c.value));
    // The size counts the terminator: "0" takes 4 bytes, while "00" takes 6, more than the
    // installer's 4-byte buffer.
    ASSERT_EQ(::RegSetValueExW(
                  key, L"QuirenInstallerCleanup", 0, c.type,
                  reinterpret_cast<const BYTE*>(c.value),
                  static_cast<DWORD>((wcslen(c.value) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(Run(program, L""), 0u);
    const std::vector<std::wstring> left = WorkFolders(folder_);
    // Exactly one work folder is left, and only for the REG_SZ "0" case.
    EXPECT_EQ(left.size(), c.kept ? 1u : 0u);
    for (const std::wstring& name : left) {
      const std::wstring work = folder_ + L"\\" + name;
      EXPECT_TRUE(base::PathExists(base::FilePath(work + L"\\setup.exe")));
      EXPECT_TRUE(base::PathExists(base::FilePath(work + L"\\QUIREN.7Z")));
      // The compressed setup goes as soon as it is expanded.
      EXPECT_FALSE(base::PathExists(base::FilePath(work + L"\\SETUP.EX_")));
      // Removed so the next case again starts counting from zero folders.
      base::DeletePathRecursively(base::FilePath(work));
    }
  }
  ::RegDeleteValueW(key, L"QuirenInstallerCleanup");
  ::RegCloseKey(key);
}

TEST_F(DravelinProcessTest, FolderPathTooLongEndsWith108AndTouchesNothing) {
  // A program folder of 248 characters with its backslash leaves 9 after
  // "QN_"; the program's own path still fits.
  std::wstring folder = folder_;
  // For example, at size 245 the room is 1 and the name is "d". At size 244, a room of 2 with 2
  // taken would reach 247, but leaving 1 would mean a next name of length 0, so 1 is taken and the
  // next pass fills the rest.
  while (folder.size() < 247) {
    // Room for the next name after its backslash; never leave exactly one
    // character, which would ask for an empty name.
    const size_t room = 247 - folder.size() - 1;
    size_t length = std::min<size_t>(room, 100);
    if (room - length == 1) --length;
    folder += L"\\" + std::wstring(length, L'd');
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << folder.size();
  }
  ASSERT_EQ(folder.size(), 247u);
  const std::wstring program = MakeInstaller(
      folder,
      {{L"B7", L"QUIREN.7Z", archive_}, {L"BL", L"SETUP.EX_", setup_cab_}},
      L"D.exe");
  // 108 is kPathTooLong.
  EXPECT_EQ(Run(program, L""), 108u);
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> entries;
  do {
    entries.push_back(data.cFileName);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(entries.begin(), entries.end());
  // Only the program itself remains: no work folder and no unpacked file.
  EXPECT_EQ(entries, (std::vector<std::wstring>{L".", L"..", L"D.exe"}));
}

TEST_F(DravelinProcessTest, NoWorkFolderInTenTriesEndsWith109) {
  // A folder set aside by the test setup to refuse new entries, with a copy of the installer
  // already in it.
  const std::wstring folder = L"" IMMUTABLE_DIR;
  const std::wstring probe = folder + L"\\probe";
  // If a directory can be made here, the folder is writable and the test cannot show the failure.
  if (::CreateDirectoryW(probe.c_str(), nullptr)) {
    ::RemoveDirectoryW(probe.c_str());
    GTEST_SKIP() << "the folder could not be made immutable here";
  }
  // 109 is kNoWorkFolder.
  EXPECT_EQ(Run(folder + L"\\Dravelin.exe", L""), 109u);
  EXPECT_TRUE(WorkFolders(folder).empty());
}

}  // namespace
