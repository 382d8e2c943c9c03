#ifndef UPDATER_APP_APP_UPDATE_APPS_H_
#define UPDATER_APP_APP_UPDATE_APPS_H_

// The "update-apps" mode: a console tool that updates the scope's
// registered apps one after another in the foreground and prints a line
// for each state change and each app's completion.

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/app/app.h"
#include "updater/update_service.h"

namespace updater {

// The app id between double quotes, with quotes and backslashes escaped.
std::string QuoteAppId(const std::string& app_id);
// The line printed for a state change.
std::string UpdateAppsStateLine(const UpdateService::UpdateState& state);
// The line printed when an app's update completes.
std::string UpdateAppsCompletionLine(const std::string& app_id,
                                     UpdateService::Result result);

// With the client and the output given (tests). `print` receives each line
// without its line end.
base::RefPtr<App> MakeAppUpdateAppsForTesting(
    UpdaterScope scope,
    base::RepeatingCallback<base::RefPtr<UpdateService>(UpdaterScope)>
        make_client,
    base::RepeatingCallback<void(const std::string&)> print);

}  // namespace updater

#endif  // UPDATER_APP_APP_UPDATE_APPS_H_
