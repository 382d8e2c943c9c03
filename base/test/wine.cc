/*
 * Reports Wine when ntdll is loaded and exports wine_get_version.
 */
#include "base/test/wine.h"

#include <windows.h>

namespace base::test {

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace base::test
