/*
 * Tests TcpSocketWin against a blocking loopback listener on a single-thread executor. The cases
 * cover a connect, write, read and close exchange; a large write that finishes only as a peer
 * thread drains it; a refused connect; and a table of MapConnectError cases. EndRecorder watches
 * the socket's log, keeping the last connect-end params and the sum of bytes sent. WaitFor runs
 * the loop in 10 ms slices until a callback has stored its result.
 */
#include "net/socket/tcp_socket_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"
#include "net/base/net_errors.h"
#include "net/log/net_log.h"

namespace net {
namespace {

class EndRecorder : public NetLog::ThreadSafeObserver {
 public:
  void OnAddEntry(const NetLogEntry& entry) override {
    if (entry.type == NetLogEventType::kTcpConnect &&
        entry.phase == NetLogEventPhase::kEnd) {
      // The entry is passed by reference, so its params are cloned to keep them after the call.
      connect_end = entry.params.Clone();
    }
    if (entry.type == NetLogEventType::kSocketBytesSent) {
      // Summed because the data of one Write may be logged at once or in DidCompleteWrite, and the
      // test compares only the total.
      sent += entry.params.FindInt("byte_count").value_or(0);
    }
  }
  std::optional<base::ValueDict> connect_end;
  int sent = 0;
};

class TcpSocketWinTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    // Paired with the WSACleanup in TearDown, and gives the test's raw listener and peer sockets a
    // started Winsock.
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    log_.AddObserver(&recorder_, NetLogCaptureMode::kDefault);
  }
  void TearDown() override {
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    // Removed before log_ is destroyed with the fixture, so no entry can reach a dead recorder.
    log_.RemoveObserver(&recorder_);
    ::WSACleanup();
  }

  // A blocking listener on 127.0.0.1 with a port of the system's choice.
  uint16_t Listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed port asks the system to pick one; getsockname below reads back the chosen port.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address),
                     sizeof(address)),
              0);
    // With a backlog, the kernel completes a client's connect before accept is called, which lets
    // the tests connect first and accept afterwards.
    EXPECT_EQ(::listen(listener_, 4), 0);
    int length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // Runs the loop until the operation's callback has stored its result.
  int WaitFor(int* result) {
    // Each pass runs the loop for one 10 ms slice, during which watchers can deliver completions.
    // There is no timeout, so an operation that never completes hangs the test.
    while (*result == ERR_IO_PENDING) {
      base::RunLoop loop;
      base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
          FROM_HERE, loop.MakeQuitClosure(),
          base::TimeDelta::FromMilliseconds(10));
      loop.Run();
    }
    return *result;
  }

  // Opens `socket` and connects it to 127.0.0.1:`port`; the result.
  int Connect(TcpSocketWin& socket, uint16_t port) {
    // Any Open failure is reported as ERR_FAILED.
    if (socket.Open(AF_INET) != OK) return ERR_FAILED;
    int connected = ERR_IO_PENDING;
    const int rv = socket.Connect(
        IPEndPoint(IPAddress::IPv4(127, 0, 0, 1), port), Into(&connected));
    // An immediate result, success or error, is returned without running the loop.
    if (rv != ERR_IO_PENDING) return rv;
    return WaitFor(&connected);
  }

  static base::OnceCallback<void(int)> Into(int* out) {
    // Stores the result in `*out`, which must outlive the callback.
    return base::BindOnce([](int* out, int rv) { *out = rv; }, out);
  }

  base::SingleThreadExecutor executor_;
  NetLog log_;
  EndRecorder recorder_;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
};

TEST_F(TcpSocketWinTest, ConnectsWritesAndReadsOverLoopback) {
  const uint16_t port = Listen();
  TcpSocketWin socket(&log_);
  ASSERT_EQ(Connect(socket, port), OK);
  EXPECT_EQ(socket.connect_os_error(), 0);
  // Works after Connect has returned, because the listener's backlog holds the completed
  // connection.
  peer_ = ::accept(listener_, nullptr, nullptr);
  ASSERT_NE(peer_, INVALID_SOCKET);
  ASSERT_TRUE(recorder_.connect_end);
  const std::string* remote =
      recorder_.connect_end->FindString("remote_address");
  ASSERT_TRUE(remote);
  EXPECT_EQ(*remote, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(recorder_.connect_end->FindString("local_address"));

  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  // Write's result lands in `written` either directly or later through the callback, and WaitFor
  // handles both cases.
  int written = socket.Write(ping, Into(&written));
  EXPECT_EQ(WaitFor(&written), 4);
  EXPECT_EQ(recorder_.sent, 4);
  char got[8] = {};
  EXPECT_EQ(::recv(peer_, got, sizeof(got), 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  uint8_t buffer[16];
  int readable = socket.ReadIfReady(buffer, Into(&readable));
  // The peer has sent nothing yet, so ReadIfReady must wait.
  EXPECT_EQ(readable, ERR_IO_PENDING);  // nothing sent yet
  ASSERT_EQ(::send(peer_, "pong", 4, 0), 4);
  // The callback only reports readability; the bytes come from the next ReadIfReady.
  EXPECT_EQ(WaitFor(&readable), OK);
  int unused = ERR_IO_PENDING;
  EXPECT_EQ(socket.ReadIfReady(buffer, Into(&unused)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pong");

  ::closesocket(peer_);
  peer_ = INVALID_SOCKET;
  // After the peer closes, the read gives 0 at once, or waits until FD_CLOSE and then gives 0 on
  // the next call.
  int end = socket.ReadIfReady(buffer, Into(&end));
  if (end == ERR_IO_PENDING) {
    ASSERT_EQ(WaitFor(&end), OK);
    end = socket.ReadIfReady(buffer, Into(&unused));
  }
  EXPECT_EQ(end, 0);
}

TEST_F(TcpSocketWinTest, AWriteTheSystemCannotTakeAtOnceCompletesLater) {
  const uint16_t port = Listen();
  TcpSocketWin socket(&log_);
  ASSERT_EQ(Connect(socket, port), OK);
  peer_ = ::accept(listener_, nullptr, nullptr);
  ASSERT_NE(peer_, INVALID_SOCKET);

  // 8 << 20 = 8,388,608 bytes, which the test expects to stay pending while the peer does not
  // read.
  const std::vector<uint8_t> data(8 << 20, 'x');
  int written = socket.Write(data, Into(&written));
  // The peer drains only now.
  size_t drained = 0;
  // The peer socket is blocking, so it is drained on its own thread in 64 KiB chunks while the
  // main thread runs the loop.
  std::thread reader([&] {
    std::vector<char> chunk(1 << 16);
    while (drained < data.size()) {
      const int n =
          ::recv(peer_, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  });
  // Running the loop here lets DidCompleteWrite deliver the full count once the peer has drained
  // enough.
  EXPECT_EQ(WaitFor(&written), static_cast<int>(data.size()));
  reader.join();
  EXPECT_EQ(drained, data.size());
  // All 8,388,608 bytes must show up in the log, whether logged at once or in DidCompleteWrite.
  EXPECT_EQ(recorder_.sent, static_cast<int>(data.size()));
}

TEST_F(TcpSocketWinTest, ARefusedConnectReportsTheSystemError) {
  const uint16_t port = Listen();
  ::closesocket(listener_);  // nobody listens there any more
  listener_ = INVALID_SOCKET;
  TcpSocketWin socket(&log_);
  EXPECT_EQ(Connect(socket, port), ERR_CONNECTION_REFUSED);
  // connect_os_error keeps the raw Winsock code alongside the mapped net error.
  EXPECT_EQ(socket.connect_os_error(), WSAECONNREFUSED);
  ASSERT_TRUE(recorder_.connect_end);
  // The mode 1 recorder sees the failed connect's "os_error" in the end params.
  EXPECT_EQ(recorder_.connect_end->FindInt("os_error"), WSAECONNREFUSED);
}

TEST(TcpSocketWinMapTest, ConnectErrors) {
  const struct {
    int os_error;
    bool offline;
    int net_error;
  } cases[] = {
      {0, false, OK},
      {WSAEACCES, false, ERR_NETWORK_ACCESS_DENIED},
      {WSAETIMEDOUT, false, ERR_CONNECTION_TIMED_OUT},
      {WSAECONNREFUSED, false, ERR_CONNECTION_REFUSED},
      {ERROR_HANDLE_EOF, false, ERR_CONNECTION_FAILED},  // ERR_FAILED
      {WSAENETUNREACH, false, ERR_ADDRESS_UNREACHABLE},
      {WSAENETUNREACH, true, ERR_INTERNET_DISCONNECTED},
      {WSAECONNREFUSED, true, ERR_CONNECTION_REFUSED},
  };
  // Covers the direct cases, the ERR_FAILED narrowing, and the offline rule: only the
  // address-unreachable result changes when `offline` is true, so a refused connect stays
  // ERR_CONNECTION_REFUSED.
  for (const auto& c : cases) {
    EXPECT_EQ(TcpSocketWin::MapConnectError(c.os_error, c.offline), c.net_error)
        << c.os_error << " " << c.offline;
  }
}

}  // namespace
}  // namespace net
