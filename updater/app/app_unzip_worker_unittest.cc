/*
 * Tests the unzip worker as a separate process. Each test starts the updater program in its
 * "unzip-worker" mode through WorkerProcessTest, talks to it over an UnzipperRemote and then
 * checks the worker's exit code. The first test decodes a fixture and compares the output with a
 * reference payload. The other two close the channel before any request, or never set one up, and
 * check how the worker ends.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "components/services/unzip/unzipper_ipcdef.h"
#include "gtest/gtest.h"
#include "updater/constants.h"
#include "updater/test/worker_process_test.h"

namespace updater {
namespace {

// Resolves a fixture name against the directory given at build time as UNZIP_FIXTURES_DIR.
base::FilePath Fixture(const wchar_t* name) {
  return base::FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

class AppUnzipWorkerTest : public test::WorkerProcessTest {
 protected:
  // The base class launches UPDATER_PROGRAM with the "unzip-worker" mode name.
  AppUnzipWorkerTest()
      : WorkerProcessTest(base::FilePath(L"" UPDATER_PROGRAM), "unzip-worker") {
  }
};

TEST_F(AppUnzipWorkerTest, DecodesOneXzFileAndEndsWithThePipe) {
  const base::FilePath output_path = temp_path().AppendComponent(L"out");
  unzip::ipcdef::UnzipperRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  base::RunLoop loop;
  std::optional<bool> result;
  // A disconnect also quits the loop, so the test cannot hang if the worker dies before it
  // replies; `result` then stays empty and the check below fails.
  remote.set_disconnect_handler(loop.MakeQuitClosure());
  remote->DecodeXz(
      base::File(Fixture(L"one.xz"),
                 base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ),
      base::File(output_path, base::File::FLAG_CREATE_NEW |
                                  base::File::FLAG_READ |
                                  base::File::FLAG_WRITE),
      base::BindOnce(
          [](std::optional<bool>* result, base::OnceClosure done, bool ok) {
            *result = ok;
            std::move(done).Run();
          },
          &result, loop.MakeQuitClosure()));
  // Returns after the reply or a disconnect, whichever quits the loop first.
  loop.Run();
  EXPECT_EQ(result, std::optional<bool>(true));
  // Closing this end of the pipe is what ends the worker; only after that is an exit code of 0
  // expected.
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
  std::string decoded, payload;
  // The output is read only after the worker has ended.
  ASSERT_TRUE(base::ReadFileToString(output_path, &decoded));
  ASSERT_TRUE(base::ReadFileToString(Fixture(L"payload.txt"), &payload));
  EXPECT_EQ(decoded, payload);
}

TEST_F(AppUnzipWorkerTest, EndsWithZeroWhenThePipeClosesBeforeARequest) {
  unzip::ipcdef::UnzipperRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  // The pipe closes before any request is sent, and the worker must still end with 0.
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
}

TEST_F(AppUnzipWorkerTest, EndsWithoutAChannel) {
  // Launched directly from the worker command line, without the channel that Start sets up, so the
  // worker finds no endpoint and must end with kErrorIpcConnect.
  base::Process worker = base::LaunchProcessFromCommandLine(
      WorkerCommandLine(), base::ProcessLaunchOptions());
  ASSERT_TRUE(worker.HasValidHandle());
  EXPECT_EQ(ExitCode(worker), static_cast<uint32_t>(kErrorIpcConnect));
}

}  // namespace
}  // namespace updater
