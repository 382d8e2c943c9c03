/*
 * Gives each field trial a group that is chosen lazily, and keeps a process-wide map from (trial
 * name, group name) to that group's parameter map. LookUpTrialParams joins the two: it finalises
 * the trial's group first, so a group name exists to use as the key, then copies the parameters
 * out of the store. The trial and the store each guard their mutable state with their own lock.
 */
#include "base/metrics/field_trial.h"

#include "absl/strings/str_format.h"

namespace base {

FieldTrial::FieldTrial(std::string_view trial_name,
                       std::string_view default_group_name, bool registered)
    : trial_name_(trial_name),
      default_group_name_(default_group_name),
      registered_(registered) {}

void FieldTrial::FinalizeGroup() {
  AutoLock lock(lock_);
  // Idempotent: once group_ is no longer -1, later calls keep the group already chosen.
  if (group_ != -1) {
    return;
  }
  group_ = 0;
  // An empty default name makes the group number its name, so group 0 is named "0".
  group_name_ = default_group_name_.empty() ? absl::StrFormat("%d", group_)
                                            : default_group_name_;
  // Activation would be reported to a process-wide trial registry for a
  // registered trial; no such registry exists in this program.
  (void)registered_;
}

int32_t FieldTrial::group() const {
  AutoLock lock(lock_);
  return group_;
}

std::string FieldTrial::group_name() const {
  AutoLock lock(lock_);
  return group_name_;
}

FieldTrialParamStore* FieldTrialParamStore::GetInstance() {
  // Lazily created without a lock. Racing first callers may each build a store; compare_exchange
  // keeps whichever pointer was published first, and each loser deletes its own and returns the
  // winner's.
  static std::atomic<FieldTrialParamStore*> instance{nullptr};
  FieldTrialParamStore* store = instance.load(std::memory_order_acquire);
  if (store) {
    return store;
  }
  auto* made = new FieldTrialParamStore();
  if (instance.compare_exchange_strong(store, made,
                                       std::memory_order_acq_rel)) {
    return made;
  }
  delete made;
  return store;
}

bool FieldTrialParamStore::Associate(std::string_view trial_name,
                                     std::string_view group_name,
                                     const FieldTrialParams& params) {
  AutoLock lock(lock_);
  // emplace leaves an existing entry untouched and reports false in .second, so the first
  // association for a pair wins.
  return params_
      .emplace(TrialGroup{std::string(trial_name), std::string(group_name)},
               StoredParams{params})
      .second;
}

bool FieldTrialParamStore::Get(std::string_view trial_name,
                               std::string_view group_name,
                               FieldTrialParams* params) {
  AutoLock lock(lock_);
  auto it = params_.find(
      TrialGroup{std::string(trial_name), std::string(group_name)});
  if (it == params_.end()) {
    return false;
  }
  *params = it->second.params;
  return true;
}

bool LookUpTrialParams(FieldTrial* trial, FieldTrialParams* params) {
  if (!trial) {
    return false;
  }
  // Must come before group_name() is read; before finalising, the trial has no group name to use
  // as the key.
  trial->FinalizeGroup();
  return FieldTrialParamStore::GetInstance()->Get(trial->trial_name(),
                                                  trial->group_name(), params);
}

}  // namespace base
