/*
 * Tests the atomic write functions and ImportantFileWriter on Windows, each test inside its own
 * temporary folder. AtomicWriteTest injects failing replaces through FailingReplace.
 * ImportantFileWriterTest makes one manual runner the owner's current default and uses another for
 * writes, so the commit timer, serialization and the write itself each run only when a test steps
 * them. The crash test relaunches this binary as a child that terminates inside the replace
 * callback. The parent then checks that the target kept its contents and that the leftover
 * temporary file is removed by the clean-up.
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/child_process_test.h"
#include "base/test/important_file_writer_peer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The parent compares the child's exit code with this to tell that the child died inside the
// replace, not somewhere else.
constexpr DWORD kKilledExitCode = 77;

// "<missing>" keeps an unreadable file apart from one that was legitimately written empty.
std::string ReadWritten(const FilePath& path) {
  std::string contents;
  if (!ReadFileToString(path, &contents)) return "<missing>";
  return contents;
}

// Counts every .tmp file in the folder, without recursion, whoever wrote it.
int CountTemporaryFiles(const FilePath& directory) {
  FileEnumerator walk(directory, false, FileEnumerator::TYPE_FILES, L"*.tmp");
  int count = 0;
  for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) ++count;
  return count;
}

class AtomicWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    target_ = temp_.GetPath().AppendComponent(L"prefs.json");
  }

  // A replace that fails `failures` times, then does the real replace.
  ReplaceFileCallback FailingReplace(int failures, int* calls) {
    return BindRepeating(
        [](int failures, int* calls, const FilePath& from, const FilePath& to,
           File::Error* error) {
          // `calls` counts every call. With failures = 2, calls 0 and 1 fail and call 2 replaces,
          // leaving calls at 3. The sharing-violation error lets tests check that the writer
          // restores the last error.
          if ((*calls)++ < failures) {
            ::SetLastError(ERROR_SHARING_VIOLATION);
            return false;
          }
          return ReplaceFileW(from, to, error);
        },
        failures, calls);
  }

  ScopedTempDir temp_;
  FilePath target_;
};

TEST_F(AtomicWriteTest, WritesNewAndReplacesOldContents) {
  EXPECT_TRUE(AtomicWriteFile(target_, "first"));
  EXPECT_EQ(ReadWritten(target_), "first");
  EXPECT_TRUE(AtomicWriteFile(target_, "second, longer", "Prefs"));
  EXPECT_EQ(ReadWritten(target_), "second, longer");
  // Empty data still replaces the target with an empty file.
  EXPECT_TRUE(AtomicWriteFile(target_, ""));
  EXPECT_EQ(ReadWritten(target_), "");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);

  const FilePath missing_folder =
      temp_.GetPath().AppendComponent(L"missing").AppendComponent(L"f.json");
  // Creating the temporary file fails, and the missing folder is not created along the way.
  EXPECT_FALSE(AtomicWriteFile(missing_folder, "x"));
  EXPECT_FALSE(PathExists(missing_folder.DirName()));
}

TEST_F(AtomicWriteTest, ReplaceIsRetried) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  int calls = 0;
  EXPECT_TRUE(
      WriteTextAtomically(target_, "new", "", FailingReplace(2, &calls)));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ReadWritten(target_), "new");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);
}

TEST_F(AtomicWriteTest, ReplaceThatNeverWorksKeepsTheTarget) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  int calls = 0;
  EXPECT_FALSE(
      WriteTextAtomically(target_, "new", "", FailingReplace(100, &calls)));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // One first call plus five retries; the error set by the last failure survives the temporary
  // file's deletion.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(ReadWritten(target_), "old");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);
}

TEST_F(AtomicWriteTest, DeleteTmpFileWithRetry) {
  FilePath open_path;
  File open = CreateAndOpenTemporaryFileInDir(temp_.GetPath(), &open_path);
  ASSERT_TRUE(open.IsValid());
  // The open-handle branch deletes through delete-on-close; the closed file below takes the
  // by-path branch.
  DeleteTmpFileWithRetry(std::move(open), open_path, 0);
  EXPECT_FALSE(PathExists(open_path));

  const FilePath closed = temp_.GetPath().AppendComponent(L"closed.tmp");
  ASSERT_TRUE(WriteFile(closed, "x"));
  DeleteTmpFileWithRetry(File(), closed, 0);
  EXPECT_FALSE(PathExists(closed));
}

TEST_F(AtomicWriteTest, TemporaryFileInUseIsRetriedOnTheSequence) {
  const FilePath busy = temp_.GetPath().AppendComponent(L"busy.tmp");
  ASSERT_TRUE(WriteFile(busy, "x"));
  // Holding it open without delete sharing makes every deletion fail.
  File holder(busy, File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(holder.IsValid());

  // Without a runner: one attempt, nothing posted.
  DeleteTmpFileWithRetry(File(), busy, 0);
  EXPECT_TRUE(PathExists(busy));

  RefPtr<ManualTaskRunner> runner = MakeRefCounted<ManualTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(runner);
  // Attempt 0 fails and posts attempt 1.
  DeleteTmpFileWithRetry(File(), busy, 0);
  EXPECT_EQ(runner->pending(), 1u);
  // Seven more attempts, then it stays behind.
  EXPECT_EQ(runner->RunPendingTasks(), 7);
  EXPECT_TRUE(PathExists(busy));

  DeleteTmpFileWithRetry(File(), busy, 0);
  holder.Close();
  // Attempt 0 failed while the file was held; the one retry it posted succeeds once the file is
  // closed, and posts nothing further.
  EXPECT_EQ(runner->RunPendingTasks(), 1);
  EXPECT_FALSE(PathExists(busy));
}

// Returns a copy of the same data on every call; `calls` shows whether and how often the writer
// serialized.
class FixedSerializer : public ImportantFileWriter::DataSerializer {
 public:
  explicit FixedSerializer(std::optional<std::string> data)
      : data_(std::move(data)) {}
  std::optional<std::string> SerializeData() override {
    ++calls;
    return data_;
  }
  int calls = 0;

 private:
  std::optional<std::string> data_;
};

// The producer counts its runs through a pointer, so a test can tell which runner executed it by
// checking before and after running each one.
class BackgroundSerializer
    : public ImportantFileWriter::BackgroundDataSerializer {
 public:
  explicit BackgroundSerializer(std::optional<std::string> data)
      : data_(std::move(data)) {}
  BackgroundDataProducerCallback
  GetSerializedDataProducerForBackgroundSequence() override {
    return BindOnce(
        [](std::optional<std::string> data, int* runs) {
          ++*runs;
          return data;
        },
        data_, &producer_runs);
  }
  int producer_runs = 0;

 private:
  std::optional<std::string> data_;
};

class ImportantFileWriterTest : public AtomicWriteTest {
 protected:
  // The owner's sequence runs the commit timer; writes go to `writes_`.
  RefPtr<ManualTaskRunner> owner_ = MakeRefCounted<ManualTaskRunner>();
  // Declared after owner_, so the handle receives an initialized runner, and the writer's timer
  // posts to owner_.
  SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  RefPtr<ManualTaskRunner> writes_ = MakeRefCounted<ManualTaskRunner>();

  // Records the order of the next-write callbacks and the write's result.
  void ExpectCallbacks(ImportantFileWriter& writer, std::string* log) {
    // The log reads "before;after:ok;" for one successful write, with each callback appending its
    // own entry in the order it runs.
    writer.SetNextWriteCallbacks(
        BindOnce([](std::string* log) { *log += "before;"; }, log),
        BindOnce([](std::string* log,
                    bool ok) { *log += ok ? "after:ok;" : "after:failed;"; },
                 log));
  }
};

TEST_F(ImportantFileWriterTest, BatchedSchedulesWriteTheLatestData) {
  ImportantFileWriter writer(target_, writes_);
  FixedSerializer first("first");
  FixedSerializer second("second");
  std::string log;
  ExpectCallbacks(writer, &log);

  writer.ScheduleWrite(&first);
  writer.ScheduleWrite(&second);
  EXPECT_TRUE(writer.HasPendingWrite());
  // Two schedules start only one timer task.
  EXPECT_EQ(owner_->pending(), 1u);
  EXPECT_EQ(owner_->RunPendingTasks(), 1);
  EXPECT_FALSE(writer.HasPendingWrite());
  // `first` was replaced by `second` before the timer fired, so it is never serialized.
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  // The callbacks run on the write runner, which has not run yet.
  EXPECT_EQ(log, "");

  EXPECT_EQ(writes_->RunPendingTasks(), 1);
  EXPECT_EQ(ReadWritten(target_), "second");
  EXPECT_EQ(log, "before;after:ok;");

  // The callbacks belonged to that write only.
  writer.ScheduleWrite(&first);
  // The direct call stops the timer, so no pending write remains.
  writer.WritePendingNow();
  EXPECT_FALSE(writer.HasPendingWrite());
  writes_->RunPendingTasks();
  EXPECT_EQ(ReadWritten(target_), "first");
  EXPECT_EQ(log, "before;after:ok;");
}

TEST_F(ImportantFileWriterTest, NothingToSerializeKeepsTheCallbacks) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  ImportantFileWriter writer(target_, writes_);
  std::string log;
  ExpectCallbacks(writer, &log);
  // Serializing gives no value, so the timer run posts nothing, and the callbacks wait for the
  // next write.
  FixedSerializer nothing{std::nullopt};
  writer.ScheduleWrite(&nothing);
  owner_->RunPendingTasks();
  EXPECT_FALSE(writer.HasPendingWrite());
  EXPECT_EQ(writes_->pending(), 0u);
  EXPECT_EQ(ReadWritten(target_), "old");

  FixedSerializer data("new");
  writer.ScheduleWrite(&data);
  owner_->RunPendingTasks();
  writes_->RunPendingTasks();
  EXPECT_EQ(ReadWritten(target_), "new");
  EXPECT_EQ(log, "before;after:ok;");
}

TEST_F(ImportantFileWriterTest, BackgroundSerializerAndFailedReplace) {
  ASSERT_TRUE(WriteFile(target_, "old"));
  // A 1 s interval and the "Test" suffix exercise the non-default constructor arguments.
  ImportantFileWriter writer(target_, writes_, TimeDelta::FromSeconds(1),
                             "Test");
  int replace_calls = 0;
  ImportantFileWriterPeer::SetReplaceFileCallback(
      writer, FailingReplace(100, &replace_calls));
  std::string log;
  ExpectCallbacks(writer, &log);
  BackgroundSerializer serializer("new");
  writer.ScheduleWriteWithBackgroundDataSerializer(&serializer);
  owner_->RunPendingTasks();
  // Running the owner's tasks only obtained the producer; it runs on the write runner.
  EXPECT_EQ(serializer.producer_runs, 0);
  writes_->RunPendingTasks();
  EXPECT_EQ(serializer.producer_runs, 1);
  // Six failed replaces leave the old contents, and the failure reaches the after callback.
  EXPECT_EQ(replace_calls, 6);
  EXPECT_EQ(ReadWritten(target_), "old");
  EXPECT_EQ(log, "before;after:failed;");

  // A producer with nothing to write runs neither callback.
  ExpectCallbacks(writer, &log);
  BackgroundSerializer nothing{std::nullopt};
  writer.ScheduleWriteWithBackgroundDataSerializer(&nothing);
  owner_->RunPendingTasks();
  writes_->RunPendingTasks();
  // The producer ran but returned nothing, so neither new callback ran.
  EXPECT_EQ(nothing.producer_runs, 1);
  EXPECT_EQ(log, "before;after:failed;");
  EXPECT_EQ(CountTemporaryFiles(temp_.GetPath()), 0);
}

TEST_F(ImportantFileWriterTest, DestructionDropsOnlyUnpostedWrites) {
  FixedSerializer posted("posted");
  FixedSerializer dropped("dropped");
  {
    ImportantFileWriter writer(target_, writes_);
    writer.ScheduleWrite(&posted);
    writer.WritePendingNow();
    writer.ScheduleWrite(&dropped);
  }
  // The destructor stopped the timer, so running the owner's tasks never serializes `dropped`.
  owner_->RunPendingTasks();
  EXPECT_EQ(dropped.calls, 0);
  writes_->RunPendingTasks();
  EXPECT_EQ(ReadWritten(target_), "posted");
}

// Writes new contents and dies between writing the temporary file and
// replacing the target.
TEST(AtomicWriteCrashTest, KilledBeforeReplaceChild) {
  // Runs only when this binary is relaunched as a child, and takes the target's path from the
  // child's argument.
  if (!test::IsChildRun()) GTEST_SKIP();
  const FilePath target(test::ChildArgument());
  // 1 MiB is written, flushed and closed before the replace callback terminates the process, so
  // the temporary file is complete and left in place.
  WriteTextAtomically(
      target, std::string(1 << 20, 'n'), "",
      BindRepeating([](const FilePath&, const FilePath&, File::Error*) {
        ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
        return false;
      }));
  // Reached only if termination did not end the process.
  ADD_FAILURE() << "the writer outlived its kill";
}

TEST(AtomicWriteCrashTest, KilledWriterLeavesOldContents) {
  ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const FilePath target = temp.GetPath().AppendComponent(L"prefs.json");
  ASSERT_TRUE(WriteFile(target, "old contents"));

  // Blocks until the child exits and returns its exit code.
  EXPECT_EQ(test::RunChildTest("AtomicWriteCrashTest.KilledBeforeReplaceChild",
                               target.value()),
            kKilledExitCode);
  EXPECT_EQ(ReadWritten(target), "old contents");
  // The child did write its temporary file before it died, under a name
  // that says whose it is, and a clean-up removes it.
  FileEnumerator walk(temp.GetPath(), false, FileEnumerator::TYPE_FILES,
                      L"*.tmp");
  // Exactly one temporary file is expected: the one the child wrote.
  const FilePath leftover = walk.Next();
  ASSERT_FALSE(leftover.empty());
  EXPECT_TRUE(walk.Next().empty());
  EXPECT_TRUE(leftover.BaseName().value().starts_with(L"prefs.json."))
      << leftover.AsUtf8();
  DeleteLeftoverTemporaryFiles(target);
  EXPECT_EQ(CountTemporaryFiles(temp.GetPath()), 0);
  EXPECT_EQ(ReadWritten(target), "old contents");
}

// The clean-up removes only its own target's leftovers, and none a writer
// still holds open.
TEST_F(AtomicWriteTest, LeftoverCleanUpKeepsOthersAndOpenFiles) {
  // Only a file named "prefs.json." followed by a UUID and ".tmp" is removed. The others use
  // another target's name, lack the prefix, have a middle that is not a UUID, have a trailing
  // extension, or have an extra leading character.
  struct Case {
    const wchar_t* name;
    bool removed;
  } cases[] = {
      {L"prefs.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp", true},
      {L"other.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp", false},
      {L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp", false},
      {L"prefs.json.notes.tmp", false},
      {L"prefs.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp.old", false},
      {L"xprefs.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(temp_.GetPath().AppendComponent(c.name), "x"));
  }
  FilePath open_path;
  // Created with the target's prefix, as a writer would, and kept open so that the first clean-up
  // cannot delete it.
  File open = CreateAndOpenTemporaryFileInDir(temp_.GetPath(), &open_path,
                                              L"prefs.json.");
  ASSERT_TRUE(open.IsValid());

  DeleteLeftoverTemporaryFiles(target_);
  for (const Case& c : cases) {
    EXPECT_EQ(PathExists(temp_.GetPath().AppendComponent(c.name)), !c.removed)
        << c.name;
  }
  EXPECT_TRUE(PathExists(open_path));
  open.Close();
  // Once closed, it is an ordinary leftover, and the second clean-up removes it.
  DeleteLeftoverTemporaryFiles(target_);
  EXPECT_FALSE(PathExists(open_path));
}

}  // namespace
}  // namespace base
