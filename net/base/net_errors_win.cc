/*
 * Translates a Windows or Winsock error code into a net error through one switch. Several system
 * codes share each net error, and 0 becomes OK. Any code without a case is logged as a warning and
 * becomes ERR_FAILED. Winsock codes sit in the same switch because both kinds arrive as a DWORD.
 */
#include <winsock2.h>

#include "net/base/net_errors.h"

#include "base/logging.h"

namespace net {

int MapSystemError(DWORD os_error) {
  switch (os_error) {
    case 0:
      return OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ERR_FILE_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return ERR_INSUFFICIENT_RESOURCES;
    // Locking, write protection, busy devices and device faults all read as access denied, so
    // callers cannot tell them apart from a permission failure.
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_IO_DEVICE:
    case 1131:  // a device reported a fault of its own
    case WSAEACCES:
      return ERR_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return ERR_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ERR_OUT_OF_MEMORY;
    // These return ERR_FAILED like the default case, but without its warning.
    case ERROR_HANDLE_EOF:
    case ERROR_DIR_NOT_EMPTY:
      return ERR_FAILED;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return ERR_FILE_NO_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ERR_FILE_EXISTS;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_DEVICE:
    case WSAEINVAL:
      return ERR_INVALID_ARGUMENT;
    case ERROR_BROKEN_PIPE:
    case WSAENETRESET:
    case WSAECONNRESET:
      return ERR_CONNECTION_RESET;
    // A buffer overflow is reported the same way as an over-long file name.
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE:
      return ERR_FILE_PATH_TOO_LONG;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ERR_NOT_IMPLEMENTED;
    case 225:  // ERROR_VIRUS_INFECTED
      return ERR_FILE_VIRUS_INFECTED;
    case ERROR_IO_INCOMPLETE:
    case WSAEDISCON:
      return ERR_CONNECTION_CLOSED;
    // Both codes mean the call has not finished yet, not that it failed.
    case ERROR_IO_PENDING:
    case WSAEWOULDBLOCK:
      return ERR_IO_PENDING;
    case WSAEMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case WSAEAFNOSUPPORT:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case WSAEADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    case WSAEADDRNOTAVAIL:
      return ERR_ADDRESS_INVALID;
    case WSAENETDOWN:
      return ERR_INTERNET_DISCONNECTED;
    case WSAECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case WSAENOBUFS:
      return ERR_NO_BUFFER_SPACE;
    case WSAEISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case WSAENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case WSAETIMEDOUT:
      return ERR_TIMED_OUT;
    case WSAECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    default:
      // The warning carries the raw code, since the returned ERR_FAILED no longer tells which code
      // it was.
      LOG(WARNING) << "Unknown error " << os_error
                   << " mapped to net::ERR_FAILED";
      return ERR_FAILED;
  }
}

}  // namespace net
