#ifndef CONDUIT_CORE_CHANNEL_WIN_H_
#define CONDUIT_CORE_CHANNEL_WIN_H_

// The Windows channel: one end of a duplex overlapped named pipe, read and
// written on the I/O thread through its pump's completion port. One read is
// always pending while running; writes go one at a time in queue order.
// Any I/O failure, a partial write or shutdown makes the channel drop
// further writes; the delegate hears every error through `OnError`.

#include <windows.h>

#include <atomic>
#include <memory>

#include "base/containers/circular_deque.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/lock.h"
#include "base/task/current_thread.h"
#include "conduit/core/channel.h"

namespace conduit::core {

class ChannelWin final : public Channel,
                         public base::CurrentThreadDestructionObserver,
                         public base::IOHandler {
 public:
  ChannelWin(ChannelDelegate* delegate, base::win::ScopedWinHandle pipe,
             base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  void Start() override;
  void Write(std::unique_ptr<ChannelMessage> message) override;
  void LeakHandle() override;

  // base::IOHandler
  void OnIOCompleted(base::IOContext* context, DWORD bytes_transferred,
                     DWORD error) override;
  // base::CurrentThreadDestructionObserver
  void WillDestroyCurrentMessageLoop() override;

 private:
  ~ChannelWin() override;

  void ShutDownImpl() override;
  void StartOnIoThread();
  void ShutDownOnIoThread();
  void ReadMore(size_t size_hint);
  void OnWriteError(ChannelError error);
  // Requires `write_lock_`.
  bool WriteNoLock(ChannelMessage& message);

  base::RefPtr<ChannelWin> self_reference_;
  base::win::ScopedWinHandle pipe_;
  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;

  // I/O thread only.
  base::IOContext read_context_;
  bool is_read_pending_ = false;

  base::Lock write_lock_;
  base::IOContext write_context_;
  base::CircularDeque<std::unique_ptr<ChannelMessage>> outgoing_messages_;
  bool delay_writes_ = true;
  bool reject_writes_ = false;
  bool is_write_pending_ = false;
  std::atomic<bool> leak_handle_{false};
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_CHANNEL_WIN_H_
