// Alone in its file so that a test program can supply its own classes at
// link time (see com_registration.h).

#include "updater/win/setup/com_registration.h"

namespace updater {

std::wstring ProxyStubClassFor(const IID&) { return kTypeLibMarshaler; }

}  // namespace updater
