/*
 * Adapts WinHTTP exchanges to the update client's fetcher interface and records what happens.
 * NetworkFetcherWin stores the caller's completion callback, starts the exchange on a ref-counted
 * WinHttpFetcher, and when that reports a response code it reads headers, net error and body from
 * it, logs a telemetry network event and then runs the stored callback. The event gains a
 * connectivity cost hint read on a pool thread through an IP Helper function looked up at run
 * time. EventHistoryNetworkFetcher wraps another fetcher and writes a start and an end history
 * event around each POST; downloads pass through unrecorded.
 */
#include "updater/net/network_fetcher_win.h"

#include <windows.h>

#include <utility>

#include "base/base64.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/utils.h"
#include "updater/event_history.h"
#include "url/url.h"

namespace updater {
namespace {

// The layout of IP Helper's connectivity hint; mingw-w64 declares neither
// it nor the function, which older systems and Wine also lack.
struct NetworkConnectivityHint {
  int32_t connectivity_level;
  int32_t connectivity_cost;
  BOOLEAN approaching_data_limit;
  BOOLEAN over_data_limit;
  BOOLEAN roaming;
};
using GetNetworkConnectivityHintFunction =
    LONG(WINAPI*)(NetworkConnectivityHint*);

// The lookup runs once per process, on the first call; a missing library or function yields null,
// and every later call returns that same result.
GetNetworkConnectivityHintFunction LookUpGetNetworkConnectivityHint() {
  // Loaded once and never freed.
  static const GetNetworkConnectivityHintFunction function =
      []() -> GetNetworkConnectivityHintFunction {
    HMODULE module = ::LoadLibraryW(L"IPHLPAPI.DLL");
    if (!module) return nullptr;
    return reinterpret_cast<GetNetworkConnectivityHintFunction>(
        reinterpret_cast<void*>(
            ::GetProcAddress(module, "GetNetworkConnectivityHint")));
  }();
  return function;
}

std::string HeaderString(const winhttp::WinHttpFetcher& fetcher,
                         const wchar_t* name) {
  std::wstring value;
  // A header that cannot be read gives an empty string, so missing headers reach the callback as
  // "".
  if (FAILED(fetcher.QueryHeaderString(name, &value))) return {};
  return base::WideToUtf8(value);
}

}  // namespace

// Returns no value when the function is missing or answers with a nonzero status; otherwise the
// cost field is passed on as it stands.
std::optional<int32_t> GetNetworkConnectivityCostHint() {
  // Loading the library and querying the system may block, so LogEvent runs this on a pool thread.
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  const GetNetworkConnectivityHintFunction function =
      LookUpGetNetworkConnectivityHint();
  if (!function) {
    VLOG(1) << "Failed to lookup GetNetworkConnectivityHint";
    return std::nullopt;
  }
  NetworkConnectivityHint hint = {};
  const LONG status = function(&hint);
  if (status != 0) {
    VLOG(1) << "GetNetworkConnectivityHint failed with status " << status;
    return std::nullopt;
  }
  // The other fields of the hint are ignored.
  return hint.connectivity_cost;
}

NetworkFetcherWin::NetworkFetcherWin(
    base::RefPtr<winhttp::SharedHInternet> session,
    base::RefPtr<winhttp::ProxyConfiguration> proxy,
    base::RefPtr<EventLogger> event_logger, SessionIdentity session_identity)
    : winhttp_fetcher_(base::MakeRefCounted<winhttp::WinHttpFetcher>(
          std::move(session), std::move(proxy))),
      event_logger_(std::move(event_logger)),
      session_identity_(session_identity) {
  network_event_.set_fetcher_type(1);
}

NetworkFetcherWin::~NetworkFetcherWin() { winhttp_fetcher_->Close(); }

void NetworkFetcherWin::PostRequest(
    const url::Url& url, const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback) {
  VLOG(2) << "PostRequest";
  // Kept until PostRequestComplete runs; starting another exchange before then replaces it.
  post_request_complete_callback_ = std::move(post_request_complete_callback);
  network_event_.set_url(url.GetSpec());
  // The event's duration is measured from here to LogEvent.
  start_time_ = base::TimeNow();
  winhttp_fetcher_->PostRequest(
      url, post_data, content_type, additional_headers,
      std::move(response_started_callback), std::move(progress_callback),
      base::BindOnce(&NetworkFetcherWin::PostRequestComplete,
                     weak_factory_.GetWeakPointer()));
}

base::OnceClosure NetworkFetcherWin::DownloadToFile(
    const url::Url& url, const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback) {
  VLOG(2) << "DownloadToFile";
  download_to_file_complete_callback_ =
      std::move(download_to_file_complete_callback);
  network_event_.set_url(url.GetSpec());
  start_time_ = base::TimeNow();
  return winhttp_fetcher_->DownloadToFile(
      url, file_path, std::move(response_started_callback),
      std::move(progress_callback),
      base::BindOnce(&NetworkFetcherWin::DownloadToFileComplete,
                     weak_factory_.GetWeakPointer()));
}

void NetworkFetcherWin::PostRequestComplete(int response_code) {
  VLOG(2) << "PostRequestComplete"
          << ": response code=" << response_code;
  const std::string proof =
      HeaderString(*winhttp_fetcher_, L"X-Cup-Server-Proof");
  const std::string etag = HeaderString(*winhttp_fetcher_, L"ETag");
  const std::string cookie = HeaderString(*winhttp_fetcher_, L"Set-Cookie");
  // Reset on a failed query, so an absent or unreadable X-Retry-After is always reported as -1.
  int32_t retry_after = -1;
  if (FAILED(
          winhttp_fetcher_->QueryHeaderInt(L"X-Retry-After", &retry_after))) {
    retry_after = -1;
  }
  LogEvent(response_code);
  std::move(post_request_complete_callback_)
      .Run(winhttp_fetcher_->TakeResponseBody(),
           winhttp_fetcher_->GetNetError(), etag, proof, cookie, retry_after);
}

void NetworkFetcherWin::DownloadToFileComplete(int response_code) {
  VLOG(2) << "DownloadToFileComplete";
  LogEvent(response_code);
  std::move(download_to_file_complete_callback_)
      .Run(winhttp_fetcher_->GetNetError(), winhttp_fetcher_->GetContentSize());
}

void NetworkFetcherWin::LogEvent(int response_code) {
  // Without a logger nothing is gathered or posted, and no cost hint is queried.
  if (!event_logger_) return;
  network_event_.set_content_size(winhttp_fetcher_->GetContentSize());
  network_event_.set_duration_ms(
      (base::TimeNow() - start_time_).InMilliseconds());
  const HRESULT net_error = winhttp_fetcher_->GetNetError();
  // Example: a negative HRESULT is recorded even when a status arrived; net error 0 with status
  // 404 records 404; net error 0 with 204 records no error code.
  if (net_error < 0) {
    network_event_.set_error_code(net_error);
  } else if (response_code < 200 || response_code > 299) {
    network_event_.set_error_code(response_code);
  }
  // Both enumerators are nonzero, so an identity passed in from the factory is always recorded.
  if (session_identity_ != SessionIdentity{0}) {
    network_event_.set_identity(static_cast<int32_t>(session_identity_));
  }
  // The reply holds its own reference to the logger, so the event is
  // logged even when this fetcher is gone by then.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&GetNetworkConnectivityCostHint),
      base::BindOnce(
          [](base::RefPtr<EventLogger> logger, proto::NetworkEvent event,
             std::optional<int32_t> cost_hint) {
            if (cost_hint) event.set_connectivity_cost_hint(*cost_hint);
            proto::Tavik4Metric metric;
            *metric.mutable_network_event() = std::move(event);
            logger->Log(metric);
          },
          event_logger_, std::move(network_event_)));
}

EventHistoryNetworkFetcher::EventHistoryNetworkFetcher(
    std::unique_ptr<update_client::NetworkFetcher> impl)
    : impl_(std::move(impl)) {}

EventHistoryNetworkFetcher::~EventHistoryNetworkFetcher() = default;

void EventHistoryNetworkFetcher::PostRequest(
    const url::Url& url, const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& additional_headers,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    PostRequestCompleteCallback post_request_complete_callback) {
  PostRequestStartEvent start;
  // Bodies go into the history in Base64: a body need not be text.
  start.SetRequest(base::EncodeBase64(post_data));
  // The start event is written before the request is sent; the returned end event moves into the
  // completion and is written when the exchange ends.
  PostRequestEndEvent end = start.WriteAsyncAndReturnEnd();
  impl_->PostRequest(
      url, post_data, content_type, additional_headers,
      std::move(response_started_callback), std::move(progress_callback),
      base::BindOnce(
          [](PostRequestEndEvent end, PostRequestCompleteCallback callback,
             std::optional<std::string> response_body, int net_error,
             const std::string& etag, const std::string& proof,
             const std::string& cookie, int64_t retry_after) {
            if (net_error != 0) end.AddError({0, net_error, 0});
            // An absent body leaves the response fields unset; an empty body is still logged.
            if (response_body) {
              // At most the body's first 64 KiB, with its full length when
              // cut: one hostile answer must not push the real history out.
              end.SetResponse(base::EncodeBase64(
                  update_client::LoggedBodyPrefix(*response_body)));
              // Example: with the 64 KiB limit a 100 KiB body is logged as its first 64 KiB plus a
              // length of 102400; a body of exactly the limit gets no length.
              if (response_body->size() > update_client::kMaxLoggedBodySize) {
                end.SetResponseLength(response_body->size());
              }
            }
            // Written for every exchange, failed or not, before the caller's callback runs.
            end.WriteAsync();
            std::move(callback).Run(std::move(response_body), net_error, etag,
                                    proof, cookie, retry_after);
          },
          std::move(end), std::move(post_request_complete_callback)));
}

base::OnceClosure EventHistoryNetworkFetcher::DownloadToFile(
    const url::Url& url, const base::FilePath& file_path,
    ResponseStartedCallback response_started_callback,
    ProgressCallback progress_callback,
    DownloadToFileCompleteCallback download_to_file_complete_callback) {
  // Downloads are forwarded unchanged and write no history event.
  return impl_->DownloadToFile(url, file_path,
                               std::move(response_started_callback),
                               std::move(progress_callback),
                               std::move(download_to_file_complete_callback));
}

}  // namespace updater
