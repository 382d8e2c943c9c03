#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_HEADER_VALIDATOR_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_HEADER_VALIDATOR_H_

// `MessageHeaderValidator`: the first check of every message read from a
// pipe, before anything looks at its header fields. It accepts a header
// whose size matches its version, whose flags fit, whose payload pointer
// (versions 2 and later) points into the data, and whose interface-id
// array, when there is one, lies after the payload start and holds no id
// 0 or 0xFFFFFFFF. Failures are reported under the validator's description
// (the connector's interface name followed by "MessageHeaderValidator").

#include <string>

#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

class MessageHeaderValidator : public MessageReceiver {
 public:
  explicit MessageHeaderValidator(std::string description);

  bool WantsSerializedMessages() override { return false; }
  bool Accept(Message* message) override;

  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_HEADER_VALIDATOR_H_
