// A small out-of-process COM server for the COM clients' tests: it serves
// the update service's and the internal service's user and system classes
// as a test registers them (LocalServer32 naming this program) and answers
// as the first character of each call's app id asks, hostile answers
// included.
//
//   's'  two good states around one in state 11 and one in error category
//        8, then OnComplete(5);
//   'u'  OnComplete with a statusCode getter that fails;
//   'n'  releases the observer without OnComplete;
//   'r'  the call itself fails with E_ACCESSDENIED;
//   'h'  keeps the observer and never answers;
//   any other: one state echoing the arguments (the app id as the app id,
//   the language as the next version, "2" as the installer text when the
//   IUpdater2 method was called, else "1"), then OnComplete(0).
//
// RegisterApp answers Run(2) through RegisterApp2 and Run(1) through
// RegisterApp; an app id of 'G', 'N', 'E' or 'T' picks what the next
// GetAppStates delivers: two good apps, three elements of which the second
// is null, an empty array, or a single app not in an array. FetchPolicies
// answers Run(3) then Run(7); RunPeriodicTasks releases its callback without
// Run. GetVersion answers "1.0.<process id>.<calls so far>". The internal
// service's Run answers Run(-1) and Hello nothing. With "--no-updater2" the
// server refuses IUpdater2; with "--revoke-at-first" it takes no activation
// after its first (a killed server's classes would otherwise stay registered
// with Wine's COM, answering every later activation with a dead object). The
// process ends when its last object is released.

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "updater/app/server/win/idl/updater_idl.h"

namespace {

// Set from the command line in main before any class object is registered; after that it is only
// read.
bool g_no_updater2 = false;
bool g_revoke_at_first = false;
// Manual-reset: every CreateInstance sets it while --revoke-at-first is on, and only the first
// setting matters, since main then revokes every class.
HANDLE g_revoke_event = nullptr;
// Atomic because COM's multi-threaded apartment may run several calls at once on different
// threads.
std::atomic<LONG> g_calls{0};
// Manual-reset: once the server count reaches zero it stays set, so main's second wait returns at
// once when this event also ended the first wait.
HANDLE g_exit_event = nullptr;
// Written by Register and read by GetAppStates, both under g_lock; until a Register changes it,
// GetAppStates delivers two good apps.
wchar_t g_app_states_mode = L'G';
std::mutex g_lock;
// Observers that "hang" keeps; never released.
std::vector<IUnknown*> g_kept;

// Every live object and every LockServer(TRUE) adds one to COM's count of the server process.
void ServerAddRef() { ::CoAddRefServerProcess(); }
void ServerRelease() {
  // CoReleaseServerProcess returns the new count; at zero the exit event lets main revoke its
  // classes and return.
  if (::CoReleaseServerProcess() == 0) ::SetEvent(g_exit_event);
}

// IUnknown over `I` answering IUnknown and the given ids; counts in the
// server process while it lives.
template <typename I>
class Object : public I {
 public:
  // Each object counts in the server process from construction until deletion, so the process
  // outlives every object it has handed out. The count starts at 1, owned by whoever made the
  // object.
  explicit Object(std::vector<IID> iids) : iids_(std::move(iids)) {
    ServerAddRef();
  }
  virtual ~Object() { ServerRelease(); }

  // IUnknown and every listed id get the same pointer, this object seen as `I`. Any other id
  // leaves the output null and gets E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    bool known = iid == IID_IUnknown;
    for (const IID& answered : iids_) known = known || iid == answered;
    if (!known) return E_NOINTERFACE;
    *object = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Uses the decrement's own result rather than reading refs_ again, because another thread's
    // Release may delete the object right after the decrement.
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

 private:
  std::vector<IID> iids_;
  std::atomic<ULONG> refs_{1};
};

// The new BSTR passes to the getter's caller, which frees it.
BSTR Text(const std::wstring& text) { return ::SysAllocString(text.c_str()); }

class UpdateState : public Object<IUpdateState> {
 public:
  UpdateState(LONG state, LONG category, std::wstring app_id,
              std::wstring next_version, std::wstring installer_text)
      : Object({__uuidof(IUpdateState), __uuidof(IUpdateStateUser),
                __uuidof(IUpdateStateSystem)}),
        state_(state),
        category_(category),
        app_id_(std::move(app_id)),
        next_version_(std::move(next_version)),
        installer_text_(std::move(installer_text)) {}

  HRESULT STDMETHODCALLTYPE get_state(LONG* v) override {
    *v = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_appId(BSTR* v) override {
    *v = Text(app_id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_nextVersion(BSTR* v) override {
    *v = Text(next_version_);
    return S_OK;
  }
  // These values are the same for every state: 500 of 1000 bytes, 50 percent installed, error code
  // 12, extra code 34.
  HRESULT STDMETHODCALLTYPE get_downloadedBytes(LONGLONG* v) override {
    *v = 500;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_totalBytes(LONGLONG* v) override {
    *v = 1000;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_installProgress(LONG* v) override {
    *v = 50;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_errorCategory(LONG* v) override {
    *v = category_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_errorCode(LONG* v) override {
    *v = 12;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_extraCode1(LONG* v) override {
    *v = 34;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_installerText(BSTR* v) override {
    *v = Text(installer_text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_installerCommandLine(BSTR* v) override {
    *v = Text(L"run");
    return S_OK;
  }

 private:
  LONG state_;
  LONG category_;
  std::wstring app_id_;
  std::wstring next_version_;
  std::wstring installer_text_;
};

class CompleteStatus : public Object<ICompleteStatus> {
 public:
  CompleteStatus(LONG code, bool readable)
      : Object({__uuidof(ICompleteStatus), __uuidof(ICompleteStatusUser),
                __uuidof(ICompleteStatusSystem)}),
        code_(code),
        readable_(readable) {}

  // Fails only when made unreadable, as the 'u' mode does, so a client must cope with an
  // OnComplete whose code cannot be read.
  HRESULT STDMETHODCALLTYPE get_statusCode(LONG* v) override {
    if (!readable_) return E_UNEXPECTED;
    *v = code_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_statusMessage(BSTR* v) override {
    *v = Text(L"");
    return S_OK;
  }

 private:
  LONG code_;
  bool readable_;
};

class AppState : public Object<IUpdaterAppState> {
 public:
  explicit AppState(std::wstring app_id)
      : Object({__uuidof(IUpdaterAppState), __uuidof(IUpdaterAppStateUser),
                __uuidof(IUpdaterAppStateSystem), IID_IDispatch}),
        app_id_(std::move(app_id)) {}

  // The app state offers IDispatch only so that it can travel in a VT_DISPATCH variant. It reports
  // no type information, and its other three IDispatch methods return E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID,
                                          DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_appId(BSTR* v) override {
    *v = Text(app_id_);
    return S_OK;
  }
  // Every app reports the same version, ap, brand and ecp values; only the app id differs.
  HRESULT STDMETHODCALLTYPE get_version(BSTR* v) override {
    *v = Text(L"1.2.3");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ap(BSTR* v) override {
    *v = Text(L"beta");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_brandCode(BSTR* v) override {
    *v = Text(L"BRND");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_brandPath(BSTR* v) override {
    *v = Text(L"C:\\brand");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ecp(BSTR* v) override {
    *v = Text(L"C:\\ecp");
    return S_OK;
  }

 private:
  std::wstring app_id_;
};

// Takes over the state's creation reference and drops it after the call; an observer that wants
// the state longer must add its own.
void Report(IUpdaterObserver* observer, IUpdateState* state) {
  observer->OnStateChange(state);
  state->Release();
}

void Complete(IUpdaterObserver* observer, LONG code, bool readable) {
  // The status is made with one reference, which is dropped once OnComplete returns.
  ICompleteStatus* status = new CompleteStatus(code, readable);
  observer->OnComplete(status);
  status->Release();
}

// Answers one observer operation as its app id asks.
HRESULT Serve(const wchar_t* app_id, const wchar_t* language, bool second,
              IUpdaterObserver* observer) {
  // Every observer call counts, including those refused with 'r' and those that never answer.
  ++g_calls;
  // A null app id selects no mode and takes the echo path, reporting an empty app id.
  const wchar_t mode = app_id ? app_id[0] : L'\0';
  if (mode == L'r') return E_ACCESSDENIED;
  // The extra reference keeps the observer past the end of the call. The list is guarded because
  // calls may arrive on several threads at once, and neither OnStateChange nor OnComplete is ever
  // called.
  if (mode == L'h') {
    observer->AddRef();
    std::lock_guard<std::mutex> hold(g_lock);
    g_kept.push_back(observer);
    return S_OK;
  }
  // Nothing is held and nothing is called, so the observer goes without ever seeing OnComplete.
  if (mode == L'n') return S_OK;
  if (mode == L'u') {
    Complete(observer, 0, false);
    return S_OK;
  }
  if (mode == L's') {
    // Four states in order: state 4, state 11, state 8 with error category 8, and state 6. Then
    // the completion carries code 5.
    Report(observer, new UpdateState(4, 0, L"s1", L"", L""));
    Report(observer, new UpdateState(11, 0, L"bad-state", L"", L""));
    Report(observer, new UpdateState(8, 8, L"bad-category", L"", L""));
    Report(observer, new UpdateState(6, 0, L"s2", L"", L""));
    Complete(observer, 5, true);
    return S_OK;
  }
  // Example: CheckForUpdate with app id "x" gives app id "x", an empty next version (no language
  // is passed) and installer text "1". CheckForUpdate2 with language "de" gives "de" and "2".
  Report(observer,
         new UpdateState(7, 0, app_id ? app_id : L"", language ? language : L"",
                         second ? L"2" : L"1"));
  Complete(observer, 0, true);
  return S_OK;
}

class Updater : public Object<IUpdater2> {
 public:
  // With --no-updater2 the object still implements the IUpdater2 methods, but QueryInterface
  // refuses every IUpdater2 id, so a client must fall back to IUpdater.
  Updater()
      : Object(
            g_no_updater2
                ? std::vector<IID>{__uuidof(IUpdater), __uuidof(IUpdaterUser),
                                   __uuidof(IUpdaterSystem)}
                : std::vector<IID>{__uuidof(IUpdater), __uuidof(IUpdaterUser),
                                   __uuidof(IUpdaterSystem),
                                   __uuidof(IUpdater2), __uuidof(IUpdater2User),
                                   __uuidof(IUpdater2System)}) {}

  HRESULT STDMETHODCALLTYPE GetVersion(BSTR* version) override {
    *version = Text(L"1.0." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                    std::to_wstring(g_calls.load()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FetchPolicies(IUpdaterCallback* callback) override {
    // Calls back twice; a client keeping the last value sees 7.
    ++g_calls;
    callback->Run(3);
    callback->Run(7);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterApp(const WCHAR* app_id, const WCHAR*,
                                        const WCHAR*, const WCHAR*,
                                        const WCHAR*, const WCHAR*,
                                        IUpdaterCallback* callback) override {
    return Register(app_id, false, callback);
  }
  HRESULT STDMETHODCALLTYPE RunPeriodicTasks(IUpdaterCallback*) override {
    // Counted, but its callback is never run; the client learns of the end only when its callback
    // is released.
    ++g_calls;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckForUpdate(const WCHAR* app_id, LONG, LONG,
                                           IUpdaterObserver* o) override {
    return Serve(app_id, nullptr, false, o);
  }
  HRESULT STDMETHODCALLTYPE Update(const WCHAR* app_id, const WCHAR*, LONG,
                                   LONG, IUpdaterObserver* o) override {
    return Serve(app_id, nullptr, false, o);
  }
  HRESULT STDMETHODCALLTYPE UpdateAll(IUpdaterObserver* o) override {
    // UpdateAll takes the echo path with the app id "all", since 'a' selects no mode.
    return Serve(L"all", nullptr, false, o);
  }
  HRESULT STDMETHODCALLTYPE Install(const WCHAR* app_id, const WCHAR*,
                                    const WCHAR*, const WCHAR*, const WCHAR*,
                                    const WCHAR*, const WCHAR*, const WCHAR*,
                                    LONG, IUpdaterObserver* o) override {
    return Serve(app_id, nullptr, false, o);
  }
  HRESULT STDMETHODCALLTYPE CancelInstalls(const WCHAR*) override {
    // Counted and otherwise ignored.
    ++g_calls;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RunInstaller(const WCHAR* app_id, const WCHAR*,
                                         const WCHAR*, const WCHAR*,
                                         const WCHAR*,
                                         IUpdaterObserver* o) override {
    return Serve(app_id, nullptr, false, o);
  }
  HRESULT STDMETHODCALLTYPE
  GetAppStates(IUpdaterAppStatesCallback* callback) override {
    ++g_calls;
    wchar_t mode = L'G';
    {
      std::lock_guard<std::mutex> hold(g_lock);
      mode = g_app_states_mode;
    }
    VARIANT states;
    ::VariantInit(&states);
    // 'T' sends one dispatch pointer that is not in an array; VariantClear afterwards drops the
    // app's only reference.
    if (mode == L'T') {
      V_VT(&states) = VT_DISPATCH;
      V_DISPATCH(&states) = new AppState(L"single");
      callback->Run(states);
      ::VariantClear(&states);
      return S_OK;
    }
    std::vector<IDispatch*> apps;
    // 'E', like any mode other than 'G', 'N' and 'T', leaves the list empty, which yields an array
    // of zero elements.
    if (mode == L'G') {
      apps = {new AppState(L"app1"), new AppState(L"app2")};
    } else if (mode == L'N') {
      apps = {new AppState(L"app1"), nullptr, new AppState(L"app3")};
    }
    // A zero-based one-dimensional array, so element i sits at index i.
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_DISPATCH, 0,
                                               static_cast<ULONG>(apps.size()));
    for (LONG i = 0; i < static_cast<LONG>(apps.size()); ++i) {
      ::SafeArrayPutElement(array, &i, apps[i]);
      if (apps[i]) apps[i]->Release();
    }
    V_VT(&states) = VT_ARRAY | VT_DISPATCH;
    V_ARRAY(&states) = array;
    // After Run returns, VariantClear destroys the array together with the references it holds.
    callback->Run(states);
    ::VariantClear(&states);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterApp2(const WCHAR* app_id, const WCHAR*,
                                         const WCHAR*, const WCHAR*,
                                         const WCHAR*, const WCHAR*,
                                         const WCHAR*,
                                         IUpdaterCallback* callback) override {
    return Register(app_id, true, callback);
  }
  HRESULT STDMETHODCALLTYPE CheckForUpdate2(const WCHAR* app_id, LONG, LONG,
                                            const WCHAR* language,
                                            IUpdaterObserver* o) override {
    return Serve(app_id, language, true, o);
  }
  HRESULT STDMETHODCALLTYPE Update2(const WCHAR* app_id, const WCHAR*, LONG,
                                    LONG, const WCHAR* language,
                                    IUpdaterObserver* o) override {
    return Serve(app_id, language, true, o);
  }
  HRESULT STDMETHODCALLTYPE Install2(const WCHAR* app_id, const WCHAR*,
                                     const WCHAR*, const WCHAR*, const WCHAR*,
                                     const WCHAR*, const WCHAR*, const WCHAR*,
                                     const WCHAR*, LONG, const WCHAR* language,
                                     IUpdaterObserver* o) override {
    return Serve(app_id, language, true, o);
  }
  HRESULT STDMETHODCALLTYPE RunInstaller2(const WCHAR* app_id, const WCHAR*,
                                          const WCHAR*, const WCHAR*,
                                          const WCHAR*, const WCHAR* language,
                                          IUpdaterObserver* o) override {
    return Serve(app_id, language, true, o);
  }

 private:
  // Counted. An app id beginning with 'G', 'N', 'E' or 'T' sets what every later GetAppStates in
  // this process delivers, until another such Register. The reply is 2 through RegisterApp2 and 1
  // through RegisterApp.
  HRESULT Register(const WCHAR* app_id, bool second,
                   IUpdaterCallback* callback) {
    ++g_calls;
    const wchar_t mode = app_id ? app_id[0] : L'\0';
    if (mode == L'G' || mode == L'N' || mode == L'E' || mode == L'T') {
      std::lock_guard<std::mutex> hold(g_lock);
      g_app_states_mode = mode;
    }
    callback->Run(second ? 2 : 1);
    return S_OK;
  }
};

class UpdaterInternal : public Object<IUpdaterInternal> {
 public:
  UpdaterInternal()
      : Object({__uuidof(IUpdaterInternal), __uuidof(IUpdaterInternalUser),
                __uuidof(IUpdaterInternalSystem)}) {}

  // Always answers -1.
  HRESULT STDMETHODCALLTYPE Run(IUpdaterInternalCallback* callback) override {
    callback->Run(-1);
    return S_OK;
  }
  // Never calls its callback.
  HRESULT STDMETHODCALLTYPE Hello(IUpdaterInternalCallback*) override {
    return S_OK;
  }
};

// Class objects live for the process; they do not count in it.
template <typename T>
class Factory : public IClassFactory {
 public:
  // No reference is added, since these objects are not counted.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The factories are static and live as long as the process, so their reference counts are fixed
  // values and never free them.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The new object starts with one reference. A successful QueryInterface adds the caller's
  // reference before the creation reference is dropped. On failure the Release deletes the object,
  // and if it was the only one, the server count drops to zero and the process begins to end.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                           void** object) override {
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Set on every creation, including a refused one, so even a failed first activation stops
    // further activations.
    if (g_revoke_at_first) ::SetEvent(g_revoke_event);
    T* made = new T();
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
  }
  // Locks count in the server process like objects do, so a locked server stays up with no objects
  // alive.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ServerAddRef();
    } else {
      ServerRelease();
    }
    return S_OK;
  }
};

}  // namespace

int main() {
  // The switches are found anywhere in the command line, without parsing it.
  g_no_updater2 = std::wstring(::GetCommandLineW()).find(L"--no-updater2") !=
                  std::wstring::npos;
  g_revoke_at_first =
      std::wstring(::GetCommandLineW()).find(L"--revoke-at-first") !=
      std::wstring::npos;
  // The multi-threaded apartment is why calls may overlap, and why the call counter is atomic and
  // the kept observers and app-states mode sit behind a lock.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  g_exit_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_revoke_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Static so that they outlive every registration; one Updater factory serves both the user and
  // the system class.
  static Factory<Updater> updater_factory;
  static Factory<UpdaterInternal> internal_factory;
  const struct {
    const CLSID* clsid;
    IClassFactory* factory;
  } classes[] = {
      {&__uuidof(UpdaterUserClass), &updater_factory},
      {&__uuidof(UpdaterSystemClass), &updater_factory},
      {&__uuidof(UpdaterInternalUserClass), &internal_factory},
      {&__uuidof(UpdaterInternalSystemClass), &internal_factory},
  };
  std::vector<DWORD> cookies;
  for (const auto& entry : classes) {
    DWORD cookie = 0;
    // All classes are registered suspended and then resumed together, so no activation arrives
    // before the set is complete. A class that fails to register is skipped, and the others are
    // still served.
    if (SUCCEEDED(::CoRegisterClassObject(
            *entry.clsid, entry.factory, CLSCTX_LOCAL_SERVER,
            REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie))) {
      cookies.push_back(cookie);
    }
  }
  ::CoResumeClassObjects();
  // Returns on the first of the two: the last object gone, or the first activation under
  // --revoke-at-first.
  const HANDLE events[] = {g_exit_event, g_revoke_event};
  ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  // After revoking, no new activation arrives; the process then waits until every object handed
  // out has been released.
  for (DWORD cookie : cookies) ::CoRevokeClassObject(cookie);
  ::WaitForSingleObject(g_exit_event, INFINITE);
  ::CoUninitialize();
  return 0;
}
