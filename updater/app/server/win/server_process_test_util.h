#ifndef UPDATER_APP_SERVER_WIN_SERVER_PROCESS_TEST_UTIL_H_
#define UPDATER_APP_SERVER_WIN_SERVER_PROCESS_TEST_UTIL_H_

// What the tests of the server process share: the test-only program that
// COM starts as the local server of the updater's classes (registered in
// HKLM: Wine reads no per-user classes), the type libraries of updater.exe
// for the marshaller, the server process and how it ends, and the global
// preferences that make this version serve. Their targets define
// UPDATER_PROGRAM_DIR and UPDATER_TEST_PROGRAM.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {

inline constexpr base::TimeDelta kExitWait = base::TimeDelta::FromSeconds(60);

inline base::FilePath TestProgram() {
  return test::FromBuildTree(UPDATER_TEST_PROGRAM);
}

inline void WriteKey(const std::wstring& path, const wchar_t* name,
                     const std::wstring& value) {
  base::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE),
            ERROR_SUCCESS)
      << base::WideToUtf8(path);
  ASSERT_EQ(key.WriteValue(name, value.c_str()), ERROR_SUCCESS);
}

// Marshals the updater's interfaces through the type libraries that
// updater.exe carries (both flavours of all three): the
// Interface keys name the type-library marshaller and the library, whose
// key names the program's resource.
inline void RegisterTypeLibraries() {
  const std::wstring program =
      UpdaterProgramFolderForTesting().AppendComponent(L"updater.exe").value();
  for (const wchar_t* index :
       {L"\\1", L"\\2", L"\\3", L"\\4", L"\\5", L"\\6"}) {
    const std::wstring path = program + index;
    Microsoft::WRL::ComPtr<ITypeLib> library;
    ASSERT_EQ(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK)
        << base::WideToUtf8(path);
    TLIBATTR* lib_attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&lib_attr), S_OK);
    const std::wstring libid = StringFromGuid(lib_attr->guid);
    const std::wstring version = std::to_wstring(lib_attr->wMajorVerNum) +
                                 L"." + std::to_wstring(lib_attr->wMinorVerNum);
    library->ReleaseTLibAttr(lib_attr);
    const std::wstring lib_key =
        L"Software\\Classes\\TypeLib\\" + libid + L"\\" + version;
    WriteKey(lib_key + L"\\0\\win64", L"", path);
    WriteKey(lib_key + L"\\0\\win32", L"", path);
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      Microsoft::WRL::ComPtr<ITypeInfo> info;
      ASSERT_EQ(library->GetTypeInfo(i, &info), S_OK);
      TYPEATTR* attr = nullptr;
      ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
      // The libraries carry the imported IUnknown too: the system's own
      // registration of it stays untouched.
      const bool is_interface = (attr->typekind == TKIND_INTERFACE ||
                                 attr->typekind == TKIND_DISPATCH) &&
                                attr->guid != IID_IUnknown &&
                                attr->guid != IID_IDispatch;
      const std::wstring iid = StringFromGuid(attr->guid);
      info->ReleaseTypeAttr(attr);
      if (!is_interface) continue;
      const std::wstring key = L"Software\\Classes\\Interface\\" + iid;
      WriteKey(key + L"\\ProxyStubClsid32", L"",
               L"{00020424-0000-0000-C000-000000000046}");
      WriteKey(key + L"\\ProxyStubClsid", L"",
               L"{00020424-0000-0000-C000-000000000046}");
      WriteKey(key + L"\\TypeLib", L"", libid);
      WriteKey(key + L"\\TypeLib", L"Version", version);
    }
  }
#if defined(USER_PROXY_STUB_DLL) && defined(SYSTEM_PROXY_STUB_DLL)
  // Wine's type-library marshaller refuses the wide texts of the
  // text-taking interfaces: those go through the test proxy/stubs.
  for (auto [scope, dll] :
       {std::pair{UpdaterScope::kUser, USER_PROXY_STUB_DLL},
        std::pair{UpdaterScope::kSystem, SYSTEM_PROXY_STUB_DLL}}) {
    std::wstring path = base::Utf8ToWide(dll);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    ASSERT_TRUE(test::RegisterTextProxyStubs(scope, path));
  }
#endif
}

// Removes what `RegisterTypeLibraries` wrote.
inline void UnregisterTypeLibraries() {
  const std::wstring program =
      UpdaterProgramFolderForTesting().AppendComponent(L"updater.exe").value();
  base::win::RegistryKey classes(HKEY_LOCAL_MACHINE, L"Software\\Classes",
                                 KEY_ALL_ACCESS);
  for (const wchar_t* index :
       {L"\\1", L"\\2", L"\\3", L"\\4", L"\\5", L"\\6"}) {
    Microsoft::WRL::ComPtr<ITypeLib> library;
    if (FAILED(::LoadTypeLibEx((program + index).c_str(), REGKIND_NONE,
                               &library))) {
      continue;
    }
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      Microsoft::WRL::ComPtr<ITypeInfo> info;
      TYPEATTR* attr = nullptr;
      if (FAILED(library->GetTypeInfo(i, &info)) ||
          FAILED(info->GetTypeAttr(&attr))) {
        continue;
      }
      const GUID iid = attr->guid;
      const bool is_interface =
          attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
      info->ReleaseTypeAttr(attr);
      if (!is_interface || iid == IID_IUnknown || iid == IID_IDispatch) {
        continue;
      }
      classes.DeleteKey((L"Interface\\" + StringFromGuid(iid)).c_str(),
                        /*recursive=*/true);
    }
    TLIBATTR* lib_attr = nullptr;
    if (SUCCEEDED(library->GetLibAttr(&lib_attr))) {
      classes.DeleteKey((L"TypeLib\\" + StringFromGuid(lib_attr->guid)).c_str(),
                        /*recursive=*/true);
      library->ReleaseTLibAttr(lib_attr);
    }
  }
}

inline std::wstring ClsidKey(const CLSID& clsid) {
  return L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
}

// The class's LocalServer32 in HKLM (Wine reads no per-user classes, so the
// user scope's classes are written there too), removed at the end.
class ScopedLocalServer {
 public:
  ScopedLocalServer(const CLSID& clsid, const std::wstring& switches)
      : clsid_(clsid) {
    base::win::RegistryKey key;
    EXPECT_EQ(
        key.Create(HKEY_LOCAL_MACHINE,
                   (ClsidKey(clsid) + L"\\LocalServer32").c_str(), KEY_WRITE),
        ERROR_SUCCESS);
    const std::wstring command =
        base::QuoteProgramForCommandLine(TestProgram().value()) + L" " +
        switches;
    EXPECT_EQ(key.WriteValue(L"", command.c_str()), ERROR_SUCCESS);
  }
  ~ScopedLocalServer() {
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID",
                           KEY_ALL_ACCESS)
        .DeleteKey(StringFromGuid(clsid_).c_str(), /*recursive=*/true);
  }

 private:
  const CLSID clsid_;
};

// The running processes of the test program in one of `modes`, opened to
// learn how they end.
inline std::vector<base::Process> FindTestProgramProcesses(
    const std::vector<const char*>& modes) {
  return test::FindProcessesOf(TestProgram(), modes);
}

// The running servers ("--server") of the test program.
inline std::vector<base::Process> FindServerProcesses() {
  return FindTestProgramProcesses({kServerSwitch});
}

// One running server of the test program, opened to learn how it ends.
inline std::optional<base::Process> FindServerProcess() {
  std::vector<base::Process> found = FindServerProcesses();
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

inline std::optional<uint32_t> WaitForExit(base::Process& process) {
  uint32_t exit_code = 0;
  if (!process.WaitForExitWithTimeout(kExitWait, &exit_code)) {
    return std::nullopt;
  }
  return exit_code;
}

// The global preferences of `scope` say that this version is active, so
// that a server of this version serves at once.
inline void MakeThisVersionActive(UpdaterScope scope, bool swapping = false) {
  const std::optional<base::FilePath> folder = GetInstallDirectory(scope);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(base::CreateDirectoryWithParents(*folder));
  // An active server repairs missing interface registrations, naming the
  // program of its versioned folder as their type library: the test program
  // stands there, as setup would have put the updater. An updater already
  // there (the build other tests start their workers from) carries the same
  // libraries and stays.
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(scope);
  ASSERT_TRUE(versioned);
  ASSERT_TRUE(base::CreateDirectoryWithParents(*versioned));
  const base::FilePath program = versioned->Append(GetUpdaterExecutableName());
  ::CopyFileW(TestProgram().value().c_str(), program.value().c_str(),
              /*bFailIfExists=*/TRUE);
  base::ValueDict prefs;
  prefs.SetStringView("active_version", kUpdaterVersion);
  prefs.SetBool("swapping", swapping);
  const std::optional<std::string> json = base::ValueToJson(prefs);
  ASSERT_TRUE(json);
  ASSERT_TRUE(base::WriteFile(folder->AppendComponent(L"prefs.json"), *json));
}

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_SERVER_PROCESS_TEST_UTIL_H_
