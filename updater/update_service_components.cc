/*
 * Builds the update engine's list of CrxComponents for a set of app ids. GetComponents creates one
 * Installer per id from policy values, persisted data and the request's maps, and asks each for
 * its component asynchronously. The replies collect in a shared Collector in arrival order. Once
 * the last one arrives, OrderByIds rebuilds the list in id order and answers the caller.
 * MakeComponentsCallback reads the configurator once and binds those values into a repeating
 * callback that the engine calls with its ids.
 */
#include "updater/update_service_components.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "updater/configurator.h"
#include "updater/installer.h"
#include "updater/persisted_data.h"
#include "updater/policy/manager.h"
#include "updater/policy/service.h"

namespace updater {
namespace {

using Components = std::vector<std::optional<update_client::CrxComponent>>;
using ComponentsCallback = base::OnceCallback<void(const Components&)>;

// Collects one component per installer, in whatever order they arrive.
class Collector {
 public:
  // `count` is the number of Add calls that completes the set, and `done` runs once, at that call;
  // a count of zero would never fire, which is why GetComponents answers an empty id list itself.
  Collector(size_t count, base::OnceCallback<void(Components)> done)
      : count_(count), done_(std::move(done)) {}

  void Add(std::optional<update_client::CrxComponent> component) {
    Components all;
    {
      // The lock serializes concurrent Adds on made_; `done` runs after the lock is released, so
      // neither the ordering work nor the caller's callback runs while holding it.
      base::AutoLock lock(lock_);
      made_.push_back(std::move(component));
      // Only the Add that brings the size to count_ takes the list: with three ids, the first two
      // calls return here and the third moves all three out.
      if (made_.size() != count_) return;
      all = std::move(made_);
    }
    std::move(done_).Run(std::move(all));
  }

 private:
  base::Lock lock_;
  const size_t count_;
  Components made_;
  base::OnceCallback<void(Components)> done_;
};

// One entry per id in the order of the ids: the first made component that
// carries the id.
void OrderByIds(const std::vector<std::string>& ids,
                ComponentsCallback callback, Components made) {
  Components ordered;
  ordered.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<update_client::CrxComponent> entry;
    // Linear scan for the first component with this id; if ids are {a, b} and replies arrived as
    // {b, a}, the result is {a, b}, and an id that no component carries stays nullopt.
    for (const std::optional<update_client::CrxComponent>& component : made) {
      if (component && component->app_id == id) {
        entry = component;
        break;
      }
    }
    ordered.push_back(std::move(entry));
  }
  std::move(callback).Run(ordered);
}

bool IsUpdateDisabled(const PolicyService& policy_service,
                      const std::string& id, UpdateService::Priority priority,
                      bool update_blocked) {
  // A caller's block wins before any policy is read.
  if (update_blocked) return true;
  const PolicyStatus<int32_t> policy =
      policy_service.GetPolicyForAppUpdates(id);
  // Without an effective policy for the app, updates stay enabled.
  if (!policy.has_effective()) return false;
  const bool foreground = priority == UpdateService::Priority::kForeground;
  switch (policy.policy()) {
    case kPolicyDisabled:
      return true;
    // Manual-only blocks background runs and automatic-only blocks foreground runs: a background
    // update under kPolicyManualUpdatesOnly returns true, a foreground one false.
    case kPolicyManualUpdatesOnly:
      return !foreground;
    case kPolicyAutomaticUpdatesOnly:
      return foreground;
    default:
      return false;
  }
}

std::string Lookup(const std::map<std::string, std::string>& values,
                   const std::string& id) {
  const auto it = values.find(id);
  // Ids absent from the map get an empty string.
  return it == values.end() ? std::string() : it->second;
}

template <typename T>
std::optional<T> Effective(const PolicyStatus<T>& status) {
  // nullopt when no effective value exists; callers choose defaults with value_or, or pass the
  // optional on, as for the rollout policies.
  if (!status.has_effective()) return std::nullopt;
  return status.policy();
}

}  // namespace

void GetComponents(
    base::RefPtr<PolicyService> policy_service,
    int32_t package_verification_format,
    const std::optional<std::vector<uint8_t>>& public_key_hash,
    base::RefPtr<PersistedData> persisted_data,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source, UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::vector<std::string>& ids, ComponentsCallback callback) {
  VLOG(1) << "GetComponents. Same version update: "
          << policy_same_version_update;
  base::OnceCallback<void(Components)> ordering =
      base::BindOnce(&OrderByIds, ids, std::move(callback));
  if (ids.empty()) {
    std::move(ordering).Run({});
    return;
  }
  // Every reply callback shares the collector, so it lives until the last installer answers.
  auto collector = std::make_shared<Collector>(ids.size(), std::move(ordering));
  for (const std::string& id : ids) {
    auto installer = base::MakeRefCounted<Installer>(
        persisted_data->scope(), id, Lookup(client_install_data, id),
        Lookup(install_data_index, id), install_source,
        Effective(policy_service->GetTargetChannel(id)).value_or(""),
        Effective(policy_service->GetTargetVersionPrefix(id)).value_or(""),
        Effective(policy_service->IsRollbackToTargetVersionAllowed(id))
            .value_or(false),
        Effective(policy_service->GetMajorVersionRolloutPolicy(id)),
        Effective(policy_service->GetMinorVersionRolloutPolicy(id)),
        IsUpdateDisabled(*policy_service, id, priority, update_blocked),
        policy_same_version_update, persisted_data, package_verification_format,
        public_key_hash);
    // Each installer's reply goes to the collector; the component becomes an optional through
    // Add's parameter.
    installer->MakeCrxComponent(base::BindOnce(
        [](std::shared_ptr<Collector> collector,
           update_client::CrxComponent component) {
          collector->Add(std::move(component));
        },
        collector));
  }
}

update_client::CrxDataCallback MakeComponentsCallback(
    const Configurator& config,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source, UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update) {
  std::optional<std::vector<std::string>> external_value;
  config.GetOptionalExternalValue(&external_value);
  std::optional<std::vector<uint8_t>> public_key_hash;
  // The external value's string parts are concatenated byte by byte into the hash; with no
  // external value the hash stays nullopt, and an empty list gives an empty hash.
  if (external_value) {
    public_key_hash.emplace();
    for (const std::string& part : *external_value) {
      public_key_hash->insert(public_key_hash->end(), part.begin(), part.end());
    }
  }
  // The configurator is read once here; every later engine call of this repeating callback reuses
  // these bound values and adds only its ids and reply.
  return base::BindRepeating(&GetComponents, config.GetPolicyService(),
                             config.GetCrxVerifierFormat(), public_key_hash,
                             config.GetPersistedData(), client_install_data,
                             install_data_index, install_source, priority,
                             update_blocked, policy_same_version_update);
}

}  // namespace updater
