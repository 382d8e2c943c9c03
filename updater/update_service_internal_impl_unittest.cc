/*
 * Tests the three internal services against a configurator whose policy turns periodic update
 * checks off, with blocking cleanup replaced by a no-op. CallAndWait makes a call, notes whether
 * the completion ran before the call returned, and then spins a RunLoop until the completion has
 * run. The tests check that the inactive service only posts, that the active one asks its factory
 * for a service for its scope only on Run, and that qualification stores its outcome once. A
 * further test checks that qualification fails when the update server cannot be reached.
 */
#include "updater/update_service_internal_impl.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/version.h"
#include "gtest/gtest.h"
#include "updater/cleanup_task.h"
#include "updater/policy/service.h"
#include "updater/service_configurator_test_fixture.h"
#include "updater/test/scoped_blocking_cleanup.h"
#include "updater/update_service_impl.h"
#include "updater/update_service_internal_impl_qualifying.h"

namespace updater {
namespace {

class InternalServiceTest : public test::ServiceConfiguratorTest {
 protected:
  void SetUp() override {
    ServiceConfiguratorTest::SetUp();
    SetBlockingCleanupForTesting(base::BindRepeating([](UpdaterScope) {}));
    // No periodic update check: nothing serves updates here.
    constants_->policies.SetInt("autoupdatecheckperiodminutes", 0);
    // The configurator is built after the policy is set, so it sees a zero check period.
    MakeConfigurator();
  }
  void TearDown() override {
    SetBlockingCleanupForTesting({});
    ServiceConfiguratorTest::TearDown();
  }

  // Whether the call completed inside itself, and then waits for it.
  using Call = void (UpdateServiceInternal::*)(base::OnceClosure);
  bool CallAndWait(UpdateServiceInternal& service, Call call) {
    bool done = false;
    base::RunLoop run_loop;
    (service.*call)(base::BindOnce(
        [](bool* done, base::OnceClosure quit) {
          *done = true;
          std::move(quit).Run();
        },
        &done, run_loop.MakeQuitClosure()));
    // Read before the loop runs, because a posted completion would also set done and hide whether
    // it ran inline.
    const bool inline_done = done;
    run_loop.Run();
    return inline_done;
  }
};

TEST_F(InternalServiceTest, InactiveServerDoesNothingButAnswers) {
  auto service = base::MakeRefCounted<UpdateServiceInternalImplInactive>();
  // Posted, never inside the call.
  EXPECT_FALSE(CallAndWait(*service, &UpdateServiceInternal::Run));
  EXPECT_FALSE(CallAndWait(*service, &UpdateServiceInternal::Hello));
  // The last-started time stays unset, so no periodic task ran.
  EXPECT_EQ(data().GetLastStarted(), base::Time());
}

TEST_F(InternalServiceTest, ActiveServerRunsThePeriodicTasks) {
  std::vector<UpdaterScope> scopes;
  auto service = base::MakeRefCounted<UpdateServiceInternalImpl>(
      UpdaterScope::kUser,
      base::BindRepeating(
          [](base::RefPtr<Configurator> config,
             std::vector<UpdaterScope>* scopes, UpdaterScope scope) {
            scopes->push_back(scope);
            return base::RefPtr<UpdateService>(
                base::MakeRefCounted<UpdateServiceImpl>(scope, config));
          },
          config_, &scopes));
  EXPECT_TRUE(CallAndWait(*service, &UpdateServiceInternal::Hello));
  // Hello asks the factory for nothing.
  EXPECT_TRUE(scopes.empty());

  // The inline flag is not checked here; only the factory's scope and the recorded start matter.
  CallAndWait(*service, &UpdateServiceInternal::Run);
  EXPECT_EQ(scopes, std::vector<UpdaterScope>{UpdaterScope::kUser});
  // A set last-started time shows that the periodic tasks ran.
  EXPECT_NE(data().GetLastStarted(), base::Time());
}

TEST_F(InternalServiceTest, QualifiesOnceWithoutUpdateChecks) {
  auto service = base::MakeRefCounted<UpdateServiceInternalImplQualifying>(
      config_, prefs_);
  EXPECT_TRUE(CallAndWait(*service, &UpdateServiceInternal::Hello));
  CallAndWait(*service, &UpdateServiceInternal::Run);
  // With no periodic checks the app is registered at a version that
  // already qualifies.
  EXPECT_EQ(data().GetProductVersion(kQualificationAppId).GetString(), "0.2");
  EXPECT_TRUE(prefs_->GetQualified());

  // Both results are cleared so the assertions below show that the second Run changed nothing.
  prefs_->SetQualified(false);
  data().RemoveApp(kQualificationAppId);
  // A second run only answers.
  EXPECT_TRUE(CallAndWait(*service, &UpdateServiceInternal::Run));
  EXPECT_FALSE(prefs_->GetQualified());
  EXPECT_FALSE(data().GetProductVersion(kQualificationAppId).IsValid());
}

TEST_F(InternalServiceTest, AFailedUpdateDoesNotQualify) {
  // Checks are due, but the update server cannot be reached.
  constants_->policies.SetInt("autoupdatecheckperiodminutes", 60);
  // Rebuilt so the configurator sees the new period.
  MakeConfigurator();
  auto service = base::MakeRefCounted<UpdateServiceInternalImplQualifying>(
      config_, prefs_);
  // Preset to true so the test can see QualificationDone overwrite it.
  prefs_->SetQualified(true);
  // A failed qualification completes posted, so the inline flag is false.
  EXPECT_FALSE(CallAndWait(*service, &UpdateServiceInternal::Run));
  // With checks due the app is registered at 0.1, and the failed update leaves it there, which is
  // not above 0.1.
  EXPECT_EQ(data().GetProductVersion(kQualificationAppId).GetString(), "0.1");
  EXPECT_FALSE(prefs_->GetQualified());
}

}  // namespace
}  // namespace updater
