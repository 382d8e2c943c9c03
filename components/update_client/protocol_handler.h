#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_

// Makes the parser and the serializer of the update protocol; the
// configurator hands out a new factory on every call.

#include <memory>

#include "components/update_client/protocol_parser.h"
#include "components/update_client/protocol_serializer.h"

namespace update_client {

class ProtocolFactory {
 public:
  virtual ~ProtocolFactory() = default;
  virtual std::unique_ptr<ResponseParser> CreateParser() const = 0;
  virtual std::unique_ptr<RequestSerializer> CreateSerializer() const = 0;
};

class JsonProtocolFactory final : public ProtocolFactory {
 public:
  std::unique_ptr<ResponseParser> CreateParser() const override;
  std::unique_ptr<RequestSerializer> CreateSerializer() const override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_HANDLER_H_
