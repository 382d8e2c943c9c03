#ifndef COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_
#define COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_

// Posts one request body to the update server, trying a list of URLs in
// turn, and reports the outcome once: an error (0, an HTTP status, the
// fetcher's error, or one of the codes below), the body, and the server's
// retry-after hint (-1 when none is usable). With signing on, the exchange
// is protected by the client update protocol and a response whose proof
// does not verify is never handed out.
//
// One sender serves one `Send`, on the sequence that calls it; every step
// is posted there. Reference counted (thread-safe count): the posted steps
// hold references, so the sender lives until its last step has run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/cup_ecdsa.h"
#include "components/update_client/network.h"
#include "url/url.h"

namespace update_client {

class RequestSender {
 public:
  using RequestSenderCallback = base::OnceCallback<void(
      int32_t error, const std::string& response, int32_t retry_after_sec)>;

  // Codes of the update-check category that the sender reports.
  static constexpr int32_t kResponseNotTrusted = -10000;
  static constexpr int32_t kMissingUrls = -10002;
  static constexpr int32_t kUrlFetcherFailed = -10005;
  // The service category's "operation cancelled".
  static constexpr int32_t kOperationCancelled = 3;

  // Signs with the built-in key.
  explicit RequestSender(base::RefPtr<NetworkFetcherFactory> fetcher_factory);
  RequestSender(base::RefPtr<NetworkFetcherFactory> fetcher_factory,
                const CupKey& key);
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Sends `body` as "application/json" with `headers`. An empty `urls`
  // reports `kMissingUrls` (posted). Returns a closure that cancels the
  // send: `kOperationCancelled` is reported unless an outcome already was.
  base::OnceClosure Send(const std::vector<url::Url>& urls,
                         const std::map<std::string, std::string>& headers,
                         const std::string& body, bool use_signing,
                         RequestSenderCallback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~RequestSender();

  void SendInternal();
  void OnNetworkFetcherComplete(const url::Url& url,
                                std::optional<std::string> response_body,
                                int32_t net_error,
                                const std::string& header_etag,
                                const std::string& header_proof,
                                int64_t retry_after_sec);
  void SendInternalComplete(int32_t error, const std::string& response_body,
                            const std::string& header_etag,
                            const std::string& header_proof,
                            int32_t retry_after_sec);
  void HandleSendError(int32_t error, int32_t retry_after_sec);
  void Cancel();
  RequestSenderCallback TakeRequestSenderCallback();
  // Posts `step` to the calling sequence with a reference to this sender.
  bool PostStep(base::OnceCallback<void(RequestSender*)> step);

  base::RefPtr<NetworkFetcherFactory> fetcher_factory_;
  std::vector<url::Url> urls_;
  size_t current_url_ = 0;
  std::map<std::string, std::string> headers_;
  std::string body_;
  bool use_signing_ = false;
  RequestSenderCallback callback_;
  std::unique_ptr<NetworkFetcher> network_fetcher_;
  CupEcdsa cup_;
  int32_t response_code_ = -1;

  mutable base::AtomicRefCount ref_count_;
};

// The URL with `query` appended to its query ("a=1" gives "a=1&query").
url::Url BuildUpdateUrl(const url::Url& url, const std::string& query);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_REQUEST_SENDER_H_
