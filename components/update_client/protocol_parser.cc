#include "components/update_client/protocol_parser.h"

#include <cstdarg>
#include <cstdio>

namespace update_client {

bool ResponseParser::Parse(std::string_view text) {
  results_ = UpdateResponse();
  errors_.clear();
  return DoParse(text, &results_);
}

void ResponseParser::ParseError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(length));
  }
  va_end(args);
  if (!errors_.empty()) errors_ += "\r\n";
  errors_ += message;
}

}  // namespace update_client
