#ifndef INSTALLER_UTIL_TEST_ARCHIVES_H_
#define INSTALLER_UTIL_TEST_ARCHIVES_H_

// Where the tests find the archives testdata/archive_fixture.py made with
// Debian's 7z, the files they were made from, and the full-disk drive.

#include <optional>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/files/file_util.h"

namespace installer::test {

inline base::FilePath FixturePath(std::wstring_view relative) {
  return base::FilePath(L"" INSTALLER_UTIL_FIXTURES_DIR)
      .Append(base::FilePath(relative));
}

inline base::FilePath ArchivePath(std::wstring_view name) {
  return FixturePath(L"archives").Append(base::FilePath(name));
}

// The bytes of a file the archives were made from ("sub\\nested.txt").
inline std::string SourceBytes(std::wstring_view relative) {
  std::string bytes;
  base::ReadFileToString(FixturePath(L"src").Append(base::FilePath(relative)),
                         &bytes);
  return bytes;
}

// The 1 MiB drive ("R:"), or nothing with `reason` saying why there is none.
inline std::optional<std::wstring> FullDiskDrive(std::string* reason) {
  std::string drive;
  if (base::ReadFileToString(FixturePath(L"drive.txt"), &drive))
    return std::wstring(drive.begin(), drive.end());
  if (!base::ReadFileToString(FixturePath(L"drive-skip.txt"), reason))
    *reason = "the fixture made no drive";
  return std::nullopt;
}

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_ARCHIVES_H_
