#ifndef COMPONENTS_WINHTTP_NETWORK_FETCHER_H_
#define COMPONENTS_WINHTTP_NETWORK_FETCHER_H_

// WinHttpFetcher: one HTTP exchange over a shared asynchronous WinHTTP
// session: a POST whose response body is collected in memory, or a GET whose
// body is streamed into a file.
//
// Calling order: construct; exactly one of PostRequest or DownloadToFile;
// wait for fetch-complete (fetch-started and fetch-progress come before it);
// read the results and headers; release the fetcher, closing the request.
// Every callback runs on the sequence that constructed the fetcher. WinHTTP's
// threads only queue a copy of each status with Win32 calls; a relay thread
// of this process posts it to that sequence. A status that WinHTTP reports
// on this sequence's own thread, inside the fetcher's read or query, needs
// no relay and is handled once that call returns. Proxy resolution and file
// work run on the thread pool.
//
// Results are HRESULTs: 0 on success, 0x800704C7 when cancelled, E_INVALIDARG
// for a URL that is not http or https. An HTTP error status is no failure.

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "components/winhttp/transfer_rate_floor.h"
#include "url/url.h"

namespace winhttp {

class StatusRelay;

class WinHttpFetcher {
 public:
  using FetchStartedCallback =
      base::OnceCallback<void(int response_code, int64_t content_length)>;
  using FetchProgressCallback = base::RepeatingCallback<void(int64_t current)>;
  using FetchCompleteCallback = base::OnceCallback<void(int response_code)>;

  // Bounds that keep a broken or hostile server from holding an exchange,
  // or this process's memory, without end.
  struct Limits {
    // The largest collected POST response body.
    size_t max_response_body = 32 * 1024 * 1024;
    // The largest download written to a file.
    int64_t max_download_size = int64_t{16} * 1024 * 1024 * 1024;
    // An exchange fails with ERROR_WINHTTP_TIMEOUT when a window this long
    // passes with less than `min_bytes_per_window` of progress (response
    // headers count as one window's worth).
    base::TimeDelta stall_window = base::TimeDelta::FromSeconds(60);
    int64_t min_bytes_per_window = 1024;
    // An exchange also fails with ERROR_WINHTTP_TIMEOUT once its average
    // rate over the last `rate_window` stays under `min_bytes_per_second`
    // (judged at each stall check): a drip just fast enough for the stall
    // rule would otherwise hold it for hours. Build settings
    // NORV_FETCH_RATE_WINDOW_SECONDS and NORV_FETCH_MIN_BYTES_PER_SECOND.
    base::TimeDelta rate_window =
        base::TimeDelta::FromSeconds(NORV_FETCH_RATE_WINDOW_SECONDS);
    int64_t min_bytes_per_second = NORV_FETCH_MIN_BYTES_PER_SECOND;
  };

  WinHttpFetcher(base::RefPtr<SharedHInternet> session,
                 base::RefPtr<ProxyConfiguration> proxy_configuration);
  WinHttpFetcher(const WinHttpFetcher&) = delete;
  WinHttpFetcher& operator=(const WinHttpFetcher&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // `additional_headers` is sorted by name with unique names; a caller's
  // own "Content-Type" wins over `content_type`.
  void PostRequest(const url::Url& url, const std::string& post_data,
                   const std::string& content_type,
                   const std::map<std::string, std::string>& additional_headers,
                   FetchStartedCallback fetch_started_callback,
                   FetchProgressCallback fetch_progress_callback,
                   FetchCompleteCallback fetch_complete_callback);

  // Returns a closure that cancels the download; it holds a reference.
  base::OnceClosure DownloadToFile(
      const url::Url& url, const base::FilePath& file_path,
      FetchStartedCallback fetch_started_callback,
      FetchProgressCallback fetch_progress_callback,
      FetchCompleteCallback fetch_complete_callback);

  // Closes the request; a pending step then ends the exchange as cancelled.
  void Close();

  HRESULT GetNetError() const { return net_error_; }
  std::string GetResponseBody() const { return response_body_; }
  // Hands the collected body over without a copy (it may be tens of MiB);
  // the fetcher keeps an empty one.
  std::string TakeResponseBody() { return std::move(response_body_); }
  int64_t GetContentSize() const { return content_size_; }

  // A named response header; 0x800704C7 without touching the output once
  // the request is closed.
  HRESULT QueryHeaderString(const std::wstring& name,
                            std::wstring* value) const;
  HRESULT QueryHeaderInt(const std::wstring& name, int32_t* value) const;

  // WinHTTP's status callback, `context` being the fetcher. It runs on
  // threads this process does not own, and so makes only Win32 calls (see
  // the .cc file). Public so that a test can report a status from such a
  // thread.
  static void CALLBACK WinHttpStatusCallback(HINTERNET handle,
                                             DWORD_PTR context, DWORD status,
                                             void* info, DWORD info_length);

 private:
  friend class StatusRelay;
  // A status copied off WinHTTP's thread.
  struct Status {
    DWORD status = 0;
    // The error of a request error, the flags of a secure failure.
    DWORD value = 0;
    // The buffer and byte count of a completed read.
    const void* info = nullptr;
    DWORD info_length = 0;
  };

  ~WinHttpFetcher();

  void OnStatus(const Status& status);

  void CrackUrl(const url::Url& url);
  HRESULT BeginFetch(std::string data,
                     std::map<std::string, std::string> headers);
  void OpenRequestWithProxy(std::optional<ScopedWinHttpProxyInfo> proxy_info,
                            std::string data,
                            std::map<std::string, std::string> headers);
  HRESULT OpenRequest();
  HRESULT SendRequest(std::string data);
  void ReceiveResponse();
  void HeadersAvailable();
  // Wine's WinHTTP fills the whole buffer of a read, on the calling thread
  // when it already holds some bytes of the body, so a read larger than
  // those from a server that drips its body would hold this sequence, and
  // its stall watchdog, for as long as the server likes. So a read takes
  // only bytes that a query reported (asking when no earlier answer still
  // covers it), except that once WinHTTP holds none of a body of known
  // length, a download reads the rest of its buffer at once: WinHTTP then
  // waits for it on its own thread, and the watchdog counts the bytes as
  // WinHTTP receives them. A download gathers its reads into a whole buffer
  // before each write. No bytes available is the body's end.
  void ReadData();
  void OnDataAvailable(DWORD available);
  void OnReadComplete(DWORD bytes_read);
  // Reads or asks with `call`; a status WinHTTP reports inside it on this
  // thread is kept for `HandleInlineStatuses`.
  template <typename Call>
  BOOL CallWinHttp(Call call);
  // Handles the statuses kept that way, one after another, so that a chain
  // of reads WinHTTP serves at once does not nest.
  void HandleInlineStatuses();
  void CollectResponseData();
  void WriteDataToFile();
  // On the pool; true at the end of the data.
  bool WriteDataToFileBlocking();
  void WriteDataToFileComplete(bool is_eof);
  void OnRequestError(DWORD error);
  void OnHandleClosing();
  void CompleteFetch();
  // Bytes received as the watchdog judges them.
  int64_t Progress() const;
  void CheckProgress(int64_t progress_at_start);
  // Whether a body that ended differs in length from its Content-Length
  // (cut short, or more sent than announced).
  bool BodyLengthDiffers() const;

  const base::RefPtr<base::SequencedTaskRunner> main_task_runner_;
  base::RefPtr<SharedHInternet> session_;
  base::RefPtr<ProxyConfiguration> proxy_configuration_;
  ScopedHInternet connect_handle_;
  ScopedHInternet request_handle_;
  base::RefPtr<WinHttpFetcher> self_;

  url::Url url_;
  bool is_https_ = false;
  std::string host_;
  uint16_t port_ = 0;
  std::string path_for_request_;
  const wchar_t* verb_ = L"";
  std::string request_data_;
  std::string content_type_;
  // What each completed read leads to: collect or write to the file.
  void (WinHttpFetcher::*read_data_step_)() = nullptr;

  HRESULT net_error_ = S_OK;
  std::vector<uint8_t> read_buffer_;
  // Bytes of `read_buffer_` already read; reads land after them.
  size_t read_fill_ = 0;
  // Bytes the last query reported that no read has taken yet.
  DWORD known_available_ = 0;
  // The body has a length and no transfer coding: what a query reports is
  // all WinHTTP holds of it.
  bool body_unframed_ = false;
  int response_code_ = 0;
  int64_t content_length_ = -1;
  std::string response_body_;
  base::FilePath file_path_;
  base::File file_;
  int64_t content_size_ = 0;

  FetchStartedCallback fetch_started_callback_;
  FetchProgressCallback fetch_progress_callback_;
  FetchCompleteCallback fetch_complete_callback_;

  Limits limits_;
  // Fed by the stall watchdog, on this sequence.
  std::optional<TransferRateFloor> rate_floor_;
  // What the stall watchdog counts: the response headers' credit, body
  // bytes handed over by reads, and bytes WinHTTP reports received from the
  // server (on its threads), which a read still waiting for its whole
  // buffer has not handed over yet.
  int64_t header_credit_ = 0;
  int64_t bytes_read_ = 0;
  std::atomic<int64_t> bytes_received_{0};
  bool stalled_ = false;
  // The thread inside this fetcher's read or query, 0 outside one; a status
  // WinHTTP reports on it waits in `inline_status_`.
  std::atomic<DWORD> calling_thread_{0};
  std::optional<Status> inline_status_;
  bool handling_inline_ = false;
  bool completed_ = false;
  // A write is on the pool: the file belongs to it until its reply.
  bool write_pending_ = false;
  bool closing_file_ = false;

  mutable base::AtomicRefCount ref_count_;
};

// Reads a response header as text: one query for the size, one for the
// value. 0 or the HRESULT of the failure (E_FAIL when the error is 0).
HRESULT QueryHeadersString(HINTERNET request_handle, DWORD info_level,
                           const wchar_t* name, std::wstring* value);
// Reads a response header as a number.
HRESULT QueryHeadersInt(HINTERNET request_handle, DWORD info_level,
                        const wchar_t* name, int32_t* value);
// Reads a response header as a non-negative 64-bit decimal number (a body
// length may pass 2 GiB); E_INVALIDARG when the header is no such number.
HRESULT QueryHeadersInt64(HINTERNET request_handle, DWORD info_level,
                          const wchar_t* name, int64_t* value);

// The limits of every fetcher made afterwards: the defaults, from a file of
// its own (fetch_limits.cc) that test programs replace at link time.
WinHttpFetcher::Limits GetFetchLimits();

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_NETWORK_FETCHER_H_
