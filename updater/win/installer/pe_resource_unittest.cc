/*
 * Tests extraction against the built setup program and against modules that carry no payload. The
 * fixture gives each case a fresh temporary folder, with a trailing backslash because the callback
 * appends resource names directly, and a zeroed output buffer of MAX_PATH + 1 characters.
 */
#include "updater/win/installer/pe_resource.h"

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "installer/util/lzma_util.h"

namespace updater {
namespace {

class PeResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    folder_ = temp_.GetPath().value() + L"\\";
  }

  base::ScopedTempDir temp_;
  std::wstring folder_;
  wchar_t archive_path_[MAX_PATH + 1] = {};
};

// The built setup program's payload unpacks, through both archives, into
// bin\updater.exe and bin\uninstall.cmd.
TEST_F(PeResourceTest, SetupProgramPayloadUnpacks) {
  // Loaded only as data and an image resource, so none of its code runs; L"" makes the build's
  // path macro a wide literal.
  HMODULE quorvex = ::LoadLibraryExW(
      L"" QUORVEX_PROGRAM, nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(quorvex) << ::GetLastError();
  const MetainstallerResult result =
      ExtractUpdaterResources(quorvex, folder_.c_str(), archive_path_);
  ::FreeLibrary(quorvex);
  ASSERT_EQ(result.exit_code, ExitCode::kSuccess) << result.extra_code;
  // The path carries the resource name as the enumeration reports it, in capitals.
  EXPECT_EQ(std::wstring(archive_path_), folder_ + L"UPDATER.PACKED.7Z");

  const base::FilePath unpack = temp_.GetPath().AppendComponent(L"unpack");
  ASSERT_TRUE(base::CreateDirectoryWithParents(unpack));
  base::FilePath last;
  // The outer archive unpacks into updater.7z, the last file it reports, and that inner archive
  // holds the bin folder.
  ASSERT_EQ(installer::LzmaUnpackArchive(base::FilePath(archive_path_), unpack,
                                         &last),
            installer::UnpackStatus::kSuccess);
  EXPECT_EQ(last, unpack.AppendComponent(L"updater.7z"));
  ASSERT_EQ(installer::LzmaUnpackArchive(last, unpack, nullptr),
            installer::UnpackStatus::kSuccess);
  base::FileInfo info;
  ASSERT_TRUE(base::GetFileInfo(
      unpack.Append(base::FilePath(L"bin\\updater.exe")), &info));
  // A size floor that an empty or truncated program would fail.
  EXPECT_GT(info.size, 100000);
  std::string script;
  ASSERT_TRUE(base::ReadFileToString(
      unpack.Append(base::FilePath(L"bin\\uninstall.cmd")), &script));
  EXPECT_NE(script.find("\\Norv\\TarveluneUpdater"), std::string::npos);
}

TEST_F(PeResourceTest, ModuleWithoutPayload) {
  // The test program itself has no "B7" resources, so the enumeration fails before the callback
  // runs.
  const MetainstallerResult result = ExtractUpdaterResources(
      ::GetModuleHandleW(nullptr), folder_.c_str(), archive_path_);
  EXPECT_EQ(result.exit_code, ExitCode::kUnableToExtractArchive);
  // A module with no resources at all, or none of that type.
  EXPECT_TRUE(result.extra_code == ERROR_RESOURCE_DATA_NOT_FOUND ||
              result.extra_code == ERROR_RESOURCE_TYPE_NOT_FOUND)
      << result.extra_code;
  EXPECT_STREQ(archive_path_, L"");
}

TEST_F(PeResourceTest, OtherNamesStopTheEnumeration) {
  // Laid out like the callback's Context, folder first, then output buffer, so the cast reads it
  // correctly.
  struct {
    const wchar_t* folder;
    wchar_t* archive_path;
  } context = {folder_.c_str(), archive_path_};
  // A writable array, since the callback takes a non-const name.
  wchar_t other[] = L"PAYLOAD.7Z";
  EXPECT_FALSE(OnEnumUpdaterResource(::GetModuleHandleW(nullptr), L"B7", other,
                                     reinterpret_cast<LONG_PTR>(&context)));
  wchar_t updater[] = L"UPDATER.PACKED.7Z";
  // A null context is refused even for a name that would match.
  EXPECT_FALSE(
      OnEnumUpdaterResource(::GetModuleHandleW(nullptr), L"B7", updater, 0));
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_.GetPath()));
}

}  // namespace
}  // namespace updater
