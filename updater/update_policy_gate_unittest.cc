/*
 * Checks the policy gate against a real PolicyService. The service is built over a one-entry
 * dictionary policy for a single app. One table-driven test runs every scope, priority and policy
 * combination through PolicyDisablesUpdate. Another drives HandleUpdateDisabledByPolicy on the
 * fixture's executor and checks both the order and the content of what it posts. A last test
 * confirms that the metered-network gate answers synchronously.
 */
#include "updater/update_policy_gate.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "updater/persisted_state_test_util.h"
#include "updater/policy/dict_manager.h"
#include "updater/policy/service.h"

namespace updater {
namespace {

constexpr char kGatedApp[] = "{44fc7fe2-65ce-487c-93f4-edee46eeaaab}";
using Priority = UpdateService::Priority;

// Policy loads write history through the thread pool.
class UpdatePolicyGateTest : public test::PersistedStateTest {
 protected:
  // Builds a service whose only policy is `key` joined with the app id, for example "update" plus
  // kGatedApp set to `value`, managed at system scope.
  base::RefPtr<PolicyService> Service(const std::string& key, int32_t value) {
    base::ValueDict dict;
    dict.SetInt(key + kGatedApp, value);
    PolicyService::Managers managers;
    managers.dictionary = base::MakeRefCounted<DictValuePolicyManager>(
        std::move(dict), UpdaterScope::kSystem);
    return base::MakeRefCounted<PolicyService>(std::move(managers), nullptr,
                                               nullptr);
  }
};

TEST_F(UpdatePolicyGateTest, Decisions) {
  struct Case {
    // An empty key leaves a dictionary entry named by the app id alone, which the cases expect to
    // match no policy.
    const char* key;  // "" for no policy at all
    int32_t value;
    bool user_scope;
    Priority priority;
    bool is_install;
    bool disabled;
    int32_t policy_out;
  } cases[] = {
      {"", 0, true, Priority::kBackground, false, false, 1},
      {"", 0, true, Priority::kBackground, true, false, 1},
      {"update", 0, false, Priority::kForeground, false, true, 0},
      {"update", 1, false, Priority::kBackground, false, false, 1},
      {"update", 2, false, Priority::kForeground, false, false, 2},
      {"update", 2, false, Priority::kBackground, false, true, 2},
      {"update", 3, false, Priority::kForeground, false, true, 3},
      {"update", 3, false, Priority::kBackground, false, false, 3},
      {"update", 7, false, Priority::kBackground, false, false, 7},
      // An update policy says nothing of installs, and the other way round.
      {"update", 0, false, Priority::kForeground, true, false, 1},
      {"install", 0, false, Priority::kForeground, false, false, 1},
      {"install", 0, false, Priority::kForeground, true, true, 0},
      {"install", 1, true, Priority::kForeground, true, false, 1},
      {"install", 4, false, Priority::kForeground, true, false, 4},
      {"install", 4, true, Priority::kForeground, true, true, 4},
  };
  for (const Case& c : cases) {
    base::RefPtr<PolicyService> service = Service(c.key, c.value);
    // Starting from a value that no path produces proves the function writes `policy` on every
    // path, including the ones with no policy.
    int32_t policy = -5;
    EXPECT_EQ(PolicyDisablesUpdate(*service, c.user_scope, kGatedApp,
                                   c.priority, c.is_install, policy),
              c.disabled)
        << c.key << c.value << " install " << c.is_install;
    // Cases with the wrong kind of policy, such as an update policy on an install, expect 1
    // because that lookup finds no effective policy.
    EXPECT_EQ(policy, c.policy_out) << c.key << c.value;
  }
}

TEST_F(UpdatePolicyGateTest, ReplyPostsOneStateThenTheResult) {
  struct Case {
    int32_t policy;
    bool is_install;
    int32_t code;
    const char* name;
  } cases[] = {
      {0, true, kErrorAppInstallDisabledByPolicy,
       "PELZORAN_E_APP_INSTALL_DISABLED_BY_POLICY"},
      {2, false, kErrorAppUpdateDisabledByPolicy,
       "PELZORAN_E_APP_UPDATE_DISABLED_BY_POLICY"},
      {3, false, kErrorAppUpdateDisabledByPolicyManual,
       "PELZORAN_E_APP_UPDATE_DISABLED_BY_POLICY_MANUAL"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> events;
    UpdateService::UpdateState seen;
    base::RunLoop run_loop;
    // An empty language is passed, and the expected installer text below is the one produced for
    // it.
    HandleUpdateDisabledByPolicy(
        executor_.task_runner(), kGatedApp, c.policy, c.is_install, "",
        base::BindRepeating(
            [](std::vector<std::string>* events,
               UpdateService::UpdateState* seen,
               const UpdateService::UpdateState& state) {
              events->push_back("state");
              *seen = state;
            },
            &events, &seen),
        base::BindOnce(
            [](std::vector<std::string>* events, base::OnceClosure quit,
               UpdateService::Result result) {
              EXPECT_EQ(result, UpdateService::Result::kUpdateCheckFailed);
              events->push_back("result");
              std::move(quit).Run();
            },
            &events, run_loop.MakeQuitClosure()));
    // Nothing may run before the loop spins, because both callbacks are posted rather than run
    // inside the call.
    EXPECT_TRUE(events.empty());
    // The loop runs until the result callback quits it, and the sequenced runner has already run
    // the state callback by then.
    run_loop.Run();
    EXPECT_EQ(events, (std::vector<std::string>{"state", "result"}));
    EXPECT_EQ(seen.app_id, kGatedApp);
    EXPECT_EQ(seen.state, UpdateService::UpdateState::State::kUpdateError);
    EXPECT_EQ(seen.error_category, UpdateService::ErrorCategory::kInstaller);
    EXPECT_EQ(seen.error_code, c.code);
    EXPECT_EQ(seen.extra_code1, 0);
    EXPECT_EQ(seen.installer_text,
              std::string("Install error: Your network administrator has "
                          "applied a Group Policy that prevents "
                          "installation: ") +
                  c.name);
    // The untouched progress fields keep their defaults, so the reply carries only the error
    // triple and its text.
    EXPECT_EQ(seen.total_bytes, -1);
  }
}

TEST(CheckMeteredNetworkBlockTest, AnswersFalseInsideTheCall) {
  // No run loop is needed, because the callback must have run by the time the call returns.
  bool answered = false;
  CheckMeteredNetworkBlock(Priority::kForeground,
                           base::BindOnce(
                               [](bool* answered, bool blocked) {
                                 EXPECT_FALSE(blocked);
                                 *answered = true;
                               },
                               &answered));
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace updater
