#include "updater/win/ui/ui_closure_queue.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "updater/win/ui/install_observer_forwarder.h"

namespace updater::ui {
namespace {

// Records the reports it receives and the thread they arrive on.
class RecordingObserver : public ProgressObserver {
 public:
  void OnCheckingForUpdates() override { Record("checking"); }
  void OnUpdateAvailable(const std::string& app_id, const std::wstring&,
                         const base::Version& version) override {
    Record("available " + app_id + " " + version.GetString());
  }
  void OnWaitingToDownload(const std::string&, const std::wstring&) override {
    Record("waiting to download");
  }
  void OnDownloading(const std::string&, const std::wstring&,
                     const std::optional<base::TimeDelta>& remaining,
                     int position) override {
    Record("downloading " + std::to_string(position) + " " +
           std::to_string(remaining ? remaining->InSeconds() : -1));
  }
  void OnWaitingRetryDownload(const std::string&, const std::wstring&,
                              base::Time) override {
    Record("retry");
  }
  void OnWaitingToInstall(const std::string&, const std::wstring&) override {
    Record("waiting to install");
  }
  void OnInstalling(const std::string&, const std::wstring&,
                    const std::optional<base::TimeDelta>&,
                    int position) override {
    Record("installing " + std::to_string(position));
  }
  void OnPause() override { Record("pause"); }
  void OnComplete(const CompletionSummary& summary) override {
    Record("complete " + std::to_string(summary.completion_code));
  }

  std::vector<std::string> calls;
  std::vector<DWORD> threads;

 private:
  void Record(const std::string& call) {
    calls.push_back(call);
    threads.push_back(::GetCurrentThreadId());
  }
};

// A user-interface thread running the loop with the queue as its filter.
// A thread that does not start or end in time stops the run at once: a
// failure must not hang it.
class UiThread {
 public:
  UiThread() {
    thread_ = std::thread([this] {
      MSG message;
      ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // The queue.
      queue_ = std::make_unique<UiClosureQueue>(::GetCurrentThreadId());
      loop_.AddMessageFilter(queue_.get());
      ::SetEvent(ready_);
      loop_.Run();
      loop_.RemoveMessageFilter(queue_.get());
      ::SetEvent(ended_);
    });
    WaitOrStop(ready_, "start");
  }
  ~UiThread() {
    ::CloseHandle(ready_);
    ::CloseHandle(ended_);
  }
  // Posts a quit behind everything posted so far and waits for the loop.
  void Finish() {
    queue_->Post(base::BindOnce([] { ::PostQuitMessage(0); }));
    WaitOrStop(ended_, "end");
    thread_.join();
  }
  UiClosureQueue* queue() { return queue_.get(); }

 private:
  static void WaitOrStop(HANDLE event, const char* what) {
    if (::WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) return;
    ADD_FAILURE() << "the user-interface thread did not " << what;
    std::abort();
  }

  HANDLE ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  UiMessageLoop loop_;
  std::unique_ptr<UiClosureQueue> queue_;
  std::thread thread_;
};

TEST(InstallObserverForwarderTest, ReportsRunOnTheUiThreadInOrder) {
  RecordingObserver observer;
  UiThread ui;
  InstallObserverForwarder forwarder(ui.queue(), &observer);
  forwarder.OnCheckingForUpdates();
  forwarder.OnUpdateAvailable("app", L"App",
                              base::Version::ConstructFromString("1.2.3"));
  forwarder.OnWaitingToDownload("app", L"App");
  forwarder.OnDownloading("app", L"App", base::TimeDelta::FromSeconds(9), 40);
  forwarder.OnWaitingRetryDownload("app", L"App", base::Time());
  forwarder.OnWaitingToInstall("app", L"App");
  forwarder.OnInstalling("app", L"App", std::nullopt, 70);
  forwarder.OnPause();
  CompletionSummary summary;
  summary.completion_code = kCompletionCodeError;
  forwarder.OnComplete(summary);
  ui.Finish();

  const std::vector<std::string> expected = {
      "checking",           "available app 1.2.3", "downloading 40 9",
      "waiting to install", "installing 70",       "complete 3"};
  EXPECT_EQ(expected, observer.calls);
  for (DWORD thread : observer.threads) {
    EXPECT_EQ(ui.queue()->ui_thread_id(), thread);
  }
  EXPECT_EQ(0u, ui.queue()->pending_count());
}

std::atomic<int> g_forged_runs{0};
void ForgedClosure() { ++g_forged_runs; }

// Another process can post WM_APP + 1 to the thread: whatever its
// parameters, only closures the queue posted run, each once.
TEST(UiClosureQueueTest, RunsOnlyItsOwnClosuresOnce) {
  UiThread ui;
  const DWORD thread = ui.queue()->ui_thread_id();
  int runs = 0;
  ASSERT_TRUE(
      ui.queue()->Post(base::BindOnce([](int* runs) { ++*runs; }, &runs)));
  // A pointer as a closure would have been carried, small keys, and a
  // message in a form the queue never posts.
  const LPARAM forged[] = {reinterpret_cast<LPARAM>(&ForgedClosure), 0, 1, -1};
  for (LPARAM lparam : forged) {
    ::PostThreadMessageW(thread, kRunClosureMessage, 0, lparam);
  }
  ::PostThreadMessageW(thread, kRunClosureMessage, 1, 2);
  ui.Finish();
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0u, ui.queue()->pending_count());
  EXPECT_EQ(0, g_forged_runs.load());
}

}  // namespace
}  // namespace updater::ui
