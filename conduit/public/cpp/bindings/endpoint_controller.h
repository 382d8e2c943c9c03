#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_

// The two faces between a router and the client attached to one of its
// interface endpoints.
//
// `EndpointController` is what the router hands the client from
// `AttachClient`: the client sends through it and blocks in it during
// synchronous calls. It is owned by the router and stays usable until the
// client detaches. All its operations run on the client's sequence,
// without the router's lock held.
//
// `RouterClient` is what the router calls on an attached client, always on
// the client's sequence (the runner given to `AttachClient`) and never with
// the router's lock held, except `HandlesSyncMethod` and
// `DropPendingResponder`, which may be called under the lock and must not
// call back into the router.

#include <cstdint>
#include <optional>

#include "conduit/public/cpp/bindings/disconnect_reason.h"

namespace conduit {

class Message;

class EndpointController {
 public:
  virtual ~EndpointController() = default;

  // Stamps the endpoint's interface id into `message` and writes it to the
  // pipe. False when the pipe has failed.
  virtual bool SendMessage(Message* message) = 0;
  // Lets synchronous waits of other bindings on the client's sequence also
  // deliver this endpoint's synchronous messages.
  virtual void AllowSyncWakeups() = 0;
  // Delivers this endpoint's synchronous messages until `should_stop` is
  // true (true) or the endpoint can get no more of them (false).
  virtual bool WaitForSyncMessage(const bool& should_stop) = 0;
  // Blocks until the synchronous reply to `request_id` arrives, delivering
  // nothing else of the pipe meanwhile (true), or until the pipe or the
  // endpoint is gone (false).
  virtual bool WaitForReplyExclusively(uint64_t request_id) = 0;
  // Someone outside the client blocks on the synchronous reply to
  // `request_id`: it overtakes queued messages, and a pipe error hands the
  // id back through `RouterClient::DropPendingResponder`.
  virtual void RegisterExternalWaiter(uint64_t request_id) = 0;
};

class RouterClient {
 public:
  // One incoming message for the endpoint; null when the message's carried
  // endpoints could not be made local. False rejects it, which fails the
  // whole pipe.
  virtual bool HandleIncomingMessage(Message* message) = 0;
  // The peer of the endpoint is gone (or the pipe failed), with the reason
  // the peer gave, if any. Told once.
  virtual void NotifyError(const std::optional<DisconnectReason>& reason) = 0;
  // The pipe failed while someone waited outside for this reply.
  virtual void DropPendingResponder(uint64_t request_id) = 0;
  // Whether a synchronous request named `message_name` is one the client's
  // interface declares synchronous; any other synchronous request fails
  // the pipe.
  virtual bool HandlesSyncMethod(uint32_t message_name) const = 0;

 protected:
  virtual ~RouterClient() = default;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_
