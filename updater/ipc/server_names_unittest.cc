/*
 * Checks the names for both scopes, that an unknown scope value falls back to the user's name, and
 * that the internal name ends in this version.
 */
#include "updater/ipc/server_names.h"

#include <string>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/updater_version.h"

namespace updater {
namespace {

TEST(ServerNamesTest, NamesFollowScopeKindAndVersion) {
  EXPECT_EQ(GetUpdateServiceServerName(UpdaterScope::kSystem),
            L"TarveluneUpdaterSystem");
  EXPECT_EQ(GetUpdateServiceServerName(UpdaterScope::kUser),
            L"TarveluneUpdaterUser");
  // Any scope but the system's names the user's endpoints.
  EXPECT_EQ(GetUpdateServiceServerName(static_cast<UpdaterScope>(7)),
            L"TarveluneUpdaterUser");
  EXPECT_EQ(
      GetUpdateServiceInternalServerName(UpdaterScope::kSystem),
      L"TarveluneUpdaterSystemInternal" + base::Utf8ToWide(kUpdaterVersion));
  // The spaces, the tab and the newline are all removed from the suffix, so " 1.2\t3 \n" ends the
  // name as "1.23".
  EXPECT_EQ(GetServerName(UpdaterScope::kUser, true, " 1.2\t3 \n"),
            L"TarveluneUpdaterUserInternal1.23");
}

}  // namespace
}  // namespace updater
