#include "updater/app/app_install_controller.h"

#include <windows.h>

#include <olectl.h>
#include <shlobj.h>
#include <wrl/client.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/escape.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "updater/constants.h"
#include "updater/deployment_urls.h"
#include "updater/external_constants.h"
#include "updater/tag.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"
#include "updater/win/offline_manifest.h"
#include "updater/win/ui/install_observer_forwarder.h"
#include "updater/win/ui/l10n_util.h"
#include "updater/win/ui/progress_wnd.h"
#include "updater/win/ui/ui_closure_queue.h"
#include "updater/win/ui/ui_message_loop.h"
#include "updater/win/ui/webview2_progress_wnd.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;

// Window and minimum range handed to both the download and install progress samplers.
constexpr base::TimeDelta kSampleWindow = base::TimeDelta::FromSeconds(5);
constexpr base::TimeDelta kMinimumSampleRange = base::TimeDelta::FromSeconds(1);

// Does nothing when the tag carries no consent; otherwise stores the consent as a DWORD of 1 or 0
// in the app's ClientState key in the 32-bit registry view.
void WriteUsageStatsConsent(UpdaterScope scope, const std::string& app_id,
                            std::optional<bool> usage_stats) {
  if (!usage_stats) return;
  const HKEY root = ScopeToRegistryRoot(scope);
  base::win::RegistryKey key(root, GetAppClientStateKeyUtf8(app_id).c_str(),
                             KEY_SET_VALUE | KEY_WOW64_32KEY);
  // A key that failed to open is reported like a missing key, so both cases take the logged early
  // return below.
  const LONG result =
      key.Valid() ? key.WriteValueDW(L"usagestats", *usage_stats ? 1 : 0)
                  : ERROR_FILE_NOT_FOUND;
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Error writing usage stats for " << app_id << ":" << result;
    return;
  }
  // Only after the ClientState write succeeded, and only for system scope, any per-app usagestats
  // value under the HKLM medium key is removed.
  if (scope == UpdaterScope::kSystem) {
    base::win::RegistryKey medium(
        HKEY_LOCAL_MACHINE,
        (std::wstring(kClientStateMediumKey) + base::Utf8ToWide(app_id))
            .c_str(),
        KEY_SET_VALUE | KEY_WOW64_32KEY);
    if (medium.Valid()) medium.DeleteValue(L"usagestats");
  }
}

// Yields nullopt when the tag has no arguments, which makes WriteUsageStatsConsent a no-op.
std::optional<bool> TagUsageStats() {
  const TagParsingResult tag = GetTagArgs();
  return tag.tag_args ? tag.tag_args->usage_stats_enable : std::nullopt;
}

// Formats an HRESULT as hex for logs; a 32-bit value needs at most "0x" plus eight digits and the
// terminator, which fits the 16-byte buffer. The # flag adds no prefix for zero, so 0 prints as
// "0".
std::string HexText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%#lx", static_cast<unsigned long>(hr));
  return text;
}

std::wstring Localized(uint32_t message_id, const std::string& language) {
  return GetLocalizedString(message_id, base::Utf8ToWide(language));
}

// Shows nothing; ends the interface's loop as soon as the install ends.
class SilentInstallObserver : public ProgressObserver {
 public:
  // The events sink is the controller itself, which outlives this observer because RunUI resets
  // the observer before releasing anything.
  explicit SilentInstallObserver(ui::ProgressWindowEvents* events)
      : events_(events) {}

  void OnCheckingForUpdates() override {}
  void OnUpdateAvailable(const std::string&, const std::wstring&,
                         const base::Version&) override {}
  void OnWaitingToDownload(const std::string&, const std::wstring&) override {}
  void OnDownloading(const std::string&, const std::wstring&,
                     const std::optional<base::TimeDelta>&, int) override {}
  void OnWaitingRetryDownload(const std::string&, const std::wstring&,
                              base::Time) override {}
  void OnWaitingToInstall(const std::string&, const std::wstring&) override {}
  void OnInstalling(const std::string&, const std::wstring&,
                    const std::optional<base::TimeDelta>&, int) override {}
  void OnPause() override {}
  // Each progress callback above is ignored; only completion matters, and it always ends the UI
  // message loop through DoExit after any launch commands have run.
  void OnComplete(const CompletionSummary& summary) override {
    VLOG(1) << "OnComplete";
    // A silent install runs an app's launch command only when asked to.
    if (base::CommandLine::ForCurrentProcess()->HasSwitch("alwayslaunchcmd")) {
      base::win::ComInitializer com(base::win::ComInitializer::kMTA);
      LaunchCmdLines(summary);
    }
    events_->DoExit();
  }

 private:
  ui::ProgressWindowEvents* const events_;
};

// Puts the app's logo from the logo server into the window's picture
// control; a logo that does not load leaves the control empty.
void LoadLogo(const std::string& app_id, HWND progress_hwnd) {
  // An empty logo base URL turns logo loading off.
  const std::string base_url = CreateExternalConstants()->AppLogoUrl();
  if (base_url.empty()) {
    VLOG(1) << "LoadLogo"
            << "No url specified";
    return;
  }
  // The URL is the base, the escaped app id, ".bmp" and the preferred language, for example base +
  // "myapp.bmp?lang=en".
  const std::string url = base_url + base::EscapeForUrl(app_id) + ".bmp?lang=" +
                          base::WideToUtf8(GetPreferredLanguage());
  Microsoft::WRL::ComPtr<IPicture> picture;
  std::wstring wide_url = base::Utf8ToWide(url);
  // Runs on a COM single-threaded pool thread, which the OLE picture loader is called from.
  HRESULT hr = ::OleLoadPicturePath(wide_url.data(), nullptr, 0, 0,
                                    IID_PPV_ARGS(&picture));
  if (FAILED(hr)) {
    VLOG(1) << "LoadLogo"
            << "::OleLoadPicturePath failed: " << url << ": " << HexText(hr)
            << ": "
            << base::WideToUtf8(DescribeSystemError(static_cast<uint32_t>(hr)));
    return;
  }
  OLE_HANDLE handle = 0;
  hr = picture->get_Handle(&handle);
  if (FAILED(hr)) {
    VLOG(1) << "LoadLogo"
            << "picture->get_Handle failed: " << HexText(hr) << ": "
            << base::WideToUtf8(DescribeSystemError(static_cast<uint32_t>(hr)));
    return;
  }
  // The window may have closed while the picture was downloading, so its handle is checked again
  // just before use.
  if (!::IsWindow(progress_hwnd)) {
    VLOG(1) << "LoadLogo"
            << "progress_hwnd not valid anymore";
    return;
  }
  // The picture owns its bitmap handle, so a copy is handed to the static control through
  // STM_SETIMAGE.
  HANDLE copy =
      ::CopyImage(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                  IMAGE_BITMAP, 0, 0, LR_COPYRETURNORG);
  ::SendDlgItemMessageW(progress_hwnd, ui::kAppLogoId, STM_SETIMAGE,
                        IMAGE_BITMAP, reinterpret_cast<LPARAM>(copy));
}

}  // namespace

// For example app id "x" with error 5 gives the deployment support URL followed by
// "?product=x&error=5".
url::Url MakeHelpUrl(const std::string& app_id, int32_t error_code) {
  return url::Url(std::string(kDeploymentSupportUrl) +
                  "?product=" + base::EscapeForUrl(app_id) +
                  "&error=" + std::to_string(error_code));
}

// Builds a summary holding exactly one app entry. A kNotStarted state yields a startup error
// attributed to the updater itself; kUpdated and kUpdateError also fill the entry from the
// installer's results; kNoUpdate leaves the entry's fields at their defaults. Any other state
// stops the process.
CompletionSummary MakeCompletionInfo(const UpdateService::UpdateState& state,
                                     const std::string& language) {
  CompletionSummary completion;
  AppCompletionEntry app;
  switch (state.state) {
    case State::kNotStarted:
      VLOG(1) << "Updater error: " << state.error_code << ".";
      completion.completion_code = kCompletionCodeError;
      if (state.error_code == kErrorFailedToLockSetupMutex) {
        completion.completion_text =
            Localized(IDS_UNABLE_TO_GET_SETUP_LOCK_BASE, language);
      } else if (state.error_code == kErrorWrongUser) {
        // The wrong-user message depends on whether the current user is an admin.
        completion.completion_text =
            Localized(IsUserAdmin() ? IDS_WRONG_USER_SCOPE_ADMIN_BASE
                                    : IDS_WRONG_USER_SCOPE_USER_BASE,
                      language);
      } else {
        // Unknown startup errors are shown through the system's description of the error code.
        completion.completion_text = GetLocalizedStringWithReplacement(
            IDS_GENERIC_STARTUP_ERROR_BASE,
            DescribeSystemError(static_cast<uint32_t>(state.error_code)),
            base::Utf8ToWide(language));
      }
      app.app_id = kUpdaterAppId;
      break;
    case State::kUpdated:
      VLOG(1) << "Update success.";
      completion.completion_code = kCompletionCodeSuccess;
      completion.completion_text =
          Localized(IDS_BUNDLE_INSTALLED_SUCCESSFULLY_BASE, language);
      break;
    case State::kNoUpdate:
      VLOG(1) << "No updates.";
      completion.completion_code = kCompletionCodeError;
      completion.completion_text =
          Localized(IDS_NO_UPDATE_RESPONSE_BASE, language);
      break;
    case State::kUpdateError:
      VLOG(1) << "Updater error: " << state.error_code << ".";
      completion.completion_code = kCompletionCodeError;
      completion.completion_text = Localized(IDS_INSTALL_FAILED_BASE, language);
      break;
    default:
      CHECK(false) << "No completion for state "
                   << static_cast<int>(state.state);
  }
  completion.help_url = MakeHelpUrl(state.app_id, state.error_code);
  // Only these two states carry installer results, so only they fill the app entry beyond its
  // defaults.
  if (state.state == State::kUpdated || state.state == State::kUpdateError) {
    app.app_id = state.app_id;
    app.error_code = state.error_code;
    app.extra_code = state.extra_code1;
    app.completion_message = base::Utf8ToWide(state.installer_text);
    app.post_install_launch_command_line = state.installer_cmd_line;
    // These three installer codes become a reboot notice rather than an error even though they are
    // nonzero. Otherwise any nonzero code is an error, and a successful install with a launch
    // command exits silently on that command; for example error 0 with a command line gives
    // kCompletionCodeExitSilentlyOnLaunchCommand.
    if (state.error_code == 3010 || state.error_code == 3011 ||
        state.error_code == 1641) {
      app.completion_code = kCompletionCodeRebootNoticeOnly;
    } else if (state.error_code != 0) {
      app.completion_code = kCompletionCodeError;
    } else if (!app.post_install_launch_command_line.empty()) {
      app.completion_code = kCompletionCodeExitSilentlyOnLaunchCommand;
    } else {
      app.completion_code = kCompletionCodeSuccess;
    }
    VLOG(1) << app.app_id << " installation completed: error category["
            << static_cast<int>(state.error_category) << "], error_code["
            << app.error_code << "], extra_code1[" << app.extra_code
            << "], completion_message[" << state.installer_text
            << "], post_install_launch_command_line["
            << app.post_install_launch_command_line << "]";
  }
  completion.apps_info.push_back(std::move(app));
  return completion;
}

// Any summary whose own code is not an error maps to exit code 0. Otherwise the entry with the
// highest completion-code priority decides; because the comparison is strict, the first entry wins
// ties. The result is that entry's error code, for example the install-failed code set by
// DoInstallAppOffline.
int32_t ExitCodeOfCompletion(const CompletionSummary& completion) {
  if (completion.completion_code != kCompletionCodeError) return 0;
  if (completion.apps_info.empty()) return kErrorCompletionWithoutApps;
  const AppCompletionEntry* deciding = &completion.apps_info.front();
  for (const AppCompletionEntry& app : completion.apps_info) {
    if (GetCompletionCodePriority(app.completion_code) >
        GetCompletionCodePriority(deciding->completion_code)) {
      deciding = &app;
    }
  }
  return deciding->error_code;
}

// The main runner is taken from the constructing sequence, so the controller must be built there;
// the UI gets its own dedicated thread that may block and wait, since it sits in a message loop.
AppInstallController::AppInstallController(UpdaterScope scope, bool is_silent)
    : scope_(scope),
      is_silent_(is_silent),
      main_runner_(base::GetCurrentSequencedTaskRunner()),
      ui_runner_(base::CreatePoolSingleThreadTaskRunner(
          base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
          base::SingleThreadTaskRunnerThreadMode::kDedicated)),
      download_sampler_(kSampleWindow, kMinimumSampleRange),
      install_sampler_(kSampleWindow, kMinimumSampleRange) {}

AppInstallController::~AppInstallController() = default;

// Must run before any install call. It blocks the main sequence until the UI thread has built the
// observer and closure queue, which the forwarder needs; only then is the message loop started.
// Each posted task holds a reference, keeping the controller alive while queued.
void AppInstallController::Initialize() {
  base::WaitableEvent created;
  ui_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(&AppInstallController::CreateInstallUi,
                     base::RefPtr<AppInstallController>(this), &created));
  created.Wait();
  CHECK(observer_);
  forwarder_ = std::make_unique<ui::InstallObserverForwarder>(
      closure_queue_.get(), observer_.get());
  ui_runner_->PostTask(
      FROM_HERE, base::BindOnce(&AppInstallController::RunUI,
                                base::RefPtr<AppInstallController>(this)));
}

// Runs on the UI thread. It records the thread id used by CheckOnUiThread and by the closure
// queue. Whatever happens, it signals the event so that Initialize never waits forever.
void AppInstallController::CreateInstallUi(base::WaitableEvent* created) {
  CHECK(ui_runner_->RunsTasksInCurrentSequence());
  message_loop_ = std::make_unique<ui::UiMessageLoop>();
  ui_thread_id_ = ::GetCurrentThreadId();
  closure_queue_ = std::make_unique<ui::UiClosureQueue>(ui_thread_id_);
  message_loop_->AddMessageFilter(closure_queue_.get());
  // Thread messages need a queue: make this thread's before anyone posts.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  // Silent installs get an observer with no window, so no window handle is recorded in this
  // branch.
  if (is_silent_) {
    observer_ = std::make_unique<SilentInstallObserver>(this);
    created->Signal();
    return;
  }
  std::wstring bundle_name;
  const TagParsingResult tag = GetTagArgs();
  if (tag.tag_args) bundle_name = base::Utf8ToWide(tag.tag_args->bundle_name);
  // The web-view switch picks the WebView2 window; otherwise the native progress window is
  // initialized and shown. In both cases a failure is only logged and the handle is stored as
  // returned.
  if (base::CommandLine::ForCurrentProcess()->HasSwitch("webviewui")) {
    auto window = std::make_unique<ui::WebView2ProgressWnd>();
    window->set_bundle_name(bundle_name);
    window->SetEventSink(this);
    if (!window->Create()) LOG(ERROR) << "The web-view window was not made.";
    progress_hwnd_ = window->hwnd();
    observer_ = std::move(window);
  } else {
    auto window = std::make_unique<ui::ProgressWnd>(message_loop_.get());
    window->set_bundle_name(bundle_name);
    window->SetEventSink(this);
    const HRESULT hr = window->Initialize();
    if (FAILED(hr))
      LOG(ERROR) << "The progress window was not made: " << std::hex << hr;
    window->Show();
    progress_hwnd_ = window->hwnd();
    observer_ = std::move(window);
  }
  created->Signal();
}

// Blocks in the message loop until WM_QUIT arrives, for example through DoExit. The window is
// destroyed before its observer object is released.
void AppInstallController::RunUI() {
  CheckOnUiThread();
  message_loop_->Run();
  message_loop_->RemoveMessageFilter(closure_queue_.get());
  // The window object must outlive its window.
  if (progress_hwnd_ && ::IsWindow(progress_hwnd_)) {
    ::DestroyWindow(progress_hwnd_);
  }
  observer_.reset();

  // With no completion ever shown, for example when the window is closed early, the result is
  // kErrorNoCompletion.
  int32_t exit_code = kErrorNoCompletion;
  if (shown_completion_) exit_code = ExitCodeOfCompletion(*shown_completion_);
  main_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(&AppInstallController::OnUiEnded,
                     base::RefPtr<AppInstallController>(this), exit_code));
}

// The exit code is kept so that an install started after the UI ended can finish at once; the done
// callback runs here only if an install has already stored one.
void AppInstallController::OnUiEnded(int32_t exit_code) {
  ui_exit_code_ = exit_code;
  if (done_) std::move(done_).Run(exit_code);
}

// Window events and UI callbacks are only valid on the thread that created the interface; calling
// them elsewhere stops the process.
void AppInstallController::CheckOnUiThread() const {
  CHECK(ui_thread_id_ == ::GetCurrentThreadId())
      << "Install window events off the interface's thread";
}

void AppInstallController::SetUpdateService(
    base::RefPtr<UpdateService> update_service) {
  update_service_ = std::move(update_service);
}

// Stores the app and the done callback used by OnUiEnded, then loads the logo off the main
// sequence. The window handle is already set because Initialize waited for the UI to be built.
void AppInstallController::PreInstallApp(const std::string& app_id,
                                         const std::string& app_name,
                                         DoneCallback done) {
  app_id_ = app_id;
  app_name_ = base::Utf8ToWide(app_name);
  done_ = std::move(done);
  base::CreatePoolComStaTaskRunner(base::TaskTraits().WithMayBlock())
      ->PostTask(FROM_HERE, base::BindOnce(&LoadLogo, app_id_, progress_hwnd_));
}

// Besides building the request, this writes the tag's referral id to the app's ClientState key; a
// failed write is only logged and the request is still returned.
RegistrationRequest AppInstallController::MakeRequest(
    const std::string& version) const {
  RegistrationRequest request;
  request.app_id = app_id_;
  request.version = version;
  // The ap value comes from the tag's arguments for this app, if any.
  if (const std::optional<tagging::AppArgs> app = GetTagAppArgs(app_id_))
    request.ap = app->ap;
  const TagParsingResult tag = GetTagArgs();
  if (tag.tag_args) {
    request.brand_code = tag.tag_args->brand_code;
    if (!tag.tag_args->referral_id.empty() &&
        !WriteRegistryString(ScopeToRegistryRoot(scope_),
                             GetAppClientStateKeyUtf8(app_id_), L"referral",
                             base::Utf8ToWide(tag.tag_args->referral_id))) {
      VLOG(1) << "Failed to write the referral of " << app_id_;
    }
  }
  return request;
}

void AppInstallController::InstallApp(const std::string& app_id,
                                      const std::string& app_name,
                                      DoneCallback done) {
  PreInstallApp(app_id, app_name, std::move(done));
  // Set only once OnUiEnded has run.
  if (ui_exit_code_) {
    // The user closed the window before the install began.
    std::move(done_).Run(kErrorNoCompletion);
    return;
  }
  // A fresh install registers version 0.0.0.0.
  const RegistrationRequest request = MakeRequest("0.0.0.0");
  // Usage-stats consent is written on a pool thread before the install starts on the main
  // sequence. If Exit or InstallComplete dropped the service in between, the install is skipped.
  // The state and completion callbacks hold references to the controller.
  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&WriteUsageStatsConsent, scope_, app_id_, TagUsageStats()),
      base::BindOnce(
          [](base::RefPtr<AppInstallController> self,
             RegistrationRequest request) {
            if (!self->update_service_) return;
            self->update_service_->Install(
                request, GetDecodedInstallerData(self->app_id_),
                GetInstallDataIndex(self->app_id_),
                UpdateService::Priority::kForeground, GetTagLanguage(),
                base::BindRepeating(&AppInstallController::OnStateChange, self),
                base::BindOnce(&AppInstallController::InstallComplete, self));
          },
          base::RefPtr<AppInstallController>(this), request));
}

// Same flow as InstallApp, but the installer comes from the offline directory named on the command
// line, and registration is done before the installer runs.
void AppInstallController::InstallAppOffline(const std::string& app_id,
                                             const std::string& app_name,
                                             DoneCallback done) {
  PreInstallApp(app_id, app_name, std::move(done));
  if (ui_exit_code_) {
    std::move(done_).Run(kErrorNoCompletion);
    return;
  }
  struct Command {
    bool meets_requirements = false;
    std::string installer_version;
    base::FilePath installer_path;
    std::string installer_arguments;
    std::string install_data;
  };
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(
          [](std::string app_id) {
            base::win::ComInitializer com(base::win::ComInitializer::kMTA);
            Command command;
            OfflineRequirements requirements;
            LoadOfflineInstallCommand(
                base::CommandLine::ForCurrentProcess()->GetSwitchValueNative(
                    "offlinedir"),
                app_id, GetInstallDataIndex(app_id), requirements,
                command.installer_version, command.installer_path,
                command.installer_arguments, command.install_data);
            const std::string tag_data = GetDecodedInstallerData(app_id);
            // Installer data from the tag, when present, replaces the install data from the
            // manifest.
            if (!tag_data.empty()) command.install_data = tag_data;
            command.meets_requirements = MeetsOfflineRequirements(requirements);
            return command;
          },
          app_id_),
      base::BindOnce(
          [](base::RefPtr<AppInstallController> self, Command command) {
            self->DoInstallAppOffline(
                command.meets_requirements, command.installer_version,
                command.installer_path, command.installer_arguments,
                command.install_data);
          },
          base::RefPtr<AppInstallController>(this)));
}

// Runs on the main sequence with the results of the offline manifest load.
void AppInstallController::DoInstallAppOffline(
    bool meets_requirements, const std::string& installer_version,
    const base::FilePath& installer_path,
    const std::string& installer_arguments, const std::string& install_data) {
  if (!meets_requirements) {
    UpdateService::UpdateState state;
    state.app_id = app_id_;
    state.state = State::kUpdateError;
    state.error_category = UpdateService::ErrorCategory::kInstall;
    // The failure carries its result as the app's error code: with 0 the
    // mode would end as if the install had succeeded.
    state.error_code =
        static_cast<int32_t>(UpdateService::Result::kInstallFailed);
    // The completion is set here so that InstallComplete keeps it rather than building its own,
    // and its text is replaced with the Windows-not-supported message.
    completion_ = MakeCompletionInfo(state, GetTagLanguage());
    completion_->completion_text =
        Localized(IDS_WINDOWS_NOT_SUPPORTED_BASE, GetTagLanguage());
    InstallComplete(UpdateService::Result::kInstallFailed);
    return;
  }
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  // Settings are passed to the installer as JSON; if serializing fails, an empty string is passed
  // instead.
  base::ValueDict settings;
  settings.SetStringView("installer_version", installer_version);
  settings.SetBool("enterprise", command_line.HasSwitch("enterprise"));
  settings.SetStringMove("sessionid",
                         command_line.GetSwitchValueUtf8("sessionid"));
  settings.SetStringMove("installsource",
                         command_line.GetSwitchValueUtf8("installsource"));
  std::string install_settings;
  if (!base::WriteValueAsJson(settings, &install_settings)) {
    VLOG(1) << "Failed to serialize install settings.";
    install_settings.clear();
  }

  std::wstring pv;
  const base::win::RegistryKey clients(
      ScopeToRegistryRoot(scope_),
      (std::wstring(kClientsKey) + base::Utf8ToWide(app_id_)).c_str(),
      KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  const base::Version registered = base::Version::ConstructFromString(
      clients.Valid() && clients.ReadValue(L"pv", &pv) == ERROR_SUCCESS
          ? base::WideToUtf8(pv)
          : std::string());
  const RegistrationRequest request =
      MakeRequest(registered.IsValid() ? registered.GetString() : "0.0.0.0");
  VLOG(1) << "DoInstallAppOffline: " << installer_path << ": "
          << installer_arguments << ": " << install_data;

  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&WriteUsageStatsConsent, scope_, app_id_, TagUsageStats()),
      base::BindOnce(
          [](base::RefPtr<AppInstallController> self,
             RegistrationRequest request, base::FilePath installer_path,
             std::string installer_arguments, std::string install_data,
             std::string install_settings) {
            if (!self->update_service_) return;
            self->update_service_->RegisterApp(
                request,
                base::BindOnce(
                    [](base::RefPtr<AppInstallController> self,
                       base::FilePath installer_path,
                       std::string installer_arguments,
                       std::string install_data, std::string install_settings,
                       int32_t result) {
                      // Any nonzero registration result ends the install as a service failure
                      // without running the installer.
                      if (result != 0) {
                        VLOG(1) << "Registration failed: " << result;
                        self->InstallComplete(
                            UpdateService::Result::kServiceFailed);
                        return;
                      }
                      // The service is checked again because it may have been dropped while
                      // registration was in flight.
                      if (!self->update_service_) return;
                      self->update_service_->RunInstaller(
                          self->app_id_, installer_path, installer_arguments,
                          install_data, install_settings, GetTagLanguage(),
                          base::BindRepeating(
                              &AppInstallController::OnStateChange, self),
                          base::BindOnce(&AppInstallController::InstallComplete,
                                         self));
                    },
                    self, installer_path, installer_arguments, install_data,
                    install_settings));
          },
          base::RefPtr<AppInstallController>(this), request, installer_path,
          installer_arguments, install_data, install_settings));
}

void AppInstallController::OnStateChange(
    const UpdateService::UpdateState& state) {
  // Callbacks for a different app stop the process; app ids are compared without regard to case.
  CHECK(base::ToLowerAscii(state.app_id) == base::ToLowerAscii(app_id_))
      << "State of " << state.app_id << " while installing " << app_id_;
  switch (state.state) {
    case State::kCheckingForUpdates:
      forwarder_->OnCheckingForUpdates();
      return;
    case State::kUpdateAvailable:
      forwarder_->OnUpdateAvailable(
          app_id_, app_name_,
          base::Version::ConstructFromString(state.next_version));
      return;
    case State::kDownloading: {
      int percent =
          GetDownloadProgress(state.downloaded_bytes, state.total_bytes);
      // A full download is shown with zero remaining time, followed at once by the
      // waiting-to-install state.
      if (percent > 99) {
        forwarder_->OnDownloading(app_id_, app_name_, base::TimeDelta(),
                                  percent);
        forwarder_->OnWaitingToInstall(app_id_, app_name_);
        return;
      }
      // A negative percent is shown as 0 and is not fed to the sampler, so it cannot skew the time
      // estimate.
      if (percent < 0) {
        percent = 0;
      } else {
        download_sampler_.AddSample(state.downloaded_bytes);
      }
      forwarder_->OnDownloading(
          app_id_, app_name_,
          download_sampler_.GetRemainingTime(state.total_bytes), percent);
      return;
    }
    case State::kInstalling: {
      // Install progress is sampled in percent, so the remaining time is estimated toward 100; a
      // negative value is shown as 0 and not sampled.
      int progress = state.install_progress;
      if (progress >= 0) {
        install_sampler_.AddSample(progress);
      } else {
        progress = 0;
      }
      forwarder_->OnInstalling(
          app_id_, app_name_, install_sampler_.GetRemainingTime(100), progress);
      return;
    }
    // These phases show 0 percent but still use the install sampler's time estimate.
    case State::kDecompressing:
    case State::kPatching:
      forwarder_->OnInstalling(app_id_, app_name_,
                               install_sampler_.GetRemainingTime(100), 0);
      return;
    case State::kUpdated:
    case State::kNoUpdate:
    case State::kUpdateError:
      // Terminal states only store the summary; InstallComplete shows it.
      completion_ = MakeCompletionInfo(state, GetTagLanguage());
      return;
    default:
      return;
  }
}

// Shows the completion from a terminal state if one arrived; otherwise builds an error from the
// result, mapping update-check and install failures to their categories and everything else to a
// service error. Dropping the service afterwards makes later cancels and queued install steps do
// nothing.
void AppInstallController::InstallComplete(UpdateService::Result result) {
  VLOG(1) << "InstallComplete";
  if (!completion_) {
    UpdateService::UpdateState state;
    state.app_id = app_id_;
    state.state = State::kUpdateError;
    state.error_code = static_cast<int32_t>(result);
    state.error_category = result == UpdateService::Result::kUpdateCheckFailed
                               ? UpdateService::ErrorCategory::kUpdateCheck
                           : result == UpdateService::Result::kInstallFailed
                               ? UpdateService::ErrorCategory::kInstall
                               : UpdateService::ErrorCategory::kService;
    completion_ = MakeCompletionInfo(state, GetTagLanguage());
  }
  update_service_ = nullptr;
  SendCompletion(*completion_);
}

// Runs the closure on the UI thread, where shown_completion_ is set for RunUI's exit code before
// the observer shows it.
void AppInstallController::SendCompletion(const CompletionSummary& completion) {
  // The queue belongs to this object, so its closures never outlive it.
  closure_queue_->Post(base::BindOnce(
      [](AppInstallController* self, const CompletionSummary& completion) {
        self->shown_completion_ = completion;
        self->observer_->OnComplete(completion);
      },
      this, completion));
}

// Ends the install early. kErrorOk shows an empty summary; any other code is shown as a startup
// error through the kNotStarted branch of MakeCompletionInfo.
void AppInstallController::Exit(int32_t exit_code) {
  VLOG(1) << "Exit";
  update_service_ = nullptr;
  if (exit_code == kErrorOk) {
    SendCompletion(CompletionSummary());
    return;
  }
  UpdateService::UpdateState state;
  state.state = State::kNotStarted;
  state.error_code = exit_code;
  SendCompletion(MakeCompletionInfo(state, GetTagLanguage()));
}

// Closing only checks the thread here; the loop ends through DoExit.
void AppInstallController::DoClose() { CheckOnUiThread(); }

// Posting WM_QUIT to this thread ends message_loop_->Run in RunUI.
void AppInstallController::DoExit() {
  CheckOnUiThread();
  ::PostThreadMessageW(::GetCurrentThreadId(), WM_QUIT, 0, 0);
}

// Opens the URL without elevation and reports whether the shell launch succeeded.
bool AppInstallController::DoLaunchBrowser(const std::string& url) {
  CheckOnUiThread();
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  return SUCCEEDED(
      ShellExecuteUnelevated(base::Utf8ToWide(url), L"", ShellLaunchOptions()));
}

// Always reports failure after the thread check.
bool AppInstallController::DoRestartBrowser(bool /*restart_all_browsers*/,
                                            const std::vector<url::Url>&) {
  CheckOnUiThread();
  return false;
}

// Always reports failure after the thread check.
bool AppInstallController::DoReboot() {
  CheckOnUiThread();
  return false;
}

void AppInstallController::DoCancel() {
  CheckOnUiThread();
  // Whether a service is held is the main sequence's to know.
  main_runner_->PostTask(
      FROM_HERE, base::BindOnce(&AppInstallController::CancelOnMain,
                                base::RefPtr<AppInstallController>(this)));
}

// Does nothing once the service has been dropped by Exit or InstallComplete.
void AppInstallController::CancelOnMain() {
  if (update_service_) update_service_->CancelInstalls(app_id_);
}

// The controller is reference counted because the tasks and callbacks posted across threads each
// hold a reference to it.
base::RefPtr<AppInstallController> MakeAppInstallController(UpdaterScope scope,
                                                            bool is_silent) {
  return base::MakeRefCounted<AppInstallController>(scope, is_silent);
}

}  // namespace updater
