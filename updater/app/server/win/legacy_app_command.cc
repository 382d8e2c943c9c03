/*
 * Serves legacy app commands over COM: an `IAppCommandWeb` object loads one registered command,
 * starts it with up to nine text substitutions, answers status, exit code and output queries, and
 * reports the outcome as a ping. Each `execute` hands a duplicate of the process handle and a
 * reference to the object to a blocking pool sequence. That sequence waits for the exit or the
 * time limit and then calls the ping sender, and the object's reference is dropped only when that
 * ping completes or is skipped. `SendPing` builds the ping from persisted app data on the RPC task
 * sequence. `ProcessLauncherImpl` uses the same object for `LaunchCmdElevated` and puts a
 * wait-and-query handle of the process into the caller's process.
 */
#include "updater/app/server/win/legacy_app_command.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "base/win/scoped_handle.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/server/win/com_arguments.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/usage_stats_permissions.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// What a command that outlived the wait reports: ERROR_TIMEOUT.
constexpr int32_t kTimedOutErrorCode = static_cast<int32_t>(0x800705B4);

// Command states of `status`.
constexpr UINT kStatusInit = 1;
constexpr UINT kStatusRunning = 2;
constexpr UINT kStatusComplete = 4;

// Each pair maps a scope's own interface id to the neutral `IAppCommandWeb`; the constructor hands
// the user and the system table to `IDispatchImpl`.
const IidPair kAppCommandUserIids[] = {
    {__uuidof(IAppCommandWebUser), __uuidof(IAppCommandWeb)}};
const IidPair kAppCommandSystemIids[] = {
    {__uuidof(IAppCommandWebSystem), __uuidof(IAppCommandWeb)}};

// The substitutions of `execute`: the leading texts, up to the first
// argument that is not one. A text reference that refers to nothing ends
// the walk too; a null text counts as empty.
std::vector<std::wstring> CollectSubstitutions(
    const std::vector<const VARIANT*>& arguments) {
  // For the arguments (text "a", text "b", empty, text "c") the result is {"a", "b"}: the empty
  // argument stops the walk, so "c" is never read. Nine empty arguments give an empty list.
  std::vector<std::wstring> texts;
  for (const VARIANT* argument : arguments) {
    const BSTR* text = nullptr;
    if (V_VT(argument) == VT_BSTR) {
      text = &V_BSTR(argument);
    } else if (V_VT(argument) == (VT_BSTR | VT_BYREF)) {
      text = V_BSTRREF(argument);
    }
    if (!text) break;
    texts.emplace_back(*text ? std::wstring(*text, ::SysStringLen(*text))
                             : std::wstring());
    VLOG(2) << "execute substitution_string: "
            << base::WideToUtf8(texts.back());
  }
  return texts;
}

// On the completion sequence: waits for the command, then reports it.
void CompleteAppCommand(ComPtr<AppCommandWebImpl> command,
                        AppCommandWebImpl::PingSender ping_sender,
                        UpdaterScope scope, std::string app_id,
                        std::string command_id, base::Process process,
                        HRESULT launch_result, base::OnceClosure end) {
  // Codes by outcome: a failed start gives its HRESULT with the launch-failed extra code; an exit
  // within the wait gives the exit code with extra code 0; a timeout gives the timeout code with
  // the timed-out extra code.
  int32_t error_code = 0;
  int32_t extra_code = 0;
  if (FAILED(launch_result)) {
    VLOG(2) << "operator(): AppCommand failed to launch: " << launch_result;
    error_code = launch_result;
    extra_code = kAppCommandLaunchFailedExtraCode;
  } else {
    uint32_t exit_code = 0;
    // Blocks this pool sequence for up to `AppCommandCompletionWait()` on its own duplicate
    // handle, independent of the object's `process_`, which `get_status` and `get_exitCode` keep
    // using.
    if (process.WaitForExitWithTimeout(AppCommandCompletionWait(),
                                       &exit_code)) {
      VLOG(2) << "AppCommand completed: " << exit_code;
      // The exit code is reinterpreted as signed: 0x80000001 becomes negative, and `SendPing` then
      // reports the result as failed.
      error_code = static_cast<int32_t>(exit_code);
    } else {
      VLOG(2) << "AppCommand timed out.";
      error_code = kTimedOutErrorCode;
      extra_code = kAppCommandTimedOutExtraCode;
    }
  }
  // The completion holds `command` until the ping answers or is skipped, and drops that reference
  // before `end` runs, so the object may be destroyed at that point if nothing else holds it.
  ping_sender.Run(scope, app_id, command_id, error_code, extra_code,
                  base::BindOnce(
                      [](ComPtr<AppCommandWebImpl> command, std::string app_id,
                         base::OnceClosure end, int result) {
                        VLOG(1) << "App command ping for appid: " << app_id
                                << " completed or was skipped: " << result;
                        command.Reset();
                        std::move(end).Run();
                      },
                      std::move(command), app_id, std::move(end)));
}

// Callers check `out` first. The length is passed explicitly, so the BSTR holds exactly
// `text.size()` characters.
HRESULT NewBstr(const std::wstring& text, BSTR* out) {
  *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

AppCommandWebImpl::AppCommandWebImpl()
    : IDispatchImpl(kAppCommandUserIids, kAppCommandSystemIids) {}

AppCommandWebImpl::~AppCommandWebImpl() = default;

HRESULT AppCommandWebImpl::RuntimeClassInitialize(
    UpdaterScope scope, const std::wstring& app_id,
    const std::wstring& command_id, PingSender ping_sender) {
  VLOG(2) << "RuntimeClassInitialize";
  // The runner is loaded first, but the scope, ids and sender are stored before its error is
  // checked, so they are set even when initialization fails.
  HResultOr<base::RefPtr<AppCommandRunner>> runner =
      AppCommandRunner::LoadFromRegistry(scope, app_id, command_id);
  scope_ = scope;
  app_id_ = base::WideToUtf8(app_id);
  command_id_ = base::WideToUtf8(command_id);
  ping_sender_ = std::move(ping_sender);
  if (const HRESULT* error = std::get_if<HRESULT>(&runner)) return *error;
  app_command_runner_ = std::get<base::RefPtr<AppCommandRunner>>(runner);
  return S_OK;
}

HRESULT AppCommandWebImpl::get_status(UINT* status) {
  if (!status) return E_INVALIDARG;
  base::AutoLock hold(lock_);
  // No handle means no process was started, so the status stays init. Otherwise the runner is
  // polled with a zero wait, which never blocks.
  if (!process_.HasValidHandle()) {
    *status = kStatusInit;
  } else {
    *status = app_command_runner_->TimedWait(base::TimeDelta())
                  ? kStatusComplete
                  : kStatusRunning;
  }
  return S_OK;
}

HRESULT AppCommandWebImpl::get_exitCode(DWORD* exit_code) {
  if (!exit_code) return E_INVALIDARG;
  base::AutoLock hold(lock_);
  uint32_t code = 0;
  // A zero wait only polls: if the process is still running or was never started, `exit_code` is
  // left untouched and the call returns S_FALSE.
  if (!process_.HasValidHandle() ||
      !process_.WaitForExitWithTimeout(base::TimeDelta(), &code)) {
    return S_FALSE;
  }
  *exit_code = code;
  return S_OK;
}

HRESULT AppCommandWebImpl::get_output(BSTR* output) {
  if (!output) return E_INVALIDARG;
  // The runner's UTF-8 output is converted to UTF-16 for the new BSTR.
  return NewBstr(base::Utf8ToWide(app_command_runner_->GetOutput()), output);
}

HRESULT AppCommandWebImpl::execute(VARIANT substitution1, VARIANT substitution2,
                                   VARIANT substitution3, VARIANT substitution4,
                                   VARIANT substitution5, VARIANT substitution6,
                                   VARIANT substitution7, VARIANT substitution8,
                                   VARIANT substitution9) {
  // The lock is held across the start so two concurrent calls cannot both launch, and once a
  // handle exists every later call is refused. A start that failed without a handle leaves
  // `process_` invalid, so a later call may try again.
  base::AutoLock hold(lock_);
  if (process_.HasValidHandle()) return E_UNEXPECTED;
  const std::vector<std::wstring> substitutions =
      CollectSubstitutions({&substitution1, &substitution2, &substitution3,
                            &substitution4, &substitution5, &substitution6,
                            &substitution7, &substitution8, &substitution9});
  // `Run` receives `process_` and leaves the started process's handle there.
  const HRESULT hr = app_command_runner_->Run(substitutions, process_);

  // Every call reports its own outcome, a failed start included.
  AppServerPostRpcTaskOnRunner(
      base::CreatePoolSequencedTaskRunner(base::TaskTraits().WithMayBlock()),
      base::BindOnce(&CompleteAppCommand, ComPtr<AppCommandWebImpl>(this),
                     ping_sender_, scope_, app_id_, command_id_,
                     process_.HasValidHandle() ? process_.DuplicateProcess()
                                               : base::Process(),
                     hr));
  // The start's result is returned at once; the wait and the ping happen later on the pool
  // sequence.
  return hr;
}

void AppCommandWebImpl::SendPing(UpdaterScope scope, const std::string& app_id,
                                 const std::string& command_id,
                                 int32_t error_code, int32_t extra_code1,
                                 base::OnceCallback<void(int)> completion) {
  VLOG(2) << "SendPing";
  // With usage stats off, nothing is sent, but the completion still runs with 0, posted as an RPC
  // task rather than called inline.
  if (!AnyAppEnablesUsageStats(scope)) {
    AppServerPostRpcTask(base::BindOnce(std::move(completion), 0));
    return;
  }
  AppServerPostRpcTask(base::BindOnce(
      [](std::string app_id, std::string command_id, int32_t error_code,
         int32_t extra_code1, base::OnceCallback<void(int)> completion) {
        // Runs as an RPC task. Without a configurator the completion gets -1 and no ping is sent.
        base::RefPtr<Configurator> config = GetAppServerSingleton()->config();
        if (!config) {
          std::move(completion).Run(-1);
          return;
        }
        base::RefPtr<PersistedData> persisted_data = config->GetPersistedData();
        update_client::CrxComponent component;
        component.app_id = app_id;
        component.ap = persisted_data->GetAP(app_id);
        component.brand = persisted_data->GetBrandCode(app_id);
        component.version = persisted_data->GetProductVersion(app_id);
        // Like every ping of the updater's own: the update servers that a
        // deployment configures decide the transport.
        component.requires_secure_urls = false;
        update_client::PingEventParams params;
        params.event_type = kAppCommandEventType;
        // Any non-negative code gives result 1, exit code 0 included. A negative one, such as a
        // failed start's HRESULT or the timeout code, gives 0.
        params.result = error_code >= 0 ? 1 : 0;
        params.error_category = 0;
        params.error_code = error_code;
        params.extra_code1 = extra_code1;
        params.app_command_id = command_id;
        base::RefPtr<update_client::UpdateClient> client =
            update_client::CreateUpdateClient(config);
        // The client reference is bound into the completion, so the client lives until its ping
        // answers; the update_client error is passed on as an int.
        client->SendPing(
            component, params,
            base::BindOnce(
                [](base::RefPtr<update_client::UpdateClient>,
                   base::OnceCallback<void(int)> completion,
                   update_client::Error error) {
                  std::move(completion).Run(static_cast<int>(error));
                },
                client, std::move(completion)));
      },
      app_id, command_id, error_code, extra_code1, std::move(completion)));
}

ProcessLauncherImpl::ProcessLauncherImpl() = default;
ProcessLauncherImpl::~ProcessLauncherImpl() = default;

// `*object` is cleared before the id check, so a refused id leaves it null.
HRESULT ProcessLauncherImpl::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != __uuidof(IProcessLauncher) &&
      iid != __uuidof(IProcessLauncherSystem) &&
      iid != __uuidof(IProcessLauncher2) &&
      iid != __uuidof(IProcessLauncher2System)) {
    return E_NOINTERFACE;
  }
  // The four share one vtable: the system names differ only by id.
  *object = static_cast<IProcessLauncher2*>(this);
  AddRef();
  return S_OK;
}

// The count starts at 0. `Release` deletes the object when the count returns to 0, and the value
// it returns was read before the delete.
ULONG ProcessLauncherImpl::AddRef() { return ++refs_; }

ULONG ProcessLauncherImpl::Release() {
  const ULONG refs = --refs_;
  if (refs == 0) delete this;
  return refs;
}

HRESULT ProcessLauncherImpl::LaunchCmdLine(LPWSTR) {
  LOG(ERROR) << "Reached unimplemented COM method: LaunchCmdLine";
  return E_NOTIMPL;
}

HRESULT ProcessLauncherImpl::LaunchBrowser(DWORD, LPWSTR) {
  LOG(ERROR) << "Reached unimplemented COM method: LaunchBrowser";
  return E_NOTIMPL;
}

HRESULT ProcessLauncherImpl::LaunchCmdLineEx(LPWSTR, DWORD*, ULONG_PTR*,
                                             ULONG_PTR*) {
  LOG(ERROR) << "Reached unimplemented COM method: LaunchCmdLineEx";
  return E_NOTIMPL;
}

HRESULT ProcessLauncherImpl::LaunchCmdElevated(LPWSTR app_guid, LPWSTR cmd_id,
                                               DWORD caller_proc_id,
                                               ULONG_PTR* proc_handle) {
  VLOG(2) << "LaunchCmdElevated";
  // Both ids must convert to UTF-8 within `kMaxStringLength`, and a handle slot must be given.
  if (!ToRequiredUtf8(app_guid, kMaxStringLength) ||
      !ToRequiredUtf8(cmd_id, kMaxStringLength) || !proc_handle) {
    return E_INVALIDARG;
  }
  // PROCESS_DUP_HANDLE on the caller is what lets `DuplicateHandle` place a handle into that
  // process.
  base::win::ScopedWinHandle caller(
      ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, caller_proc_id));
  if (!caller.IsValid()) {
    const HRESULT hr = HResultFromLastError();
    VLOG(1) << "failed to open caller's handle " << hr;
    return hr;
  }
  ComPtr<AppCommandWebImpl> command;
  // Always machine-wide, with the standard ping sender.
  HRESULT hr = base::win::MakeAndInitialize<AppCommandWebImpl>(
      &command, UpdaterScope::kSystem, std::wstring(app_guid),
      std::wstring(cmd_id), base::BindRepeating(&AppCommandWebImpl::SendPing));
  if (FAILED(hr)) return hr;
  // An empty VARIANT stops the substitution walk at once, so the command runs with no
  // substitutions.
  VARIANT none;
  ::VariantInit(&none);
  hr = command->execute(none, none, none, none, none, none, none, none, none);
  if (FAILED(hr)) return hr;
  // By here the completion task already holds a reference and a duplicate handle, so a failure
  // below still leaves the command running and its ping sent.
  HANDLE duplicate = nullptr;
  // The duplicate is created inside the caller's process with only SYNCHRONIZE and limited query
  // rights, so its value has meaning only in that process.
  if (!::DuplicateHandle(::GetCurrentProcess(), command->process().GetHandle(),
                         caller.Get(), &duplicate,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         0)) {
    hr = HResultFromLastError();
    VLOG(1) << "Failed to duplicate the handle " << hr;
    return hr;
  }
  *proc_handle = reinterpret_cast<ULONG_PTR>(duplicate);
  return S_OK;
}

}  // namespace updater
