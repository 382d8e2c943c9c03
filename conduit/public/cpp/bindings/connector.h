#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTOR_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTOR_H_

// `Connector` owns one end of a message pipe and joins it to a sequence: it
// writes outgoing messages into the pipe, and reads what arrives, checks
// each message's header and hands it to one incoming receiver.
//
// Reading: one message per wake-up. After a message the connector posts one
// dispatch task per message still unread (so other tasks of the sequence run
// in between) and re-arms its watcher only once the pipe is empty. Inside a
// synchronous wait of any binding on the sequence (when sync wake-ups are
// allowed) every available message is dispatched at once.
//
// Failure: the peer closing (after every queued message was dispatched) runs
// the error handler at once, from the read path; a bad read, a message whose
// handles or header are invalid, or one the receiver rejects also resets
// the pipe first. `RaiseError` and any failure while paused run the handler
// in a later task (after `ResumeReceiving` when paused). The handler runs at
// most once; a failed connector stays failed.
//
// Writing into a pipe whose peer is gone is no error: the message and every
// later one are dropped silently. `Accept` may be called from any thread
// when the connector was made for multi-threaded sending; everything else
// runs on the sequence given to `StartReceiving`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

class HandleSignalTracker;
class SimpleWatcher;
class SyncHandleWaiter;

class Connector : public MessageReceiver {
 public:
  enum class SendMode : uint32_t { kSingleThreaded = 0, kMultiThreaded = 1 };

  // `interface_name` names the pipe's primary interface in reports and
  // traces; it must outlive the connector (may be null).
  Connector(ScopedMessagePipeHandle pipe, SendMode send_mode,
            const char* interface_name);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  ~Connector() override;

  void SetIncomingReceiver(MessageReceiver* receiver) {
    incoming_receiver_ = receiver;
  }
  void SetErrorHandler(base::OnceClosure handler) {
    error_handler_ = std::move(handler);
  }

  // Starts watching the pipe on `runner` (at once when it is the calling
  // sequence, else from a posted task). With `allow_sync_wakeups`,
  // synchronous waits of any binding on the sequence also read this pipe.
  void StartReceiving(base::RefPtr<base::SequencedTaskRunner> runner,
                      bool allow_sync_wakeups = true);

  // MessageReceiver: sends `message`. False after a failure, or when the
  // system refused this one message (the pipe stays usable).
  bool Accept(Message* message) override;
  // True once a message was sent unserialized and the peer is known to be
  // in another process.
  bool WantsSerializedMessages() override;

  // Fails the connection: the pipe is replaced at once, the error handler
  // runs later.
  void RaiseError();

  void PauseReceiving();
  void ResumeReceiving();

  // Blocks until one message has been read and dispatched (its dispatch
  // result), or the connection failed (false).
  bool WaitForOneMessage();

  // The pipe, taken out; nothing is read or written afterwards and queued
  // dispatch and error tasks are dropped.
  ScopedMessagePipeHandle TakePipe();
  void ClosePipe() { TakePipe(); }

  void AttachConnectionGroup(ConnectionGroupRef group);

  bool encountered_error() const { return failed_.load(); }
  bool is_receiving_paused() const { return paused_; }
  uint64_t sync_callback_depth() const { return sync_callback_depth_; }
  const base::RefPtr<base::SequencedTaskRunner>& task_runner() const {
    return task_runner_;
  }
  bool is_valid() const { return pipe_.is_valid(); }

 private:
  class NestedLoopObserver;
  class DispatchTracker;

  void WaitToReadMore();
  void OnPipeReady(SystemResult result);
  void OnPipeReadyDuringSyncWait(SystemResult result);
  void ReadAvailableMessages();
  void PostDispatchNextMessageFromPipe(uint64_t unread);
  void DispatchNextMessageTask();
  // False when the message was refused (the connection has failed then).
  bool DispatchMessage(SystemHandle message_object);
  void FailConnection(bool reset, bool later);
  void DropWatchers();

  base::OnceClosure error_handler_;
  ScopedMessagePipeHandle pipe_;
  MessageReceiver* incoming_receiver_ = nullptr;
  base::RefPtr<base::SequencedTaskRunner> task_runner_;
  std::unique_ptr<SimpleWatcher> pipe_watcher_;
  std::unique_ptr<HandleSignalTracker> peer_remote_tracker_;
  std::atomic<bool> failed_{false};
  bool writes_dropped_ = false;
  bool paused_ = false;
  std::optional<base::Lock> send_lock_;
  std::unique_ptr<SyncHandleWaiter> sync_watcher_;
  bool allow_sync_wakeups_ = false;
  uint64_t sync_callback_depth_ = 0;
  bool watching_ = false;
  const char* const interface_name_;
  NestedLoopObserver* nesting_observer_ = nullptr;
  bool dispatching_ = false;
  uint64_t pending_dispatch_tasks_ = 0;
  MessageHeaderValidator header_validator_;
  ConnectionGroupRef connection_group_;
  base::WeakPointer<Connector> weak_self_;
  base::WeakPointerFactory<Connector> weak_factory_{this};
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTOR_H_
