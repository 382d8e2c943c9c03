#include "updater/app_ids.h"

#include "base/string_util.h"

namespace updater {
namespace {

constexpr std::string_view kUpdaterFamilyAppIds[] = {
    "{6e8ffa8f-e7e2-4000-9884-589283c27015}",
    "{d6acc642-8982-441d-949b-312d5ccb559f}",
    "{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}",
};

// The helper app's id is not filled in for this build; braces and spaces
// keep every real app id from matching it.
constexpr std::string_view kHelperAppId = "{ helper app id not set in build }";

}  // namespace

bool AppIdsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

bool IsUpdaterFamilyAppId(std::string_view app_id) {
  for (std::string_view id : kUpdaterFamilyAppIds) {
    if (AppIdsEqual(app_id, id)) return true;
  }
  return false;
}

bool IsUpdaterFamilyOrHelperAppId(std::string_view app_id) {
  return IsUpdaterFamilyAppId(app_id) || AppIdsEqual(app_id, kHelperAppId);
}

}  // namespace updater
