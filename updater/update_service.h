#ifndef UPDATER_UPDATE_SERVICE_H_
#define UPDATER_UPDATE_SERVICE_H_

// The values that cross the update service's interface. The numbers are
// fixed: they travel between processes and appear in the event history.

#include <cstdint>

namespace updater {

class UpdateService {
 public:
  // Where one app's request stands, as clients see it.
  struct UpdateState {
    enum class State : int32_t {
      kUnknown = 0,
      kNotStarted = 1,
      kCheckingForUpdates = 2,
      kUpdateAvailable = 3,
      kDownloading = 4,
      kInstalling = 5,
      kUpdated = 6,
      kNoUpdate = 7,
      kUpdateError = 8,
      kDecompressing = 9,
      kPatching = 10,
    };
  };

  // What the completion of every operation receives.
  enum class Result : int32_t {
    kSuccess = 0,
    kUpdateInProgress = 1,
    kUpdateCanceled = 2,
    kRetryLater = 3,
    kServiceFailed = 4,
    kUpdateCheckFailed = 5,
    kAppNotFound = 6,
    kInvalidArgument = 7,
    kInactive = 8,
    kIPCConnectionFailed = 9,
    kInstallFailed = 10,
    kPermissionDenied = 11,
    kUnknown = 12,
    kServiceStopped = 13,
    kEulaRequiredOrOemMode = 14,
    kFetchPoliciesFailed = 15,
  };

  // The first member of the error triple.
  enum class ErrorCategory : int32_t {
    kNone = 0,
    kDownload = 1,
    kUnpack = 2,
    kInstall = 3,
    kService = 4,
    kUpdateCheck = 5,
    kUnknown = 6,
    kInstaller = 7,
  };

  // Only kForeground is ever tested for.
  enum class Priority : int32_t {
    kUnknown = 0,
    kBackground = 1,
    kForeground = 2,
  };

  enum class PolicySameVersionUpdate : int32_t {
    kNotAllowed = 0,
    kAllowed = 1,
  };
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_H_
