/*
 * Implements Channel on Windows over an overlapped pipe handle registered with the I/O thread's
 * completion port, so every completion arrives in OnIOCompleted. Start and ShutDown may be called
 * from any thread and only post work to the I/O thread; Write queues under `write_lock_` and
 * issues WriteFile at once when nothing is queued. Each ReadFile or WriteFile that is started
 * takes a reference, which OnIOCompleted drops, and `self_reference_` keeps the object alive until
 * ShutDownOnIoThread. Completed reads go to OnReadComplete and the next read uses its hint;
 * completed writes pop the queue front and start the next message.
 */
#include "conduit/core/channel_win.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"

namespace conduit::core {

base::RefPtr<Channel> Channel::Create(
    ChannelDelegate* delegate, base::win::ScopedWinHandle pipe,
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  return base::RefPtr<Channel>(
      new ChannelWin(delegate, std::move(pipe), std::move(io_task_runner)));
}

ChannelWin::ChannelWin(
    ChannelDelegate* delegate, base::win::ScopedWinHandle pipe,
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
    : Channel(delegate),
      base::IOHandler(FROM_HERE),
      pipe_(std::move(pipe)),
      io_task_runner_(std::move(io_task_runner)) {
  // Owned until ShutDownOnIoThread moves it out, so the channel lives on after its creator's
  // reference is dropped.
  self_reference_ = base::RefPtr<ChannelWin>(this);
}

ChannelWin::~ChannelWin() {
  // TakePointer gives up ownership, so the handle is not closed when `pipe_` is destroyed.
  if (leak_handle_.load()) pipe_.TakePointer();
}

void ChannelWin::Start() {
  // The bound RefPtr keeps the channel alive until the task runs, even if the caller drops its
  // reference first.
  io_task_runner_->PostTask(FROM_HERE, base::BindOnce(
                                           [](base::RefPtr<ChannelWin> self) {
                                             self->StartOnIoThread();
                                           },
                                           base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::ShutDownImpl() {
  io_task_runner_->PostTask(FROM_HERE, base::BindOnce(
                                           [](base::RefPtr<ChannelWin> self) {
                                             self->ShutDownOnIoThread();
                                           },
                                           base::RefPtr<ChannelWin>(this)));
}

// Atomic because it is set on any thread and read on the I/O thread during shutdown and
// destruction.
void ChannelWin::LeakHandle() { leak_handle_.store(true); }

void ChannelWin::StartOnIoThread() {
  // Registered first so that the end of the message loop still shuts the channel down, even when
  // registration fails below.
  base::CurrentThreadAddObserver(this);
  if (!base::CurrentIOThreadRegisterIOHandler(pipe_.Get(), this)) {
    OnError(ChannelError::kConnectionFailed);
    return;
  }
  {
    base::AutoLock lock(write_lock_);
    // Writes made before Start were only queued; just the front is sent, because one write is
    // pending at a time and its completion starts the next.
    delay_writes_ = false;
    if (!outgoing_messages_.empty() && !reject_writes_)
      WriteNoLock(*outgoing_messages_.front());
  }
  ReadMore(0);
}

void ChannelWin::ReadMore(size_t size_hint) {
  std::span<uint8_t> buffer = GetReadBuffer(size_hint);
  // `GetReadBuffer` bounds every read, so the count fits a DWORD.
  const BOOL ok =
      ::ReadFile(pipe_.Get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                 nullptr, read_context_.GetOverlapped());
  // Immediate success is treated like a pending read, and both finish in OnIOCompleted; AddRef
  // keeps the channel alive until then.
  if (ok || ::GetLastError() == ERROR_IO_PENDING) {
    is_read_pending_ = true;
    AddRef();
    return;
  }
  OnError(ChannelError::kDisconnected);
}

void ChannelWin::Write(std::unique_ptr<ChannelMessage> message) {
  RecordWriteMetrics(*message);
  {
    base::AutoLock lock(write_lock_);
    if (reject_writes_) return;  // `message` is destroyed on the way out.
    // A write starts here only after Start and when the queue is empty; otherwise a completion in
    // OnIOCompleted picks the message up.
    const bool write_now = !delay_writes_ && outgoing_messages_.empty();
    outgoing_messages_.PushBack(std::move(message));
    if (!write_now || WriteNoLock(*outgoing_messages_.back())) return;
    reject_writes_ = true;
  }
  // Error reporting and `is_read_pending_` belong to the I/O thread, so the failure is handed over
  // there. The message stays queued.
  io_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::RefPtr<ChannelWin> self) {
                       self->OnWriteError(ChannelError::kDisconnected);
                     },
                     base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::OnWriteError(ChannelError error) {
  // A pending read reports the end of the connection itself.
  if (error == ChannelError::kDisconnected && is_read_pending_) return;
  OnError(error);
}

bool ChannelWin::WriteNoLock(ChannelMessage& message) {
  message.TakeHandles();  // Always empty: handles travel inside the bytes.
  const BOOL ok = ::WriteFile(pipe_.Get(), message.Data().data(),
                              static_cast<DWORD>(message.data_num_bytes()),
                              nullptr, write_context_.GetOverlapped());
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  is_write_pending_ = true;
  AddRef();
  return true;
}

void ChannelWin::OnIOCompleted(base::IOContext* context,
                               DWORD bytes_transferred, DWORD error) {
  // The first branch handles failed operations: a failed write only blocks further writes and
  // leaves reporting to a pending read.
  CHECK(context == &read_context_ || context == &write_context_);
  if (error != 0) {
    if (context == &write_context_) {
      {
        base::AutoLock lock(write_lock_);
        reject_writes_ = true;
      }
      if (!is_read_pending_) OnError(ChannelError::kDisconnected);
    } else {
      OnError(ChannelError::kDisconnected);
    }
  } else if (context == &read_context_) {
    // Cleared before OnError or ReadMore, which read or set it again.
    is_read_pending_ = false;
    size_t next_hint = 0;
    if (bytes_transferred == 0) {
      OnError(ChannelError::kDisconnected);
    } else if (!OnReadComplete(bytes_transferred, &next_hint)) {
      OnError(ChannelError::kMalformedData);
    } else {
      ReadMore(next_hint);
    }
  } else if (bytes_transferred != 0) {
    bool failed = false;
    std::unique_ptr<ChannelMessage> written;
    {
      base::AutoLock lock(write_lock_);
      is_write_pending_ = false;
      CHECK(!outgoing_messages_.empty());
      written = std::move(outgoing_messages_.front());
      outgoing_messages_.PopFront();
      // A short write counts as a failure, because the peer would see a cut-off frame.
      if (bytes_transferred != written->data_num_bytes()) {
        failed = true;
      } else if (!outgoing_messages_.empty()) {
        failed = reject_writes_ || !WriteNoLock(*outgoing_messages_.front());
      }
      if (failed) reject_writes_ = true;
      written.reset();
    }
    // OnError is called after the lock is released.
    if (failed && !is_read_pending_) OnError(ChannelError::kDisconnected);
  }
  // Balances the AddRef of ReadMore or WriteNoLock; this may destroy the channel, so nothing
  // follows it.
  Release();  // The reference the completed operation held.
}

void ChannelWin::WillDestroyCurrentMessageLoop() {
  // An empty `self_reference_` means ShutDownOnIoThread has already run, so it never runs twice.
  if (self_reference_) ShutDownOnIoThread();
}

void ChannelWin::ShutDownOnIoThread() {
  base::CurrentThreadRemoveObserver(this);
  {
    base::AutoLock lock(write_lock_);
    reject_writes_ = true;
  }
  ::CancelIo(pipe_.Get());
  if (leak_handle_.load()) {
    pipe_.TakePointer();
  } else {
    pipe_.Close();
  }
  // May be the last reference: nothing of `this` is touched after it.
  base::RefPtr<ChannelWin> self = std::move(self_reference_);
}

}  // namespace conduit::core
