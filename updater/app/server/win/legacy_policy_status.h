#ifndef UPDATER_APP_SERVER_WIN_LEGACY_POLICY_STATUS_H_
#define UPDATER_APP_SERVER_WIN_LEGACY_POLICY_STATUS_H_

// The effective policies for clients of the legacy updater.
//
// - `PolicyStatusValueImpl` (`IPolicyStatusValue`): one policy's source,
//   value and conflicting setting as texts; made for one answer, immutable.
// - `PolicyStatusImpl` (`IPolicyStatus` to `IPolicyStatus4`), the object of
//   the policy-status classes: `IPolicyStatus` answers plain values, the
//   later interfaces answer value objects. Late-bound calls always reach
//   `IPolicyStatus4`. Each query runs on the server's main sequence while
//   the COM thread waits (see legacy_main_sequence.h); a policy without an
//   effective value, or no answer in time, gives E_FAIL. Null outputs and
//   refused app ids give E_INVALIDARG before anything is posted.

#include <windows.h>

#include <oaidl.h>

#include <string>

#include "base/memory/ref_ptr.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/updater_idl.h"

namespace updater {

class PolicyService;

class PolicyStatusValueImpl : public IDispatchImpl<IPolicyStatusValue> {
 public:
  PolicyStatusValueImpl();

  HRESULT RuntimeClassInitialize(const std::string& source,
                                 const std::string& value, bool has_conflict,
                                 const std::string& conflict_source,
                                 const std::string& conflict_value);

  IFACEMETHODIMP get_source(BSTR* source) override;
  IFACEMETHODIMP get_value(BSTR* value) override;
  IFACEMETHODIMP get_hasConflict(VARIANT_BOOL* has_conflict) override;
  IFACEMETHODIMP get_conflictSource(BSTR* source) override;
  IFACEMETHODIMP get_conflictValue(BSTR* value) override;

 private:
  ~PolicyStatusValueImpl() override = default;

  std::wstring source_;
  std::wstring value_;
  VARIANT_BOOL has_conflict_ = VARIANT_FALSE;
  std::wstring conflict_source_;
  std::wstring conflict_value_;
};

class PolicyStatusImpl : public IDispatchImpl<IPolicyStatus4>,
                         public IPolicyStatus {
 public:
  // Takes the running server's policy service.
  PolicyStatusImpl();

  HRESULT RuntimeClassInitialize();

  // IUnknown and IDispatch, shared by both faces.
  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override;
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;
  IFACEMETHODIMP GetTypeInfoCount(UINT* count) override;
  IFACEMETHODIMP GetTypeInfo(UINT index, LCID lcid,
                             ITypeInfo** type_info) override;
  IFACEMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count,
                               LCID lcid, DISPID* members) override;
  IFACEMETHODIMP Invoke(DISPID member, REFIID iid, LCID lcid, WORD flags,
                        DISPPARAMS* parameters, VARIANT* result,
                        EXCEPINFO* exception, UINT* argument_error) override;

  // IPolicyStatus:
  IFACEMETHODIMP get_lastCheckPeriodMinutes(DWORD* minutes) override;
  IFACEMETHODIMP get_updatesSuppressedTimes(
      DWORD* start_hour, DWORD* start_min, DWORD* duration_min,
      VARIANT_BOOL* are_updates_suppressed) override;
  IFACEMETHODIMP get_downloadPreferenceGroupPolicy(BSTR* pref) override;
  IFACEMETHODIMP get_packageCacheSizeLimitMBytes(DWORD* limit) override;
  IFACEMETHODIMP get_packageCacheExpirationTimeDays(DWORD* days) override;
  IFACEMETHODIMP get_effectivePolicyForAppInstalls(BSTR app_id,
                                                   DWORD* policy) override;
  IFACEMETHODIMP get_effectivePolicyForAppUpdates(BSTR app_id,
                                                  DWORD* policy) override;
  IFACEMETHODIMP get_targetVersionPrefix(BSTR app_id, BSTR* prefix) override;
  IFACEMETHODIMP get_isRollbackToTargetVersionAllowed(
      BSTR app_id, VARIANT_BOOL* rollback_allowed) override;

  // IPolicyStatus2:
  IFACEMETHODIMP get_updaterVersion(BSTR* version) override;
  IFACEMETHODIMP get_lastCheckedTime(DATE* last_checked) override;
  IFACEMETHODIMP refreshPolicies() override;
  IFACEMETHODIMP get_lastCheckPeriodMinutes(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_updatesSuppressedTimes(
      IPolicyStatusValue** value,
      VARIANT_BOOL* are_updates_suppressed) override;
  IFACEMETHODIMP get_downloadPreferenceGroupPolicy(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_packageCacheSizeLimitMBytes(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_packageCacheExpirationTimeDays(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyMode(IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyPacUrl(IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyServer(IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_effectivePolicyForAppInstalls(
      BSTR app_id, IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_effectivePolicyForAppUpdates(
      BSTR app_id, IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_targetVersionPrefix(BSTR app_id,
                                         IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_isRollbackToTargetVersionAllowed(
      BSTR app_id, IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_targetChannel(BSTR app_id,
                                   IPolicyStatusValue** value) override;

  // IPolicyStatus3:
  IFACEMETHODIMP get_forceInstallApps(VARIANT_BOOL is_machine,
                                      IPolicyStatusValue** value) override;

  // IPolicyStatus4:
  IFACEMETHODIMP get_cloudPolicyOverridesPlatformPolicy(
      IPolicyStatusValue** value) override;

 protected:
  void* FaceForNeutralIid(const IID& iid) override;

 private:
  ~PolicyStatusImpl() override;

  base::RefPtr<PolicyService> policy_service_;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_LEGACY_POLICY_STATUS_H_
