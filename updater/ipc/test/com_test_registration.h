#ifndef UPDATER_IPC_TEST_COM_TEST_REGISTRATION_H_
#define UPDATER_IPC_TEST_COM_TEST_REGISTRATION_H_

// What the COM clients' tests and benchmarks write into the prefix so that
// COM starts the test server (com_test_server.cc) for the user-scope
// classes: the class registrations, and the user flavours of the type
// libraries of the built updater.exe for marshaling, with the test
// proxy/stub of the text-taking interfaces. Their targets define
// UPDATER_PROGRAM, COM_TEST_SERVER and USER_PROXY_STUB_DLL.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "updater/app/server/win/idl/test/proxy_stub_registration.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/registry_util.h"

namespace updater::test {

inline std::wstring WindowsPath(const char* path) {
  std::wstring wide = base::Utf8ToWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The test server's command line with `switches` appended.
inline std::wstring ComTestServer(const wchar_t* switches = L"") {
  return L"\"" + WindowsPath(COM_TEST_SERVER) + L"\"" + switches;
}

// Points the user-scope classes of both services at `command_line`; none
// removes them. False when a key cannot be written.
inline bool RegisterUserClasses(
    const std::optional<std::wstring>& command_line) {
  for (const CLSID* clsid :
       {&__uuidof(UpdaterUserClass), &__uuidof(UpdaterInternalUserClass)}) {
    const std::wstring key_name = L"CLSID\\" + StringFromGuid(*clsid);
    base::win::RegistryKey classes(HKEY_LOCAL_MACHINE, L"Software\\Classes",
                                   KEY_ALL_ACCESS);
    classes.DeleteKey(key_name.c_str(), true);
    if (!command_line) continue;
    base::win::RegistryKey key;
    if (key.Create(
            HKEY_LOCAL_MACHINE,
            (L"Software\\Classes\\" + key_name + L"\\LocalServer32").c_str(),
            KEY_ALL_ACCESS) != ERROR_SUCCESS ||
        key.WriteValue(L"", command_line->c_str()) != ERROR_SUCCESS) {
      return false;
    }
  }
  return true;
}

// Registers the user flavours of the update service's and the internal
// service's type libraries (resources 1 and 2 of updater.exe). Wine's
// registration files a library under its own locale and drops the resource
// index from the path, where the marshaler looks for locale 0 and would
// load resource 1 for both: the path is written again for locale 0.
inline bool RegisterUserTypeLibraries() {
  for (const wchar_t* index : {L"\\1", L"\\2"}) {
    const std::wstring path = WindowsPath(UPDATER_PROGRAM) + index;
    Microsoft::WRL::ComPtr<ITypeLib> library;
    if (FAILED(::LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &library))) {
      return false;
    }
    TLIBATTR* attributes = nullptr;
    if (FAILED(library->GetLibAttr(&attributes))) return false;
    const std::wstring key_name =
        L"Software\\Classes\\TypeLib\\" + StringFromGuid(attributes->guid) +
        L"\\" + std::to_wstring(attributes->wMajorVerNum) + L"." +
        std::to_wstring(attributes->wMinorVerNum) + L"\\0\\win64";
    library->ReleaseTLibAttr(attributes);
    base::win::RegistryKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, key_name.c_str(), KEY_ALL_ACCESS) !=
            ERROR_SUCCESS ||
        key.WriteValue(L"", path.c_str()) != ERROR_SUCCESS) {
      return false;
    }
  }
  return RegisterTextProxyStubs(UpdaterScope::kUser,
                                WindowsPath(USER_PROXY_STUB_DLL));
}

}  // namespace updater::test

#endif  // UPDATER_IPC_TEST_COM_TEST_REGISTRATION_H_
