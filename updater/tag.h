#ifndef UPDATER_TAG_H_
#define UPDATER_TAG_H_

// The tag: a short ASCII text of install arguments ("appguid=...&appname=
// ...&needsadmin=true") that arrives with the setup program, and the
// app-installer-data text ("appguid=...&installerdata=...") that may come
// beside it.
//
// ParseTag reads both into a TagArgs. The texts come from downloaded files:
// any fault of the text is an ErrorCode, never a stop of the process, and
// the first fault ends the parse. Attribute names, and the fixed values
// "true", "false", "prefers" and "persist", are compared without regard to
// ASCII case; app ids are stored lower-cased; other values keep their case.
//
// The values accepted here are not yet safe to put into paths, registry keys
// or command lines: each place that does so checks them there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_line.h"

namespace updater::tagging {

// The install rights an app or the runtime mode asks for.
enum class NeedsAdmin : int32_t {
  kNo = 0,       // "false"
  kYes = 1,      // "true"
  kPrefers = 2,  // "prefers": machine scope unless "prefers-user" is given
};

// The runtime mode installs the updater without any app.
struct RuntimeModeArgs {
  std::optional<NeedsAdmin> needs_admin;
};

// One app to install. The id is never empty and always lower case.
struct AppArgs {
  // `app_id` must not be empty; it is lower-cased.
  explicit AppArgs(std::string_view app_id);

  std::string app_id;
  std::string app_name;
  std::string ap;
  // As received, still percent-encoded.
  std::string encoded_installer_data;
  std::string install_data_index;
  std::string experiment_labels;
  std::string untrusted_data;
  std::optional<NeedsAdmin> needs_admin;
};

struct TagArgs {
  std::string bundle_name;
  std::string installation_id;
  std::string brand_code;
  std::string client_id;
  std::string experiment_labels;
  std::string referral_id;
  std::string language;
  // 0 to 4.
  std::optional<int32_t> browser_type;
  std::optional<bool> flighting = false;
  std::optional<bool> usage_stats_enable;
  std::string enrollment_token;
  std::vector<AppArgs> apps;
  std::optional<RuntimeModeArgs> runtime_mode;
  // Set only when the whole tag text parsed.
  std::string tag_string;
  std::vector<std::pair<std::string, std::string>> attributes;
};

enum class ErrorCode : int32_t {
  kSuccess = 0,
  kUnrecognizedName = 1,
  kTagIsInvalid = 2,
  kAttributeMustHaveValue = 3,
  kApp_AppIdNotSpecified = 4,
  kApp_ExperimentLabelsCannotBeWhitespace = 5,
  kApp_AppIdIsNotValid = 6,
  kApp_AppNameCannotBeWhitespace = 7,
  kApp_NeedsAdminValueIsInvalid = 8,
  kAppInstallerData_AppIdNotFound = 9,
  kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId = 10,
  kGlobal_BundleNameCannotBeWhitespace = 11,
  kGlobal_ExperimentLabelsCannotBeWhitespace = 12,
  kGlobal_BrowserTypeIsInvalid = 13,
  kGlobal_FlightingValueIsNotABoolean = 14,
  kGlobal_UsageStatsValueIsInvalid = 15,
  kGlobal_RuntimeModeValueIsInvalid = 16,
  kRuntimeMode_NeedsAdminValueIsInvalid = 17,
  kGlobal_EnrollmentTokenValueIsInvalid = 18,
  kTagNotFound = 19,
};

// "ErrorCode::kSuccess" and so on; a value outside the enumeration stops the
// process.
std::string_view ErrorCodeName(ErrorCode code);

// Fills `args` (default-constructed by the caller) from the tag text and,
// when given, the app-installer-data text. What was applied before a
// failing attribute stays in `args`; `tag_string` and `attributes` are set
// only when the whole tag text succeeded.
ErrorCode ParseTag(std::string_view tag,
                   std::optional<std::string_view> app_installer_data,
                   TagArgs& args);

}  // namespace updater::tagging

namespace updater {

// The tag arguments that came on a command line: no tag gives no
// `tag_args` and kSuccess; a tag that failed gives what was read with the
// error.
struct TagParsingResult {
  TagParsingResult();
  TagParsingResult(std::optional<tagging::TagArgs> tag_args,
                   tagging::ErrorCode error);
  TagParsingResult(TagParsingResult&&);
  TagParsingResult& operator=(TagParsingResult&&);
  ~TagParsingResult();

  std::optional<tagging::TagArgs> tag_args;
  tagging::ErrorCode error = tagging::ErrorCode::kSuccess;
};

// The tag is the value of "install", else of "handoff"; "appargs" is the
// app-installer-data text. A failure is logged once.
TagParsingResult GetTagArgsForCommandLine(
    const base::CommandLine& command_line);

// The same for the process command line.
TagParsingResult GetTagArgs();

// The tag's app whose id equals `app_id` ignoring ASCII case.
std::optional<tagging::AppArgs> GetTagAppArgs(std::string_view app_id);

// The tag's "lang", or empty.
std::string GetTagLanguage();

// The app's installer data with its %XX escapes decoded; empty when the tag
// does not name the app, or when an escape would give a control character
// (0x00 to 0x1F).
std::string GetDecodedInstallerData(std::string_view app_id);

// The app's install-data index, or empty.
std::string GetInstallDataIndex(std::string_view app_id);

}  // namespace updater

#endif  // UPDATER_TAG_H_
