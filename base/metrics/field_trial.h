#ifndef BASE_METRICS_FIELD_TRIAL_H_
#define BASE_METRICS_FIELD_TRIAL_H_

// Field trials (experiments whose chosen group carries named string
// parameters) and the process-wide store of parameters per trial and
// group. No feature list ties a trial to a feature in this program and no
// trial is created, so the store stays empty; the mechanism is what runs
// once a feature list with trials is present. Trials and the store may be
// used from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/synchronization/lock.h"

namespace base {

using FieldTrialParams = std::map<std::string, std::string>;

class FieldTrial {
 public:
  FieldTrial(std::string_view trial_name, std::string_view default_group_name,
             bool registered);
  FieldTrial(const FieldTrial&) = delete;
  FieldTrial& operator=(const FieldTrial&) = delete;

  // Picks the default group unless a group was chosen before: group 0,
  // named after the default group, or "0" when that name is empty.
  void FinalizeGroup();

  const std::string& trial_name() const { return trial_name_; }
  // -1 until finalised.
  int32_t group() const;
  std::string group_name() const;

 private:
  const std::string trial_name_;
  const std::string default_group_name_;
  const bool registered_;
  mutable Lock lock_;
  int32_t group_ = -1;
  std::string group_name_;
};

class FieldTrialParamStore {
 public:
  static FieldTrialParamStore* GetInstance();

  // False when (trial, group) already has parameters.
  bool Associate(std::string_view trial_name, std::string_view group_name,
                 const FieldTrialParams& params);
  bool Get(std::string_view trial_name, std::string_view group_name,
           FieldTrialParams* params);

 private:
  FieldTrialParamStore() = default;

  // Short type names on purpose: the debug help library of the test
  // platform fails on the very long names of nested standard templates.
  struct TrialGroup {
    std::string trial;
    std::string group;
    friend bool operator<(const TrialGroup& a, const TrialGroup& b) {
      return std::tie(a.trial, a.group) < std::tie(b.trial, b.group);
    }
  };
  struct StoredParams {
    FieldTrialParams params;
  };

  Lock lock_;
  std::map<TrialGroup, StoredParams> params_;
};

// False for no trial or no stored parameters; else finalises the trial's
// group and copies out the parameters of its group.
bool LookUpTrialParams(FieldTrial* trial, FieldTrialParams* params);

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_H_
