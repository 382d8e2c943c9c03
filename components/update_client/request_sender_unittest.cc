/*
 * Runs RequestSender against local HTTP test servers and a scripted fetcher factory. Each test
 * checks the single outcome reported: error, body, and retry-after. It also checks how many
 * requests each server or factory saw. The fixture's Send builds a new sender with the test
 * signer's key, records the callback into an Outcome, and spins a run loop until idle. Signed
 * cases use CupSigner to make proofs bound to the request target and body. This lets acceptance,
 * rejection, fallback, retry-after, and cancellation each be checked case by case.
 */
#include "components/update_client/request_sender.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "components/update_client/test/cup_signer.h"
#include "components/update_client/test/scripted_network_fetcher.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"

namespace update_client {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

// The request body every test sends; servers check it arrives unchanged.
constexpr char kBody[] = R"({"request":{"protocol":"4.0"}})";
// The response body every test server returns, and the content valid proofs are made over.
constexpr char kAnswer[] = R"()]}'{"response":{"protocol":"4.0"}})";

// The 1234 sentinels differ from every expected value, so a callback that never ran fails the
// error and retry-after checks. calls catches a second report.
struct Outcome {
  int calls = 0;
  int32_t error = 1234;
  std::string response;
  int32_t retry_after = 1234;
};

class RequestSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("RequestSenderTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    // The default fetcher factory for Send; NoFetcherIsReportedPerAttempt switches it to failing
    // creation.
    factory_ = base::MakeRefCounted<test::WinHttpTestFetcherFactory>();
  }
  void TearDown() override {
    // Drops the factory reference before the pool shuts down and joins, then clears the global
    // pool so the next test can create its own.
    factory_ = nullptr;
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Sends through a new sender and waits for its outcome (and for any late
  // second report, which must not come).
  Outcome Send(const std::vector<std::string>& urls, bool use_signing,
               base::RefPtr<NetworkFetcherFactory> factory = nullptr,
               std::function<void(base::OnceClosure)> after_send = {}) {
    Outcome out;
    base::RunLoop loop;
    auto sender = base::MakeRefCounted<RequestSender>(
        factory ? factory : base::RefPtr<NetworkFetcherFactory>(factory_),
        signer_.key());
    std::vector<url::Url> list;
    for (const std::string& u : urls) list.emplace_back(u);
    base::OnceClosure cancel =
        sender->Send(list, {{"X-Test", "1"}}, kBody, use_signing,
                     base::BindOnce(
                         [](Outcome* out, base::RunLoop* loop, int32_t error,
                            const std::string& response, int32_t retry_after) {
                           ++out->calls;
                           out->error = error;
                           out->response = response;
                           out->retry_after = retry_after;
                           // QuitWhenIdle lets already-posted tasks run first, so a duplicate
                           // report queued behind this one still increments calls before Send
                           // returns.
                           loop->QuitWhenIdle();
                         },
                         &out, &loop));
    EXPECT_EQ(out.calls, 0);  // Never reported synchronously.
    // The cancel closure is handed over before the loop runs, so a test can cancel while the first
    // request is still pending.
    if (after_send) after_send(std::move(cancel));
    loop.Run();
    return out;
  }

  // A server that answers with `status` and a proof made by `prove`.
  std::unique_ptr<TestHttpServer> Serve(
      int status, std::function<std::string(const HttpRequest&)> prove) {
    auto server = std::make_unique<TestHttpServer>(
        [status, prove](const HttpRequest& request) {
          HttpResponse response;
          response.status = status;
          response.body = kAnswer;
          if (prove) {
            const std::string proof = prove(request);
            // An empty proof leaves the header out, like a server that sends none.
            if (!proof.empty())
              response.headers.push_back({"X-Cup-Server-Proof", proof});
          }
          return response;
        });
    EXPECT_TRUE(server->Start());
    return server;
  }

  std::function<std::string(const HttpRequest&)> GoodProof() {
    return [this](const HttpRequest& r) {
      // The proof covers the request target, which carries the signed query, and the body, so it
      // fits only the request it answers.
      return signer_.Prove(r.target, r.body, kAnswer);
    };
  }

  base::SingleThreadExecutor executor_;
  test::CupSigner signer_;
  base::RefPtr<test::WinHttpTestFetcherFactory> factory_;
};

TEST_F(RequestSenderTest, SignedExchangeIsAcceptedOnlyWithAProofOfThisRequest) {
  // The server writes this after building each response. When the last case reads it, it holds the
  // previous case's proof: genuine, but for another request.
  std::string replayed_proof;
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>(const HttpRequest&)>
        header;  // (name, value)
    int32_t error;
  } cases[] = {
      {"proof header",
       [&](const HttpRequest& r) {
         return std::make_pair(std::string("X-Cup-Server-Proof"),
                               signer_.Prove(r.target, r.body, kAnswer));
       },
       0},
      {"weak quoted etag",
       [&](const HttpRequest& r) {
         // A weak, quoted ETag carrying the proof is expected to verify, because
         // SendInternalComplete falls back to the ETag when no proof header is present.
         return std::make_pair(
             std::string("ETag"),
             "W/\"" + signer_.Prove(r.target, r.body, kAnswer) + "\"");
       },
       0},
      {"no proof",
       [](const HttpRequest&) {
         return std::make_pair(std::string("X-Other"), std::string("x"));
       },
       RequestSender::kResponseNotTrusted},
      {"proof of another response",
       [&](const HttpRequest& r) {
         return std::make_pair(std::string("X-Cup-Server-Proof"),
                               signer_.Prove(r.target, r.body, "other"));
       },
       RequestSender::kResponseNotTrusted},
      {"proof replayed from the previous exchange",
       [&](const HttpRequest&) {
         return std::make_pair(std::string("X-Cup-Server-Proof"),
                               replayed_proof);
       },
       RequestSender::kResponseNotTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest& request) {
      HttpResponse response;
      response.body = kAnswer;
      response.headers.push_back(c.header(request));
      // Updated after the header lambda has run for this request, which is why the replay case
      // reads the preceding request's proof.
      replayed_proof = signer_.Prove(request.target, request.body, kAnswer);
      return response;
    });
    ASSERT_TRUE(server.Start());
    const Outcome out = Send({server.GetUrl("/u")}, true);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.error, c.error);
    // Rejected responses carry no body.
    EXPECT_EQ(out.response, c.error == 0 ? kAnswer : "");
    // Over plain HTTP no retry-after is usable.
    EXPECT_EQ(out.retry_after, -1);
    const std::vector<HttpRequest> requests = server.requests();
    // With a single URL, a rejected answer is never followed by a second attempt.
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& request = requests[0];
    EXPECT_EQ(request.body, kBody);
    EXPECT_EQ(request.GetHeader("Content-Type"), "application/json");
    EXPECT_EQ(request.GetHeader("X-Test"), "1");
  }
}

TEST_F(RequestSenderTest, SignedQueryIsAppendedToTheUrlsOwn) {
  auto server = Serve(200, GoodProof());
  EXPECT_EQ(Send({server->GetUrl("/u")}, true).error, 0);
  EXPECT_EQ(Send({server->GetUrl("/u?a=1")}, true).error, 0);
  EXPECT_EQ(Send({server->GetUrl("/u")}, false).error, 0);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Without a query of its own, the signing parameters form the whole query; with 'a=1' they
  // follow it after '&'.
  EXPECT_TRUE(requests[0].target.starts_with("/u?cup2key=7:"));
  EXPECT_TRUE(requests[1].target.starts_with("/u?a=1&cup2key=7:"));
  EXPECT_NE(requests[1].target.find("&cup2hreq="), std::string::npos);
  // Unsigned requests leave the target as given.
  EXPECT_EQ(requests[2].target, "/u");
}

TEST_F(RequestSenderTest, ErrorIsTheStatusOrTheTransportError) {
  auto ok = Serve(200, nullptr);
  auto not_modified = Serve(304, nullptr);
  TestHttpServer cut_short([](const HttpRequest&) {
    HttpResponse response;
    response.body = std::string(1000, 'x');
    // The connection closes partway through the body after a 200 status has arrived, so the status
    // 200 is reported in place of the transport error.
    response.close_after = 10;
    return response;
  });
  ASSERT_TRUE(cut_short.Start());
  std::string closed_url;
  {
    auto gone = Serve(200, nullptr);
    // The server is destroyed at the end of this block, so its URL refuses connections.
    closed_url = gone->GetUrl("/u");
  }
  EXPECT_EQ(Send({ok->GetUrl("/u")}, false).error, 0);
  EXPECT_EQ(Send({not_modified->GetUrl("/u")}, false).error, 304);
  EXPECT_EQ(Send({cut_short.GetUrl("/u")}, false).error, 200);
  const Outcome refused = Send({closed_url}, false);
  // No status arrives, so the negative transport error is reported, and a negative error gets no
  // usable retry-after.
  EXPECT_LT(refused.error, 0);
  EXPECT_EQ(refused.retry_after, -1);
  EXPECT_EQ(refused.response, "");
}

TEST_F(RequestSenderTest, FallsBackToTheNextUrl) {
  auto failing = Serve(500, nullptr);
  auto good = Serve(200, GoodProof());
  const Outcome out = Send({failing->GetUrl("/a"), good->GetUrl("/b")}, true);
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.response, kAnswer);
  // The failing server is asked once, then the good one once.
  EXPECT_EQ(failing->requests().size(), 1u);
  ASSERT_EQ(good->requests().size(), 1u);
  // Each attempt is signed afresh.
  EXPECT_NE(test::QueryValue(failing->requests()[0].target, "cup2key"),
            test::QueryValue(good->requests()[0].target, "cup2key"));

  // An untrusted answer is no answer either; the last error is reported.
  auto untrusted = Serve(200, nullptr);
  // Without a proof, the first server's 200 fails verification, so the next URL is tried and its
  // 500 is what gets reported.
  EXPECT_EQ(Send({untrusted->GetUrl("/a"), failing->GetUrl("/b")}, true).error,
            500);
}

TEST_F(RequestSenderTest, NoFetcherIsReportedPerAttempt) {
  // Each failed Create is handled like a failed fetch, so both URLs are tried and the last error,
  // kUrlFetcherFailed, is reported.
  factory_->set_can_create(false);
  EXPECT_EQ(Send({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}, false).error,
            RequestSender::kUrlFetcherFailed);
}

TEST_F(RequestSenderTest, ServerRetryAfterOverHttpsStopsTheFallback) {
  using test::ScriptedFetcherFactory;
  using Answer = ScriptedFetcherFactory::Answer;
  // Each Answer pairs a status with a retry-after hint. Case 1: https a gives 500 with 60, so b is
  // never asked. Case 2: a gives no hint, and b answers 200 with 7. Case 3: plain-HTTP a's hint
  // becomes -1, and b's 503 is reported. Case 4: 2^40 saturates to INT32_MAX.
  struct Case {
    std::vector<std::string> urls;
    std::vector<Answer> answers;
    int32_t error;
    int32_t retry_after;
    size_t attempts;
  } cases[] = {
      {{"https://a.example/", "https://b.example/"},
       {{500, 60}, {200, -1}},
       500,
       60,
       1},
      {{"https://a.example/", "https://b.example/"},
       {{500, -1}, {200, 7}},
       0,
       7,
       2},
      {{"http://a.example/", "https://b.example/"},
       {{500, 60}, {503, -1}},
       503,
       -1,
       2},
      {{"https://a.example/"}, {{200, int64_t{1} << 40}}, 0, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    auto factory = base::MakeRefCounted<ScriptedFetcherFactory>(c.answers);
    const Outcome out = Send(c.urls, false, factory);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.retry_after, c.retry_after);
    // The scripted factory records each URL it was asked to fetch, which gives the attempt count.
    EXPECT_EQ(factory->urls().size(), c.attempts);
  }
}

TEST_F(RequestSenderTest, CancelReportsOnceAndStopsTheExchange) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    // The server never answers, so only Cancel can end the exchange.
    response.never_answer = true;
    return response;
  });
  ASSERT_TRUE(server.Start());
  const Outcome out =
      Send({server.GetUrl("/a"), server.GetUrl("/b")}, true, nullptr,
           [](base::OnceClosure cancel) { std::move(cancel).Run(); });
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.error, RequestSender::kOperationCancelled);
  // Cancellation reports a retry-after of 0, not -1.
  EXPECT_EQ(out.retry_after, 0);
  server.Stop();
  // The second URL is never tried, because Cancel dropped the fetcher and cleared the factory.
  // Whether the first request reached the server depends on timing.
  EXPECT_LE(server.requests().size(), 1u);
}

TEST_F(RequestSenderTest, EmptyUrlListIsReportedLater) {
  // The helper's check that no call came synchronously also covers this posted report.
  const Outcome out = Send({}, true);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.error, RequestSender::kMissingUrls);
  EXPECT_EQ(out.retry_after, 0);
}

}  // namespace
}  // namespace update_client
