/*
 * Tests feature parameters and field trials with no feature list installed. Log lines are captured
 * through a global vector that CaptureLine fills while a test has it set, and dumps are counted
 * through a replacement dump function. Each test puts the null handlers back before it checks
 * results. The dump throttle is cleared first, so an earlier dump within the day cannot suppress
 * the one the test expects.
 */
#include "base/metrics/field_trial_params.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/debug/dump_without_crashing.h"
#include "base/features.h"
#include "base/logging.h"
#include "base/metrics/field_trial.h"
#include "base/test/dump_throttle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::vector<std::string>* g_lines = nullptr;
bool CaptureLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string& line) {
  // g_lines is null outside a capturing window, so log output from other code at other times is
  // dropped.
  if (g_lines) g_lines->push_back(line);
  return true;
}

// Atomic because dumps may arrive from any thread; tests compare against the count read before the
// call, not against zero.
std::atomic<int> g_dumps{0};
void CountDump() { g_dumps.fetch_add(1); }

TEST(FieldTrialParamsTest, WithoutFeatureListTheDefaultIsTheAnswer) {
  std::vector<std::string> lines;
  g_lines = &lines;
  logging::InstallLogMessageHandler(&CaptureLine);
  const TimeFeatureParam param{&kAddTaskLeeway, "max_precise_delay",
                               TimeDelta::FromMilliseconds(36)};
  // With no feature list the 36 ms default comes back and nothing is logged, which the empty lines
  // vector confirms at the end.
  EXPECT_EQ(param.Get(), TimeDelta::FromMilliseconds(36));
  EXPECT_EQ(FeatureParamValue(kAddTaskLeeway, "max_precise_delay"), "");
  // The test requires the cache feature to answer true even without a feature list.
  EXPECT_TRUE(IsFeatureParamWithCacheEnabled());
  logging::InstallLogMessageHandler(nullptr);
  g_lines = nullptr;
  EXPECT_TRUE(lines.empty());
}

TEST(FieldTrialParamsTest, ParsesTimeSpans) {
  const TimeDelta fallback = TimeDelta::FromSecondsF(1.5);
  const struct {
    const char* value;
    TimeDelta expected;
  } cases[] = {
      {"", fallback},
      {"90s", TimeDelta::FromSeconds(90)},
      {"1.5m", TimeDelta::FromSeconds(90)},
      {"250ms", TimeDelta::FromMilliseconds(250)},
      {"-inf", TimeDelta::Min()},
  };
  // Cases: "" falls back to 1.5 s silently; "1.5m" is 1.5 × 60 = 90 s, the same as "90s"; "-inf"
  // gives TimeDelta::Min(). Each case also streams its input, so a failure names it.
  for (const auto& c : cases) {
    EXPECT_EQ(internal::TimeSpanParamOrDefault(kAddTaskLeeway, "p", c.value,
                                               fallback),
              c.expected)
        << c.value;
  }
}

TEST(FieldTrialParamsTest, UnparsableValueIsReportedOnce) {
  std::vector<std::string> lines;
  g_lines = &lines;
  logging::InstallLogMessageHandler(&CaptureLine);
  debug::InstallDumpFunction(&CountDump);
  // Clears the one-a-day throttle, so this dump is not swallowed by one made earlier in the
  // process.
  debug::ClearDumpThrottleForTesting();
  // The count is taken before the call so the check below measures only this call's dumps.
  const int dumps = g_dumps.load();

  EXPECT_EQ(internal::TimeSpanParamOrDefault(kAddTaskLeeway, "delay", "abc",
                                             TimeDelta::FromSecondsF(1.5)),
            TimeDelta::FromSecondsF(1.5));

  // Handlers are removed before the assertions, so nothing written afterwards reaches the local
  // vector, which goes out of scope.
  debug::InstallDumpFunction(nullptr);
  logging::InstallLogMessageHandler(nullptr);
  g_lines = nullptr;
  EXPECT_EQ(g_dumps.load(), dumps + 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":ERROR:"), std::string::npos) << lines[0];
  // The expected text shows the 1.5 s default as formatted by TimeSpanDefaultText.
  EXPECT_NE(lines[0].find("Failed to parse field trial param delay with "
                          "string value abc under feature AddTaskLeeway "
                          "into a base::TimeDelta. Falling back to default "
                          "value of 1.5 s"),
            std::string::npos)
      << lines[0];

  EXPECT_EQ(internal::TimeSpanDefaultText(TimeDelta::FromMilliseconds(250)),
            "0.25 s");
  EXPECT_EQ(internal::TimeSpanDefaultText(TimeDelta::Max()), "inf s");
  EXPECT_EQ(internal::TimeSpanDefaultText(TimeDelta::Min()), "-inf s");
}

TEST(FieldTrialTest, FinalizesAndLooksUpParams) {
  // The empty default name should produce group 0 named "0" once finalised.
  FieldTrial unnamed("FieldTrialTest.Unnamed", "", /*registered=*/false);
  EXPECT_EQ(unnamed.group(), -1);
  unnamed.FinalizeGroup();
  EXPECT_EQ(unnamed.group(), 0);
  EXPECT_EQ(unnamed.group_name(), "0");

  FieldTrial trial("FieldTrialTest.Named", "Enabled", /*registered=*/true);
  FieldTrialParams params;
  EXPECT_FALSE(LookUpTrialParams(nullptr, &params));
  // Fails because the store has no entry for this trial and "Enabled" yet, but the call still
  // finalises the trial, as the group name check next shows.
  EXPECT_FALSE(LookUpTrialParams(&trial, &params));
  EXPECT_EQ(trial.group_name(), "Enabled");

  FieldTrialParamStore* store = FieldTrialParamStore::GetInstance();
  EXPECT_EQ(store, FieldTrialParamStore::GetInstance());
  EXPECT_TRUE(
      store->Associate("FieldTrialTest.Named", "Enabled", {{"delay", "5s"}}));
  // A second association for the same pair is refused, even with different parameters, and the
  // first map is kept.
  EXPECT_FALSE(store->Associate("FieldTrialTest.Named", "Enabled", {}));
  ASSERT_TRUE(LookUpTrialParams(&trial, &params));
  EXPECT_EQ(params, (FieldTrialParams{{"delay", "5s"}}));
}

}  // namespace
}  // namespace base
