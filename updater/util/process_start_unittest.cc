/*
 * Checks the legacy command-line conversion case by case and the 1 MiB boundary of log rotation,
 * using a temporary directory for the log files.
 */
#include "updater/util/process_start.h"

#include <optional>
#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(ConvertLegacyCommandLineTest, Cases) {
  struct Case {
    const wchar_t* text;
    // The converted command line's text without the program; none when the
    // text is not in the legacy syntax.
    std::optional<std::wstring> expected;
  };
  // The table covers a consumed value, a quoted value, an '=' value, a bare switch before another
  // switch, and a plain argument. It also covers the three rejections: dash syntax, a dash after a
  // switch, and an empty switch.
  const Case kCases[] = {
      {L"updater.exe /silent /appargs x", L"--silent --appargs=x"},
      {L"updater.exe /install \"appguid=x&needsadmin=true\" /silent",
       L"--install=appguid=x&needsadmin=true --silent"},
      {L"updater.exe /lang=de", L"--lang=de"},
      {L"updater.exe /silent plain", L"--silent=plain"},
      {L"updater.exe /a /b", L"--a --b"},
      {L"updater.exe arg", L"arg"},
      {L"updater.exe --install=x", std::nullopt},
      {L"updater.exe /install -x", std::nullopt},
      {L"updater.exe / x", std::nullopt},
  };
  for (const Case& c : kCases) {
    std::optional<base::CommandLine> converted =
        ConvertLegacyCommandLine(c.text);
    ASSERT_EQ(converted.has_value(), c.expected.has_value())
        << base::WideToUtf8(c.text);
    if (!converted) continue;
    EXPECT_EQ(converted->GetProgram().value(), L"updater.exe");
    EXPECT_EQ(converted->ArgumentsToText(), *c.expected)
        << base::WideToUtf8(c.text);
  }
}

TEST(ConvertLegacyCommandLineTest, SwitchValuesSurviveAsWritten) {
  // The quoted value keeps its space, braces and '&' as a single value.
  std::optional<base::CommandLine> converted = ConvertLegacyCommandLine(
      L"updater.exe /install \"appguid={A}&appname=A B\" /sessionid {S}");
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->GetSwitchValueUtf8("install"),
            "appguid={A}&appname=A B");
  EXPECT_EQ(converted->GetSwitchValueUtf8("sessionid"), "{S}");
}

TEST(RotateLogFileTest, OneMebibyteOrMoreMovesToOld) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath log = temp.GetPath().AppendComponent(L"updater.log");
  const base::FilePath old = temp.GetPath().AppendComponent(L"updater.log.old");
  ASSERT_TRUE(base::WriteFile(old, std::string_view("older")));

  // A log one byte below 1 MiB stays where it is and the 5-byte old file is untouched. A log of
  // exactly 1 MiB then moves and replaces the old file.
  ASSERT_TRUE(base::WriteFile(log, std::string(1024 * 1024 - 1, 'a')));
  RotateLogFile(log);
  EXPECT_TRUE(base::PathExists(log));
  EXPECT_EQ(base::GetFileSizeOptional(old), 5);

  ASSERT_TRUE(base::WriteFile(log, std::string(1024 * 1024, 'b')));
  RotateLogFile(log);
  EXPECT_FALSE(base::PathExists(log));
  EXPECT_EQ(base::GetFileSizeOptional(old), 1024 * 1024);
}

}  // namespace
}  // namespace updater
