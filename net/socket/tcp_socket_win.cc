/*
 * Drives a Winsock TCP client socket without blocking. Open creates an overlapped socket, and
 * WSAEventSelect ties it to core_event_ for connect, read and close notifications. Overlapped
 * sends signal write_event_ instead. Connect, ReadIfReady and Write first try the operation at
 * once; on would-block or pending, each stores its callback and arms a one-shot watcher.
 * HandleSignaled then sends the signal to DidCompleteConnect, DidSignalRead or DidCompleteWrite.
 * Every connect ends in LogConnectEnd, which checks a reported success with a one-byte peek and
 * logs the endpoints. Asynchronous connects also feed the feature-gated port-reuse histogram
 * through EndpointUseTable.
 */
#include "net/socket/tcp_socket_win.h"

#include <ws2tcpip.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

// Records how soon a local endpoint is used again by a new connection.
constexpr base::Feature kTcpSocketPortReuseMetrics(
    "TcpSocketPortReuseMetrics", base::FeatureState::DisabledByDefault);

// Shared by every socket in the process and read on each connect failure. Being atomic, the test
// setter and readers on other threads do not race. A null query makes IsOffline return false.
std::atomic<TcpSocketWin::OfflineQuery> g_offline_query{nullptr};

bool IsOffline() {
  const TcpSocketWin::OfflineQuery query = g_offline_query.load();
  return query && query();
}

// The lambda runs once per process, on the first Open; C++ makes the initialization of a
// function-local static thread-safe. Its result is cached, so a failed start makes every later
// Open crash at the CHECK. WSACleanup is never called here.
void EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  CHECK(started);
}

// When each local endpoint was last used, for the port-reuse metric.
class EndpointUseTable {
 public:
  static EndpointUseTable& Get() {
    // Created on first use and never deleted, so no destructor runs for it at exit.
    static EndpointUseTable* const table = new EndpointUseTable();
    return *table;
  }
  // The time since the last use, if any, and records this one.
  std::optional<base::TimeDelta> Use(const std::string& endpoint) {
    const base::TimeTicks now = base::TimeTicksNow();
    base::AutoLock hold(lock_);
    // try_emplace stores `now` only when the endpoint is new, so a first use returns nullopt.
    // Otherwise it returns the gap and moves the stored time forward. Example: uses at 10 s and 25
    // s return nullopt, then 15 s.
    auto [it, inserted] = last_use_.try_emplace(endpoint, now);
    if (inserted) return std::nullopt;
    const base::TimeDelta since = now - it->second;
    it->second = now;
    return since;
  }

 private:
  base::Lock lock_;
  std::map<std::string, base::TimeTicks> last_use_;
};

// Reads the peer's address when `peer` is true, otherwise the local one. On failure `*endpoint` is
// not usable and `*os_error` holds the Winsock error, or WSAEADDRNOTAVAIL when the returned
// address cannot be converted.
bool ReadEndpoint(SOCKET socket, bool peer, IPEndPoint* endpoint,
                  int* os_error) {
  sockaddr_storage address = {};
  // In/out: the system replaces the buffer size with the length of the address it wrote.
  int length = sizeof(address);
  sockaddr* raw = reinterpret_cast<sockaddr*>(&address);
  const int rv = peer ? ::getpeername(socket, raw, &length)
                      : ::getsockname(socket, raw, &length);
  if (rv == SOCKET_ERROR) {
    *os_error = ::WSAGetLastError();
    return false;
  }
  if (!endpoint->FromSockAddr(raw, length)) {
    *os_error = WSAEADDRNOTAVAIL;
    return false;
  }
  return true;
}

}  // namespace

TcpSocketWin::TcpSocketWin(NetLog* net_log)
    : net_log_(NetLogWithSource::Make(net_log, NetLogSourceType::kSocket)) {}

TcpSocketWin::~TcpSocketWin() {
  // Stopped first so that no HandleSignaled call can reach a half-destroyed object.
  core_watcher_.StopWatching();
  write_watcher_.StopWatching();
  if (socket_ != INVALID_SOCKET) {
    if (write_pending_) {
      // The system writes into the overlapped record until the write ends.
      ::CancelIoEx(reinterpret_cast<HANDLE>(socket_), &write_overlapped_);
      // The wait flag is TRUE, so this blocks until the cancelled write has finished with
      // write_overlapped_ and write_buffer_, before those members are destroyed.
      DWORD bytes = 0, flags = 0;
      ::WSAGetOverlappedResult(socket_, &write_overlapped_, &bytes, TRUE,
                               &flags);
    }
    ::closesocket(socket_);
  }
  // The events are closed only after the socket, which had been selected on core_event_.
  if (core_event_ != WSA_INVALID_EVENT) ::WSACloseEvent(core_event_);
  if (write_event_ != WSA_INVALID_EVENT) ::WSACloseEvent(write_event_);
}

// static
void TcpSocketWin::SetOfflineQueryForTesting(OfflineQuery query) {
  g_offline_query.store(query);
}

// static
int TcpSocketWin::MapConnectError(int os_error, bool offline) {
  // 0 maps to OK, so completion paths can pass the raw FD_CONNECT code straight in. Example:
  // WSAENETUNREACH becomes ERR_ADDRESS_UNREACHABLE, or ERR_INTERNET_DISCONNECTED when `offline` is
  // true.
  switch (os_error) {
    case 0:
      return OK;
    case WSAEACCES:
      return ERR_NETWORK_ACCESS_DENIED;
    case WSAETIMEDOUT:
      return ERR_CONNECTION_TIMED_OUT;
    default: {
      const int net_error = MapSystemError(static_cast<DWORD>(os_error));
      // A generic ERR_FAILED from the shared mapping is narrowed to a connect-specific error.
      if (net_error == ERR_FAILED) return ERR_CONNECTION_FAILED;
      if (net_error == ERR_ADDRESS_UNREACHABLE && offline) {
        return ERR_INTERNET_DISCONNECTED;
      }
      return net_error;
    }
  }
}

int TcpSocketWin::Open(int family) {
  // One Open per object; socket_ is never reset to INVALID_SOCKET here, even on the failure paths
  // below.
  CHECK(socket_ == INVALID_SOCKET);
  EnsureWinsock();
  socket_ = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket_ == INVALID_SOCKET) {
    return MapSystemError(static_cast<DWORD>(::WSAGetLastError()));
  }
  core_event_ = ::WSACreateEvent();
  write_event_ = ::WSACreateEvent();
  // Returns with the socket already open. The destructor closes whichever of the socket and events
  // were created.
  if (core_event_ == WSA_INVALID_EVENT || write_event_ == WSA_INVALID_EVENT) {
    return ERR_INSUFFICIENT_RESOURCES;
  }
  // Also makes the socket non-blocking.
  if (::WSAEventSelect(socket_, core_event_, FD_READ | FD_CLOSE | FD_CONNECT) ==
      SOCKET_ERROR) {
    return MapSystemError(static_cast<DWORD>(::WSAGetLastError()));
  }
  return OK;
}

int TcpSocketWin::Connect(const IPEndPoint& endpoint,
                          CompletionCallback callback) {
  CHECK(socket_ != INVALID_SOCKET);
  CHECK(!waiting_connect_);
  // Kept for RecordPortReuse, which sorts the histogram by the kind of remote address.
  remote_ = endpoint;
  sockaddr_storage address;
  const int length = endpoint.ToSockAddr(&address);
  // Returns before BeginEvent, so an unconvertible address leaves no connect event in the log.
  if (length == 0) return ERR_ADDRESS_INVALID;
  net_log_.BeginEvent(NetLogEventType::kTcpConnect);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), length) ==
      0) {
    connect_os_error_ = 0;
    // Even an immediate success goes through the peek check in LogConnectEnd. RecordPortReuse runs
    // only on the asynchronous path.
    return LogConnectEnd(OK, 0);
  }
  const int os_error = ::WSAGetLastError();
  if (os_error != WSAEWOULDBLOCK) {
    connect_os_error_ = os_error;
    return LogConnectEnd(MapConnectError(os_error, IsOffline()), os_error);
  }
  // WSAEWOULDBLOCK is the usual outcome on this non-blocking socket; FD_CONNECT on core_event_
  // later ends the wait.
  waiting_connect_ = true;
  connect_callback_ = std::move(callback);
  core_watcher_.WatchOnce(core_event_, this);
  return ERR_IO_PENDING;
}

int TcpSocketWin::ReadIfReady(std::span<uint8_t> buffer,
                              CompletionCallback callback) {
  CHECK(socket_ != INVALID_SOCKET);
  // Connect and read share core_event_, so they may not overlap, and only one read may wait at a
  // time.
  CHECK(!waiting_connect_ && !read_callback_);
  const int received = ::recv(socket_, reinterpret_cast<char*>(buffer.data()),
                              static_cast<int>(buffer.size()), 0);
  // 0 means the peer closed; it is still logged, as a transfer of zero bytes.
  if (received >= 0) {
    net_log_.AddByteTransferEvent(NetLogEventType::kSocketBytesReceived,
                                  buffer.first(static_cast<size_t>(received)));
    return received;
  }
  const int os_error = ::WSAGetLastError();
  if (os_error != WSAEWOULDBLOCK) {
    return MapSystemError(static_cast<DWORD>(os_error));
  }
  // The callback will get OK, not data; the caller must call ReadIfReady again to receive the
  // bytes.
  read_callback_ = std::move(callback);
  core_watcher_.WatchOnce(core_event_, this);
  return ERR_IO_PENDING;
}

int TcpSocketWin::Write(std::span<const uint8_t> data,
                        CompletionCallback callback) {
  CHECK(socket_ != INVALID_SOCKET);
  CHECK(!write_pending_);
  // Copied because the system may go on reading the buffer after Write returns, until
  // DidCompleteWrite.
  write_buffer_.assign(data.begin(), data.end());
  write_overlapped_ = {};
  // Completion of this send signals write_event_, which the watcher and HandleSignaled use to
  // identify writes.
  write_overlapped_.hEvent = write_event_;
  WSABUF buffer{static_cast<ULONG>(write_buffer_.size()),
                reinterpret_cast<char*>(write_buffer_.data())};
  DWORD sent = 0;
  // An overlapped send that finishes at once still signals hEvent. The event is reset so that a
  // later WatchOnce on write_event_ does not fire for this write.
  if (::WSASend(socket_, &buffer, 1, &sent, 0, &write_overlapped_, nullptr) ==
      0) {
    ::WSAResetEvent(write_event_);
    // A count larger than the request cannot be trusted, so it becomes an error instead of a byte
    // count.
    if (sent > write_buffer_.size()) {
      LOG(ERROR) << "Detected broken LSP: Asked to write "
                 << write_buffer_.size() << " bytes, but " << sent
                 << " bytes reported.";
      return ERR_WRITE_COUNT_INVALID;
    }
    net_log_.AddByteTransferEvent(NetLogEventType::kSocketBytesSent,
                                  std::span(write_buffer_).first(sent));
    return static_cast<int>(sent);
  }
  const int os_error = ::WSAGetLastError();
  // Any error other than WSA_IO_PENDING is final and is logged with both the net and the Winsock
  // code.
  if (os_error != WSA_IO_PENDING) {
    const int net_error = MapSystemError(static_cast<DWORD>(os_error));
    net_log_.AddEventWithOsError(NetLogEventType::kSocketWriteError, net_error,
                                 os_error);
    return net_error;
  }
  // From here until DidCompleteWrite, write_buffer_ and write_overlapped_ belong to the system and
  // must not change; the CHECK in Write enforces this.
  write_pending_ = true;
  write_callback_ = std::move(callback);
  write_watcher_.WatchOnce(write_event_, this);
  return ERR_IO_PENDING;
}

void TcpSocketWin::HandleSignaled(HANDLE object) {
  // Only writes use write_event_. A core_event_ signal means connect completion while a connect
  // waits; ReadIfReady cannot be pending then, since its CHECK rules it out.
  if (object == write_event_) {
    DidCompleteWrite();
  } else if (waiting_connect_) {
    DidCompleteConnect();
  } else {
    DidSignalRead();
  }
}

void TcpSocketWin::DidCompleteConnect() {
  waiting_connect_ = false;
  WSANETWORKEVENTS events = {};
  int os_error = 0;
  int result;
  // Reads the pending network events and resets core_event_, so the next WatchOnce waits for a new
  // signal.
  if (::WSAEnumNetworkEvents(socket_, core_event_, &events) == SOCKET_ERROR) {
    os_error = ::WSAGetLastError();
    result = MapSystemError(static_cast<DWORD>(os_error));
  } else if (events.lNetworkEvents & FD_CONNECT) {
    // The error slot for FD_CONNECT is 0 on success, which MapConnectError turns into OK.
    os_error = events.iErrorCode[FD_CONNECT_BIT];
    result = MapConnectError(os_error, IsOffline());
  } else {
    // The signal carried no FD_CONNECT; os_error stays 0.
    result = ERR_UNEXPECTED;
  }
  // Set before LogConnectEnd, so a connect that the peek downgrades to ERR_SOCKET_NOT_CONNECTED
  // still reports 0 here.
  connect_os_error_ = os_error;
  result = LogConnectEnd(result, os_error);
  // Receives the final result, after any peek downgrade, to choose the Success or Failure
  // histogram.
  RecordPortReuse(result);
  std::move(connect_callback_).Run(result);
}

int TcpSocketWin::LogConnectEnd(int result, int os_error) {
  // Failures are logged with both codes and returned unchanged.
  if (result != OK) {
    net_log_.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kEnd,
                      [result, os_error](NetLogCaptureMode) {
                        base::ValueDict params;
                        params.SetInt("net_error", result);
                        params.SetInt("os_error", os_error);
                        return params;
                      });
    return result;
  }
  // A connect can report success for a peer that is already gone: one
  // byte peeked says which.
  char byte;
  // Reading 0 bytes means an orderly close. WSAEWOULDBLOCK means connected with no data yet, which
  // counts as success, as does any byte already waiting.
  const int peeked = ::recv(socket_, &byte, 1, MSG_PEEK);
  if (peeked == 0 ||
      (peeked == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK)) {
    net_log_.EndEventWithNetErrorCode(NetLogEventType::kTcpConnect,
                                      ERR_SOCKET_NOT_CONNECTED);
    return ERR_SOCKET_NOT_CONNECTED;
  }
  IPEndPoint local, remote;
  int address_error = 0;
  // && stops after a failed local read, so address_error holds the code of whichever call failed.
  const bool known = ReadEndpoint(socket_, false, &local, &address_error) &&
                     ReadEndpoint(socket_, true, &remote, &address_error);
  // The builder captures locals by reference, which is only valid while this function is running.
  // Mode 0 observers keep only "get_address_net_error" from these params.
  net_log_.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kEnd,
                    [&](NetLogCaptureMode) {
                      base::ValueDict params;
                      if (!known) {
                        params.SetInt(
                            "get_address_net_error",
                            MapSystemError(static_cast<DWORD>(address_error)));
                        return params;
                      }
                      params.SetStringView("local_address", local.ToString());
                      params.SetStringView("remote_address", remote.ToString());
                      return params;
                    });
  return OK;
}

void TcpSocketWin::RecordPortReuse(int result) {
  // With the feature off, no endpoint is read and nothing is recorded in EndpointUseTable.
  if (!base::FeatureList::IsFeatureEnabled(kTcpSocketPortReuseMetrics)) {
    return;
  }
  IPEndPoint local;
  int os_error = 0;
  if (!ReadEndpoint(socket_, false, &local, &os_error)) return;
  const std::optional<base::TimeDelta> since =
      EndpointUseTable::Get().Use(local.ToString());
  // The first use of an endpoint records its time but produces no sample.
  if (!since) return;
  const char* kind = remote_.address().IsLoopback()    ? "Loopback"
                     : remote_.address().IsLinkLocal() ? "LinkLocal"
                                                       : "Other";
  base::RecordLongTimesSample(
      std::string("Net.TCPSocket.PortReuseTimeWindows2.") +
          (result == OK ? "Success" : "Failure") + "." + kind,
      *since);
}

void TcpSocketWin::DidSignalRead() {
  WSANETWORKEVENTS events = {};
  // Like DidCompleteConnect, this reads the events and resets core_event_.
  if (::WSAEnumNetworkEvents(socket_, core_event_, &events) == SOCKET_ERROR) {
    const int net_error =
        MapSystemError(static_cast<DWORD>(::WSAGetLastError()));
    std::move(read_callback_).Run(net_error);
    return;
  }
  // A signal with neither readable data nor a close re-arms the watcher and keeps the callback for
  // a later signal.
  if (!(events.lNetworkEvents & (FD_READ | FD_CLOSE))) {
    core_watcher_.WatchOnce(core_event_, this);
    return;
  }
  // OK only says the socket is readable or closed. The next ReadIfReady returns the bytes, or 0
  // after a close.
  std::move(read_callback_).Run(OK);
}

void TcpSocketWin::DidCompleteWrite() {
  // Cleared before the callback runs, so the callback may start the next Write without failing its
  // CHECK.
  write_pending_ = false;
  DWORD bytes = 0, flags = 0;
  // The wait flag is FALSE because the signal means the send has already finished.
  const BOOL ok = ::WSAGetOverlappedResult(socket_, &write_overlapped_, &bytes,
                                           FALSE, &flags);
  ::WSAResetEvent(write_event_);
  int result;
  if (!ok) {
    const int os_error = ::WSAGetLastError();
    result = MapSystemError(static_cast<DWORD>(os_error));
    net_log_.AddEventWithOsError(NetLogEventType::kSocketWriteError, result,
                                 os_error);
  } else if (bytes > write_buffer_.size()) {
    LOG(ERROR) << "Detected broken LSP: Asked to write " << write_buffer_.size()
               << " bytes, but " << bytes << " bytes reported.";
    result = ERR_WRITE_COUNT_INVALID;
  } else {
    result = static_cast<int>(bytes);
    net_log_.AddByteTransferEvent(NetLogEventType::kSocketBytesSent,
                                  std::span(write_buffer_).first(bytes));
  }
  // Runs last, after all state for this write is settled.
  std::move(write_callback_).Run(result);
}

}  // namespace net
