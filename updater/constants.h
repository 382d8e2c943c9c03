#ifndef UPDATER_CONSTANTS_H_
#define UPDATER_CONSTANTS_H_

// Command-line switches and process exit codes of updater.exe.

#include <cstdint>

namespace updater {

// Mode switches.
inline constexpr char kTestSwitch[] = "test";
inline constexpr char kCrashHandlerSwitch[] = "crash-handler";
inline constexpr char kForceInstallSwitch[] = "force-install";
inline constexpr char kInstallSwitch[] = "install";
inline constexpr char kHandoffSwitch[] = "handoff";
inline constexpr char kServerSwitch[] = "server";
inline constexpr char kUpdateSwitch[] = "update";
inline constexpr char kUpdateAppsSwitch[] = "update-apps";
inline constexpr char kWindowsServiceSwitch[] = "windows-service";
inline constexpr char kHealthCheckSwitch[] = "healthcheck";
inline constexpr char kUninstallSwitch[] = "uninstall";
inline constexpr char kUninstallIfUnusedSwitch[] = "uninstall-if-unused";
inline constexpr char kUninstallSelfSwitch[] = "uninstall-self";
inline constexpr char kRecoverSwitch[] = "recover";
inline constexpr char kBrowserVersionSwitch[] = "browser-version";
inline constexpr char kWakeSwitch[] = "wake";
inline constexpr char kWakeAllSwitch[] = "wake-all";
inline constexpr char kPatchWorkerSwitch[] = "patch-worker";
inline constexpr char kUnzipWorkerSwitch[] = "unzip-worker";
inline constexpr char kNetWorkerSwitch[] = "net-worker";

// Other switches.
inline constexpr char kSystemSwitch[] = "system";
inline constexpr char kSilentSwitch[] = "silent";
inline constexpr char kAppArgsSwitch[] = "appargs";
inline constexpr char kPrefersUserSwitch[] = "prefers-user";
inline constexpr char kEnableLoggingSwitch[] = "enable-logging";
inline constexpr char kLoggingModuleSwitch[] = "vmodule";
inline constexpr char kCrashMeSwitch[] = "crash-me";

// The verbose levels every process logs with unless told otherwise.
inline constexpr char kLoggingModuleSwitchValue[] =
    "*/components/winhttp/*=1,*/components/update_client/*=2,"
    "*/quiren/enterprise_companion/*=2,*/quiren/updater/*=2";

// Exit codes.
inline constexpr int32_t kErrorOk = 0;
// Registering the updater with the scope's server failed.
inline constexpr int32_t kErrorFailedToRegister = 75003;
// The tag of the command line does not parse.
inline constexpr int32_t kErrorTagParsing = 75050;
// The install ended without a completion, or with an error naming no app.
inline constexpr int32_t kErrorNoCompletion = 75082;
inline constexpr int32_t kErrorCompletionWithoutApps = 75083;
// The enterprise companion's uninstall failed; another version stayed.
inline constexpr int32_t kErrorUninstallCompanion = 75080;
inline constexpr int32_t kErrorUninstallOtherVersions = 75081;
// A failure that has no code of its own.
inline constexpr int32_t kErrorFailed = 75000;
inline constexpr int32_t kErrorComInitializationFailed = 75008;
inline constexpr int32_t kErrorUnknownCommandLine = 75009;
// The scope's install folder cannot be determined.
inline constexpr int32_t kErrorNoInstallDirectory = 75012;
// The current user does not fit the scope.
inline constexpr int32_t kErrorWrongUser = 75042;
inline constexpr int32_t kErrorUnsupportedOperatingSystem = 75047;
// The setup lock was not taken in time.
inline constexpr int32_t kErrorFailedToLockSetupMutex = 75075;
// A worker got no usable channel or invitation from its parent; for the
// parent, the invitation to a worker could not be sent.
inline constexpr int32_t kErrorIpcConnect = 75076;

// Results the out-of-process patcher hands the update engine in place of a
// patch result.
// The running version's updater program is missing.
inline constexpr int32_t kErrorNoUpdaterProgram = 75071;
// The worker process could not be started.
inline constexpr int32_t kErrorWorkerNotStarted = 75073;
// The worker dropped the connection before it replied.
inline constexpr int32_t kErrorIpcDisconnect = 75035;

}  // namespace updater

#endif  // UPDATER_CONSTANTS_H_
