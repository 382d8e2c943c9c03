#ifndef UPDATER_APP_SERVER_WIN_STATE_OBJECTS_H_
#define UPDATER_APP_SERVER_WIN_STATE_OBJECTS_H_

// The update service's answers as COM objects for clients of `IUpdater`:
// - `UpdateStateImpl` (`IUpdateState`): one state change of one app;
// - `CompleteStatusImpl` (`ICompleteStatus`): the end of an operation;
// - `UpdaterAppStateImpl` (`IUpdaterAppState`, dual): one registered app,
//   reachable late-bound through the program's type information.
// Each is made with `base::win::MakeAndInitialize` from the values it
// carries, holds copies of them and never changes afterwards, so any thread
// may read it. Getters given a null out pointer answer E_POINTER; texts are
// handed out as new BSTRs that the caller frees.

#include <windows.h>

#include <oaidl.h>

#include <string>

#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/update_service.h"

namespace updater {

class UpdateStateImpl : public DynamicIIDsImpl<IUpdateState> {
 public:
  // Answers the ids of the process's scope.
  UpdateStateImpl();

  HRESULT RuntimeClassInitialize(const UpdateService::UpdateState& state);

  IFACEMETHODIMP get_state(LONG* state) override;
  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  // Empty unless the next version parses as a dotted version.
  IFACEMETHODIMP get_nextVersion(BSTR* next_version) override;
  IFACEMETHODIMP get_downloadedBytes(LONGLONG* downloaded_bytes) override;
  IFACEMETHODIMP get_totalBytes(LONGLONG* total_bytes) override;
  IFACEMETHODIMP get_installProgress(LONG* install_progress) override;
  IFACEMETHODIMP get_errorCategory(LONG* error_category) override;
  IFACEMETHODIMP get_errorCode(LONG* error_code) override;
  IFACEMETHODIMP get_extraCode1(LONG* extra_code1) override;
  IFACEMETHODIMP get_installerText(BSTR* installer_text) override;
  IFACEMETHODIMP get_installerCommandLine(BSTR* installer_cmd_line) override;

 private:
  ~UpdateStateImpl() override = default;

  UpdateService::UpdateState state_;
};

class CompleteStatusImpl : public DynamicIIDsImpl<ICompleteStatus> {
 public:
  CompleteStatusImpl();

  HRESULT RuntimeClassInitialize(LONG code, const std::wstring& message);

  IFACEMETHODIMP get_statusCode(LONG* code) override;
  IFACEMETHODIMP get_statusMessage(BSTR* message) override;

 private:
  ~CompleteStatusImpl() override = default;

  LONG code_ = 0;
  std::wstring message_;
};

class UpdaterAppStateImpl : public IDispatchImpl<IUpdaterAppState> {
 public:
  UpdaterAppStateImpl();

  HRESULT RuntimeClassInitialize(const UpdateService::AppState& app_state);

  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  IFACEMETHODIMP get_version(BSTR* version) override;
  IFACEMETHODIMP get_ap(BSTR* ap) override;
  IFACEMETHODIMP get_brandCode(BSTR* brand_code) override;
  IFACEMETHODIMP get_brandPath(BSTR* brand_path) override;
  IFACEMETHODIMP get_ecp(BSTR* ecp) override;

 private:
  ~UpdaterAppStateImpl() override = default;

  std::wstring app_id_;
  std::wstring version_;
  std::wstring ap_;
  std::wstring brand_code_;
  std::wstring brand_path_;
  std::wstring ecp_;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_STATE_OBJECTS_H_
