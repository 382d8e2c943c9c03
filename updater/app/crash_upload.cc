/*
 * Sends form parts as one multipart/form-data POST over WinHTTP and returns the status code and
 * the start of the response body. PostMultipart splits the URL, then opens the session, connection
 * and request handles in that order. ScopedInternet closes each one on every return path, in
 * reverse order. BuildMultipartBody lays the parts between a boundary that PostMultipart makes
 * fresh for each request from a random UUID. Any failure before a response arrives yields nullopt,
 * while an HTTP error status still yields a result.
 */
#include "updater/app/crash_upload.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "base/uuid.h"

namespace updater {
namespace {

// Owns one WinHTTP handle and closes it when destroyed; copying is deleted, so a handle is never
// closed twice.
class ScopedInternet {
 public:
  explicit ScopedInternet(HINTERNET handle) : handle_(handle) {}
  ScopedInternet(const ScopedInternet&) = delete;
  ScopedInternet& operator=(const ScopedInternet&) = delete;
  ~ScopedInternet() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

}  // namespace

std::string BuildMultipartBody(const std::vector<FormPart>& parts,
                               const std::string& boundary) {
  std::string body;
  for (const FormPart& part : parts) {
    // Each part opens with "--" and the boundary, then its headers, a blank line and its data.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    // Only a part with a file name gets a filename and an octet-stream type; the others are plain
    // fields.
    if (!part.file_name.empty()) {
      body += "; filename=\"" + part.file_name + "\"\r\n";
      body += "Content-Type: application/octet-stream";
    }
    // Data is copied unescaped; only the boundary separates parts, so the data must not contain
    // it.
    body += "\r\n\r\n" + part.data + "\r\n";
  }
  // The trailing "--" after the boundary marks the last part.
  body += "--" + boundary + "--\r\n";
  return body;
}

std::optional<UploadResult> PostMultipart(const std::wstring& url,
                                          const std::vector<FormPart>& parts) {
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  components.lpszHostName = host;
  components.dwHostNameLength = ARRAYSIZE(host);
  components.lpszUrlPath = path;
  components.dwUrlPathLength = ARRAYSIZE(path);
  wchar_t extra[2048] = {};
  components.lpszExtraInfo = extra;
  components.dwExtraInfoLength = ARRAYSIZE(extra);
  // Host, path and query are copied into the fixed buffers above; a URL whose pieces do not fit
  // makes the crack fail.
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &components)) return std::nullopt;
  // Only http and https URLs are posted.
  if (components.nScheme != INTERNET_SCHEME_HTTP &&
      components.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }

  ScopedInternet session(WinHttpOpen(
      L"TarveluneUpdater Crashkit", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.get()) return std::nullopt;
  // Milliseconds for name resolution, connect, send and receive: 30, 30, 60 and 60 seconds.
  WinHttpSetTimeouts(session.get(), 30'000, 30'000, 60'000, 60'000);
  ScopedInternet connection(
      WinHttpConnect(session.get(), host, components.nPort, 0));
  if (!connection.get()) return std::nullopt;
  // Path plus query string, e.g. "/submit" and "?id=7" give "/submit?id=7".
  const std::wstring object = std::wstring(path) + extra;
  // An https URL opens the request with TLS; the port comes from the URL or its scheme's default.
  ScopedInternet request(WinHttpOpenRequest(
      connection.get(), L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request.get()) return std::nullopt;

  const std::string boundary = "----Crashkit" + base::GenerateRandomUuid();
  std::string body = BuildMultipartBody(parts, boundary);
  // Widening each char works because the boundary is plain ASCII.
  const std::wstring headers = L"Content-Type: multipart/form-data; boundary=" +
                               std::wstring(boundary.begin(), boundary.end());
  // The whole body is sent with the request, so the total length equals the buffer size.
  if (!WinHttpSendRequest(request.get(), headers.c_str(),
                          static_cast<DWORD>(headers.size()), body.data(),
                          static_cast<DWORD>(body.size()),
                          static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return std::nullopt;
  }
  UploadResult result;
  DWORD status = 0;
  DWORD size = sizeof(status);
  // If the status cannot be read, result.status keeps the value UploadResult gives it.
  if (WinHttpQueryHeaders(request.get(),
                          WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    result.status = static_cast<int>(status);
  }
  // The answer is a short report id; a longer body is cut.
  constexpr size_t kMaxBody = 4096;
  char buffer[1024];
  DWORD read = 0;
  // Reading stops at end of body, on a read error, or once 4096 bytes are in; a last 1024-byte
  // chunk can pass the limit, e.g. 3800 + 1024 = 4824, and the resize below cuts it back to 4096.
  while (result.body.size() < kMaxBody &&
         WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) &&
         read > 0) {
    result.body.append(buffer, read);
  }
  if (result.body.size() > kMaxBody) result.body.resize(kMaxBody);
  return result;
}

}  // namespace updater
