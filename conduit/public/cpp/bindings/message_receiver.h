#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_

// The interfaces that incoming messages travel through.
//
// `MessageReceiver` is everything that takes messages: validators, the
// dispatch chain, routers, control-message handlers, the connector's writing
// side. `Accept` answering false rejects the message; what a rejection leads
// to (a validation report, closing the pipe) is the caller's business.
//
// `MessageFilter` brackets the handling of a message that passed validation:
// `WillDispatch` may still reject it, `DidDispatch` learns the sink's answer.

namespace conduit {

class Message;

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;

  // Whether the receiver wants messages in serialized form.
  virtual bool WantsSerializedMessages() { return false; }
  virtual bool Accept(Message* message) = 0;
};

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;

  // False rejects the message before the sink sees it.
  virtual bool WillDispatch(Message* message) = 0;
  virtual void DidDispatch(Message* message, bool accepted) = 0;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
