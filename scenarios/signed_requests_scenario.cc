// Signed requests: the updater is configured with two update URLs. An
// answer whose body or proof was changed after the server signed it is
// refused, and the next URL of the list answers instead; the update goes
// through as if the first server had not lied. A server that asks for a
// pause over https is the exception: its pause is kept, and no other URL
// is asked instead.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/time/time.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "net/test/test_https_server.h"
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

// A server that asks for a pause over https is obeyed: the next URL of the
// list is not tried in its place, and the pause is kept for the background
// sessions. Whoever waits at the console is not held back by it.
TEST_F(SignedRequestsScenario, RetryAfterOverHttpsIsKept) {
  const base::ValueDict* https = server_.FindDict("https");
  const std::string* url = https ? https->FindString("url") : nullptr;
  const std::string* root = https ? https->FindString("root_der") : nullptr;
  ASSERT_TRUE(url && root) << "the server serves no https";
  const std::optional<std::vector<uint8_t>> root_der =
      base::DecodeBase64(*root);
  ASSERT_TRUE(root_der);
  net::test::ScopedTrustedRoot trusted(
      std::string(root_der->begin(), root_der->end()));
  ASSERT_TRUE(trusted.is_trusted());
  base::ValueList urls;
  urls.Append(base::Value(*url + "update"));
  urls.Append(base::Value(*server_.FindString("url") + "redirected/update"));
  base::ValueDict extra;
  extra.SetList("update_urls", std::move(urls));
  InstallWith(extra);
  InstallApp(kExeApp, "1");

  ASSERT_TRUE(Behave(R"({"name":"retry_after","seconds":3600})"));
  const size_t offset = test::FileSize(requests_log_);
  const base::Time before = base::TimeNow();
  EXPECT_EQ(Wake(), 0u);
  ASSERT_TRUE(Behave(R"({"name":"normal"})"));
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"1");
  // Each registered app's check asked the first URL only.
  const std::vector<std::string> paths = CheckPaths(offset);
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) EXPECT_EQ(path, "/update");
  const base::Time until = test::ThrottledUntil(kScope);
  EXPECT_GE(until, before + base::TimeDelta::FromSeconds(3600));
  EXPECT_LE(until, base::TimeNow() + base::TimeDelta::FromSeconds(3600));

  EXPECT_EQ(Wake(), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  Keep(TakeSnapshot(kScope), "after_retry_after");
}

}  // namespace
}  // namespace updater::scenario
