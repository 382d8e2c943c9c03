/*
 * Tests the update checker against a local HTTP server whose handlers sign each answer with a test
 * key, so that the checker's proof check, parsing and stored state can be seen end to end. SetUp
 * starts a global thread pool and a configurator that fetches through WinHTTP. Each test points
 * `update_urls` at a server and builds a context of apps with MakeContext. Check then runs one
 * fresh checker until its callback quits the loop. The test then inspects the Outcome, the
 * requests the server recorded and the engine's persisted data. TearDown undoes the global state
 * in reverse order.
 */
#include "components/update_client/update_checker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/test/cup_signer.h"
#include "components/update_client/test/scoped_cup_key.h"
#include "components/update_client/test/scripted_network_fetcher.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "components/update_client/test_configurator.h"
#include "components/update_client/update_engine.h"
#include "components/winhttp/network_fetcher.h"
#include "components/winhttp/test/scoped_fetch_limits.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"

namespace update_client {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

constexpr char kAppA[] = "{aaaaaaaa-0000-4000-8000-000000000001}";
constexpr char kAppB[] = "{bbbbbbbb-0000-4000-8000-000000000002}";

// Builds one app entry of an answer; `extra` is inserted before the closing brace, so it must
// start with a comma. For example, NoUpdate(id, R"(,"cohort":"a")") yields
// {"appid":"<id>","status":"ok","updatecheck":{"status":"noupdate"},"cohort":"a"}.
std::string NoUpdate(const std::string& app_id, const std::string& extra = "") {
  return R"({"appid":")" + app_id +
         R"(","status":"ok","updatecheck":{"status":"noupdate"})" + extra + "}";
}

// Wraps app entries in a protocol 4.0 response behind the `)]}'` prefix; `extra` lands between
// "protocol" and "apps", as for "daystart".
std::string Answer(const std::string& apps, const std::string& extra = "") {
  return R"()]}'{"response":{"protocol":"4.0")" + extra + R"(,"apps":[)" +
         apps + "]}}";
}

// Collects one callback's arguments; `error` and `retry_after` start at 1234 rather than 0, so an
// expected 0 shows the callback really wrote it.
struct Outcome {
  int calls = 0;
  std::optional<UpdateResponse> results;
  ErrorCategory category = ErrorCategory::kNone;
  int32_t error = 1234;
  int32_t retry_after = 1234;
};

class UpdateCheckerTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("UpdateCheckerTest");
    // Three workers.
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    config_ = base::MakeRefCounted<TestConfigurator>(
        TestConfigurator::Activity::kFromActiveIds);
    // Real HTTP through the WinHTTP test fetcher, so requests reach the TestHttpServer instances
    // below.
    config_->fetcher_factory =
        base::MakeRefCounted<test::WinHttpTestFetcherFactory>();
  }
  void TearDown() override {
    config_ = nullptr;
    // RefusedAnswers installs a pointer to a local Limits; clearing it here keeps later tests from
    // reading that dead object.
    winhttp::SetFetchLimitsForTesting(nullptr);
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // A server that answers every check with `body`, proved unless `prove`
  // says otherwise; `status` and headers as given.
  std::unique_ptr<TestHttpServer> Serve(
      std::function<HttpResponse(const HttpRequest&)> handler) {
    // Each server records the requests it gets, which the tests read back through requests().
    auto server = std::make_unique<TestHttpServer>(std::move(handler));
    EXPECT_TRUE(server->Start());
    return server;
  }
  // Signs the exchange over the request target, request body and response body into
  // X-Cup-Server-Proof, so any change to any of the three after signing breaks the proof.
  HttpResponse Proved(const HttpRequest& request, const std::string& body,
                      int status = 200) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.headers.push_back(
        {"X-Cup-Server-Proof",
         signer_.Prove(request.target, request.body, body)});
    return response;
  }

  // Every app gets version 1.0 and may use insecure URLs; `edit` runs after those defaults so it
  // can override them. Apps are queued for the check in the order of `ids`, which is the order
  // they appear in the request.
  base::RefPtr<UpdateContext> MakeContext(
      const std::vector<std::string>& ids, bool is_foreground = false,
      std::function<void(CrxComponent&)> edit = {}) {
    auto context = base::MakeRefCounted<UpdateContext>(
        config_, is_foreground, false, ids, StateChangeCallback(),
        CompletionCallback(), config_->GetEnginePersistedData(), true,
        AvailableSpaceCallback());
    for (const std::string& id : ids) {
      CrxComponent crx;
      crx.app_id = id;
      crx.version = base::Version::ConstructFromString("1.0");
      crx.requires_secure_urls = false;
      if (edit) edit(crx);
      // Relies on the context already holding a component for each id it was built with.
      context->components[id]->set_crx_component(crx);
      context->components_to_check_for_updates.push_back(id);
    }
    return context;
  }

  // Uses a new checker per call, so no state carries over between checks except what the
  // configurator persists. Without `keep`, the checker is destroyed on return.
  Outcome Check(base::RefPtr<UpdateContext> context,
                std::unique_ptr<UpdateChecker>* keep = nullptr) {
    Outcome out;
    base::RunLoop loop;
    std::unique_ptr<UpdateChecker> checker = UpdateChecker::Create(config_);
    checker->CheckForUpdates(
        context, {},
        base::BindOnce(
            [](Outcome* out, base::RunLoop* loop,
               const std::optional<UpdateResponse>& results,
               ErrorCategory category, int32_t error, int32_t retry_after) {
              ++out->calls;
              out->results = results;
              out->category = category;
              out->error = error;
              out->retry_after = retry_after;
              // QuitWhenIdle lets tasks already posted finish before Run returns, so `out` and
              // `loop`, bound by pointer, are still alive when the callback writes them.
              loop->QuitWhenIdle();
            },
            &out, &loop));
    loop.Run();
    if (keep) *keep = std::move(checker);
    return out;
  }

  // Runs the tasks that are ready now, then sleeps 20 ms to give the thread pool and the server
  // time to make progress.
  static void RunForAWhile() {
    base::RunLoop loop;
    loop.QuitWhenIdle();
    loop.Run();
    ::Sleep(20);
  }

  // Returns the body's "request" object, or an empty dict when the body does not parse (the
  // expectation fails) or has no such key.
  static base::ValueDict RequestOf(const HttpRequest& request) {
    std::optional<base::ValueDict> root = base::ReadJsonDict(request.body);
    EXPECT_TRUE(root);
    base::ValueDict* inner = root ? root->FindDict("request") : nullptr;
    return inner ? std::move(*inner) : base::ValueDict();
  }
  static const base::ValueDict* AppIn(const base::ValueDict& request,
                                      size_t index) {
    // Null when "apps" is missing or too short, so callers must check before dereferencing.
    const base::ValueList* apps = request.FindList("apps");
    if (!apps || apps->size() <= index) return nullptr;
    return (*apps)[index].GetIfDict();
  }

  // The last update-check error as stored: (category, code, extra).
  std::vector<int32_t> StoredError() const {
    prefs::PrefService* prefs = config_->GetPrefs();
    // Category 5 is ErrorCategory::kUpdateCheck.
    return {prefs->GetInt("updateclientlastupdatecheckerrorcategory"),
            prefs->GetInt("updateclientlastupdatecheckerror"),
            prefs->GetInt("updateclientlastupdatecheckerrorextracode1")};
  }

  // Gives the test thread a task runner, which the checker posts its outcome to.
  base::SingleThreadExecutor executor_;
  test::CupSigner signer_;
  // Installs the signer's key for the whole test; it must be declared after `signer_` so that
  // `signer_` is already built when this initializer reads it.
  ScopedCupKeyForTesting key_{signer_.key()};
  base::RefPtr<TestConfigurator> config_;
};

// What must never reach the engine as an answer: each row is refused with
// its error, no response, and the error stored as the last check's.
TEST_F(UpdateCheckerTest, RefusedAnswers) {
  // The values of ProtocolError::RESPONSE_NOT_TRUSTED and PARSE_FAILED.
  constexpr int32_t kNotTrusted = -10000;
  constexpr int32_t kParseFailed = -10003;
  // Shared across rows: while it is empty, each row first runs a warm-up check whose outcome is
  // ignored. The replay row fills it, so the rows after it skip that warm-up.
  std::string previous_proof;
  struct Case {
    const char* name;
    std::function<HttpResponse(const HttpRequest&)> answer;
    int32_t error;
  } cases[] = {
      {"proof that does not verify",
       [&](const HttpRequest& r) {
         HttpResponse response = Proved(r, Answer(NoUpdate(kAppA)));
         // Changes the body after proving it; the check at the end of the loop also shows the
         // cohort this body carries is never stored.
         response.body = Answer(NoUpdate(kAppA, R"(,"cohort":"evil")"));
         return response;
       },
       kNotTrusted},
      {"proof of an earlier request (replay)",
       [&](const HttpRequest& r) {
         HttpResponse response = Proved(r, Answer(NoUpdate(kAppA)));
         // The warm-up exchange stores its own proof here and sends an empty header. The real
         // exchange then sends that earlier proof and keeps its own.
         std::swap(previous_proof, response.headers[0].second);
         return response;
       },
       kNotTrusted},
      {"no proof",
       [&](const HttpRequest&) {
         HttpResponse response;
         response.body = Answer(NoUpdate(kAppA));
         return response;
       },
       kNotTrusted},
      {"not JSON",
       [&](const HttpRequest& r) { return Proved(r, ")]}'<html>"); },
       kParseFailed},
      {"not the protocol's shape",
       [&](const HttpRequest& r) {
         return Proved(r, R"()]}'{"response":{"protocol":"3.0","apps":[]}})");
       },
       kParseFailed},
      {"no secure prefix",
       [&](const HttpRequest& r) {
         return Proved(r, R"({"response":{"protocol":"4.0"}})");
       },
       kParseFailed},
      {"body beyond the fetcher's limit",
       [&](const HttpRequest& r) {
         // 4096 bytes of padding exceed the 2048-byte limit set below. The row expects 200, the
         // HTTP status, as the error code rather than a protocol code.
         return Proved(r,
                       Answer(NoUpdate(kAppA),
                              R"(,"pad":")" + std::string(4096, 'x') + "\""));
       },
       200},
  };
  winhttp::WinHttpFetcher::Limits limits;
  limits.max_response_body = 2048;
  winhttp::SetFetchLimitsForTesting(&limits);
  // Each row gets its own server, which is destroyed at the end of the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve(c.answer);
    config_->update_urls = {url::Url(server->GetUrl("/u"))};
    // The replay row needs a first exchange to capture a proof from.
    if (previous_proof.empty()) Check(MakeContext({kAppA}));
    const Outcome out = Check(MakeContext({kAppA}));
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.results.has_value());
    EXPECT_EQ(out.category, ErrorCategory::kUpdateCheck);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(StoredError(), (std::vector<int32_t>{5, c.error, 0}));
    // A refused answer stores nothing; here the cohort stays empty.
    EXPECT_EQ(config_->GetEnginePersistedData()->GetCohort(kAppA), "");
  }

  // A server that asks for more than a day's pause, over HTTPS: the check
  // fails at once without the next URL, and the hint reaches the engine
  // as sent (the engine caps the pause it stores at one day).
  auto https = base::MakeRefCounted<test::ScriptedFetcherFactory>(
      std::vector<test::ScriptedFetcherFactory::Answer>{{503, 200000}});
  // Its one scripted answer is a 503 with a retry-after of 200000 seconds, more than two days.
  config_->fetcher_factory = https;
  config_->update_urls = {url::Url("https://a.example/u"),
                          url::Url("https://b.example/u")};
  const Outcome out = Check(MakeContext({kAppA}));
  EXPECT_FALSE(out.results.has_value());
  EXPECT_EQ(out.error, 503);
  EXPECT_EQ(out.retry_after, 200000);
  // Only the first of the two URLs was fetched.
  EXPECT_EQ(https->urls().size(), 1u);
  EXPECT_EQ(StoredError(), (std::vector<int32_t>{5, 503, 0}));
}

TEST_F(UpdateCheckerTest, AnswersForAppsNotAskedAboutAreDropped) {
  auto server = Serve([&](const HttpRequest& r) {
    // B is listed first and was never asked about. The result keeps only A, at index 0, and only
    // A's cohort is stored.
    return Proved(r, Answer(NoUpdate(kAppB, R"(,"cohort":"b")") + "," +
                            NoUpdate(kAppA, R"(,"cohort":"a")")));
  });
  config_->update_urls = {url::Url(server->GetUrl("/u"))};
  const Outcome out = Check(MakeContext({kAppA}));
  EXPECT_EQ(out.error, 0);
  ASSERT_TRUE(out.results);
  ASSERT_EQ(out.results->apps.size(), 1u);
  EXPECT_EQ(out.results->apps[0].app_id, kAppA);
  EXPECT_EQ(config_->GetEnginePersistedData()->GetCohort(kAppA), "a");
  EXPECT_EQ(config_->GetEnginePersistedData()->GetCohort(kAppB), "");
}

TEST_F(UpdateCheckerTest, RequestCarriesWhatTheServerMustKnow) {
  EnginePersistedData* data = config_->GetEnginePersistedData();
  data->SetInstallId(kAppA, "{iid-a}");
  data->SetInstallId(kAppB, "{iid-b}");
  // A is active and has two cached hashes, B has one; the request is expected to carry two cached
  // items for A.
  config_->active_ids = {kAppA};
  config_->cached_hashes = {{kAppA, "h1"}, {kAppA, "h2"}, {kAppB, "h3"}};
  auto server = Serve([&](const HttpRequest& r) {
    return Proved(r, Answer(NoUpdate(kAppA) + "," + NoUpdate(kAppB)));
  });
  config_->update_urls = {url::Url(server->GetUrl("/u"))};
  base::RefPtr<UpdateContext> context =
      MakeContext({kAppA, kAppB}, true, [](CrxComponent& crx) {
        crx.updates_allowed = crx.app_id != kAppB;
        if (crx.app_id == kAppB) {
          crx.install_source = "policy";
          crx.install_data_index = "idx";
        }
      });
  EXPECT_EQ(Check(context).error, 0);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header joins the checked app ids with commas, in the order the context queued them.
  EXPECT_EQ(requests[0].GetHeader("X-Vesk-Update-AppId"),
            std::string(kAppA) + "," + kAppB);
  EXPECT_EQ(requests[0].GetHeader("X-Vesk-Update-Interactivity"), "fg");
  EXPECT_EQ(requests[0].GetHeader("X-Vesk-Update-Updater"),
            "TarveluneUpdater-1.2.3.4");
  const base::ValueDict request = RequestOf(requests[0]);
  const base::ValueDict* a = AppIn(request, 0);
  const base::ValueDict* b = AppIn(request, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->FindString("iid"), "{iid-a}");
  EXPECT_FALSE(b->FindString("iid"));
  EXPECT_EQ(a->FindByDottedPath("ping.a")->GetInt(), 3);
  EXPECT_EQ(a->FindByDottedPath("ping.r")->GetInt(), 4);
  EXPECT_FALSE(b->FindByDottedPath("ping.a"));
  EXPECT_FALSE(b->FindByDottedPath("ping.ad"));
  EXPECT_EQ(*a->FindString("installsource"), "ondemand");
  EXPECT_EQ(*b->FindString("installsource"), "policy");
  EXPECT_EQ(a->FindList("cached_items")->size(), 2u);
  EXPECT_TRUE(a->FindDict("updatecheck")->IsEmpty());
  EXPECT_TRUE(b->FindByDottedPath("updatecheck.updatedisabled")->GetBool());
  EXPECT_EQ(*b->FindList("data")->begin()->GetDict().FindString("index"),
            "idx");
  EXPECT_EQ(*request.FindString("sessionid"), context->session_id);
  EXPECT_FALSE(request.Find("ismachine")->GetBool());
}

TEST_F(UpdateCheckerTest, InsecureFirstUrlLeavesOutAppsThatNeedSecureUrls) {
  auto server = Serve(
      [&](const HttpRequest& r) { return Proved(r, Answer(NoUpdate(kAppA))); });
  config_->update_urls = {url::Url(server->GetUrl("/u"))};
  // The only URL is plain HTTP and the only app needs secure URLs. No request is sent, and the
  // check fails with MISSING_URLS (-10002) and a retry-after of 0.
  const Outcome out = Check(MakeContext(
      {kAppA}, false, [](CrxComponent& c) { c.requires_secure_urls = true; }));
  EXPECT_EQ(out.error, -10002);
  EXPECT_EQ(out.retry_after, 0);
  EXPECT_TRUE(server->requests().empty());
  config_->update_urls.clear();
  // With no URLs at all, the check fails the same way even for an app that allows insecure URLs.
  EXPECT_EQ(Check(MakeContext({kAppA})).error, -10002);
}

TEST_F(UpdateCheckerTest, NextUrlGetsAFreshRequest) {
  // Answers 503 without a proof, so the checker moves on to the second URL.
  auto busy = Serve([](const HttpRequest&) {
    HttpResponse response;
    response.status = 503;
    return response;
  });
  auto good = Serve(
      [&](const HttpRequest& r) { return Proved(r, Answer(NoUpdate(kAppA))); });
  config_->update_urls = {url::Url(busy->GetUrl("/u")),
                          url::Url(good->GetUrl("/u"))};
  const Outcome out = Check(MakeContext({kAppA}));
  EXPECT_EQ(out.error, 0);
  ASSERT_EQ(busy->requests().size(), 1u);
  ASSERT_EQ(good->requests().size(), 1u);
  const base::ValueDict first = RequestOf(busy->requests()[0]);
  const base::ValueDict second = RequestOf(good->requests()[0]);
  // The retry to the second URL builds a new request, with a new request id and a new cup2key
  // query value, but keeps the session id.
  EXPECT_NE(*first.FindString("requestid"), *second.FindString("requestid"));
  EXPECT_EQ(*first.FindString("sessionid"), *second.FindString("sessionid"));
  EXPECT_NE(test::QueryValue(busy->requests()[0].target, "cup2key"),
            test::QueryValue(good->requests()[0].target, "cup2key"));
}

TEST_F(UpdateCheckerTest, DayStartAndCohortsAreStored) {
  EnginePersistedData* data = config_->GetEnginePersistedData();
  data->SetCohort(kAppA, "old");
  data->SetCohortName(kAppA, "keep");
  data->SetLastUpdateCheckError({ErrorCategory::kUpdateCheck, -1, 0});
  std::string daystart = R"(,"daystart":{"elapsed_days":6000})";
  auto server = Serve([&](const HttpRequest& r) {
    // The answer sets A's cohort to the empty string and carries no cohort name.
    return Proved(r, Answer(NoUpdate(kAppA, R"(,"cohort":"")"), daystart));
  });
  config_->update_urls = {url::Url(server->GetUrl("/u"))};
  // kAppB is skipped from the request but still gets the day.
  const Outcome out =
      Check(MakeContext({kAppA, kAppB}, false, [](CrxComponent& c) {
        c.requires_secure_urls = c.app_id == kAppB;
      }));
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.results->daystart_elapsed_days, 6000);
  EXPECT_EQ(data->GetDateLastCheck(kAppA), 6000);
  EXPECT_EQ(data->GetDateLastCheck(kAppB), 6000);
  // An empty cohort in the answer replaces "old", while the cohort name, absent from the answer,
  // keeps "keep".
  EXPECT_EQ(data->GetCohort(kAppA), "");
  EXPECT_EQ(data->GetCohortName(kAppA), "keep");
  // The error stored before this check is still there after this successful answer.
  EXPECT_EQ(StoredError(), (std::vector<int32_t>{5, -1, 0}));

  // The handler captures `daystart` by reference, so clearing it makes the next answer carry no
  // "daystart".
  daystart.clear();
  EXPECT_EQ(Check(MakeContext({kAppA})).error, 0);
  // After this answer, which has no "daystart", the stored error reads all zeros.
  EXPECT_EQ(StoredError(), (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(UpdateCheckerTest, DestroyedCheckerReportsNothing) {
  auto server = Serve([](const HttpRequest&) {
    HttpResponse response;
    // The server holds the connection open without ever replying, so the request stays in flight
    // until the checker is destroyed.
    response.never_answer = true;
    return response;
  });
  config_->update_urls = {url::Url(server->GetUrl("/u"))};
  int calls = 0;
  {
    std::unique_ptr<UpdateChecker> checker = UpdateChecker::Create(config_);
    checker->CheckForUpdates(
        MakeContext({kAppA}), {},
        base::BindOnce([](int* calls, const std::optional<UpdateResponse>&,
                          ErrorCategory, int32_t, int32_t) { ++*calls; },
                       &calls));
    // Until the request is in flight.
    while (server->requests().empty()) RunForAWhile();
  }
  // Gives any task still posted by the destroyed checker a chance to run; none of them may call
  // the callback.
  RunForAWhile();
  EXPECT_EQ(calls, 0);
  // Stops the server while its one request is still unanswered.
  server->Stop();
}

}  // namespace
}  // namespace update_client
