#ifndef UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_
#define UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_

// The objects that clients get from the server's creatable classes:
// - `UpdaterImpl` (`IUpdater`, `IUpdater2`) from UpdaterUserClass and
//   UpdaterSystemClass: the public face of the update service;
// - `UpdaterInternalImpl` (`IUpdaterInternal`) from the internal classes:
//   Run and Hello of the internal service, for the updater's own processes.
//
// Every method checks and converts its arguments on the COM thread that
// delivered it and answers E_INVALIDARG (E_ACCESSDENIED for a refused
// caller) at once, posting nothing. Otherwise it posts the work to the
// server's main sequence and answers S_OK; the results reach the client
// only through its observer or callback, on a sequence of the call's own,
// so that every state change of a call arrives before its one completion.
// A failing answer from the client's object is only logged. The objects
// keep no state: a call in progress does not hold its object.

#include <windows.h>

#include "updater/app/scope.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/updater_idl.h"

namespace updater {

class UpdaterImpl : public DynamicIIDsImpl<IUpdater2> {
 public:
  UpdaterImpl() : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()) {}

  HRESULT RuntimeClassInitialize();

  // Answers the ids of `IUpdater` too.
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;

  // IUpdater:
  IFACEMETHODIMP GetVersion(BSTR* version) override;
  IFACEMETHODIMP FetchPolicies(IUpdaterCallback* callback) override;
  IFACEMETHODIMP RegisterApp(const WCHAR* app_id, const WCHAR* brand_code,
                             const WCHAR* brand_path, const WCHAR* tag,
                             const WCHAR* version,
                             const WCHAR* existence_checker_path,
                             IUpdaterCallback* callback) override;
  IFACEMETHODIMP RunPeriodicTasks(IUpdaterCallback* callback) override;
  IFACEMETHODIMP CheckForUpdate(const WCHAR* app_id, LONG priority,
                                LONG same_version_update_allowed,
                                IUpdaterObserver* observer) override;
  IFACEMETHODIMP Update(const WCHAR* app_id, const WCHAR* install_data_index,
                        LONG priority, LONG same_version_update_allowed,
                        IUpdaterObserver* observer) override;
  IFACEMETHODIMP UpdateAll(IUpdaterObserver* observer) override;
  IFACEMETHODIMP Install(const WCHAR* app_id, const WCHAR* brand_code,
                         const WCHAR* brand_path, const WCHAR* tag,
                         const WCHAR* version,
                         const WCHAR* existence_checker_path,
                         const WCHAR* client_install_data,
                         const WCHAR* install_data_index, LONG priority,
                         IUpdaterObserver* observer) override;
  IFACEMETHODIMP CancelInstalls(const WCHAR* app_id) override;
  IFACEMETHODIMP RunInstaller(const WCHAR* app_id, const WCHAR* installer_path,
                              const WCHAR* install_args,
                              const WCHAR* install_data,
                              const WCHAR* install_settings,
                              IUpdaterObserver* observer) override;
  IFACEMETHODIMP GetAppStates(IUpdaterAppStatesCallback* callback) override;

  // IUpdater2:
  IFACEMETHODIMP RegisterApp2(const WCHAR* app_id, const WCHAR* brand_code,
                              const WCHAR* brand_path, const WCHAR* tag,
                              const WCHAR* version,
                              const WCHAR* existence_checker_path,
                              const WCHAR* install_id,
                              IUpdaterCallback* callback) override;
  IFACEMETHODIMP CheckForUpdate2(const WCHAR* app_id, LONG priority,
                                 LONG same_version_update_allowed,
                                 const WCHAR* language,
                                 IUpdaterObserver* observer) override;
  IFACEMETHODIMP Update2(const WCHAR* app_id, const WCHAR* install_data_index,
                         LONG priority, LONG same_version_update_allowed,
                         const WCHAR* language,
                         IUpdaterObserver* observer) override;
  IFACEMETHODIMP Install2(
      const WCHAR* app_id, const WCHAR* brand_code, const WCHAR* brand_path,
      const WCHAR* tag, const WCHAR* version,
      const WCHAR* existence_checker_path, const WCHAR* client_install_data,
      const WCHAR* install_data_index, const WCHAR* install_id, LONG priority,
      const WCHAR* language, IUpdaterObserver* observer) override;
  IFACEMETHODIMP RunInstaller2(const WCHAR* app_id, const WCHAR* installer_path,
                               const WCHAR* install_args,
                               const WCHAR* install_data,
                               const WCHAR* install_settings,
                               const WCHAR* language,
                               IUpdaterObserver* observer) override;

 private:
  ~UpdaterImpl() override = default;
};

class UpdaterInternalImpl : public DynamicIIDsImpl<IUpdaterInternal> {
 public:
  UpdaterInternalImpl() : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()) {}

  HRESULT RuntimeClassInitialize();

  IFACEMETHODIMP Run(IUpdaterInternalCallback* callback) override;
  IFACEMETHODIMP Hello(IUpdaterInternalCallback* callback) override;

 private:
  ~UpdaterInternalImpl() override = default;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_
