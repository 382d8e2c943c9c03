// Signed requests: the updater is configured with two update URLs. An
// answer whose body or proof was changed after the server signed it is
// refused, and the next URL of the list answers instead; the update goes
// through as if the first server had not lied.

#include <string>
#include <vector>

#include "base/values.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"

namespace updater::scenario {
namespace {

class SignedRequestsScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (HasFatalFailure()) return;
    // The server serves every path under /redirected/ as it is, whatever
    // its behaviour: the second URL is the honest one.
    const std::string url = *server_.FindString("url");
    base::ValueList urls;
    urls.Append(base::Value(url + "update"));
    urls.Append(base::Value(url + "redirected/update"));
    base::ValueDict extra;
    extra.SetList("update_urls", std::move(urls));
    InstallWith(extra);
  }

  // The paths the app's update checks went to since `offset`.
  std::vector<std::string> CheckPaths(size_t offset) {
    std::vector<std::string> paths;
    for (const base::ValueDict& entry :
         test::ParseJsonLines(test::TextSince(requests_log_, offset))) {
      const std::string* kind = entry.FindString("kind");
      const std::string* path = entry.FindString("path");
      if (kind && path && *kind == "update") paths.push_back(*path);
    }
    return paths;
  }
};

TEST_F(SignedRequestsScenario, TamperedAnswersAreRefusedAndTheNextUrlAnswers) {
  struct Row {
    const char* app;
    const char* behaviour;
  };
  const Row rows[] = {
      {kExeApp, R"({"name":"tamper_body"})"},
      {kXzApp, R"({"name":"tamper_proof"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    InstallApp(row.app, "1");
    ASSERT_TRUE(Behave(row.behaviour));
    const size_t offset = test::FileSize(requests_log_);
    const size_t history_offset = test::FileSize(history_);
    EXPECT_EQ(Wake(), 0u);
    ASSERT_TRUE(Behave(R"({"name":"normal"})"));

    EXPECT_EQ(test::InstalledVersion(kScope, row.app), L"2");
    EXPECT_EQ(test::RegisteredVersion(kScope, row.app), "2");
    // The signed check went to the first URL, was refused, and was made
    // again at the second.
    const std::vector<std::string> paths = CheckPaths(offset);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/update");
    EXPECT_EQ(paths[1], "/redirected/update");
    const test::HistoryRecord history = test::ReadHistory(
        test::TextSince(history_, history_offset), row.app);
    ASSERT_EQ(history.updates.size(), 1u);
    EXPECT_EQ(history.updates[0].result, "SUCCESS");
  }
  Keep(TakeSnapshot(kScope), "after");
}

}  // namespace
}  // namespace updater::scenario
