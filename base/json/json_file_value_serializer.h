#ifndef BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_
#define BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/json/json_string_value_serializer.h"
#include "base/values.h"

namespace base {

// Reads a value from a JSON file. Failures are reported as the codes and
// fixed messages of `JsonDeserializerError`: the parser's message for text
// that is not valid JSON, else what the failed read's Windows error says
// (locked, access denied, missing, or unreadable).
class JsonFileDeserializer {
 public:
  JsonFileDeserializer(const FilePath& path, int options)
      : path_(path), options_(options) {}

  // The value, or null with the error code and message stored through
  // whichever out pointers are given.
  std::unique_ptr<Value> Deserialize(int* error_code,
                                     std::string* error_message);

  // Bytes read by the last `Deserialize`; 0 when it could not read the
  // file.
  size_t last_read_size() const { return last_read_size_; }

 private:
  const FilePath path_;
  const int options_;
  size_t last_read_size_ = 0;
};

}  // namespace base

#endif  // BASE_JSON_JSON_FILE_VALUE_SERIALIZER_H_
