#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_RECEIVER_SET_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_RECEIVER_SET_H_

// `ReceiverSet`: any number of receivers of one interface, each on its own
// pipe and each with a context value, telling the implementation which
// receiver (and context) the message being handled came from. Ids start at
// 1 and are never reused within a set. A receiver whose pipe closes leaves
// the set before the disconnect handler runs; inside the handler
// `current_receiver()` and `current_context()` still name it. `Remove` and
// `Clear` run no handler.
//
// Single-sequence: messages of different receivers are dispatched one at a
// time, which is what makes the current receiver well defined.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

using ReceiverId = uint64_t;

class ReceiverSetBase {
 public:
  // One receiver and its context, made by the typed layer around an
  // `InterfaceReceiver`. Destroying it unbinds the receiver.
  class ReceiverState {
   public:
    virtual ~ReceiverState() = default;
    virtual const void* GetContext() const = 0;
    // Installs `filter` on the receiver and `on_disconnect` as its
    // endpoint client's disconnect-with-reason handler.
    virtual void InstallDispatchHooks(
        std::unique_ptr<MessageFilter> filter,
        base::OnceCallback<void(uint32_t, const std::string&)>
            on_disconnect) = 0;
    virtual void FlushForTesting() = 0;
    virtual void ResetWithReason(uint32_t reason,
                                 const std::string& description) = 0;
  };

  ReceiverSetBase();
  ReceiverSetBase(const ReceiverSetBase&) = delete;
  ReceiverSetBase& operator=(const ReceiverSetBase&) = delete;
  ~ReceiverSetBase();

  // `filter`, when given, runs behind the set's own.
  ReceiverId Add(std::unique_ptr<ReceiverState> state,
                 std::unique_ptr<MessageFilter> filter = nullptr);
  bool Remove(ReceiverId id);
  void Clear();
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Replaces the disconnect handler and clears the one with a reason.
  void set_disconnect_handler(base::RepeatingClosure handler);
  void set_disconnect_with_reason_handler(
      base::RepeatingCallback<void(uint32_t, const std::string&)> handler) {
    disconnect_with_reason_handler_ = std::move(handler);
  }

  // Only meaningful while a message of a receiver of the set is being
  // dispatched, or inside the disconnect handler; null / 0 otherwise.
  const void* current_context() const { return current_context_; }
  ReceiverId current_receiver() const { return current_receiver_; }

 private:
  class Entry;
  class DispatchFilter;

  void SetCurrent(const Entry* entry);
  void OnDisconnect(ReceiverId id, uint32_t reason,
                    const std::string& description);

  base::RepeatingClosure disconnect_handler_;
  base::RepeatingCallback<void(uint32_t, const std::string&)>
      disconnect_with_reason_handler_;
  ReceiverId next_receiver_id_ = 0;
  std::unordered_map<ReceiverId, std::unique_ptr<Entry>> entries_;
  const void* current_context_ = nullptr;
  ReceiverId current_receiver_ = 0;
  base::WeakPointerFactory<ReceiverSetBase> weak_factory_{this};
};

// The typed face: contexts of type `Context`.
template <typename Context>
class ReceiverSet : public ReceiverSetBase {
 public:
  const Context* current_context() const {
    return static_cast<const Context*>(ReceiverSetBase::current_context());
  }
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_RECEIVER_SET_H_
