#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "components/services/unzip/unzipper_ipcdef.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "gtest/gtest.h"
#include "updater/constants.h"

namespace updater {
namespace {

base::FilePath Fixture(const wchar_t* name) {
  return base::FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

class AppUnzipWorkerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool done = [] {
      conduit::core::TransportConfiguration configuration;
      configuration.acts_as_broker = true;
      conduit::core::InitMessageTransport(configuration);
      return true;
    }();
    (void)done;
  }
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    ASSERT_TRUE(io_thread_.StartWithOptions(std::move(options)));
    support_.emplace(io_thread_.GetTaskRunner(), /*shutdown_policy=*/0);
  }
  void TearDown() override {
    support_.reset();
    io_thread_.Stop();
  }

  static base::CommandLine WorkerCommandLine() {
    base::CommandLine command_line =
        base::CommandLine::FromProgram(base::FilePath(L"" UPDATER_PROGRAM));
    command_line.AppendSwitch("unzip-worker");
    return command_line;
  }

  // Starts a worker connected to `remote`.
  base::Process Start(unzip::ipcdef::UnzipperRemote* remote) {
    conduit::PlatformChannel channel;
    base::CommandLine command_line = WorkerCommandLine();
    base::ProcessLaunchOptions options;
    channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
    base::Process process =
        base::LaunchProcessFromCommandLine(command_line, options);
    channel.OnRemoteProcessLaunched();
    remote->Bind(conduit::PendingInterfaceRemote(
        connection_.ConnectToProcess(channel.TakeLocalEndpoint(),
                                     process.DuplicateProcess()),
        0));
    return process;
  }

  static uint32_t ExitCode(const base::Process& process) {
    uint32_t code = 0xDEAD;
    EXPECT_TRUE(process.WaitForExitWithTimeout(
        base::TimeDelta::FromSeconds(60), &code));
    return code;
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> support_;
  conduit::IsolatedPipeConnection connection_;
  base::ScopedTempDir temp_;
};

TEST_F(AppUnzipWorkerTest, DecodesOneXzFileAndEndsWithThePipe) {
  const base::FilePath output_path = temp_.GetPath().AppendComponent(L"out");
  unzip::ipcdef::UnzipperRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  base::RunLoop loop;
  std::optional<bool> result;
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
  loop.Run();
  EXPECT_EQ(result, std::optional<bool>(true));
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
  std::string decoded, payload;
  ASSERT_TRUE(base::ReadFileToString(output_path, &decoded));
  ASSERT_TRUE(base::ReadFileToString(Fixture(L"payload.txt"), &payload));
  EXPECT_EQ(decoded, payload);
}

TEST_F(AppUnzipWorkerTest, EndsWithZeroWhenThePipeClosesBeforeARequest) {
  unzip::ipcdef::UnzipperRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
}

TEST_F(AppUnzipWorkerTest, EndsWithoutAChannel) {
  base::Process worker = base::LaunchProcessFromCommandLine(
      WorkerCommandLine(), base::ProcessLaunchOptions());
  ASSERT_TRUE(worker.HasValidHandle());
  EXPECT_EQ(ExitCode(worker), static_cast<uint32_t>(kErrorIpcConnect));
}

}  // namespace
}  // namespace updater
