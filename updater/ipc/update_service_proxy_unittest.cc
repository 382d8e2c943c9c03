#include "updater/ipc/update_service_proxy.h"

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "gtest/gtest.h"
#include "updater/app/app_update_apps.h"
#include "updater/external_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

constexpr char kAppId[] = "{7a1c5e60-proxy-test}";

// The shipped configuration with an update URL nothing listens on, so
// every check fails at once, without a wait and without the network.
class ClosedPortConstants final : public DefaultExternalConstants {
 public:
  std::vector<std::string> UpdateUrls() const override {
    return {"http://127.0.0.1:1/update"};
  }
  bool UseCup() const override { return false; }
  base::TimeDelta InitialDelay() const override { return {}; }
  std::optional<bool> ManagedDeviceOverride() const override { return false; }

 private:
  ~ClosedPortConstants() override = default;
};

// The service over the system scope's real preference file, removed before
// and after.
class UpdateServiceProxyTest : public test::PersistedStateTest {
 protected:
  void SetUp() override {
    PersistedStateTest::SetUp();
    std::optional<base::FilePath> folder =
        GetInstallDirectory(UpdaterScope::kSystem);
    ASSERT_TRUE(folder);
    prefs_file_ = folder->AppendComponent(L"prefs.json");
    base::DeleteFileOrEmptyDir(prefs_file_);
  }
  void TearDown() override {
    base::DeleteFileOrEmptyDir(prefs_file_);
    PersistedStateTest::TearDown();
  }

  static std::vector<UpdateService::AppState> AppStates(UpdateService& service) {
    std::vector<UpdateService::AppState> states;
    base::RunLoop loop;
    service.GetAppStates(base::BindOnce(
        [](std::vector<UpdateService::AppState>* out, base::OnceClosure quit,
           const std::vector<UpdateService::AppState>& states) {
          *out = states;
          std::move(quit).Run();
        },
        &states, loop.MakeQuitClosure()));
    loop.Run();
    return states;
  }

  base::FilePath prefs_file_;
};

// The update-apps mode over the service this process makes: the app
// registered through it is the one the mode updates, each state and the
// completion are printed, and a failed check leaves the app as it was.
TEST_F(UpdateServiceProxyTest, UpdateAppsModeUpdatesTheRegisteredAppsInProcess) {
  base::RefPtr<UpdateService> service = MakeInProcessUpdateService(
      UpdaterScope::kSystem, base::MakeRefCounted<ClosedPortConstants>());

  RegistrationRequest request;
  request.app_id = kAppId;
  request.version = "1.0";
  int32_t registered = -1;
  {
    base::RunLoop loop;
    service->RegisterApp(request, base::BindOnce(
                                      [](int32_t* out, base::OnceClosure quit,
                                         int32_t result) {
                                        *out = result;
                                        std::move(quit).Run();
                                      },
                                      &registered, loop.MakeQuitClosure()));
    loop.Run();
  }
  ASSERT_EQ(registered, 0);

  std::vector<std::string> lines;
  base::RefPtr<App> app = MakeAppUpdateAppsForTesting(
      UpdaterScope::kSystem,
      base::BindRepeating(
          [](base::RefPtr<UpdateService> service, UpdaterScope scope) {
            EXPECT_EQ(scope, UpdaterScope::kSystem);
            return service;
          },
          service),
      base::BindRepeating(
          [](std::vector<std::string>* lines, const std::string& line) {
            lines->push_back(line);
          },
          &lines));
  EXPECT_EQ(app->Run(), 0);
  app = nullptr;

  const std::string quoted = std::string("\"") + kAppId + "\"";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), quoted + ": checking for updates...");
  bool state_failed = false;
  for (const std::string& line : lines) {
    if (line.rfind(quoted + ": update failed, error code: ", 0) == 0) {
      state_failed = true;
    }
  }
  EXPECT_TRUE(state_failed);
  EXPECT_EQ(lines[lines.size() - 2].rfind(quoted + ": update ", 0), 0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Done running `--update-apps`");

  const std::vector<UpdateService::AppState> states = AppStates(*service);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].app_id, kAppId);
  EXPECT_EQ(states[0].version, "1.0");
}

}  // namespace
}  // namespace updater
