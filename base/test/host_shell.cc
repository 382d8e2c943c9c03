#include "base/test/host_shell.h"

#include <windows.h>

#include "base/utf_string_conversions.h"

namespace base::test {

bool StartHostShell(const std::string& script) {
  std::wstring line = L"/bin/sh " + base::Utf8ToWide(script);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION ignored = {};
  // The handles in `ignored` are not handles (see the header): never close
  // or wait on them.
  return ::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE,
                          0, nullptr, nullptr, &startup, &ignored);
}

}  // namespace base::test
