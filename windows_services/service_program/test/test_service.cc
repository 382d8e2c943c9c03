// A service program for tests, run as a real service by the Service Control
// Manager. Its delegate acts on the start arguments:
//   --fail           Run answers E_FAIL at once;
//   --wait-for-stop  Run blocks until the stop control, which reports
//                    stop-pending; Run then returns 500 ms later;
// and on the process's own command line:
//   --record=PATH    appends "run: <start command line>" when Run begins and
//                    "exit: <code>" when the program ends;
// Started with "--com-service" it serves, until the stop control, every
// COM class whose AppID routes activation to this service ("LocalService"
// names it); its objects answer only IUnknown.
// Without arguments Run returns 0 at once.

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/utf_string_conversions.h"
#include "windows_services/service_program/service_program.h"

namespace {

std::wstring g_record_path;

void Record(const std::string& line) {
  if (g_record_path.empty()) return;
  FILE* file = _wfopen(g_record_path.c_str(), L"ab");
  if (!file) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

class HostedObject final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IID_IUnknown) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --refs_;
    if (!refs) delete this;
    return refs;
  }

 private:
  virtual ~HostedObject() = default;

  std::atomic<ULONG> refs_{1};
};

class HostedClassFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                           void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    HostedObject* object = new HostedObject();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The classes whose AppID key (named by the class id) has "LocalService"
// equal to `service_name`.
std::vector<CLSID> ClassesRoutedTo(const std::wstring& service_name) {
  std::vector<CLSID> classes;
  HKEY appids = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID", 0,
                      KEY_READ, &appids) != ERROR_SUCCESS) {
    return classes;
  }
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(std::size(name));
    if (::RegEnumKeyExW(appids, index, name, &length, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
      break;
    }
    wchar_t service[256] = {};
    DWORD size = sizeof(service) - sizeof(wchar_t);
    CLSID clsid = {};
    if (::RegGetValueW(appids, name, L"LocalService", RRF_RT_REG_SZ, nullptr,
                       service, &size) == ERROR_SUCCESS &&
        _wcsicmp(service, service_name.c_str()) == 0 &&
        SUCCEEDED(::CLSIDFromString(name, &clsid))) {
      classes.push_back(clsid);
    }
  }
  ::RegCloseKey(appids);
  return classes;
}

class TestDelegate : public windows_services::ServiceDelegate {
 public:
  TestDelegate() : stopped_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestDelegate() override { ::CloseHandle(stopped_); }

  int32_t Run(const base::CommandLine& command_line,
              base::OnceClosure stop_pending) override {
    Record("run: " + base::WideToUtf8(command_line.ToCommandLineText()));
    if (command_line.HasSwitch("fail")) return E_FAIL;
    const bool host = command_line.HasSwitch("com-service");
    if (!host && !command_line.HasSwitch("wait-for-stop")) return 0;

    stop_pending_ = std::move(stop_pending);
    std::vector<DWORD> cookies;
    HostedClassFactory factory;
    if (host) {
      for (const CLSID& clsid :
           ClassesRoutedTo(command_line.GetProgram().value())) {
        DWORD cookie = 0;
        const HRESULT hr = ::CoRegisterClassObject(
            clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        Record("hosting: " + std::to_string(static_cast<uint32_t>(hr)));
        if (FAILED(hr)) return hr;
        cookies.push_back(cookie);
      }
    }
    ::WaitForSingleObject(stopped_, INFINITE);
    for (DWORD cookie : cookies) ::CoRevokeClassObject(cookie);
    ::Sleep(500);
    return 0;
  }

  void OnServiceControlStop() override {
    Record("stop");
    if (stop_pending_) std::move(stop_pending_).Run();
    ::SetEvent(stopped_);
  }

 private:
  HANDLE stopped_;
  base::OnceClosure stop_pending_;
};

}  // namespace

int wmain() {
  base::CommandLine::InitForCurrentProcess();
  g_record_path =
      base::CommandLine::ForCurrentProcess()->GetSwitchValueNative("record");
  TestDelegate delegate;
  uint32_t exit_code = 0;
  {
    base::RefPtr<windows_services::ServiceProgram> program =
        base::MakeRefCounted<windows_services::ServiceProgram>(delegate);
    exit_code = program->Run();
  }
  Record("exit: " + std::to_string(exit_code));
  return static_cast<int>(exit_code);
}
