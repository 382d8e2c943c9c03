/*
 * Each call returns a new JSON parser or serializer, and the factory keeps no state of its own.
 */
#include "components/update_client/protocol_handler.h"

namespace update_client {

std::unique_ptr<ResponseParser> JsonProtocolFactory::CreateParser() const {
  return std::make_unique<JsonResponseParser>();
}

std::unique_ptr<RequestSerializer> JsonProtocolFactory::CreateSerializer()
    const {
  return std::make_unique<JsonRequestSerializer>();
}

}  // namespace update_client
