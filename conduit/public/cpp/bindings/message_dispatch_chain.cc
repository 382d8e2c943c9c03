/*
 * Runs each message through an optional validator, then an optional filter, then the sink, and
 * answers false at the first rejection. With no filter, the sink's answer is returned directly.
 */
#include "conduit/public/cpp/bindings/message_dispatch_chain.h"

#include <utility>

#include "base/check.h"

namespace conduit {

MessageDispatchChain::MessageDispatchChain(MessageReceiver* sink)
    : sink_(sink) {
  CHECK(sink_);
}

// Weak pointers die first, so a sink still inside `Accept` never reaches
// the filter being destroyed.
MessageDispatchChain::~MessageDispatchChain() {
  weak_factory_.InvalidateWeakPointers();
  filter_.reset();
  validator_.reset();
}

void MessageDispatchChain::SetValidator(
    std::unique_ptr<MessageReceiver> validator) {
  validator_ = std::move(validator);
}

void MessageDispatchChain::SetFilter(std::unique_ptr<MessageFilter> filter) {
  filter_ = std::move(filter);
}

bool MessageDispatchChain::Accept(Message* message) {
  if (validator_ && !validator_->Accept(message)) return false;
  if (!filter_) return sink_->Accept(message);

  // Taken before dispatch so that, if the sink destroys the chain, the pointer is already invalid
  // and DidDispatch is never called on a freed filter.
  const base::WeakPointer<MessageDispatchChain> self =
      weak_factory_.GetWeakPointer();
  if (!filter_->WillDispatch(message)) return false;
  const bool accepted = sink_->Accept(message);
  if (self) filter_->DidDispatch(message, accepted);
  return accepted;
}

}  // namespace conduit
