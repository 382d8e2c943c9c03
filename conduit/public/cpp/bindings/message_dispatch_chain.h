#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_DISPATCH_CHAIN_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_DISPATCH_CHAIN_H_

// `MessageDispatchChain`: the road of every incoming message to the object
// that handles it: an optional validator, then an optional filter that
// brackets the handling, then the sink. A rejection by the validator or the
// filter answers false without calling the sink.
//
// The sink may destroy the chain's owner (and with it the chain) while it
// handles a message; the chain then neither touches its filter nor itself
// again and answers what the sink answered.

#include <memory>

#include "base/memory/weak_pointer.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

class MessageDispatchChain : public MessageReceiver {
 public:
  // `sink` must outlive the chain, or destroy it while handling a message.
  explicit MessageDispatchChain(MessageReceiver* sink);
  MessageDispatchChain(const MessageDispatchChain&) = delete;
  MessageDispatchChain& operator=(const MessageDispatchChain&) = delete;
  ~MessageDispatchChain() override;

  // Each replaces (and destroys) the one set before.
  void SetValidator(std::unique_ptr<MessageReceiver> validator);
  void SetFilter(std::unique_ptr<MessageFilter> filter);

  bool Accept(Message* message) override;

 private:
  std::unique_ptr<MessageReceiver> validator_;
  std::unique_ptr<MessageFilter> filter_;
  MessageReceiver* const sink_;
  base::WeakPointerFactory<MessageDispatchChain> weak_factory_{this};
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_DISPATCH_CHAIN_H_
