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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"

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

// The tag container that carries a tag text inside a file: the 12-byte
// marker, a 2-byte big-endian length N (1 to 65535) and N bytes of text.
// In a signed PE or MSI file it is the value of one extension of the last
// certificate of the code signature (a "superfluous" certificate that no
// chain uses); in any other file it lies in the last 81920 bytes.
inline constexpr std::string_view kTagMarker = "Hosk2.0Tavik";

// The DER contents of the tag extension's object identifier: the maker's
// private enterprise arc 1.3.6.1.4.1.4721, then .2.1.9999.
inline constexpr uint8_t kTagExtensionOid[] = {
    0x2b, 0x06, 0x01, 0x04, 0x01, 0xa4, 0x71, 0x02, 0x01, 0xce, 0x0f};

// A file that can carry a tag in its code signature.
class TaggedFile {
 public:
  virtual ~TaggedFile() = default;

  // The tag extension's value (the bytes inside its OCTET STRING), or
  // nothing when the signature carries no tag extension.
  virtual std::optional<std::vector<uint8_t>> GetTagBytes() const = 0;

  // A new image of the whole file whose superfluous certificate (replaced,
  // or added after the last certificate) carries `tag` as the extension's
  // value; nothing on failure. This object is not changed.
  virtual std::optional<std::vector<uint8_t>> SetTagBytes(
      std::span<const uint8_t> tag) const = 0;
};

// What ParseSignedDataForTag found in a PKCS #7 ContentInfo.
struct SignedDataTag {
  enum class Kind { kMalformed, kNoTagExtension, kTag };
  Kind kind = Kind::kMalformed;
  // The extension's value, a view into the parsed bytes (kTag only).
  std::span<const uint8_t> value;
};

// Looks for the tag extension in the last certificate of `content_info`.
SignedDataTag ParseSignedDataForTag(std::span<const uint8_t> content_info);

// `content_info` with its superfluous certificate replaced by (or, when it
// has none, followed by) one that carries `tag`, padded with zero bytes to
// a multiple of 8; nothing when the input is not a signature of that form.
std::optional<std::vector<uint8_t>> BuildSignedDataWithTag(
    std::span<const uint8_t> content_info, std::span<const uint8_t> tag);

// A signed PE program read from `file`, whose bytes the caller keeps alive
// as long as the result. Nothing when the file is not a signed executable
// (a DLL is not) or its signature is malformed.
std::unique_ptr<TaggedFile> ReadTagFromPeFile(std::span<const uint8_t> file);

// A signed MSI (compound) file copied from `file`. Nothing when it is not a
// compound file with a readable signature stream, or the signature is
// malformed.
std::unique_ptr<TaggedFile> ReadTagFromMsiFile(std::span<const uint8_t> file);

// The implementation that `path`'s extension (any case) names: ".exe" a
// PE program, ".msi" a compound file; any other is tried as a PE program
// and then as a compound file.
std::unique_ptr<TaggedFile> ReadTagFromSignedFile(
    const base::FilePath& path, std::span<const uint8_t> file);

// The tag text of the last complete container in `buffer`, or empty.
std::string ParseTagBuffer(std::span<const uint8_t> buffer);

// The tag text of the file at `path`: from the code signature of an ".exe"
// (any case), else from the file's last 81920 bytes. Empty when the file
// has no tag or cannot be read; the reason is logged at ERROR.
std::string BinaryReadTagString(const base::FilePath& path);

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
