#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
#include "components/services/patch/file_patcher_ipcdef.h"
#include "components/zucc/test/patch_writer.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"
#include "updater/constants.h"

namespace updater {
namespace {

using Bytes = std::vector<uint8_t>;

base::CommandLine WorkerCommandLine() {
  base::CommandLine command_line =
      base::CommandLine::FromProgram(base::FilePath(L"" UPDATER_PROGRAM));
  command_line.AppendSwitch("patch-worker");
  return command_line;
}

class AppPatchWorkerTest : public testing::Test {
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

  base::File Input(const wchar_t* name, const Bytes& data) {
    const base::FilePath path = temp_.GetPath().AppendComponent(name);
    EXPECT_TRUE(base::WriteFile(path, data));
    return base::File(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }

  // Starts a worker connected to `remote`.
  base::Process Start(patch::ipcdef::FilePatcherRemote* remote) {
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
    EXPECT_TRUE(process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &code));
    return code;
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> support_;
  conduit::IsolatedPipeConnection connection_;
  base::ScopedTempDir temp_;
};

TEST_F(AppPatchWorkerTest, AppliesOneZuccPatchAndEndsWithThePipe) {
  const Bytes old_image = puffdiff::test::TextLike(5000, 1);
  Bytes new_image = old_image;
  new_image.insert(new_image.begin() + 1000, {'n', 'e', 'w'});
  const Bytes patch = zucc::test::WritePatch(zucc::test::MakeRawPatch(
      zucc::ByteView(old_image.data(), old_image.size()),
      zucc::ByteView(new_image.data(), new_image.size()),
      {{0, 0, 1000}, {1000, 1003, 4000}}));
  const base::FilePath output_path = temp_.GetPath().AppendComponent(L"new");
  base::File output(output_path, base::File::FLAG_CREATE_NEW |
                                     base::File::FLAG_READ |
                                     base::File::FLAG_WRITE |
                                     base::File::FLAG_SHARE_DELETE |
                                     base::File::FLAG_CAN_DELETE_ON_CLOSE);

  patch::ipcdef::FilePatcherRemote remote;
  base::Process worker = Start(&remote);
  ASSERT_TRUE(worker.HasValidHandle());
  base::RunLoop loop;
  int32_t status = -100;
  remote.set_disconnect_handler(loop.MakeQuitClosure());
  remote->ZuccApply(Input(L"old", old_image), Input(L"patch", patch),
                    std::move(output),
                    base::BindOnce(
                        [](int32_t* status, base::OnceClosure done,
                           int32_t result) {
                          *status = result;
                          std::move(done).Run();
                        },
                        &status, loop.MakeQuitClosure()));
  loop.Run();
  EXPECT_EQ(status, 0);
  remote.Reset();
  EXPECT_EQ(ExitCode(worker), 0u);
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(output_path, &written));
  EXPECT_EQ(Bytes(written.begin(), written.end()), new_image);
}

TEST_F(AppPatchWorkerTest, EndsWithoutAChannel) {
  base::Process worker = base::LaunchProcessFromCommandLine(
      WorkerCommandLine(), base::ProcessLaunchOptions());
  ASSERT_TRUE(worker.HasValidHandle());
  EXPECT_EQ(ExitCode(worker), static_cast<uint32_t>(kErrorIpcConnect));
}

}  // namespace
}  // namespace updater
