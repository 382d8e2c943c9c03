// Signed requests: the updater is configured with two update URLs. An
// answer whose body or proof was changed after the server signed it is
// refused, and the next URL of the list answers instead; the update goes
// through as if the first server had not lied. A server that asks for a
// pause over https is the exception: its pause is kept, and no other URL
// is asked instead; the installed updater's wake then asks nothing until
// the pause is over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "net/test/test_https_server.h"
#include "scenarios/installed_updater_fixture.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"

namespace updater::scenario {
namespace {

// The paths the update checks in the server's request log `log` went to
// since `offset`; pings are not checks.
std::vector<std::string> CheckPaths(const base::FilePath& log, size_t offset) {
  std::vector<std::string> paths;
  for (const base::ValueDict& entry :
       test::ParseJsonLines(test::TextSince(log, offset))) {
    const std::string* kind = entry.FindString("kind");
    const std::string* path = entry.FindString("path");
    if (kind && path && *kind == "update") paths.push_back(*path);
  }
  return paths;
}

// The program's constants that send its checks to the server's https side
// first and to its honest http path second, once `trusted` trusts the https
// side's root (for as long as it lives); nullopt when the server serves no
// https or its root cannot be trusted.
std::optional<base::ValueDict> HttpsFirst(
    const base::ValueDict& server,
    std::optional<net::test::ScopedTrustedRoot>& trusted) {
  const base::ValueDict* https = server.FindDict("https");
  const std::string* url = https ? https->FindString("url") : nullptr;
  const std::string* root = https ? https->FindString("root_der") : nullptr;
  if (!url || !root) return std::nullopt;
  const std::optional<std::vector<uint8_t>> root_der =
      base::DecodeBase64(*root);
  if (!root_der) return std::nullopt;
  trusted.emplace(std::string(root_der->begin(), root_der->end()));
  if (!trusted->is_trusted()) return std::nullopt;
  base::ValueList urls;
  urls.Append(base::Value(*url + "update"));
  urls.Append(base::Value(*server.FindString("url") + "redirected/update"));
  base::ValueDict constants;
  constants.SetList("update_urls", std::move(urls));
  return constants;
}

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
    const std::vector<std::string> paths = CheckPaths(requests_log_, offset);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/update");
    EXPECT_EQ(paths[1], "/redirected/update");
    const test::HistoryRecord history =
        test::ReadHistory(test::TextSince(history_, history_offset), row.app);
    ASSERT_EQ(history.updates.size(), 1u);
    EXPECT_EQ(history.updates[0].result, "SUCCESS");
  }
  Keep(TakeSnapshot(kScope), "after");
}

// A server that asks for a pause over https is obeyed: the next URL of the
// list is not tried in its place, and the pause is kept for the background
// sessions. Whoever waits at the console is not held back by it.
TEST_F(SignedRequestsScenario, RetryAfterOverHttpsIsKept) {
  std::optional<net::test::ScopedTrustedRoot> trusted;
  const std::optional<base::ValueDict> https_first =
      HttpsFirst(server_, trusted);
  ASSERT_TRUE(https_first) << "the server serves no trusted https";
  InstallWith(*https_first);
  InstallApp(kExeApp, "1");

  ASSERT_TRUE(Behave(R"({"name":"retry_after","seconds":3600})"));
  const size_t offset = test::FileSize(requests_log_);
  const base::Time before = base::TimeNow();
  EXPECT_EQ(Wake(), 0u);
  ASSERT_TRUE(Behave(R"({"name":"normal"})"));
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"1");
  // Each registered app's check asked the first URL only.
  const std::vector<std::string> paths = CheckPaths(requests_log_, offset);
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) EXPECT_EQ(path, "/update");
  const base::Time until = test::ThrottledUntil(kScope);
  EXPECT_GE(until, before + base::TimeDelta::FromSeconds(3600));
  EXPECT_LE(until, base::TimeNow() + base::TimeDelta::FromSeconds(3600));

  EXPECT_EQ(Wake(), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  Keep(TakeSnapshot(kScope), "after_retry_after");
}

// The updater as setup leaves it, its checks going to the server's https
// side first: its wake task starts the background sessions a pause holds.
class RetryAfterWakeScenario : public InstalledUpdaterTest {
 protected:
  void SetUp() override {
    ReachServer();
    if (HasFatalFailure()) return;
    const std::optional<base::ValueDict> https_first =
        HttpsFirst(server_, trusted_);
    ASSERT_TRUE(https_first) << "the server serves no trusted https";
    InstallTheUpdater(*https_first);
  }

  std::optional<net::test::ScopedTrustedRoot> trusted_;
};

// A pause a foreground check was asked for holds the wake within it: its
// background session ends at the pause without a word to the server, and
// the app stays as it is, still installed. No successful check has been
// recorded, so only the pause keeps the wake from checking.
TEST_F(RetryAfterWakeScenario, AWakeWithinThePauseSendsNoCheck) {
  InstallApp(kExeApp, "1");
  ASSERT_TRUE(Behave(R"({"name":"retry_after","seconds":3600})"));
  const base::Time before = base::TimeNow();
  EXPECT_EQ(Wake(), 0u);
  ASSERT_TRUE(Behave(R"({"name":"normal"})"));
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"1");
  EXPECT_GE(test::ThrottledUntil(kScope),
            before + base::TimeDelta::FromSeconds(3600));

  const size_t offset = test::FileSize(requests_log_);
  const size_t history_offset = test::FileSize(history_);
  EXPECT_EQ(WakeUp(), 0u);
  EXPECT_EQ(CheckPaths(requests_log_, offset), std::vector<std::string>());
  // The wake's session did start, and the pause ended it.
  const test::HistoryRecord history =
      test::ReadHistory(test::TextSince(history_, history_offset), kExeApp);
  ASSERT_EQ(history.updates.size(), 1u);
  EXPECT_EQ(history.updates[0].priority, "BACKGROUND");
  EXPECT_EQ(history.updates[0].result, "RETRY_LATER");
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"1");
  EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "1");
  Keep(TakeSnapshot(kScope), "after_wake_in_pause");

  // Whoever asks at the console within the pause still gets the update.
  EXPECT_EQ(Wake(), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "2");
}

}  // namespace
}  // namespace updater::scenario
