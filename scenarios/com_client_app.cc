// A test-only app that drives the machine's updater over COM as an app
// would: the system classes created by CoCreateInstance, calls through the
// type-library marshaller. One line per step goes to the file OUTPUT; the
// exit code is 0 when every step ended as the command expects.
//
//   scenario_com_app OUTPUT updater APP VERSION
//       registers APP at VERSION through IUpdater, checks for an update,
//       then updates: "register <result>", "check <completion code>",
//       "update <completion code> <last state>"
//   scenario_com_app OUTPUT bundle APP
//       a legacy client's bundle installs APP: "installed <version>"
//   scenario_com_app OUTPUT command APP ID ARGUMENT
//       runs the app command ID of the installed APP with ARGUMENT:
//       "command <exit code>", then its output
//   scenario_com_app OUTPUT policy APP
//       reads the legacy policy status: "period <source> <value>",
//       "updates <source> <value>" (APP's update policy)

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/updater_idl.h"

namespace {

using Microsoft::WRL::ComPtr;
using updater::DynamicIIDsImpl;
using updater::UpdaterScope;

// Each wait for a callback, observer or polled state is bounded by this many milliseconds (240
// seconds); the polling loops below count up to it in 200 ms or 100 ms steps.
constexpr DWORD kWaitMs = 240'000;
// The two state values that end the polling of a bundle install; any other value keeps the loop
// waiting.
constexpr LONG kInstallComplete = 14;
constexpr LONG kError = 17;
// The app command status that ends the polling of RunCommand.
constexpr UINT kCommandCompleted = 4;
// The priority passed to CheckForUpdate and Update.
constexpr LONG kForeground = 2;

// Opened by wmain from the first argument; until then Print writes nothing.
FILE* g_output = nullptr;

// The format attribute lets the compiler check each format string against its arguments. Each call
// flushes, so the file holds every step reached even if the process is ended during a long wait.
__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
  if (!g_output) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(g_output, format, arguments);
  va_end(arguments);
  std::fflush(g_output);
}

// A null BSTR becomes an empty string rather than being converted.
std::string Narrow(BSTR text) {
  return text ? base::WideToUtf8(text) : std::string();
}

// Receives the single result of RegisterApp. Run stores the result and signals the event; Wait
// blocks on that event for at most kWaitMs.
class Callback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  Callback() : DynamicIIDsImpl(UpdaterScope::kSystem) {}
  IFACEMETHODIMP Run(LONG result) override {
    result_ = result;
    done_.Signal();
    return S_OK;
  }
  // Empty when no result arrived in time; result_ otherwise holds what Run stored.
  std::optional<LONG> Wait() {
    if (!done_.TimedWait(base::TimeDelta::FromMilliseconds(kWaitMs)))
      return std::nullopt;
    return result_;
  }

 private:
  LONG result_ = -1;
  base::WaitableEvent done_;
};

// Tracks an update or check: each OnStateChange overwrites last_state_, so it holds the state seen
// last before OnComplete stores the completion code and releases Wait.
class Observer : public DynamicIIDsImpl<IUpdaterObserver> {
 public:
  Observer() : DynamicIIDsImpl(UpdaterScope::kSystem) {}
  IFACEMETHODIMP OnStateChange(IUpdateState* state) override {
    state->get_state(&last_state_);
    return S_OK;
  }
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override {
    status->get_statusCode(&code_);
    done_.Signal();
    return S_OK;
  }
  std::optional<LONG> Wait() {
    if (!done_.TimedWait(base::TimeDelta::FromMilliseconds(kWaitMs)))
      return std::nullopt;
    return code_;
  }
  LONG last_state() const { return last_state_; }

 private:
  LONG code_ = -1;
  LONG last_state_ = -1;
  base::WaitableEvent done_;
};

// A braced GUID is 38 characters plus the terminator, so 40 wide characters always fit.
std::wstring GuidText(const GUID& guid) {
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

// A text value of HKLM\Software\Classes\`path`, or "<absent ERROR>".
std::string ClassesValue(const std::wstring& path, const wchar_t* name) {
  wchar_t value[512] = {};
  // The size is in bytes; leaving one wide character out keeps the buffer's last element zero, so
  // a value that fills the rest stays terminated.
  DWORD size = sizeof(value) - sizeof(wchar_t);
  const LSTATUS status = ::RegGetValueW(
      HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + path).c_str(), name,
      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
      &size);
  // A failed read yields the status number in the text instead of the value, so a missing key
  // shows up in the printed line.
  return status == ERROR_SUCCESS ? base::WideToUtf8(value)
                                 : "<absent " + std::to_string(status) + ">";
}

// What COM reads to reach `clsid` and to marshal `iid`, as it stands the
// moment an activation failed: the class's AppID and local server, the
// service the AppID names and whether it runs, and the interface's proxy
// and type library. A failure that comes once in many runs is named by
// this, not by a rerun.
void PrintRegistration(const CLSID& clsid, const IID& iid) {
  // Follows the path COM takes: class key to AppID, AppID to service, then the interface key to
  // its proxy and type library. Each step's key is built from the value printed before it, so an
  // absent value makes the next lookup use that "<absent ...>" text as its key.
  const std::wstring class_key = L"CLSID\\" + GuidText(clsid);
  const std::string appid = ClassesValue(class_key, L"AppID");
  Print("  class %s: AppID %s, LocalServer32 %s\n",
        base::WideToUtf8(GuidText(clsid)).c_str(), appid.c_str(),
        ClassesValue(class_key + L"\\LocalServer32", nullptr).c_str());
  const std::wstring appid_key = L"AppID\\" + base::Utf8ToWide(appid);
  const std::string service = ClassesValue(appid_key, L"LocalService");
  Print("  appid: LocalService %s, ServiceParams %s\n", service.c_str(),
        ClassesValue(appid_key, L"ServiceParams").c_str());
  // Only connect and status-query rights are asked for; if QueryServiceStatusEx fails, no service
  // line is printed at all.
  if (SC_HANDLE manager =
          ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    SC_HANDLE handle = ::OpenServiceW(
        manager, base::Utf8ToWide(service).c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status = {};
    DWORD size = 0;
    if (!handle) {
      Print("  service: not opened (%lu)\n", ::GetLastError());
    } else if (::QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<BYTE*>(&status),
                                      sizeof(status), &size)) {
      Print("  service: state %lu, process %lu, exit %lu/%lu\n",
            status.dwCurrentState, status.dwProcessId, status.dwWin32ExitCode,
            status.dwServiceSpecificExitCode);
    }
    if (handle) ::CloseServiceHandle(handle);
    ::CloseServiceHandle(manager);
  }
  const std::wstring interface_key = L"Interface\\" + GuidText(iid);
  const std::string typelib =
      ClassesValue(interface_key + L"\\TypeLib", nullptr);
  const std::string version =
      ClassesValue(interface_key + L"\\TypeLib", L"Version");
  Print("  interface %s: ProxyStubClsid32 %s, TypeLib %s %s\n",
        base::WideToUtf8(GuidText(iid)).c_str(),
        ClassesValue(interface_key + L"\\ProxyStubClsid32", nullptr).c_str(),
        typelib.c_str(), version.c_str());
  // The win64 path of the type library, under its version and the locale id 0.
  Print("  typelib win64: %s\n",
        ClassesValue(L"TypeLib\\" + base::Utf8ToWide(typelib) + L"\\" +
                         base::Utf8ToWide(version) + L"\\0\\win64",
                     nullptr)
            .c_str());
}

// Asks only for an out-of-process server. On failure it prints the HRESULT, the milliseconds
// spent, and the registration COM relied on, then returns a null pointer that each caller turns
// into exit code 1.
template <typename Interface>
ComPtr<Interface> Create(const CLSID& clsid) {
  ComPtr<Interface> object;
  const ULONGLONG start = ::GetTickCount64();
  const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                                        IID_PPV_ARGS(&object));
  if (FAILED(hr)) {
    Print("create failed 0x%08lx after %lu ms\n", hr,
          static_cast<unsigned long>(::GetTickCount64() - start));
    PrintRegistration(clsid, __uuidof(Interface));
  }
  return object;
}

// Ends the line and reports whether `hr` succeeded.
bool Check(const char* step, HRESULT hr) {
  if (FAILED(hr)) Print("%s failed 0x%08lx\n", step, hr);
  return SUCCEEDED(hr);
}

// Three steps in order, each started only after the previous one ended. A failed or timed-out
// registration stops here; a check's completion code is printed but does not stop the update; only
// an update completion code of 0 gives exit code 0.
int UpdateThroughUpdater(const std::wstring& app, const std::wstring& version) {
  ComPtr<IUpdaterSystem> updater =
      Create<IUpdaterSystem>(__uuidof(UpdaterSystemClass));
  if (!updater) return 1;
  // The callback object is handed to the system interface through pointer casts of the same
  // object, and the same casts are reversed below to reach its Wait.
  ComPtr<IUpdaterCallbackSystem> callback(
      reinterpret_cast<IUpdaterCallbackSystem*>(
          static_cast<IUpdaterCallback*>(new Callback())));
  if (!Check("register",
             updater->RegisterApp(app.c_str(), L"", L"", L"", version.c_str(),
                                  L"", callback.Get()))) {
    return 1;
  }
  const std::optional<LONG> registered =
      static_cast<Callback*>(
          reinterpret_cast<IUpdaterCallback*>(callback.Get()))
          ->Wait();
  Print("register %ld\n", registered.value_or(-1));
  // An empty optional compares unequal to 0, so a timeout fails here too.
  if (registered != 0) return 1;

  auto* check = new Observer();
  ComPtr<IUpdaterObserverSystem> check_holder(
      reinterpret_cast<IUpdaterObserverSystem*>(
          static_cast<IUpdaterObserver*>(check)));
  if (!Check("check", updater->CheckForUpdate(app.c_str(), kForeground, 0,
                                              check_holder.Get()))) {
    return 1;
  }
  Print("check %ld\n", check->Wait().value_or(-1));

  auto* update = new Observer();
  ComPtr<IUpdaterObserverSystem> update_holder(
      reinterpret_cast<IUpdaterObserverSystem*>(
          static_cast<IUpdaterObserver*>(update)));
  if (!Check("update", updater->Update(app.c_str(), L"", kForeground, 0,
                                       update_holder.Get()))) {
    return 1;
  }
  const std::optional<LONG> updated = update->Wait();
  Print("update %ld %ld\n", updated.value_or(-1), update->last_state());
  return updated == 0 ? 0 : 1;
}

// createAppBundleWeb yields an IDispatch; As queries it for the system bundle interface. Either
// failure prints "bundle failed" and returns null.
ComPtr<IAppBundleWebSystem> NewBundle(
    const ComPtr<IPendraUpdate3WebSystem>& web) {
  ComPtr<IDispatch> dispatch;
  ComPtr<IAppBundleWebSystem> bundle;
  if (!Check("bundle", web->createAppBundleWeb(&dispatch)) ||
      !Check("bundle", dispatch.As(&bundle))) {
    return nullptr;
  }
  return bundle;
}

// Index 0 is the app the caller created just before on this bundle.
ComPtr<IAppWebSystem> FirstApp(IAppBundleWebSystem* bundle) {
  ComPtr<IDispatch> dispatch;
  ComPtr<IAppWebSystem> app;
  if (!Check("app", bundle->get_appWeb(0, &dispatch)) ||
      !Check("app", dispatch.As(&app))) {
    return nullptr;
  }
  return app;
}

int InstallThroughBundle(const std::wstring& app_id) {
  ComPtr<IPendraUpdate3WebSystem> web =
      Create<IPendraUpdate3WebSystem>(__uuidof(PendraUpdate3WebSystemClass));
  if (!web) return 1;
  ComPtr<IAppBundleWebSystem> bundle = NewBundle(web);
  if (!bundle) return 1;
  base::win::OwnedBstr id(app_id), brand(L""), language(L"en");
  if (!Check("createApp", bundle->createApp(id.Get(), brand.Get(),
                                            language.Get(), nullptr)) ||
      !Check("install", bundle->install())) {
    return 1;
  }
  ComPtr<IAppWebSystem> app = FirstApp(bundle.Get());
  if (!app) return 1;
  LONG value = 0;
  // Polls the app's state every 200 ms, at most 1200 times. If time runs out, value holds the last
  // state read, which is then printed as the state the install ended in.
  for (DWORD waited = 0; waited < kWaitMs; waited += 200) {
    ComPtr<IDispatch> state_dispatch;
    ComPtr<ICurrentStateSystem> state;
    if (!Check("state", app->get_currentState(&state_dispatch)) ||
        !Check("state", state_dispatch.As(&state)) ||
        !Check("state", state->get_stateValue(&value))) {
      return 1;
    }
    if (value == kInstallComplete || value == kError) break;
    ::Sleep(200);
  }
  ComPtr<IDispatch> version_dispatch;
  ComPtr<IAppVersionWebSystem> version;
  base::win::OwnedBstr text;
  // The version is read only after the complete state; an error state or a timeout skips the
  // version calls and reports the state instead.
  if (value != kInstallComplete ||
      !Check("version", app->get_currentVersionWeb(&version_dispatch)) ||
      !Check("version", version_dispatch.As(&version)) ||
      !Check("version", version->get_version(text.Receive()))) {
    Print("install ended in state %ld\n", value);
    return 1;
  }
  Print("installed %s\n", Narrow(text.Get()).c_str());
  return 0;
}

// An error variant carrying DISP_E_PARAMNOTFOUND is the Automation convention for an omitted
// optional argument; execute gets one real argument and eight of these.
VARIANT Missing() {
  VARIANT v;
  ::VariantInit(&v);
  V_VT(&v) = VT_ERROR;
  V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
  return v;
}

int RunCommand(const std::wstring& app_id, const std::wstring& command_id,
               const std::wstring& argument) {
  ComPtr<IPendraUpdate3WebSystem> web =
      Create<IPendraUpdate3WebSystem>(__uuidof(PendraUpdate3WebSystemClass));
  if (!web) return 1;
  ComPtr<IAppBundleWebSystem> bundle = NewBundle(web);
  if (!bundle) return 1;
  base::win::OwnedBstr id(app_id), name(command_id), text(argument);
  if (!Check("createInstalledApp", bundle->createInstalledApp(id.Get())))
    return 1;
  ComPtr<IAppWebSystem> app = FirstApp(bundle.Get());
  ComPtr<IDispatch> dispatch;
  ComPtr<IAppCommandWebSystem> command;
  if (!app || !Check("command", app->get_command(name.Get(), &dispatch)) ||
      !Check("command", dispatch.As(&command))) {
    return 1;
  }
  VARIANT first;
  ::VariantInit(&first);
  V_VT(&first) = VT_BSTR;
  // The variant borrows the BSTR owned by `text` and is never cleared, so `text` alone frees it.
  V_BSTR(&first) = text.Get();
  if (!Check("execute",
             command->execute(first, Missing(), Missing(), Missing(), Missing(),
                              Missing(), Missing(), Missing(), Missing()))) {
    return 1;
  }
  UINT status = 0;
  // Polls every 100 ms until the completed status, sleeping only while it has not yet arrived.
  for (DWORD waited = 0; waited < kWaitMs && status != kCommandCompleted;
       waited += 100) {
    if (!Check("status", command->get_status(&status))) return 1;
    if (status != kCommandCompleted) ::Sleep(100);
  }
  DWORD exit_code = 0;
  base::win::OwnedBstr output;
  if (status != kCommandCompleted ||
      !Check("exitCode", command->get_exitCode(&exit_code)) ||
      !Check("output", command->get_output(output.Receive()))) {
    return 1;
  }
  // The command's output follows on its own line; the scenario test searches it for the argument
  // it passed.
  Print("command %lu\n%s\n", exit_code, Narrow(output.Get()).c_str());
  return 0;
}

// A null value returns false without printing; otherwise prints one line of name, source and
// value.
bool PrintValue(const char* name, IPolicyStatusValueSystem* value) {
  base::win::OwnedBstr source, text;
  if (!value || !Check(name, value->get_source(source.Receive())) ||
      !Check(name, value->get_value(text.Receive()))) {
    return false;
  }
  Print("%s %s %s\n", name, Narrow(source.Get()).c_str(),
        Narrow(text.Get()).c_str());
  return true;
}

int ReadPolicyStatus(const std::wstring& app_id) {
  ComPtr<IPolicyStatus2System> status =
      Create<IPolicyStatus2System>(__uuidof(PolicyStatusSystemClass));
  if (!status) return 1;
  ComPtr<IPolicyStatusValueSystem> period, updates;
  base::win::OwnedBstr id(app_id);
  if (!Check("period", status->get_lastCheckPeriodMinutes(&period)) ||
      !Check("updates",
             status->get_effectivePolicyForAppUpdates(id.Get(), &updates))) {
    return 1;
  }
  // The && stops after a failed "period", so "updates" is printed only when "period" was.
  return PrintValue("period", period.Get()) &&
                 PrintValue("updates", updates.Get())
             ? 0
             : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // COM runs in the multithreaded apartment, so callbacks arrive on other threads while this one
  // waits on an event or sleeps.
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  // Exit code 2 marks bad usage (too few arguments, unopened output, unknown verb or wrong count)
  // and stays apart from 1, which marks a step that failed.
  if (!com.Succeeded() || argc < 4) return 2;
  g_output = ::_wfopen(argv[1], L"wb");
  if (!g_output) return 2;
  const std::wstring verb = argv[2];
  int result = 2;
  // Each verb requires its exact argument count; a mismatch leaves result at 2 and writes nothing
  // to the output.
  if (verb == L"updater" && argc == 5) {
    result = UpdateThroughUpdater(argv[3], argv[4]);
  } else if (verb == L"bundle" && argc == 4) {
    result = InstallThroughBundle(argv[3]);
  } else if (verb == L"command" && argc == 6) {
    result = RunCommand(argv[3], argv[4], argv[5]);
  } else if (verb == L"policy" && argc == 4) {
    result = ReadPolicyStatus(argv[3]);
  }
  std::fclose(g_output);
  return result;
}
