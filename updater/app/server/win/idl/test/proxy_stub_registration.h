#ifndef UPDATER_APP_SERVER_WIN_IDL_TEST_PROXY_STUB_REGISTRATION_H_
#define UPDATER_APP_SERVER_WIN_IDL_TEST_PROXY_STUB_REGISTRATION_H_

// Points the text-taking interfaces of a scope (IUpdater and IUpdater2 in
// that scope's names) at the test proxy/stub DLL of that flavour
// (proxy_stub.c), whose class is registered in HKLM with `dll` as its
// in-process server. Wine's type-library marshaller refuses the wide-string
// arguments that the type libraries describe, so tests that call these
// interfaces across processes under Wine register this after the type
// libraries. False when a key cannot be written.

#include <windows.h>

#include <string>

#include "base/win/registry.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_scope.h"

namespace updater::test {

inline constexpr CLSID kUserProxyStubClsid = {
    0xF4FC8E21,
    0x8B09,
    0x4A62,
    {0xAB, 0x14, 0xD0, 0xF9, 0x0F, 0x4E, 0x48, 0xC4}};
inline constexpr CLSID kSystemProxyStubClsid = {
    0x0CCFFC34,
    0xDA89,
    0x459D,
    {0xB9, 0xF7, 0xEE, 0xFA, 0xCA, 0xFD, 0x3C, 0x3D}};

// The test proxy/stub class that carries `iid`, or an empty text for an
// interface the type-library marshaller carries.
inline std::wstring TextProxyStubClass(const IID& iid) {
  if (iid == __uuidof(IUpdaterUser) || iid == __uuidof(IUpdater2User)) {
    return StringFromGuid(kUserProxyStubClsid);
  }
  if (iid == __uuidof(IUpdaterSystem) || iid == __uuidof(IUpdater2System)) {
    return StringFromGuid(kSystemProxyStubClsid);
  }
  return std::wstring();
}

namespace internal {
inline bool WriteClassesValue(const std::wstring& path, const wchar_t* name,
                              const std::wstring& value) {
  base::win::RegistryKey key;
  return key.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE) ==
             ERROR_SUCCESS &&
         key.WriteValue(name, value.c_str()) == ERROR_SUCCESS;
}
}  // namespace internal

// Registers the proxy/stub class of `scope` with `dll` as its in-process
// server; the Interface keys stay as they are.
inline bool RegisterTextProxyStubServer(UpdaterScope scope,
                                        const std::wstring& dll) {
  const std::wstring clsid =
      StringFromGuid(scope == UpdaterScope::kSystem ? kSystemProxyStubClsid
                                                    : kUserProxyStubClsid);
  const std::wstring server =
      L"Software\\Classes\\CLSID\\" + clsid + L"\\InprocServer32";
  return internal::WriteClassesValue(server, L"", dll) &&
         internal::WriteClassesValue(server, L"ThreadingModel", L"Both");
}

inline bool RegisterTextProxyStubs(UpdaterScope scope,
                                   const std::wstring& dll) {
  if (!RegisterTextProxyStubServer(scope, dll)) return false;
  const bool system = scope == UpdaterScope::kSystem;
  const IID iids[] = {
      system ? __uuidof(IUpdaterSystem) : __uuidof(IUpdaterUser),
      system ? __uuidof(IUpdater2System) : __uuidof(IUpdater2User)};
  for (const IID& iid : iids) {
    const std::wstring key =
        L"Software\\Classes\\Interface\\" + StringFromGuid(iid);
    const std::wstring clsid = TextProxyStubClass(iid);
    if (!internal::WriteClassesValue(key + L"\\ProxyStubClsid32", L"", clsid) ||
        !internal::WriteClassesValue(key + L"\\ProxyStubClsid", L"", clsid)) {
      return false;
    }
  }
  return true;
}

}  // namespace updater::test

#endif  // UPDATER_APP_SERVER_WIN_IDL_TEST_PROXY_STUB_REGISTRATION_H_
