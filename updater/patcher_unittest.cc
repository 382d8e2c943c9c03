/*
 * Tests OutOfProcessPatcher against real worker processes. These are the updater installed for the
 * running version, a program that is missing or cannot start, and a helper worker whose
 * misbehaviour is chosen through an environment variable. Each patch writes its input files into a
 * fresh run directory and passes them to the patcher as open files. Patch runs the loop until the
 * completion fires and returns its result. Start lets tests check whether the completion ran
 * before the call returned.
 */
#include "updater/patcher.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/process/process.h"
#include "base/string_number_conversions.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "components/zucc/test/patch_writer.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"
#include "updater/constants.h"
#include "updater/test/scoped_environment_variable.h"
#include "updater/test/scoped_worker_program.h"
#include "updater/test/worker_ipc_for_testing.h"
#include "updater/worker_launcher.h"

namespace updater {
namespace {

using Bytes = std::vector<uint8_t>;

// Share-delete and delete-on-close let the output be removed while handles to it are still open.
// The tests check that a failed zucc apply leaves no output file.
constexpr uint32_t kOutputFlags =
    base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
    base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_WRITE |
    base::File::FLAG_SHARE_DELETE | base::File::FLAG_CAN_DELETE_ON_CLOSE;

struct PatchFiles {
  Bytes old_image;
  Bytes patch;
  Bytes new_image;
};

PatchFiles ZuccFiles() {
  // MakeInsertionPatch yields old, new and patch in that order. They are reordered here to match
  // PatchFiles.
  auto [old_image, new_image, patch] =
      zucc::test::MakeInsertionPatch(puffdiff::test::TextLike(5000, 1));
  return {std::move(old_image), std::move(patch), std::move(new_image)};
}

PatchFiles PuffFiles() {
  const puffdiff::test::Layout old_layout = puffdiff::test::OldLayout(3000);
  const puffdiff::test::Layout new_layout = puffdiff::test::NewLayout(3000);
  return {old_layout.file, puffdiff::test::MakePatch(old_layout, new_layout),
          new_layout.file};
}

class PatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    test::EnsureWorkerIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  // Each patch gets files of its own: a worker of an earlier one may still
  // hold its files for a moment.
  base::FilePath RunDir() const {
    return temp_.GetPath().AppendComponent(L"run" + std::to_wstring(run_));
  }
  base::FilePath PathOf(const wchar_t* name) const {
    return RunDir().AppendComponent(name);
  }
  base::File Input(const wchar_t* name, const Bytes& data) {
    EXPECT_TRUE(base::WriteFile(PathOf(name), data));
    return base::File(PathOf(name),
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }

  // Starts the patch and returns its completion's result slot, already set
  // when the patcher finished before returning.
  void Start(bool puff, const PatchFiles& files, int32_t* result,
             base::OnceClosure done) {
    // Incremented first, so the first patch uses run1 and every later patch gets a new directory.
    ++run_;
    EXPECT_TRUE(base::CreateDirectoryWithParents(RunDir()));
    auto patcher =
        base::MakeRefCounted<OutOfProcessPatcher>(UpdaterScope::kUser);
    auto callback = base::BindOnce(
        [](int32_t* result, base::OnceClosure done, int32_t value) {
          *result = value;
          std::move(done).Run();
        },
        result, std::move(done));
    // Written and then opened read-only. The handle is then moved into the patcher.
    base::File old_file = Input(L"old", files.old_image);
    base::File patch_file = Input(L"patch", files.patch);
    base::File output(PathOf(L"new"), kOutputFlags);
    if (puff) {
      patcher->ApplyPuffdiff(std::move(old_file), std::move(patch_file),
                             std::move(output), std::move(callback));
    } else {
      patcher->ApplyZucc(std::move(old_file), std::move(patch_file),
                         std::move(output), std::move(callback));
    }
  }

  int32_t Patch(bool puff, const PatchFiles& files) {
    base::RunLoop loop;
    // -100 is the value left if the completion never writes.
    int32_t result = -100;
    Start(puff, files, &result, loop.MakeQuitClosure());
    loop.Run();
    return result;
  }

  std::optional<std::string> Output() const {
    std::string text;
    // Empty when the output file does not exist, as after a failed zucc apply.
    if (!base::ReadFileToString(PathOf(L"new"), &text)) return std::nullopt;
    return text;
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  int run_ = 0;
};

// Through the updater.exe installed for the running version.
TEST_F(PatcherTest, AppliesBothKindsInARealWorker) {
  struct Case {
    const char* name;
    bool puff;
    PatchFiles files;
    // The success values differ by kind: 0 for zucc and 1 for puffdiff, handed on exactly as the
    // worker returned them.
    int32_t success;
  } cases[] = {{"zucc", false, ZuccFiles(), 0},
               {"puffdiff", true, PuffFiles(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Patch(c.puff, c.files), c.success);
    EXPECT_EQ(Output(),
              std::string(c.files.new_image.begin(), c.files.new_image.end()));
  }
}

TEST_F(PatcherTest, AWorkersOwnFailureIsHandedOnUnchanged) {
  PatchFiles files = ZuccFiles();
  // Replacing the patch with plain text makes the worker itself fail. The launch and the
  // connection still succeed.
  files.patch = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 't', 'c', 'h'};
  const int32_t zucc_result = Patch(false, files);
  EXPECT_NE(zucc_result, 0);
  // The failure comes through as the worker's own small code, not as one of the patcher's launch
  // or IPC errors.
  EXPECT_LE(zucc_result, 10);
  EXPECT_FALSE(Output()) << "a failed zucc apply keeps no output";

  EXPECT_EQ(Patch(true, files), 7) << "no puffdiff magic";
}

// A program that is missing, or that cannot be started, finishes the
// patch before the call returns.
TEST_F(PatcherTest, NoWorkerFinishesAtOnce) {
  const base::FilePath not_a_program =
      temp_.GetPath().AppendComponent(L"updater.exe");
  // A text file named like the program exists but cannot be started, which gives
  // kErrorWorkerNotStarted rather than kErrorNoUpdaterProgram.
  ASSERT_TRUE(base::WriteFile(not_a_program, Bytes{'t', 'e', 'x', 't'}));
  struct Case {
    const char* name;
    base::FilePath program;
    int32_t result;
  } cases[] = {
      {"missing", temp_.GetPath().AppendComponent(L"absent\\updater.exe"),
       kErrorNoUpdaterProgram},
      {"not a program", not_a_program, kErrorWorkerNotStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkerProgramForTesting program(c.program);
    for (bool puff : {false, true}) {
      int32_t result = -100;
      bool done = false;
      Start(puff, ZuccFiles(), &result,
            base::BindOnce([](bool* done) { *done = true; }, &done));
      // The launch fails synchronously, so the completion has already run.
      EXPECT_TRUE(done) << "before the call returned";
      EXPECT_EQ(result, c.result);
    }
  }
}

// Runs every patch against the misbehaving helper worker. The environment variable in SetUp names
// a file where the worker records its pid.
class MisbehavingWorkerTest : public PatcherTest {
 protected:
  base::FilePath PidFile() const {
    return temp_.GetPath().AppendComponent(L"worker.pid");
  }

  // Held for the whole test, so every worker started in the test uses the helper program.
  std::optional<ScopedWorkerProgramForTesting> program_{
      std::in_place, base::FilePath(L"" MISBEHAVING_WORKER)};
  std::optional<test::ScopedEnvironmentVariable> pid_file_;
  void SetUp() override {
    PatcherTest::SetUp();
    // Set after the base SetUp, and before any patch starts a worker that reads it.
    pid_file_.emplace(L"NORV_MISBEHAVING_WORKER_PID_FILE", PidFile().value());
  }
};

// Each way of dying before a usable reply ends the patch with the
// disconnect code; a garbage reply is refused on receipt, which drops the
// connection.
TEST_F(MisbehavingWorkerTest, AWorkerThatDropsTheRequestEndsIt) {
  struct Case {
    const wchar_t* behaviour;
    std::vector<std::string> validation_errors;
  } cases[] = {
      {L"exit-after-invitation", {}},
      {L"crash", {}},
      {L"garbage", {"VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.behaviour);
    test::ScopedEnvironmentVariable chosen(L"NORV_MISBEHAVING_WORKER",
                                           c.behaviour);
    for (bool puff : {false, true}) {
      // A new recorder for each patch, so it holds only the validation errors from this case's
      // reply.
      conduit::test::ValidationErrorRecorder recorder;
      // Exiting, crashing and replying with garbage all end in the disconnect code, never in a
      // worker result.
      EXPECT_EQ(Patch(puff, ZuccFiles()), kErrorIpcDisconnect);
      EXPECT_EQ(recorder.names(), c.validation_errors);
    }
  }
}

// Nothing times a worker out: a hung one holds the patch until it dies.
TEST_F(MisbehavingWorkerTest, AHungWorkerHoldsThePatchUntilItIsKilled) {
  test::ScopedEnvironmentVariable chosen(L"NORV_MISBEHAVING_WORKER", L"hang");
  base::RunLoop loop;
  int32_t result = -100;
  bool done = false;
  Start(false, ZuccFiles(), &result,
        base::BindOnce(
            [](bool* done, base::OnceClosure quit) {
              *done = true;
              std::move(quit).Run();
            },
            &done, loop.MakeQuitClosure()));
  std::string pid;
  // Polls for up to 60 s (600 × 100 ms) until the worker has written its pid, which means it has
  // started and holds the request.
  for (int i = 0; i < 600 && !base::ReadFileToString(PidFile(), &pid); ++i) {
    base::SleepForDuration(base::TimeDelta::FromMilliseconds(100));
  }
  uint32_t pid_value = 0;
  // The pid text is printed when it does not parse.
  ASSERT_TRUE(base::ParseDecimalUint(pid, &pid_value)) << pid;
  // The worker holds the request; give a reply every chance to come.
  base::SleepForDuration(base::TimeDelta::FromMilliseconds(500));
  // Runs until idle, so any reply already queued would be delivered before done is checked.
  base::RunLoop idle;
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, idle.MakeQuitWhenIdleClosure());
  idle.Run();
  EXPECT_FALSE(done);

  base::Process worker = base::Process::Open(pid_value);
  ASSERT_TRUE(worker.HasValidHandle());
  // Kills the worker and waits for it to exit. The closed pipe then runs the disconnect handler,
  // which is what the loop below waits for.
  ASSERT_TRUE(worker.Terminate(1, /*wait=*/true));
  loop.Run();
  EXPECT_EQ(result, kErrorIpcDisconnect);
}

}  // namespace
}  // namespace updater
