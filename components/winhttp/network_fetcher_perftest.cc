// A 200 MiB download from a loopback server to disk: through WinHttpFetcher,
// and through plain synchronous WinHTTP calls as the floor of the platform.
// Reports bytes per second for each; compare the two in one run. A run
// whose file does not hold every byte the server sent, in order, fails.

#include <windows.h>
#include <winhttp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_operations.h"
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

// No period that a buffer size shares: a chunk lost, repeated or written
// out of place changes the file.
const std::string& Body() {
  static const std::string* body = [] {
    auto* b = new std::string(static_cast<size_t>(kSize), '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : *b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return *body;
}

net::test::TestHttpServer& Server() {
  static net::test::TestHttpServer* server = [] {
    Body();  // Made here, outside every timed part.
    auto* s = new net::test::TestHttpServer([](const net::test::HttpRequest&) {
      net::test::HttpResponse response;
      response.body = Body();
      return response;
    });
    s->Start();
    return s;
  }();
  return *server;
}

// Whether `path` holds exactly the body the server sent.
bool HoldsTheBody(const base::FilePath& path) {
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  if (!file.IsValid() || file.GetLength() != kSize) return false;
  std::vector<char> chunk(1 << 20);
  int64_t offset = 0;
  while (offset < kSize) {
    const int n =
        file.ReadAtCurrentPos(chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0 || std::memcmp(chunk.data(), Body().data() + offset,
                              static_cast<size_t>(n)) != 0) {
      return false;
    }
    offset += n;
  }
  return offset == kSize;
}

// Checks the file outside the timed part; false after reporting the error.
bool CheckDownload(benchmark::State& state, const base::FilePath& path,
                   bool transfer_ok) {
  state.PauseTiming();
  const bool ok = transfer_ok && HoldsTheBody(path);
  base::DeleteFileOrEmptyDir(path);
  state.ResumeTiming();
  if (!ok) state.SkipWithError("the file does not hold the body");
  return ok;
}

void BM_FetcherDownload(benchmark::State& state) {
  base::CreateGlobalThreadPool("perftest");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(4), nullptr);
  {
    base::SingleThreadExecutor executor;
    base::ScopedTempDir temp;
    temp.CreateUniqueTempDir();
    auto proxy =
        base::MakeRefCounted<winhttp::ProxyConfiguration>(winhttp::ProxyInfo());
    auto session = base::MakeRefCounted<winhttp::SharedHInternet>(
        winhttp::CreateSessionHandle(L"perftest", proxy->GetAccessType(), L"",
                                     L""));
    const url::Url url(Server().GetUrl("/big"));
    const base::FilePath path = temp.GetPath().AppendComponent(L"big.bin");
    int64_t done = 0;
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
      const bool transfer_ok =
          fetcher->GetNetError() == S_OK && fetcher->GetContentSize() == kSize;
      fetcher->Close();
      if (!CheckDownload(state, path, transfer_ok)) break;
      done += kSize;
    }
    state.SetBytesProcessed(done);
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
  int64_t done = 0;
  for (auto _ : state) {
    HINTERNET request = ::WinHttpOpenRequest(connect, L"GET", L"/big", nullptr,
                                             nullptr, nullptr, 0);
    HANDLE file = ::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    int64_t total = 0;
    bool written_ok = file != INVALID_HANDLE_VALUE;
    if (written_ok &&
        ::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request, nullptr)) {
      DWORD read = 0;
      while (::WinHttpReadData(request, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &read) &&
             read > 0) {
        DWORD written = 0;
        written_ok =
            ::WriteFile(file, buffer.data(), read, &written, nullptr) &&
            written == read && written_ok;
        total += read;
      }
    }
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::WinHttpCloseHandle(request);
    if (!CheckDownload(state, path, written_ok && total == kSize)) break;
    done += kSize;
  }
  state.SetBytesProcessed(done);
  ::WinHttpCloseHandle(connect);
  ::WinHttpCloseHandle(session);
}
BENCHMARK(BM_SynchronousWinHttpDownload)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
