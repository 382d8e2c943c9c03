/*
 * Gives the service's value records their special members and maps each enumeration to its
 * enumerator name for logging. Each name function is a switch over every enumerator that returns
 * std::nullopt for an integer outside the enumeration. Each operator<< passes that result to
 * WriteEnum, which prints either the name or a fallback carrying the raw number. Move construction
 * of each record assigns from the source by move and then resets the source to a default record.
 * Move assignment is defaulted and does no such reset.
 */
#include "updater/update_service.h"

#include <utility>

namespace updater {
namespace {

// Writes the name, or the fallback with the number.
template <typename Enum>
std::ostream& WriteEnum(std::ostream& out, std::optional<std::string_view> name,
                        std::string_view enum_name, Enum value) {
  // A missing name means the value lies outside the enumeration, so the raw number is printed. For
  // example, Result 16 prints "Unknown UpdateService_Result value: 16".
  if (name) return out << *name;
  return out << "Unknown " << enum_name
             << " value: " << static_cast<int32_t>(value);
}

}  // namespace

// The move constructors leave the source as a fresh record, which the
// defaulted ones do not promise for optional fields.
UpdateService::UpdateState::UpdateState() = default;
UpdateService::UpdateState::UpdateState(const UpdateState&) = default;
// Members are default-initialized first and then move-assigned, so the source's fields end up
// moved-from before the reset.
UpdateService::UpdateState::UpdateState(UpdateState&& other) noexcept {
  *this = std::move(other);
  // A moved-from std::optional stays engaged, so without this reset the source's optional fields
  // would still report a value.
  other = UpdateState();
}
UpdateService::UpdateState& UpdateService::UpdateState::operator=(
    const UpdateState&) = default;
UpdateService::UpdateState& UpdateService::UpdateState::operator=(
    UpdateState&&) noexcept = default;
UpdateService::UpdateState::~UpdateState() = default;

UpdateService::AppState::AppState() = default;
UpdateService::AppState::AppState(const AppState&) = default;
// Same pattern as UpdateState: the source ends as a fresh AppState, with all of its optional paths
// and keys disengaged.
UpdateService::AppState::AppState(AppState&& other) noexcept {
  *this = std::move(other);
  other = AppState();
}
UpdateService::AppState& UpdateService::AppState::operator=(const AppState&) =
    default;
UpdateService::AppState& UpdateService::AppState::operator=(
    AppState&&) noexcept = default;
UpdateService::AppState::~AppState() = default;

UpdaterStateSummary::UpdaterStateSummary() = default;
// Strings and the list are taken by value and moved in, so a caller passing temporaries pays no
// copy.
UpdaterStateSummary::UpdaterStateSummary(
    std::string active_version, std::vector<std::string> installed_versions,
    base::Time last_checked, base::Time last_started)
    : active_version(std::move(active_version)),
      installed_versions(std::move(installed_versions)),
      last_checked(last_checked),
      last_started(last_started) {}
UpdaterStateSummary::UpdaterStateSummary(const UpdaterStateSummary&) = default;
// Same reset as the other records, so the source's version list ends empty.
UpdaterStateSummary::UpdaterStateSummary(UpdaterStateSummary&& other) noexcept {
  *this = std::move(other);
  other = UpdaterStateSummary();
}
UpdaterStateSummary& UpdaterStateSummary::operator=(
    const UpdaterStateSummary&) = default;
UpdaterStateSummary& UpdaterStateSummary::operator=(
    UpdaterStateSummary&&) noexcept = default;
UpdaterStateSummary::~UpdaterStateSummary() = default;

std::optional<std::string_view> UpdateStateName(
    UpdateService::UpdateState::State state) {
  using State = UpdateService::UpdateState::State;
  // No default case, so adding an enumerator without a name here can be caught by the compiler's
  // switch warnings, and an out-of-range cast falls through to std::nullopt below.
  switch (state) {
    case State::kUnknown:
      return "kUnknown";
    case State::kNotStarted:
      return "kNotStarted";
    case State::kCheckingForUpdates:
      return "kCheckingForUpdates";
    case State::kUpdateAvailable:
      return "kUpdateAvailable";
    case State::kDownloading:
      return "kDownloading";
    case State::kInstalling:
      return "kInstalling";
    case State::kUpdated:
      return "kUpdated";
    case State::kNoUpdate:
      return "kNoUpdate";
    case State::kUpdateError:
      return "kUpdateError";
    case State::kDecompressing:
      return "kDecompressing";
    case State::kPatching:
      return "kPatching";
  }
  return std::nullopt;
}

std::optional<std::string_view> ResultName(UpdateService::Result result) {
  using Result = UpdateService::Result;
  // The order follows the numeric values 0 to 15, and any other integer yields std::nullopt.
  switch (result) {
    case Result::kSuccess:
      return "kSuccess";
    case Result::kUpdateInProgress:
      return "kUpdateInProgress";
    case Result::kUpdateCanceled:
      return "kUpdateCanceled";
    case Result::kRetryLater:
      return "kRetryLater";
    case Result::kServiceFailed:
      return "kServiceFailed";
    case Result::kUpdateCheckFailed:
      return "kUpdateCheckFailed";
    case Result::kAppNotFound:
      return "kAppNotFound";
    case Result::kInvalidArgument:
      return "kInvalidArgument";
    case Result::kInactive:
      return "kInactive";
    case Result::kIPCConnectionFailed:
      return "kIPCConnectionFailed";
    case Result::kInstallFailed:
      return "kInstallFailed";
    case Result::kPermissionDenied:
      return "kPermissionDenied";
    case Result::kUnknown:
      return "kUnknown";
    case Result::kServiceStopped:
      return "kServiceStopped";
    case Result::kEulaRequiredOrOemMode:
      return "kEulaRequiredOrOemMode";
    case Result::kFetchPoliciesFailed:
      return "kFetchPoliciesFailed";
  }
  return std::nullopt;
}

std::optional<std::string_view> ErrorCategoryName(
    UpdateService::ErrorCategory category) {
  using Category = UpdateService::ErrorCategory;
  // kInstaller (7) is the category that policy-refusal replies carry.
  switch (category) {
    case Category::kNone:
      return "kNone";
    case Category::kDownload:
      return "kDownload";
    case Category::kUnpack:
      return "kUnpack";
    case Category::kInstall:
      return "kInstall";
    case Category::kService:
      return "kService";
    case Category::kUpdateCheck:
      return "kUpdateCheck";
    case Category::kUnknown:
      return "kUnknown";
    case Category::kInstaller:
      return "kInstaller";
  }
  return std::nullopt;
}

std::optional<std::string_view> PolicySameVersionUpdateName(
    UpdateService::PolicySameVersionUpdate policy) {
  using Policy = UpdateService::PolicySameVersionUpdate;
  switch (policy) {
    case Policy::kNotAllowed:
      return "kNotAllowed";
    case Policy::kAllowed:
      return "kAllowed";
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out,
                         UpdateService::UpdateState::State state) {
  // The type tag printed in the fallback uses an underscore in place of the nesting, for example
  // "UpdateState_State".
  return WriteEnum(out, UpdateStateName(state), "UpdateState_State", state);
}

std::ostream& operator<<(std::ostream& out, UpdateService::Result result) {
  return WriteEnum(out, ResultName(result), "UpdateService_Result", result);
}

std::ostream& operator<<(std::ostream& out,
                         UpdateService::ErrorCategory category) {
  return WriteEnum(out, ErrorCategoryName(category),
                   "UpdateService_ErrorCategory", category);
}

std::ostream& operator<<(std::ostream& out,
                         UpdateService::PolicySameVersionUpdate policy) {
  // Only 0 and 1 have names, so any other number takes the fallback text.
  return WriteEnum(out, PolicySameVersionUpdateName(policy),
                   "UpdateService_PolicySameVersionUpdate", policy);
}

}  // namespace updater
