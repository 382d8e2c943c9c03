/*
 * Checks the App run order through RecordingApp, which logs each hook it gets, returns a chosen
 * Initialize result, and calls Shutdown with a list of codes, either directly from FirstTaskRun or
 * from a posted task. The tests show that a failing Initialize skips the other hooks, that only
 * the first Shutdown code becomes Run's result, and that GetScope reports the scope given at
 * construction.
 */
#include "updater/app/app.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_executor.h"
#include "base/task/single_thread_task_runner.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Records what the frame calls, and ends as told.
class RecordingApp : public App {
 public:
  RecordingApp(int32_t initialize_result, std::vector<int32_t> shutdowns,
               bool post_shutdown)
      : App(UpdaterScope::kUser),
        initialize_result_(initialize_result),
        shutdowns_(std::move(shutdowns)),
        post_shutdown_(post_shutdown) {}

  std::vector<std::string> calls;

 private:
  ~RecordingApp() override = default;

  int32_t Initialize() override {
    calls.push_back("Initialize");
    return initialize_result_;
  }
  void Uninitialize() override { calls.push_back("Uninitialize"); }
  void FirstTaskRun() override {
    calls.push_back("FirstTaskRun");
    if (!post_shutdown_) {
      // Calls Shutdown once per code in order, so a second code tests that only the first one
      // counts.
      for (int32_t code : shutdowns_) Shutdown(code);
      return;
    }
    // The raw pointer stays valid because the test's RefPtr holds the app while Run executes the
    // posted task.
    base::GetCurrentSingleThreadTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](RecordingApp* app) {
                         for (int32_t code : app->shutdowns_)
                           app->Shutdown(code);
                       },
                       this));
  }

  const int32_t initialize_result_;
  const std::vector<int32_t> shutdowns_;
  const bool post_shutdown_;
};

class AppTest : public testing::Test {
 protected:
  // Provides the single-thread task runner that Run and the posted shutdowns use.
  base::SingleThreadExecutor executor_;
};

TEST_F(AppTest, AFailedInitializeEndsTheRunAtOnce) {
  base::RefPtr<RecordingApp> app =
      base::MakeRefCounted<RecordingApp>(75001, std::vector<int32_t>{1}, false);
  EXPECT_EQ(app->Run(), 75001);
  EXPECT_EQ(app->calls, std::vector<std::string>{"Initialize"});
}

TEST_F(AppTest, ShutdownEndsTheRunWithItsFirstCode) {
  // Both the direct and the posted Shutdown paths must give the same result and the same calls.
  for (bool post : {false, true}) {
    base::RefPtr<RecordingApp> app =
        base::MakeRefCounted<RecordingApp>(0, std::vector<int32_t>{7, 8}, post);
    EXPECT_EQ(app->Run(), 7) << post;
    EXPECT_EQ(app->calls, (std::vector<std::string>{
                              "Initialize", "FirstTaskRun", "Uninitialize"}));
  }
}

TEST_F(AppTest, GetScopeIsFixedAtConstruction) {
  base::RefPtr<RecordingApp> app =
      base::MakeRefCounted<RecordingApp>(0, std::vector<int32_t>{0}, false);
  EXPECT_EQ(app->GetScope(), UpdaterScope::kUser);
}

}  // namespace
}  // namespace updater
