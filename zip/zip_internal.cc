#include "zip/zip_internal.h"

#include <ioapi.h>

#include <limits>

#include "base/logging.h"

namespace zip::internal {
namespace {

// The file callbacks of the zip library over a borrowed Windows handle. The
// stream the library passes around is the handle itself: the open callback
// hands back the handle it was given and the close callback leaves it open.
voidpf OpenBorrowed(voidpf opaque, const void*, int) { return opaque; }

uLong Read(voidpf, voidpf stream, void* buffer, uLong size) {
  DWORD read = 0;
  if (!::ReadFile(static_cast<HANDLE>(stream), buffer, size, &read, nullptr))
    return 0;
  return read;
}

uLong Write(voidpf, voidpf stream, const void* buffer, uLong size) {
  DWORD written = 0;
  if (!::WriteFile(static_cast<HANDLE>(stream), buffer, size, &written,
                   nullptr)) {
    return 0;
  }
  return written;
}

ZPOS64_T Tell(voidpf, voidpf stream) {
  LARGE_INTEGER position = {};
  LARGE_INTEGER zero = {};
  if (!::SetFilePointerEx(static_cast<HANDLE>(stream), zero, &position,
                          FILE_CURRENT)) {
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(position.QuadPart);
}

long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  DWORD method;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      method = FILE_BEGIN;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      method = FILE_CURRENT;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      method = FILE_END;
      break;
    default:
      return -1;
  }
  if (origin == ZLIB_FILEFUNC_SEEK_SET &&
      offset > static_cast<ZPOS64_T>(std::numeric_limits<LONGLONG>::max())) {
    return -1;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(static_cast<HANDLE>(stream), distance, nullptr,
                            method)
             ? 0
             : -1;
}

int Close(voidpf, voidpf) { return 0; }

int Error(voidpf, voidpf) { return 0; }

}  // namespace

unzFile OpenZipHandleForReading(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = OpenBorrowed;
  functions.zread_file = Read;
  functions.zwrite_file = Write;
  functions.ztell64_file = Tell;
  functions.zseek64_file = Seek;
  functions.zclose_file = Close;
  functions.zerror_file = Error;
  functions.opaque = handle;
  return unzOpen2_64("fd", &functions);
}

std::ostream& WriteZipErrorName(std::ostream& out, int error) {
  switch (error) {
    case UNZ_CRCERROR:
      return out << "UNZ_CRCERROR";
    case UNZ_INTERNALERROR:
      return out << "UNZ_INTERNALERROR";
    case UNZ_BADZIPFILE:
      return out << "UNZ_BADZIPFILE";
    case UNZ_PARAMERROR:
      return out << "UNZ_PARAMERROR";
    case UNZ_END_OF_LIST_OF_FILE:
      return out << "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_ERRNO:
      return out << "UNZ_ERRNO";
    default:
      return out << "UNZ" << error;
  }
}

std::ostream& operator<<(std::ostream& out, LoggedPath logged) {
  if (!LOG_IS_ON(INFO)) return out << "(redacted)";
  return out << "'" << logged.path << "'";
}

}  // namespace zip::internal
