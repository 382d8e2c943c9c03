/*
 * Adapts the WinHTTP fetcher to the engine's NetworkFetcher interface for tests. The factory opens
 * one WinHTTP session and proxy configuration at construction and shares both with every fetcher
 * it creates. Each fetcher wraps a new reference-counted WinHttpFetcher and forwards posts and
 * downloads to it. On completion it reads the network error, body and headers from it and turns
 * them into the engine's callback arguments. Destroying a fetcher closes the WinHTTP fetcher it
 * wraps.
 */
#include "components/update_client/test/winhttp_network_fetcher.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/utf_string_conversions.h"
#include "components/winhttp/network_fetcher.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"

namespace update_client::test {

struct WinHttpTestFetcherFactory::Session {
  base::RefPtr<winhttp::ProxyConfiguration> proxy;
  base::RefPtr<winhttp::SharedHInternet> handle;
};

namespace {

// A missing or unreadable header comes back empty rather than failing the request.
std::string ReadHeader(winhttp::WinHttpFetcher& fetcher, const wchar_t* name) {
  std::wstring value;
  if (FAILED(fetcher.QueryHeaderString(name, &value))) return std::string();
  return base::WideToUtf8(value);
}

class Fetcher final : public NetworkFetcher {
 public:
  explicit Fetcher(base::RefPtr<winhttp::WinHttpFetcher> fetcher)
      : fetcher_(std::move(fetcher)) {}
  ~Fetcher() override { fetcher_->Close(); }

  void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& post_additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback complete_callback) override {
    // The WinHTTP callbacks take different argument lists, so each one is wrapped in a lambda that
    // forwards only what the engine's callback expects.
    fetcher_->PostRequest(
        url, post_data, content_type, post_additional_headers,
        base::BindOnce(
            [](ResponseStartedCallback callback, int code, int64_t length) {
              std::move(callback).Run(code, length);
            },
            std::move(response_started_callback)),
        base::BindRepeating([](ProgressCallback callback,
                               int64_t current) { callback.Run(current); },
                            progress_callback),
        base::BindOnce(
            [](base::RefPtr<winhttp::WinHttpFetcher> fetcher,
               PostRequestCompleteCallback callback, int) {
              // Binding `fetcher_` below keeps the WinHTTP fetcher alive until this completion
              // runs, even after the adapter has closed it and gone.
              const int32_t net_error = fetcher->GetNetError();
              // -1 stands for no retry-after. It is set again after a failed query, so nothing the
              // query left in the variable is passed on.
              int32_t retry_after = -1;
              if (FAILED(fetcher->QueryHeaderInt(L"X-Retry-After",
                                                 &retry_after))) {
                retry_after = -1;
              }
              std::optional<std::string> body;
              // The body is read only on success; after a network error it is passed as no value.
              if (net_error == 0) body = fetcher->GetResponseBody();
              std::move(callback).Run(
                  std::move(body), net_error, ReadHeader(*fetcher, L"ETag"),
                  ReadHeader(*fetcher, L"X-Cup-Server-Proof"),
                  ReadHeader(*fetcher, L"Set-Cookie"), retry_after);
            },
            fetcher_, std::move(complete_callback)));
  }

  base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback started, ProgressCallback progress,
      DownloadToFileCompleteCallback complete) override {
    return fetcher_->DownloadToFile(
        url, file_path, std::move(started), std::move(progress),
        base::BindOnce(
            [](base::RefPtr<winhttp::WinHttpFetcher> fetcher,
               DownloadToFileCompleteCallback complete, int32_t) {
              // The net error and the byte count come from the WinHTTP fetcher itself, not from
              // the completion's argument.
              std::move(complete).Run(fetcher->GetNetError(),
                                      fetcher->GetContentSize());
            },
            fetcher_, std::move(complete)));
  }

 private:
  base::RefPtr<winhttp::WinHttpFetcher> fetcher_;
};

}  // namespace

WinHttpTestFetcherFactory::WinHttpTestFetcherFactory()
    : session_(std::make_unique<Session>()) {
  session_->proxy =
      base::MakeRefCounted<winhttp::ProxyConfiguration>(winhttp::ProxyInfo());
  session_->handle = base::MakeRefCounted<winhttp::SharedHInternet>(
      winhttp::CreateSessionHandle(
          L"TarveluneUpdater test", session_->proxy->GetAccessType(),
          session_->proxy->GetProxy(), session_->proxy->GetProxyBypass()));
  // A session that cannot be opened stops the process here, instead of failing each request later.
  CHECK(session_->handle->get());
}

WinHttpTestFetcherFactory::~WinHttpTestFetcherFactory() = default;

std::unique_ptr<NetworkFetcher> WinHttpTestFetcherFactory::Create() const {
  // While creation is turned off, the engine gets a null fetcher.
  if (!can_create_) return nullptr;
  return std::make_unique<Fetcher>(
      base::MakeRefCounted<winhttp::WinHttpFetcher>(session_->handle,
                                                    session_->proxy));
}

}  // namespace update_client::test
