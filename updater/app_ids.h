#ifndef UPDATER_APP_IDS_H_
#define UPDATER_APP_IDS_H_

// Tests of the updater's own app ids. App ids compare without regard to
// ASCII case.

#include <string_view>

namespace updater {

bool AppIdsEqual(std::string_view a, std::string_view b);

// The updater, the enterprise companion and the third member of the family.
bool IsUpdaterFamilyAppId(std::string_view app_id);
// The family or the helper app.
bool IsUpdaterFamilyOrHelperAppId(std::string_view app_id);

}  // namespace updater

#endif  // UPDATER_APP_IDS_H_
