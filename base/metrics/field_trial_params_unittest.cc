#include "base/metrics/field_trial_params.h"

#include "base/features.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(FieldTrialParamsTest, WithoutFeatureListTheDefaultIsTheAnswer) {
  const TimeFeatureParam param{&kAddTaskLeeway, "max_precise_delay",
                               TimeDelta::FromMilliseconds(36)};
  EXPECT_EQ(param.Get(), TimeDelta::FromMilliseconds(36));
  EXPECT_TRUE(IsFeatureParamWithCacheEnabled());
}

}  // namespace
}  // namespace base
