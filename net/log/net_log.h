#ifndef NET_LOG_NET_LOG_H_
#define NET_LOG_NET_LOG_H_

// A log of socket events for whoever observes it. Each observer picks how
// much it may see (its capture mode); entries are built only when some
// observer is attached, once per mode in use, and are delivered to the
// observers under the log's lock, from the thread that adds them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/values.h"

namespace net {

// 0: only the parameters of a fixed allow-list; 1 and 2: every parameter
// but the bytes that go over a socket; 3: everything.
enum class NetLogCaptureMode : uint8_t {
  kHeavilyRedacted = 0,
  kDefault = 1,
  kIncludeSensitive = 2,
  kEverything = 3,
};

enum class NetLogEventPhase { kBegin, kEnd, kNone };

// What a user of the log records; the socket's events are listed here.
enum class NetLogEventType : uint32_t {
  kTcpConnect,
  kSocketBytesSent,
  kSocketBytesReceived,
  kSocketWriteError,
};

enum class NetLogSourceType : uint32_t { kNone, kSocket };

struct NetLogSource {
  NetLogSourceType type = NetLogSourceType::kNone;
  uint32_t id = 0;
};

struct NetLogEntry {
  NetLogEventType type;
  NetLogSource source;
  NetLogEventPhase phase;
  base::TimeTicks time;
  base::ValueDict params;
};

class NetLog {
 public:
  // Called under the log's lock: it must not add entries or change the
  // observers.
  class ThreadSafeObserver {
   public:
    virtual ~ThreadSafeObserver() = default;
    virtual void OnAddEntry(const NetLogEntry& entry) = 0;
  };

  // Builds the parameters of an entry for one capture mode.
  using ParamsBuilder =
      const std::function<base::ValueDict(NetLogCaptureMode)>&;

  NetLog();
  NetLog(const NetLog&) = delete;
  NetLog& operator=(const NetLog&) = delete;
  ~NetLog();

  // An observer is attached at most once.
  void AddObserver(ThreadSafeObserver* observer, NetLogCaptureMode mode);
  void RemoveObserver(ThreadSafeObserver* observer);

  // Bit n is set while some observer uses mode n.
  uint8_t capture_modes() const { return capture_modes_.load(); }
  bool IsCapturing() const { return capture_modes() != 0; }

  uint32_t NextId() { return ++last_id_; }

  void AddEntry(NetLogEventType type, const NetLogSource& source,
                NetLogEventPhase phase, ParamsBuilder build_params);

 private:
  struct Observer {
    ThreadSafeObserver* observer;
    NetLogCaptureMode mode;
  };

  void UpdateCaptureModes();

  std::atomic<uint32_t> last_id_{0};
  std::atomic<uint8_t> capture_modes_{0};
  base::Lock lock_;
  std::vector<Observer> observers_;
};

// The parameter names that observers of mode 0 may see.
bool IsAllowedForHeavilyRedacted(std::string_view name);

// A source bound to a log; a null log records nothing.
class NetLogWithSource {
 public:
  NetLogWithSource() = default;
  static NetLogWithSource Make(NetLog* log, NetLogSourceType type);

  const NetLogSource& source() const { return source_; }
  NetLog* net_log() const { return log_; }
  bool IsCapturing() const { return log_ && log_->IsCapturing(); }

  void AddEvent(NetLogEventType type, NetLogEventPhase phase,
                NetLog::ParamsBuilder build_params) const;
  void BeginEvent(NetLogEventType type) const;
  // With "net_error" unless `net_error` is OK.
  void EndEventWithNetErrorCode(NetLogEventType type, int net_error) const;
  // "net_error", always.
  void AddEventWithNetErrorCode(NetLogEventType type, int net_error) const;
  // "net_error" and "os_error".
  void AddEventWithOsError(NetLogEventType type, int net_error,
                           int os_error) const;
  // "byte_count", and for observers of mode 3 "bytes" in Base64.
  void AddByteTransferEvent(NetLogEventType type,
                            std::span<const uint8_t> bytes) const;

 private:
  NetLog* log_ = nullptr;
  NetLogSource source_;
};

}  // namespace net

#endif  // NET_LOG_NET_LOG_H_
