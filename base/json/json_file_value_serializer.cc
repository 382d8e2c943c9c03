#include "base/json/json_file_value_serializer.h"

#include <share.h>
#include <stdio.h>
#include <windows.h>

namespace base {
namespace {

// Reads the whole file, leaving the thread's last Windows error describing
// a failed open. The file utilities will take this over; the behaviour is
// theirs: paths that reference their parent are refused without opening
// anything, and the file is opened without denying others any access.
bool ReadWholeFile(const FilePath& path, std::string* contents) {
  contents->clear();
  if (path.ReferencesParent()) return false;
  FILE* file = _wfsopen(path.value().c_str(), L"rbN", _SH_DENYNO);
  if (!file) return false;
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const size_t read = fread(buffer, 1, sizeof(buffer), file);
    contents->append(buffer, read);
    if (read < sizeof(buffer)) {
      ok = !ferror(file);
      break;
    }
  }
  fclose(file);
  return ok;
}

bool PathExistsForError(const FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::unique_ptr<Value> JsonFileDeserializer::Deserialize(
    int* error_code, std::string* error_message) {
  last_read_size_ = 0;
  std::string json;
  if (ReadWholeFile(path_, &json)) {
    last_read_size_ = json.size();
    return JsonStringDeserializer(json, options_)
        .Deserialize(error_code, error_message);
  }
  int code = JsonCannotReadFile;
  const char* message = kJsonCannotReadFileMessage;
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
      if (!PathExistsForError(path_)) {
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
