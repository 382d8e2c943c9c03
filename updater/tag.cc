/*
 * Parses an updater tag and carries it inside signed files. Tag text is a list of '&'-separated
 * name=value pairs. Each pair goes through case-insensitive rule tables into TagArgs, and optional
 * app-installer data is then attached to the apps the tag named. The command-line helpers reparse
 * the current process's switches on every call. The signed-file part reads and writes the tag as
 * an extension of a superfluous certificate appended to a SignedData, which sits either in a PE
 * certificate table or in the signature stream of an MSI compound file. Each TaggedFile views the
 * caller's bytes, and SetTagBytes returns a whole new file image.
 */
#include "updater/tag.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>

#include "base/check.h"
#include "base/escape.h"
#include "base/files/file.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace updater::tagging {
namespace {

using Attribute = std::pair<std::string, std::string>;

// Lowers ASCII only: bytes outside 'A'..'Z', non-ASCII bytes included, pass through unchanged, so
// matching never depends on a locale.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive equality for attribute names and keyword values; differing lengths fail at
// once, so "True" equals "true" but "truee" does not.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Orders strings as if both were lower-cased, comparing the lowered bytes as unsigned so bytes
// above 0x7f sort after ASCII; when one is a prefix of the other the shorter sorts first. This
// lets the rule tables find "AppGuid" under the key "appguid".
struct LessIgnoringAsciiCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
      const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Strips ASCII white space from both ends; the result views `text`, so it must not outlive it.
std::string_view Trim(std::string_view text) {
  return base::TrimAsciiWhitespace(text, base::TrimPositions::All);
}

// Maps the needsadmin keywords, in any letter case, to NeedsAdmin; any other word, an empty one
// included, yields nothing, which each caller turns into its own error code.
std::optional<NeedsAdmin> ParseNeedsAdmin(std::string_view value) {
  if (EqualsIgnoringAsciiCase(value, "true")) return NeedsAdmin::kYes;
  if (EqualsIgnoringAsciiCase(value, "false")) return NeedsAdmin::kNo;
  if (EqualsIgnoringAsciiCase(value, "prefers")) return NeedsAdmin::kPrefers;
  return std::nullopt;
}

bool IsAsciiHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Accepts only the 36-character 8-4-4-4-12 layout: dashes at 8, 13, 18 and 23 and hex digits of
// either case everywhere else; braces or any other length are refused.
bool IsGuidForm(std::string_view value) {
  if (value.size() != 36) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (value[i] != '-') return false;
    } else if (!IsAsciiHexDigit(value[i])) {
      return false;
    }
  }
  return true;
}

// Splits a text into trimmed (name, value) pairs; nothing when the text
// holds a "/". Tag values are unescaped, app-installer-data values not.
std::optional<std::vector<Attribute>> SplitAttributes(std::string_view text,
                                                      bool unescape) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<Attribute> attributes;
  // Pieces are split on '&', trimmed, and empty ones dropped, so "a=1&&b=2" gives two attributes.
  for (std::string_view piece :
       base::SplitStringPiecesByChars(text, "&", base::WhitespaceMode::Trim,
                                      base::SplitResultMode::WantNonEmpty)) {
    std::string_view name = piece;
    std::string_view value;
    // A piece with no '=' becomes a name with an empty value, which known names later refuse with
    // kAttributeMustHaveValue. Only the first '=' splits, so "x=a=b" has the value "a=b".
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = Trim(piece.substr(0, eq));
      value = Trim(piece.substr(eq + 1));
    }
    // With `unescape`, the value is unescaped only after trimming, so it can become white space
    // afterwards; names are never unescaped.
    attributes.emplace_back(
        std::string(name),
        unescape
            ? base::UnescapeUrlText(value, base::kUnescapeSpaces |
                                               base::kUnescapePathSeparators |
                                               base::kUnescapeSpecialChars)
            : std::string(value));
  }
  return attributes;
}

// A value trimmed again (unescaping may have made it blank); empty when it
// is only white space.
std::string TrimmedAgain(const std::string& value) {
  return std::string(Trim(value));
}

using GlobalRule = ErrorCode (*)(const std::string& value, TagArgs& args);
using AppRule = ErrorCode (*)(const std::string& value, AppArgs& app);
using RuntimeRule = ErrorCode (*)(const std::string& value,
                                  RuntimeModeArgs& runtime);

// The tables are keyed case-insensitively, so every lookup ignores the letter case of the
// attribute name. Each rule only ever sees a non-empty value, because ApplyTagAttribute refuses
// empty ones before calling it.
template <typename Rule>
using RuleTable = std::map<std::string, Rule, LessIgnoringAsciiCase>;

// Attributes that belong to the whole tag; the table is built once, on the first call, as a
// function-local static.
const RuleTable<GlobalRule>& GlobalRules() {
  static const RuleTable<GlobalRule> table = {
      {"bundlename",
       [](const std::string& value, TagArgs& args) {
         // A value that is only white space once unescaped is refused rather than stored.
         std::string trimmed = TrimmedAgain(value);
         if (trimmed.empty())
           return ErrorCode::kGlobal_BundleNameCannotBeWhitespace;
         args.bundle_name = std::move(trimmed);
         return ErrorCode::kSuccess;
       }},
      {"iid",
       [](const std::string& value, TagArgs& args) {
         args.installation_id = value;
         return ErrorCode::kSuccess;
       }},
      {"brand",
       [](const std::string& value, TagArgs& args) {
         args.brand_code = value;
         return ErrorCode::kSuccess;
       }},
      {"client",
       [](const std::string& value, TagArgs& args) {
         args.client_id = value;
         return ErrorCode::kSuccess;
       }},
      {"tavikexperiments",
       [](const std::string& value, TagArgs& args) {
         std::string trimmed = TrimmedAgain(value);
         if (trimmed.empty())
           return ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace;
         args.experiment_labels = std::move(trimmed);
         return ErrorCode::kSuccess;
       }},
      {"referral",
       [](const std::string& value, TagArgs& args) {
         args.referral_id = value;
         return ErrorCode::kSuccess;
       }},
      {"browser",
       [](const std::string& value, TagArgs& args) {
         // Only non-negative decimal numbers parse. Values 0 through 4 are kept and any larger
         // number collapses to 0, so "browser=3" stores 3 and "browser=9" stores 0. "-1" or "x" is
         // an error.
         int32_t type = 0;
         if (!base::ParseDecimalInt(value, &type) || type < 0)
           return ErrorCode::kGlobal_BrowserTypeIsInvalid;
         args.browser_type = type <= 4 ? type : 0;
         return ErrorCode::kSuccess;
       }},
      {"lang",
       [](const std::string& value, TagArgs& args) {
         args.language = value;
         return ErrorCode::kSuccess;
       }},
      {"flighting",
       [](const std::string& value, TagArgs& args) {
         // Only "true" or "false" in any letter case; "1" or "yes" is an error.
         if (EqualsIgnoringAsciiCase(value, "true")) {
           args.flighting = true;
         } else if (EqualsIgnoringAsciiCase(value, "false")) {
           args.flighting = false;
         } else {
           return ErrorCode::kGlobal_FlightingValueIsNotABoolean;
         }
         return ErrorCode::kSuccess;
       }},
      {"usagestats",
       [](const std::string& value, TagArgs& args) {
         int32_t stats = 0;
         if (!base::ParseDecimalInt(value, &stats))
           return ErrorCode::kGlobal_UsageStatsValueIsInvalid;
         // Three states: 0 and 1 set the flag, 2 clears it back to unset, and any other number is
         // an error.
         switch (stats) {
           case 0:
             args.usage_stats_enable = false;
             return ErrorCode::kSuccess;
           case 1:
             args.usage_stats_enable = true;
             return ErrorCode::kSuccess;
           case 2:
             args.usage_stats_enable.reset();
             return ErrorCode::kSuccess;
           default:
             return ErrorCode::kGlobal_UsageStatsValueIsInvalid;
         }
       }},
      {"appguid",
       [](const std::string& value, TagArgs& args) {
         // Each appguid opens a new AppArgs, which later app attributes fill. Non-ASCII ids are
         // refused here, before the AppArgs constructor lowers the id and CHECKs it.
         if (!base::StringIsAllAscii(value))
           return ErrorCode::kApp_AppIdIsNotValid;
         args.apps.emplace_back(value);
         return ErrorCode::kSuccess;
       }},
      {"runtime",
       [](const std::string& value, TagArgs& args) {
         // Only these three words are accepted. Any of them installs a fresh RuntimeModeArgs,
         // which switches on the runtime-mode table in ApplyTagAttribute; a second runtime
         // attribute discards whatever needsadmin the first had gathered.
         if (!EqualsIgnoringAsciiCase(value, "true") &&
             !EqualsIgnoringAsciiCase(value, "persist") &&
             !EqualsIgnoringAsciiCase(value, "false")) {
           return ErrorCode::kGlobal_RuntimeModeValueIsInvalid;
         }
         args.runtime_mode = RuntimeModeArgs();
         return ErrorCode::kSuccess;
       }},
      {"etoken",
       [](const std::string& value, TagArgs& args) {
         // The token must have GUID form, as checked by IsGuidForm.
         if (!IsGuidForm(value))
           return ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid;
         args.enrollment_token = value;
         return ErrorCode::kSuccess;
       }},
  };
  return table;
}

// Attributes applied to args.runtime_mode, looked up only once a runtime attribute has been seen.
const RuleTable<RuntimeRule>& RuntimeModeRules() {
  static const RuleTable<RuntimeRule> table = {
      {"needsadmin",
       [](const std::string& value, RuntimeModeArgs& runtime) {
         const std::optional<NeedsAdmin> needs_admin = ParseNeedsAdmin(value);
         if (!needs_admin)
           return ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid;
         runtime.needs_admin = needs_admin;
         return ErrorCode::kSuccess;
       }},
  };
  return table;
}

// Attributes applied to the app opened by the most recent appguid.
const RuleTable<AppRule>& AppRules() {
  static const RuleTable<AppRule> table = {
      {"ap",
       [](const std::string& value, AppArgs& app) {
         app.ap = value;
         return ErrorCode::kSuccess;
       }},
      {"experiments",
       [](const std::string& value, AppArgs& app) {
         // Values that are blank after unescaping are refused, as for the global labels.
         std::string trimmed = TrimmedAgain(value);
         if (trimmed.empty())
           return ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace;
         app.experiment_labels = std::move(trimmed);
         return ErrorCode::kSuccess;
       }},
      {"appname",
       [](const std::string& value, AppArgs& app) {
         std::string trimmed = TrimmedAgain(value);
         if (trimmed.empty()) return ErrorCode::kApp_AppNameCannotBeWhitespace;
         app.app_name = std::move(trimmed);
         return ErrorCode::kSuccess;
       }},
      {"needsadmin",
       [](const std::string& value, AppArgs& app) {
         const std::optional<NeedsAdmin> needs_admin = ParseNeedsAdmin(value);
         if (!needs_admin) return ErrorCode::kApp_NeedsAdminValueIsInvalid;
         app.needs_admin = needs_admin;
         return ErrorCode::kSuccess;
       }},
      {"installdataindex",
       [](const std::string& value, AppArgs& app) {
         // Stored as text; GetInstallDataIndex hands it back unchanged.
         app.install_data_index = value;
         return ErrorCode::kSuccess;
       }},
      {"untrusteddata",
       [](const std::string& value, AppArgs& app) {
         app.untrusted_data = value;
         return ErrorCode::kSuccess;
       }},
  };
  return table;
}

// Looks the name up in three tables in order: global, then runtime mode (only while
// args.runtime_mode is set), then app. This order settles names found in two tables: after
// "runtime=true", "needsadmin=true" goes to the runtime mode even when an app was already named.
// App attributes need an earlier appguid; "ap=x&appguid=a" fails with kApp_AppIdNotSpecified,
// ahead of the empty-value check.
ErrorCode ApplyTagAttribute(const Attribute& attribute, TagArgs& args) {
  const auto& [name, value] = attribute;
  if (auto it = GlobalRules().find(name); it != GlobalRules().end()) {
    if (value.empty()) return ErrorCode::kAttributeMustHaveValue;
    return it->second(value, args);
  }
  if (args.runtime_mode) {
    if (auto it = RuntimeModeRules().find(name);
        it != RuntimeModeRules().end()) {
      if (value.empty()) return ErrorCode::kAttributeMustHaveValue;
      return it->second(value, *args.runtime_mode);
    }
  }
  auto it = AppRules().find(name);
  if (it == AppRules().end()) return ErrorCode::kUnrecognizedName;
  if (args.apps.empty()) return ErrorCode::kApp_AppIdNotSpecified;
  if (value.empty()) return ErrorCode::kAttributeMustHaveValue;
  // Apps are filled in order: "appguid=a&ap=1&appguid=b&ap=2" gives app a the ap 1 and app b the
  // ap 2.
  return it->second(value, args.apps.back());
}

// Applies the attributes left to right and stops at the first error, leaving `args` holding
// whatever the earlier attributes set. tag_string and attributes are filled only on success.
ErrorCode ParseTagText(std::string_view tag, TagArgs& args) {
  std::optional<std::vector<Attribute>> attributes =
      SplitAttributes(tag, /*unescape=*/true);
  if (!attributes) return ErrorCode::kTagIsInvalid;
  for (const Attribute& attribute : *attributes) {
    if (ErrorCode error = ApplyTagAttribute(attribute, args);
        error != ErrorCode::kSuccess) {
      return error;
    }
  }
  // Without a bundlename, the first app's name stands in; it may itself be empty when that app had
  // no appname.
  if (args.bundle_name.empty() && !args.apps.empty())
    args.bundle_name = args.apps.front().app_name;
  args.tag_string = std::string(tag);
  // Keeps every pair as split and unescaped, in tag order.
  args.attributes = std::move(*attributes);
  return ErrorCode::kSuccess;
}

// Reads the app-installer-data text, whose values stay escaped. An appguid selects an app the tag
// already parsed, and each installerdata after it stores its text on that app, so
// "appguid=a&installerdata=x&appguid=b&installerdata=y" fills both. Any other name, an empty value
// or an installerdata before the first appguid fails, and apps filled earlier keep their data.
ErrorCode ParseAppInstallerData(std::string_view text, TagArgs& args) {
  std::optional<std::vector<Attribute>> attributes =
      SplitAttributes(text, /*unescape=*/false);
  if (!attributes) return ErrorCode::kTagIsInvalid;
  std::optional<size_t> selected;
  for (const auto& [name, value] : *attributes) {
    if (value.empty()) return ErrorCode::kAttributeMustHaveValue;
    if (EqualsIgnoringAsciiCase(name, "appguid")) {
      if (!base::StringIsAllAscii(value))
        return ErrorCode::kApp_AppIdIsNotValid;
      std::optional<size_t> match;
      // Ids are compared without case against the lower-cased app_id; when the same id appears
      // twice, the last such app is chosen.
      for (size_t i = 0; i < args.apps.size(); ++i) {
        if (EqualsIgnoringAsciiCase(args.apps[i].app_id, value)) match = i;
      }
      if (!match) return ErrorCode::kAppInstallerData_AppIdNotFound;
      selected = match;
    } else if (EqualsIgnoringAsciiCase(name, "installerdata")) {
      if (!selected) {
        return ErrorCode::
            kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId;
      }
      args.apps[*selected].encoded_installer_data = value;
    } else {
      return ErrorCode::kUnrecognizedName;
    }
  }
  return ErrorCode::kSuccess;
}

}  // namespace

// Ids are stored lower-cased, which the case-insensitive lookups rely on. An empty id fails the
// CHECK; the tag path never reaches it because empty values are refused before the appguid rule
// runs.
AppArgs::AppArgs(std::string_view id) : app_id(base::ToLowerAscii(id)) {
  CHECK(!app_id.empty());
}

// The names are indexed by the enum's numeric value, so their order must match ErrorCode's
// declaration order exactly. A value past the end fails the CHECK rather than reading outside the
// array.
std::string_view ErrorCodeName(ErrorCode code) {
  static constexpr std::string_view kNames[] = {
      "ErrorCode::kSuccess",
      "ErrorCode::kUnrecognizedName",
      "ErrorCode::kTagIsInvalid",
      "ErrorCode::kAttributeMustHaveValue",
      "ErrorCode::kApp_AppIdNotSpecified",
      "ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace",
      "ErrorCode::kApp_AppIdIsNotValid",
      "ErrorCode::kApp_AppNameCannotBeWhitespace",
      "ErrorCode::kApp_NeedsAdminValueIsInvalid",
      "ErrorCode::kAppInstallerData_AppIdNotFound",
      "ErrorCode::kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId",
      "ErrorCode::kGlobal_BundleNameCannotBeWhitespace",
      "ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace",
      "ErrorCode::kGlobal_BrowserTypeIsInvalid",
      "ErrorCode::kGlobal_FlightingValueIsNotABoolean",
      "ErrorCode::kGlobal_UsageStatsValueIsInvalid",
      "ErrorCode::kGlobal_RuntimeModeValueIsInvalid",
      "ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid",
      "ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid",
      "ErrorCode::kTagNotFound",
  };
  const auto index = static_cast<uint32_t>(code);
  CHECK(index < std::size(kNames));
  return kNames[index];
}

// Installer data is read only after the tag itself parsed, since it refers to the apps the tag
// named.
ErrorCode ParseTag(std::string_view tag,
                   std::optional<std::string_view> app_installer_data,
                   TagArgs& args) {
  if (ErrorCode error = ParseTagText(tag, args); error != ErrorCode::kSuccess)
    return error;
  if (!app_installer_data) return ErrorCode::kSuccess;
  return ParseAppInstallerData(*app_installer_data, args);
}

}  // namespace updater::tagging

namespace updater {

TagParsingResult::TagParsingResult() = default;
TagParsingResult::TagParsingResult(std::optional<tagging::TagArgs> tag_args,
                                   tagging::ErrorCode error)
    : tag_args(std::move(tag_args)), error(error) {}
TagParsingResult::TagParsingResult(TagParsingResult&&) = default;
TagParsingResult& TagParsingResult::operator=(TagParsingResult&&) = default;
TagParsingResult::~TagParsingResult() = default;

// --install wins over --handoff. When the chosen switch is absent or empty, the result is
// default-constructed with no tag_args. The appargs value is always passed, so a missing switch
// means empty text, which yields no attributes and success. On failure, the partly filled args are
// still returned alongside the error.
TagParsingResult GetTagArgsForCommandLine(
    const base::CommandLine& command_line) {
  const std::string tag = command_line.HasSwitch("install")
                              ? command_line.GetSwitchValueUtf8("install")
                              : command_line.GetSwitchValueUtf8("handoff");
  if (tag.empty()) return {};
  tagging::TagArgs args;
  const tagging::ErrorCode error =
      tagging::ParseTag(tag, command_line.GetSwitchValueUtf8("appargs"), args);
  if (error != tagging::ErrorCode::kSuccess) {
    VLOG(1) << "Tag parsing returned " << tagging::ErrorCodeName(error) << ".";
  }
  return TagParsingResult(std::move(args), error);
}

// Reparses the current process's command line on every call; GetTagAppArgs, GetTagLanguage and the
// installer-data helpers all go through here.
TagParsingResult GetTagArgs() {
  return GetTagArgsForCommandLine(*base::CommandLine::ForCurrentProcess());
}

// Finds an app by id, ignoring ASCII case, and moves it out of the freshly parsed result. It
// returns nothing when no tag was given or no app matches. A tag that failed part-way still yields
// the apps parsed before the error.
std::optional<tagging::AppArgs> GetTagAppArgs(std::string_view app_id) {
  TagParsingResult result = GetTagArgs();
  if (!result.tag_args) return std::nullopt;
  for (tagging::AppArgs& app : result.tag_args->apps) {
    if (base::ToLowerAscii(app.app_id) == base::ToLowerAscii(app_id)) {
      return std::move(app);
    }
  }
  return std::nullopt;
}

std::string GetTagLanguage() {
  const TagParsingResult result = GetTagArgs();
  return result.tag_args ? result.tag_args->language : std::string();
}

// Percent-decodes the app's encoded installer data. Each '%' followed by two hex digits becomes
// one byte, and anything else, including a '%' without two hex digits after it, is copied as is;
// for example "a%2Fb" gives "a/b". A decoded byte below 0x20, such as one from "%0A", makes the
// whole answer empty.
std::string GetDecodedInstallerData(std::string_view app_id) {
  const std::optional<tagging::AppArgs> app = GetTagAppArgs(app_id);
  if (!app) return {};
  const auto hex_value = [](char c, int* value) {
    if (c >= '0' && c <= '9')
      *value = c - '0';
    else if (c >= 'a' && c <= 'f')
      *value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      *value = c - 'A' + 10;
    else
      return false;
    return true;
  };
  const std::string& encoded = app->encoded_installer_data;
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    int high = 0;
    int low = 0;
    // i + 2 < size keeps both digits inside the string, so "ab%4" keeps its last two characters
    // literally.
    if (encoded[i] == '%' && i + 2 < encoded.size() &&
        hex_value(encoded[i + 1], &high) && hex_value(encoded[i + 2], &low)) {
      const char byte = static_cast<char>(high * 16 + low);
      if (static_cast<unsigned char>(byte) < 0x20) {
        VLOG(1) << "Failed to decode encoded installer data: [" << encoded
                << "]";
        return {};
      }
      decoded += byte;
      // Together with the loop's ++i, this moves past the '%' and both digits.
      i += 2;
      continue;
    }
    decoded += encoded[i];
  }
  return decoded;
}

// Empty both when no app matches and when the app had no installdataindex.
std::string GetInstallDataIndex(std::string_view app_id) {
  const std::optional<tagging::AppArgs> app = GetTagAppArgs(app_id);
  return app ? app->install_data_index : std::string();
}

}  // namespace updater

// The tag container in signed files.
namespace updater::tagging {
namespace {

// How far back from the end of a non-.exe file BinaryReadTagString looks for the tag marker: the
// last 81920 bytes, or the whole file when it is smaller.
constexpr size_t kTailSearchSize = 81920;

// DER tags used here.
constexpr uint8_t kDerBoolean = 0x01;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerBitString = 0x03;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerNull = 0x05;
constexpr uint8_t kDerOid = 0x06;
constexpr uint8_t kDerUtf8String = 0x0c;
constexpr uint8_t kDerUtcTime = 0x17;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerSet = 0x31;
constexpr uint8_t kDerContext0 = 0xa0;   // [0], constructed
constexpr uint8_t kDerContext3 = 0xa3;   // [3], constructed
constexpr uint8_t kDerImplicit1 = 0x81;  // [1], primitive
constexpr uint8_t kDerImplicit2 = 0x82;  // [2], primitive

// A bounds-checked reader over bytes it does not own: little-endian
// integers for file headers and single-byte-tag DER elements for
// signatures. Every failed read leaves the reader unusable for the caller's
// purpose and answers false; nothing is ever read outside the view.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  std::span<const uint8_t> data() const { return data_; }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  // Each read checks the remaining size first and leaves the view untouched when it fails; a count
  // equal to the size empties the view.
  bool Skip(size_t count) {
    if (count > data_.size()) return false;
    data_ = data_.subspan(count);
    return true;
  }
  bool ReadBytes(size_t count, std::span<const uint8_t>* out) {
    if (count > data_.size()) return false;
    *out = data_.first(count);
    data_ = data_.subspan(count);
    return true;
  }
  // Little-endian: bytes 0x34 0x12 read as 0x1234.
  bool ReadU16LE(uint16_t* out) {
    if (data_.size() < 2) return false;
    *out = static_cast<uint16_t>(data_[0] | (data_[1] << 8));
    data_ = data_.subspan(2);
    return true;
  }
  bool ReadU32LE(uint32_t* out) {
    if (data_.size() < 4) return false;
    *out = static_cast<uint32_t>(data_[0]) |
           (static_cast<uint32_t>(data_[1]) << 8) |
           (static_cast<uint32_t>(data_[2]) << 16) |
           (static_cast<uint32_t>(data_[3]) << 24);
    data_ = data_.subspan(4);
    return true;
  }

  // False on an empty view, so optional-element checks end cleanly at the end of the input.
  bool PeekTag(uint8_t tag) const { return !data_.empty() && data_[0] == tag; }

  // The next element, which must carry `tag`: `contents` gets what is
  // inside it and `whole`, when given, the element with its header.
  bool ReadElement(uint8_t tag, ByteReader* contents,
                   std::span<const uint8_t>* whole = nullptr) {
    size_t header = 0;
    size_t length = 0;
    if (!PeekTag(tag) || !ParseHeader(&header, &length)) return false;
    // `whole` spans the tag, the length bytes and the contents, so DerWriter::Append can copy the
    // element back unchanged.
    if (whole) *whole = data_.first(header + length);
    *contents = ByteReader(data_.subspan(header, length));
    data_ = data_.subspan(header + length);
    return true;
  }
  // Any element, with its header.
  bool ReadAnyElement(std::span<const uint8_t>* whole) {
    size_t header = 0;
    size_t length = 0;
    if (data_.empty() || !ParseHeader(&header, &length)) return false;
    *whole = data_.first(header + length);
    data_ = data_.subspan(header + length);
    return true;
  }
  // Skips an element with `tag` when it comes next; false only when it is
  // there but malformed.
  bool SkipOptionalElement(uint8_t tag) {
    ByteReader ignored;
    // An absent element counts as success; only an element that is present but unparsable fails.
    return !PeekTag(tag) || ReadElement(tag, &ignored);
  }

 private:
  // Low tag numbers only; definite lengths of at most four bytes.
  bool ParseHeader(size_t* header, size_t* length) const {
    // A first byte whose five low bits are all set starts a multi-byte tag, which is refused; so
    // is a view shorter than a tag plus one length byte.
    if (data_.size() < 2 || (data_[0] & 0x1f) == 0x1f) return false;
    const uint8_t first = data_[1];
    // Short form: a length below 0x80 sits in the length byte itself, with a 2-byte header.
    if (first < 0x80) {
      *header = 2;
      *length = first;
    } else {
      // Long form: the low seven bits count the big-endian length bytes. For example, 30 82 01 F4
      // gives count 2, length 0x01F4 = 500 and header 4. A count of zero (indefinite length) or
      // above four is refused.
      const size_t count = first & 0x7f;
      if (count == 0 || count > 4 || data_.size() < 2 + count) return false;
      size_t value = 0;
      for (size_t i = 0; i < count; ++i) value = (value << 8) | data_[2 + i];
      *header = 2 + count;
      *length = value;
    }
    // The contents must fit in what remains after the header; after the size checks above, this
    // subtraction cannot underflow.
    return *length <= data_.size() - *header;
  }

  std::span<const uint8_t> data_;
};

// Builds DER: each element is written whole once its contents are known.
class DerWriter {
 public:
  // Copies bytes verbatim; used for whole elements taken from parsed input.
  void Append(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void AppendElement(uint8_t tag, std::span<const uint8_t> contents) {
    out_.push_back(tag);
    const size_t length = contents.size();
    // Lengths are written in minimal form: below 0x80 in one byte, otherwise 0x80 | count followed
    // by the big-endian bytes, so 300 = 0x012C is written as 82 01 2C.
    if (length < 0x80) {
      out_.push_back(static_cast<uint8_t>(length));
    } else {
      uint8_t digits[sizeof(size_t)];
      size_t count = 0;
      // Collects the length bytes least significant first; the while loop below emits them in
      // reverse.
      for (size_t rest = length; rest != 0; rest >>= 8)
        digits[count++] = static_cast<uint8_t>(rest);
      out_.push_back(static_cast<uint8_t>(0x80 | count));
      while (count > 0) out_.push_back(digits[--count]);
    }
    Append(contents);
  }
  // Appends an element whose contents `build` writes.
  template <typename Build>
  void AppendNested(uint8_t tag, Build build) {
    // The contents are built in a separate writer first, so their length is known before the
    // header is written.
    DerWriter inner;
    build(inner);
    AppendElement(tag, inner.bytes());
  }
  const std::vector<uint8_t>& bytes() const { return out_; }
  // Moves the bytes out; the writer is not meant to be used afterwards.
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Reinterprets the text as bytes without copying; the span views `text`'s storage.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The parts of a SignedData that the reader and the builder both walk.
struct SignedDataParts {
  std::span<const uint8_t> content_type;  // whole OID element
  // These three also hold whole elements, header included, so the builder can append them
  // unchanged.
  std::span<const uint8_t> version;
  std::span<const uint8_t> digest_algorithms;
  std::span<const uint8_t> content;
  std::vector<std::span<const uint8_t>> certificates;  // whole elements
  ByteReader rest;  // what follows the certificates
};

// Walks ContentInfo, its [0], and the SignedData up to and through the certificates [0]; every
// span points into `content_info`. It fails when the certificate set is missing, holds anything
// but SEQUENCE elements, or is empty.
bool ParseSignedDataParts(std::span<const uint8_t> content_info,
                          SignedDataParts* parts) {
  ByteReader input(content_info);
  ByteReader info;
  ByteReader explicit_signed_data;
  ByteReader signed_data;
  ByteReader element;
  ByteReader certificates;
  if (!input.ReadElement(kDerSequence, &info) ||
      !info.ReadElement(kDerOid, &element, &parts->content_type) ||
      !info.ReadElement(kDerContext0, &explicit_signed_data) ||
      !explicit_signed_data.ReadElement(kDerSequence, &signed_data) ||
      !signed_data.ReadElement(kDerInteger, &element, &parts->version) ||
      !signed_data.ReadElement(kDerSet, &element, &parts->digest_algorithms) ||
      !signed_data.ReadElement(kDerSequence, &element, &parts->content) ||
      !signed_data.ReadElement(kDerContext0, &certificates)) {
    return false;
  }
  while (!certificates.empty()) {
    std::span<const uint8_t> certificate;
    if (!certificates.ReadElement(kDerSequence, &element, &certificate))
      return false;
    parts->certificates.push_back(certificate);
  }
  // Whatever follows the certificates is left for BuildSignedDataWithTag, which requires exactly
  // one element there.
  parts->rest = signed_data;
  return !parts->certificates.empty();
}

// Walks the fixed field order of a certificate's to-be-signed part to its extensions and returns
// the contents of the first extension whose OID equals kTagExtensionOid. The returned span points
// into `certificate`. A certificate without the [3] extensions, or with an extension that is
// anything but OID, optional BOOLEAN and OCTET STRING, yields the default-constructed result named
// malformed here.
SignedDataTag FindTagExtension(std::span<const uint8_t> certificate) {
  SignedDataTag malformed;
  ByteReader input(certificate);
  ByteReader cert;
  ByteReader tbs;
  ByteReader ignored;
  ByteReader explicit_extensions;
  ByteReader extensions;
  if (!input.ReadElement(kDerSequence, &cert) ||
      !cert.ReadElement(kDerSequence, &tbs) ||
      !tbs.SkipOptionalElement(kDerContext0) ||
      !tbs.ReadElement(kDerInteger, &ignored) ||
      !tbs.ReadElement(kDerSequence, &ignored) ||  // signature
      !tbs.ReadElement(kDerSequence, &ignored) ||  // issuer
      !tbs.ReadElement(kDerSequence, &ignored) ||  // validity
      !tbs.ReadElement(kDerSequence, &ignored) ||  // subject
      !tbs.ReadElement(kDerSequence, &ignored) ||  // subjectPublicKeyInfo
      !tbs.SkipOptionalElement(kDerImplicit1) ||
      !tbs.SkipOptionalElement(kDerImplicit2) ||
      !tbs.ReadElement(kDerContext3, &explicit_extensions) ||
      !explicit_extensions.ReadElement(kDerSequence, &extensions)) {
    return malformed;
  }
  while (!extensions.empty()) {
    ByteReader extension;
    ByteReader oid;
    ByteReader value;
    if (!extensions.ReadElement(kDerSequence, &extension) ||
        !extension.ReadElement(kDerOid, &oid) ||
        !extension.SkipOptionalElement(kDerBoolean) ||
        !extension.ReadElement(kDerOctetString, &value) || !extension.empty()) {
      return malformed;
    }
    if (std::ranges::equal(oid.data(), std::span(kTagExtensionOid)))
      return {SignedDataTag::Kind::kTag, value.data()};
  }
  // A well-formed certificate that lacks the tag extension.
  return {SignedDataTag::Kind::kNoTagExtension, {}};
}

// A P-256 point (the curve's generator) for the superfluous certificate's
// key, which nobody uses.
constexpr uint8_t kDummyPublicKey[] = {
    0x00, 0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8,
    0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81,
    0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2,
    0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7,
    0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b,
    0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
constexpr uint8_t kSha256WithRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                         0x0d, 0x01, 0x01, 0x0b};
constexpr uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};
constexpr uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce,
                                       0x3d, 0x02, 0x01};
constexpr uint8_t kPrime256v1Oid[] = {0x2a, 0x86, 0x48, 0xce,
                                      0x3d, 0x03, 0x01, 0x07};

// Writes the same AlgorithmIdentifier, with a NULL parameter, for both the inner and outer
// algorithm fields of the superfluous certificate.
void AppendAlgorithm(DerWriter& out) {
  out.AppendNested(kDerSequence, [](DerWriter& algorithm) {
    algorithm.AppendElement(kDerOid, kSha256WithRsaOid);
    algorithm.AppendElement(kDerNull, {});
  });
}

// A Name of a single RDN holding one common-name attribute as a UTF8String.
void AppendName(DerWriter& out, std::string_view common_name) {
  out.AppendNested(kDerSequence, [&](DerWriter& name) {
    name.AppendNested(kDerSet, [&](DerWriter& set) {
      set.AppendNested(kDerSequence, [&](DerWriter& pair) {
        pair.AppendElement(kDerOid, kCommonNameOid);
        pair.AppendElement(kDerUtf8String, AsBytes(common_name));
      });
    });
  });
}

// Builds a certificate-shaped SEQUENCE in exactly the field order FindTagExtension walks: [0]
// version, serial, algorithm, issuer, validity, subject and key info, then [3] extensions holding
// one non-critical extension with `tag` in its OCTET STRING. Its signature is a two-byte BIT
// STRING of zeros, so it carries the tag and is never meant to verify.
void AppendSuperfluousCertificate(DerWriter& out,
                                  std::span<const uint8_t> tag) {
  out.AppendNested(kDerSequence, [&](DerWriter& certificate) {
    certificate.AppendNested(kDerSequence, [&](DerWriter& tbs) {
      tbs.AppendNested(kDerContext0, [](DerWriter& version) {
        version.AppendElement(kDerInteger, std::array<uint8_t, 1>{2});
      });
      tbs.AppendElement(kDerInteger, std::array<uint8_t, 1>{1});
      AppendAlgorithm(tbs);
      AppendName(tbs, "Dummy issuer");
      tbs.AppendNested(kDerSequence, [](DerWriter& validity) {
        validity.AppendElement(kDerUtcTime, AsBytes("130101100000Z"));
        validity.AppendElement(kDerUtcTime, AsBytes("130401100000Z"));
      });
      AppendName(tbs, "Dummy certificate");
      tbs.AppendNested(kDerSequence, [](DerWriter& key_info) {
        key_info.AppendNested(kDerSequence, [](DerWriter& algorithm) {
          algorithm.AppendElement(kDerOid, kEcPublicKeyOid);
          algorithm.AppendElement(kDerOid, kPrime256v1Oid);
        });
        key_info.AppendElement(kDerBitString, kDummyPublicKey);
      });
      tbs.AppendNested(kDerContext3, [&](DerWriter& explicit_extensions) {
        explicit_extensions.AppendNested(kDerSequence, [&](DerWriter& list) {
          list.AppendNested(kDerSequence, [&](DerWriter& extension) {
            extension.AppendElement(kDerOid, kTagExtensionOid);
            extension.AppendElement(kDerBoolean, std::array<uint8_t, 1>{0});
            extension.AppendElement(kDerOctetString, tag);
          });
        });
      });
    });
    AppendAlgorithm(certificate);
    // An unused-bits byte of 0 followed by one zero byte.
    certificate.AppendElement(kDerBitString, std::array<uint8_t, 2>{0, 0});
  });
}

// The parts of a signed PE program that the tag lives in.
class PeTaggedFile : public TaggedFile {
 public:
  // Holds spans into the caller's file bytes, so the file must outlive this object.
  // certificate_table_offset is where the certificate table starts, and ReadTagFromPeFile has
  // checked that the table runs to the end of the file; certificate_size_field_offset is where the
  // data directory's size field lies.
  PeTaggedFile(std::span<const uint8_t> file,
               std::span<const uint8_t> content_info,
               uint32_t certificate_table_offset,
               size_t certificate_size_field_offset)
      : file_(file),
        content_info_(content_info),
        certificate_table_offset_(certificate_table_offset),
        certificate_size_field_offset_(certificate_size_field_offset) {}

  // Copies the tag, whose span points into the signature inside the caller's file bytes.
  void set_tag(std::span<const uint8_t> tag) {
    tag_.emplace(tag.begin(), tag.end());
  }

  // Empty when the last certificate had no tag extension.
  std::optional<std::vector<uint8_t>> GetTagBytes() const override {
    return tag_;
  }

  // Builds a whole new file image: the original bytes up to the certificate table, an 8-byte table
  // header, then the rebuilt signature; the data-directory size field is rewritten to the new
  // table size. The object itself is left unchanged.
  std::optional<std::vector<uint8_t>> SetTagBytes(
      std::span<const uint8_t> tag) const override {
    std::optional<std::vector<uint8_t>> signature =
        BuildSignedDataWithTag(content_info_, tag);
    if (!signature) return std::nullopt;
    // The table size counts the 8 header bytes plus the signature, which BuildSignedDataWithTag
    // has already padded to a multiple of 8, so 1240 signature bytes give 1248.
    const uint64_t table_size = 8 + uint64_t{signature->size()};
    // The size must fit the 32-bit fields, and the size field must lie wholly before the table, so
    // that put_u32 stays inside the copied prefix.
    if (table_size > UINT32_MAX ||
        certificate_size_field_offset_ + 4 > certificate_table_offset_) {
      return std::nullopt;
    }
    std::vector<uint8_t> image(file_.begin(),
                               file_.begin() + certificate_table_offset_);
    const auto put_u32 = [](uint8_t* at, uint32_t value) {
      for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    };
    const size_t header = image.size();
    image.resize(header + 8);
    put_u32(&image[header], static_cast<uint32_t>(table_size));
    image[header + 4] = 0x00;  // revision 0x0200
    image[header + 5] = 0x02;
    image[header + 6] = 0x02;  // PKCS #7 signed data
    image[header + 7] = 0x00;
    image.insert(image.end(), signature->begin(), signature->end());
    put_u32(&image[certificate_size_field_offset_],
            static_cast<uint32_t>(table_size));
    return image;
  }

 private:
  const std::span<const uint8_t> file_;
  const std::span<const uint8_t> content_info_;
  const uint32_t certificate_table_offset_;
  const size_t certificate_size_field_offset_;
  std::optional<std::vector<uint8_t>> tag_;
};

// Prefixes the message with the name of the reading function; `what` carries its own separators.
void LogForPath(std::string_view what, const base::FilePath& path) {
  LOG(ERROR) << "BinaryReadTagString" << what << path.AsUtf8();
}

}  // namespace

// Looks for the tag only in the last certificate, where BuildSignedDataWithTag appends the
// superfluous one. Unparsable SignedData gives a default SignedDataTag, the same value
// FindTagExtension returns for a certificate it cannot walk.
SignedDataTag ParseSignedDataForTag(std::span<const uint8_t> content_info) {
  SignedDataParts parts;
  if (!ParseSignedDataParts(content_info, &parts)) return {};
  return FindTagExtension(parts.certificates.back());
}

// Rebuilds the SignedData with a superfluous certificate carrying `tag` after the existing
// certificates, keeping every other element byte for byte. An earlier superfluous certificate,
// recognised by its tag extension in last place, is dropped first, so retagging replaces the tag
// rather than stacking another. Exactly one element, the signer infos, may follow the
// certificates; anything else gives nothing.
std::optional<std::vector<uint8_t>> BuildSignedDataWithTag(
    std::span<const uint8_t> content_info, std::span<const uint8_t> tag) {
  SignedDataParts parts;
  if (!ParseSignedDataParts(content_info, &parts)) return std::nullopt;
  std::span<const uint8_t> signer_infos;
  if (!parts.rest.ReadAnyElement(&signer_infos) || !parts.rest.empty())
    return std::nullopt;
  const SignedDataTag old_tag = FindTagExtension(parts.certificates.back());
  if (old_tag.kind == SignedDataTag::Kind::kTag) parts.certificates.pop_back();

  DerWriter out;
  out.AppendNested(kDerSequence, [&](DerWriter& info) {
    info.Append(parts.content_type);
    info.AppendNested(kDerContext0, [&](DerWriter& explicit_signed_data) {
      explicit_signed_data.AppendNested(
          kDerSequence, [&](DerWriter& signed_data) {
            signed_data.Append(parts.version);
            signed_data.Append(parts.digest_algorithms);
            signed_data.Append(parts.content);
            signed_data.AppendNested(
                kDerContext0, [&](DerWriter& certificates) {
                  for (std::span<const uint8_t> certificate :
                       parts.certificates)
                    certificates.Append(certificate);
                  AppendSuperfluousCertificate(certificates, tag);
                });
            signed_data.Append(signer_infos);
          });
    });
  });
  std::vector<uint8_t> result = out.Take();
  // Zero-pads to a multiple of 8 bytes, so 1234 becomes 1240. Readers take only the leading
  // SEQUENCE, so the padding is ignored when the file is read again.
  result.resize((result.size() + 7) / 8 * 8, 0);
  return result;
}

// Follows the PE headers to the certificate table and locates it twice: through the directory
// entry in the optional header, and through the size field found by counting back from the
// optional header's end. Both sizes must agree and the table must end the file. Any mismatch, or a
// malformed SignedData, gives nothing; otherwise the result is a PeTaggedFile viewing `file`.
std::unique_ptr<TaggedFile> ReadTagFromPeFile(std::span<const uint8_t> file) {
  ByteReader reader(file);
  uint32_t pe_offset = 0;
  // The 32-bit value at offset 60 gives where the PE signature starts.
  if (!reader.Skip(60) || !reader.ReadU32LE(&pe_offset)) return nullptr;
  // Restarts from the beginning so the skip below goes to that absolute offset.
  reader = ByteReader(file);
  uint32_t signature = 0;
  uint16_t optional_header_size = 0;
  uint16_t characteristics = 0;
  // After the 4-byte signature, 16 bytes are skipped to reach the optional-header size and the
  // characteristics, which must have bit 0x0002 set and bit 0x2000 clear.
  if (!reader.Skip(pe_offset) || !reader.ReadU32LE(&signature) ||
      signature != 0x4550 || !reader.Skip(16) ||
      !reader.ReadU16LE(&optional_header_size) ||
      !reader.ReadU16LE(&characteristics) || !(characteristics & 0x0002) ||
      (characteristics & 0x2000)) {
    return nullptr;
  }
  std::span<const uint8_t> optional_header_bytes;
  uint16_t magic = 0;
  if (!reader.ReadBytes(optional_header_size, &optional_header_bytes))
    return nullptr;
  ByteReader optional_header(optional_header_bytes);
  if (!optional_header.ReadU16LE(&magic) || (magic != 0x20b && magic != 0x10b))
    return nullptr;
  uint32_t directory_count = 0;
  uint32_t table_offset = 0;
  uint32_t table_size = 0;
  // The magic decides where the directory count lies: 2 + 106 = 108 or 2 + 90 = 92 bytes into the
  // optional header. Skipping 32 more bytes passes four 8-byte directory entries to reach the
  // fifth, whose offset and size locate the table. Fewer than five directories, or more than 4096,
  // are refused.
  if (!optional_header.Skip(magic == 0x20b ? 106 : 90) ||
      !optional_header.ReadU32LE(&directory_count) || directory_count < 5 ||
      directory_count > 4096 || !optional_header.Skip(32) ||
      !optional_header.ReadU32LE(&table_offset) ||
      !optional_header.ReadU32LE(&table_size)) {
    return nullptr;
  }
  // The table must end the file.
  if (uint64_t{table_offset} + table_size != file.size()) return nullptr;

  // Stays in range because offset plus size equals the file size.
  ByteReader table(file.subspan(table_offset, table_size));
  uint32_t length = 0;
  uint16_t revision = 0;
  uint16_t type = 0;
  ByteReader ignored;
  std::span<const uint8_t> content_info;
  // The table's own header must repeat the size and carry revision 0x0200 and type 2. content_info
  // covers only the leading SEQUENCE, so padding after it inside the table is ignored.
  if (!table.ReadU32LE(&length) || length != table_size ||
      !table.ReadU16LE(&revision) || revision != 0x0200 ||
      !table.ReadU16LE(&type) || type != 2 ||
      !table.ReadElement(kDerSequence, &ignored, &content_info)) {
    return nullptr;
  }

  // The data directories are taken to end where the optional header ends.
  const int64_t size_field = int64_t{pe_offset} + 24 + optional_header_size -
                             8 * int64_t{directory_count} + 36;
  ByteReader size_reader(file);
  uint32_t stated_size = 0;
  // A negative result, from a header too small for its stated directory count, is refused before
  // the cast.
  if (size_field < 0 || !size_reader.Skip(static_cast<size_t>(size_field)) ||
      !size_reader.ReadU32LE(&stated_size) || stated_size != table_size) {
    return nullptr;
  }

  auto tagged = std::make_unique<PeTaggedFile>(file, content_info, table_offset,
                                               static_cast<size_t>(size_field));
  // A malformed SignedData gives no TaggedFile at all; a well-formed one without the extension
  // gives a TaggedFile whose GetTagBytes is empty.
  const SignedDataTag tag = ParseSignedDataForTag(content_info);
  switch (tag.kind) {
    case SignedDataTag::Kind::kMalformed:
      return nullptr;
    case SignedDataTag::Kind::kNoTagExtension:
      break;
    case SignedDataTag::Kind::kTag:
      tagged->set_tag(tag.value);
      break;
  }
  return tagged;
}

// Finds the last occurrence of kTagMarker, then reads a 2-byte big-endian length and that many
// bytes after it; length bytes 0x00 0x0C take the next 12 bytes. The result is empty when the
// marker is missing, fewer than three bytes follow it, or the length is zero or runs past the
// buffer.
std::string ParseTagBuffer(std::span<const uint8_t> buffer) {
  if (buffer.size() < kTagMarker.size()) return {};
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                              buffer.size());
  const size_t marker = text.rfind(kTagMarker);
  if (marker == std::string_view::npos) return {};
  const std::string_view rest = text.substr(marker + kTagMarker.size());
  if (rest.size() <= 2) return {};
  const size_t length =
      (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
  if (length == 0 || length > rest.size() - 2) return {};
  return std::string(rest.substr(2, length));
}

// .exe files are mapped and read through their PE signature, where the superfluous certificate's
// tag extension holds the marker and length. Any other file, .msi included, is searched as raw
// bytes in its last kTailSearchSize bytes. Every failure yields an empty string.
std::string BinaryReadTagString(const base::FilePath& path) {
  if (base::ToLowerAsciiWide(path.FinalExtension()) == L".exe") {
    // The mapping must outlive `tagged`, whose spans point into it; both are destroyed at the end
    // of this block.
    base::MemoryMappedFile mapping;
    if (!mapping.Initialize(base::File(path, base::File::FLAG_OPEN_EXISTING |
                                                 base::File::FLAG_READ),
                            base::MemoryMappedFile::Access::ReadOnly)) {
      LogForPath(": Unknown or empty file: ", path);
      return {};
    }
    std::unique_ptr<TaggedFile> tagged = ReadTagFromPeFile(mapping.bytes());
    if (!tagged) {
      LogForPath(": Could not parse binary: ", path);
      return {};
    }
    const std::optional<std::vector<uint8_t>> tag_bytes = tagged->GetTagBytes();
    if (!tag_bytes) {
      LogForPath(": No superfluous certificate in file: ", path);
      return {};
    }
    std::string tag = ParseTagBuffer(*tag_bytes);
    if (tag.empty()) LogForPath(": file is untagged: ", path);
    return tag;
  }

  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  if (!file.IsValid()) return {};
  const int64_t length = file.GetLength();
  if (length <= 0) return {};
  // Reads at most kTailSearchSize bytes from the end; a 100000-byte file is read from offset
  // 18080.
  const size_t count =
      static_cast<size_t>(std::min<int64_t>(length, kTailSearchSize));
  std::vector<uint8_t> tail(count);
  if (file.Seek(base::File::FROM_BEGIN, length - static_cast<int64_t>(count)) <
          0 ||
      !file.ReadAtCurrentPosAndCheck(tail)) {
    return {};
  }
  std::string tag = ParseTagBuffer(tail);
  if (tag.empty())
    LOG(ERROR) << "ParseTagBuffer"
               << ": Tag not found in file.";
  return tag;
}

}  // namespace updater::tagging

// Signed MSI files: the signature is the stream "\x05DigitalSignature" of a
// compound file.
namespace updater::tagging {
namespace {

// Special FAT values: unused, end of a chain, a sector holding FAT entries, and a sector holding
// DIFAT entries. All lie above any usable sector number.
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
// Header fields used below, by byte offset: 30 sector shift, 44 FAT sector count, 48 first
// directory sector, 60 first mini FAT sector, 64 mini FAT sector count, 68 first DIFAT sector, 72
// DIFAT sector count, and from 76 the 109 header DIFAT entries.
constexpr size_t kHeaderSize = 512;
constexpr size_t kHeaderDifatEntries = 109;
constexpr size_t kDirectoryEntrySize = 128;
constexpr size_t kMiniSectorSize = 64;
// Streams shorter than this live in the mini stream of 64-byte mini sectors; ReadStream branches
// on it, and SetTagBytes refuses to write a signature below it.
constexpr uint64_t kMiniStreamCutoff = 4096;
constexpr uint8_t kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0,
                                              0xA1, 0xB1, 0x1A, 0xE1};
// U+0005 "DigitalSignature" and its terminator, UTF-16LE.
constexpr char16_t kSignatureStreamName[] = u"\u0005DigitalSignature";
constexpr size_t kSignatureNameBytes = sizeof(kSignatureStreamName);  // 36

// No bounds check: callers must ensure at + 4 <= bytes.size().
uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) |
         (static_cast<uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void Put32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads the signature stream of a compound file and can produce a copy of the file with a new
// signature. Read fills the header, the DIFAT, the FAT and the sector data, then reads the old
// signature with free_sectors set. Afterwards, sectors_ and fat_ describe the file with the old
// signature's regular sectors zeroed and free, which is the state SetTagBytes builds on.
class MsiTaggedFile : public TaggedFile {
 public:
  static std::unique_ptr<MsiTaggedFile> Read(std::span<const uint8_t> file);

  std::optional<std::vector<uint8_t>> GetTagBytes() const override {
    return tag_;
  }
  std::optional<std::vector<uint8_t>> SetTagBytes(
      std::span<const uint8_t> tag) const override;

 private:
  MsiTaggedFile() = default;

  // Sector i lies at sectors_ offset i * sector_size_, which is file offset (i + 1) *
  // sector_size_, because the first sector-sized block holds the header. A partial trailing sector
  // is not counted.
  size_t sector_count() const { return sectors_.size() / sector_size_; }
  // The bytes of regular sector `sector`, or an empty span when it lies
  // outside the file.
  std::span<uint8_t> Sector(uint32_t sector) {
    if (sector >= sector_count()) return {};
    return std::span(sectors_).subspan(size_t{sector} * sector_size_,
                                       sector_size_);
  }

  bool ReadDifat();
  bool ReadFat();
  bool FindSignatureEntry();
  // The stream of `size` bytes from `start`: regular sectors from 4096
  // bytes on, else the mini stream. `free_sectors` zeroes each regular
  // sector read and frees it in the FAT. Nothing when the chain ends early
  // or leaves the file.
  std::optional<std::vector<uint8_t>> ReadStream(uint32_t start, uint64_t size,
                                                 bool free_sectors);
  std::optional<std::vector<uint8_t>> ReadRegularStream(
      uint32_t start, uint64_t size, std::vector<uint8_t>& sectors,
      std::vector<uint32_t>& fat, bool free_sectors) const;

  std::array<uint8_t, kHeaderSize> header_ = {};
  uint32_t sector_size_ = 0;
  uint32_t entries_per_sector_ = 0;
  // The file bytes after the first sector.
  std::vector<uint8_t> sectors_;
  std::vector<uint32_t> fat_;
  // The 109 header entries, then every entry of each DIFAT sector in chain order, the last entry
  // of each being its link slot.
  std::vector<uint32_t> difat_;
  std::vector<uint32_t> difat_sectors_;
  std::array<uint8_t, kDirectoryEntrySize> signature_entry_ = {};
  // The entry's byte offset within sectors_, not within the file.
  size_t signature_entry_offset_ = 0;
  std::vector<uint8_t> signature_;
  std::optional<std::vector<uint8_t>> tag_;
};

// Checks the signature, zero bytes 8 to 23 and a sector shift of 9 or 12 (512- or 4096-byte
// sectors), then builds the tables and reads the signature stream.
std::unique_ptr<MsiTaggedFile> MsiTaggedFile::Read(
    std::span<const uint8_t> file) {
  if (file.size() < kHeaderSize) return nullptr;
  std::unique_ptr<MsiTaggedFile> msi(new MsiTaggedFile());
  std::copy_n(file.begin(), kHeaderSize, msi->header_.begin());
  const std::span<const uint8_t> header(msi->header_);
  if (!std::equal(std::begin(kCompoundFileSignature),
                  std::end(kCompoundFileSignature), header.begin()) ||
      std::any_of(header.begin() + 8, header.begin() + 24,
                  [](uint8_t b) { return b != 0; })) {
    return nullptr;
  }
  const uint16_t sector_shift =
      static_cast<uint16_t>(header[30] | (header[31] << 8));
  if (sector_shift != 9 && sector_shift != 12) return nullptr;
  msi->sector_size_ = 1u << sector_shift;
  msi->entries_per_sector_ = msi->sector_size_ / 4;
  if (file.size() < msi->sector_size_) return nullptr;
  // Dropping the header's sector lets sector numbers index sectors_ directly; with 4096-byte
  // sectors it also drops the padding after the 512-byte header.
  msi->sectors_.assign(file.begin() + msi->sector_size_, file.end());
  if (!msi->ReadDifat() || !msi->ReadFat() || !msi->FindSignatureEntry())
    return nullptr;

  const std::span<const uint8_t> entry(msi->signature_entry_);
  // The entry's size is the 64-bit value at bytes 120 to 127.
  uint64_t size = Get32(entry, 120) | (uint64_t{Get32(entry, 124)} << 32);
  // When header bytes 26 and 27 read 3 and 0, only the low 31 bits of the size are kept.
  if (header[26] == 3 && header[27] == 0) size &= 0x7FFFFFFF;
  // Reading with free_sectors zeroes the old signature's regular sectors in sectors_ and frees
  // them in fat_, so SetTagBytes sees that space as free.
  std::optional<std::vector<uint8_t>> signature =
      msi->ReadStream(Get32(entry, 116), size, /*free_sectors=*/true);
  if (!signature) return nullptr;
  msi->signature_ = std::move(*signature);

  const SignedDataTag tag = ParseSignedDataForTag(msi->signature_);
  switch (tag.kind) {
    case SignedDataTag::Kind::kMalformed:
      return nullptr;
    case SignedDataTag::Kind::kNoTagExtension:
      break;
    case SignedDataTag::Kind::kTag:
      msi->tag_.emplace(tag.value.begin(), tag.value.end());
      break;
  }
  return msi;
}

// Collects the DIFAT entries: the header's 109, then every entry of each DIFAT sector, following
// the chain from header offset 68 for the count at offset 72. The last entry of each such sector
// is taken as the number of the next one.
bool MsiTaggedFile::ReadDifat() {
  const std::span<const uint8_t> header(header_);
  for (size_t i = 0; i < kHeaderDifatEntries; ++i)
    difat_.push_back(Get32(header, 76 + 4 * i));
  const uint32_t count = Get32(header, 72);
  // Each DIFAT sector is a sector of the file: more cannot be.
  if (count > sector_count()) return false;
  uint32_t sector = Get32(header, 68);
  for (uint32_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> bytes = Sector(sector);
    if (bytes.empty()) return false;
    difat_sectors_.push_back(sector);
    for (uint32_t e = 0; e < entries_per_sector_; ++e)
      difat_.push_back(Get32(bytes, 4 * e));
    sector = difat_.back();
  }
  return true;
}

// Reads every FAT sector the DIFAT names, in order, appending its entries to fat_, and passes over
// free or end-of-chain slots and the link slots. With 512-byte sectors n is 128, so the link slots
// are indices 109 + 127 = 236, then 364, and so on.
bool MsiTaggedFile::ReadFat() {
  const size_t n = entries_per_sector_;
  size_t fat_sectors = 0;
  for (size_t i = 0; i < difat_.size(); ++i) {
    const uint32_t sector = difat_[i];
    if (sector == kEndOfChain || sector == kFreeSector) continue;
    if (i >= kHeaderDifatEntries && (i - kHeaderDifatEntries) % n == n - 1)
      continue;  // the link to the next DIFAT sector
    const std::span<const uint8_t> bytes = Sector(sector);
    // A FAT sector is a sector of the file: more of them cannot be.
    if (bytes.empty() || ++fat_sectors > sector_count()) return false;
    for (size_t e = 0; e < n; ++e) fat_.push_back(Get32(bytes, 4 * e));
  }
  return true;
}

// Walks the directory chain from header offset 48 through fat_ and scans each sector's 128-byte
// entries for one whose name length is 36 bytes and whose 18 UTF-16 units, terminator included,
// equal kSignatureStreamName. The first match is copied along with its position. No match, a chain
// that leaves the file or the FAT, or a chain longer than the sector count fails.
bool MsiTaggedFile::FindSignatureEntry() {
  uint32_t sector = Get32(std::span<const uint8_t>(header_), 48);
  // A chain visits each sector once at most; a longer one loops.
  for (size_t steps = 0; sector != kEndOfChain; ++steps) {
    const std::span<const uint8_t> bytes = Sector(sector);
    if (bytes.empty() || steps >= sector_count() || sector >= fat_.size())
      return false;
    for (size_t at = 0; at + kDirectoryEntrySize <= bytes.size();
         at += kDirectoryEntrySize) {
      const std::span<const uint8_t> entry =
          bytes.subspan(at, kDirectoryEntrySize);
      const uint16_t name_length =
          static_cast<uint16_t>(entry[64] | (entry[65] << 8));
      if (name_length != kSignatureNameBytes) continue;
      bool same = true;
      for (size_t c = 0; c < kSignatureNameBytes / 2 && same; ++c) {
        same = static_cast<char16_t>(entry[2 * c] | (entry[2 * c + 1] << 8)) ==
               kSignatureStreamName[c];
      }
      if (!same) continue;
      std::copy(entry.begin(), entry.end(), signature_entry_.begin());
      signature_entry_offset_ = size_t{sector} * sector_size_ + at;
      return true;
    }
    sector = fat_[sector];
  }
  return false;
}

// Copies `size` bytes along the FAT chain from `start` through the given sector data and FAT. With
// free_sectors, each sector visited is zeroed and marked free, so returning to it reads
// kFreeSector and fails.
std::optional<std::vector<uint8_t>> MsiTaggedFile::ReadRegularStream(
    uint32_t start, uint64_t size, std::vector<uint8_t>& sectors,
    std::vector<uint32_t>& fat, bool free_sectors) const {
  // No stream is larger than the file that holds it.
  if (size > sectors.size()) return std::nullopt;
  std::vector<uint8_t> stream;
  stream.reserve(static_cast<size_t>(size));
  uint32_t sector = start;
  while (stream.size() < size) {
    // Special values from kEndOfChain up, indices past the FAT, and sectors past the data all end
    // the read with nothing, before any copy.
    if (sector >= kEndOfChain || sector >= fat.size() ||
        size_t{sector} + 1 > sectors.size() / sector_size_) {
      return std::nullopt;
    }
    // The last sector contributes only what the size still needs, so 1300 bytes over 512-byte
    // sectors take 512, 512 and 276.
    const size_t count = static_cast<size_t>(
        std::min<uint64_t>(size - stream.size(), sector_size_));
    const auto begin = sectors.begin() + size_t{sector} * sector_size_;
    stream.insert(stream.end(), begin, begin + count);
    const uint32_t next = fat[sector];
    if (free_sectors) {
      std::fill_n(begin, sector_size_, 0);
      fat[sector] = kFreeSector;
    } else if (next == sector) {
      return std::nullopt;
    }
    sector = next;
    // A loop through sectors that are not freed would grow the stream past
    // its size, which the loop condition already stops.
  }
  return stream;
}

// Streams of 4096 bytes or more go straight to the regular chain. For smaller ones, the mini FAT
// is read as a regular stream from header offsets 60 and 64, and the mini stream from the root
// entry's start and size; the chain is then followed in 64-byte mini sectors.
std::optional<std::vector<uint8_t>> MsiTaggedFile::ReadStream(
    uint32_t start, uint64_t size, bool free_sectors) {
  if (size >= kMiniStreamCutoff)
    return ReadRegularStream(start, size, sectors_, fat_, free_sectors);

  // The mini stream: freeing there touches only these copies.
  std::vector<uint8_t> sectors = sectors_;
  std::vector<uint32_t> fat = fat_;
  const std::span<const uint8_t> header(header_);
  // The mini FAT's length is its sector count times the sector size.
  const std::optional<std::vector<uint8_t>> mini_fat_bytes = ReadRegularStream(
      Get32(header, 60), uint64_t{Get32(header, 64)} * sector_size_, sectors,
      fat, free_sectors);
  if (!mini_fat_bytes) return std::nullopt;
  // The root entry opens the first directory sector.
  const std::span<const uint8_t> root = Sector(Get32(header, 48));
  if (root.empty()) return std::nullopt;
  const uint64_t root_size =
      Get32(root, 120) | (uint64_t{Get32(root, 124)} << 32);
  const std::optional<std::vector<uint8_t>> mini_stream = ReadRegularStream(
      Get32(root, 116), root_size, sectors, fat, free_sectors);
  if (!mini_stream) return std::nullopt;

  const size_t mini_fat_entries = mini_fat_bytes->size() / 4;
  std::vector<uint8_t> stream;
  uint32_t sector = start;
  while (stream.size() < size) {
    // Each mini sector index must have a mini FAT entry and lie wholly inside the mini stream; the
    // loop stops once the stream reaches its size.
    if (sector >= kEndOfChain || sector >= mini_fat_entries ||
        (size_t{sector} + 1) * kMiniSectorSize > mini_stream->size()) {
      return std::nullopt;
    }
    const size_t count = static_cast<size_t>(
        std::min<uint64_t>(size - stream.size(), kMiniSectorSize));
    const auto begin = mini_stream->begin() + size_t{sector} * kMiniSectorSize;
    stream.insert(stream.end(), begin, begin + count);
    // Mini FAT entries are 32-bit little-endian values, read straight from the mini FAT bytes.
    sector = Get32(*mini_fat_bytes, size_t{sector} * 4);
  }
  return stream;
}

// Builds a new file image with the signature rebuilt around `tag`. The new signature takes one run
// of consecutive sectors at the end of the FAT, growing working copies of the FAT and DIFAT as
// needed. The header, DIFAT sectors, FAT sectors and the signature's directory entry are then
// rewritten to match. Sectors before the run are copied from sectors_, where the old signature is
// already zeroed, and the object itself is left unchanged.
std::optional<std::vector<uint8_t>> MsiTaggedFile::SetTagBytes(
    std::span<const uint8_t> tag) const {
  std::optional<std::vector<uint8_t>> signature =
      BuildSignedDataWithTag(signature_, tag);
  // A signature that would belong in the mini stream is not written: the
  // answer is nothing rather than an empty file.
  if (!signature || signature->size() < kMiniStreamCutoff) return std::nullopt;

  const size_t n = entries_per_sector_;
  std::array<uint8_t, kHeaderSize> header = header_;
  std::vector<uint32_t> fat = fat_;
  std::vector<uint32_t> difat = difat_;
  std::vector<uint32_t> difat_sectors = difat_sectors_;
  // DIFAT index i is a link slot when it is the last of a DIFAT sector's n entries.
  const auto is_link_slot = [n](size_t i) {
    return i >= kHeaderDifatEntries && (i - kHeaderDifatEntries) % n == n - 1;
  };
  // Counts the free FAT entries at the end; the run for the new signature takes the first k of
  // them.
  const auto trailing_free = [&fat] {
    size_t count = 0;
    while (count < fat.size() && fat[fat.size() - 1 - count] == kFreeSector)
      ++count;
    return count;
  };
  // The DIFAT slot after the last used one, or difat.size() when none.
  const auto next_difat_slot = [&] {
    size_t slot = difat.size();
    while (slot > 0 &&
           (difat[slot - 1] == kFreeSector || is_link_slot(slot - 1)))
      --slot;
    while (slot < difat.size() && is_link_slot(slot)) ++slot;
    return slot;
  };
  // Appends one FAT sector's worth of free entries and takes the first trailing free entry for the
  // FAT sector itself, so each call adds n - 1 trailing free entries and bumps the FAT sector
  // count at header offset 44.
  const auto add_fat_sector = [&](size_t slot) {
    fat.insert(fat.end(), n, kFreeSector);
    const uint32_t sector = static_cast<uint32_t>(fat.size() - trailing_free());
    fat[sector] = kFatSector;
    difat[slot] = sector;
    Put32(header, 44, Get32(header, 44) + 1);
  };

  // The number of sectors the signature needs, rounded up: 5000 bytes over 512-byte sectors give
  // (5000 + 511) / 512 = 10.
  const size_t k = (signature->size() + sector_size_ - 1) / sector_size_;
  // Every round adds a FAT sector's worth of free entries, so this ends.
  while (trailing_free() < k) {
    // Stops before sector numbers would reach the special values.
    if (fat.size() + n > kEndOfChain) return std::nullopt;
    size_t slot = next_difat_slot();
    if (slot >= difat.size()) {
      // A new DIFAT sector: its slots first, then a FAT sector in the first
      // of them, then a sector for the DIFAT sector itself.
      const size_t first = difat.size();
      difat.insert(difat.end(), n, kFreeSector);
      // The new last slot becomes this DIFAT sector's link, ended with kEndOfChain; the FAT sector
      // goes in its first slot.
      difat.back() = kEndOfChain;
      add_fat_sector(first);
      // The DIFAT sector itself takes the next trailing free entry, so such a round gains n - 2
      // free entries.
      const uint32_t sector =
          static_cast<uint32_t>(fat.size() - trailing_free());
      fat[sector] = kDifatSector;
      if (difat_sectors.empty()) {
        Put32(header, 68, sector);
      } else {
        // first - 1 is the link slot of the previous DIFAT sector, which now points at the new
        // one.
        difat[first - 1] = sector;
      }
      difat_sectors.push_back(sector);
      Put32(header, 72, Get32(header, 72) + 1);
      continue;
    }
    add_fat_sector(slot);
  }
  // The run fills the trailing free entries from their start; each entry points to the next and
  // the last ends the chain, so run_start 40 and k 3 give 41, 42, kEndOfChain.
  const uint32_t run_start =
      static_cast<uint32_t>(fat.size() - trailing_free());
  for (size_t i = 0; i < k; ++i) {
    fat[run_start + i] =
        i + 1 < k ? static_cast<uint32_t>(run_start + i + 1) : kEndOfChain;
  }

  // A damaged file may use the directory sector that holds the signature
  // entry as a FAT or DIFAT sector too, or leave it free for the new run:
  // the entry would then be overwritten, so such a file gets no image.
  const size_t entry_sector = signature_entry_offset_ / sector_size_;
  if (entry_sector >= fat.size() || fat[entry_sector] == kFatSector ||
      fat[entry_sector] == kDifatSector ||
      (entry_sector >= run_start && entry_sector < run_start + k) ||
      std::find(difat.begin(), difat.end(), entry_sector) != difat.end() ||
      std::find(difat_sectors.begin(), difat_sectors.end(), entry_sector) !=
          difat_sectors.end()) {
    return std::nullopt;
  }

  // used counts sectors up to the last non-free FAT entry. The image holds the header sector plus
  // that many, so free sectors at the end are dropped.
  size_t used = fat.size();
  while (used > 0 && fat[used - 1] == kFreeSector) --used;
  std::vector<uint8_t> image(size_t{sector_size_} * (used + 1), 0);
  const std::span<uint8_t> out(image);
  // A damaged file may name sectors that the new length leaves out: such a
  // file gets no image rather than a write outside it.
  const auto sector_bytes = [&](uint32_t sector) -> std::span<uint8_t> {
    if (size_t{sector} >= used) return {};
    return out.subspan(size_t{sector_size_} * (size_t{sector} + 1),
                       sector_size_);
  };
  // Only the header's first 76 bytes are copied; its DIFAT array comes from the updated difat, and
  // with 4096-byte sectors the rest of the first sector stays zero.
  std::copy_n(header.begin(), 76, image.begin());
  for (size_t i = 0; i < kHeaderDifatEntries; ++i)
    Put32(out, 76 + 4 * i, difat[i]);
  // Old sector data is copied only up to the run; from there on, every sector is either newly
  // written or was free.
  std::copy_n(sectors_.begin(),
              std::min(sectors_.size(), size_t{run_start} * sector_size_),
              image.begin() + sector_size_);
  // The signature's directory entry, pointing at the new run.
  if (sector_size_ + signature_entry_offset_ + kDirectoryEntrySize >
      image.size()) {
    return std::nullopt;
  }
  const std::span<uint8_t> entry =
      out.subspan(sector_size_ + signature_entry_offset_, kDirectoryEntrySize);
  // The first 116 bytes of the entry, its name among them, are kept; the new start sector and
  // 64-bit size follow.
  std::copy_n(signature_entry_.begin(), 116, entry.begin());
  Put32(entry, 116, run_start);
  Put32(entry, 120, static_cast<uint32_t>(signature->size()));
  Put32(entry, 124, static_cast<uint32_t>(uint64_t{signature->size()} >> 32));
  // Each DIFAT sector gets its n entries, link slot included, from its own part of difat.
  for (size_t d = 0; d < difat_sectors.size(); ++d) {
    const std::span<uint8_t> bytes = sector_bytes(difat_sectors[d]);
    if (bytes.empty()) return std::nullopt;
    for (size_t e = 0; e < n; ++e)
      Put32(bytes, 4 * e, difat[kHeaderDifatEntries + d * n + e]);
  }
  // FAT entries are spread over the FAT sectors in DIFAT order; slots past the end of fat are
  // written as free.
  size_t fat_index = 0;
  for (size_t i = 0; i < difat.size(); ++i) {
    if (difat[i] == kFreeSector || difat[i] == kEndOfChain || is_link_slot(i))
      continue;
    const std::span<uint8_t> bytes = sector_bytes(difat[i]);
    if (bytes.empty()) return std::nullopt;
    for (size_t e = 0; e < n; ++e, ++fat_index)
      Put32(bytes, 4 * e,
            fat_index < fat.size() ? fat[fat_index] : kFreeSector);
  }
  // The signature bytes go at image offset (run_start + 1) * sector_size_; the tail of its last
  // sector stays zero.
  std::copy(signature->begin(), signature->end(),
            image.begin() + size_t{sector_size_} * (size_t{run_start} + 1));
  return image;
}

}  // namespace

std::unique_ptr<TaggedFile> ReadTagFromMsiFile(std::span<const uint8_t> file) {
  return MsiTaggedFile::Read(file);
}

// The extension picks the format for .exe and .msi; any other name tries PE first, then compound
// file. The returned object views `file`, which must outlive it.
std::unique_ptr<TaggedFile> ReadTagFromSignedFile(
    const base::FilePath& path, std::span<const uint8_t> file) {
  const std::wstring extension = base::ToLowerAsciiWide(path.FinalExtension());
  if (extension == L".exe") return ReadTagFromPeFile(file);
  if (extension == L".msi") return ReadTagFromMsiFile(file);
  if (std::unique_ptr<TaggedFile> pe = ReadTagFromPeFile(file)) return pe;
  return ReadTagFromMsiFile(file);
}

}  // namespace updater::tagging
