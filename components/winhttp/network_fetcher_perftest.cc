// A 200 MiB download from a loopback server to disk: through WinHttpFetcher,
// and through plain synchronous WinHTTP calls as the floor of the platform.
// Reports bytes per second for each; compare the two in one run.

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "components/winhttp/network_fetcher.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "net/test/test_http_server.h"
#include "url/url.h"

namespace {

constexpr int64_t kSize = int64_t{200} * 1024 * 1024;

net::test::TestHttpServer& Server() {
  static net::test::TestHttpServer* server = [] {
    auto* s = new net::test::TestHttpServer([](const net::test::HttpRequest&) {
      static const std::string body(kSize, 'z');
      net::test::HttpResponse response;
      response.body = body;
      return response;
    });
    s->Start();
    return s;
  }();
  return *server;
}

void BM_FetcherDownload(benchmark::State& state) {
  base::CreateGlobalThreadPool("perftest");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(4), nullptr);
  {
    base::SingleThreadExecutor executor;
    base::ScopedTempDir temp;
    temp.CreateUniqueTempDir();
    auto proxy = base::MakeRefCounted<winhttp::ProxyConfiguration>(
        winhttp::ProxyInfo());
    auto session = base::MakeRefCounted<winhttp::SharedHInternet>(
        winhttp::CreateSessionHandle(L"perftest", proxy->GetAccessType(), L"",
                                     L""));
    const url::Url url(Server().GetUrl("/big"));
    const base::FilePath path = temp.GetPath().AppendComponent(L"big.bin");
    for (auto _ : state) {
      auto fetcher =
          base::MakeRefCounted<winhttp::WinHttpFetcher>(session, proxy);
      base::RunLoop loop;
      fetcher->DownloadToFile(
          url, path, base::BindOnce([](int, int64_t) {}),
          base::BindRepeating([](int64_t) {}),
          base::BindOnce([](base::RunLoop* loop, int) { loop->Quit(); },
                         &loop));
      loop.Run();
      if (fetcher->GetNetError() != S_OK ||
          fetcher->GetContentSize() != kSize) {
        state.SkipWithError("download failed");
      }
      fetcher->Close();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
  }
  base::GetGlobalThreadPool()->Shutdown();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
}
BENCHMARK(BM_FetcherDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer with blocking calls and one reusable buffer of
// state.range(0) bytes (the fetcher reads 16 KiB at a time).
void BM_SynchronousWinHttpDownload(benchmark::State& state) {
  base::ScopedTempDir temp;
  temp.CreateUniqueTempDir();
  const base::FilePath path = temp.GetPath().AppendComponent(L"big.bin");
  HINTERNET session = ::WinHttpOpen(L"perftest", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    nullptr, nullptr, 0);
  HINTERNET connect =
      ::WinHttpConnect(session, L"127.0.0.1", Server().port(), 0);
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    HINTERNET request = ::WinHttpOpenRequest(connect, L"GET", L"/big", nullptr,
                                             nullptr, nullptr, 0);
    HANDLE file = ::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
    int64_t total = 0;
    if (::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request, nullptr)) {
      DWORD read = 0;
      while (::WinHttpReadData(request, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &read) &&
             read > 0) {
        DWORD written = 0;
        ::WriteFile(file, buffer.data(), read, &written, nullptr);
        total += read;
      }
    }
    ::CloseHandle(file);
    ::WinHttpCloseHandle(request);
    if (total != kSize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  ::WinHttpCloseHandle(connect);
  ::WinHttpCloseHandle(session);
}
BENCHMARK(BM_SynchronousWinHttpDownload)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
