#ifndef BROWSER_INSTALLER_TEST_PACKED_INSTALLER_H_
#define BROWSER_INSTALLER_TEST_PACKED_INSTALLER_H_

// Copies of the built Dravelin.exe with payloads added as resources, as the
// browser's packaging step makes the installer a person downloads.

#include <windows.h>

#include <string>
#include <vector>

namespace browser_installer::test {

struct PayloadResource {
  const wchar_t* type;
  const wchar_t* name;
  std::string bytes;
};

// Copies `dravelin` to `path` and adds `resources` to the copy; false when
// a step fails.
inline bool MakePackedInstaller(const std::wstring& dravelin,
                                const std::wstring& path,
                                const std::vector<PayloadResource>& resources) {
  if (!::CopyFileW(dravelin.c_str(), path.c_str(), FALSE)) return false;
  if (resources.empty()) return true;
  HANDLE update = ::BeginUpdateResourceW(path.c_str(), FALSE);
  if (!update) return false;
  bool ok = true;
  for (const PayloadResource& resource : resources) {
    ok = ok && ::UpdateResourceW(update, resource.type, resource.name,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                 const_cast<char*>(resource.bytes.data()),
                                 static_cast<DWORD>(resource.bytes.size()));
  }
  return ::EndUpdateResourceW(update, !ok) && ok;
}

}  // namespace browser_installer::test

#endif  // BROWSER_INSTALLER_TEST_PACKED_INSTALLER_H_
