#ifndef ZIP_ZIP_INTERNAL_H_
#define ZIP_ZIP_INTERNAL_H_

// The seam between the zip reader and the zip library.

#include <windows.h>

#include <ostream>

#include <unzip.h>

#include "base/files/file_path.h"

namespace zip::internal {

// Opens the zip library over an already open handle, which stays the
// caller's: closing the library's handle leaves it open. Null for an
// invalid handle or when the library finds no archive.
unzFile OpenZipHandleForReading(HANDLE handle);

// True when the file on `handle` is an archive without entries: nothing but
// its end-of-central-directory record (and that record's comment). The zip
// library cannot open such a file, since it takes a record found at offset
// 0 for none found.
bool IsEmptyArchiveFile(HANDLE handle);

// Writes the zip library's name for an error code.
std::ostream& WriteZipErrorName(std::ostream& out, int error);

struct ZipErrorName {
  int error;
};
inline std::ostream& operator<<(std::ostream& out, ZipErrorName name) {
  return WriteZipErrorName(out, name.error);
}

// A path in a log line: quoted when INFO lines are written at all, else
// "(redacted)", since the names of users' files are not for every log.
struct LoggedPath {
  const base::FilePath& path;
};
std::ostream& operator<<(std::ostream& out, LoggedPath logged);

}  // namespace zip::internal

#endif  // ZIP_ZIP_INTERNAL_H_
