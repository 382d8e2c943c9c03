/*
 * Runs a loopback HTTP/1.1 server whose answers come from a test's handler. `Start` binds a port
 * the system picks and starts `AcceptLoop`, which gives each accepted connection its own `Serve`
 * thread. `Serve` parses requests with `ReadRequest`, records them in `requests_`, asks `handler_`
 * for a response and writes it, honouring the response's delay, truncation and endless-body
 * options. `lock_` guards `clients_`, `threads_` and `requests_`, and every waiting loop polls
 * `stopping_` so that `Stop` can end all threads and then clean up Winsock.
 */
#include "net/test/test_http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace net::test {
namespace {

// Lengths are compared first, so strings of different length never get scanned. The cast to
// unsigned char keeps bytes above 127 inside the domain that tolower accepts.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Supplies the reason phrase for the status line. Any status outside the six listed gets the
// generic word, so 418 is sent as "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
  }
  return "Status";
}

// Waits for bytes in slices, so that a stopping server is not held by an
// idle connection (a blocked recv does not always wake when the socket is
// shut down from another thread).
int RecvSome(SOCKET client, char* buffer, int size,
             const std::atomic<bool>& stopping) {
  while (!stopping) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(client, &readable);
    timeval slice = {0, 50 * 1000};
    // Winsock ignores the first argument of select. The 50 ms slice means a stop is seen within
    // about 50 ms, and the recv result is passed on unchanged, so 0 means the peer closed in
    // order.
    const int ready = ::select(0, &readable, nullptr, nullptr, &slice);
    if (ready < 0) return -1;
    if (ready > 0) return ::recv(client, buffer, size, 0);
  }
  return -1;
}

// Reads one request; false when the connection ends first.
bool ReadRequest(SOCKET client, std::string* pending, HttpRequest* request,
                 const std::atomic<bool>& stopping) {
  size_t header_end;
  char chunk[4096];
  // Bytes that arrive after the blank line stay in `pending`: they are this request's body or the
  // start of a later request on the same connection.
  while ((header_end = pending->find("\r\n\r\n")) == std::string::npos) {
    const int n = RecvSome(client, chunk, sizeof(chunk), stopping);
    if (n <= 0) return false;
    pending->append(chunk, n);
  }
  const std::string head = pending->substr(0, header_end);
  pending->erase(0, header_end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t space1 = request_line.find(' ');
  // For "GET /a HTTP/1.1", space1 is 3 and space2 is 6, so the target is "/a". A line with a
  // single space gives space1 == space2 and is rejected.
  const size_t space2 = request_line.rfind(' ');
  if (space1 == std::string::npos || space2 <= space1) return false;
  request->method = request_line.substr(0, space1);
  request->target = request_line.substr(space1 + 1, space2 - space1 - 1);
  // Each pass takes the text after the previous CRLF. On the last line find returns npos, substr
  // takes the rest, and the loop ends. Lines without a colon are skipped, and leading spaces are
  // trimmed from the value, so a value of only spaces becomes empty.
  while (line_end != std::string::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request->headers.emplace_back(line.substr(0, colon), value);
  }
  const std::string length_text = request->GetHeader("Content-Length");
  // With no Content-Length the body is empty. Any bytes beyond `length` stay in `pending` for the
  // next request.
  const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  while (pending->size() < length) {
    const int n = RecvSome(client, chunk, sizeof(chunk), stopping);
    if (n <= 0) return false;
    pending->append(chunk, n);
  }
  request->body = pending->substr(0, length);
  pending->erase(0, length);
  return true;
}

}  // namespace

// Linear scan in arrival order, so the first of several same-named headers wins.
std::string HttpRequest::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringCase(key, name)) return value;
  return {};
}

TestHttpServer::TestHttpServer(Handler handler)
    : handler_(std::move(handler)) {}

TestHttpServer::~TestHttpServer() { Stop(); }

// Binding to port 0 lets the system choose a free port, and getsockname then reads it back into
// `port_`. The listener accepts loopback connections only.
bool TestHttpServer::Start() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) !=
          0) {
    ::closesocket(listener);
    return false;
  }
  listener_ = listener;
  port_ = ntohs(address.sin_port);
  // Starts the thread only after `listener_` and `port_` are set, since `AcceptLoop` reads both.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TestHttpServer::Stop() {
  // The exchange makes any later call a no-op. A server that never started only gets marked as
  // stopping.
  if (stopping_.exchange(true) || listener_ == ~uintptr_t{0}) return;
  // Joining first means `AcceptLoop` never selects on or accepts from a listener that has already
  // been closed.
  accept_thread_.join();
  ::closesocket(static_cast<SOCKET>(listener_));
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // `Serve` closes its socket and removes it from `clients_` under this same lock, so every
    // socket shut down here is still open. The shutdown makes pending sends fail, which ends those
    // threads.
    for (uintptr_t client : clients_)
      ::shutdown(static_cast<SOCKET>(client), SD_BOTH);
    // The threads are joined outside the lock because each `Serve` takes `lock_` on its way out,
    // and holding it here would keep them waiting forever.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  ::WSACleanup();
}

std::string TestHttpServer::GetUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(listener_), &readable);
    timeval slice = {0, 50 * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &slice);
    // `stopping_` is checked after every select, so the loop ends within one slice of `Stop`.
    if (stopping_ || ready < 0) return;
    if (ready == 0) continue;
    SOCKET client = ::accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    std::lock_guard<std::mutex> hold(lock_);
    // A connection accepted after `Stop` began is closed instead of being given a thread that
    // `Stop` would not join.
    if (stopping_) {
      ::closesocket(client);
      return;
    }
    clients_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

// Sleeps in steps of at most 10 ms so a stop is noticed quickly. For example, Pause(50) is five 10
// ms sleeps. With ms <= 0 the loop is skipped and the result is just whether the server is still
// running.
bool TestHttpServer::Pause(int ms) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
  return !stopping_;
}

// Chunks are capped at 65536 bytes so the length fits send's int parameter, and partial sends
// advance the cursor. A zero or negative result ends the loop with false.
bool TestHttpServer::SendAll(uintptr_t client, const char* data, size_t size) {
  while (size > 0) {
    const int n = ::send(static_cast<SOCKET>(client), data,
                         static_cast<int>(std::min<size_t>(size, 65536)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TestHttpServer::Serve(uintptr_t client) {
  std::string pending;
  for (;;) {
    HttpRequest request;
    if (!ReadRequest(static_cast<SOCKET>(client), &pending, &request,
                     stopping_)) {
      break;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The request is recorded before the handler runs, so `requests()` shows it even when the
      // answer never completes.
      requests_.push_back(request);
    }
    const HttpResponse response = handler_(request);
    if (response.never_answer) {
      // Holds the connection open, sending nothing, until `Stop`, and then drops it.
      while (Pause(50)) {
      }
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       Reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
      head += name + ": " + value + "\r\n";
    // Without a Content-Length, with an endless body, or with a cut-short body, the end of the
    // body can only be marked by closing the connection.
    const bool closes = response.content_length == -2 ||
                        response.endless_body || response.close_after >= 0;
    // The announced length is independent of what is sent. With content_length 5 and body "hello
    // world", "Content-Length: 5" goes out followed by all 11 bytes. A value of -1 announces
    // body.size() unless the body is endless, and -2 announces nothing.
    if (response.content_length >= 0) {
      head +=
          "Content-Length: " + std::to_string(response.content_length) + "\r\n";
    } else if (response.content_length == -1 && !response.endless_body) {
      head +=
          "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (closes) head += "Connection: close\r\n";
    head += "\r\n";
    bool ok = true;
    // Each header byte is followed by a pause of `byte_delay_ms`. A pause of 0 still stops the
    // trickle once the server stops.
    if (response.trickle_headers) {
      for (size_t i = 0; ok && i < head.size(); ++i)
        ok = SendAll(client, &head[i], 1) && Pause(response.byte_delay_ms);
    } else {
      ok = SendAll(client, head.data(), head.size());
    }
    if (ok && response.endless_body) {
      // Sends 16 KiB blocks of 'x' until a send fails (the client went away) or the server stops.
      const std::string block(16384, 'x');
      while (ok && !stopping_) {
        ok = SendAll(client, block.data(), block.size());
        if (response.byte_delay_ms) ok = ok && Pause(response.byte_delay_ms);
      }
    } else if (ok) {
      size_t size = response.body.size();
      // For example, a 100-byte body with close_after 10 sends 10 bytes, and `closes` then ends
      // the connection.
      if (response.close_after >= 0)
        size =
            std::min<size_t>(size, static_cast<size_t>(response.close_after));
      if (response.byte_delay_ms > 0) {
        for (size_t i = 0; ok && i < size; ++i) {
          ok = SendAll(client, &response.body[i], 1) &&
               Pause(response.byte_delay_ms);
        }
      } else {
        ok = SendAll(client, response.body.data(), size);
      }
    }
    // Otherwise the connection stays open for the next request.
    if (!ok || closes) break;
  }
  ::shutdown(static_cast<SOCKET>(client), SD_BOTH);
  // Closing and erasing under `lock_` keeps `Stop` from shutting down a socket that has already
  // been closed.
  std::lock_guard<std::mutex> hold(lock_);
  ::closesocket(static_cast<SOCKET>(client));
  clients_.erase(std::find(clients_.begin(), clients_.end(), client));
}

}  // namespace net::test
