// One client of the system scope's server for the server's process tests:
//
//   server_test_client.exe APP_ID
//
// registers APP_ID at version 1.0, checks it for an update and lists the
// apps, each through COM's activation of the registered server. It ends
// with 0 when the registration answered 0, the check's states all came
// before exactly one OnComplete, and the list named APP_ID, the server
// releasing each callback object; otherwise with the step that failed
// (below), naming it on stderr.

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "updater/app/server/win/idl/updater_idl.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitActivation = 3;
constexpr int kExitRegister = 4;
constexpr int kExitCheck = 5;
constexpr int kExitSequence = 6;
constexpr int kExitAppStates = 7;

// The server runs the checks of all its clients one after another: under
// load the last of a hundred waits for minutes.
constexpr DWORD kWaitMs = 600000;

// What reached one callback object; `done` is set at the first completion
// and `released` once the server let go of the object.
struct Record {
  std::mutex lock;
  std::vector<std::wstring> lines;
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

  void Add(std::wstring line, bool last) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(std::move(line));
    if (last) ::SetEvent(done);
  }
};

// Answers IUnknown and the neutral, user and system ids of `I`, and sets
// its record's `released` when the last reference goes.
template <typename I>
class Object : public I {
 public:
  Object(const IID& user, const IID& system, Record* record)
      : record_(record), user_(user), system_(system) {}
  virtual ~Object() { ::SetEvent(record_->released); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != __uuidof(I) && iid != user_ &&
        iid != system_) {
      return E_NOINTERFACE;
    }
    *object = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

 protected:
  Record* const record_;

 private:
  const IID user_;
  const IID system_;
  std::atomic<ULONG> refs_{1};
};

class Callback : public Object<IUpdaterCallback> {
 public:
  explicit Callback(Record* record)
      : Object(__uuidof(IUpdaterCallbackUser), __uuidof(IUpdaterCallbackSystem),
               record) {}
  HRESULT STDMETHODCALLTYPE Run(LONG result) override {
    record_->Add(L"run " + std::to_wstring(result), true);
    return S_OK;
  }
};

class Observer : public Object<IUpdaterObserver> {
 public:
  explicit Observer(Record* record)
      : Object(__uuidof(IUpdaterObserverUser), __uuidof(IUpdaterObserverSystem),
               record) {}
  HRESULT STDMETHODCALLTYPE OnStateChange(IUpdateState* state) override {
    LONG value = -1;
    state->get_state(&value);
    record_->Add(L"state " + std::to_wstring(value), false);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnComplete(ICompleteStatus* status) override {
    LONG code = -1;
    status->get_statusCode(&code);
    record_->Add(L"complete " + std::to_wstring(code), true);
    return S_OK;
  }
};

class AppStatesCallback : public Object<IUpdaterAppStatesCallback> {
 public:
  explicit AppStatesCallback(Record* record)
      : Object(__uuidof(IUpdaterAppStatesCallbackUser),
               __uuidof(IUpdaterAppStatesCallbackSystem), record) {}
  HRESULT STDMETHODCALLTYPE Run(VARIANT states) override {
    if (states.vt == (VT_ARRAY | VT_DISPATCH)) {
      LONG upper = -1;
      ::SafeArrayGetUBound(states.parray, 1, &upper);
      for (LONG i = 0; i <= upper; ++i) {
        IDispatch* dispatch = nullptr;
        ::SafeArrayGetElement(states.parray, &i, &dispatch);
        IUpdaterAppStateSystem* app = nullptr;
        if (dispatch && SUCCEEDED(dispatch->QueryInterface(
                            __uuidof(IUpdaterAppStateSystem),
                            reinterpret_cast<void**>(&app)))) {
          BSTR id = nullptr;
          if (SUCCEEDED(app->get_appId(&id)) && id) {
            record_->Add(id, false);
            ::SysFreeString(id);
          }
          app->Release();
        }
        if (dispatch) dispatch->Release();
      }
    }
    record_->Add(L"", true);
    return S_OK;
  }
};

int Fail(int code, const char* step, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08lx\n", step,
               static_cast<unsigned long>(hr));
  return code;
}

// The callback's lines once the first completion came and the server
// released the object. No call reaches the object after that, so a late
// second completion would be among the lines; and no call of the server
// into this process is still unwinding. A process that ends inside one can
// hang in its own COM shut-down, and the server's call with it.
std::vector<std::wstring> Wait(Record& record) {
  if (::WaitForSingleObject(record.done, kWaitMs) != WAIT_OBJECT_0 ||
      ::WaitForSingleObject(record.released, kWaitMs) != WAIT_OBJECT_0) {
    return {};
  }
  std::lock_guard<std::mutex> hold(record.lock);
  return record.lines;
}

int Run(const wchar_t* app_id) {
  IUpdater2System* updater = nullptr;
  HRESULT hr = ::CoCreateInstance(
      __uuidof(UpdaterSystemClass), nullptr, CLSCTX_LOCAL_SERVER,
      __uuidof(IUpdater2System), reinterpret_cast<void**>(&updater));
  if (FAILED(hr)) return Fail(kExitActivation, "activation", hr);

  Record registered;
  auto* callback = reinterpret_cast<IUpdaterCallbackSystem*>(
      static_cast<IUpdaterCallback*>(new Callback(&registered)));
  hr = updater->RegisterApp(app_id, L"", L"", L"", L"1.0", L"", callback);
  callback->Release();
  if (FAILED(hr)) return Fail(kExitRegister, "RegisterApp", hr);
  const std::vector<std::wstring> run = Wait(registered);
  if (run != std::vector<std::wstring>{L"run 0"}) {
    return Fail(kExitRegister, "RegisterApp's answer", E_FAIL);
  }

  Record checked;
  auto* observer = reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(new Observer(&checked)));
  hr = updater->CheckForUpdate(app_id, 0, 0, observer);
  observer->Release();
  if (FAILED(hr)) return Fail(kExitCheck, "CheckForUpdate", hr);
  const std::vector<std::wstring> lines = Wait(checked);
  // At least one state, then one completion and nothing after it.
  if (lines.size() < 2 || lines.back().rfind(L"complete ", 0) != 0) {
    return Fail(kExitSequence, "the check's sequence", E_FAIL);
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(L"state ", 0) != 0) {
      return Fail(kExitSequence, "the check's sequence", E_FAIL);
    }
  }

  Record listed;
  auto* apps = reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
      static_cast<IUpdaterAppStatesCallback*>(new AppStatesCallback(&listed)));
  hr = updater->GetAppStates(apps);
  apps->Release();
  if (FAILED(hr)) return Fail(kExitAppStates, "GetAppStates", hr);
  bool found = false;
  for (const std::wstring& id : Wait(listed)) found = found || id == app_id;
  updater->Release();
  return found ? 0 : Fail(kExitAppStates, "the app's listing", E_FAIL);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return kExitUsage;
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    return kExitActivation;
  }
  const int result = Run(argv[1]);
  ::CoUninitialize();
  return result;
}
