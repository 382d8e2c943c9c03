/*
 * Fixture that launches a worker executable with a platform channel on its command line and
 * reaches it over an isolated connection. The transport is initialized once per process in
 * SetUpTestSuite. Each test's SetUp makes a temporary folder and starts its own I/O thread and IPC
 * support, and TearDown releases them in reverse order.
 */
#include "updater/test/worker_process_test.h"

#include "base/process/launch.h"
#include "base/time/time.h"
#include "conduit/public/cpp/platform/platform_channel.h"

namespace updater::test {

WorkerProcessTest::WorkerProcessTest(base::FilePath program,
                                     std::string mode_switch)
    : program_(std::move(program)), mode_switch_(std::move(mode_switch)) {}

WorkerProcessTest::~WorkerProcessTest() = default;

void WorkerProcessTest::SetUpTestSuite() {
  // The transport is set up once per process and never torn down.
  static const bool done = [] {
    conduit::core::TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    conduit::core::InitMessageTransport(configuration);
    return true;
  }();
  (void)done;
}

void WorkerProcessTest::SetUp() {
  ASSERT_TRUE(temp_.CreateUniqueTempDir());
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  ASSERT_TRUE(io_thread_.StartWithOptions(std::move(options)));
  support_.emplace(io_thread_.GetTaskRunner(), /*shutdown_policy=*/0);
}

void WorkerProcessTest::TearDown() {
  // Support is released before the thread it runs on is stopped.
  support_.reset();
  io_thread_.Stop();
}

base::CommandLine WorkerProcessTest::WorkerCommandLine() const {
  base::CommandLine command_line = base::CommandLine::FromProgram(program_);
  command_line.AppendSwitch(mode_switch_);
  return command_line;
}

base::Process WorkerProcessTest::StartConnected(
    conduit::ScopedMessagePipeHandle* pipe) {
  conduit::PlatformChannel channel;
  base::CommandLine command_line = WorkerCommandLine();
  base::ProcessLaunchOptions options;
  // Must come before the launch: it writes the remote end into both the command line and the
  // launch options.
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  base::Process process =
      base::LaunchProcessFromCommandLine(command_line, options);
  channel.OnRemoteProcessLaunched();
  *pipe = connection_.ConnectToProcess(channel.TakeLocalEndpoint(),
                                       process.DuplicateProcess());
  return process;
}

uint32_t WorkerProcessTest::ExitCode(const base::Process& process) {
  // Returned when the wait times out, since the wait then sets no exit code.
  uint32_t code = 0xDEAD;
  EXPECT_TRUE(
      process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &code));
  return code;
}

}  // namespace updater::test
