#include "components/winhttp/network_fetcher.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"
#include "updater/util/win_util.h"

namespace winhttp {
namespace {

constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
constexpr size_t kReadBufferSize = 16384;
// A download writes whole buffers of this size: each buffer costs a read
// completion relayed from WinHTTP's thread and a write's round trip through
// the pool, which dominated a large package's time under Wine. The watchdog
// counts bytes as WinHTTP receives them, so a buffer still filling from a
// slow server does not hide them from it.
constexpr size_t kDownloadBufferSize = 64 * 1024;

base::TaskTraits BlockingTraits() {
  return base::TaskTraits()
      .WithMayBlock()
      .WithPriority(base::TaskPriority::kUserVisible)
      .WithShutdownBehavior(base::TaskShutdownBehavior::kSkipOnShutdown);
}

HRESULT FromError(DWORD error) {
  return static_cast<LONG>(error) <= 0 ? static_cast<HRESULT>(error)
                                       : HRESULT_FROM_WIN32(error);
}

const char* StatusName(DWORD status) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
      return "resolving";
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
      return "resolved";
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      return "connecting";
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      return "connected";
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      return "sending";
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      return "sent";
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
      return "receiving response";
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      return "response received";
    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
      return "connection closing";
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
      return "connection closed";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
      return "handle created";
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      return "handle closing";
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      return "redirect";
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      return "https failure";
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      return "headers available";
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      return "data available";
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      return "read complete";
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      return "write complete";
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      return "request error";
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      return "send request complete";
  }
  return "unknown callback";
}

}  // namespace

// WinHTTP reports from the threads of the system's pool, which retire
// whenever the pool likes, exit() included. The C++ runtime's threading layer
// gives any thread that touches a thread_local, waits on a condition or asks
// pthread_self a block of per-thread data; when such a thread ends it frees
// that block under the runtime's process-wide key lock. A pool thread
// retiring that way while exit() deletes the runtime's keys deadlocked the
// process. Logging, binding with task context and posting tasks all touch
// thread_locals, so WinHTTP's threads do none of them: the status callback
// copies the status onto the heap and queues it with the system's own lock
// and condition variable (measured to leave a foreign thread without such
// data, and, unlike a completion port, served without a round trip to
// Wine's server), and this relay's own thread, which lives as long as the
// process, posts it to the fetcher's sequence. One consumer keeps each
// request's statuses in the order WinHTTP gave them, so a request's
// handle-closing status, its last, is posted last.
class StatusRelay : public base::ThreadEntryDelegate {
 public:
  struct Record {
    WinHttpFetcher* fetcher;
    WinHttpFetcher::Status status;
    Record* next = nullptr;
  };

  // Starts the relay on first use; called on threads of this process only,
  // before any request can report.
  static StatusRelay* Get() {
    static StatusRelay* const relay = [] {
      auto* r = new StatusRelay();
      CHECK(base::CreateNonJoinableThread(0, r));
      return r;
    }();
    g_relay.store(relay, std::memory_order_release);
    return relay;
  }

  // Win32 calls and the heap only: safe on any thread. A record that
  // cannot be allocated is lost; the fetcher's stall watchdog then ends its
  // exchange.
  static void Post(WinHttpFetcher* fetcher,
                   const WinHttpFetcher::Status& status) {
    StatusRelay* relay = g_relay.load(std::memory_order_acquire);
    if (!relay) return;
    auto* record = new (std::nothrow) Record{fetcher, status};
    if (!record) return;
    ::AcquireSRWLockExclusive(&relay->lock_);
    const bool was_empty = !relay->head_;
    (was_empty ? relay->head_ : relay->tail_->next) = record;
    relay->tail_ = record;
    ::ReleaseSRWLockExclusive(&relay->lock_);
    if (was_empty) ::WakeConditionVariable(&relay->ready_);
  }

 private:
  StatusRelay() = default;

  void RunThreadBody() override {
    base::SetCallingThreadName("WinHttpStatusRelay");
    for (;;) {
      ::AcquireSRWLockExclusive(&lock_);
      while (!head_) ::SleepConditionVariableSRW(&ready_, &lock_, INFINITE, 0);
      Record* batch = std::exchange(head_, nullptr);
      tail_ = nullptr;
      ::ReleaseSRWLockExclusive(&lock_);
      while (batch) {
        std::unique_ptr<Record> record(std::exchange(batch, batch->next));
        // The fetcher holds itself until its handle-closing status has run
        // on its sequence, and that status comes after every other one.
        base::RefPtr<WinHttpFetcher> fetcher(record->fetcher);
        fetcher->main_task_runner_->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](base::RefPtr<WinHttpFetcher> f,
                   WinHttpFetcher::Status status) { f->OnStatus(status); },
                fetcher, record->status));
      }
    }
  }

  static inline std::atomic<StatusRelay*> g_relay{nullptr};
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE ready_ = CONDITION_VARIABLE_INIT;
  Record* head_ = nullptr;
  Record* tail_ = nullptr;
};

WinHttpFetcher::WinHttpFetcher(
    base::RefPtr<SharedHInternet> session,
    base::RefPtr<ProxyConfiguration> proxy_configuration)
    : main_task_runner_(base::GetCurrentSequencedTaskRunner()),
      session_(std::move(session)),
      proxy_configuration_(std::move(proxy_configuration)),
      limits_(GetFetchLimits()) {
  StatusRelay::Get();
}

WinHttpFetcher::~WinHttpFetcher() {
  // The request goes before its connection; the session and the proxy
  // configuration after both.
  request_handle_.reset();
  connect_handle_.reset();
}

void WinHttpFetcher::CrackUrl(const url::Url& url) {
  url_ = url;
  is_https_ = url.HasScheme("https");
  host_ = url.GetHost();
  port_ = static_cast<uint16_t>(url.GetPortOrDefault());
  path_for_request_ = url.GetPathAndQuery();
}

void WinHttpFetcher::PostRequest(
    const url::Url& url, const std::string& post_data,
    const std::string& content_type,
    const std::map<std::string, std::string>& additional_headers,
    FetchStartedCallback fetch_started_callback,
    FetchProgressCallback fetch_progress_callback,
    FetchCompleteCallback fetch_complete_callback) {
  fetch_started_callback_ = std::move(fetch_started_callback);
  fetch_progress_callback_ = std::move(fetch_progress_callback);
  fetch_complete_callback_ = std::move(fetch_complete_callback);
  CrackUrl(url);
  verb_ = L"POST";
  content_type_ = content_type;
  read_data_step_ = &WinHttpFetcher::CollectResponseData;
  net_error_ = BeginFetch(post_data, additional_headers);
  if (FAILED(net_error_)) CompleteFetch();
}

base::OnceClosure WinHttpFetcher::DownloadToFile(
    const url::Url& url, const base::FilePath& file_path,
    FetchStartedCallback fetch_started_callback,
    FetchProgressCallback fetch_progress_callback,
    FetchCompleteCallback fetch_complete_callback) {
  fetch_started_callback_ = std::move(fetch_started_callback);
  fetch_progress_callback_ = std::move(fetch_progress_callback);
  fetch_complete_callback_ = std::move(fetch_complete_callback);
  CrackUrl(url);
  file_path_ = file_path;
  verb_ = L"GET";
  read_data_step_ = &WinHttpFetcher::WriteDataToFile;
  net_error_ = BeginFetch({}, {});
  if (FAILED(net_error_)) CompleteFetch();
  return base::BindOnce(
      [](base::RefPtr<WinHttpFetcher> self) { self->Close(); },
      base::RefPtr<WinHttpFetcher>(this));
}

void WinHttpFetcher::Close() { request_handle_.reset(); }

HRESULT WinHttpFetcher::QueryHeaderString(const std::wstring& name,
                                          std::wstring* value) const {
  if (!request_handle_) return kCancelled;
  return QueryHeadersString(request_handle_.get(), WINHTTP_QUERY_CUSTOM,
                            name.c_str(), value);
}

HRESULT WinHttpFetcher::QueryHeaderInt(const std::wstring& name,
                                       int32_t* value) const {
  if (!request_handle_) return kCancelled;
  return QueryHeadersInt(request_handle_.get(), WINHTTP_QUERY_CUSTOM,
                         name.c_str(), value);
}

HRESULT WinHttpFetcher::BeginFetch(std::string data,
                                   std::map<std::string, std::string> headers) {
  if (!url_.IsHttpOrHttps()) return E_INVALIDARG;
  connect_handle_.reset(::WinHttpConnect(
      session_->get(), base::Utf8ToWide(host_).c_str(), port_, 0));
  if (!connect_handle_) return updater::HResultFromLastError();

  base::RefPtr<WinHttpFetcher> self(this);
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, BlockingTraits(),
      base::BindOnce(
          [](base::RefPtr<WinHttpFetcher> self)
              -> std::optional<ScopedWinHttpProxyInfo> {
            return self->proxy_configuration_->GetProxyForUrl(
                self->session_->get(), self->url_);
          },
          self),
      base::BindOnce(
          [](base::RefPtr<WinHttpFetcher> self, std::string data,
             std::map<std::string, std::string> headers,
             std::optional<ScopedWinHttpProxyInfo> proxy_info) {
            self->OpenRequestWithProxy(std::move(proxy_info), std::move(data),
                                       std::move(headers));
          },
          self, std::move(data), std::move(headers)));

  // The watchdog runs from the start: a server can trickle its headers too.
  rate_floor_.emplace(limits_.rate_window, limits_.min_bytes_per_second);
  rate_floor_->IsBelowFloor(base::TimeTicksNow(), Progress());
  main_task_runner_->PostDelayedTask(
      FROM_HERE,
      base::BindOnce([](base::RefPtr<WinHttpFetcher> self,
                        int64_t progress) { self->CheckProgress(progress); },
                     self, Progress()),
      limits_.stall_window);
  return S_OK;
}

void WinHttpFetcher::OpenRequestWithProxy(
    std::optional<ScopedWinHttpProxyInfo> proxy_info, std::string data,
    std::map<std::string, std::string> headers) {
  if (stalled_) {
    CompleteFetch();
    return;
  }
  request_handle_.reset(::WinHttpOpenRequest(
      connect_handle_.get(), verb_, base::Utf8ToWide(path_for_request_).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_REFRESH | (is_https_ ? WINHTTP_FLAG_SECURE : 0)));
  if (!request_handle_) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  SetProxyForRequest(request_handle_.get(), std::move(proxy_info));

  if (::WinHttpSetStatusCallback(request_handle_.get(), &WinHttpStatusCallback,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  if (!::WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE,
                          &context, sizeof(context))) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  // WinHTTP now names this fetcher in its notifications until the handle
  // closes.
  self_ = this;
  DWORD disable = WINHTTP_DISABLE_COOKIES;
  if (!::WinHttpSetOption(request_handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                          &disable, sizeof(disable))) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }

  if (!content_type_.empty()) headers.emplace("Content-Type", content_type_);
  for (const auto& [name, value] : headers) {
    const std::string header = name + ": " + value + "\r\n";
    const std::wstring wide = base::Utf8ToWide(header);
    if (!::WinHttpAddRequestHeaders(
            request_handle_.get(), wide.c_str(),
            static_cast<DWORD>(wide.size()),
            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      PLOG(ERROR) << "Failed to set the request header: " << header;
    }
  }

  net_error_ = SendRequest(std::move(data));
  if (FAILED(net_error_)) CompleteFetch();
}

HRESULT WinHttpFetcher::SendRequest(std::string data) {
  VLOG(2) << data;
  request_data_ = std::move(data);
  const DWORD length = static_cast<DWORD>(std::min<size_t>(
      request_data_.size(), std::numeric_limits<DWORD>::max()));
  if (!::WinHttpSendRequest(
          request_handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
          request_data_.empty() ? WINHTTP_NO_REQUEST_DATA
                                : request_data_.data(),
          length, length, reinterpret_cast<DWORD_PTR>(this))) {
    return updater::HResultFromLastError();
  }
  return S_OK;
}

void CALLBACK WinHttpFetcher::WinHttpStatusCallback(HINTERNET handle,
                                                    DWORD_PTR context,
                                                    DWORD status, void* info,
                                                    DWORD info_length) {
  // A request whose context could not be set reports without one.
  if (!handle || !context) return;
  auto* fetcher = reinterpret_cast<WinHttpFetcher*>(context);
  Status copy;
  copy.status = status;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      // Bytes off the wire, counted as they come: a read that waits for a
      // whole buffer of a slow body hands them over only at its end.
      if (info && info_length >= sizeof(DWORD)) {
        fetcher->bytes_received_.fetch_add(*static_cast<const DWORD*>(info),
                                           std::memory_order_relaxed);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      copy.info = info;
      copy.info_length = info_length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      copy.value = info
                       ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                       : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      copy.value = info ? *static_cast<const DWORD*>(info) : 0;
      break;
    default:
      return;
  }
  // WinHTTP serves a read or query from bytes it already holds inside the
  // call, on the caller's thread: the fetcher's own sequence, which handles
  // the status as soon as the call returns. Only one status at a time waits
  // there; a second one takes the relay, behind it.
  if (fetcher->calling_thread_.load(std::memory_order_relaxed) ==
          ::GetCurrentThreadId() &&
      !fetcher->inline_status_) {
    fetcher->inline_status_ = copy;
    return;
  }
  StatusRelay::Post(fetcher, copy);
}

template <typename Call>
BOOL WinHttpFetcher::CallWinHttp(Call call) {
  calling_thread_.store(::GetCurrentThreadId(), std::memory_order_relaxed);
  const BOOL ok = call();
  calling_thread_.store(0, std::memory_order_relaxed);
  // A failed call reports its error itself; any status it also gave is the
  // same failure.
  if (!ok) inline_status_.reset();
  return ok;
}

void WinHttpFetcher::HandleInlineStatuses() {
  // A call made while handling one status leaves the next one here, for
  // this loop further up the stack.
  if (handling_inline_) return;
  handling_inline_ = true;
  // Fetch-complete may drop the owner's reference.
  base::RefPtr<WinHttpFetcher> self(this);
  while (inline_status_) {
    const Status status = *inline_status_;
    inline_status_.reset();
    OnStatus(status);
  }
  handling_inline_ = false;
}

void WinHttpFetcher::OnStatus(const Status& status) {
  VLOG(3) << "WinHttp status: " << StatusName(status.status)
          << ", value=" << status.value << ", length=" << status.info_length;
  switch (status.status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      OnHandleClosing();
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      HeadersAvailable();
      return;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      OnDataAvailable(status.value);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      CHECK(!read_buffer_.empty());
      CHECK(status.info == read_buffer_.data() + read_fill_);
      OnReadComplete(status.info_length);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      OnRequestError(status.value);
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      LOG(ERROR) << "https failure, flags " << std::hex << status.value;
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      ReceiveResponse();
      return;
  }
}

void WinHttpFetcher::ReceiveResponse() {
  if (!request_handle_) {
    net_error_ = kCancelled;
    CompleteFetch();
    return;
  }
  if (!::WinHttpReceiveResponse(request_handle_.get(), nullptr)) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  net_error_ = S_OK;
}

void WinHttpFetcher::HeadersAvailable() {
  if (!request_handle_) {
    CompleteFetch();
    return;
  }
  if (VLOG_IS_ON(3)) {
    std::wstring request_headers;
    QueryHeadersString(
        request_handle_.get(),
        WINHTTP_QUERY_FLAG_REQUEST_HEADERS | WINHTTP_QUERY_RAW_HEADERS_CRLF,
        WINHTTP_HEADER_NAME_BY_INDEX, &request_headers);
    VLOG(3) << "request headers:" << base::WideToUtf8(request_headers);
    std::wstring response_headers;
    QueryHeadersString(request_handle_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                       WINHTTP_HEADER_NAME_BY_INDEX, &response_headers);
    VLOG(3) << "response headers:" << base::WideToUtf8(response_headers);
  }
  int32_t response_code = 0;
  net_error_ = QueryHeadersInt(request_handle_.get(), WINHTTP_QUERY_STATUS_CODE,
                               WINHTTP_HEADER_NAME_BY_INDEX, &response_code);
  if (FAILED(net_error_)) {
    CompleteFetch();
    return;
  }
  response_code_ = response_code;
  int64_t content_length = 0;
  content_length_ = SUCCEEDED(QueryHeadersInt64(
                        request_handle_.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                        WINHTTP_HEADER_NAME_BY_INDEX, &content_length))
                        ? content_length
                        : -1;
  std::wstring transfer_encoding;
  body_unframed_ = content_length_ >= 0 &&
                   FAILED(QueryHeadersString(
                       request_handle_.get(), WINHTTP_QUERY_TRANSFER_ENCODING,
                       WINHTTP_HEADER_NAME_BY_INDEX, &transfer_encoding));
  header_credit_ = limits_.min_bytes_per_window;
  if (fetch_started_callback_)
    std::move(fetch_started_callback_).Run(response_code_, content_length_);
  ReadData();
}

void WinHttpFetcher::ReadData() {
  // The owner may have cancelled inside its started or progress callback.
  if (!request_handle_) {
    net_error_ = kCancelled;
    CompleteFetch();
    return;
  }
  // Bytes an earlier query reported are still there: no need to ask.
  if (known_available_ > 0) {
    OnDataAvailable(known_available_);
    return;
  }
  if (!CallWinHttp([this] {
        return ::WinHttpQueryDataAvailable(request_handle_.get(), nullptr);
      })) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  net_error_ = S_OK;
  HandleInlineStatuses();
}

void WinHttpFetcher::OnDataAvailable(DWORD available) {
  if (!request_handle_) {
    net_error_ = kCancelled;
    CompleteFetch();
    return;
  }
  if (available == 0) {
    // The body's end. A download first writes what it gathered; its next
    // query finds the end again and closes the file.
    read_buffer_.resize(read_fill_);
    read_fill_ = 0;
    (this->*read_data_step_)();
    return;
  }
  known_available_ = available;
  // A download gathers reads into a whole buffer before it writes.
  const bool gathers = read_data_step_ == &WinHttpFetcher::WriteDataToFile;
  read_buffer_.resize(gathers ? kDownloadBufferSize
                              : std::min<size_t>(available, kReadBufferSize));
  const DWORD size = static_cast<DWORD>(
      std::min<size_t>(available, read_buffer_.size() - read_fill_));
  if (!CallWinHttp([this, size] {
        return ::WinHttpReadData(request_handle_.get(),
                                 read_buffer_.data() + read_fill_, size,
                                 nullptr);
      })) {
    net_error_ = updater::HResultFromLastError();
    CompleteFetch();
    return;
  }
  net_error_ = S_OK;
  HandleInlineStatuses();
}

void WinHttpFetcher::OnReadComplete(DWORD bytes_read) {
  // A read that ends after the exchange was closed (a stall, a cancel) is
  // dropped: writing it would open the download's file again after the
  // exchange closed it, and the file would outlive the download.
  if (!request_handle_) {
    net_error_ = kCancelled;
    CompleteFetch();
    return;
  }
  known_available_ -= std::min(known_available_, bytes_read);
  read_fill_ += bytes_read;
  bytes_read_ += bytes_read;
  const bool gathers = read_data_step_ == &WinHttpFetcher::WriteDataToFile;
  if (gathers && bytes_read > 0 && read_fill_ < read_buffer_.size()) {
    if (known_available_ > 0 || !body_unframed_) {
      ReadData();
      return;
    }
    // WinHTTP now holds none of an unframed body: a read waits for the
    // rest of the buffer on WinHTTP's own thread, leaving this sequence
    // and its watchdog free, with no query before it.
    if (!request_handle_) {
      net_error_ = kCancelled;
      CompleteFetch();
      return;
    }
    if (!CallWinHttp([this] {
          return ::WinHttpReadData(
              request_handle_.get(), read_buffer_.data() + read_fill_,
              static_cast<DWORD>(read_buffer_.size() - read_fill_), nullptr);
        })) {
      net_error_ = updater::HResultFromLastError();
      CompleteFetch();
      return;
    }
    HandleInlineStatuses();
    return;
  }
  read_buffer_.resize(read_fill_);
  read_fill_ = 0;
  (this->*read_data_step_)();
}

bool WinHttpFetcher::BodyLengthDiffers() const {
  // Decoded bodies differ in length from what the header announced.
  if (content_length_ < 0 || content_size_ == content_length_) return false;
  std::wstring encoding;
  return FAILED(QueryHeadersString(request_handle_.get(),
                                   WINHTTP_QUERY_CONTENT_ENCODING,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &encoding));
}

void WinHttpFetcher::CollectResponseData() {
  const size_t n = read_buffer_.size();
  if (n == 0) {
    // The engine logs the body itself, cut to a sane length.
    VLOG(2) << "response body of " << response_body_.size() << " bytes";
    net_error_ = BodyLengthDiffers()
                     ? HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)
                     : S_OK;
    CompleteFetch();
    return;
  }
  if (n > limits_.max_response_body - response_body_.size()) {
    net_error_ = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    CompleteFetch();
    return;
  }
  // One allocation when the length is announced, not a doubling series.
  if (response_body_.empty() && content_length_ > 0 &&
      static_cast<uint64_t>(content_length_) <= limits_.max_response_body) {
    response_body_.reserve(static_cast<size_t>(content_length_));
  }
  response_body_.append(reinterpret_cast<const char*>(read_buffer_.data()), n);
  content_size_ += static_cast<int64_t>(n);
  if (fetch_progress_callback_) fetch_progress_callback_.Run(content_size_);
  ReadData();
}

void WinHttpFetcher::WriteDataToFile() {
  VLOG(3) << "WriteDataToFile";
  write_pending_ = true;
  base::RefPtr<WinHttpFetcher> self(this);
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, BlockingTraits(),
      base::BindOnce(
          [](base::RefPtr<WinHttpFetcher> f) {
            return f->WriteDataToFileBlocking();
          },
          self),
      base::BindOnce([](base::RefPtr<WinHttpFetcher> f,
                        bool is_eof) { f->WriteDataToFileComplete(is_eof); },
                     self));
}

bool WinHttpFetcher::WriteDataToFileBlocking() {
  VLOG(3) << "WriteDataToFileBlocking";
  if (read_buffer_.empty()) {
    file_.Close();
    net_error_ = S_OK;
    return true;
  }
  if (!file_.IsValid()) {
    file_.Initialize(file_path_, base::File::FLAG_CREATE_ALWAYS |
                                     base::File::FLAG_WRITE |
                                     base::File::FLAG_SEQUENTIAL_SCAN);
    if (!file_.IsValid()) {
      net_error_ = updater::HResultFromLastError();
      return false;
    }
  }
  const int n = static_cast<int>(read_buffer_.size());
  if (n > limits_.max_download_size - content_size_) {
    net_error_ = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    file_.Close();
    base::DeleteFileOrEmptyDir(file_path_);
    return false;
  }
  const int written = file_.WriteAtCurrentPos(
      reinterpret_cast<const char*>(read_buffer_.data()), n);
  if (written == n) {
    content_size_ += n;
    return false;
  }
  net_error_ = updater::HResultFromLastError();
  file_.Close();
  base::DeleteFileOrEmptyDir(file_path_);
  return false;
}

void WinHttpFetcher::WriteDataToFileComplete(bool is_eof) {
  VLOG(3) << "WriteDataToFileComplete";
  write_pending_ = false;
  if (fetch_progress_callback_) fetch_progress_callback_.Run(content_size_);
  if (is_eof && SUCCEEDED(net_error_) && BodyLengthDiffers())
    net_error_ = HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  if (!is_eof && SUCCEEDED(net_error_)) {
    ReadData();
    return;
  }
  CompleteFetch();
}

void WinHttpFetcher::OnRequestError(DWORD error) {
  net_error_ = FromError(error);
  CompleteFetch();
}

void WinHttpFetcher::OnHandleClosing() {
  // Closing a request with a receive pending does not always bring a request
  // error first; the exchange still ends once, as cancelled.
  if (!completed_ && !write_pending_) {
    if (SUCCEEDED(net_error_)) net_error_ = kCancelled;
    CompleteFetch();
  }
  read_data_step_ = nullptr;
  self_.reset();  // May destroy this fetcher once the caller's task ends.
}

void WinHttpFetcher::CompleteFetch() {
  // Several failures may race to end one exchange; it ends once.
  if (completed_ || closing_file_) return;
  if (file_.IsValid()) {
    closing_file_ = true;
    base::RefPtr<WinHttpFetcher> self(this);
    base::PostPoolTaskAndReply(
        FROM_HERE, BlockingTraits(),
        base::BindOnce([](base::RefPtr<WinHttpFetcher> f) { f->file_.Close(); },
                       self),
        base::BindOnce(
            [](base::RefPtr<WinHttpFetcher> f) {
              f->closing_file_ = false;
              f->CompleteFetch();
            },
            self));
    return;
  }
  // Closing the request after a stall makes WinHTTP report a cancellation;
  // the exchange failed by its time-out.
  if (stalled_) net_error_ = HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT);
  completed_ = true;
  if (fetch_complete_callback_)
    std::move(fetch_complete_callback_).Run(response_code_);
}

int64_t WinHttpFetcher::Progress() const {
  // Wine reports each receive of the body; a decoded body hands over more
  // than it received. Either way the larger count is bytes that came.
  return header_credit_ +
         std::max(bytes_read_, bytes_received_.load(std::memory_order_relaxed));
}

void WinHttpFetcher::CheckProgress(int64_t progress_at_start) {
  if (completed_) return;
  const int64_t progress = Progress();
  const bool too_slow =
      rate_floor_ && rate_floor_->IsBelowFloor(base::TimeTicksNow(), progress);
  if (!too_slow &&
      progress - progress_at_start >= limits_.min_bytes_per_window) {
    main_task_runner_->PostDelayedTask(
        FROM_HERE,
        base::BindOnce([](base::RefPtr<WinHttpFetcher> self,
                          int64_t progress) { self->CheckProgress(progress); },
                       base::RefPtr<WinHttpFetcher>(this), progress),
        limits_.stall_window);
    return;
  }
  LOG(ERROR) << "The exchange with " << host_
             << (too_slow ? " stayed under the rate floor." : " stalled.");
  stalled_ = true;
  // Ends whatever is pending; a pending write completes the exchange from
  // its reply.
  Close();
  if (!write_pending_) CompleteFetch();
}

HRESULT QueryHeadersString(HINTERNET request_handle, DWORD info_level,
                           const wchar_t* name, std::wstring* value) {
  DWORD size = 0;
  if (!::WinHttpQueryHeaders(request_handle, info_level, name, nullptr, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return updater::HResultFromLastError();
  }
  std::wstring buffer(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request_handle, info_level, name, buffer.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
    return updater::HResultFromLastError();
  }
  buffer.resize(size / sizeof(wchar_t));
  *value = std::move(buffer);
  return S_OK;
}

HRESULT QueryHeadersInt(HINTERNET request_handle, DWORD info_level,
                        const wchar_t* name, int32_t* value) {
  DWORD size = sizeof(*value);
  if (!::WinHttpQueryHeaders(request_handle,
                             info_level | WINHTTP_QUERY_FLAG_NUMBER, name,
                             value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return updater::HResultFromLastError();
  }
  return S_OK;
}

HRESULT QueryHeadersInt64(HINTERNET request_handle, DWORD info_level,
                          const wchar_t* name, int64_t* value) {
  // Read as text: the 32-bit number query turns a length past 2 GiB into a
  // wrong (even negative) one.
  std::wstring text;
  const HRESULT hr =
      QueryHeadersString(request_handle, info_level, name, &text);
  if (FAILED(hr)) return hr;
  int64_t number = 0;
  if (!base::ParseDecimalInt64(base::WideToUtf8(text), &number) || number < 0)
    return E_INVALIDARG;
  *value = number;
  return S_OK;
}

}  // namespace winhttp
