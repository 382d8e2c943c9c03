/*
 * Tests the remote event logger's cookie parsing, its upload delegate and the managed state it
 * reports. LoggingCookieTest passes header strings to ParseLoggingCookie with a fixed request
 * time. RemoteEventLoggerUploadTest reads the end-to-end server's URL and request-log path from a
 * JSON file in the build tree. It builds a configurator over a preference file in a temporary
 * directory and posts through a RemoteEventLoggerDelegate whose clock the test sets. It then reads
 * back what the server logged. ManagedStateUploadTest reruns one test in two child processes, each
 * of which overrides the system's domain-membership answer before its configurator exists.
 */
#include "updater/remote_event_logger.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/child_process_test.h"
#include "base/time/date_text_parser.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "components/prefs/pref_registry.h"
#include "components/update_client/persisted_data.h"
#include "enterprise_companion/telemetry_logger/proto/log_request.pb.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/protos/telemetry.pb.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Parses an HTTP-style date as UTC. A failed parse is reported as a test failure that names the
// text, and the Time is returned still default-constructed.
base::Time Date(const char* text) {
  base::Time time;
  EXPECT_TRUE(base::ParseDateText(text, /*is_local=*/false, &time)) << text;
  return time;
}

// The expected results show the parsing rules. Spaces and tabs around names and values are
// trimmed, and the expires name matches in any case. A missing or unparseable expires gives the
// request time plus 180 days. With two NID attributes the later one wins. The lower-case name
// "nid", an empty value, an empty header and a header of separators alone give no cookie.
TEST(LoggingCookieTest, ParsesTheNidAttribute) {
  const base::Time request = Date("Mon, 14 Dec 2026 10:00:00 GMT");
  const base::Time expires = Date("Tue, 15 Dec 2026 10:00:00 GMT");
  // The fallback expiry: Mon 14 Dec 2026 10:00 GMT plus 180 days.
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
    // ASSERT ends the whole test at the first case whose presence differs, so `*c.value` below is
    // reached only when both sides hold a value.
    ASSERT_EQ(cookie.has_value(), c.value.has_value()) << c.header;
    if (!cookie) continue;
    EXPECT_EQ(cookie->value, *c.value) << c.header;
    EXPECT_EQ(cookie->expiration, c.expiration) << c.header;
  }
}

// Owns the preference service and lends it out as the updater's preferences. The destructor is
// private, so an instance lives only behind the ref-counted pointer that MakeRefCounted returns.
class TestPrefs : public UpdaterPrefs {
 public:
  explicit TestPrefs(std::unique_ptr<prefs::PrefService> service)
      : service_(std::move(service)) {}
  prefs::PrefService* GetPrefService() const override { return service_.get(); }

 private:
  ~TestPrefs() override = default;
  std::unique_ptr<prefs::PrefService> service_;
};

// The delegate reads its request time from `now`. Setting `now` lets a test make a stored cookie
// expire without waiting.
class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  base::Time now;
};

// Uploads to the end-to-end tests' server ("/staging/log/"), started by
// their CTest fixture.
class RemoteEventLoggerUploadTest : public testing::Test {
 protected:
  // The thread pool is started before anything else. The info file must parse as a JSON
  // dictionary, or the ASSERT stops SetUp. Both update_client's and the updater's persisted-data
  // prefs are registered before the service is created in the temp directory. The clock starts at
  // the real time, so a cookie the server sets with a future expiry counts as live.
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info = base::ReadJsonDict(ReadInfo());
    ASSERT_TRUE(info);
    server_url_ = *info->FindString("url");
    requests_log_ = test::FromBuildTree(*info->FindString("requests_log"));
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    prefs_ = base::MakeRefCounted<TestPrefs>(CreatePrefService(
        temp_.GetPath(), registry, base::TimeDelta::FromSeconds(5)));
    configurator_ = base::MakeRefCounted<Configurator>(
        prefs_, base::MakeRefCounted<test::E2eConstants>(server_url_),
        UpdaterScope::kUser);
    clock_.now = base::TimeNow();
  }
  void TearDown() override {
    delegate_.reset();
    configurator_ = nullptr;
    prefs_ = nullptr;
    test::StopThreadPool();
  }

  // Returns an empty string when the file cannot be read, which then fails the JSON parse in
  // SetUp.
  static std::string ReadInfo() {
    std::string text;
    base::ReadFileToString(test::FromBuildTree(NORV_E2E_SERVER_INFO), &text);
    return text;
  }

  // The query is appended to the server's "staging/log/" path as written, so server_url_ must end
  // with a slash. The tests use the query to choose how the server replies.
  void MakeDelegate(const std::string& query) {
    delegate_ = std::make_unique<RemoteEventLoggerDelegate>(
        UpdaterScope::kUser, url::Url(server_url_ + "staging/log/" + query),
        false, configurator_, &clock_);
  }

  // Posts `body`; answers the status and body the logger would see.
  std::pair<std::optional<int>, std::optional<std::string>> Post(
      const std::string& body) {
    // The callback writes through a pointer to `result` on this stack frame. That pointer stays
    // valid because run_loop.Run() returns only after the quit closure has run.
    std::pair<std::optional<int>, std::optional<std::string>> result;
    base::RunLoop run_loop;
    delegate_->DoPostRequest(
        body,
        base::BindOnce(
            [](decltype(result)* result, base::OnceClosure quit,
               std::optional<int> status, std::optional<std::string> body) {
              *result = {status, std::move(body)};
              std::move(quit).Run();
            },
            &result, run_loop.MakeQuitClosure()));
    run_loop.Run();
    return result;
  }

  // The bodies the server received, with the "Cookie" header of each
  // ("(none)" without one), oldest first.
  std::vector<std::pair<std::string, std::string>> ReceivedBodies() {
    // The log is read whole on each call. Lines that are not JSON, that lack "body_base64" or that
    // do not decode are skipped. The decoded bytes are copied into a std::string so that binary
    // protobuf bodies compare intact.
    std::vector<std::pair<std::string, std::string>> received;
    std::string text;
    base::ReadFileToString(requests_log_, &text);
    for (std::string_view line :
         base::SplitStringPiecesByChars(text, "\n", base::WhitespaceMode::Keep,
                                        base::SplitResultMode::WantNonEmpty)) {
      std::optional<base::ValueDict> entry = base::ReadJsonDict(line);
      const std::string* sent =
          entry ? entry->FindString("body_base64") : nullptr;
      std::optional<std::vector<uint8_t>> body =
          sent ? base::DecodeBase64(*sent) : std::nullopt;
      if (!body) continue;
      const std::string* cookie =
          entry->FindDict("headers")->FindString("Cookie");
      received.emplace_back(std::string(body->begin(), body->end()),
                            cookie ? *cookie : "(none)");
    }
    return received;
  }

  // The "Cookie" header of the server's record of `body`.
  std::string CookieSentWith(const std::string& body) {
    // Returns the first match in log order. "(not received)" separates a missing upload from an
    // upload sent without a Cookie header. The random UUID in each body makes it identifiable
    // among earlier requests in the same log.
    for (const auto& [sent, cookie] : ReceivedBodies()) {
      if (sent == body) return cookie;
    }
    return "(not received)";
  }

  // Declared first, so it is destroyed after every other member.
  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  std::string server_url_;
  base::FilePath requests_log_;
  base::RefPtr<TestPrefs> prefs_;
  base::RefPtr<Configurator> configurator_;
  // The delegate holds this clock by address. delegate_ is declared later, so it is destroyed
  // first, and TearDown resets it earlier still.
  FixedClock clock_;
  std::unique_ptr<RemoteEventLoggerDelegate> delegate_;
};

// The first post has no stored cookie, so it goes out with NID="". The reply must store a cookie
// that starts with "cookie-" and expires after the clock's time. A second delegate over the same
// configurator must send that cookie back.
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
  // `rfind(prefix, 0) == 0` is a starts-with test.
  EXPECT_EQ(cookie->value.rfind("cookie-", 0), 0u);
  EXPECT_GT(cookie->expiration, clock_.now);

  const std::string second = "second " + base::GenerateRandomUuid();
  // With cookie=none the server is expected to set no cookie, as PassesStatusAndBodyOn checks. The
  // stored cookie therefore survives into the third post.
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

// A 503 status and the server's body must reach the callback unchanged, and nothing may be stored.
// When the connection fails, both the status and the body must be empty, which separates a
// transport failure from an HTTP error.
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

// Uploads to the test server's logging endpoint as the one app that lets
// the updater report, with no managed-device override.
class ConsentingAppConstants : public DefaultExternalConstants {
 public:
  // Gives a logging URL and the id of the app whose consent the configurator is to consult.
  ConsentingAppConstants(std::string logging_url, std::string app_id)
      : logging_url_(std::move(logging_url)), app_id_(std::move(app_id)) {}
  std::string EventLoggingUrl() const override { return logging_url_; }
  std::optional<std::string> EventLoggingPermissionProvider() const override {
    return app_id_;
  }

 private:
  ~ConsentingAppConstants() override = default;
  const std::string logging_url_;
  const std::string app_id_;
};

// Wine answers every machine as a domain member, so every machine counts
// as managed there. Makes the system's answer to that query (shlwapi's
// IsOS, which answers any question with `answer` from now on) the one a
// machine in or out of a domain gives. For a child process only, before
// anything asked it: the answer is kept for the process's life.
bool AnswerDomainMembership(bool answer) {
  // The module handle is never freed, so shlwapi stays loaded and the patched bytes stay mapped
  // for the rest of the process.
  auto* is_os = reinterpret_cast<uint8_t*>(
      ::GetProcAddress(::LoadLibraryW(L"shlwapi.dll"), "IsOS"));
  // False when shlwapi or IsOS cannot be found. The child's SetUp then fails its ASSERT.
  if (!is_os) return false;
  // mov eax, answer; ret
  const uint8_t code[] = {0xB8, answer ? uint8_t{1} : uint8_t{0}, 0, 0, 0,
                          0xC3};
  // `protection` receives the page's previous protection, which is put back after the copy. The
  // instruction-cache flush makes the processor run the new bytes.
  DWORD protection = 0;
  if (!::VirtualProtect(is_os, sizeof(code), PAGE_EXECUTE_READWRITE,
                        &protection)) {
    return false;
  }
  std::memcpy(is_os, code, sizeof(code));
  ::VirtualProtect(is_os, sizeof(code), protection, &protection);
  ::FlushInstructionCache(::GetCurrentProcess(), is_os, sizeof(code));
  return true;
}

// The machine's answer is settled in a child before its fixture makes a
// configurator.
class ManagedStateUploadTest : public RemoteEventLoggerUploadTest {
 protected:
  // In the parent run nothing is patched and the system's real answer is kept. In a child,
  // argument "1" means a domain member and any other argument means not a member.
  void SetUp() override {
    if (base::test::IsChildRun()) {
      ASSERT_TRUE(AnswerDomainMembership(base::test::ChildArgument() == L"1"));
    }
    RemoteEventLoggerUploadTest::SetUp();
  }
};

// In a child whose machine answers as its argument says ("1": a domain
// member), a configurator whose logging an app permits uploads a batch
// that carries the machine's managed state.
TEST_F(ManagedStateUploadTest, BatchCarriesTheManagedStateChild) {
  // Skipped in the parent run. The first ASSERT checks that the override reached
  // base::win::IsEnterpriseManagedDevice before the upload is checked.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const bool managed = base::test::ChildArgument() == L"1";
  ASSERT_EQ(base::win::IsEnterpriseManagedDevice(), managed);

  // A random braced app id is given usagestats=1 in its ClientState key and is named as the
  // permission provider. The key is deleted right after the configurator is made, yet a logger is
  // still expected, so consent must be taken when the configurator is constructed.
  const std::string app_id = "{" + base::GenerateRandomUuid() + "}";
  test::WriteDword(HKEY_CURRENT_USER, GetAppClientStateKeyUtf8(app_id),
                   L"usagestats", 1);
  auto configurator = base::MakeRefCounted<Configurator>(
      prefs_,
      base::MakeRefCounted<ConsentingAppConstants>(
          server_url_ + "staging/log/?cookie=none", app_id),
      UpdaterScope::kUser);
  base::win::RegistryKey(HKEY_CURRENT_USER, kClientStateKey,
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY)
      .DeleteKey(base::Utf8ToWide(app_id).c_str(), /*recursive=*/true);
  base::RefPtr<EventLogger> logger = configurator->GetEventLogger();
  ASSERT_TRUE(logger);

  // The random marker URL makes this upload findable in the shared request log. FlushEventLogger
  // quits the loop once the batch has been sent.
  const std::string marker = "https://127.0.0.1/" + base::GenerateRandomUuid();
  proto::Tavik4Metric metric;
  metric.mutable_network_event()->set_url(marker);
  logger->Log(metric);
  base::RunLoop run_loop;
  FlushEventLogger(logger, run_loop.MakeQuitClosure());
  run_loop.Run();

  std::optional<proto::Tavik4UsageStatsExtension> batch;
  // Each body that holds the marker must parse as a LogRequest with exactly one event whose
  // extension bytes parse as the usage-stats extension. If several bodies match, `emplace` keeps
  // the last one.
  for (const auto& [body, cookie] : ReceivedBodies()) {
    if (body.find(marker) == std::string::npos) continue;
    enterprise_companion::telemetry_logger::proto::LogRequest request;
    ASSERT_TRUE(request.ParseFromString(body));
    ASSERT_EQ(request.log_events_size(), 1);
    ASSERT_TRUE(batch.emplace().ParseFromString(
        request.log_events(0).extension_bytes()));
  }
  ASSERT_TRUE(batch) << "no upload carried " << marker;
  EXPECT_EQ(batch->metadata().enterprise_managed(), managed);
}

TEST_F(ManagedStateUploadTest, BatchCarriesTheManagedState) {
  // Each answer runs in its own child because the override lasts for the process's life. An exit
  // code of 0 means the child test passed.
  for (const wchar_t* managed : {L"1", L"0"}) {
    EXPECT_EQ(
        base::test::RunChildTest(
            "ManagedStateUploadTest.BatchCarriesTheManagedStateChild", managed),
        0u)
        << "managed: " << managed;
  }
}

}  // namespace
}  // namespace updater
