#include "updater/app/app_install_controller.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/string_util.h"
#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "updater/constants.h"
#include "updater/tag.h"
#include "updater/util/registry_util.h"
#include "updater/util/win_util.h"
#include "updater/win/offline_manifest.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;

// Lowest first.
constexpr int32_t kPriorities[] = {2, 11, 1, 10, 9, 7, 6, 4, 8, 5, 3, 12};

void WriteUsageStatsConsent(UpdaterScope scope, const std::string& app_id,
                            std::optional<bool> usage_stats) {
  if (!usage_stats) return;
  const HKEY root = ScopeToRegistryRoot(scope);
  base::win::RegistryKey key(root, GetAppClientStateKeyUtf8(app_id).c_str(),
                             KEY_SET_VALUE | KEY_WOW64_32KEY);
  const LONG result =
      key.Valid() ? key.WriteValueDW(L"usagestats", *usage_stats ? 1 : 0)
                  : ERROR_FILE_NOT_FOUND;
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Error writing usage stats for " << app_id << ":" << result;
    return;
  }
  if (scope == UpdaterScope::kSystem) {
    base::win::RegistryKey medium(
        HKEY_LOCAL_MACHINE,
        (std::wstring(kClientStateMediumKey) + base::Utf8ToWide(app_id))
            .c_str(),
        KEY_SET_VALUE | KEY_WOW64_32KEY);
    if (medium.Valid()) medium.DeleteValue(L"usagestats");
  }
}

std::optional<bool> TagUsageStats() {
  const TagParsingResult tag = GetTagArgs();
  return tag.tag_args ? tag.tag_args->usage_stats_enable : std::nullopt;
}

// Runs the launch commands of a silent install's completion, only when
// asked to with "alwayslaunchcmd".
void LaunchCommandLines(const InstallCompletion& completion) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  for (const AppCompletion& app : completion.apps) {
    if (app.error_code < 0 || app.post_install_launch_command_line.empty())
      continue;
    if (app.completion_code != 10 && app.completion_code != 11) continue;
    RunDeElevatedCommandLine(
        base::Utf8ToWide(app.post_install_launch_command_line));
  }
}

}  // namespace

int CompletionCodePriority(int32_t code) {
  const auto* it = std::find(std::begin(kPriorities), std::end(kPriorities),
                             code);
  CHECK(it != std::end(kPriorities)) << "Completion code " << code;
  return static_cast<int>(it - std::begin(kPriorities));
}

InstallCompletion MakeCompletionInfo(const UpdateService::UpdateState& state) {
  InstallCompletion completion;
  switch (state.state) {
    case State::kNotStarted: {
      VLOG(1) << "Updater error: " << state.error_code << ".";
      completion.completion_code = 3;
      AppCompletion app;
      app.app_id = kUpdaterAppId;
      completion.apps.push_back(app);
      return completion;
    }
    case State::kNoUpdate:
      VLOG(1) << "No updates.";
      completion.completion_code = 3;
      completion.apps.push_back(AppCompletion());
      return completion;
    case State::kUpdated:
      VLOG(1) << "Update success.";
      completion.completion_code = 1;
      break;
    case State::kUpdateError:
      VLOG(1) << "Updater error: " << state.error_code << ".";
      completion.completion_code = 3;
      break;
    default:
      CHECK(false) << "No completion for state "
                   << static_cast<int>(state.state);
  }
  AppCompletion app;
  app.app_id = state.app_id;
  app.error_code = state.error_code;
  app.extra_code1 = state.extra_code1;
  app.post_install_launch_command_line = state.installer_cmd_line;
  if (state.error_code == 3010 || state.error_code == 3011 ||
      state.error_code == 1641) {
    app.completion_code = 8;
  } else if (state.error_code != 0) {
    app.completion_code = 3;
  } else if (!app.post_install_launch_command_line.empty()) {
    app.completion_code = 11;
  }
  VLOG(1) << app.app_id << " installation completed: error category["
          << static_cast<int>(state.error_category) << "], error_code["
          << app.error_code << "], extra_code1[" << app.extra_code1
          << "], completion_message[" << state.installer_text
          << "], post_install_launch_command_line["
          << app.post_install_launch_command_line << "]";
  completion.apps.push_back(app);
  return completion;
}

int32_t ExitCodeOfCompletion(const InstallCompletion& completion) {
  if (completion.completion_code != 3) return 0;
  if (completion.apps.empty()) return kErrorCompletionWithoutApps;
  const AppCompletion* deciding = &completion.apps.front();
  for (const AppCompletion& app : completion.apps) {
    if (CompletionCodePriority(app.completion_code) >
        CompletionCodePriority(deciding->completion_code)) {
      deciding = &app;
    }
  }
  return deciding->error_code;
}

AppInstallController::AppInstallController(UpdaterScope scope, bool is_silent)
    : scope_(scope), is_silent_(is_silent) {
  if (!is_silent_) {
    VLOG(1) << "This build shows no install window; installing silently.";
  }
}

AppInstallController::~AppInstallController() = default;

void AppInstallController::SetUpdateService(
    base::RefPtr<UpdateService> update_service) {
  update_service_ = std::move(update_service);
}

void AppInstallController::PreInstallApp(const std::string& app_id,
                                         const std::string& /*app_name*/,
                                         DoneCallback done) {
  app_id_ = app_id;
  done_ = std::move(done);
}

RegistrationRequest AppInstallController::MakeRequest(
    const std::string& version) const {
  RegistrationRequest request;
  request.app_id = app_id_;
  request.version = version;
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
  const RegistrationRequest request = MakeRequest("0.0.0.0");
  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&WriteUsageStatsConsent, scope_, app_id_,
                     TagUsageStats()),
      base::BindOnce(
          [](base::RefPtr<AppInstallController> self,
             RegistrationRequest request) {
            if (!self->update_service_) return;
            self->update_service_->Install(
                request, GetDecodedInstallerData(self->app_id_),
                GetInstallDataIndex(self->app_id_),
                UpdateService::Priority::kForeground, GetTagLanguage(),
                base::BindRepeating(&AppInstallController::OnStateChange,
                                    self),
                base::BindOnce(&AppInstallController::InstallComplete, self));
          },
          base::RefPtr<AppInstallController>(this), request));
}

void AppInstallController::InstallAppOffline(const std::string& app_id,
                                             const std::string& app_name,
                                             DoneCallback done) {
  PreInstallApp(app_id, app_name, std::move(done));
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

void AppInstallController::DoInstallAppOffline(
    bool meets_requirements, const std::string& installer_version,
    const base::FilePath& installer_path,
    const std::string& installer_arguments, const std::string& install_data) {
  if (!meets_requirements) {
    UpdateService::UpdateState state;
    state.app_id = app_id_;
    state.state = State::kUpdateError;
    state.error_category = UpdateService::ErrorCategory::kInstall;
    completion_ = MakeCompletionInfo(state);
    InstallComplete(UpdateService::Result::kInstallFailed);
    return;
  }
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  base::ValueDict settings;
  settings.SetStringView("installer_version", installer_version);
  settings.SetBool("enterprise", command_line.HasSwitch("enterprise"));
  settings.SetStringMove("sessionid", command_line.GetSwitchValueUtf8("sessionid"));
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
  const RegistrationRequest request = MakeRequest(
      registered.IsValid() ? registered.GetString() : "0.0.0.0");
  VLOG(1) << "DoInstallAppOffline: " << installer_path << ": "
          << installer_arguments << ": " << install_data;

  base::PostPoolTaskAndReply(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&WriteUsageStatsConsent, scope_, app_id_,
                     TagUsageStats()),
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
                      if (result != 0) {
                        VLOG(1) << "Registration failed: " << result;
                        self->InstallComplete(
                            UpdateService::Result::kServiceFailed);
                        return;
                      }
                      self->update_service_->RunInstaller(
                          self->app_id_, installer_path, installer_arguments,
                          install_data, install_settings, GetTagLanguage(),
                          base::BindRepeating(
                              &AppInstallController::OnStateChange, self),
                          base::BindOnce(
                              &AppInstallController::InstallComplete, self));
                    },
                    self, installer_path, installer_arguments, install_data,
                    install_settings));
          },
          base::RefPtr<AppInstallController>(this), request, installer_path,
          installer_arguments, install_data, install_settings));
}

void AppInstallController::OnStateChange(
    const UpdateService::UpdateState& state) {
  CHECK(base::ToLowerAscii(state.app_id) == base::ToLowerAscii(app_id_))
      << "State of " << state.app_id << " while installing " << app_id_;
  if (state.state == State::kUpdated || state.state == State::kNoUpdate ||
      state.state == State::kUpdateError) {
    completion_ = MakeCompletionInfo(state);
  }
}

void AppInstallController::InstallComplete(UpdateService::Result result) {
  VLOG(1) << "InstallComplete";
  if (!completion_) {
    UpdateService::UpdateState state;
    state.app_id = app_id_;
    state.state = State::kUpdateError;
    state.error_code = static_cast<int32_t>(result);
    state.error_category =
        result == UpdateService::Result::kUpdateCheckFailed
            ? UpdateService::ErrorCategory::kUpdateCheck
        : result == UpdateService::Result::kInstallFailed
            ? UpdateService::ErrorCategory::kInstall
            : UpdateService::ErrorCategory::kService;
    completion_ = MakeCompletionInfo(state);
  }
  update_service_ = nullptr;
  VLOG(1) << "OnComplete";
  if (base::CommandLine::ForCurrentProcess()->HasSwitch("alwayslaunchcmd"))
    LaunchCommandLines(*completion_);
  if (done_) {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(done_), ExitCodeOfCompletion(*completion_)));
  }
}

void AppInstallController::Exit(int32_t exit_code) {
  VLOG(1) << "Exit";
  update_service_ = nullptr;
  if (exit_code != 0) {
    UpdateService::UpdateState state;
    state.state = State::kNotStarted;
    state.error_code = exit_code;
    MakeCompletionInfo(state);
  }
}

base::RefPtr<AppInstallController> MakeAppInstallController(UpdaterScope scope,
                                                            bool is_silent) {
  return base::MakeRefCounted<AppInstallController>(scope, is_silent);
}

}  // namespace updater
