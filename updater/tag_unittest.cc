/*
 * Tests four things: the tag parser's grammar and attribute rules, finding a tag container inside
 * a byte buffer, the tag readers that take the process command line, and reading and writing tags
 * in signed PE and compound (MSI) files. Each parser case parses into a fresh TagArgs and checks
 * the error code and also what was left behind. The signed-file tests read fixtures from
 * TAGGED_FILES_DIR. They capture error log lines through a handler that SetUp installs and
 * TearDown removes, and g_log_lines is the state the two share. Two tests write retagged.exe and
 * retagged.msi back into that directory, and the MSI test also installs and removes the package
 * through msiexec.
 */
#include "updater/tag.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace updater::tagging {
namespace {

// A nullopt app_installer_data skips the second pass, while an empty string runs it on nothing,
// which succeeds.
struct ErrorCase {
  const char* tag;
  std::optional<const char*> app_installer_data;
  ErrorCode expected;
};

// Each row is one rule of the grammar or of an attribute table.
TEST(TagParserTest, RefusesExactlyWhatTheRulesRefuse) {
  // A raw '/' is refused but %2F decodes. appname=%09 succeeds where %20 fails because
  // control-character escapes stay encoded, so the name is the text "%09", not whitespace. The one
  // accepted etoken has 8-4-4-4-12 hex groups. Forty plain hex digits, 35 characters, a brace or a
  // missing dash are each refused. browser=99999999999 is refused just like -1.
  const ErrorCase kCases[] = {
      {"", std::nullopt, ErrorCode::kSuccess},
      {" & &\t", std::nullopt, ErrorCode::kSuccess},
      {"appguid=x&appname=a/b", std::nullopt, ErrorCode::kTagIsInvalid},
      {"appguid=x&appname=a%2Fb", std::nullopt, ErrorCode::kSuccess},
      {"foo=bar", std::nullopt, ErrorCode::kUnrecognizedName},
      {"appguid=x&foo=bar", std::nullopt, ErrorCode::kUnrecognizedName},
      {"foo", std::nullopt, ErrorCode::kUnrecognizedName},
      {"appguid", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appguid=", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appguid=x&ap=", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appname=Foo", std::nullopt, ErrorCode::kApp_AppIdNotSpecified},
      {"appname=", std::nullopt, ErrorCode::kApp_AppIdNotSpecified},
      {"appguid=x&experiments=%20", std::nullopt,
       ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace},
      {"appguid=x\xC3\xA9", std::nullopt, ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=x%C3%A9", std::nullopt, ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=x&appname=%09", std::nullopt, ErrorCode::kSuccess},
      {"appguid=x&appname=%20", std::nullopt,
       ErrorCode::kApp_AppNameCannotBeWhitespace},
      {"appguid=x&needsadmin=yes", std::nullopt,
       ErrorCode::kApp_NeedsAdminValueIsInvalid},
      {"bundlename=%20", std::nullopt,
       ErrorCode::kGlobal_BundleNameCannotBeWhitespace},
      {"tavikexperiments=%20%20", std::nullopt,
       ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace},
      {"browser=-1", std::nullopt, ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=a", std::nullopt, ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=99999999999", std::nullopt,
       ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"flighting=1", std::nullopt,
       ErrorCode::kGlobal_FlightingValueIsNotABoolean},
      {"usagestats=3", std::nullopt,
       ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"usagestats=x", std::nullopt,
       ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"runtime=yes", std::nullopt,
       ErrorCode::kGlobal_RuntimeModeValueIsInvalid},
      {"runtime=true&needsadmin=maybe", std::nullopt,
       ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid},
      {"runtime=true&needsadmin=", std::nullopt,
       ErrorCode::kAttributeMustHaveValue},
      {"etoken=0123456789abcdef0123456789abcdef0123", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF01-2345-6789-ABCD-EF012345678", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken={BCDEF01-2345-6789-ABCD-EF0123456789}", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF0112345-6789-ABCD-EF0123456789", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF01-2345-6789-ABCD-EF0123456789", std::nullopt,
       ErrorCode::kSuccess},
      // App-installer data: the value is tested before the name.
      {"appguid=a", "installerdata=x",
       ErrorCode::kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId},
      {"appguid=a", "appguid=b", ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "appguid=a&appguid=b",
       ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "foo=", ErrorCode::kAttributeMustHaveValue},
      {"appguid=a", "foo=1", ErrorCode::kUnrecognizedName},
      {"appguid=a", "appguid=a/", ErrorCode::kTagIsInvalid},
      {"appguid=a", "appguid=\xC3\xA9", ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=a", "", ErrorCode::kSuccess},
      // The second pass runs only after the first succeeded.
      {"foo=1", "installerdata=x", ErrorCode::kUnrecognizedName},
  };
  for (const ErrorCase& c : kCases) {
    TagArgs args;
    std::optional<std::string_view> data;
    // Only a present value becomes data, so nullopt rows never reach the second pass.
    if (c.app_installer_data) data = *c.app_installer_data;
    EXPECT_EQ(ParseTag(c.tag, data, args), c.expected)
        << c.tag << " / " << c.app_installer_data.value_or("(none)");
  }
}

TEST(TagParserTest, FillsAppsAndDefaultsTheBundleName) {
  TagArgs args;
  // Names match without regard to case and values are trimmed, but only the app id is lowercased.
  // attributes keep each name as written with its trimmed value, tag_string keeps the raw text,
  // and with no bundlename the bundle takes the app's name.
  ASSERT_EQ(ParseTag("APPGUID=AbC&AppName= Foo &needsadmin=Prefers", {}, args),
            ErrorCode::kSuccess);
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_id, "abc");
  EXPECT_EQ(args.apps[0].app_name, "Foo");
  EXPECT_EQ(args.apps[0].needs_admin, NeedsAdmin::kPrefers);
  EXPECT_EQ(args.bundle_name, "Foo");
  EXPECT_EQ(args.tag_string, "APPGUID=AbC&AppName= Foo &needsadmin=Prefers");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"APPGUID", "AbC"}, {"AppName", "Foo"}, {"needsadmin", "Prefers"}};
  EXPECT_EQ(args.attributes, expected);
  // Flighting defaults to false, and usage stats stay unset.
  EXPECT_EQ(args.flighting, false);
  EXPECT_FALSE(args.usage_stats_enable.has_value());
}

TEST(TagParserTest, ValuesAreUnescapedOnceAndKeepTheirCase) {
  TagArgs args;
  // '+' is not a space, and any '=' after the first belongs to the value. %26 decodes only after
  // the split, so it does not end the attribute. %zz is no escape and stays as text.
  ASSERT_EQ(ParseTag("appguid=x&appname=A%26B&brand=a+b&lang=De&"
                     "untrusteddata=a=b=c&ap=%0Ax%zz",
                     {}, args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.apps[0].app_name, "A&B");
  EXPECT_EQ(args.brand_code, "a+b");
  EXPECT_EQ(args.language, "De");
  EXPECT_EQ(args.apps[0].untrusted_data, "a=b=c");
  // Control characters stay encoded.
  EXPECT_EQ(args.apps[0].ap, "%0Ax%zz");
}

// Encoded UTF-8 decodes only as a whole, valid, visible character.
TEST(TagParserTest, MultiByteEscapes) {
  // A sequence decodes only into a valid UTF-8 character that is visible and not whitespace. In
  // %C3%28 the lone %C3 stays encoded, while %28 still decodes.
  const std::pair<const char*, const char*> kCases[] = {
      {"%C3%A9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%80%8B", "%E2%80%8B"},  // Zero-width space.
      {"%E2%80%AE", "%E2%80%AE"},  // Right-to-left override.
      {"%C2%A0", "%C2%A0"},        // No-break space.
      {"%C3", "%C3"},
      {"%C3x", "%C3x"},
      {"%C3%28", "%C3("},
      {"%ED%A0%80", "%ED%A0%80"},  // A surrogate is no character.
      {"%7F%00%1F", "%7F%00%1F"},
      {"%5C%22%27", "\\\"'"},
  };
  for (const auto& [encoded, decoded] : kCases) {
    TagArgs args;
    ASSERT_EQ(ParseTag(std::string("appguid=a&ap=") + encoded, {}, args),
              ErrorCode::kSuccess)
        << encoded;
    EXPECT_EQ(args.apps[0].ap, decoded) << encoded;
  }
}

TEST(TagParserTest, GlobalValues) {
  TagArgs args;
  // TRUE is read without regard to case, and tavikexperiments is trimmed from " e " to "e".
  ASSERT_EQ(ParseTag("browser=3&usagestats=1&flighting=TRUE&iid=i&client=c&"
                     "referral=r&tavikexperiments= e ",
                     {}, args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.browser_type, 3);
  EXPECT_EQ(args.usage_stats_enable, true);
  EXPECT_EQ(args.flighting, true);
  EXPECT_EQ(args.installation_id, "i");
  EXPECT_EQ(args.client_id, "c");
  EXPECT_EQ(args.referral_id, "r");
  EXPECT_EQ(args.experiment_labels, "e");

  TagArgs later;
  // browser=9 is out of range but not an error: it leaves browser_type at 0. A later usagestats=2
  // replaces the earlier 1 and clears the setting.
  ASSERT_EQ(ParseTag("browser=9&usagestats=1&usagestats=2", {}, later),
            ErrorCode::kSuccess);
  EXPECT_EQ(later.browser_type, 0);
  EXPECT_FALSE(later.usage_stats_enable.has_value());
}

TEST(TagParserTest, NeedsAdminGoesToTheRuntimeModeOnceItIsOn) {
  TagArgs args;
  // Once runtime appears, even as false, a following needsadmin goes to runtime_mode instead of
  // the app.
  ASSERT_EQ(ParseTag("appguid=a&runtime=false&needsadmin=false", {}, args),
            ErrorCode::kSuccess);
  ASSERT_TRUE(args.runtime_mode.has_value());
  EXPECT_EQ(args.runtime_mode->needs_admin, NeedsAdmin::kNo);
  EXPECT_FALSE(args.apps[0].needs_admin.has_value());

  TagArgs again;
  // A second runtime resets runtime_mode and drops the needsadmin set before it.
  ASSERT_EQ(ParseTag("runtime=true&needsadmin=true&runtime=persist", {}, again),
            ErrorCode::kSuccess);
  EXPECT_FALSE(again.runtime_mode->needs_admin.has_value());
}

TEST(TagParserTest, InstallerDataGoesToTheLastMatchingAppUnchanged) {
  TagArgs args;
  // The ids lowercase to a, b, b. "appguid=b" in the second part matches apps 1 and 2, and only
  // the last of them gets the data, still encoded.
  ASSERT_EQ(ParseTag("appguid=A&appguid=B&appguid=b",
                     "appguid=b&installerdata=%7Bx%7D", args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.apps[0].encoded_installer_data, "");
  EXPECT_EQ(args.apps[1].encoded_installer_data, "");
  EXPECT_EQ(args.apps[2].encoded_installer_data, "%7Bx%7D");
}

TEST(TagParserTest, AFailureKeepsWhatWasAppliedButNotTheCompletion) {
  TagArgs args;
  // flighting=no fails after the app and its name were applied. The completion step that fills
  // tag_string, attributes and the default bundle name never runs.
  EXPECT_EQ(ParseTag("appguid=a&appname=N&flighting=no", {}, args),
            ErrorCode::kGlobal_FlightingValueIsNotABoolean);
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_name, "N");
  EXPECT_TRUE(args.tag_string.empty());
  EXPECT_TRUE(args.attributes.empty());
  EXPECT_TRUE(args.bundle_name.empty());

  TagArgs kept;
  // A failing second pass still keeps the first pass's completion, including tag_string.
  EXPECT_EQ(ParseTag("appguid=a", "appguid=z", kept),
            ErrorCode::kAppInstallerData_AppIdNotFound);
  EXPECT_EQ(kept.tag_string, "appguid=a");
}

TEST(TagParserTest, ErrorNames) {
  EXPECT_EQ(ErrorCodeName(ErrorCode::kSuccess), "ErrorCode::kSuccess");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kTagNotFound), "ErrorCode::kTagNotFound");
  // A value with no name aborts instead of returning an empty name.
  EXPECT_DEATH(ErrorCodeName(static_cast<ErrorCode>(20)), "");
}

TEST(TagArgsForCommandLineTest, InstallWinsAndAnEmptyTagIsNone) {
  // --install wins over --handoff, and the --appargs data reaches app "a" although it names "A".
  base::CommandLine both = base::CommandLine::FromString(
      L"u.exe --install=appguid=a --handoff=appguid=b --appargs=appguid=A&"
      L"installerdata=d");
  TagParsingResult result = GetTagArgsForCommandLine(both);
  ASSERT_TRUE(result.tag_args.has_value());
  EXPECT_EQ(result.tag_args->apps[0].app_id, "a");
  EXPECT_EQ(result.tag_args->apps[0].encoded_installer_data, "d");

  base::CommandLine empty =
      base::CommandLine::FromString(L"u.exe --install= --handoff=appguid=b");
  result = GetTagArgsForCommandLine(empty);
  EXPECT_FALSE(result.tag_args.has_value());
  EXPECT_EQ(result.error, ErrorCode::kSuccess);

  base::CommandLine bad =
      base::CommandLine::FromString(L"u.exe --handoff=appguid={ABC}&foo=1");
  result = GetTagArgsForCommandLine(bad);
  ASSERT_TRUE(result.tag_args.has_value());
  EXPECT_EQ(result.tag_args->apps.size(), 1u);
  EXPECT_EQ(result.error, ErrorCode::kUnrecognizedName);
}

// Runs with `text` as the process command line.
class ScopedProcessCommandLine {
 public:
  // saved_ is copied before the body replaces the process command line, and the destructor
  // restores it, so nested scopes unwind in reverse order.
  explicit ScopedProcessCommandLine(const wchar_t* text) : saved_(Current()) {
    *base::CommandLine::ForCurrentProcess() =
        base::CommandLine::FromString(text);
  }
  ~ScopedProcessCommandLine() {
    *base::CommandLine::ForCurrentProcess() = saved_;
  }

 private:
  // Initializes the process command line when none exists, so there is always one to save.
  static const base::CommandLine& Current() {
    if (!base::CommandLine::ForCurrentProcess()) {
      base::CommandLine::InitForCurrentProcess();
    }
    return *base::CommandLine::ForCurrentProcess();
  }

  const base::CommandLine saved_;
};

TEST(TagArgsForCommandLineTest, AppReadersOfTheProcessTag) {
  {
    // Ids match without regard to case, the returned app_id is lowercased, and installer data is
    // unescaped on the way out.
    ScopedProcessCommandLine command_line(
        L"u.exe --install=appguid={ABC}&appname=A&installdataindex=idx&"
        L"lang=de&appguid={DEF}&appname=D --appargs=appguid={abc}&"
        L"installerdata=a%20b%2fc&"
        L"appguid={def}&installerdata=x%0Ay");
    EXPECT_EQ(GetTagLanguage(), "de");
    for (const char* id : {"{ABC}", "{abc}"}) {
      std::optional<AppArgs> app = GetTagAppArgs(id);
      ASSERT_TRUE(app) << id;
      EXPECT_EQ(app->app_id, "{abc}");
      EXPECT_EQ(GetDecodedInstallerData(id), "a b/c");
      EXPECT_EQ(GetInstallDataIndex(id), "idx");
    }
    // A control character from an escape refuses the whole text.
    EXPECT_EQ(GetDecodedInstallerData("{DEF}"), "");
    EXPECT_FALSE(GetTagAppArgs("{XYZ}"));
    EXPECT_EQ(GetDecodedInstallerData("{XYZ}"), "");
  }
  // Without --install or --handoff, every reader gives an empty result.
  ScopedProcessCommandLine command_line(L"u.exe --wake");
  EXPECT_FALSE(GetTagAppArgs("{abc}"));
  EXPECT_EQ(GetTagLanguage(), "");
  EXPECT_EQ(GetInstallDataIndex("{abc}"), "");
}

}  // namespace
}  // namespace updater::tagging

// The tag container: the signed files come from the fixture that signs a
// mingw-built program and DLL with keys made when the tests start.
namespace updater::tagging {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// The marker, a big-endian two-byte length and the tag, then `after`, which the length does not
// count.
std::vector<uint8_t> Container(std::string_view tag,
                               std::string_view after = {}) {
  std::string text(kTagMarker);
  text += static_cast<char>(tag.size() >> 8);
  text += static_cast<char>(tag.size() & 0xff);
  text += tag;
  text += after;
  return Bytes(text);
}

TEST(TagBufferTest, FindsTheLastCompleteContainer) {
  const std::string marker(kTagMarker);
  // A length of zero or one reaching past the buffer gives nothing. Extra bytes after the tag are
  // ignored, and of two containers the last one wins.
  struct Case {
    std::string buffer;
    std::string expected;
  } cases[] = {
      {marker, ""},
      {marker + std::string("\0\5", 2), ""},
      {marker + std::string("\0\5", 2) + "abcdefg", "abcde"},
      {marker + std::string("\0\x08", 2) + "abcdefg", ""},
      {marker + std::string("\0\0", 2) + "abc", ""},
      {"xx" + marker + std::string("\0\1", 2) + "a" + marker +
           std::string("\0\2", 2) + "bc",
       "bc"},
      {"short", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTagBuffer(Bytes(c.buffer)), c.expected) << c.buffer;
  }
  // The high byte comes first: 0x01 0x02 is 258 bytes.
  std::string long_tag(258, 't');
  std::vector<uint8_t> buffer = Container(long_tag);
  // The length bytes follow the marker at indexes 12 and 13, high byte first.
  EXPECT_EQ(buffer[12], 0x01);
  EXPECT_EQ(buffer[13], 0x02);
  EXPECT_EQ(ParseTagBuffer(buffer), long_tag);
  // One byte short leaves the container incomplete, which gives nothing rather than a shortened
  // tag.
  buffer.pop_back();
  EXPECT_EQ(ParseTagBuffer(buffer), "");
}

// Set only between SetUp and TearDown; while it is null, the handler records nothing.
std::vector<std::string>* g_log_lines = nullptr;

// Keeps only ERROR messages, cut at message_start to drop the prefix and stripped of the trailing
// newline. Returning true marks each message as handled.
bool CaptureLogLine(logging::LogSeverity severity, const char*, int,
                    size_t message_start, const std::string& line) {
  if (g_log_lines && severity == logging::LOGGING_ERROR) {
    std::string message = line.substr(message_start);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    g_log_lines->push_back(message);
  }
  return true;
}

class SignedTagFileTest : public testing::Test {
 protected:
  // TearDown undoes these two steps in reverse order.
  void SetUp() override {
    g_log_lines = &lines_;
    logging::InstallLogMessageHandler(&CaptureLogLine);
  }
  void TearDown() override {
    logging::InstallLogMessageHandler(nullptr);
    g_log_lines = nullptr;
  }
  static base::FilePath File(std::string_view name) {
    return base::FilePath(base::Utf8ToWide(std::string(TAGGED_FILES_DIR "/") +
                                           std::string(name)));
  }
  // A missing file fails the expectation but returns an empty vector, so the test goes on.
  static std::vector<uint8_t> Read(std::string_view name) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(File(name), &contents)) << name;
    return Bytes(contents);
  }

  std::vector<std::string> lines_;
};

constexpr char kFixtureTag[] =
    "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=Tagged&"
    "needsadmin=prefers";

TEST_F(SignedTagFileTest, ReadsTheTagOrLogsWhyNot) {
  struct Case {
    const char* file;
    const char* tag;
    const char* log;  // the text between the prefix and the path
  } cases[] = {
      {"tagged.exe", kFixtureTag, nullptr},
      {"tagged_upper.EXE", kFixtureTag, nullptr},
      {"unsigned.exe", "", ": Could not parse binary: "},
      {"table_not_last.exe", "", ": Could not parse binary: "},
      {"directories_short.exe", "", ": Could not parse binary: "},
      {"tagged_library.exe", "", ": Could not parse binary: "},
      {"signed_untagged.exe", "", ": No superfluous certificate in file: "},
      {"no_tag_extension.exe", "", ": No superfluous certificate in file: "},
      {"no_marker.exe", "", ": file is untagged: "},
      {"missing.exe", "", ": Unknown or empty file: "},
  };
  // Each failure logs exactly one line made of the function name, the reason and the path, and a
  // success logs none. The uppercase .EXE still reads as a PE file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    lines_.clear();
    const base::FilePath path = File(c.file);
    EXPECT_EQ(BinaryReadTagString(path), c.tag);
    if (c.log) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0],
                "BinaryReadTagString" + std::string(c.log) + path.AsUtf8());
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
}

TEST_F(SignedTagFileTest, OtherExtensionsSearchTheTail) {
  struct Case {
    const char* file;
    const char* tag;
    bool logged;
  } cases[] = {
      {"tail.bin", kFixtureTag, false},
      {"tail.msi", kFixtureTag, false},
      {"unsigned.dat", "", true},
      {"missing.bin", "", false},  // cannot be opened: no line
  };
  // Any other extension is searched for the marker. A file without one logs a single line from
  // ParseTagBuffer, and a file that cannot be opened logs none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    lines_.clear();
    EXPECT_EQ(BinaryReadTagString(File(c.file)), c.tag);
    EXPECT_EQ(
        lines_,
        c.logged
            ? std::vector<std::string>{"ParseTagBuffer: Tag not found in file."}
            : std::vector<std::string>{});
  }
}

TEST_F(SignedTagFileTest, SetTagReplacesOrAddsTheSuperfluousCertificate) {
  // Both a tagged and an untagged program take a new tag, read it back, and keep the file size
  // modulo 8.
  for (const char* name : {"tagged.exe", "signed_untagged.exe"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = Read(name);
    std::unique_ptr<TaggedFile> tagged = ReadTagFromPeFile(file);
    ASSERT_TRUE(tagged);
    const std::vector<uint8_t> tag = Container("appguid=new&appname=New");
    std::optional<std::vector<uint8_t>> image = tagged->SetTagBytes(tag);
    ASSERT_TRUE(image);
    std::unique_ptr<TaggedFile> again = ReadTagFromPeFile(*image);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetTagBytes(), tag);
    EXPECT_EQ(ParseTagBuffer(*again->GetTagBytes()), "appguid=new&appname=New");
    // The table: 8-byte header and a signature padded to a multiple of 8.
    EXPECT_EQ(image->size() % 8, file.size() % 8);
    // Setting once more replaces the certificate: the size stays.
    std::optional<std::vector<uint8_t>> twice = again->SetTagBytes(tag);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), image->size());
  }
}

// The file written for the checks that run after this test: a tagged file
// must still verify and install.
void WriteOutput(std::string_view name, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(base::WriteFile(
      base::FilePath(base::Utf8ToWide(std::string(TAGGED_FILES_DIR "/") +
                                      std::string(name))),
      bytes));
}

TEST_F(SignedTagFileTest, RetaggedProgramIsWrittenForVerification) {
  const std::vector<uint8_t> file = Read("tagged.exe");
  // Picks the reader from the path's extension and parses the bytes it is given.
  std::unique_ptr<TaggedFile> tagged =
      ReadTagFromSignedFile(File("tagged.exe"), file);
  ASSERT_TRUE(tagged);
  std::optional<std::vector<uint8_t>> image =
      tagged->SetTagBytes(Container("appguid=retagged"));
  ASSERT_TRUE(image);
  WriteOutput("retagged.exe", *image);
  EXPECT_EQ(BinaryReadTagString(File("retagged.exe")), "appguid=retagged");
}

TEST_F(SignedTagFileTest, ReadsAndWritesTheTagOfASignedMsi) {
  const std::vector<uint8_t> file = Read("tagged.msi");
  // Its signature stream passes 4096 bytes: regular sectors.
  std::unique_ptr<TaggedFile> tagged =
      ReadTagFromSignedFile(File("tagged.msi"), file);
  ASSERT_TRUE(tagged);
  ASSERT_TRUE(tagged->GetTagBytes());
  EXPECT_EQ(ParseTagBuffer(*tagged->GetTagBytes()), kFixtureTag);
  // Another extension tries the PE form first, then the compound file.
  EXPECT_TRUE(ReadTagFromSignedFile(File("tagged.bin"), file));

  // A 5000-character tag keeps the signature in regular sectors.
  const std::string new_tag = "appguid=msi&appname=" + std::string(5000, 'm');
  std::optional<std::vector<uint8_t>> image =
      tagged->SetTagBytes(Container(new_tag));
  ASSERT_TRUE(image);
  std::unique_ptr<TaggedFile> again = ReadTagFromMsiFile(*image);
  ASSERT_TRUE(again);
  EXPECT_EQ(ParseTagBuffer(*again->GetTagBytes()), new_tag);
  WriteOutput("retagged.msi", *image);

  // Installed through the system's installer, the tagged package works.
  std::wstring command_line =
      L"msiexec /qn /i \"" + File("retagged.msi").value() + L"\"";
  // msiexec installs silently, and the package's registry value shows that the install ran. A wait
  // longer than 120 seconds fails the test.
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process));
  ::CloseHandle(process.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(exit_code, 0u);
  DWORD installed = 0;
  DWORD size = sizeof(installed);
  EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Norv\\TagTest",
                           L"Installed", RRF_RT_REG_DWORD, nullptr, &installed,
                           &size),
            ERROR_SUCCESS);
  EXPECT_EQ(installed, 1u);
  // Removal reuses the startup info and is best effort: its outcome is not checked.
  command_line = L"msiexec /qn /x \"" + File("retagged.msi").value() + L"\"";
  if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, &startup, &process)) {
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, 120'000);
    ::CloseHandle(process.hProcess);
  }
}

TEST_F(SignedTagFileTest, SmallMsiSignatureLivesInTheMiniStream) {
  // This fixture's signature is small enough to sit in the mini stream.
  const std::vector<uint8_t> file = Read("signed_untagged.msi");
  std::unique_ptr<TaggedFile> msi = ReadTagFromMsiFile(file);
  ASSERT_TRUE(msi);
  EXPECT_FALSE(msi->GetTagBytes());
  // A new signature under 4096 bytes would belong in the mini stream: no
  // image at all, never an empty one.
  EXPECT_FALSE(msi->SetTagBytes(Container("appguid=small")));
  // A large tag moves the signature into regular sectors.
  const std::string large(6000, 'l');
  std::optional<std::vector<uint8_t>> image =
      msi->SetTagBytes(Container(large));
  ASSERT_TRUE(image);
  std::unique_ptr<TaggedFile> again = ReadTagFromMsiFile(*image);
  ASSERT_TRUE(again);
  EXPECT_EQ(ParseTagBuffer(*again->GetTagBytes()), large);
}

TEST_F(SignedTagFileTest, DamagedCompoundFilesGiveNothing) {
  const std::vector<uint8_t> file = Read("tagged.msi");
  // 511 bytes is one short of the 512-byte header. Bytes 0 to 7 are the signature, 8 to 23 the
  // CLSID, which must stay zero, and offset 30 the sector shift, where 10 is refused.
  std::vector<uint8_t> short_file(file.begin(), file.begin() + 511);
  std::vector<uint8_t> bad_signature = file;
  bad_signature[7] ^= 1;
  std::vector<uint8_t> bad_clsid = file;
  bad_clsid[20] = 1;
  std::vector<uint8_t> bad_shift = file;
  bad_shift[30] = 10;
  for (const std::vector<uint8_t>* damaged :
       {&short_file, &bad_signature, &bad_clsid, &bad_shift}) {
    EXPECT_FALSE(ReadTagFromMsiFile(*damaged));
  }
  // The signature entry's size: a version 3 file counts its low 31 bits.
  const std::u16string name = u"\u0005DigitalSignature";
  const std::string_view text(reinterpret_cast<const char*>(file.data()),
                              file.size());
  const size_t entry = text.find(std::string_view(
      reinterpret_cast<const char*>(name.data()), name.size() * 2));
  ASSERT_NE(entry, std::string_view::npos);
  ASSERT_EQ(file[26], 3);
  std::vector<uint8_t> garbage = file;
  // Byte 123 is the top byte of the 32-bit size at offset 120, and byte 124 starts the high word.
  // The reader ignores both, so the tag still reads.
  garbage[entry + 123] |= 0x80;
  garbage[entry + 124] = 0x5a;
  std::unique_ptr<TaggedFile> msi = ReadTagFromMsiFile(garbage);
  ASSERT_TRUE(msi);
  EXPECT_EQ(ParseTagBuffer(*msi->GetTagBytes()), kFixtureTag);
  // A directory sector that the DIFAT also names as a FAT sector reads, but
  // writing the FAT would overwrite the signature entry: no image.
  std::vector<uint8_t> shared_sector = file;
  // The header takes the first 512 bytes, so offset / 512 - 1 gives the sector: an entry at offset
  // 1536 is in sector 2. Header offset 76 + 4 * 108 is the 109th and last DIFAT slot.
  const uint32_t entry_sector = static_cast<uint32_t>(entry / 512 - 1);
  for (int i = 0; i < 4; ++i) {
    shared_sector[76 + 4 * 108 + i] =
        static_cast<uint8_t>(entry_sector >> (8 * i));
  }
  msi = ReadTagFromMsiFile(shared_sector);
  ASSERT_TRUE(msi);
  EXPECT_FALSE(msi->SetTagBytes(Container(std::string(5000, 's'))));
  // A chain that ends early gives an empty stream, which does not parse.
  std::vector<uint8_t> longer = file;
  // Byte 121 is the size's second byte, so adding 0x10 grows the stated size by 4096 beyond what
  // the chain holds.
  longer[entry + 121] += 0x10;
  EXPECT_FALSE(ReadTagFromMsiFile(longer));
}

}  // namespace
}  // namespace updater::tagging
