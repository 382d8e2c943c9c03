/*
 * Checks the plain records of the update service and how its enumerations print. A default-built
 * UpdateState, AppState and RegistrationRequest must mark every field as not yet known. A copy
 * must keep an optional that holds an empty string, and a move must leave the source at its
 * defaults. Each enumeration must print its enumerator name through operator<<, or a fallback text
 * with the raw number for a value that has no name.
 */
#include "updater/update_service.h"

#include <sstream>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace updater {
namespace {

// Renders any value through its operator<<, so the tests compare the exact text a log line would
// carry.
template <typename T>
std::string Print(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(UpdateServiceRecordsTest, DefaultsMeanNoValueYet) {
  // The expected defaults: -1 marks byte counts and progress not reported yet, while zero codes
  // and kNone mean no error.
  const UpdateService::UpdateState state;
  EXPECT_EQ(state.state, UpdateService::UpdateState::State::kUnknown);
  EXPECT_EQ(state.downloaded_bytes, -1);
  EXPECT_EQ(state.total_bytes, -1);
  EXPECT_EQ(state.install_progress, -1);
  EXPECT_EQ(state.error_category, UpdateService::ErrorCategory::kNone);
  EXPECT_EQ(state.error_code, 0);
  EXPECT_EQ(state.extra_code1, 0);

  const UpdateService::AppState app;
  EXPECT_FALSE(app.ap_path || app.ap_key || app.version_path ||
               app.version_key || app.cohort);
  const RegistrationRequest request;
  EXPECT_TRUE(request.app_id.empty());
  EXPECT_FALSE(request.dla || request.dlrc || request.install_date ||
               request.cohort || request.lang || request.install_id);
}

TEST(UpdateServiceRecordsTest, CopyKeepsPresenceAndMoveEmptiesTheSource) {
  UpdateService::AppState app;
  app.app_id = "{A}";
  // An empty string, not an unset optional, so the copy below must keep it present.
  app.cohort = "";
  app.ap_path = base::FilePath(L"C:\\ap");
  const UpdateService::AppState copy = app;
  ASSERT_TRUE(copy.cohort.has_value());
  EXPECT_EQ(*copy.cohort, "");
  EXPECT_EQ(copy.ap_path, app.ap_path);

  // After the move, the source is checked field by field: its strings are empty and its optionals
  // unset, not left holding their old values.
  UpdateService::AppState moved = std::move(app);
  EXPECT_EQ(moved.app_id, "{A}");
  EXPECT_TRUE(moved.cohort.has_value());
  EXPECT_TRUE(app.app_id.empty());
  EXPECT_FALSE(app.cohort.has_value());
  EXPECT_FALSE(app.ap_path.has_value());

  RegistrationRequest request;
  request.app_id = "{B}";
  request.version = "abc";  // A record still; its users see no version.
  request.dla = 5000;
  RegistrationRequest taken = std::move(request);
  EXPECT_EQ(taken.version, "abc");
  EXPECT_EQ(taken.dla, 5000);
  EXPECT_FALSE(request.dla.has_value());
  EXPECT_TRUE(request.app_id.empty());

  UpdateService::UpdateState state;
  state.install_progress = 100;
  state.installer_text = "done";
  UpdateService::UpdateState next = std::move(state);
  EXPECT_EQ(next.install_progress, 100);
  // The moved-from state is back at its default of -1 for progress rather than keeping 100.
  EXPECT_EQ(state.install_progress, -1);
  EXPECT_TRUE(state.installer_text.empty());

  UpdaterStateSummary summary("1.2.3", {"1.2.3", "1.2.2"},
                              base::Time::UnixEpoch(), base::Time());
  UpdaterStateSummary other = std::move(summary);
  EXPECT_EQ(other.installed_versions.size(), 2u);
  EXPECT_TRUE(summary.installed_versions.empty());
  EXPECT_TRUE(summary.active_version.empty());
}

TEST(UpdateServiceRecordsTest, EnumerationsPrintTheirNamesOrTheFallback) {
  using State = UpdateService::UpdateState::State;
  using Result = UpdateService::Result;
  using Category = UpdateService::ErrorCategory;
  using Policy = UpdateService::PolicySameVersionUpdate;
  EXPECT_EQ(Print(State::kUnknown), "kUnknown");
  EXPECT_EQ(Print(State::kPatching), "kPatching");
  // 11 has no enumerator name, so the printed text is the fallback with the type name and the raw
  // number.
  EXPECT_EQ(Print(static_cast<State>(11)),
            "Unknown UpdateState_State value: 11");
  EXPECT_EQ(Print(Result::kEulaRequiredOrOemMode), "kEulaRequiredOrOemMode");
  EXPECT_EQ(Print(Result::kFetchPoliciesFailed), "kFetchPoliciesFailed");
  EXPECT_EQ(Print(static_cast<Result>(16)),
            "Unknown UpdateService_Result value: 16");
  EXPECT_EQ(Print(Category::kInstaller), "kInstaller");
  EXPECT_EQ(Print(static_cast<Category>(-1)),
            "Unknown UpdateService_ErrorCategory value: -1");
  EXPECT_EQ(Print(Policy::kAllowed), "kAllowed");
  EXPECT_EQ(Print(static_cast<Policy>(2)),
            "Unknown UpdateService_PolicySameVersionUpdate value: 2");
  // The name lookup itself gives no value for 16, while printing the same value gives the fallback
  // text.
  EXPECT_FALSE(ResultName(static_cast<Result>(16)).has_value());
  EXPECT_EQ(UpdateStateName(State::kNotStarted), "kNotStarted");
}

}  // namespace
}  // namespace updater
