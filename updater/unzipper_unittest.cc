#include "updater/unzipper.h"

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
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "gtest/gtest.h"
#include "updater/util/updater_paths.h"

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
    conduit::core::test::EnsureProcessNode();
    // Verbose lines of the unzipper only: a verbose level for everything
    // would also arrange an exit dump of the metrics, which needs an exit
    // registry.
    logging::InstallVerboseSwitches("", "unzipper=2");
  }
  void SetUp() override {
    base::CreateGlobalThreadPool("OutOfProcessUnzipperTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    ASSERT_TRUE(io_thread_.StartWithOptions(std::move(options)));
    support_.emplace(io_thread_.GetTaskRunner(), /*shutdown_policy=*/0);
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
    support_.reset();
    io_thread_.Stop();
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> support_;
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
  unzipper.Unzip(Fixture(L"plain.zip"), out,
                 base::BindOnce([](std::optional<bool>* result,
                                   bool ok) { *result = ok; },
                                &result));
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_EQ(Contents(out.AppendComponent(L"sub").AppendComponent(L"b.txt")),
            "beta beta\n");
}

}  // namespace
}  // namespace updater
