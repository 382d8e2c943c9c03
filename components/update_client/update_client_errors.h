#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_

// The engine's result codes and the error triple (category, code, extra
// code) it records for every app. The numbers travel to the update server
// in events and to the update service's clients, so they never change.

#include <cstdint>

namespace update_client {

// What an engine operation's completion receives.
enum class Error : int32_t {
  NONE = 0,
  UPDATE_IN_PROGRESS = 1,
  UPDATE_CANCELED = 2,
  RETRY_LATER = 3,
  SERVICE_FAILED = 4,
  UPDATE_CHECK_FAILED = 5,
  // Never a result; the service-category code of an app without a
  // description.
  APP_NOT_FOUND = 6,
  INVALID_ARGUMENT = 7,
  BAD_COMPONENT_DATA = 8,
  MAX_VALUE = BAD_COMPONENT_DATA,
};

// The first member of every error triple. 6 is not used.
enum class ErrorCategory : int32_t {
  kNone = 0,
  kDownload = 1,
  kUnpack = 2,
  kInstall = 3,
  kService = 4,
  kUpdateCheck = 5,
  kInstaller = 7,
};

// Codes of ErrorCategory::kDownload. The same field also carries HTTP
// statuses, network errors and HRESULTs passed on by the downloaders.
enum class CrxDownloaderError : int32_t {
  NONE = 0,
  NO_URL = 10,
  NO_HASH = 11,
  HASH_MISMATCH = 12,
  NOT_ENOUGH_DISK_SPACE = 13,
  DOWNLOAD_CANCELLED = 14,
  NO_DOWNLOAD_FOLDER = 15,
  BITS_TOO_MANY_JOBS = 0x0200,
  GENERIC_ERROR = -1,
};

// Codes of ErrorCategory::kUnpack.
enum class UnpackerError : int32_t {
  kNone = 0,
  kInvalidParams = 1,
  kInvalidFile = 2,
  kUnzipPathError = 3,
  kUnzipFailed = 4,
  kBadManifest = 6,
  kBadExtension = 7,
  kIoError = 10,
  kDeltaVerificationFailure = 11,
  kDeltaBadCommands = 12,
  kDeltaUnsupportedCommand = 13,
  kDeltaOperationFailure = 14,
  kDeltaPatchProcessFailure = 15,
  kDeltaMissingExistingFile = 16,
  kPuffdiffMissingPreviousCrx = 18,
  kFailedToAddToCache = 19,
  kFailedToCreateCacheDir = 20,
  kCrxCacheNotProvided = 21,
  kCacheHashesMissing = 22,
  kCacheEntryNotFound = 23,
  kXzFailed = 27,
  kPatchedHashMismatch = 28,
};

// Codes of ErrorCategory::kInstall; from CUSTOM_ERROR_BASE up the
// installer's own.
enum class InstallError : int32_t {
  NONE = 0,
  FINGERPRINT_WRITE_FAILED = 2,
  BAD_MANIFEST = 3,
  GENERIC_ERROR = 9,
  MOVE_FILES_ERROR = 10,
  SET_PERMISSIONS_FAILED = 11,
  INVALID_VERSION = 12,
  VERSION_NOT_UPGRADED = 13,
  NO_DIR_COMPONENT_USER = 14,
  CLEAN_INSTALL_DIR_FAILED = 15,
  INSTALL_VERIFICATION_FAILED = 16,
  MISSING_INSTALL_PARAMS = 17,
  LAUNCH_PROCESS_FAILED = 18,
  CUSTOM_ERROR_BASE = 100,
};

// Codes of ErrorCategory::kService. The state machine also records the
// value of Error::APP_NOT_FOUND (6) here for an app without a description.
enum class ServiceError : int32_t {
  NONE = 0,
  SERVICE_WAIT_FAILED = 1,
  UPDATE_DISABLED = 2,
  OPERATION_CANCELLED = 3,
  CHECK_FOR_UPDATE_ONLY = 4,
};

// Codes of ErrorCategory::kUpdateCheck. The field also carries HTTP
// statuses and network errors passed on by the request sender.
enum class ProtocolError : int32_t {
  NONE = 0,
  RESPONSE_NOT_TRUSTED = -10000,
  MISSING_URLS = -10002,
  PARSE_FAILED = -10003,
  UPDATE_RESPONSE_NOT_FOUND = -10004,
  URL_FETCHER_FAILED = -10005,
  APP_UNKNOWN_TO_SERVER = -10006,
  APP_RESTRICTED = -10007,
  INVALID_APPID = -10008,
  OS_UNSUPPORTED = -10009,
  HARDWARE_UNSUPPORTED = -10010,
  NO_HASH_DATA = -10011,
  PROTOCOL_UNSUPPORTED = -10012,
  SERVER_INTERNAL_ERROR = -10013,
  UNKNOWN_OPERATION = -10014,
  STATUS_INEXPRESSIBLE = -10015,
  UNRECOGNIZED_STATUS = -10016,
  OPERATION_INPUT_MISSING = -10017,
};

// The error triple; all zero means success.
struct CategorizedError {
  ErrorCategory category = ErrorCategory::kNone;
  int32_t code = 0;
  int32_t extra = 0;

  friend bool operator==(const CategorizedError&,
                         const CategorizedError&) = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_ERRORS_H_
