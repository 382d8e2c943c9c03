/*
 * Runs PingManager against a local HTTP test server and inspects the JSON body the server
 * receives. SetUp starts a global thread pool, gives the test configurator a network fetcher
 * factory, stores an install id for kApp and points the configurator's update URLs at the server.
 * TearDown undoes this in reverse. Ping sends once, spins a RunLoop until the completion callback
 * quits it, and returns the single app element of the new request, or an empty dictionary when no
 * request arrived.
 */
#include "components/update_client/ping_manager.h"

#include <memory>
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
#include "components/update_client/crx_component.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "components/update_client/test_configurator.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"

namespace update_client {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

constexpr char kApp[] = "{aaaaaaaa-0000-4000-8000-000000000001}";

base::ValueDict Event(int32_t type, int32_t result) {
  return base::ValueDict()
      .WithInt("eventtype", type)
      .WithInt("eventresult", result);
}

class PingManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The thread pool is global, so TearDown must shut it down, join it and clear it before the
    // next test creates one.
    base::CreateGlobalThreadPool("PingManagerTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    config_ = base::MakeRefCounted<TestConfigurator>(
        TestConfigurator::Activity::kFromActiveIds);
    config_->fetcher_factory =
        base::MakeRefCounted<test::WinHttpTestFetcherFactory>();
    // Stored before any ping, so the install ping can carry it.
    config_->GetEnginePersistedData()->SetInstallId(kApp, "{iid}");
    ASSERT_TRUE(server_.Start());
    // A plain-HTTP URL, which the test with requires_secure_urls relies on.
    config_->update_urls = {url::Url(server_.GetUrl("/ping"))};
  }
  void TearDown() override {
    server_.Stop();
    config_ = nullptr;
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Sends and waits for `done`; returns the app element the server got,
  // or an empty dictionary when nothing was sent.
  base::ValueDict Ping(std::vector<base::ValueDict> events,
                       bool requires_secure_urls = false) {
    CrxComponent crx;
    crx.app_id = kApp;
    crx.version = base::Version::ConstructFromString("1.0");
    crx.requires_secure_urls = requires_secure_urls;
    // Counting requests before the send lets the helper tell whether this ping reached the server.
    const size_t before = server_.requests().size();
    auto ping_manager = base::MakeRefCounted<PingManager>(config_);
    base::RunLoop loop;
    bool done = false;
    ping_manager->SendPing("{session}", crx, std::move(events),
                           base::BindOnce(
                               [](bool* done, base::RunLoop* loop) {
                                 *done = true;
                                 loop->Quit();
                               },
                               &done, &loop));
    // The callback never runs inside SendPing, even when nothing is sent.
    EXPECT_FALSE(done);
    loop.Run();
    const std::vector<HttpRequest> requests = server_.requests();
    // No new request means the ping was not sent.
    if (requests.size() == before) return base::ValueDict();
    EXPECT_EQ(requests.size(), before + 1);
    const HttpRequest& request = requests.back();
    // Pings are neither signed nor sent with the update-check headers.
    EXPECT_EQ(request.target, "/ping");
    // The header is expected to be absent.
    EXPECT_EQ(request.GetHeader("X-Vesk-Update-AppId"), "");
    std::optional<base::ValueDict> root = base::ReadJsonDict(request.body);
    EXPECT_TRUE(root);
    const base::ValueList* apps =
        root ? root->FindDict("request")->FindList("apps") : nullptr;
    EXPECT_TRUE(apps && apps->size() == 1);
    if (!apps || apps->empty()) return base::ValueDict();
    EXPECT_EQ(*root->FindDict("request")->FindString("sessionid"), "{session}");
    // Cloned because `root` is destroyed when the helper returns.
    return (*apps)[0].GetDict().Clone();
  }

  base::SingleThreadExecutor executor_;
  // Every request gets a default response; the tests only check what was received.
  TestHttpServer server_{[](const HttpRequest&) { return HttpResponse(); }};
  base::RefPtr<TestConfigurator> config_;
};

TEST_F(PingManagerTest, SendsTheEventsWithTheAppsIdentityOnly) {
  std::vector<base::ValueDict> events;
  // Extra fields of an event, such as errorcat, reach the server unchanged.
  events.push_back(Event(63, 0).WithInt("errorcat", 3));
  events.push_back(Event(3, 0));
  const base::ValueDict app = Ping(std::move(events));
  EXPECT_EQ(*app.FindString("appid"), kApp);
  EXPECT_EQ(*app.FindString("version"), "1.0");
  ASSERT_EQ(app.FindList("events")->size(), 2u);
  EXPECT_EQ((*app.FindList("events"))[0].GetDict().FindInt("errorcat"), 3);
  // The test expects no install id for these event types, and no update check, ping or data
  // element in the app.
  EXPECT_FALSE(app.FindString("iid"));
  EXPECT_FALSE(app.Contains("updatecheck"));
  EXPECT_FALSE(app.Contains("ping"));
  EXPECT_FALSE(app.Contains("data"));
}

TEST_F(PingManagerTest, InstallPingsCarryTheInstallId) {
  std::vector<base::ValueDict> events;
  // With this event type, the stored install id is expected in the ping.
  events.push_back(Event(2, 1));
  EXPECT_EQ(*Ping(std::move(events)).FindString("iid"), "{iid}");
}

TEST_F(PingManagerTest, NothingToSendStillCompletes) {
  // With no events, no request is made, but the helper's loop still ends because the posted
  // callback runs.
  EXPECT_TRUE(Ping({}).IsEmpty());
  std::vector<base::ValueDict> events;
  events.push_back(Event(3, 1));
  // Only plain-HTTP URLs, for an app that needs encrypted transport.
  EXPECT_TRUE(Ping(std::move(events), true).IsEmpty());
  // Neither call reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace update_client
