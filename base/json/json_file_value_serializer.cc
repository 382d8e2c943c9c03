/*
 * Reads a whole file and hands its text to JsonStringDeserializer with the stored options. When
 * the read fails, it maps the thread's last Windows error to a JsonDeserializerError code and
 * message. If that error has no specific mapping, it reports either a missing file or an
 * unreadable one.
 */
#include "base/json/json_file_value_serializer.h"

#include <windows.h>

#include "base/files/file_util.h"

namespace base {

std::unique_ptr<Value> JsonFileDeserializer::Deserialize(
    int* error_code, std::string* error_message) {
  // Cleared first so that a failed read reports 0 even after an earlier success.
  last_read_size_ = 0;
  std::string json;
  if (ReadFileToString(path_, &json)) {
    last_read_size_ = json.size();
    return JsonStringDeserializer(json, options_)
        .Deserialize(error_code, error_message);
  }
  int code = JsonCannotReadFile;
  const char* message = kJsonCannotReadFileMessage;
  // Read before PathExists is called, since that call may change the thread's last error.
  switch (::GetLastError()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      code = JsonFileLocked;
      message = kJsonFileLockedMessage;
      break;
    case ERROR_ACCESS_DENIED:
      code = JsonAccessDenied;
      message = kJsonAccessDeniedMessage;
      break;
    default:
      // Any other error counts as a missing file only if the path does not exist; otherwise the
      // cannot-read default stays.
      if (!PathExists(path_)) {
        code = JsonNoSuchFile;
        message = kJsonNoSuchFileMessage;
      }
      break;
  }
  if (error_code) *error_code = code;
  if (error_message) *error_message = message;
  return nullptr;
}

}  // namespace base
