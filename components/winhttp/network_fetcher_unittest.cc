#include "components/winhttp/network_fetcher.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/check_op.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "components/winhttp/test/scoped_fetch_limits.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"
#include "net/test/test_https_server.h"

namespace winhttp {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// What one exchange reported.
struct Outcome {
  HRESULT net_error = S_OK;
  int response_code = -1;
  int started_code = -1;
  int64_t started_length = -2;
  std::vector<int64_t> progress;
  std::string body;
  int64_t content_size = 0;
  std::wstring proof;
};

class WinHttpFetcherTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("WinHttpFetcherTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(4), nullptr);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    UseProxy(base::MakeRefCounted<ProxyConfiguration>(ProxyInfo()));
  }
  void TearDown() override {
    SetFetchLimitsForTesting(nullptr);
    session_.reset();
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  void UseProxy(base::RefPtr<ProxyConfiguration> proxy) {
    proxy_ = proxy;
    session_ = base::MakeRefCounted<SharedHInternet>(
        CreateSessionHandle(L"TarveluneUpdater 1.0", proxy_->GetAccessType(),
                            proxy_->GetProxy(), proxy_->GetProxyBypass()));
    ASSERT_TRUE(session_->get());
  }

  base::RefPtr<WinHttpFetcher> MakeFetcher() {
    return base::MakeRefCounted<WinHttpFetcher>(session_, proxy_);
  }

  WinHttpFetcher::FetchStartedCallback Started(Outcome* out) {
    return base::BindOnce(
        [](Outcome* out, int code, int64_t length) {
          out->started_code = code;
          out->started_length = length;
        },
        out);
  }
  WinHttpFetcher::FetchProgressCallback Progress(Outcome* out) {
    return base::BindRepeating(
        [](Outcome* out, int64_t current) { out->progress.push_back(current); },
        out);
  }
  WinHttpFetcher::FetchCompleteCallback Complete(Outcome* out,
                                                 base::RunLoop* loop) {
    return base::BindOnce(
        [](Outcome* out, base::RunLoop* loop, int code) {
          out->response_code = code;
          loop->Quit();
        },
        out, loop);
  }

  Outcome Post(const std::string& url, const std::string& body,
               const std::string& content_type = "application/json",
               std::map<std::string, std::string> headers = {}) {
    Outcome out;
    base::RunLoop loop;
    auto fetcher = MakeFetcher();
    fetcher->PostRequest(url::Url(url), body, content_type, headers,
                         Started(&out), Progress(&out), Complete(&out, &loop));
    if (out.response_code == -1) loop.Run();
    out.net_error = fetcher->GetNetError();
    out.body = fetcher->GetResponseBody();
    out.content_size = fetcher->GetContentSize();
    fetcher->QueryHeaderString(L"X-Cup-Server-Proof", &out.proof);
    fetcher->Close();
    return out;
  }

  Outcome Download(const std::string& url, const base::FilePath& path) {
    Outcome out;
    base::RunLoop loop;
    auto fetcher = MakeFetcher();
    fetcher->DownloadToFile(url::Url(url), path, Started(&out), Progress(&out),
                            Complete(&out, &loop));
    if (out.response_code == -1) loop.Run();
    out.net_error = fetcher->GetNetError();
    out.content_size = fetcher->GetContentSize();
    fetcher->Close();
    return out;
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  base::RefPtr<ProxyConfiguration> proxy_;
  base::RefPtr<SharedHInternet> session_;
};

TEST_F(WinHttpFetcherTest, PostSendsHeadersAndCollectsAnErrorStatusBody) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.status = 500;
    response.body = "server says no";
    response.headers = {{"X-Cup-Server-Proof", "proof:1"}};
    return response;
  });
  ASSERT_TRUE(server.Start());
  const Outcome out =
      Post(server.GetUrl("/update?x=1"), R"({"a":1})", "application/json",
           {{"Content-Type", "application/x-caller"},
            {"X-Goog-Update-AppId", "app"}});
  EXPECT_EQ(out.net_error, S_OK);
  EXPECT_EQ(out.response_code, 500);
  EXPECT_EQ(out.started_code, 500);
  EXPECT_EQ(out.started_length, 14);
  EXPECT_EQ(out.body, "server says no");
  EXPECT_EQ(out.content_size, 14);
  EXPECT_EQ(out.proof, L"proof:1");
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.back(), 14);

  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/update?x=1");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  // The caller's own media type wins over the fetcher's.
  EXPECT_EQ(requests[0].GetHeader("Content-Type"), "application/x-caller");
  EXPECT_EQ(requests[0].GetHeader("X-Goog-Update-AppId"), "app");
  EXPECT_EQ(requests[0].GetHeader("User-Agent"), "TarveluneUpdater 1.0");
  EXPECT_EQ(requests[0].GetHeader("Cookie"), "");
}

TEST_F(WinHttpFetcherTest, EmptyPostAndAResponseWithoutLength) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = "until close";
    response.content_length = -2;
    return response;
  });
  ASSERT_TRUE(server.Start());
  const Outcome out = Post(server.GetUrl("/"), "", "");
  EXPECT_EQ(out.net_error, S_OK);
  EXPECT_EQ(out.started_length, -1);
  EXPECT_EQ(out.body, "until close");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_EQ(server.requests()[0].GetHeader("Content-Length"), "0");
}

TEST_F(WinHttpFetcherTest, OtherSchemesFailInsideTheStartingCall) {
  Outcome out;
  bool started = false;
  bool completed = false;
  auto fetcher = MakeFetcher();
  fetcher->PostRequest(
      url::Url("ftp://127.0.0.1/x"), "body", "text/plain", {},
      base::BindOnce([](bool* s, int, int64_t) { *s = true; }, &started),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](bool* c, int* code, int response_code) {
            *c = true;
            *code = response_code;
          },
          &completed, &out.response_code));
  EXPECT_TRUE(completed);
  EXPECT_FALSE(started);
  EXPECT_EQ(out.response_code, 0);
  EXPECT_EQ(fetcher->GetNetError(), E_INVALIDARG);
}

TEST_F(WinHttpFetcherTest, DownloadsWriteTheFileAndReportProgress) {
  // Several whole buffers and a part of one, each written when it is full.
  std::string payload(150000, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7);
  TestHttpServer server([&payload](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/file" || request.target == "/unsized")
      response.body = payload;
    // Ended by the connection's close: every read is asked for first.
    if (request.target == "/unsized") response.content_length = -2;
    return response;
  });
  ASSERT_TRUE(server.Start());

  const base::FilePath unsized = temp_.GetPath().AppendUtf8("unsized.bin");
  const Outcome whole = Download(server.GetUrl("/unsized"), unsized);
  EXPECT_EQ(whole.net_error, S_OK);
  std::string unsized_written;
  ASSERT_TRUE(base::ReadFileToString(unsized, &unsized_written));
  EXPECT_EQ(unsized_written, payload);

  const base::FilePath file = temp_.GetPath().AppendUtf8("file.bin");
  const Outcome out = Download(server.GetUrl("/file"), file);
  EXPECT_EQ(out.net_error, S_OK);
  EXPECT_EQ(out.response_code, 200);
  EXPECT_EQ(out.started_length, 150000);
  EXPECT_EQ(out.content_size, 150000);
  ASSERT_GE(out.progress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(out.progress.begin(), out.progress.end()));
  EXPECT_EQ(out.progress.back(), 150000);
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(file, &written));
  EXPECT_EQ(written, payload);
  EXPECT_EQ(server.requests()[0].method, "GET");

  // An empty body makes no file.
  const base::FilePath empty = temp_.GetPath().AppendUtf8("empty.bin");
  const Outcome none = Download(server.GetUrl("/empty"), empty);
  EXPECT_EQ(none.net_error, S_OK);
  EXPECT_EQ(none.content_size, 0);
  EXPECT_FALSE(base::PathExists(empty));

  // A folder that is not there: the error, and no file.
  const base::FilePath nowhere =
      temp_.GetPath().AppendUtf8("missing").AppendUtf8("file.bin");
  const Outcome failed = Download(server.GetUrl("/file"), nowhere);
  EXPECT_TRUE(FAILED(failed.net_error));
  EXPECT_FALSE(base::PathExists(nowhere));
}

TEST_F(WinHttpFetcherTest, CancellingInsideFetchStartedEndsAsCancelled) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = std::string(100000, 'b');
    return response;
  });
  ASSERT_TRUE(server.Start());
  Outcome out;
  base::RunLoop loop;
  auto fetcher = MakeFetcher();
  base::OnceClosure cancel;
  cancel = fetcher->DownloadToFile(
      url::Url(server.GetUrl("/big")), temp_.GetPath().AppendUtf8("big"),
      base::BindOnce([](base::OnceClosure* cancel, int,
                        int64_t) { std::move(*cancel).Run(); },
                     &cancel),
      Progress(&out), Complete(&out, &loop));
  loop.Run();
  EXPECT_EQ(fetcher->GetNetError(), kCancelled);
  EXPECT_EQ(out.response_code, 200);
  std::wstring proof;
  EXPECT_EQ(fetcher->QueryHeaderString(L"X-Cup-Server-Proof", &proof),
            kCancelled);
}

// How many of the calling thread's TLS slots `op` changed, run on a fresh
// thread of a system pool, as WinHTTP's notifications are.
int TlsSlotsChangedOnPoolThread(void (*op)(void*), void* arg) {
  struct Job {
    void (*op)(void*);
    void* arg;
    int changed = -1;
    HANDLE done;
  } job{op, arg, -1, ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  PTP_POOL pool = ::CreateThreadpool(nullptr);
  ::SetThreadpoolThreadMaximum(pool, 1);
  TP_CALLBACK_ENVIRON environment;
  ::InitializeThreadpoolEnvironment(&environment);
  ::SetThreadpoolCallbackPool(&environment, pool);
  auto run = [](PTP_CALLBACK_INSTANCE, void* context) {
    auto* job = static_cast<Job*>(context);
    void* before[TLS_MINIMUM_AVAILABLE];
    for (DWORD i = 0; i < TLS_MINIMUM_AVAILABLE; ++i)
      before[i] = ::TlsGetValue(i);
    job->op(job->arg);
    job->changed = 0;
    for (DWORD i = 0; i < TLS_MINIMUM_AVAILABLE; ++i)
      job->changed += ::TlsGetValue(i) != before[i];
    ::SetEvent(job->done);
  };
  // The callback uses `job` on this stack: without it, the test cannot go on.
  if (::TrySubmitThreadpoolCallback(run, &job, &environment)) {
    CHECK_EQ(::WaitForSingleObject(job.done, 60000), WAIT_OBJECT_0)
        << "the thread pool's callback did not run within 60 s";
  }
  ::CloseThreadpool(pool);
  ::CloseHandle(job.done);
  return job.changed;
}

thread_local int t_touched = 0;

// WinHTTP's threads retire whenever the system's pool likes, exit()
// included; one that carries the C++ runtime's per-thread data then takes
// the runtime's key lock, which deadlocked the process at exit. The status
// callback leaves such a thread as it found it, and the status still ends
// the exchange on the fetcher's sequence.
TEST_F(WinHttpFetcherTest, StatusesFromPoolThreadsLeaveNoRuntimeData) {
  // The measure sees the runtime's data when a thread_local is touched.
  EXPECT_GT(TlsSlotsChangedOnPoolThread([](void*) { ++t_touched; }, nullptr),
            0);

  base::RunLoop request_seen;
  TestHttpServer server([&request_seen](const HttpRequest&) {
    request_seen.Quit();
    HttpResponse response;
    response.never_answer = true;
    return response;
  });
  ASSERT_TRUE(server.Start());
  Outcome out;
  base::RunLoop loop;
  auto fetcher = MakeFetcher();
  fetcher->PostRequest(url::Url(server.GetUrl("/")), "x", "text/plain", {},
                       Started(&out), Progress(&out), Complete(&out, &loop));
  request_seen.Run();

  EXPECT_EQ(TlsSlotsChangedOnPoolThread(
                [](void* fetcher) {
                  WINHTTP_ASYNC_RESULT result{API_RECEIVE_RESPONSE,
                                              ERROR_WINHTTP_CONNECTION_ERROR};
                  WinHttpFetcher::WinHttpStatusCallback(
                      reinterpret_cast<HINTERNET>(1),
                      reinterpret_cast<DWORD_PTR>(fetcher),
                      WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result,
                      sizeof(result));
                },
                fetcher.get()),
            0);
  loop.Run();
  EXPECT_EQ(fetcher->GetNetError(),
            HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR));
  EXPECT_EQ(out.started_code, -1);

  // The real request still closes and reports its closing, which releases
  // the fetcher; the server is stopped only after that.
  fetcher->Close();
  fetcher.reset();
  server.Stop();
}

// Broken or hostile servers: every exchange ends, with an error, and never
// hands over more than the limits allow.
TEST_F(WinHttpFetcherTest, BrokenServersEndInErrors) {
  WinHttpFetcher::Limits limits;
  limits.max_response_body = 256 * 1024;
  limits.max_download_size = 512 * 1024;
  limits.stall_window = base::TimeDelta::FromMilliseconds(1500);
  limits.min_bytes_per_window = 1024;
  SetFetchLimitsForTesting(&limits);

  struct Case {
    const char* name;
    HttpResponse response;
    HRESULT expected;  // S_OK: any failure.
  };
  auto make = [](auto edit) {
    HttpResponse response;
    response.body = std::string(4000, 'z');
    edit(response);
    return response;
  };
  const Case cases[] = {
      {"never answers", make([](HttpResponse& r) { r.never_answer = true; }),
       HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT)},
      {"trickles its headers", make([](HttpResponse& r) {
         r.trickle_headers = true;
         r.byte_delay_ms = 100;
       }),
       HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT)},
      {"sends an endless body",
       make([](HttpResponse& r) { r.endless_body = true; }),
       HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)},
      {"closes mid-body", make([](HttpResponse& r) { r.close_after = 1000; }),
       S_OK},
      {"sends less than its length",
       make([](HttpResponse& r) { r.content_length = 8000; }), S_OK},
      // A read waiting for a whole buffer of it would hold the fetcher's
      // sequence, and its watchdog, for the body's length.
      {"drips its body", make([](HttpResponse& r) { r.byte_delay_ms = 50; }),
       HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT)},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&c](const HttpRequest&) { return c.response; });
    ASSERT_TRUE(server.Start());
    const Outcome post = Post(server.GetUrl("/"), "x");
    EXPECT_TRUE(FAILED(post.net_error)) << std::hex << post.net_error;
    if (c.expected != S_OK) {
      EXPECT_EQ(post.net_error, c.expected);
    }
    EXPECT_LE(post.body.size(), limits.max_response_body);

    const base::FilePath file = temp_.GetPath().AppendUtf8("hostile.bin");
    const base::TimeTicks start = base::TimeTicksNow();
    const Outcome download = Download(server.GetUrl("/"), file);
    EXPECT_TRUE(FAILED(download.net_error)) << std::hex << download.net_error;
    if (c.expected != S_OK) {
      EXPECT_EQ(download.net_error, c.expected);
    }
    // A few stall windows at most, whatever the server does.
    EXPECT_LT(base::TimeTicksNow() - start, base::TimeDelta::FromSeconds(10));
    server.Stop();
  }
}

// A body that comes slowly, yet above the floors, is judged by its bytes as
// they arrive: a read still waiting for the rest of its buffer hands them
// over only at its end, and must not pass for a stall. The same drip under
// the rate floor still fails by it.
TEST_F(WinHttpFetcherTest, SlowBodiesAreJudgedByTheBytesReceived) {
  struct Case {
    const char* name;
    int64_t min_bytes_per_second;
    HRESULT expected;
  };
  // 25 bytes a second: 25 in each 1 s stall window, whose floor is 10.
  const Case cases[] = {
      {"above the stall floor, no rate floor", 0, S_OK},
      // Counting a byte twice would lift the drip over this floor.
      {"above the stall floor, under the rate floor", 40,
       HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT)},
  };
  std::string payload(80, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + i % 26);
  TestHttpServer server([&payload](const HttpRequest&) {
    HttpResponse response;
    response.body = payload;
    response.byte_delay_ms = 40;
    return response;
  });
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinHttpFetcher::Limits limits;
    limits.stall_window = base::TimeDelta::FromMilliseconds(1000);
    limits.min_bytes_per_window = 10;
    limits.rate_window = base::TimeDelta::FromMilliseconds(1500);
    limits.min_bytes_per_second = c.min_bytes_per_second;
    SetFetchLimitsForTesting(&limits);

    const base::FilePath file = temp_.GetPath().AppendUtf8("slow.bin");
    const Outcome download = Download(server.GetUrl("/slow"), file);
    EXPECT_EQ(download.net_error, c.expected) << std::hex << download.net_error;
    const Outcome post = Post(server.GetUrl("/slow"), "x");
    EXPECT_EQ(post.net_error, c.expected) << std::hex << post.net_error;
    if (c.expected == S_OK) {
      std::string written;
      ASSERT_TRUE(base::ReadFileToString(file, &written));
      EXPECT_EQ(written, payload);
      EXPECT_EQ(post.body, payload);
    }
  }
}

// Bytes past the announced length are never handed over as the body: the
// exchange fails, or yields exactly what was announced (Wine's WinHTTP does
// one or the other depending on how the bytes arrive).
TEST_F(WinHttpFetcherTest, BytesPastTheAnnouncedLengthAreNotTaken) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = std::string(1000, 'a') + std::string(3000, 'b');
    response.content_length = 1000;
    response.close_after = 4000;
    return response;
  });
  ASSERT_TRUE(server.Start());
  const Outcome post = Post(server.GetUrl("/"), "x");
  if (SUCCEEDED(post.net_error)) {
    EXPECT_EQ(post.body, std::string(1000, 'a'));
  }
  const base::FilePath file = temp_.GetPath().AppendUtf8("longer.bin");
  const Outcome download = Download(server.GetUrl("/"), file);
  if (SUCCEEDED(download.net_error)) {
    std::string written;
    ASSERT_TRUE(base::ReadFileToString(file, &written));
    EXPECT_EQ(written, std::string(1000, 'a'));
  }
}

// A length past 2 GiB reaches the caller whole, and a body cut short of it
// fails the exchange instead of passing for a complete download.
TEST_F(WinHttpFetcherTest, LengthsPast2GiBAreReadWhole) {
  constexpr int64_t kThreeGiB = int64_t{3} << 30;
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = std::string(1000, 'x');
    response.content_length = kThreeGiB;
    response.close_after = 1000;
    return response;
  });
  ASSERT_TRUE(server.Start());
  const Outcome out =
      Download(server.GetUrl("/big"), temp_.GetPath().AppendUtf8("big.bin"));
  EXPECT_EQ(out.started_length, kThreeGiB);
  EXPECT_TRUE(FAILED(out.net_error)) << std::hex << out.net_error;
}

TEST_F(WinHttpFetcherTest, RedirectLoopsFailAndRedirectsAreFollowed) {
  std::string base_url;
  TestHttpServer server([&base_url](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/loop") {
      response.status = 302;
      response.headers = {{"Location", base_url + "/loop"}};
    } else if (request.target == "/moved") {
      response.status = 302;
      response.headers = {{"Location", base_url + "/here"}};
    } else {
      response.body = "here";
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  base_url = server.GetUrl("");
  const base::FilePath file = temp_.GetPath().AppendUtf8("moved.bin");
  const Outcome moved = Download(server.GetUrl("/moved"), file);
  EXPECT_EQ(moved.net_error, S_OK) << std::hex << moved.net_error;
  EXPECT_EQ(moved.response_code, 200);
  std::string body;
  EXPECT_TRUE(base::ReadFileToString(file, &body));
  EXPECT_EQ(body, "here");
  const Outcome loop =
      Download(server.GetUrl("/loop"), temp_.GetPath().AppendUtf8("loop"));
  EXPECT_TRUE(FAILED(loop.net_error) || loop.response_code == 302)
      << std::hex << loop.net_error;
}

// A request for a host that does not exist reaches the named proxy.
TEST_F(WinHttpFetcherTest, RequestsGoThroughTheNamedProxy) {
  TestHttpServer proxy([](const HttpRequest& request) {
    HttpResponse response;
    response.body = "via proxy " + request.target;
    return response;
  });
  ASSERT_TRUE(proxy.Start());
  UseProxy(base::MakeRefCounted<ProxyConfiguration>(ProxyInfo(
      false, L"", L"127.0.0.1:" + std::to_wstring(proxy.port()), L"")));
  const Outcome out =
      Post("http://updates.example.invalid/service/update2", "x");
  EXPECT_EQ(out.net_error, S_OK);
  // The absolute form; the port may be spelt out.
  EXPECT_EQ(out.body.rfind("via proxy http://updates.example.invalid", 0), 0u)
      << out.body;
  EXPECT_NE(out.body.find("/service/update2"), std::string::npos);
}

// A PAC script served from loopback names the proxy for each URL. (Wine's
// WinHTTP takes no proxy set on a single request, so the exchange itself
// is not run through it here.)
TEST_F(WinHttpFetcherTest, PacScriptNamesTheProxy) {
  TestHttpServer pac([](const HttpRequest&) {
    HttpResponse response;
    response.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    response.body =
        "function FindProxyForURL(url, host) {"
        " return host == \"direct.invalid\" ? \"DIRECT\""
        " : \"PROXY 127.0.0.1:3128\"; }";
    return response;
  });
  ASSERT_TRUE(pac.Start());
  UseProxy(base::MakeRefCounted<ProxyConfiguration>(
      ProxyInfo(false, base::Utf8ToWide(pac.GetUrl("/proxy.pac")), L"", L"")));
  EXPECT_EQ(proxy_->GetAccessType(), 1u);
  std::optional<ScopedWinHttpProxyInfo> info = proxy_->GetProxyForUrl(
      session_->get(), url::Url("http://updates.example.invalid/x"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get().dwAccessType, 3u);
  EXPECT_STREQ(info->get().lpszProxy, L"127.0.0.1:3128");
  // A "DIRECT" answer leaves the request to the session's settings.
  EXPECT_FALSE(proxy_->GetProxyForUrl(session_->get(),
                                      url::Url("http://direct.invalid/x")));
}

// The root of a certificate authority made by the test is trusted in the
// test prefix's own store for the second download only.
TEST_F(WinHttpFetcherTest, HttpsWithATestAuthority) {
  TestHttpServer plain([](const HttpRequest&) {
    HttpResponse response;
    response.body = "insecure";
    return response;
  });
  ASSERT_TRUE(plain.Start());
  const std::optional<net::test::TestCertificates> certificates =
      net::test::MakeTestCertificates();
  ASSERT_TRUE(certificates);
  net::test::TestHttpsServer server;
  ASSERT_TRUE(server.Start(
      *certificates,
      {{"ok.txt", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
       {"redirect.txt",
        "HTTP/1.0 302 Found\r\nLocation: " + plain.GetUrl("/plain") +
            "\r\nContent-Length: 5\r\n\r\nmoved"}},
      20));
  const base::FilePath path = temp_.GetPath().AppendComponent(L"tls.txt");

  // A server whose authority nobody trusts is refused. (Wine's chain
  // engine reads the root store once per process, so the refused
  // authority is another one rather than this one before it is trusted.)
  const std::optional<net::test::TestCertificates> stranger =
      net::test::MakeTestCertificates();
  ASSERT_TRUE(stranger);
  net::test::TestHttpsServer stranger_server;
  ASSERT_TRUE(stranger_server.Start(
      *stranger,
      {{"ok.txt", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, 5));

  net::test::ScopedTrustedRoot root(certificates->ca_der);
  ASSERT_TRUE(root.is_trusted());
  const Outcome refused = Download(stranger_server.GetUrl("ok.txt"), path);
  EXPECT_EQ(refused.net_error,
            HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_CHANNEL_ERROR));
  EXPECT_EQ(refused.started_code, -1);
  EXPECT_FALSE(base::PathExists(path));

  const Outcome trusted = Download(server.GetUrl("ok.txt"), path);
  EXPECT_EQ(trusted.net_error, S_OK);
  EXPECT_EQ(trusted.response_code, 200);
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(path, &contents));
  EXPECT_EQ(contents, "hello");

  // A redirect from https to http is refused as a failure: the plain
  // server never hears of it and no file is left.
  const base::FilePath redirected =
      temp_.GetPath().AppendComponent(L"redirected.txt");
  const Outcome downgrade = Download(server.GetUrl("redirect.txt"), redirected);
  EXPECT_EQ(downgrade.net_error,
            HRESULT_FROM_WIN32(ERROR_WINHTTP_REDIRECT_FAILED));
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(base::PathExists(redirected));
}

}  // namespace
}  // namespace winhttp
