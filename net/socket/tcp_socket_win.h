#ifndef NET_SOCKET_TCP_SOCKET_WIN_H_
#define NET_SOCKET_TCP_SOCKET_WIN_H_

// A TCP client socket driven by Winsock events: connects, reads when the
// socket is readable and writes with overlapped I/O, without blocking the
// sequence it lives on. Completions arrive through object watchers on that
// sequence and are reported as net error codes, with the exchange recorded
// in a net log. One sequence; one connect, one read and one write may be
// pending at a time.

#include <winsock2.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/functional/callback.h"
#include "base/win/object_watcher.h"
#include "net/base/ip_endpoint.h"
#include "net/log/net_log.h"

namespace net {

class TcpSocketWin : public base::win::SignalDelegate {
 public:
  using CompletionCallback = base::OnceCallback<void(int)>;

  explicit TcpSocketWin(NetLog* net_log);
  TcpSocketWin(const TcpSocketWin&) = delete;
  TcpSocketWin& operator=(const TcpSocketWin&) = delete;
  ~TcpSocketWin() override;

  // AF_INET or AF_INET6.
  int Open(int family);
  // OK, an error, or ERR_IO_PENDING and later `callback`.
  int Connect(const IPEndPoint& endpoint, CompletionCallback callback);
  // Bytes read (0 when the peer has closed), an error, or ERR_IO_PENDING:
  // `callback` then gets OK once the socket is readable, or an error, and
  // the caller reads again.
  int ReadIfReady(std::span<uint8_t> buffer, CompletionCallback callback);
  // Bytes written, an error, or ERR_IO_PENDING and later `callback` with
  // one of those. The data is copied.
  int Write(std::span<const uint8_t> data, CompletionCallback callback);

  // The Winsock error of the last connect, 0 when it succeeded.
  int connect_os_error() const { return connect_os_error_; }
  const NetLogWithSource& net_log() const { return net_log_; }

  // The result of a connect whose completion reported `os_error`.
  // `offline` is whether the system says the machine has no network.
  static int MapConnectError(int os_error, bool offline);

  // Whether the machine has no network at all; false unless replaced.
  using OfflineQuery = bool (*)();
  static void SetOfflineQueryForTesting(OfflineQuery query);

 private:
  void HandleSignaled(HANDLE object) override;
  void DidCompleteConnect();
  void DidSignalRead();
  void DidCompleteWrite();
  // Logs the end of the connect and returns its final result.
  int LogConnectEnd(int result, int os_error);
  void RecordPortReuse(int result);

  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT core_event_ = WSA_INVALID_EVENT;
  WSAEVENT write_event_ = WSA_INVALID_EVENT;
  base::win::ObjectWatcher core_watcher_;
  base::win::ObjectWatcher write_watcher_;
  bool waiting_connect_ = false;
  bool write_pending_ = false;
  int connect_os_error_ = 0;
  WSAOVERLAPPED write_overlapped_ = {};
  std::vector<uint8_t> write_buffer_;
  CompletionCallback connect_callback_;
  CompletionCallback read_callback_;
  CompletionCallback write_callback_;
  IPEndPoint remote_;
  NetLogWithSource net_log_;
};

}  // namespace net

#endif  // NET_SOCKET_TCP_SOCKET_WIN_H_
