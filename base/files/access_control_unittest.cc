/*
 * Tests the execute-blocking and access-list helpers against real files in temporary folders.
 * `DeniesExecuteToEveryone` reads a path's access list back from the system and is the shared
 * check. Some file systems accept an access list without keeping it, so `KeepsFileAccessLists`
 * probes that once, and the read-back checks only run when it returns true. Elsewhere the tests
 * rely only on the helpers' own return values.
 */
#include "base/files/access_control.h"

#include <aclapi.h>
#include <windows.h>

#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/path_service.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Whether the access list of `path` denies FILE_EXECUTE to Everyone.
bool DeniesExecuteToEveryone(const FilePath& path) {
  // `GetNamedSecurityInfoW` allocates the descriptor, which must go back through `LocalFree`.
  // `dacl` points into that descriptor and is only usable until then.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.value().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::optional<std::vector<win::SecurityId>> everyone =
      win::SecurityId::FromSddlStrings({L"WD"});
  bool found = false;
  // A null access list, or a failed lookup of the Everyone SID, leaves `found` false. An entry
  // that `GetAce` cannot read is skipped rather than ending the scan.
  for (DWORD i = 0; dacl && everyone && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_DENIED_ACE*>(header);
    // `SidStart` is the first word of the SID stored inside the entry, so its address is the
    // entry's SID. Any deny entry whose mask includes `FILE_EXECUTE` counts, even if other bits
    // are set too.
    if ((ace->Mask & FILE_EXECUTE) &&
        ::EqualSid(&ace->SidStart, (*everyone)[0].GetPSID())) {
      found = true;
    }
  }
  ::LocalFree(descriptor);
  return found;
}

// Some platforms accept access lists for files without keeping them; the
// markings can then only be judged by their results.
bool KeepsFileAccessLists() {
  // The function-local static runs the probe once per process, and every later call reuses the
  // answer. Any failed step, including a failed temporary-folder or write, makes the answer false,
  // so the read-back checks are skipped rather than failing.
  static const bool keeps = [] {
    ScopedTempDir temp;
    if (!temp.CreateUniqueTempDir()) return false;
    const FilePath probe = temp.GetPath().AppendComponent(L"probe");
    std::optional<std::vector<win::SecurityId>> everyone =
        win::SecurityId::FromSddlStrings({L"WD"});
    std::optional<win::SecurityDescriptor> descriptor;
    if (!WriteFile(probe, "p") || !everyone) return false;
    descriptor =
        win::SecurityDescriptor::FromFile(probe, DACL_SECURITY_INFORMATION);
    // The answer is true only if the deny entry could be written and then read back from the file.
    return descriptor &&
           descriptor->SetDaclEntries(
               {{(*everyone)[0], win::SecurityAccessMode::kDeny, FILE_EXECUTE,
                 0}}) &&
           descriptor->WriteToFile(probe, DACL_SECURITY_INFORMATION) &&
           DeniesExecuteToEveryone(probe);
  }();
  return keeps;
}

// Creates or overwrites the file for writing, with `FLAG_NO_EXECUTE` so that `File` itself asks
// for the marking after the open succeeds.
constexpr uint32_t kNoExecuteFlags =
    File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE | File::FLAG_NO_EXECUTE;

TEST(AccessControlTest, NoExecuteMarksFilesBelowTheTemporaryFolder) {
  ScopedTempDir temp;
  FilePath user_temp;
  // The unique folder is placed under the user's temporary directory, which is where marking is
  // expected to apply.
  ASSERT_TRUE(PathService::Get(PathKey::TempDir, &user_temp));
  ASSERT_TRUE(temp.CreateUniqueTempDirUnderPath(user_temp));
  const FilePath marked = temp.GetPath().AppendComponent(L"marked.bin");
  File file(marked, kNoExecuteFlags);
  ASSERT_TRUE(file.IsValid());
  file.Close();
  // The call is repeated on a file `File` has already tried to mark, so it must also succeed when
  // the file is already marked.
  EXPECT_TRUE(PreventExecuteMapping(marked));
  if (KeepsFileAccessLists()) {
    EXPECT_TRUE(DeniesExecuteToEveryone(marked));
  }

  // Reached through its short form, the path still qualifies.
  const FilePath long_named =
      temp.GetPath().AppendComponent(L"a rather long file name.binary");
  ASSERT_TRUE(WriteFile(long_named, "x"));
  wchar_t short_name[MAX_PATH];
  // A long name with spaces is used so the system gives it a distinct short form. The length must
  // fit the buffer, because a result of `MAX_PATH` or more means the buffer was too small.
  const DWORD length =
      ::GetShortPathNameW(long_named.value().c_str(), short_name, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  EXPECT_TRUE(PreventExecuteMapping(FilePath(short_name)));
  if (KeepsFileAccessLists()) {
    // The check reads the long name, showing that marking through the short name reached the same
    // file.
    EXPECT_TRUE(DeniesExecuteToEveryone(long_named));
  }
}

TEST(AccessControlTest, NoExecuteLeavesOtherFilesAlone) {
  FilePath executable_dir;
  ASSERT_TRUE(PathService::Get(PathKey::ExecutableDir, &executable_dir));
  ScopedTempDir elsewhere;
  // The folder is named after the process ID so parallel test runs do not share it. It sits beside
  // the executable, outside the temporary folders.
  ASSERT_TRUE(elsewhere.Set(executable_dir.AppendComponent(
      L"access_control_" + std::to_wstring(::GetCurrentProcessId()))));
  const FilePath unmarked = elsewhere.GetPath().AppendComponent(L"plain.bin");
  File file(unmarked, kNoExecuteFlags);
  EXPECT_TRUE(file.IsValid());
  file.Close();
  EXPECT_FALSE(DeniesExecuteToEveryone(unmarked));
  // Neither an existing file nor a missing one outside the temporary folders is marked, and both
  // calls report false.
  EXPECT_FALSE(PreventExecuteMapping(unmarked));
  EXPECT_FALSE(PreventExecuteMapping(
      elsewhere.GetPath().AppendComponent(L"missing.bin")));
}

TEST(AccessControlTest, AddACEToPath) {
  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  // An empty list touches nothing, not even a missing path.
  EXPECT_TRUE(AddACEToPath(temp.GetPath().AppendComponent(L"missing"), {},
                           FILE_EXECUTE, 0, false,
                           win::SecurityAccessMode::kDeny));

  std::optional<std::vector<win::SecurityId>> everyone =
      win::SecurityId::FromSddlStrings({L"WD"});
  ASSERT_TRUE(everyone);
  // With a non-empty list, a missing path makes the call fail.
  EXPECT_FALSE(DenyAccessToPath(temp.GetPath().AppendComponent(L"missing"),
                                *everyone, FILE_EXECUTE, 0, false));

  const FilePath directory = temp.GetPath().AppendComponent(L"dir");
  ASSERT_TRUE(CreateDirectoryWithParents(directory));
  EXPECT_TRUE(DenyAccessToPath(directory, *everyone, FILE_EXECUTE, 0, true));
  if (KeepsFileAccessLists()) {
    EXPECT_TRUE(DeniesExecuteToEveryone(directory));
  }
}

TEST(AccessControlTest, GetGrantedAccess) {
  // A null handle, and a value that is not a handle here, both give no result instead of an access
  // mask.
  EXPECT_FALSE(GetGrantedAccess(nullptr).has_value());
  // A value that was never a handle of this process.
  EXPECT_FALSE(
      GetGrantedAccess(reinterpret_cast<HANDLE>(0x7FFFFFF0)).has_value());

  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const FilePath path = temp.GetPath().AppendComponent(L"f.txt");
  ASSERT_TRUE(WriteFile(path, "x"));
  File file(path, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(file.IsValid());
  const std::optional<uint32_t> granted =
      GetGrantedAccess(file.GetPlatformFile());
  ASSERT_TRUE(granted.has_value());
  // A read-only open is expected to show read data access but not write data access in the
  // handle's granted mask.
  EXPECT_TRUE(*granted & FILE_READ_DATA);
  EXPECT_FALSE(*granted & FILE_WRITE_DATA);
}

}  // namespace
}  // namespace base
