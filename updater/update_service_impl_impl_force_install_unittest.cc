/*
 * Tests ForceInstall against a scripted update client, which records which apps it was asked to
 * install and which completed, and can fail chosen apps. The force-install policies are set before
 * MakeService builds the configurator, and apps are registered afterwards. RunForceInstall spins a
 * run loop until the service's callback arrives and returns the result it gave.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/string_util.h"
#include "base/task/run_loop.h"
#include "gtest/gtest.h"
#include "updater/policy/manager.h"
#include "updater/scripted_update_client.h"
#include "updater/service_configurator_test_fixture.h"
#include "updater/update_service_impl_impl.h"

namespace updater {
namespace {

using Result = UpdateService::Result;
using update_client::Error;

class ForceInstallTest : public test::ServiceConfiguratorTest {
 protected:
  // The service and engine are released before the fixture's own teardown, so they are gone before
  // anything the fixture owns.
  void TearDown() override {
    service_ = nullptr;
    engine_ = nullptr;
    ServiceConfiguratorTest::TearDown();
  }

  // The policy key is "install" plus the lowercased app id, set to the force-install-for-user
  // value.
  void Force(const std::string& app_id) {
    constants_->policies.SetInt("install" + base::ToLowerAscii(app_id),
                                kPolicyForceInstallUser);
  }

  // Makes the service over the policies set so far.
  void MakeService() {
    engine_ = base::MakeRefCounted<test::ScriptedUpdateClient>();
    service_ = base::MakeRefCounted<UpdateServiceImplImpl>(
        MakeConfigurator(), engine_, PeriodicTaskObserver());
  }

  Result RunForceInstall() {
    // kUnknown is never a value the service reports, so a result that stays kUnknown shows the
    // callback was not the one that set it.
    Result result = Result::kUnknown;
    base::RunLoop run_loop;
    service_->ForceInstall(
        base::BindRepeating([](const UpdateService::UpdateState&) {}),
        base::BindOnce(
            [](Result* result, base::OnceClosure quit, Result r) {
              *result = r;
              std::move(quit).Run();
            },
            &result, run_loop.MakeQuitClosure()));
    run_loop.Run();
    return result;
  }

  base::RefPtr<UpdateServiceImplImpl> service_;
  base::RefPtr<test::ScriptedUpdateClient> engine_;
};

TEST_F(ForceInstallTest, InstallsTheForcedAppsNotYetRegistered) {
  Force("{b}");
  Force("{a}");
  Force("{c}");
  MakeService();
  // {a} is registered at 1.0, so only {b} and {c} should reach the engine, and in that order even
  // though {b} was forced first and {a} between them.
  Register("{a}", "1.0");

  EXPECT_EQ(RunForceInstall(), Result::kSuccess);
  EXPECT_EQ(engine_->installs, (std::vector<std::string>{"{b}", "{c}"}));
  ASSERT_EQ(engine_->components.size(), 2u);
  for (const update_client::CrxComponent& component : engine_->components) {
    EXPECT_EQ(component.install_source, "policy");
    EXPECT_FALSE(component.same_version_update_allowed);
    EXPECT_TRUE(component.updates_allowed);
  }
}

// The installs run side by side and end in the order their components come
// back, which varies from run to run.
TEST_F(ForceInstallTest, TheFirstFailureToArriveIsTheResult) {
  // {a} succeeds while {b} and {c} fail with different errors, so the combined result shows which
  // failure the service kept.
  for (const char* app_id : {"{a}", "{b}", "{c}"}) Force(app_id);
  MakeService();
  engine_->install_errors = {{"{b}", Error::UPDATE_CHECK_FAILED},
                             {"{c}", Error::INVALID_ARGUMENT}};
  const Result result = RunForceInstall();
  EXPECT_EQ(engine_->installs.size(), 3u);
  ASSERT_EQ(engine_->completed.size(), 3u);
  // The first completed app other than {a} is the first failure to arrive, and it decides which
  // Result is expected.
  const auto first_failure =
      std::find_if(engine_->completed.begin(), engine_->completed.end(),
                   [](const std::string& id) { return id != "{a}"; });
  EXPECT_EQ(result, *first_failure == "{b}" ? Result::kUpdateCheckFailed
                                            : Result::kInvalidArgument)
      << "completed in the order "
      << base::JoinStrings(engine_->completed, " ");
}

TEST_F(ForceInstallTest, NothingToInstallSucceedsWithoutTheEngine) {
  // With no force-install policy at all the service succeeds without calling the engine.
  MakeService();
  EXPECT_EQ(RunForceInstall(), Result::kSuccess);

  // A forced app that is already registered leaves nothing to install, which also succeeds with no
  // install made.
  Force("{a}");
  MakeService();
  Register("{a}", "1.0");
  EXPECT_EQ(RunForceInstall(), Result::kSuccess);
  EXPECT_TRUE(engine_->installs.empty());
}

}  // namespace
}  // namespace updater
