#ifndef NET_BASE_NET_ERRORS_H_
#define NET_BASE_NET_ERRORS_H_

// Net error codes: 0 is success, every error is negative. Only the socket
// code and the mapping of system errors use them; the updater's own
// exchanges report HRESULTs.

#include <windows.h>

namespace net {

enum Error : int {
  OK = 0,
  ERR_IO_PENDING = -1,
  ERR_FAILED = -2,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_INSUFFICIENT_RESOURCES = -12,
  ERR_OUT_OF_MEMORY = -13,
  ERR_SOCKET_NOT_CONNECTED = -15,
  ERR_FILE_EXISTS = -16,
  ERR_FILE_PATH_TOO_LONG = -17,
  ERR_FILE_NO_SPACE = -18,
  ERR_FILE_VIRUS_INFECTED = -19,
  ERR_SOCKET_IS_CONNECTED = -23,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  ERR_CONNECTION_FAILED = -104,
  ERR_INTERNET_DISCONNECTED = -106,
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_CONNECTION_TIMED_OUT = -118,
  // A layered provider reported a byte count the write cannot have had.
  ERR_WRITE_COUNT_INVALID = -124,
  ERR_NETWORK_ACCESS_DENIED = -138,
  ERR_MSG_TOO_BIG = -142,
  ERR_ADDRESS_IN_USE = -147,
  ERR_NO_BUFFER_SPACE = -176,
};

// A Windows or Winsock error code as a net error. Codes without a
// counterpart are ERR_FAILED, with a warning naming the code.
int MapSystemError(DWORD os_error);

}  // namespace net

#endif  // NET_BASE_NET_ERRORS_H_
