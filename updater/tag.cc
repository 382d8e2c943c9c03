#include "updater/tag.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "base/check.h"
#include "base/escape.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace updater::tagging {
namespace {

using Attribute = std::pair<std::string, std::string>;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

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

std::string_view Trim(std::string_view text) {
  return base::TrimAsciiWhitespace(text, base::TrimPositions::All);
}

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
  for (std::string_view piece : base::SplitStringPiecesByChars(
           text, "&", base::WhitespaceMode::Trim,
           base::SplitResultMode::WantNonEmpty)) {
    std::string_view name = piece;
    std::string_view value;
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = Trim(piece.substr(0, eq));
      value = Trim(piece.substr(eq + 1));
    }
    attributes.emplace_back(
        std::string(name),
        unescape ? base::UnescapeUrlText(
                       value, base::kUnescapeSpaces |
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

template <typename Rule>
using RuleTable = std::map<std::string, Rule, LessIgnoringAsciiCase>;

const RuleTable<GlobalRule>& GlobalRules() {
  static const RuleTable<GlobalRule> table = {
      {"bundlename",
       [](const std::string& value, TagArgs& args) {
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
         if (!base::StringIsAllAscii(value))
           return ErrorCode::kApp_AppIdIsNotValid;
         args.apps.emplace_back(value);
         return ErrorCode::kSuccess;
       }},
      {"runtime",
       [](const std::string& value, TagArgs& args) {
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
         if (!IsGuidForm(value))
           return ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid;
         args.enrollment_token = value;
         return ErrorCode::kSuccess;
       }},
  };
  return table;
}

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

const RuleTable<AppRule>& AppRules() {
  static const RuleTable<AppRule> table = {
      {"ap",
       [](const std::string& value, AppArgs& app) {
         app.ap = value;
         return ErrorCode::kSuccess;
       }},
      {"experiments",
       [](const std::string& value, AppArgs& app) {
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
  return it->second(value, args.apps.back());
}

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
  if (args.bundle_name.empty() && !args.apps.empty())
    args.bundle_name = args.apps.front().app_name;
  args.tag_string = std::string(tag);
  args.attributes = std::move(*attributes);
  return ErrorCode::kSuccess;
}

ErrorCode ParseAppInstallerData(std::string_view text, TagArgs& args) {
  std::optional<std::vector<Attribute>> attributes =
      SplitAttributes(text, /*unescape=*/false);
  if (!attributes) return ErrorCode::kTagIsInvalid;
  std::optional<size_t> selected;
  for (const auto& [name, value] : *attributes) {
    if (value.empty()) return ErrorCode::kAttributeMustHaveValue;
    if (EqualsIgnoringAsciiCase(name, "appguid")) {
      if (!base::StringIsAllAscii(value)) return ErrorCode::kApp_AppIdIsNotValid;
      std::optional<size_t> match;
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

AppArgs::AppArgs(std::string_view id) : app_id(base::ToLowerAscii(id)) {
  CHECK(!app_id.empty());
}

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

TagParsingResult GetTagArgsForCommandLine(
    const base::CommandLine& command_line) {
  const std::string tag = command_line.HasSwitch("install")
                              ? command_line.GetSwitchValueUtf8("install")
                              : command_line.GetSwitchValueUtf8("handoff");
  if (tag.empty()) return {};
  tagging::TagArgs args;
  const tagging::ErrorCode error = tagging::ParseTag(
      tag, command_line.GetSwitchValueUtf8("appargs"), args);
  if (error != tagging::ErrorCode::kSuccess) {
    VLOG(1) << "Tag parsing returned " << tagging::ErrorCodeName(error)
            << ".";
  }
  return TagParsingResult(std::move(args), error);
}

TagParsingResult GetTagArgs() {
  return GetTagArgsForCommandLine(*base::CommandLine::ForCurrentProcess());
}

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

std::string GetDecodedInstallerData(std::string_view app_id) {
  const std::optional<tagging::AppArgs> app = GetTagAppArgs(app_id);
  if (!app) return {};
  const auto hex_value = [](char c, int* value) {
    if (c >= '0' && c <= '9') *value = c - '0';
    else if (c >= 'a' && c <= 'f') *value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') *value = c - 'A' + 10;
    else return false;
    return true;
  };
  const std::string& encoded = app->encoded_installer_data;
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    int high = 0;
    int low = 0;
    if (encoded[i] == '%' && i + 2 < encoded.size() &&
        hex_value(encoded[i + 1], &high) && hex_value(encoded[i + 2], &low)) {
      const char byte = static_cast<char>(high * 16 + low);
      if (static_cast<unsigned char>(byte) < 0x20) {
        VLOG(1) << "Failed to decode encoded installer data: [" << encoded
                << "]";
        return {};
      }
      decoded += byte;
      i += 2;
      continue;
    }
    decoded += encoded[i];
  }
  return decoded;
}

std::string GetInstallDataIndex(std::string_view app_id) {
  const std::optional<tagging::AppArgs> app = GetTagAppArgs(app_id);
  return app ? app->install_data_index : std::string();
}

}  // namespace updater
