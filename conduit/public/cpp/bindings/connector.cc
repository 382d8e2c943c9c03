/*
 * Implements the connector's read loop, send path and failure handling on top of a manually armed
 * SimpleWatcher and an optional SyncHandleWaiter. Each watcher wake-up reads and dispatches one
 * message, then posts one task per message still queued, and re-arms only when a read finds the
 * pipe empty. Inside a sync wait the loop keeps reading until the pipe is empty. Posted tasks bind
 * `weak_self_`, which `TakePipe` invalidates and replaces, so queued tasks die with the old pipe.
 * A per-thread NestedLoopObserver keeps a chain of DispatchTrackers, one per outermost dispatch,
 * and re-arms their watchers when a nested run loop starts.
 */
#include "conduit/public/cpp/bindings/connector.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/current_thread.h"
#include "base/task/run_loop.h"
#include "base/threading/sequence_local_value_map.h"
#include "base/trace_event/trace_event.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/sync_handle_waiter.h"
#include "conduit/public/cpp/system/handle_signal_tracker.h"
#include "conduit/public/cpp/system/simple_watcher.h"
#include "conduit/public/cpp/system/wait.h"

namespace conduit {
namespace {

// The system's answer to a write racing another on the same pipe.
constexpr SystemResult kResultBusy = 16;

constexpr char kTraceCategory[] = "disabled-by-default-ipcdef";
constexpr char kFlowCategory[] = "toplevel.flow,ipcdef.flow";

// A null name gives "GenericMessageHeaderValidator"; "Foo" gives "FooMessageHeaderValidator".
std::string HeaderValidatorDescription(const char* interface_name) {
  return std::string(interface_name ? interface_name : "Generic") +
         "MessageHeaderValidator";
}

// Scoped lock over an optional lock.
class MaybeAutoLock {
 public:
  // An empty optional (single-threaded send mode) leaves `lock_` null, so construction and
  // destruction do nothing.
  explicit MaybeAutoLock(std::optional<base::Lock>& lock)
      : lock_(lock ? &*lock : nullptr) {
    if (lock_) lock_->Acquire();
  }
  MaybeAutoLock(const MaybeAutoLock&) = delete;
  MaybeAutoLock& operator=(const MaybeAutoLock&) = delete;
  ~MaybeAutoLock() {
    if (lock_) lock_->Release();
  }

 private:
  base::Lock* const lock_;
};

}  // namespace

// One per thread that runs a sequence manager: when a nested run loop
// starts, the connectors in the middle of a dispatch on that thread (whose
// watchers are not armed) are re-armed, so that their further messages can
// arrive inside the nested loop.
class Connector::NestedLoopObserver : public base::RunLoop::NestingObserver {
 public:
  // Returns null on threads without a sequence manager or value map; otherwise creates the
  // observer on first use and lets the map delete it.
  static NestedLoopObserver* GetForCurrentThread() {
    if (!base::GetCurrentThreadSequenceManager()) return nullptr;
    base::SequenceLocalValueMap* map =
        base::SequenceLocalValueMap::GetForCurrentThread();
    if (!map) return nullptr;
    // Allocated once for the process; every thread uses the same slot in its own map.
    static const int32_t slot_id = base::NextSequenceLocalSlotId();
    auto* observer = static_cast<NestedLoopObserver*>(map->Get(slot_id));
    if (!observer) {
      observer = new NestedLoopObserver();
      map->Set(slot_id, observer, [](void* value) {
        delete static_cast<NestedLoopObserver*>(value);
      });
    }
    return observer;
  }

  ~NestedLoopObserver() override {
    base::RunLoop::RemoveNestingObserverOnCurrentThread(this);
  }

  void OnBeginNestedRunLoop() override;

  // Innermost tracker of the thread's chain, or null when no connector on this thread is
  // mid-dispatch.
  DispatchTracker* top_tracker = nullptr;

 private:
  NestedLoopObserver() {
    base::RunLoop::AddNestingObserverOnCurrentThread(this);
  }
};

// On the stack of an outermost dispatch; linked into its thread's chain.
class Connector::DispatchTracker {
 public:
  // Pushes this tracker as the new innermost link, after the previous top.
  DispatchTracker(base::WeakPointer<Connector> connector,
                  NestedLoopObserver* observer)
      : connector_(std::move(connector)),
        observer_(observer),
        outer_(observer->top_tracker) {
    if (outer_) outer_->inner_ = this;
    observer_->top_tracker = this;
  }
  DispatchTracker(const DispatchTracker&) = delete;
  DispatchTracker& operator=(const DispatchTracker&) = delete;
  // Unlinks from any position: at the top the observer falls back to `outer_`; otherwise the inner
  // link skips over this one. Then the outer link's `inner_` is patched.
  ~DispatchTracker() {
    if (observer_->top_tracker == this) {
      observer_->top_tracker = outer_;
    } else if (inner_) {
      inner_->outer_ = outer_;
    }
    if (outer_) outer_->inner_ = inner_;
  }

  // The weak pointer skips connectors destroyed mid-dispatch; the watcher is null while the
  // connector is paused or failed.
  void ArmWatcher() {
    Connector* connector = connector_.Get();
    if (connector && connector->pipe_watcher_) {
      connector->pipe_watcher_->ArmOrNotify();
    }
  }
  DispatchTracker* outer() const { return outer_; }

 private:
  const base::WeakPointer<Connector> connector_;
  NestedLoopObserver* const observer_;
  DispatchTracker* outer_;
  DispatchTracker* inner_ = nullptr;
};

// Walks from the innermost dispatch outward, arming every connector still in the chain.
void Connector::NestedLoopObserver::OnBeginNestedRunLoop() {
  for (DispatchTracker* tracker = top_tracker; tracker;
       tracker = tracker->outer()) {
    tracker->ArmWatcher();
  }
}

Connector::Connector(ScopedMessagePipeHandle pipe, SendMode send_mode,
                     const char* interface_name)
    : pipe_(std::move(pipe)),
      interface_name_(interface_name),
      header_validator_(HeaderValidatorDescription(interface_name)) {
  if (send_mode == SendMode::kMultiThreaded) send_lock_.emplace();
  // Cached so posted tasks can bind it; `TakePipe` swaps in a fresh one after invalidating.
  weak_self_ = weak_factory_.GetWeakPointer();
}

Connector::~Connector() {
  if (watching_) {
    watching_ = false;
    DropWatchers();
  }
}

void Connector::StartReceiving(base::RefPtr<base::SequencedTaskRunner> runner,
                               bool allow_sync_wakeups) {
  task_runner_ = std::move(runner);
  allow_sync_wakeups_ = allow_sync_wakeups;
  // On the target sequence the watch starts now; otherwise a weak-bound task starts it, dropped if
  // the connector goes first.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    WaitToReadMore();
    return;
  }
  task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&Connector::WaitToReadMore, weak_self_));
}

void Connector::DropWatchers() {
  peer_remote_tracker_.reset();
  pipe_watcher_.reset();
  sync_watcher_.reset();
}

// Builds a fresh watcher on each call; in manual arm mode it fires once per ArmOrNotify, which is
// what limits each wake-up to one message.
void Connector::WaitToReadMore() {
  CHECK(!paused_);
  if (!nesting_observer_) {
    nesting_observer_ = NestedLoopObserver::GetForCurrentThread();
  }
  pipe_watcher_ = std::make_unique<SimpleWatcher>(
      FROM_HERE, WatchArmMode::kManual, task_runner_, interface_name_);
  // The callback holds a raw pointer; the watcher is owned by this connector and reset by
  // DropWatchers.
  const SystemResult result = pipe_watcher_->WatchHandle(
      pipe_.get().value(), kSystemSignalReadable, kSystemTriggerWhenSatisfied,
      base::BindRepeating(
          [](Connector* connector, SystemResult result,
             const SystemSignalsState&) { connector->OnPipeReady(result); },
          this));
  // Bound to `weak_self_`, so a watch failure is dropped if the pipe is taken or the connector
  // destroyed first.
  if (result != kSystemResultOk) {
    // Reported later, never from inside this call.
    task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&Connector::OnPipeReady, weak_self_, result));
  } else {
    pipe_watcher_->ArmOrNotify();
  }
  if (allow_sync_wakeups_) {
    if (!sync_watcher_) {
      sync_watcher_ = std::make_unique<SyncHandleWaiter>(
          pipe_.get().value(), kSystemSignalReadable,
          base::BindRepeating(&Connector::OnPipeReadyDuringSyncWait, this));
    }
    // One registration request per call; DropWatchers discards the waiter, so a later call starts
    // with a new one.
    sync_watcher_->AddRegistrationRequest();
  }
  watching_ = true;
}

void Connector::OnPipeReady(SystemResult result) {
  // FailedPrecondition means the peer closed and nothing is left to read: fail without resetting.
  if (result == kSystemResultFailedPrecondition) {
    FailConnection(/*reset=*/false, /*later=*/false);
    return;
  }
  if (result != kSystemResultOk) {
    FailConnection(/*reset=*/true, /*later=*/false);
    return;
  }
  ReadAvailableMessages();
}

void Connector::OnPipeReadyDuringSyncWait(SystemResult result) {
  base::WeakPointer<Connector> self = weak_self_;
  // While this is nonzero, ReadAvailableMessages drains the pipe in one pass; the decrement is
  // skipped if the handler destroyed the connector.
  ++sync_callback_depth_;
  OnPipeReady(result);
  if (self) --sync_callback_depth_;
}

void Connector::ReadAvailableMessages() {
  if (paused_ || failed_.load()) return;
  base::WeakPointer<Connector> self = weak_self_;
  for (;;) {
    SystemHandle message = 0;
    const SystemOptions options = {sizeof(SystemOptions), 0};
    const SystemResult result =
        ReadMessageFromPipe(pipe_.get().value(), &options, &message);
    // Pipe empty: the only place besides a zero count where the watcher is re-armed after reading.
    if (result == kSystemResultShouldWait) {
      if (pipe_watcher_) pipe_watcher_->ArmOrNotify();
      return;
    }
    if (result == kSystemResultFailedPrecondition) {
      FailConnection(/*reset=*/false, /*later=*/false);
      return;
    }
    if (result != kSystemResultOk) {
      FailConnection(/*reset=*/true, /*later=*/false);
      return;
    }
    // Stops when dispatch failed, the receiver destroyed the connector, or it paused receiving.
    if (!DispatchMessage(message) || !self || paused_) return;
    // Outside sync waits only one message is handled per wake-up.
    if (sync_callback_depth_ == 0) break;
  }

  uint64_t limit = 0;
  uint64_t unread = 0;
  // If the query fails, the count is treated as zero, so the watcher is re-armed instead of tasks
  // being posted.
  if (QueryQuota(pipe_.get().value(), kQuotaTypeReceiveQueueLength, nullptr,
                 &limit, &unread) != kSystemResultOk) {
    unread = 0;
  }
  PostDispatchNextMessageFromPipe(unread);
}

// Tops pending tasks up to `unread`: with 3 unread and 1 pending, two more are posted; never fewer
// are cancelled.
void Connector::PostDispatchNextMessageFromPipe(uint64_t unread) {
  if (unread == 0) {
    if (pipe_watcher_) pipe_watcher_->ArmOrNotify();
    return;
  }
  while (pending_dispatch_tasks_ < unread) {
    ++pending_dispatch_tasks_;
    task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(&Connector::DispatchNextMessageTask, weak_self_));
  }
}

// A task that finds fewer messages than expected reaches ShouldWait and re-arms the watcher.
void Connector::DispatchNextMessageTask() {
  --pending_dispatch_tasks_;
  ReadAvailableMessages();
}

bool Connector::DispatchMessage(SystemHandle message_object) {
  Message message = Message::FromMessageObject(message_object);
  // A null message means its handle attachments were invalid: report it, destroy the raw object
  // and fail with reset.
  if (message.IsNull()) {
    const std::string text =
        std::string(interface_name_ ? interface_name_ : "") +
        " One or more handle attachments were invalid.";
    NotifyBadMessage(message_object, text.data(), text.size(), nullptr);
    DestroyMessageObject(message_object);
    FailConnection(/*reset=*/true, /*later=*/false);
    return false;
  }
  if (!header_validator_.Accept(&message)) {
    FailConnection(/*reset=*/true, /*later=*/false);
    return false;
  }

  base::WeakPointer<Connector> self = weak_self_;
  std::optional<DispatchTracker> tracker;
  // Only the outermost dispatch on this connector pushes a tracker; nested dispatches (e.g. from a
  // sync wait inside a handler) share it.
  if (!dispatching_ && nesting_observer_) {
    dispatching_ = true;
    tracker.emplace(self, nesting_observer_);
  }
  const bool pushed_tracker = tracker.has_value();

  TRACE_EVENT_BEGIN(kTraceCategory, "Connector::DispatchMessage");
  TRACE_EVENT_FLOW_END(kFlowCategory, "Connector::DispatchMessage",
                       reinterpret_cast<const void*>(
                           static_cast<uintptr_t>(message.TraceFlowId())));
  if (connection_group_)
    message.set_receiver_connection_group(&connection_group_);
  const bool accepted =
      incoming_receiver_ ? incoming_receiver_->Accept(&message) : false;
  TRACE_EVENT_END(kTraceCategory);

  // The connector was destroyed inside Accept; members must not be touched, and the tracker's
  // destructor only relinks the thread chain.
  if (!self) {
    // The tracker links only into the thread's chain, never into the dead
    // connector.
    return accepted;
  }
  // The tracker is popped before `dispatching_` is cleared, so the next dispatch pushes a new one.
  tracker.reset();
  if (pushed_tracker) dispatching_ = false;
  if (!accepted) {
    FailConnection(/*reset=*/true, /*later=*/false);
    return false;
  }
  return true;
}

bool Connector::Accept(Message* message) {
  if (failed_.load()) return false;
  MaybeAutoLock hold(send_lock_);
  // With no pipe, or after the peer vanished, sends report success without writing.
  if (!pipe_.is_valid() || writes_dropped_) return true;

  // The first unserialized send starts tracking the peer-remote signal that
  // WantsSerializedMessages reads.
  if (!message->is_serialized() && !peer_remote_tracker_ && task_runner_) {
    peer_remote_tracker_ = std::make_unique<HandleSignalTracker>(
        pipe_.get().value(), kSystemSignalPeerRemote, task_runner_);
  }

  // Released before the write, so the Message no longer owns the object whatever the result.
  SystemHandle message_object = message->ReleaseMessageObject();
  const SystemOptions options = {sizeof(SystemOptions), 0};
  // The system takes the message object whatever the outcome.
  const SystemResult result =
      WriteMessageToPipe(pipe_.get().value(), message_object, &options);
  switch (result) {
    case kSystemResultOk:
      return true;
    case kSystemResultFailedPrecondition:
      // The peer is gone: not an error for the sender.
      writes_dropped_ = true;
      return true;
    case kResultBusy:
      // Two threads wrote at once without the send lock.
      CHECK(false);
      return false;
    default:
      return false;
  }
}

bool Connector::WantsSerializedMessages() {
  // Locked because `peer_remote_tracker_` may be created by Accept on another thread.
  MaybeAutoLock hold(send_lock_);
  return peer_remote_tracker_ &&
         (peer_remote_tracker_->last_known_state().satisfied &
          kSystemSignalPeerRemote) != 0;
}

// Resets the pipe now and reports through the watcher later.
void Connector::RaiseError() { FailConnection(/*reset=*/true, /*later=*/true); }

void Connector::PauseReceiving() {
  if (paused_) return;
  paused_ = true;
  watching_ = false;
  // Pending dispatch tasks still run but return at once while paused; the messages wait in the
  // pipe until ResumeReceiving re-arms.
  DropWatchers();
}

void Connector::ResumeReceiving() {
  if (!paused_) return;
  paused_ = false;
  WaitToReadMore();
}

bool Connector::WaitForOneMessage() {
  if (failed_.load()) return false;
  // Resuming first restores watchers so further messages keep flowing after this blocking read.
  if (paused_) ResumeReceiving();
  SystemSignalsState state = {};
  SystemResult result = Wait(pipe_.get().value(), kSystemSignalReadable,
                             kSystemTriggerWhenSatisfied, &state);
  SystemHandle message = 0;
  if (result == kSystemResultOk) {
    const SystemOptions options = {sizeof(SystemOptions), 0};
    result = ReadMessageFromPipe(pipe_.get().value(), &options, &message);
  }
  if (result != kSystemResultOk) {
    // The peer closing fails without a reset; any other wait or read error resets the pipe.
    FailConnection(/*reset=*/result != kSystemResultFailedPrecondition,
                   /*later=*/false);
    return false;
  }
  return DispatchMessage(message);
}

ScopedMessagePipeHandle Connector::TakePipe() {
  watching_ = false;
  // Watchers go before the lock is taken; the pipe moves out under it so concurrent senders see it
  // invalid.
  DropWatchers();
  MaybeAutoLock hold(send_lock_);
  ScopedMessagePipeHandle pipe = std::move(pipe_);
  // Drops every queued dispatch and error task; the counters are reset because those tasks will
  // never run.
  weak_factory_.InvalidateWeakPointers();
  weak_self_ = weak_factory_.GetWeakPointer();
  sync_callback_depth_ = 0;
  pending_dispatch_tasks_ = 0;
  return pipe;
}

void Connector::AttachConnectionGroup(ConnectionGroupRef group) {
  // The previous group becomes the parent of the new one, so its strong reference lives until the
  // new group is freed.
  if (connection_group_) group.SetParentGroup(std::move(connection_group_));
  connection_group_ = std::move(group);
}

void Connector::FailConnection(bool reset, bool later) {
  // Already failed, or the pipe was taken: nothing to report, and the handler has already run or
  // never will.
  if (failed_.load() || !pipe_.is_valid()) return;
  // A paused connector is not watching, so its failure is always deferred, and deferral always
  // needs the dummy pipe. E.g. RaiseError (reset, later): watchers drop, the dummy replaces the
  // pipe, WaitToReadMore watches it, and the watcher's report re-enters here with later false.
  if (paused_) later = true;
  if (later) reset = true;
  watching_ = false;
  DropWatchers();
  if (reset) {
    MaybeAutoLock hold(send_lock_);
    // A dummy whose peer is gone at once: a watcher on it reports the
    // failure later, on this sequence.
    SystemHandle end0 = 0;
    SystemHandle end1 = 0;
    CreateMessagePipe(nullptr, &end0, &end1);
    CloseConduitHandle(end1);
    pipe_.reset(MessagePipeHandle(end0));
  }
  if (later) {
    // While paused, watching of the dummy resumes only in ResumeReceiving.
    if (!paused_) WaitToReadMore();
    return;
  }
  // Set before the handler runs so re-entrant failures return early; the closure is moved out, so
  // it runs at most once.
  failed_.store(true);
  if (error_handler_) std::move(error_handler_).Run();
}

}  // namespace conduit
