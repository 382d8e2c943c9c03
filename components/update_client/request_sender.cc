/*
 * Sends one request body to a list of update URLs in order and hands the outcome to the caller's
 * callback. Send stores the request state and calls SendInternal, which creates a fetcher, signs
 * the URL when asked, and posts the request. The fetcher's completion goes through
 * OnNetworkFetcherComplete, which folds status and transport error into one error code.
 * SendInternalComplete then verifies the proof, reports success, or moves to the next URL. Steps
 * after Send are posted with PostStep, and TakeRequestSenderCallback swaps in a no-op, so only the
 * first report reaches the caller.
 */
#include "components/update_client/request_sender.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/utils.h"
#include "url/url_canon.h"

namespace update_client {

namespace {

// Clamps a 64-bit value into int32_t range: 2^40 becomes INT32_MAX, and values already in range
// pass through unchanged.
int32_t SaturateToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// Appends `query` after the URL's existing query with '&', or makes it the whole query when the
// URL has none; the rest of the URL is kept through WithReplacements.
url::Url BuildUpdateUrl(const url::Url& url, const std::string& query) {
  const url::UrlComponent& old_query = url.parsed().query;
  std::string new_query = query;
  if (old_query.is_valid()) {
    // The old query is cut from the spec by its parsed offset and length, so '/u?a=1' with query
    // 'k=v' yields 'a=1&k=v'.
    new_query =
        std::string(url.GetSpec().substr(old_query.begin, old_query.len)) +
        "&" + query;
  }
  url::UrlReplacements replacements;
  replacements.SetQuery(new_query);
  return url.WithReplacements(replacements);
}

// Delegates to the two-argument constructor with the key from GetCupKey.
RequestSender::RequestSender(
    base::RefPtr<NetworkFetcherFactory> fetcher_factory)
    : RequestSender(std::move(fetcher_factory), GetCupKey()) {}

RequestSender::RequestSender(
    base::RefPtr<NetworkFetcherFactory> fetcher_factory, const CupKey& key)
    : fetcher_factory_(std::move(fetcher_factory)), cup_(key) {}

RequestSender::~RequestSender() = default;

// Returns whether the task was posted. The bound RefPtr keeps the sender alive until the step
// runs, and SendInternalComplete reports the error itself when posting fails.
bool RequestSender::PostStep(base::OnceCallback<void(RequestSender*)> step) {
  return base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::RefPtr<RequestSender> sender,
                        base::OnceCallback<void(RequestSender*)> step) {
                       std::move(step).Run(sender.get());
                     },
                     base::RefPtr<RequestSender>(this), std::move(step)));
}

base::OnceClosure RequestSender::Send(
    const std::vector<url::Url>& urls,
    const std::map<std::string, std::string>& headers, const std::string& body,
    bool use_signing, RequestSenderCallback callback) {
  // Stored before the URL check so that HandleSendError can take it for the empty-list report.
  callback_ = std::move(callback);
  if (urls.empty()) {
    HandleSendError(kMissingUrls, 0);
    return base::OnceClosure(base::DoNothing());
  }
  urls_ = urls;
  // SendInternal starts at the first URL, and SendInternalComplete advances the index on each
  // fallback.
  current_url_ = 0;
  headers_ = headers;
  body_ = body;
  use_signing_ = use_signing;
  SendInternal();
  // The cancel closure holds its own reference, so the sender stays alive as long as the caller
  // keeps the closure, even after the outcome is reported.
  return base::BindOnce(
      [](base::RefPtr<RequestSender> sender) { sender->Cancel(); },
      base::RefPtr<RequestSender>(this));
}

void RequestSender::SendInternal() {
  CHECK(current_url_ < urls_.size());
  url::Url url = urls_[current_url_];
  // Both CHECKs stop the process on an out-of-range index or an invalid stored URL rather than
  // reporting an error.
  CHECK(url.IsValid());
  VLOG(2) << "url: " << url.GetSpec();
  if (use_signing_) {
    // Signs a local copy, so urls_ keeps the unsigned URL and each attempt, fallbacks included,
    // gets a new signature from cup_.SignRequest.
    url = BuildUpdateUrl(url, cup_.SignRequest(body_));
    if (!url.IsValid()) VLOG(2) << "url is not valid.";
  }
  VLOG(2) << "Sending Tavik request: " << body_;
  // After Cancel clears the factory, a SendInternal step that is still queued returns here without
  // fetching or reporting, because Cancel has already reported.
  if (!fetcher_factory_) return;

  network_fetcher_ = fetcher_factory_->Create();
  // A failed Create goes through SendInternalComplete like a failed fetch, so the next URL is
  // still tried. Posting keeps this report asynchronous too.
  if (!network_fetcher_) {
    PostStep(base::BindOnce([](RequestSender* sender) {
      sender->SendInternalComplete(kUrlFetcherFailed, std::string(),
                                   std::string(), std::string(), 0);
    }));
    return;
  }
  // The first callback records the HTTP status for OnNetworkFetcherComplete, and progress is
  // ignored. The completion carries the signed URL actually requested, whose scheme decides
  // whether retry-after is honored.
  network_fetcher_->PostRequest(
      url, body_, "application/json", headers_,
      base::BindRepeating(
          [](base::RefPtr<RequestSender> sender, int32_t response_code,
             int64_t) { sender->response_code_ = response_code; },
          base::RefPtr<RequestSender>(this)),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](base::RefPtr<RequestSender> sender, url::Url url,
             std::optional<std::string> response_body, int32_t net_error,
             const std::string& header_etag, const std::string& header_proof,
             const std::string& /*header_set_cookie*/,
             int64_t retry_after_sec) {
            sender->OnNetworkFetcherComplete(url, std::move(response_body),
                                             net_error, header_etag,
                                             header_proof, retry_after_sec);
          },
          base::RefPtr<RequestSender>(this), url));
}

void RequestSender::OnNetworkFetcherComplete(
    const url::Url& url, std::optional<std::string> response_body,
    int32_t net_error, const std::string& header_etag,
    const std::string& header_proof, int64_t retry_after_sec) {
  VLOG(1) << "Request completed from url: " << url.GetSpec();
  int32_t error = 0;
  // Success needs both no transport error and status 200. Otherwise a status that arrived wins:
  // 304 gives 304, and a body cut short after a 200 gives 200. Only when response_code_ is still
  // -1 is the transport error used.
  if (net_error != 0 || response_code_ != 200)
    error = response_code_ != -1 ? response_code_ : net_error;
  // Only a server reached over a secure channel may make the client wait.
  int32_t retry_after = -1;
  // Transport errors are negative, so a failed connection gets -1 even over https.
  if (url.IsSecureScheme() && error >= 0)
    retry_after = SaturateToInt32(retry_after_sec);
  // The body is moved along, never copied: it may be tens of MiB.
  PostStep(base::BindOnce(
      [](int32_t error, std::string body, std::string etag, std::string proof,
         int32_t retry_after, RequestSender* sender) {
        sender->SendInternalComplete(error, body, etag, proof, retry_after);
      },
      error, std::move(response_body).value_or(std::string()), header_etag,
      header_proof, retry_after));
}

void RequestSender::SendInternalComplete(int32_t error,
                                         const std::string& response_body,
                                         const std::string& header_etag,
                                         const std::string& header_proof,
                                         int32_t retry_after_sec) {
  VLOG(2) << "Tavik response received: " << BodyForLog(response_body);
  if (error != 0) VLOG(2) << "Tavik send error: " << error;

  if (error == 0) {
    // Unsigned exchanges are accepted on success alone. The result is posted, so the caller never
    // runs inside this step.
    if (!use_signing_) {
      base::GetCurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(TakeRequestSenderCallback(), 0,
                                    response_body, retry_after_sec));
      return;
    }
    // The proof header takes precedence; the ETag is used only when that header is empty or
    // absent.
    const std::string& proof =
        !header_proof.empty() ? header_proof : header_etag;
    // A proof that fails to verify turns a 200 into kResponseNotTrusted, which is then handled
    // like any other failure, fallback included.
    if (cup_.ValidateResponse(response_body, proof)) {
      base::GetCurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(TakeRequestSenderCallback(), 0,
                                    response_body, retry_after_sec));
      return;
    }
    error = kResponseNotTrusted;
  }

  // A server that asked for a pause is not replaced by the next one.
  if (retry_after_sec <= 0 && ++current_url_ < urls_.size()) {
    // current_url_ advances only when no positive hint came, because of short-circuit evaluation.
    // If https URL a answers 500 with a hint of 60, b is never tried and 500 with 60 is reported.
    // If a gives no hint, b is tried. If the step cannot be posted, the current error is reported
    // instead.
    if (PostStep(base::BindOnce(
            [](RequestSender* sender) { sender->SendInternal(); }))) {
      return;
    }
  }
  // With several URLs this reports the last attempt's error: an untrusted first answer followed by
  // a 500 reports 500.
  HandleSendError(error, retry_after_sec);
}

void RequestSender::HandleSendError(int32_t error, int32_t retry_after_sec) {
  VLOG(2) << "HandleSendError";
  // The body is always empty here.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(TakeRequestSenderCallback(), error,
                                std::string(), retry_after_sec));
}

void RequestSender::Cancel() {
  // Reports kOperationCancelled with retry 0, unless an outcome was already taken; in that case
  // the report goes to the no-op.
  HandleSendError(kOperationCancelled, 0);
  // Dropping the fetcher ends the request in flight, and clearing the factory stops any queued
  // SendInternal at its null check.
  network_fetcher_.reset();
  fetcher_factory_ = nullptr;
}

RequestSender::RequestSenderCallback
RequestSender::TakeRequestSenderCallback() {
  VLOG(2) << "TakeRequestSenderCallback";
  // The no-op left behind absorbs later reports, so Cancel and a completion cannot both reach the
  // caller.
  RequestSenderCallback callback = std::move(callback_);
  callback_ = base::BindOnce([](int32_t, const std::string&, int32_t) {});
  // A null callback passed to Send also yields a no-op, so every posted report has something to
  // run.
  if (!callback)
    return base::BindOnce([](int32_t, const std::string&, int32_t) {});
  return callback;
}

}  // namespace update_client
