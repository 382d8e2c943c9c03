/*
 * Tests the scope choice as a table of command lines and program paths against one fixed legacy
 * exe path. Also checks the updater family id tests and ShouldUninstall at their edges.
 */
#include "updater/app/scope.h"

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(DecideUpdaterScopeTest, Table) {
  const base::FilePath legacy(L"C:\\PF\\Norv\\Update\\NorvUpdate.exe");
  // `below` sits in a subfolder of the legacy exe's folder, `parent` in the folder above it and
  // `elsewhere` outside both, so only `below` chooses system through the paths.
  const base::FilePath below(L"C:\\PF\\Norv\\Update\\1.0\\updater.exe");
  const base::FilePath elsewhere(L"C:\\Users\\u\\updater.exe");
  const base::FilePath parent(L"C:\\PF\\Norv\\updater.exe");
  struct Case {
    const wchar_t* command_line;
    base::FilePath program;
    UpdaterScope expected;
  };
  // The rows follow the rules in order: the system switch first, then the tag's needs-admin
  // values, then the paths.
  const Case kCases[] = {
      {L"u.exe --install=appguid=a&needsadmin=prefers", elsewhere,
       UpdaterScope::kSystem},
      {L"u.exe --install=appguid=a&needsadmin=prefers --prefers-user", below,
       UpdaterScope::kUser},
      {L"u.exe --system --install=appguid=a&needsadmin=false", elsewhere,
       UpdaterScope::kSystem},
      {L"u.exe --handoff=appguid=a&needsadmin=true", elsewhere,
       UpdaterScope::kSystem},
      {L"u.exe --install=appguid=a&needsadmin=false&appguid=b&needsadmin=true",
       below, UpdaterScope::kUser},
      {L"u.exe --install=runtime=true&needsadmin=true", elsewhere,
       UpdaterScope::kSystem},
      // A tag that fails, or has no needs-admin value, falls to the paths.
      {L"u.exe --install=appguid=a&needsadmin=true&foo=1", elsewhere,
       UpdaterScope::kUser},
      {L"u.exe --install=appguid=a", below, UpdaterScope::kSystem},
      {L"u.exe", below, UpdaterScope::kSystem},
      {L"u.exe", elsewhere, UpdaterScope::kUser},
      {L"u.exe", parent, UpdaterScope::kUser},
      {L"u.exe", base::FilePath(), UpdaterScope::kUser},
  };
  // Each failure prints the command line and the program path, so the failing row can be told
  // apart.
  for (const Case& c : kCases) {
    EXPECT_EQ(
        DecideUpdaterScopeForPaths(
            base::CommandLine::FromString(c.command_line), legacy, c.program),
        c.expected)
        << base::WideToUtf8(c.command_line) << " "
        << base::WideToUtf8(c.program.value());
  }
  // An empty legacy path means the path rule cannot apply, so even a program below the usual
  // folder gives user.
  EXPECT_EQ(DecideUpdaterScopeForPaths(base::CommandLine::FromString(L"u.exe"),
                                       base::FilePath(), below),
            UpdaterScope::kUser);
}

TEST(AppIdTest, FamilyIdsIgnoreCaseButNotBraces) {
  EXPECT_TRUE(IsUpdaterFamilyAppId("{6E8FFA8F-E7E2-4000-9884-589283C27015}"));
  EXPECT_TRUE(IsUpdaterFamilyAppId("{8b2b92a3-1ba2-4154-a89c-da74c9c505e4}"));
  EXPECT_FALSE(IsUpdaterFamilyAppId("6e8ffa8f-e7e2-4000-9884-589283c27015"));
  // The empty string is not a family id.
  EXPECT_FALSE(IsUpdaterFamilyAppId(""));
  EXPECT_TRUE(
      IsUpdaterFamilyOrHelperAppId("{d6acc642-8982-441d-949b-312d5ccb559f}"));
  EXPECT_FALSE(
      IsUpdaterFamilyOrHelperAppId("{00000000-0000-0000-0000-000000000000}"));
}

TEST(AppIdTest, ShouldUninstall) {
  const std::vector<std::string> none;
  const std::vector<std::string> family = {
      "{6e8ffa8f-e7e2-4000-9884-589283c27015}"};
  const std::vector<std::string> other = {
      "{6e8ffa8f-e7e2-4000-9884-589283c27015}", "{app}"};
  // With no ids and no apps, 24 starts keep the updater and 25 remove it; an empty id list passes
  // the family check.
  EXPECT_FALSE(ShouldUninstall(none, 24, false));
  EXPECT_TRUE(ShouldUninstall(none, 25, false));
  EXPECT_TRUE(ShouldUninstall(family, 0, true));
  // One id outside the family blocks removal whatever the counters say.
  EXPECT_FALSE(ShouldUninstall(other, 100, true));
}

}  // namespace
}  // namespace updater
