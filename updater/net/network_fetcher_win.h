/*
 * Declares the two fetchers that the network fetcher factory hands out. NetworkFetcherWin runs
 * each request on a shared WinHttp fetcher and keeps the caller's completion. When the response
 * code comes back, it fills one NetworkEvent and passes it to the event logger.
 * EventHistoryNetworkFetcher owns another fetcher and forwards both calls to it. For POSTs, the
 * tests show START and END history records that share an event id, with the bodies in Base64.
 * Downloads write no history.
 */
#ifndef UPDATER_NET_NETWORK_FETCHER_WIN_H_
#define UPDATER_NET_NETWORK_FETCHER_WIN_H_

// The fetchers behind updater::NetworkFetcherFactory: NetworkFetcherWin runs
// one exchange on a WinHttpFetcher and logs its network event;
// EventHistoryNetworkFetcher wraps any fetcher and records its POSTs in the
// event history.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/time/time.h"
#include "components/update_client/network.h"
#include "components/winhttp/network_fetcher.h"
#include "updater/net/network.h"
#include "updater/protos/telemetry.pb.h"

namespace updater {

// Each instance runs one exchange. It keeps the caller's completion callback until the underlying
// fetcher reports a response code.
class NetworkFetcherWin : public update_client::NetworkFetcher {
 public:
  NetworkFetcherWin(base::RefPtr<winhttp::SharedHInternet> session,
                    base::RefPtr<winhttp::ProxyConfiguration> proxy,
                    base::RefPtr<EventLogger> event_logger,
                    SessionIdentity session_identity);
  ~NetworkFetcherWin() override;

  // update_client::NetworkFetcher:
  void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) override;
  base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback)
      override;

 private:
  // Hands the result to the stored POST completion and logs the event.
  void PostRequestComplete(int response_code);
  // Hands the result to the stored download completion and logs the event.
  void DownloadToFileComplete(int response_code);
  // Sends the filled event to event_logger_. The tests show the error code as 0 for a 2xx status,
  // the status for any other response, and the net error when no response arrived.
  void LogEvent(int response_code);

  // The shared fetcher that does the HTTP work. It is reference-counted, so it can outlive this
  // object while a request is still in flight.
  base::RefPtr<winhttp::WinHttpFetcher> winhttp_fetcher_;
  base::RefPtr<EventLogger> event_logger_;
  DownloadToFileCompleteCallback download_to_file_complete_callback_;
  PostRequestCompleteCallback post_request_complete_callback_;
  // Filled as the exchange goes: URL, content size, error code, duration and identity. It is
  // logged once, when the exchange completes.
  proto::NetworkEvent network_event_;
  // Taken when the request starts. The event's duration_ms is measured from here.
  base::Time start_time_;
  // Copied into each event's identity field. The download test checks that it equals the factory's
  // session_identity().
  const SessionIdentity session_identity_;
  // Declared last, so its weak pointers are invalidated before any other member is destroyed.
  base::WeakPointerFactory<NetworkFetcherWin> weak_factory_{this};
};

// Adds event-history records around the exchanges that impl_ runs. The results reach the caller
// unchanged, even when a body is larger than what the history keeps.
class EventHistoryNetworkFetcher : public update_client::NetworkFetcher {
 public:
  explicit EventHistoryNetworkFetcher(
      std::unique_ptr<update_client::NetworkFetcher> impl);
  ~EventHistoryNetworkFetcher() override;

  // update_client::NetworkFetcher:
  void PostRequest(
      const url::Url& url, const std::string& post_data,
      const std::string& content_type,
      const std::map<std::string, std::string>& additional_headers,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      PostRequestCompleteCallback post_request_complete_callback) override;
  base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      ResponseStartedCallback response_started_callback,
      ProgressCallback progress_callback,
      DownloadToFileCompleteCallback download_to_file_complete_callback)
      override;

 private:
  // Does the actual fetch. This object owns it for its whole life.
  const std::unique_ptr<update_client::NetworkFetcher> impl_;
};

// The network's connectivity cost (0 unknown, 1 unrestricted, 2 fixed,
// 3 variable), or none when the system cannot tell. Blocking.
std::optional<int32_t> GetNetworkConnectivityCostHint();

}  // namespace updater

#endif  // UPDATER_NET_NETWORK_FETCHER_WIN_H_
