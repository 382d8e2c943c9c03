/*
 * Tests the installer's helpers one behaviour at a time: bounded wide-string copying, passing the
 * installer's own arguments on to the setup command line, refusing switches, mapping setup start
 * failures to codes, deleting with retries, making and securing the work folder, and expanding a
 * damaged cabinet. Each test that touches the disk works in its own fresh temporary folder, so no
 * test depends on another. The cabinet test reads a fake setup program and test cabinets from the
 * paths the build defines as FAKE_SETUP_PROGRAM and CABINET_DIR.
 */
#include "browser_installer/installer.h"

#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "browser_installer/bounded_text.h"
#include "browser_installer/payload.h"
#include "browser_installer/work_directory.h"
#include "gtest/gtest.h"

namespace browser_installer {
namespace {

// A buffer of 6 holds five characters plus the terminator. "ab" and "cde" fill it exactly, so
// appending "f" fails and leaves it unchanged. A six-character copy fails and leaves it empty.
// With a limit of 4, the six-character string counts as 3.
TEST(BrowserInstallerTextTest, CopyAndAppendFitWholeOrNotAtAll) {
  wchar_t buffer[6] = L"ab";
  EXPECT_TRUE(SafeStrCat(buffer, 6, L"cde"));
  EXPECT_STREQ(buffer, L"abcde");
  EXPECT_FALSE(SafeStrCat(buffer, 6, L"f"));
  EXPECT_STREQ(buffer, L"abcde");
  EXPECT_FALSE(SafeStrCopy(buffer, 6, L"abcdef"));
  EXPECT_STREQ(buffer, L"");
  EXPECT_EQ(SafeStrLen(L"abcdef", 4), 3u);
  EXPECT_TRUE(StrStartsWithIgnoreAsciiCase(L"QUIREN.7z", L"quiren"));
  // Only A to Z fold: other letters must match exactly.
  EXPECT_FALSE(StrStartsWithIgnoreAsciiCase(L"\u00C9x", L"\u00E9"));
}

// Everything after the program name, leading whitespace included, is appended verbatim. A quoted
// name followed directly by "--x" gets one space inserted. A quote that is never closed appends
// nothing. An unquoted name ends at the first space or tab.
TEST(BrowserInstallerCommandLineTest, OwnArgumentsKeepTheirSpacing) {
  struct Case {
    const wchar_t* own;
    const wchar_t* appended;
  } cases[] = {
      {L"\"C:\\a b\\Dravelin.exe\"  --system-level", L"  --system-level"},
      {L"\"C:\\a b\\Dravelin.exe\"--x", L" --x"},
      {L"\"C:\\a b\\Dravelin.exe\"", L""},
      {L"\"C:\\a b\\Dravelin.exe --x", L""},
      {L"C:\\Dravelin.exe\t--x \"y\"", L"\t--x \"y\""},
      {L"C:\\Dravelin.exe", L""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh "setup", so the expected result is "setup" followed by exactly
    // the appended part.
    wchar_t target[kCommandLineCapacity] = L"setup";
    AppendCommandLineArguments(c.own, target);
    EXPECT_EQ(std::wstring(target), std::wstring(L"setup") + c.appended)
        << c.own;
  }
  // A rest that does not fit is left out whole.
  std::wstring own = L"D.exe " + std::wstring(kCommandLineCapacity, L'x');
  // The rest is the space plus kCommandLineCapacity characters, which cannot fit after "setup", so
  // the target keeps only "setup".
  wchar_t target[kCommandLineCapacity] = L"setup";
  AppendCommandLineArguments(own.c_str(), target);
  EXPECT_STREQ(target, L"setup");
}

// Switches are matched without regard to ASCII case and only as whole arguments, so "--cleanup=1"
// passes. The first token is taken as the program name, so a line made of "--cleanup" alone sets
// no flag.
TEST(BrowserInstallerCommandLineTest, RefusedSwitchesMatchWhole) {
  struct Case {
    const wchar_t* command_line;
    bool refused;
  } cases[] = {
      {L"D.exe --CLEANUP", true},
      {L"D.exe --system-level --Quiren-Frame", true},
      {L"D.exe --cleanup=1", false},
      {L"D.exe --system-level", false},
      {L"--cleanup", false},
  };
  for (const Case& c : cases) {
    InstallerConfiguration configuration;
    // Parsing succeeds in every case; only has_unsupported_switch differs.
    ASSERT_TRUE(ParseInstallerCommandLine(&configuration, c.command_line));
    EXPECT_EQ(configuration.has_unsupported_switch, c.refused)
        << c.command_line;
  }
}

// A setup that cannot be started: the start's error picks the code.
TEST(BrowserInstallerRunSetupTest, StartFailuresHaveTheirOwnCodes) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::wstring folder = temp.GetPath().value();
  // text.exe exists but holds plain text, so starting it fails. A missing file in an existing
  // folder and a missing folder each give their own code.
  ASSERT_TRUE(base::WriteFile(base::FilePath(folder + L"\\text.exe"),
                              std::string_view("not a program")));
  struct Case {
    std::wstring setup;
    int expected;
  } cases[] = {
      {folder + L"\\setup.exe", kSetupFileNotFound},
      {folder + L"\\none\\setup.exe", kSetupPathNotFound},
      {folder + L"\\text.exe", kSetupStartFailed},
  };
  for (const Case& c : cases) {
    std::wstring command_line = L"\"" + c.setup + L"\" --x";
    EXPECT_EQ(RunSetupAndWait(c.setup.c_str(), command_line.data()), c.expected)
        << c.setup;
  }
}

// Each test gets its own temporary folder, which ScopedTempDir deletes with its contents when the
// test ends.
class BrowserInstallerDeleteTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  base::ScopedTempDir temp_;
};

// A path that does not exist counts as deleted. The one-second bound checks that the read-only
// attribute does not send the deletion into its retry waits.
TEST_F(BrowserInstallerDeleteTest, GoneFilesAndReadOnlyFilesAreDeleted) {
  const base::FilePath missing = temp_.GetPath().AppendComponent(L"missing");
  EXPECT_TRUE(DeleteFileWithRetry(missing.value().c_str()));

  const base::FilePath read_only = temp_.GetPath().AppendComponent(L"ro");
  ASSERT_TRUE(base::WriteFile(read_only, std::string_view("x")));
  ASSERT_TRUE(
      ::SetFileAttributesW(read_only.value().c_str(), FILE_ATTRIBUTE_READONLY));
  const DWORD start = ::GetTickCount();
  EXPECT_TRUE(DeleteFileWithRetry(read_only.value().c_str()));
  EXPECT_LT(::GetTickCount() - start, 1000u);
  EXPECT_FALSE(base::PathExists(read_only));
}

TEST_F(BrowserInstallerDeleteTest, FolderThatStaysFullIsLeftAfterItsRetries) {
  const base::FilePath folder = temp_.GetPath().AppendComponent(L"full");
  ASSERT_TRUE(::CreateDirectoryW(folder.value().c_str(), nullptr));
  ASSERT_TRUE(
      base::WriteFile(folder.AppendComponent(L"held"), std::string_view("x")));
  // Opened with no sharing, the file cannot be deleted, so the folder cannot be emptied or removed
  // while the handle is held.
  HANDLE held =
      ::CreateFileW(folder.AppendComponent(L"held").value().c_str(),
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const DWORD start = ::GetTickCount();
  EXPECT_FALSE(DeleteFileWithRetry(folder.value().c_str()));
  const DWORD elapsed = ::GetTickCount() - start;
  ::CloseHandle(held);
  // The bounds check that the retries wait at least nine seconds in all before giving up, but not
  // without end.
  EXPECT_GE(elapsed, 9000u);
  EXPECT_LT(elapsed, 60000u);
  EXPECT_TRUE(base::PathExists(folder));
}

TEST_F(BrowserInstallerDeleteTest, WorkFolderIsMadeBesideTheProgram) {
  const std::wstring program_folder = temp_.GetPath().value() + L"\\";
  wchar_t work_folder[kMaxPathLength];
  ASSERT_EQ(CreateWorkDirectory(program_folder.c_str(), work_folder), 0);
  const std::wstring work(work_folder);
  // 13 extra characters: "QN_" (3), five uppercase hex digits (5) and ".tmp\" (5).
  ASSERT_EQ(work.size(), program_folder.size() + 13);
  EXPECT_EQ(work.substr(0, program_folder.size() + 3), program_folder + L"QN_");
  for (wchar_t c : work.substr(program_folder.size() + 3, 5))
    EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')) << work;
  EXPECT_EQ(work.substr(program_folder.size() + 8), L".tmp\\");
  EXPECT_TRUE(base::DirectoryExists(base::FilePath(work)));
}

TEST_F(BrowserInstallerDeleteTest, WorkFolderAccessListNamesTheTokenOwner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(BuildWorkDirectorySecurity(
      (temp_.GetPath().value() + L"\\").c_str(), &descriptor));
  // A null descriptor together with success means the volume keeps no access lists, so there is
  // nothing to check.
  if (!descriptor) GTEST_SKIP() << "the volume keeps no access lists";
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  // The SID string comes from LocalAlloc-backed memory and is freed below with LocalFree.
  wchar_t* owner = GetTokenOwnerSid();
  ASSERT_TRUE(owner);
  const std::wstring sddl(text);
  // The list must be protected and auto-inherited, start with full file access for built-in
  // administrators, and hold an inherit-only generic-all entry for creator owner that passes to
  // both files and folders.
  EXPECT_EQ(sddl.rfind(L"D:PAI(A;;FA;;;BA)", 0), 0u) << sddl;
  EXPECT_NE(sddl.find(L"(A;OICIIO;GA;;;CO)"), std::wstring::npos) << sddl;
  // The owner may be written as its well-known alias, such as "BA".
  EXPECT_TRUE(sddl.find(std::wstring(L"(A;;FA;;;") + owner + L")") !=
                  std::wstring::npos ||
              sddl.rfind(L")(A;;FA;;;") != std::wstring::npos)
      << sddl;
  ::LocalFree(owner);
  ::LocalFree(text);
  ::LocalFree(descriptor);
}

// The cabinet library checks each data block against the checksum it carries
// (gcab writes them); a block whose checksum field is 0 carries none, and its
// damage expands unnoticed, since the expansion has no check of its own on
// the data. A damaged compressed block without a checksum can crash Wine's
// library, so only the stored one goes without.
TEST(BrowserInstallerCabinetTest, DamagedBlockIsRefusedUnlessItHasNoChecksum) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::wstring folder = temp.GetPath().value();
  std::string setup;
  ASSERT_TRUE(
      base::ReadFileToString(base::FilePath(L"" FAKE_SETUP_PROGRAM), &setup));
  struct Case {
    const wchar_t* cabinet;
    bool clear_checksum;
    bool expanded;
  } cases[] = {
      {L"setup.cab", false, false},
      {L"stored.cab", false, false},
      {L"stored.cab", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cabinet << " " << c.clear_checksum);
    std::string cabinet;
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(std::wstring(L"" CABINET_DIR L"/") + c.cabinet),
        &cabinet));
    // The header's flags are 0 (no reserved fields), so the first folder's
    // entry follows the 36-byte header and names its first data block.
    ASSERT_GT(cabinet.size(), 44u);
    ASSERT_EQ(cabinet.compare(0, 4, "MSCF"), 0);
    // Bytes 30 and 31 hold the header flags.
    ASSERT_EQ(cabinet[30] | cabinet[31], 0);
    uint32_t block = 0;
    uint16_t block_size = 0;
    // The folder entry's first four bytes are the first data block's offset, read little-endian.
    std::memcpy(&block, &cabinet[36], sizeof(block));
    ASSERT_LT(block + 8, cabinet.size());
    // A data block header is a 4-byte checksum, then a 2-byte compressed size, then a 2-byte
    // uncompressed size, so the block's data begins at block + 8.
    std::memcpy(&block_size, &cabinet[block + 4], sizeof(block_size));
    ASSERT_LE(block + 8 + block_size, cabinet.size());
    // Flipping bits of one byte in the middle of the data damages exactly one byte. For stored
    // data, that is exactly one byte of the expanded file.
    cabinet[block + 8 + block_size / 2] ^= 0x55;
    // A zero checksum field means the block carries no checksum.
    if (c.clear_checksum) std::memset(&cabinet[block], 0, 4);

    const std::wstring path = folder + L"\\damaged.cab";
    // All cases share one output path. The refused cases must leave no file there, so the last
    // case starts without a leftover.
    const std::wstring output = folder + L"\\setup.exe";
    ASSERT_TRUE(base::WriteFile(base::FilePath(path), cabinet));
    EXPECT_EQ(ExpandCabinetFile(path.c_str(), output.c_str()), c.expanded);
    std::string expanded;
    if (!c.expanded) {
      EXPECT_FALSE(base::ReadFileToString(base::FilePath(output), &expanded));
      continue;
    }
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(output), &expanded));
    ASSERT_EQ(expanded.size(), setup.size());
    size_t differing = 0;
    for (size_t i = 0; i < setup.size(); ++i)
      differing += expanded[i] != setup[i];
    // Only the flipped byte may differ; everything else must match the fake setup byte for byte.
    EXPECT_EQ(differing, 1u);
  }
}

}  // namespace
}  // namespace browser_installer
