/*
 * Tests Installer against a per-test persisted-data store and a helper installer program found
 * beside the test executable. The fixture registers the app, builds an Installer with fixed
 * settings and turns it into a component through a run loop, because MakeCrxComponent answers on
 * the calling sequence. The component tests check how registration, the Clients key's "pv", client
 * install data and policies map onto the component's fields. The run tests first make the
 * component so that the installer holds the app's info, then call InstallHelper directly or
 * Install through the pool.
 */
#include "updater/installer.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/path_service.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/utf_string_conversions.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/persisted_data_test_fixture.h"
#include "updater/prefs.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

constexpr char kAppId[] = "{8a0e3f52-installer-test}";

class InstallerTest : public test::PersistedDataTestBase {
 protected:
  // Fails the test unless test_installer.exe sits in a win folder under the executable's folder;
  // unpacked\bin stands for the engine's unpacked package, so relative run paths such as
  // bin\setup.exe resolve inside it.
  void SetUp() override {
    PersistedDataTestBase::SetUp();
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    test_installer_ =
        folder.AppendComponent(L"win").AppendComponent(L"test_installer.exe");
    ASSERT_TRUE(base::PathExists(test_installer_));
    unpacked_ = temp_.GetPath().AppendComponent(L"unpacked");
    ASSERT_TRUE(
        base::CreateDirectoryWithParents(unpacked_.AppendComponent(L"bin")));
  }
  void Register(const std::string& version) {
    RegistrationRequest request;
    request.app_id = kAppId;
    request.version = version;
    request.ap = "stable";
    request.brand_code = "BRND";
    request.lang = "de";
    data_->RegisterApp(request);
  }

  // Every installer here is user scope, so registry reads and writes go under HKEY_CURRENT_USER;
  // install source, channel, version prefix, rollback, verifier format 2 and key hash {1,2,3} are
  // fixed, and the first test checks them field by field.
  base::RefPtr<Installer> Make(
      const std::string& client_install_data = "",
      const std::string& install_data_index = "",
      std::optional<int32_t> major = std::nullopt,
      std::optional<int32_t> minor = std::nullopt,
      UpdateService::PolicySameVersionUpdate same_version =
          UpdateService::PolicySameVersionUpdate::kNotAllowed,
      bool update_disabled = false) {
    return base::MakeRefCounted<Installer>(
        UpdaterScope::kUser, kAppId, client_install_data, install_data_index,
        "ondemand", "beta-channel", "1.", /*rollback_allowed=*/true, major,
        minor, update_disabled, same_version, data_, 2,
        std::vector<uint8_t>{1, 2, 3});
  }

  // Spins a run loop until the callback stores the component; dereferencing made relies on the
  // callback having run before the loop quits.
  update_client::CrxComponent MakeComponent(base::RefPtr<Installer> installer) {
    std::optional<update_client::CrxComponent> made;
    base::RunLoop run_loop;
    installer->MakeCrxComponent(base::BindOnce(
        [](std::optional<update_client::CrxComponent>* made,
           base::OnceClosure quit, update_client::CrxComponent component) {
          *made = std::move(component);
          std::move(quit).Run();
        },
        &made, run_loop.MakeQuitClosure()));
    run_loop.Run();
    return std::move(*made);
  }

  // run is the installer's path relative to the unpacked folder; server_install_data is what
  // non-empty client install data overrides.
  std::unique_ptr<update_client::InstallerParams> Params(
      const std::string& run, const std::string& arguments,
      const std::string& server_install_data = "") {
    auto params = std::make_unique<update_client::InstallerParams>();
    params->run = run;
    params->arguments = arguments;
    params->server_install_data = server_install_data;
    return params;
  }

  base::FilePath test_installer_;
  base::FilePath unpacked_;
};

TEST_F(InstallerTest, ComponentDescribesTheRegisteredApp) {
  Register("");
  base::RefPtr<Installer> installer =
      Make("", "index-1", -3, std::nullopt,
           UpdateService::PolicySameVersionUpdate::kAllowed,
           /*update_disabled=*/true);
  update_client::CrxComponent component = MakeComponent(installer);
  // No "pv" and no registered version.
  EXPECT_EQ(component.version.GetString(), "0.0.0.0");
  EXPECT_EQ(component.app_id, kAppId);
  EXPECT_EQ(component.name, kAppId);
  EXPECT_EQ(component.ap, "stable");
  EXPECT_EQ(component.brand, "BRND");
  EXPECT_EQ(component.lang, "de");
  // The index survives because the client install data is empty.
  EXPECT_EQ(component.install_data_index, "index-1");
  EXPECT_EQ(component.release_channel, "beta-channel");
  EXPECT_EQ(component.target_version_prefix, "1.");
  EXPECT_EQ(component.install_source, "ondemand");
  EXPECT_TRUE(component.rollback_allowed);
  // kAllowed maps to same_version_update_allowed true, and update_disabled=true maps to
  // updates_allowed false.
  EXPECT_TRUE(component.same_version_update_allowed);
  EXPECT_FALSE(component.updates_allowed);
  EXPECT_FALSE(component.requires_secure_urls);
  EXPECT_EQ(component.verifier_format, 2);
  EXPECT_EQ(component.public_key_hash, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(component.installer);
  EXPECT_TRUE(component.action_handler);
  // Only the major rollout policy was given, so there is exactly one attribute, its value written
  // in decimal.
  ASSERT_EQ(component.installer_attributes.size(), 1u);
  EXPECT_EQ(component.installer_attributes["major_version_rollout_policy"],
            "-3");
  base::FilePath installed;
  // GetInstalledFile reports false and leaves the out path untouched, here still empty.
  EXPECT_FALSE(component.installer->GetInstalledFile("x.exe", &installed));
  EXPECT_TRUE(installed.empty());
  EXPECT_FALSE(installer->Uninstall());
}

TEST_F(InstallerTest, ClientsPvWinsAndClientInstallDataHidesTheIndex) {
  Register("1.2.3");
  // Non-empty client install data, even "{}", clears the install data index; with no rollout
  // policies the attribute map is empty.
  update_client::CrxComponent component = MakeComponent(Make("{}", "index-1"));
  EXPECT_EQ(component.version.GetString(), "1.2.3");
  EXPECT_TRUE(component.install_data_index.empty());
  EXPECT_TRUE(component.installer_attributes.empty());
  EXPECT_FALSE(component.same_version_update_allowed);
  EXPECT_TRUE(component.updates_allowed);

  // A pv under the app's Clients key outranks the registered 1.2.3, so the next component reports
  // 4.5.6.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKeyUtf8(kAppId), L"pv",
                    L"4.5.6");
  EXPECT_EQ(MakeComponent(Make()).version.GetString(), "4.5.6");
}

TEST_F(InstallerTest, RunPathsThatLeaveThePackageAreRefused) {
  Register("1.0");
  base::RefPtr<Installer> installer = Make();
  // Builds the component first so the installer has the app's info before InstallHelper runs.
  MakeComponent(installer);
  // Each run path is either missing or reaches outside unpacked_: parent steps with either slash,
  // a drive path, a UNC share, a root-relative path and a named stream. All must fail with the
  // same category and code, told apart only by extra.
  const struct {
    const char* run;
    int32_t extra;
  } cases[] = {
      {"", kExtraMissingInstallParams},
      {"..\\setup.exe", kExtraInstallerPathOutsidePackage},
      {"bin\\..\\..\\setup.exe", kExtraInstallerPathOutsidePackage},
      {"bin/../../setup.exe", kExtraInstallerPathOutsidePackage},
      {"C:\\Windows\\system32\\cmd.exe", kExtraInstallerPathOutsidePackage},
      {"\\\\server\\share\\setup.exe", kExtraInstallerPathOutsidePackage},
      {"\\setup.exe", kExtraInstallerPathOutsidePackage},
      {"setup.exe:stream", kExtraInstallerPathOutsidePackage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    const InstallerRunResult result = installer->InstallHelper(
        unpacked_, Params(c.run, "").get(), base::BindRepeating([](int) {}));
    EXPECT_EQ(result.category, 3);
    EXPECT_EQ(result.code, kErrorApplicationInstallerFailed);
    EXPECT_EQ(result.extra, c.extra);
  }
  // A null params pointer counts as missing params too.
  const InstallerRunResult none = installer->InstallHelper(
      unpacked_, nullptr, base::BindRepeating([](int) {}));
  EXPECT_EQ(none.extra, kExtraMissingInstallParams);
}

TEST_F(InstallerTest, InstallRunsThePackagedInstallerOnThePool) {
  Register("1.0");
  // The packaged installer is the test program copied to bin\setup.exe inside the unpacked folder.
  ASSERT_TRUE(base::CopyFile(
      test_installer_,
      unpacked_.AppendComponent(L"bin").AppendComponent(L"setup.exe")));
  // The client's install data wins over the server's.
  base::RefPtr<Installer> installer = Make("client-data", "index-1");
  MakeComponent(installer);

  // Install returns at once and calls back on a pool thread, so the test blocks on an event
  // instead of running a loop.
  base::WaitableEvent done;
  std::optional<update_client::InstallerResult> result;
  std::vector<int> progress;
  // The arguments ask the test program to record an installer result of 1, error 31 and the text
  // Nope; these come back as category kInstaller, code 31, extra 0 and installer_text.
  installer->Install(
      unpacked_, "unused key",
      Params("bin\\setup.exe",
             std::string("app=") + kAppId +
                 " dword:InstallerResult=1 dword:InstallerError=31 "
                 "sz:InstallerResultUIString=Nope",
             "server-data"),
      base::BindRepeating(
          [](std::vector<int>* seen, int percent) { seen->push_back(percent); },
          &progress),
      base::BindOnce(
          [](std::optional<update_client::InstallerResult>* out,
             base::WaitableEvent* done,
             const update_client::InstallerResult& result) {
            *out = result;
            done->Signal();
          },
          &result, &done));
  done.Wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result.category, update_client::ErrorCategory::kInstaller);
  EXPECT_EQ(result->result.code, 31);
  EXPECT_EQ(result->result.extra, 0);
  EXPECT_EQ(result->installer_text, "Nope");
  EXPECT_FALSE(progress.empty());
  // TestInstallerData holding client-data rather than server-data shows which install data reached
  // the installer.
  EXPECT_EQ(
      test::ReadString(HKEY_CURRENT_USER, GetAppClientStateKeyUtf8(kAppId),
                       L"TestInstallerData"),
      L"client-data");
}

}  // namespace
}  // namespace updater
