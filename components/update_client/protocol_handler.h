#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_

// Makes the writer and the parser of the update protocol; the configurator
// hands out a new factory on every call. The writer and parser come with
// the protocol's own work.

namespace update_client {

class ProtocolFactory {
 public:
  virtual ~ProtocolFactory() = default;
};

class JsonProtocolFactory final : public ProtocolFactory {};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
