/*
 * Starts the updater program in its patch-worker mode as a child process and drives it through a
 * file patcher remote. One test applies a zucc insertion patch and checks that the output file
 * holds the new image and that the worker exits with 0 once the remote is reset. The other
 * launches the worker with no channel and expects the IPC connect error as its exit code.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "components/services/patch/file_patcher_ipcdef.h"
#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"
#include "updater/constants.h"
#include "updater/test/worker_process_test.h"

namespace updater {
namespace {

using Bytes = std::vector<uint8_t>;

class AppPatchWorkerTest : public test::WorkerProcessTest {
 protected:
  AppPatchWorkerTest()
      : WorkerProcessTest(base::FilePath(L"" UPDATER_PROGRAM), "patch-worker") {
  }

  // Writes `data` to `name` in the fixture's temp folder and reopens it read-only, the form the
  // patcher takes its inputs in. A failed write is recorded, but the open still goes ahead.
  base::File Input(const wchar_t* name, const Bytes& data) {
    const base::FilePath path = temp_path().AppendComponent(name);
    EXPECT_TRUE(base::WriteFile(path, data));
    return base::File(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }
};

TEST_F(AppPatchWorkerTest, AppliesOneZuccPatchAndEndsWithThePipe) {
  const auto [old_image, new_image, patch] =
      zucc::test::MakeInsertionPatch(puffdiff::test::TextLike(5000, 1));
  const base::FilePath output_path = temp_path().AppendComponent(L"new");
  // CREATE_NEW makes the open fail if a file named "new" is already there; the handle is moved
  // into the call, so the worker writes the result through it.
  base::File output(output_path,
                    base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
                        base::File::FLAG_WRITE | base::File::FLAG_SHARE_DELETE |
                        base::File::FLAG_CAN_DELETE_ON_CLOSE);

  patch::ipcdef::FilePatcherRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  base::RunLoop loop;
  // The sentinel survives only if the loop ends without a reply, so a dropped pipe makes the
  // status check fail.
  int32_t status = -100;
  // Either the reply or a broken pipe quits the loop, so a worker that dies mid-call cannot leave
  // the test waiting.
  remote.set_disconnect_handler(loop.MakeQuitClosure());
  remote->ZuccApply(
      Input(L"old", old_image), Input(L"patch", patch), std::move(output),
      base::BindOnce(
          [](int32_t* status, base::OnceClosure done, int32_t result) {
            *status = result;
            std::move(done).Run();
          },
          &status, loop.MakeQuitClosure()));
  loop.Run();
  EXPECT_EQ(status, 0);
  // Closing the pipe is what lets the worker end; its exit code is read afterwards.
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(output_path, &written));
  EXPECT_EQ(Bytes(written.begin(), written.end()), new_image);
}

TEST_F(AppPatchWorkerTest, EndsWithoutAChannel) {
  // The worker's own command line without a channel: it cannot connect and exits with the connect
  // error.
  base::Process worker = base::LaunchProcessFromCommandLine(
      WorkerCommandLine(), base::ProcessLaunchOptions());
  ASSERT_TRUE(worker.HasValidHandle());
  EXPECT_EQ(ExitCode(worker), static_cast<uint32_t>(kErrorIpcConnect));
}

}  // namespace
}  // namespace updater
