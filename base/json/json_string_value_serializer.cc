/*
 * Adapts the reader and writer to the serializer classes: results become an owned value or an
 * error code and message.
 */
#include "base/json/json_string_value_serializer.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace base {

bool JsonStringSerializer::Serialize(ValueView root) {
  if (!output_) return false;
  return WriteJsonWithOptions(root, pretty_print_ ? PrettyPrint : 0, output_,
                              kJsonMaxDepth);
}

std::unique_ptr<Value> JsonStringDeserializer::Deserialize(
    int* error_code, std::string* error_message) {
  JsonReadResult result = ReadJsonWithError(json_, options_);
  if (result.has_value()) {
    return std::make_unique<Value>(std::move(result.value()));
  }
  // Only the out pointers that were given are written.
  if (error_code) *error_code = JsonInvalidFormat;
  if (error_message) *error_message = result.error().message;
  return nullptr;
}

}  // namespace base
