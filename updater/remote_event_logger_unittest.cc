#include "updater/remote_event_logger.h"

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/time/date_text_parser.h"
#include "base/uuid.h"
#include "components/prefs/pref_registry.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"

namespace updater {
namespace {

base::Time Date(const char* text) {
  base::Time time;
  EXPECT_TRUE(base::ParseDateText(text, /*is_local=*/false, &time)) << text;
  return time;
}

TEST(LoggingCookieTest, ParsesTheNidAttribute) {
  const base::Time request = Date("Mon, 14 Dec 2026 10:00:00 GMT");
  const base::Time expires = Date("Tue, 15 Dec 2026 10:00:00 GMT");
  const base::Time in_180_days = request + base::TimeDelta::FromDays(180);
  struct Case {
    const char* header;
    std::optional<std::string> value;
    base::Time expiration;
  } cases[] = {
      {"NID=abc; expires=Tue, 15 Dec 2026 10:00:00 GMT; path=/", "abc",
       expires},
      {" NID=abc ;\tEXPIRES=Tue, 15 Dec 2026 10:00:00 GMT", "abc", expires},
      {"NID=abc", "abc", in_180_days},
      {"NID=abc; expires=not a date", "abc", in_180_days},
      {"NID=a; NID=b; path", "b", in_180_days},
      {"nid=abc; expires=Tue, 15 Dec 2026 10:00:00 GMT", std::nullopt, {}},
      {"NID=; path=/", std::nullopt, {}},
      {"", std::nullopt, {}},
      {";;=;", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<RemoteLoggingCookie> cookie =
        ParseLoggingCookie(c.header, request);
    ASSERT_EQ(cookie.has_value(), c.value.has_value()) << c.header;
    if (!cookie) continue;
    EXPECT_EQ(cookie->value, *c.value) << c.header;
    EXPECT_EQ(cookie->expiration, c.expiration) << c.header;
  }
}

class TestPrefs : public UpdaterPrefs {
 public:
  explicit TestPrefs(std::unique_ptr<prefs::PrefService> service)
      : service_(std::move(service)) {}
  prefs::PrefService* GetPrefService() const override {
    return service_.get();
  }

 private:
  ~TestPrefs() override = default;
  std::unique_ptr<prefs::PrefService> service_;
};

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  base::Time now;
};

// Uploads to the end-to-end tests' server ("/staging/log/"), started by
// their CTest fixture.
class RemoteEventLoggerUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info = base::ReadJsonDict(ReadInfo());
    ASSERT_TRUE(info);
    server_url_ = *info->FindString("url");
    requests_log_ =
        test::FromBuildTree(*info->FindString("requests_log"));
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    auto prefs = base::MakeRefCounted<TestPrefs>(CreatePrefService(
        temp_.GetPath(), registry, base::TimeDelta::FromSeconds(5)));
    configurator_ = base::MakeRefCounted<Configurator>(
        prefs, base::MakeRefCounted<test::E2eConstants>(server_url_),
        UpdaterScope::kUser);
    clock_.now = base::TimeNow();
  }
  void TearDown() override {
    delegate_.reset();
    configurator_ = nullptr;
    test::StopThreadPool();
  }

  static std::string ReadInfo() {
    std::string text;
    base::ReadFileToString(test::FromBuildTree(NORV_E2E_SERVER_INFO), &text);
    return text;
  }

  void MakeDelegate(const std::string& query) {
    delegate_ = std::make_unique<RemoteEventLoggerDelegate>(
        UpdaterScope::kUser, url::Url(server_url_ + "staging/log/" + query),
        false, configurator_, &clock_);
  }

  // Posts `body`; answers the status and body the logger would see.
  std::pair<std::optional<int>, std::optional<std::string>> Post(
      const std::string& body) {
    std::pair<std::optional<int>, std::optional<std::string>> result;
    base::RunLoop run_loop;
    delegate_->DoPostRequest(
        body, base::BindOnce(
                  [](decltype(result)* result, base::OnceClosure quit,
                     std::optional<int> status,
                     std::optional<std::string> body) {
                    *result = {status, std::move(body)};
                    std::move(quit).Run();
                  },
                  &result, run_loop.MakeQuitClosure()));
    run_loop.Run();
    return result;
  }

  // The "Cookie" header of the server's record of `body`.
  std::string CookieSentWith(const std::string& body) {
    std::string text;
    base::ReadFileToString(requests_log_, &text);
    const std::string encoded = base::EncodeBase64(body);
    for (std::string_view line : base::SplitStringPiecesByChars(
             text, "\n", base::WhitespaceMode::Keep,
             base::SplitResultMode::WantNonEmpty)) {
      std::optional<base::ValueDict> entry = base::ReadJsonDict(line);
      const std::string* sent = entry ? entry->FindString("body_base64") : nullptr;
      if (!sent || *sent != encoded) continue;
      const std::string* cookie =
          entry->FindDict("headers")->FindString("Cookie");
      return cookie ? *cookie : "(none)";
    }
    return "(not received)";
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  std::string server_url_;
  base::FilePath requests_log_;
  base::RefPtr<Configurator> configurator_;
  FixedClock clock_;
  std::unique_ptr<RemoteEventLoggerDelegate> delegate_;
};

TEST_F(RemoteEventLoggerUploadTest, KeepsSendsAndClearsTheCookie) {
  MakeDelegate("?cooldown_ms=3600000");
  const std::string first = "first " + base::GenerateRandomUuid();
  auto [status, body] = Post(first);
  EXPECT_EQ(status, std::optional<int>(200));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("\x08\x80\xdd\xdb\x01", 5));  // 3,600,000 ms
  EXPECT_EQ(CookieSentWith(first), "NID=\"\"");

  std::optional<RemoteLoggingCookie> cookie =
      configurator_->GetPersistedData()->GetRemoteLoggingCookie();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value.rfind("cookie-", 0), 0u);
  EXPECT_GT(cookie->expiration, clock_.now);

  const std::string second = "second " + base::GenerateRandomUuid();
  MakeDelegate("?cookie=none");
  Post(second);
  EXPECT_EQ(CookieSentWith(second), "NID=" + cookie->value);

  // A cookie that expires at the request time is cleared, not sent.
  clock_.now = cookie->expiration;
  const std::string third = "third " + base::GenerateRandomUuid();
  Post(third);
  EXPECT_EQ(CookieSentWith(third), "NID=\"\"");
  EXPECT_FALSE(configurator_->GetPersistedData()->GetRemoteLoggingCookie());
}

TEST_F(RemoteEventLoggerUploadTest, PassesStatusAndBodyOn) {
  MakeDelegate("?status=503&body=garbage&cookie=none");
  auto [status, body] = Post("x");
  EXPECT_EQ(status, std::optional<int>(503));
  EXPECT_EQ(body, std::optional<std::string>("\xff\xff\xff"));
  EXPECT_FALSE(configurator_->GetPersistedData()->GetRemoteLoggingCookie());

  // Nothing listens there: no status and no body.
  delegate_ = std::make_unique<RemoteEventLoggerDelegate>(
      UpdaterScope::kUser, url::Url("http://127.0.0.1:1/staging/log/"), false,
      configurator_, &clock_);
  auto [no_status, no_body] = Post("y");
  EXPECT_FALSE(no_status);
  EXPECT_FALSE(no_body);
}

}  // namespace
}  // namespace updater
