#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_

// `EndpointController`: what an attached endpoint client asks of its
// router. The router hands one out per endpoint from `AttachClient`; the
// client calls it on its own sequence, never with the router's lock held,
// and stops using it once it detaches.

#include <cstdint>

namespace conduit {

class Message;

class EndpointController {
 public:
  virtual ~EndpointController() = default;

  // Stamps the endpoint's interface id on `message` and writes it.
  virtual bool SendMessage(Message* message) = 0;
  // Lets synchronous waits of other bindings on this sequence deliver this
  // endpoint's synchronous messages too.
  virtual void AllowSyncWakeups() = 0;
  // Delivers this endpoint's synchronous messages until `should_stop`
  // holds; false when the wait ended for another reason.
  virtual bool WaitForSyncMessage(const bool& should_stop) = 0;
  // Reads the pipe until the reply to `request_id` arrived, delivering
  // nothing else meanwhile; false when the pipe broke or the endpoint went.
  virtual bool WaitForReplyExclusively(uint64_t request_id) = 0;
  // The reply to `request_id` overtakes queued messages.
  virtual void RegisterExternalWaiter(uint64_t request_id) = 0;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_ENDPOINT_CONTROLLER_H_
