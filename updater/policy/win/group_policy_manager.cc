/*
 * Reads every REG_DWORD and REG_SZ value under one registry key into a lower-cased dictionary and
 * wraps it in a dictionary-backed policy manager. On a domain- or MDM-managed machine the read
 * runs inside the system's group-policy critical section. A thread-pool task enters that section
 * and holds it until the loader's guard object is destroyed, and the two threads coordinate
 * through a pair of shared events. Whether the loaded values are active is decided separately, by
 * an override or by the enterprise-managed check.
 */
#include "updater/policy/win/group_policy_manager.h"

#include <userenv.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"

namespace updater {
namespace {

// The pair of events the loader and the pool task share; either may go
// first.
struct CriticalSectionEvents {
  // Signaled by the pool task once EnterCriticalPolicySection returns, whether or not a handle
  // came back. Manual reset keeps a signal raised before the loader starts waiting.
  base::WaitableEvent acquired{base::WaitableEvent::ResetPolicy::kManual,
                               base::WaitableEvent::InitialState::kNotSignaled};
  // Signaled by the guard's destructor. The pool task stays inside the section until it sees this.
  base::WaitableEvent release{base::WaitableEvent::ResetPolicy::kManual,
                              base::WaitableEvent::InitialState::kNotSignaled};
};

// Holds the machine's group-policy section from construction until
// destruction, so that the key is not read while policy is being applied.
class ScopedCriticalPolicySection {
 public:
  ScopedCriticalPolicySection() {
    // On other machines `events_` stays null, no task is posted and the destructor does nothing.
    if (!base::win::IsDomainOrMdmManaged()) return;
    events_ = std::make_shared<CriticalSectionEvents>();
    base::PostPoolTask(
        FROM_HERE, base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives(),
        base::BindOnce(
            [](std::shared_ptr<CriticalSectionEvents> events) {
              HANDLE section = ::EnterCriticalPolicySection(TRUE);
              events->acquired.Signal();
              events->release.Wait();
              // A null handle is never passed to LeaveCriticalPolicySection, but `acquired` was
              // still signaled so the loader does not sit out the full timeout.
              if (section) ::LeaveCriticalPolicySection(section);
            },
            events_));
    // After 30 s the key is read without the section. If the task acquires it later, `release` may
    // already be set, and the task then leaves at once.
    if (!events_->acquired.TimedWait(base::TimeDelta::FromSeconds(30)))
      VLOG(1) << "Timed out trying to get the policy critical section.";
  }
  ScopedCriticalPolicySection(const ScopedCriticalPolicySection&) = delete;
  ScopedCriticalPolicySection& operator=(const ScopedCriticalPolicySection&) =
      delete;
  ~ScopedCriticalPolicySection() {
    if (events_) events_->release.Signal();
  }

 private:
  std::shared_ptr<CriticalSectionEvents> events_;
};

}  // namespace

GroupPolicyManager::GroupPolicyManager(base::ValueDict policies,
                                       bool is_managed, UpdaterScope scope)
    : DictValuePolicyManager(std::move(policies), scope),
      is_managed_(is_managed) {}

GroupPolicyManager::~GroupPolicyManager() = default;

std::string GroupPolicyManager::GetSource() const { return "Group Policy"; }

bool GroupPolicyManager::HasActivePolicies() const { return is_managed_; }

base::ValueDict LoadGroupPolicies(HKEY root, const wchar_t* key) {
  // Constructed before the iterator, so the whole enumeration runs inside the section, which is
  // released when the function returns.
  ScopedCriticalPolicySection section;
  base::ValueDict policies;
  for (base::win::RegistryValueIterator it(root, key); it.Valid();
       it.Advance()) {
    const std::string name = base::ToLowerAscii(base::WideToUtf8(it.Name()));
    switch (it.Type()) {
      case REG_DWORD: {
        // A DWORD value shorter than 4 bytes is skipped. memcpy avoids an unaligned read of the
        // raw buffer.
        if (it.ValueSize() < sizeof(DWORD)) break;
        DWORD value = 0;
        std::memcpy(&value, it.Value(), sizeof(value));
        // The bits are reinterpreted, so 0xffffffff becomes -1.
        policies.SetInt(name, static_cast<int32_t>(value));
        break;
      }
      case REG_SZ:
        policies.SetStringMove(name, base::WideToUtf8(it.Value()));
        break;
      default:
        break;
    }
  }
  return policies;
}

base::RefPtr<PolicyManagerInterface> CreateGroupPolicyManager(
    std::optional<bool> managed_override, UpdaterScope scope, HKEY root,
    const wchar_t* key) {
  base::ValueDict policies = LoadGroupPolicies(root, key);
  // A set override wins even when it is false.
  const bool is_managed = managed_override.has_value()
                              ? *managed_override
                              : base::win::IsEnterpriseManagedDevice();
  return base::MakeRefCounted<GroupPolicyManager>(std::move(policies),
                                                  is_managed, scope);
}

}  // namespace updater
