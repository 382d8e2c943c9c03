#include "updater/win/setup/setup_impl.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/util/registry_util.h"
#include "updater/win/setup/setup.h"

namespace updater {
namespace {

std::wstring UpdaterPv() {
  const std::wstring key =
      std::wstring(kClientsKey) + base::Utf8ToWide(kUpdaterAppId);
  std::wstring pv;
  base::win::RegistryKey(HKEY_CURRENT_USER, key.c_str(),
                         KEY_QUERY_VALUE | KEY_WOW64_32KEY)
      .ReadValue(L"pv", &pv);
  return pv;
}

// A source folder without a file of its own, sub-folders aside, or one
// that cannot be listed, sets up nothing.
TEST(SetupFromFolderTest, NoFilesToSetUpWritesNothing) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath empty = temp.GetPath().AppendComponent(L"empty");
  ASSERT_TRUE(base::CreateDirectoryWithParents(empty));
  // Only a sub-folder, which holds a file.
  const base::FilePath nested = temp.GetPath().AppendComponent(L"nested");
  ASSERT_TRUE(base::CreateDirectoryWithParents(nested.AppendComponent(L"sub")));
  ASSERT_TRUE(base::WriteFile(
      nested.AppendComponent(L"sub").AppendComponent(L"updater.exe"), "x"));
  const base::FilePath missing = temp.GetPath().AppendComponent(L"missing");

  const base::FilePath versioned = temp.GetPath().AppendComponent(L"1.2.3.4");
  const std::wstring pv = UpdaterPv();
  for (const base::FilePath& source : {empty, nested, missing}) {
    SCOPED_TRACE(source.AsUtf8());
    EXPECT_EQ(SetupFromFolder(UpdaterScope::kUser, versioned, source),
              kErrorNoFilesToSetup);
    EXPECT_FALSE(base::PathExists(versioned));
    EXPECT_EQ(UpdaterPv(), pv);
  }
}

}  // namespace
}  // namespace updater
