#ifndef NET_TEST_TEST_HTTP_SERVER_H_
#define NET_TEST_TEST_HTTP_SERVER_H_

// TestHttpServer: a small HTTP/1.1 server for tests, listening on
// 127.0.0.1 on a port it picks. Each connection runs on a thread of its own
// and may carry several requests. A handler on those threads decides each
// answer, including broken ones: a trickled or endless body, a body cut
// short or longer than announced, or no answer at all.
//
//   TestHttpServer server([](const HttpRequest& r) { ... });
//   ASSERT_TRUE(server.Start());
//   ... server.GetUrl("/path") ...
//   server.Stop();  // Or the destructor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace net::test {

struct HttpRequest {
  std::string method;
  // As sent: a path, or an absolute URL when the client took this server
  // for a proxy.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), or empty.
  std::string GetHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent: -1 for the body's true length, -2 for none
  // (the connection then closes after the body).
  int64_t content_length = -1;
  // Sends the body a byte at a time with this pause, in milliseconds.
  int byte_delay_ms = 0;
  // Sends the headers (with the status line) a byte at a time too.
  bool trickle_headers = false;
  // Sends bytes after the headers until the client goes away.
  bool endless_body = false;
  // Closes the connection after this many body bytes (-1: the whole body).
  int64_t close_after = -1;
  // Sends nothing and holds the connection until the server stops.
  bool never_answer = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit TestHttpServer(Handler handler);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  bool Start();
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string GetUrl(const std::string& path) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;

 private:
  void AcceptLoop();
  void Serve(uintptr_t client);
  bool SendAll(uintptr_t client, const char* data, size_t size);
  bool Pause(int ms);

  Handler handler_;
  uintptr_t listener_ = ~uintptr_t{0};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex lock_;
  std::vector<std::thread> threads_;
  std::vector<uintptr_t> clients_;
  std::vector<HttpRequest> requests_;
};

}  // namespace net::test

#endif  // NET_TEST_TEST_HTTP_SERVER_H_
