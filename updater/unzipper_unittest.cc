#include "updater/unzipper.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/string_number_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "updater/test/scoped_environment_variable.h"
#include "updater/test/scoped_worker_program.h"
#include "updater/test/worker_ipc_for_testing.h"
#include "updater/util/updater_paths.h"
#include "updater/worker_launcher.h"

namespace updater {
namespace {

using base::FilePath;

FilePath Fixture(const wchar_t* name) {
  return FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

std::string Contents(const FilePath& path) {
  std::string text;
  EXPECT_TRUE(base::ReadFileToString(path, &text)) << path.value();
  return text;
}

// The texts of the lines logged while it lives, from any thread.
class ScopedLogLines {
 public:
  ScopedLogLines() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
    previous_ = logging::GetLogMessageHandler();
    logging::InstallLogMessageHandler(&Handle);
  }
  ~ScopedLogLines() { logging::InstallLogMessageHandler(previous_); }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static bool Handle(logging::LogSeverity, const char*, int,
                     size_t message_start, const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line.substr(message_start));
    return false;
  }

  static inline std::mutex lock_;
  static inline std::vector<std::string> lines_;
  logging::LogMessageHandler previous_ = nullptr;
};

// The result of one request, and how many times a completion ran.
struct Outcome {
  base::WaitableEvent done;
  std::mutex lock;
  int runs = 0;
  bool result = false;

  update_client::Unzipper::UnzipCompleteCallback Callback() {
    return base::BindOnce(
        [](Outcome* outcome, bool result) {
          {
            std::lock_guard<std::mutex> hold(outcome->lock);
            ++outcome->runs;
            outcome->result = result;
          }
          outcome->done.Signal();
        },
        this);
  }
  // The result, or nullopt when none came within a minute.
  std::optional<bool> Wait() {
    if (!done.TimedWait(base::TimeDelta::FromSeconds(60))) return std::nullopt;
    std::lock_guard<std::mutex> hold(lock);
    return result;
  }
  int Runs() {
    std::lock_guard<std::mutex> hold(lock);
    return runs;
  }
};

class OutOfProcessUnzipperTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Verbose lines of the unzipper only: a verbose level for everything
    // would also arrange an exit dump of the metrics, which needs an exit
    // registry.
    logging::InstallVerboseSwitches("", "unzipper=2");
  }
  void SetUp() override {
    base::CreateGlobalThreadPool("OutOfProcessUnzipperTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    test::EnsureWorkerIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    output_ = temp_.GetPath().AppendComponent(L"decoded");
    const std::optional<FilePath> program =
        GetUpdaterExecutablePath(UpdaterScope::kUser);
    ASSERT_TRUE(program && base::PathExists(*program))
        << "the test prefix holds no updater program of this version";
  }
  void TearDown() override {
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  FilePath output_;
  OutOfProcessUnzipper unzipper_{UpdaterScope::kUser};
};

TEST_F(OutOfProcessUnzipperTest, DecodesThroughARealWorker) {
  const std::string payload = Contents(Fixture(L"payload.txt"));
  Outcome outcome;
  base::OnceClosure cancel =
      unzipper_.DecodeXz(Fixture(L"one.xz"), output_, outcome.Callback());
  ASSERT_EQ(outcome.Wait(), std::optional<bool>(true));
  EXPECT_EQ(Contents(output_), payload);

  // A cancel after the result changes nothing: no second completion, and
  // the output stays.
  std::move(cancel).Run();
  Outcome later;
  unzipper_.DecodeXz(Fixture(L"one.xz"),
                     temp_.GetPath().AppendComponent(L"second"),
                     later.Callback());
  ASSERT_EQ(later.Wait(), std::optional<bool>(true));  // the pool drained
  EXPECT_EQ(outcome.Runs(), 1);
  EXPECT_EQ(Contents(output_), payload);
}

TEST_F(OutOfProcessUnzipperTest, AFailedDecodeLeavesNoOutput) {
  // The worker answers false for a stream cut short; the partial output
  // it wrote goes.
  Outcome outcome;
  unzipper_.DecodeXz(Fixture(L"truncated.xz"), output_, outcome.Callback());
  EXPECT_EQ(outcome.Wait(), std::optional<bool>(false));
  EXPECT_FALSE(base::PathExists(output_));

  // No program to start: false, and the output is never made.
  ScopedWorkerProgramForTesting absent(
      temp_.GetPath().AppendComponent(L"absent").AppendComponent(
          L"updater.exe"));
  Outcome missing;
  unzipper_.DecodeXz(Fixture(L"one.xz"), output_, missing.Callback());
  EXPECT_EQ(missing.Wait(), std::optional<bool>(false));
  EXPECT_FALSE(base::PathExists(output_));
}

TEST_F(OutOfProcessUnzipperTest, FilesThatCannotBeOpenedFailTheRequest) {
  ASSERT_TRUE(base::WriteFile(output_, std::string("not ours")));
  const struct {
    FilePath input;
    FilePath output;
    const char* line;
  } cases[] = {
      {temp_.GetPath().AppendComponent(L"missing.xz"),
       temp_.GetPath().AppendComponent(L"fresh"), "Failed to open input file."},
      {Fixture(L"one.xz"), output_, "Failed to open output file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScopedLogLines log;
    Outcome outcome;
    unzipper_.DecodeXz(c.input, c.output, outcome.Callback());
    EXPECT_EQ(outcome.Wait(), std::optional<bool>(false));
    EXPECT_TRUE(log.Contains(c.line));
  }
  EXPECT_FALSE(base::PathExists(temp_.GetPath().AppendComponent(L"fresh")));
  // An output path that was already there is someone else's file: it is
  // neither written nor removed.
  EXPECT_EQ(Contents(output_), "not ours");
}

TEST_F(OutOfProcessUnzipperTest, UnzipRunsInThisProcess) {
  // The system scope has no program here, so a worker could not even be
  // started; the extraction still succeeds, before Unzip returns.
  OutOfProcessUnzipper unzipper(UpdaterScope::kSystem);
  const FilePath out = temp_.GetPath().AppendComponent(L"unzipped");
  std::optional<bool> result;
  unzipper.Unzip(
      Fixture(L"plain.zip"), out,
      base::BindOnce([](std::optional<bool>* result, bool ok) { *result = ok; },
                     &result));
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_EQ(Contents(out.AppendComponent(L"sub").AppendComponent(L"b.txt")),
            "beta beta\n");
}

class MisbehavingUnzipWorkerTest : public OutOfProcessUnzipperTest {
 protected:
  FilePath PidFile() const {
    return temp_.GetPath().AppendComponent(L"worker.pid");
  }
  // The worker, once it holds the request.
  base::Process Worker() const {
    std::string pid;
    for (int i = 0; i < 600 && !base::ReadFileToString(PidFile(), &pid); ++i) {
      base::SleepForDuration(base::TimeDelta::FromMilliseconds(100));
    }
    uint32_t pid_value = 0;
    EXPECT_TRUE(base::ParseDecimalUint(pid, &pid_value)) << pid;
    return base::Process::Open(pid_value);
  }

  bool OutputGoneWithin(base::TimeDelta bound) const {
    const base::TimeTicks end = base::TimeTicksNow() + bound;
    while (base::PathExists(output_) && base::TimeTicksNow() < end) {
      base::SleepForDuration(base::TimeDelta::FromMilliseconds(10));
    }
    return !base::PathExists(output_);
  }

  void SetUp() override {
    OutOfProcessUnzipperTest::SetUp();
    pid_file_.emplace(L"NORV_MISBEHAVING_WORKER_PID_FILE", PidFile().value());
  }

  ScopedWorkerProgramForTesting program_{FilePath(L"" MISBEHAVING_WORKER)};
  std::optional<test::ScopedEnvironmentVariable> pid_file_;
};

// A worker that dies, or answers what no validator accepts, ends the
// request with false; the output it may have begun goes with it.
TEST_F(MisbehavingUnzipWorkerTest, AWorkerThatDropsTheRequestFailsIt) {
  for (const wchar_t* behaviour :
       {L"exit-after-invitation", L"crash", L"garbage"}) {
    SCOPED_TRACE(testing::Message() << behaviour);
    test::ScopedEnvironmentVariable chosen(L"NORV_MISBEHAVING_WORKER",
                                           behaviour);
    Outcome outcome;
    unzipper_.DecodeXz(Fixture(L"one.xz"), output_, outcome.Callback());
    EXPECT_EQ(outcome.Wait(), std::optional<bool>(false));
    // The deleted output's name goes with the last handle on it: the
    // worker's at its end, and, when the worker ended before the request
    // reached it, the request's own a moment after the failure (under
    // 1 ms when seen).
    base::Process worker = Worker();
    if (worker.HasValidHandle()) {
      EXPECT_TRUE(worker.WaitForExitWithTimeout(
          base::TimeDelta::FromSeconds(60), nullptr));
    }
    EXPECT_TRUE(OutputGoneWithin(base::TimeDelta::FromSeconds(10)))
        << "the output's name was still there 10 s after the worker ended";
    base::DeleteFileOrEmptyDir(PidFile());
  }
}

// Nothing times a worker out, but the caller's cancel ends the request:
// false, no output, and the worker ends with its pipe.
TEST_F(MisbehavingUnzipWorkerTest, ACancelEndsARequestAHungWorkerHolds) {
  test::ScopedEnvironmentVariable chosen(L"NORV_MISBEHAVING_WORKER", L"hang");
  Outcome outcome;
  base::OnceClosure cancel =
      unzipper_.DecodeXz(Fixture(L"one.xz"), output_, outcome.Callback());
  base::Process worker = Worker();
  ASSERT_TRUE(worker.HasValidHandle());
  EXPECT_FALSE(outcome.done.TimedWait(base::TimeDelta::FromMilliseconds(500)));

  std::move(cancel).Run();
  EXPECT_EQ(outcome.Wait(), std::optional<bool>(false));
  uint32_t code = 0xDEAD;
  EXPECT_TRUE(
      worker.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(base::PathExists(output_));
  EXPECT_EQ(outcome.Runs(), 1);
}

}  // namespace
}  // namespace updater
