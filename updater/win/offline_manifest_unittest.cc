/*
 * Tests offline manifest loading against real files, using a fresh GUID-named folder under
 * "Offline" beside the test program for each test. The fixture writes manifests and installers
 * into that folder and calls LoadOfflineInstallCommand through Load. Load starts install_data at a
 * sentinel value, which shows whether the function ever reached that step. The free tests call the
 * requirement predicates directly with fixed architecture names.
 */
#include "updater/win/offline_manifest.h"

#include <windows.h>

#include <objbase.h>

#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Used both as the appid inside the manifest and as the name of the installer's folder.
constexpr char kAppId[] = "{8a69d345-d564-463c-aff1-a69d9e530f96}";

std::string Manifest(const std::string& app_id, const std::string& run) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<response protocol="3.0">
  <systemrequirements platform="win" arch="x64" min_os_version="6.1"/>
  <app appid=")" +
         app_id + R"(" status="ok">
    <data index="verboselogging">{"verbose": true}</data>
    <updatecheck status="ok"><manifest version="1.2.3.4"><actions>
      <action event="install" run=")" +
         run + R"(" arguments="--install"/>
    </actions></manifest></updatecheck>
  </app>
</response>)";
}

// The offline folder of a new GUID beside the test program, removed after
// the test.
class OfflineManifestTest : public ::testing::Test {
 protected:
  // CoCreateGuid gives each test its own offline folder, so leftovers from one test never feed
  // another.
  void SetUp() override {
    GUID guid;
    ASSERT_EQ(::CoCreateGuid(&guid), S_OK);
    offline_id_ = StringFromGuid(guid);
    base::FilePath program_dir;
    ASSERT_TRUE(
        base::PathService::Get(base::PathKey::ExecutableDir, &program_dir));
    offline_root_ = program_dir.AppendComponent(L"Offline");
    offline_dir_ = offline_root_.AppendComponent(offline_id_);
    ASSERT_TRUE(base::CreateDirectoryWithParents(offline_dir_));
  }
  void TearDown() override {
    // RemoveDirectoryW fails on a non-empty folder, so an Offline folder that holds anything else
    // is left in place.
    base::DeletePathRecursively(offline_dir_);
    ::RemoveDirectoryW(offline_root_.value().c_str());  // when empty
  }

  void WriteFile(const std::wstring& relative, const std::string& text) {
    // `relative` may hold a backslash, so subfolders such as the app's installer folder are
    // created too.
    const base::FilePath path = offline_dir_.Append(base::FilePath(relative));
    ASSERT_TRUE(base::CreateDirectoryWithParents(path.DirName()));
    ASSERT_TRUE(base::WriteFile(path, text));
  }

  struct Results {
    OfflineRequirements requirements;
    std::string version;
    base::FilePath installer;
    std::string arguments;
    // A value the function never writes, so a test can tell that install data was left untouched.
    std::string install_data = "kept";
  };
  // Passing `offline_id` lets a test try malformed or empty folder ids in place of the fixture's
  // GUID.
  Results Load(const std::string& app_id, const std::string& index = "",
               const std::wstring* offline_id = nullptr) {
    Results r;
    LoadOfflineInstallCommand(offline_id ? *offline_id : offline_id_, app_id,
                              index, r.requirements, r.version, r.installer,
                              r.arguments, r.install_data);
    return r;
  }

  // Constructed with the fixture and so before SetUp; it keeps COM initialised in the MTA for the
  // whole test, as LoadOfflineInstallCommand requires.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  std::wstring offline_id_;
  base::FilePath offline_root_;
  base::FilePath offline_dir_;
};

TEST_F(OfflineManifestTest, ReadsTheAppsInstallCommand) {
  // If the app-named "not xml" file were read instead of this one, parsing would fail and every
  // expectation below would be empty.
  WriteFile(L"OfflineManifest.gup", Manifest(kAppId, "setup.exe"));
  WriteFile(std::wstring(L"{8a69d345-d564-463c-aff1-a69d9e530f96}\\setup.exe"),
            "MZ");
  // The app-named manifest is only a fallback.
  WriteFile(L"{8a69d345-d564-463c-aff1-a69d9e530f96}.gup", "not xml");

  const Results r = Load(kAppId, "verboselogging");
  EXPECT_EQ(r.requirements.platform, "win");
  EXPECT_EQ(r.requirements.arch, "x64");
  EXPECT_EQ(r.requirements.min_os_version, "6.1");
  EXPECT_EQ(r.version, "1.2.3.4");
  EXPECT_EQ(
      r.installer,
      offline_dir_.AppendComponent(L"{8a69d345-d564-463c-aff1-a69d9e530f96}")
          .AppendComponent(L"setup.exe"));
  EXPECT_EQ(r.arguments, "--install");
  EXPECT_EQ(r.install_data, "{\"verbose\": true}");
}

// A lowercase id matches the capitalised appid, and the app-named manifest is used because no
// shared manifest exists.
TEST_F(OfflineManifestTest, AppIdCaseAndFallbacks) {
  // Manifest named by the app id; the manifest writes the id in capitals.
  WriteFile(L"lowerapp.gup", Manifest("LOWERAPP", "missing.exe"));
  // The named installer is missing: the folder's first file stands in.
  WriteFile(L"lowerapp\\other.bin", "x");
  // The named installer is missing, so other.bin is found as the folder's only file; the unknown
  // index leaves install_data as "kept".
  Results r = Load("lowerapp", "no-such-index");
  EXPECT_EQ(
      r.installer,
      offline_dir_.AppendComponent(L"lowerapp").AppendComponent(L"other.bin"));
  EXPECT_EQ(r.version, "1.2.3.4");
  EXPECT_EQ(r.install_data, "kept");

  // An app the manifest lacks still yields the requirements.
  r = Load("absent");
  EXPECT_TRUE(r.installer.empty());
  // The version stays empty because the lookup stops before copying anything app-specific.
  EXPECT_TRUE(r.version.empty());
}

TEST_F(OfflineManifestTest, InstallerNamesThatLeaveTheFolderAreRefused) {
  // Each name has a separator, is "..", or has a drive colon; evil.exe exists one level up, so a
  // name that climbed out would find a real file.
  for (const char* run : {"..\\..\\evil.exe", "../evil.exe", "..", "C:evil.exe",
                          "C:\\Windows\\evil.exe"}) {
    SCOPED_TRACE(run);
    WriteFile(L"OfflineManifest.gup", Manifest("app", run));
    WriteFile(L"app\\setup.exe", "MZ");
    WriteFile(L"evil.exe", "MZ");
    const Results r = Load("app");
    EXPECT_TRUE(r.installer.empty());
    // The version is still copied because the installer name is checked only after it.
    EXPECT_EQ(r.version, "1.2.3.4");
  }
  // An app id of ".." is refused as a folder name, so even the plain name "evil.exe" is not used.
  WriteFile(L"OfflineManifest.gup", Manifest("..", "evil.exe"));
  EXPECT_TRUE(Load("..").installer.empty());
}

TEST_F(OfflineManifestTest, EndsEarlyWithoutTouchingResults) {
  const std::wstring unbraced = L"8a69d345-d564-463c-aff1-a69d9e530f96";
  const std::wstring empty;
  for (const std::wstring* id : {&unbraced, &empty}) {
    // Both ids end the load before the manifest is looked for, so neither the requirements nor the
    // sentinel change.
    const Results r = Load(kAppId, "", id);
    EXPECT_TRUE(r.requirements.platform.empty());
    EXPECT_EQ(r.install_data, "kept");
  }
  // No manifest at all.
  EXPECT_TRUE(Load(kAppId).requirements.platform.empty());
  // A manifest that does not parse.
  WriteFile(L"OfflineManifest.gup", "<response protocol=\"3.0\">");
  EXPECT_TRUE(Load(kAppId).requirements.platform.empty());
}

TEST_F(OfflineManifestTest, ManifestSizeLimit) {
  std::string manifest = Manifest("app", "setup.exe");
  // Pads the manifest with spaces to exactly 1 MiB, the largest size accepted; the next write adds
  // one byte over the limit.
  manifest.append(1024 * 1024 - manifest.size(), ' ');
  WriteFile(L"OfflineManifest.gup", manifest);
  EXPECT_EQ(Load("app").requirements.platform, "win");

  WriteFile(L"OfflineManifest.gup", manifest + " ");
  EXPECT_TRUE(Load("app").requirements.platform.empty());

  // A 100 MiB file is refused by its size, never read.
  const base::FilePath big =
      offline_dir_.AppendComponent(L"OfflineManifest.gup");
  // Extending the file with SetEndOfFile makes a 100 MiB file without writing its contents, so
  // only the size check can refuse it.
  HANDLE file = ::CreateFileW(big.value().c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = 100ll * 1024 * 1024;
  EXPECT_TRUE(::SetFilePointerEx(file, size, nullptr, FILE_BEGIN));
  EXPECT_TRUE(::SetEndOfFile(file));
  ::CloseHandle(file);
  EXPECT_TRUE(Load("app").requirements.platform.empty());
}

TEST(OfflineRequirementsTest, PlatformAndVersion) {
  EXPECT_TRUE(PlatformMatches(""));
  EXPECT_TRUE(PlatformMatches("WIN"));
  EXPECT_FALSE(PlatformMatches("mac"));
  EXPECT_FALSE(PlatformMatches("win "));
  EXPECT_TRUE(OsVersionAtLeast(""));
  EXPECT_TRUE(OsVersionAtLeast("6.1"));
  EXPECT_FALSE(OsVersionAtLeast("abc"));
  // The minimum is expected to be above this machine's Windows version.
  EXPECT_FALSE(OsVersionAtLeast("99999.0"));
}

TEST(OfflineRequirementsTest, ArchitectureLists) {
  EXPECT_TRUE(ArchitectureListMatches("", "x86_64"));
  EXPECT_TRUE(ArchitectureListMatches(" , ,", "x86_64"));
  EXPECT_TRUE(ArchitectureListMatches("x86, x64", "x86_64"));
  EXPECT_TRUE(ArchitectureListMatches("-arm64", "x86_64"));
  EXPECT_FALSE(ArchitectureListMatches("-arm64", "arm64"));
  // "x64" in an exclusion is also treated as the same machine as "x86_64".
  EXPECT_FALSE(ArchitectureListMatches("-x64", "x86_64"));
  EXPECT_FALSE(ArchitectureListMatches("x86,-x86_64", "x86_64"));
  EXPECT_TRUE(ArchitectureListMatches("x86_64", "x86_64"));

  // Without the system's guest-machine answer only x86 runs elsewhere.
  const bool has_guest_query =
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"),
                       "IsWow64GuestMachineSupported") != nullptr;
  // With the query present the results depend on what emulation this machine supports, so these
  // cases are checked only without it.
  if (!has_guest_query) {
    EXPECT_FALSE(ArchitectureListMatches("arm64", "x86_64"));
    EXPECT_TRUE(ArchitectureListMatches("x86", "x86_64"));
    EXPECT_FALSE(ArchitectureRunnable("ia64", "x86_64"));
  }
  EXPECT_TRUE(ArchitectureRunnable("", "x86_64"));
  EXPECT_TRUE(ArchitectureRunnable("x64", "x86_64"));
}

}  // namespace
}  // namespace updater
