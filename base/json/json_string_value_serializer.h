#ifndef BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_
#define BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"

namespace base {

// Error codes of the deserializers, with their fixed messages (the parser's
// own message for `JsonInvalidFormat`).
enum JsonDeserializerError : int {
  JsonNoError = 0,
  JsonInvalidFormat = 1,
  JsonAccessDenied = 1000,
  JsonCannotReadFile = 1001,
  JsonFileLocked = 1002,
  JsonNoSuchFile = 1003,
};

inline constexpr char kJsonAccessDeniedMessage[] = "Access denied.";
inline constexpr char kJsonCannotReadFileMessage[] = "Can't read file.";
inline constexpr char kJsonFileLockedMessage[] = "File locked.";
inline constexpr char kJsonNoSuchFileMessage[] = "File doesn't exist.";

// Writes values as compact JSON (pretty with `set_pretty_print`) into a
// string it does not own.
class JsonStringSerializer {
 public:
  // `output` may be null; every write then fails.
  explicit JsonStringSerializer(std::string* output) : output_(output) {}

  void set_pretty_print(bool pretty_print) { pretty_print_ = pretty_print; }

  // Replaces the output string; false when there is none or the write
  // failed (maximum depth 200).
  bool Serialize(ValueView root);

 private:
  std::string* const output_;
  bool pretty_print_ = false;
};

// Reads a value from JSON text it does not own; the text must outlive the
// call.
class JsonStringDeserializer {
 public:
  JsonStringDeserializer(std::string_view json, int options)
      : json_(json), options_(options) {}

  // The value, or null with `JsonInvalidFormat` and the parser's message
  // stored through whichever out pointers are given.
  std::unique_ptr<Value> Deserialize(int* error_code,
                                     std::string* error_message);

 private:
  const std::string_view json_;
  const int options_;
};

}  // namespace base

#endif  // BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_
